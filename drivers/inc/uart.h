// SPDX-License-Identifier: MIT
/*
 * UART driver: the four UARTs of the LPC17xx, interrupt driven.
 *
 * Each port's handler stores every received byte in that port's 64-byte
 * receive buffer (UARTnBuffer, at index UARTnCount, so the count runs from 0
 * to 64); the reply matching of the printf module collects it from there and
 * sets the count back to 0. A full buffer keeps its 64 bytes: bytes that
 * arrive before the reader empties it are dropped, and LSR_OE is ORed into
 * UARTnStatus for them, as for an overrun of the receive FIFO. Transmission
 * is one byte at a time: UART_Write waits until the THRE interrupt has
 * reported the previous byte gone. The four ports are one family, told
 * apart only by a table of port descriptors.
 */
#ifndef VAIVEL_DRIVERS_UART_H
#define VAIVEL_DRIVERS_UART_H

#include <stdint.h>

#include "config.h"

#define IER_RBR 0x01  /* receive data available and character time-out */
#define IER_THRE 0x02 /* transmit holding register empty */
#define IER_RLS 0x04  /* receive line status */

#define IIR_PEND 0x01 /* interrupt pending (active low) */
/* Interrupt identification, from (IIR >> 1) & 0x07. */
#define IIR_RLS 0x03
#define IIR_RDA 0x02
#define IIR_CTI 0x06
#define IIR_THRE 0x01

#define LSR_RDR 0x01
#define LSR_OE 0x02
#define LSR_PE 0x04
#define LSR_FE 0x08
#define LSR_BI 0x10
#define LSR_THRE 0x20
#define LSR_TEMT 0x40
#define LSR_RXFE 0x80

/* Percent: the baud rate the divisors give must be off by less than this. */
#define UART_ACCEPTED_BAUDRATE_ERROR 3

#define UART_FDR_MULVAL(n) (((n) << 4) & 0xF0)
#define UART_FDR_DIVADDVAL(n) ((n) & 0x0F)
#define UART_FDR_BITMASK 0xFF
#define UART_LOAD_DLL(div) ((div) & 0xFF)
#define UART_LOAD_DLM(div) (((div) >> 8) & 0xFF)

extern volatile uint8_t UART0Buffer[BUFSIZE];
extern volatile uint8_t UART1Buffer[BUFSIZE];
extern volatile uint8_t UART2Buffer[BUFSIZE];
extern volatile uint8_t UART3Buffer[BUFSIZE];
extern volatile uint32_t UART0Count, UART1Count, UART2Count, UART3Count;
extern volatile uint32_t UART0Status, UART1Status, UART2Status, UART3Status;
extern volatile uint8_t UART0TxEmpty, UART1TxEmpty, UART2TxEmpty, UART3TxEmpty;

/* Powers, wires and configures port PortNum for Baudrate bits per second,
 * 8N1, FIFOs on, and enables its interrupts. Returns 1 when the port was
 * programmed; 0 for a port number above 3 (nothing touched) and 0 when no
 * divisor meets the rate (the port's interrupts are still enabled). */
uint32_t UART_Init(uint8_t PortNum, uint32_t Baudrate);

/* Finds the divisors (DLL, DLM, FDR) for Baudrate from the port's
 * peripheral clock and programs them with LCR and FCR. Returns 1 when the
 * port was programmed, 0 when no divisor is within the accepted error. */
uint32_t UART_Set_Divisors(uint8_t PortNum, uint32_t Baudrate);

/* Sends one byte, waiting until the port can take it. Does nothing for a
 * port number above 3. */
void UART_Write(uint8_t PortNum, uint8_t send);

/* Sends the NUL-terminated text byte by byte; the NUL is not sent. */
void UART_Send(uint8_t PortNum, const char *BufferPtr);

/* The register block of port PortNum (0..3; anything above is UART3's:
 * callers check the port number first). */
LPC_UART_TypeDef *UART_Regs(uint8_t PortNum);

/* Discards everything received: count 0, all 64 buffer bytes 0. */
void UART_Flush(uint8_t PortNum);

extern "C" {
void UART0_IRQHandler(void);
void UART1_IRQHandler(void);
void UART2_IRQHandler(void);
void UART3_IRQHandler(void);
}

#endif /* VAIVEL_DRIVERS_UART_H */
