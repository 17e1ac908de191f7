// SPDX-License-Identifier: MIT
/*
 * LED outputs on GPIO port 0, switched by pin mask (bit i = P0.i, i < 16).
 * No state of its own: the pins' state lives in the GPIO registers.
 */
#ifndef VAIVEL_DRIVERS_LED_H
#define VAIVEL_DRIVERS_LED_H

#include <stdint.h>

/* Makes every pin of the mask a GPIO output (PINSEL0 and FIODIR, by
 * read-modify-write; pull modes and levels untouched). Start-up only. */
void LED_Initialize(uint16_t pinMask);

/* Drives every pin of the mask high (value true, LED lit) or low, one pin at
 * a time from P0.0 upwards. One caller at a time. */
void LED_Switch(uint16_t pinMask, bool value);

#endif /* VAIVEL_DRIVERS_LED_H */
