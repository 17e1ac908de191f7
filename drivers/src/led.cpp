// SPDX-License-Identifier: MIT
/*
 * LED outputs: port-0 pins made GPIO outputs and switched by mask, one pin
 * at a time.
 */
#include "led.h"

#include "lpc17xx.h"

void LED_Initialize(uint16_t pinMask) {
  for (uint32_t i = 0; i < 16; i++) {
    if (pinMask & (1U << i)) {
      /* P0.i becomes GPIO, then an output driving its latch (low at reset). */
      LPC_PINCON->PINSEL0 &= ~(3U << (2 * i));
      LPC_GPIO0->FIODIR |= 1U << i;
    }
  }
}

void LED_Switch(uint16_t pinMask, bool value) {
  for (uint32_t i = 0; i < 16; i++) {
    if (pinMask & (1U << i)) {
      /* Reading FIOSET gives the output latch and writing back 1 bits that are
       * already set changes nothing, so each access moves only P0.i. */
      if (value) {
        LPC_GPIO0->FIOSET |= 1U << i;
      } else {
        LPC_GPIO0->FIOCLR |= 1U << i;
      }
    }
  }
}
