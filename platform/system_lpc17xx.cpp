// SPDX-License-Identifier: MIT
/*
 * SystemInit: brings the LPC1769 from its 4 MHz internal oscillator to the
 * 100 MHz PLL0 clock. Every write is made in a fixed order, and the two waits
 * (oscillator stable, PLL0 locked / connected) poll the status registers.
 * SystemCoreClock is the resulting core clock; it is never recomputed.
 */
#include "system_lpc17xx.h"

uint32_t SystemCoreClock = 100000000UL;

static void pll0_feed(void) {
  LPC_SC->PLL0FEED = 0xAA;
  LPC_SC->PLL0FEED = 0x55;
}

extern "C" void SystemInit(void) {
  LPC_SC->SCS = SCS_Val;
  while ((LPC_SC->SCS & SCS_OSCSTAT) == 0) {
  }

  LPC_SC->CCLKCFG = CCLKCFG_Val;
  LPC_SC->PCLKSEL0 = PCLKSEL0_Val;
  LPC_SC->PCLKSEL1 = PCLKSEL1_Val;
  LPC_SC->CLKSRCSEL = CLKSRCSEL_Val;

  LPC_SC->PLL0CFG = PLL0CFG_Val;
  pll0_feed();
  LPC_SC->PLL0CON = 0x01; /* enable */
  pll0_feed();
  while ((LPC_SC->PLL0STAT & PLL0STAT_PLOCK) == 0) {
  }

  LPC_SC->PLL0CON = 0x03; /* enable and connect */
  pll0_feed();
  while ((LPC_SC->PLL0STAT & (PLL0STAT_PLLE | PLL0STAT_PLLC)) == 0) {
  }

  LPC_SC->USBCLKCFG = USBCLKCFG_Val;
  LPC_SC->PCONP = PCONP_Val;
  LPC_SC->CLKOUTCFG = CLKOUTCFG_Val;
  LPC_SC->FLASHCFG = (LPC_SC->FLASHCFG & ~0x0000F000UL) | FLASHCFG_Val;
}
