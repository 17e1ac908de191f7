// SPDX-License-Identifier: MIT
/*
 * UART driver: the four UARTs of the LPC17xx, interrupt driven.
 *
 * The ports are one family. What tells them apart (registers, interrupt,
 * pins, power bit, peripheral-clock field and the port's own globals) is one
 * row of the descriptor table below; every operation and the one handler
 * body work through a row.
 */
#include "uart.h"

#include <stddef.h>

/* ---- Per-port state, exported for the reply matching ---- */
volatile uint8_t UART0Buffer[BUFSIZE];
volatile uint8_t UART1Buffer[BUFSIZE];
volatile uint8_t UART2Buffer[BUFSIZE];
volatile uint8_t UART3Buffer[BUFSIZE];
volatile uint32_t UART0Count = 0, UART1Count = 0, UART2Count = 0, UART3Count = 0;
volatile uint32_t UART0Status = 0, UART1Status = 0, UART2Status = 0, UART3Status = 0;
/* 1 from reset: the first byte on a port never waits. */
volatile uint8_t UART0TxEmpty = 1, UART1TxEmpty = 1, UART2TxEmpty = 1, UART3TxEmpty = 1;

/* Fixed register values. */
#define LCR_8N1_DLAB 0x83 /* divisor latch open, 8 data bits, 1 stop, no parity */
#define LCR_8N1 0x03      /* the same, latch closed */
#define FCR_RESET_ON 0x07 /* FIFOs on, both reset, receive trigger 1 character */
#define IER_ALL (IER_RBR | IER_THRE | IER_RLS)

/* Line errors that make the handler drop the byte at the FIFO's head. */
#define LSR_ERRORS (LSR_OE | LSR_PE | LSR_FE | LSR_RXFE | LSR_BI)

/* UARTnStatus bit recording a character time-out. */
#define STATUS_CTI 0x100

/* Pin-select register a port's TXD and RXD pins are in. */
enum { PINSEL_0, PINSEL_4 };
/* Peripheral-clock select register of a port. */
enum { PCLKSEL_0, PCLKSEL_1 };

typedef struct {
  IRQn_Type irq;
  uint8_t pinsel;         /* PINSEL_0 or PINSEL_4 */
  uint32_t pin_clear;     /* cleared in the pin-select register ... */
  uint32_t pin_set;       /* ... then set */
  uint32_t power_bit;     /* PCONP bit set by UART_Init; 0 = powered from reset */
  uint8_t pclksel;        /* PCLKSEL_0 or PCLKSEL_1 */
  uint8_t pclk_shift;     /* position of the port's 2-bit clock field */
  volatile uint8_t *buffer;
  volatile uint32_t *count;
  volatile uint32_t *status;
  volatile uint8_t *tx_empty;
} uart_port_t;

static const uart_port_t uart_ports[4] = {
    /* UART0: P0.2 TXD0, P0.3 RXD0 (function 01) */
    {UART0_IRQn, PINSEL_0, 0x000000F0U, 0x00000050U, 0, PCLKSEL_0, 6, UART0Buffer, &UART0Count, &UART0Status,
     &UART0TxEmpty},
    /* UART1: P2.0 TXD1, P2.1 RXD1 (function 10) */
    {UART1_IRQn, PINSEL_4, 0x0000000FU, 0x0000000AU, 0, PCLKSEL_0, 8, UART1Buffer, &UART1Count, &UART1Status,
     &UART1TxEmpty},
    /* UART2: P0.10 TXD2, P0.11 RXD2 (function 01) */
    {UART2_IRQn, PINSEL_0, 0x00F00000U, 0x00500000U, 1U << 24, PCLKSEL_1, 16, UART2Buffer, &UART2Count,
     &UART2Status, &UART2TxEmpty},
    /* UART3: P0.0 TXD3, P0.1 RXD3 (function 10) */
    {UART3_IRQn, PINSEL_0, 0x0000000FU, 0x0000000AU, 1U << 25, PCLKSEL_1, 18, UART3Buffer, &UART3Count,
     &UART3Status, &UART3TxEmpty},
};

/* The port's row, or NULL for a number above 3. */
static const uart_port_t *uart_port(uint8_t PortNum) {
  if (PortNum > 3) {
    return NULL;
  }
  return &uart_ports[PortNum];
}

LPC_UART_TypeDef *UART_Regs(uint8_t PortNum) {
  switch (PortNum) {
    case 0:
      return LPC_UART0;
    case 1:
      return LPC_UART1;
    case 2:
      return LPC_UART2;
    default:
      return LPC_UART3;
  }
}

