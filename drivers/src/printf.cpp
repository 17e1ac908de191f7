// SPDX-License-Identifier: MIT
/*
 * Text output under one print lock, the millisecond delay, and reply
 * matching on a serial port.
 *
 * The print lock is one kernel mutex for every port, so a console line and
 * a module command sent from different tasks never mix. The reply matching
 * reads the receive buffers and counts the UART handlers fill, holding the
 * port's receive interrupt off while it copies a chunk.
 */
#include "printf.h"

#include <stddef.h>
#include <string.h>

#include "FreeRTOS.h"
#include "semphr.h"
#include "task.h"
#include "uart.h"

/* The print lock: created by the first print, never deleted. */
static volatile xSemaphoreHandle pMutex = NULL;

/* Polls a read goes on for once the awaited text has been seen. */
#define READ_POLLS_AFTER_MATCH 10

/* IER with the receive interrupt held off, and with everything on. */
#define IER_RX_HELD (IER_THRE | IER_RLS)
#define IER_ALL (IER_RBR | IER_THRE | IER_RLS)

static volatile uint8_t *const rx_buffer[4] = {UART0Buffer, UART1Buffer, UART2Buffer, UART3Buffer};
static volatile uint32_t *const rx_count[4] = {&UART0Count, &UART1Count, &UART2Count, &UART3Count};

void Delay_Ms(uint8_t base, uint32_t ms) {
  /* In memory, so the empty loop is kept as it stands. */
  volatile uint32_t i;
  uint32_t n;

  if (base == Brute) {
    n = ms * DELAY_BRUTE_PER_MS;
    i = 0;
    while (i < n) {
      __NOP();
      i = i + 1;
    }
  } else if (base == Task) {
    vTaskDelay(ms / portTICK_RATE_MS);
  }
}

/* Takes the print lock, creating it when it does not exist yet. Returns 1
 * when the lock is held, 0 when it could not be created (kernel heap
 * exhausted): the caller then goes on without it, and the next call tries
 * to create it again. */
static uint32_t take_print_lock(void) {
  if (pMutex == NULL) {
    pMutex = xSemaphoreCreateMutex();
  }
  if (pMutex == NULL) {
    return FALSE;
  }
  xSemaphoreTake(pMutex, portMAX_DELAY);
  return TRUE;
}

void Lock_Print(void) { (void)take_print_lock(); }

void UnLock_Print(void) {
  if (pMutex != NULL) {
    xSemaphoreGive(pMutex);
  }
}

void Print_Flush(uint8_t PortNum) { UART_Flush(PortNum); }

void Print_Text(uint8_t PortNum, const char *Text) {
  /* Given back only if this call took it: a lock created by another task
   * meanwhile is not this call's to give. */
  uint32_t held = take_print_lock();
  UART_Send(PortNum, Text);
  if (held) {
    xSemaphoreGive(pMutex);
  }
}

void Print_T_CRLF(uint8_t PortNum, const char *Text) {
  uint32_t held = take_print_lock();
  UART_Send(PortNum, Text);
  UART_Send(PortNum, "\r\n");
  if (held) {
    xSemaphoreGive(pMutex);
  }
}

uint32_t UART_Read(uint8_t PortNum, char *Text, uint32_t Size, const char *Value, uint32_t Time) {
  /* The text matched and measured: the caller's buffer, or Overflow once
   * more arrived than the buffer holds. */
  const char *work = (Size > 0) ? Text : "";
  uint32_t len = 0;                        /* characters gathered in Text */
  uint32_t limit = (Size > 0) ? Size - 1 : 0; /* room for them, the NUL aside */
  uint32_t overflowed = (Size > 0) ? FALSE : TRUE;
  uint32_t n, kept, i;
  uint8_t byte;

  if (Size > 0) {
    Text[0] = '\0';
  }

  while (Time != 0) {
    if (PortNum <= 3 && *rx_count[PortNum] != 0) {
      volatile uint8_t *buffer = rx_buffer[PortNum];
      LPC_UART_TypeDef *regs = UART_Regs(PortNum);

      /* Received bytes wait in the hardware FIFO meanwhile. */
      regs->IER = IER_RX_HELD;
      n = *rx_count[PortNum];
      if (n > BUFSIZE) {
        n = BUFSIZE;
      }

      if (!overflowed) {
        /* NUL bytes are skipped, not taken as the chunk's end: the
         * module's broadcast packets are binary and carry zero bytes
         * between their text fields. */
        kept = 0;
        for (i = 0; i < n; i = i + 1) {
          if (buffer[i] != 0) {
            kept++;
          }
        }
        if (len + kept > limit) {
          /* The chunk is dropped; Text keeps what came before it. */
          overflowed = TRUE;
          work = Overflow;
        } else {
          for (i = 0; i < n; i = i + 1) {
            byte = buffer[i];
            if (byte != 0) {
              Text[len] = (char)byte;
              len++;
            }
          }
          Text[len] = '\0';
        }
      }
      /* After an overflow later chunks are dropped the same way. */

      *rx_count[PortNum] = 0;
      regs->IER = IER_ALL;

      if (Text_Find(work, Value) != NULL) {
        Time = READ_POLLS_AFTER_MATCH;
      }
    }
    Delay_Ms(Task, 1);
    Time = Time - 1;
  }

  UART_Flush(PortNum);
  return (uint32_t)strlen(work);
}

uint32_t Check_Read(uint8_t PortNum, char *Text, uint32_t Size, const char *Value, uint32_t Time) {
  uint32_t ret = FALSE;

  if (UART_Read(PortNum, Text, Size, Value, Time) != 0 && Size > 0 && Text_Find(Text, Value) != NULL) {
    ret = TRUE;
  }
  return ret;
}

const char *Text_Find(const char *Text, const char *Value) {
  const char *start;
  uint32_t i;

  for (start = Text;; start++) {
    for (i = 0; Value[i] != '\0' && start[i] == Value[i]; i = i + 1) {
    }
    if (Value[i] == '\0') {
      return start;
    }
    if (*start == '\0') {
      return NULL;
    }
  }
}
