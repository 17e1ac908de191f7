// SPDX-License-Identifier: MIT
/*
 * Clock set-up of the LPC1769: 12 MHz crystal, PLL0 at 400 MHz, CPU clock
 * 100 MHz, every peripheral clock 25 MHz.
 */
#ifndef VAIVEL_PLATFORM_SYSTEM_LPC17XX_H
#define VAIVEL_PLATFORM_SYSTEM_LPC17XX_H

#include "lpc17xx.h"

/* Crystal on XTAL1/XTAL2. */
#define XTAL 12000000UL

/* Values written by SystemInit, in the order it writes them. */
#define SCS_Val 0x00000020UL       /* main oscillator on, 1..20 MHz range */
#define CCLKCFG_Val 0x00000003UL   /* CPU clock = PLL0 / 4 */
#define PCLKSEL0_Val 0x00000000UL  /* every peripheral clock = CCLK / 4 */
#define PCLKSEL1_Val 0x00000000UL
#define CLKSRCSEL_Val 0x00000001UL /* PLL0 input = main oscillator */
#define PLL0CFG_Val 0x00050063UL   /* M = 100, N = 6 */
#define USBCLKCFG_Val 0x00000000UL
#define PCONP_Val 0x042887DEUL
#define CLKOUTCFG_Val 0x00000000UL
#define FLASHCFG_Val 0x00004000UL  /* flash accesses take 5 CPU clocks */

#define SCS_OSCSTAT (1UL << 6)
#define PLL0STAT_PLLE (1UL << 24)
#define PLL0STAT_PLLC (1UL << 25)
#define PLL0STAT_PLOCK (1UL << 26)

#endif