uint32_t UART_Init(uint8_t PortNum, uint32_t Baudrate) {
  const uart_port_t *p = uart_port(PortNum);
  uint32_t programmed;

  if (p == NULL) {
    return FALSE;
  }

  NVIC_DisableIRQ(p->irq);

  /* TXD and RXD on the port's pins, by read-modify-write. */
  if (p->pinsel == PINSEL_0) {
    LPC_PINCON->PINSEL0 &= ~p->pin_clear;
    LPC_PINCON->PINSEL0 |= p->pin_set;
  } else {
    LPC_PINCON->PINSEL4 &= ~p->pin_clear;
    LPC_PINCON->PINSEL4 |= p->pin_set;
  }

  /* UART2 and UART3 are off after reset. */
  if (p->power_bit != 0) {
    LPC_SC->PCONP |= p->power_bit;
  }

  programmed = UART_Set_Divisors(PortNum, Baudrate);

  /* The interrupts are enabled either way; a port whose rate could not be
   * met is reported by the result. */
  NVIC_EnableIRQ(p->irq);
  UART_Regs(PortNum)->IER = IER_ALL;

  return programmed ? TRUE : FALSE;
}

uint32_t UART_Set_Divisors(uint8_t PortNum, uint32_t Baudrate) {
  const uart_port_t *p = uart_port(PortNum);
  LPC_UART_TypeDef *regs;
  uint32_t pclkdiv, uClk;
  uint32_t d, m, bestd, bestm, tmp;
  uint32_t current_error, best_error;
  uint32_t recalcbaud, error_percent, rate_sum;
  uint64_t best_divisor, divisor;

  if (p == NULL || Baudrate == 0) {
    return FALSE;
  }
  regs = UART_Regs(PortNum);

  if (p->pclksel == PCLKSEL_0) {
    pclkdiv = (LPC_SC->PCLKSEL0 >> p->pclk_shift) & 0x03;
  } else {
    pclkdiv = (LPC_SC->PCLKSEL1 >> p->pclk_shift) & 0x03;
  }
  switch (pclkdiv) {
    case 0x00:
    default:
      uClk = SystemCoreClock >> 2;
      break;
    case 0x01:
      uClk = SystemCoreClock;
      break;
    case 0x02:
      uClk = SystemCoreClock >> 1;
      break;
    case 0x03:
      uClk = SystemCoreClock >> 3;
      break;
  }

  /* Search MULVAL m and DIVADDVAL d for the divisor latch value
   * uClk * m / (16 * Baudrate * (m + d)) nearest an integer. The divisor is
   * a 32.32 fixed-point number: integer part high, fraction low. Ties keep
   * the earlier pair. */
  best_error = 0xFFFFFFFFU;
  best_divisor = 0;
  bestm = 0;
  bestd = 0;
  for (m = 1; m <= 15; m++) {
    for (d = 0; d < m; d++) {
      /* The 32-bit product wraps to 0 for a few rates near 2^32 / (m + d),
       * far above anything a UART runs at: such a pair is no candidate (and
       * must not be divided by). */
      rate_sum = Baudrate * (m + d);
      if (rate_sum == 0) {
        continue;
      }
      divisor = (((uint64_t)uClk << 28) * m) / rate_sum;
      current_error = (uint32_t)(divisor & 0xFFFFFFFFU);
      tmp = (uint32_t)(divisor >> 32);

      /* Round to the nearest integer; exactly one half goes down. */
      if (current_error > 0x80000000U) {
        current_error = 0U - current_error;
        tmp = tmp + 1;
      }

      if (tmp < 1 || tmp > 65536) {
        continue;
      }

      if (current_error < best_error) {
        best_error = current_error;
        best_divisor = tmp;
        bestd = d;
        bestm = m;
        if (best_error == 0) {
          break;
        }
      }
    }
    if (best_error == 0) {
      break;
    }
  }

  if (best_divisor == 0) {
    return FALSE;
  }

  recalcbaud = (uint32_t)((uint64_t)((uClk >> 4) * bestm) / (best_divisor * (bestm + bestd)));
  if (Baudrate > recalcbaud) {
    error_percent = ((Baudrate - recalcbaud) * 100) / Baudrate;
  } else {
    error_percent = ((recalcbaud - Baudrate) * 100) / Baudrate;
  }
  if (error_percent >= UART_ACCEPTED_BAUDRATE_ERROR) {
    return FALSE;
  }

  regs->LCR = LCR_8N1_DLAB;
  regs->DLM = (uint32_t)UART_LOAD_DLM(best_divisor);
  regs->DLL = (uint32_t)UART_LOAD_DLL(best_divisor);
  regs->LCR = LCR_8N1;
  regs->FDR = (UART_FDR_MULVAL(bestm) | UART_FDR_DIVADDVAL(bestd)) & UART_FDR_BITMASK;
  regs->FCR = FCR_RESET_ON;
  return TRUE;
}

