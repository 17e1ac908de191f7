// SPDX-License-Identifier: MIT
/*
 * Text output under one print lock, millisecond delays, and reply matching
 * on a serial port.
 */
#ifndef VAIVEL_DRIVERS_PRINTF_H
#define VAIVEL_DRIVERS_PRINTF_H

#include <stdint.h>

#include "config.h"

/* The working text of UART_Read after more was received than fits. */
#define Overflow "Buffer Overflow !!!!!\r\n"

/* Busy-loop iterations per millisecond of the Brute delay. */
#define DELAY_BRUTE_PER_MS 7140U

/* Waits ms milliseconds: a busy loop (Brute) that needs no scheduler, or a
 * kernel delay (Task). Any other base returns at once. */
void Delay_Ms(uint8_t base, uint32_t ms);

/* Takes the print lock, creating it on first use; waits without limit.
 * When the lock cannot be created the caller goes on without it, and the
 * next call tries to create it again. */
void Lock_Print(void);

/* Gives the print lock back (nothing when there is none). */
void UnLock_Print(void);

/* UART_Flush(PortNum): discards what the port received. Takes no lock. */
void Print_Flush(uint8_t PortNum);

/* Sends Text under the print lock, with no line end. */
void Print_Text(uint8_t PortNum, const char *Text);

/* Sends Text and then "\r\n" within one holding of the print lock. */
void Print_T_CRLF(uint8_t PortNum, const char *Text);

/* Gathers what port PortNum receives into Text (Size bytes, terminator
 * included; never written past), one chunk per one-tick poll, for Time
 * polls; once Value occurs in the gathered text, every poll that brings
 * data finds it again and the read ends ten polls after the last of them
 * (so it may outlast Time). NUL bytes received are skipped. Text that
 * would not fit is dropped and the working text becomes Overflow; Text
 * keeps what came before. Flushes the port at the end. Returns the length
 * of the working text: the gathered text's, 0 when nothing came, 23 after
 * an overflow. */
uint32_t UART_Read(uint8_t PortNum, char *Text, uint32_t Size, const char *Value, uint32_t Time);

/* 1 when UART_Read gathered something and Value occurs in Text, else 0. */
uint32_t Check_Read(uint8_t PortNum, char *Text, uint32_t Size, const char *Value, uint32_t Time);

/* The first place Value occurs in Text, byte for byte, or NULL; Text itself
 * for an empty Value (as strstr). A plain scan: the texts are at most a
 * reply buffer long and the awaited texts a few characters, and it keeps
 * the C library's search for long needles, with its kilobyte of stack,
 * out of the tasks that wait for replies. */
const char *Text_Find(const char *Text, const char *Value);

#endif /* VAIVEL_DRIVERS_PRINTF_H */