/* Takes the byte at the head of the receive FIFO into the port's buffer.
 * A full buffer keeps what it holds: the byte is read (so the FIFO moves
 * on) and dropped, and the loss is recorded as a receive overrun in the
 * port's status, as the line would record one. Overwriting the oldest
 * bytes instead would leave the reader joining bytes that were never next
 * to each other on the line. */
static void uart_store_byte(const uart_port_t *p, LPC_UART_TypeDef *regs) {
  uint32_t count = *p->count;
  uint8_t byte = (uint8_t)regs->RBR;
  if (count >= BUFSIZE) {
    *p->status = *p->status | LSR_OE;
    return;
  }
  p->buffer[count] = byte;
  *p->count = count + 1;
}

/* The handler body of every port: at most one received byte per data
 * interrupt; the interrupt stays pending while more wait in the FIFO. */
static void uart_irq(uint8_t PortNum) {
  const uart_port_t *p = &uart_ports[PortNum];
  LPC_UART_TypeDef *regs = UART_Regs(PortNum);
  uint32_t IIRValue, LSRValue, Dummy;

  /* Reading IIR also acknowledges a THRE interrupt. */
  IIRValue = (regs->IIR >> 1) & 0x07;

  if (IIRValue == IIR_RLS) {
    LSRValue = regs->LSR;
    if (LSRValue & LSR_ERRORS) {
      /* Record the line status and drop the byte it belongs to. */
      *p->status = LSRValue;
      Dummy = regs->RBR;
      (void)Dummy;
      return;
    }
    if (LSRValue & LSR_RDR) {
      uart_store_byte(p, regs);
    }
  } else if (IIRValue == IIR_RDA) {
    uart_store_byte(p, regs);
  } else if (IIRValue == IIR_CTI) {
    /* Bytes below the trigger level have sat in the FIFO for a while. With
     * the one-character trigger of UART_Set_Divisors every byte is taken as
     * data available and this never comes; at a higher trigger the FIFO is
     * drained here, or the time-out would stay pending for good. */
    *p->status = *p->status | STATUS_CTI;
    while (regs->LSR & LSR_RDR) {
      uart_store_byte(p, regs);
    }
  } else if (IIRValue == IIR_THRE) {
    LSRValue = regs->LSR;
    *p->tx_empty = (LSRValue & LSR_THRE) ? 1 : 0;
  }
  /* Anything else is the modem-status interrupt of UART1, never enabled. */
}

void UART0_IRQHandler(void) { uart_irq(0); }
void UART1_IRQHandler(void) { uart_irq(1); }
void UART2_IRQHandler(void) { uart_irq(2); }
void UART3_IRQHandler(void) { uart_irq(3); }

void UART_Write(uint8_t PortNum, uint8_t send) {
  const uart_port_t *p = uart_port(PortNum);

  if (p == NULL) {
    return;
  }
  /* Only the THRE interrupt sets the flag. The test and the sleep run with
   * interrupts masked: a THRE interrupt taken between them would leave the
   * core asleep until some later interrupt (before the scheduler runs there
   * may be none). A pending interrupt still ends the WFI while PRIMASK
   * masks it, and is taken as soon as the mask is lifted. */
  __disable_irq();
  while ((*p->tx_empty & 0x01) == 0) {
    __WFI();
    __enable_irq();
    __disable_irq();
  }
  __enable_irq();
  /* Cleared before the write: the THRE interrupt this byte raises sets the
   * flag after the clear, never before it. */
  *p->tx_empty = 0;
  UART_Regs(PortNum)->THR = send;
}

void UART_Send(uint8_t PortNum, const char *BufferPtr) {
  while (*BufferPtr != '\0') {
    UART_Write(PortNum, (uint8_t)*BufferPtr);
    BufferPtr++;
  }
}

void UART_Flush(uint8_t PortNum) {
  const uart_port_t *p = uart_port(PortNum);
  uint32_t i;

  if (p == NULL) {
    return;
  }
  *p->count = 0;
  for (i = 0; i < BUFSIZE; i++) {
    p->buffer[i] = 0;
  }
}
