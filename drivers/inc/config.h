/*
 * Build settings of the driver library and the application: wiring of the
 * board and the values the modules are built with.
 */
#ifndef VAIVEL_DRIVERS_CONFIG_H
#define VAIVEL_DRIVERS_CONFIG_H

#include "lpc17xx.h"
#include "type.h"

/* ---- LEDs: P0.6 .. P0.9, lit when driven high ---- */
#define LED_1_MASK (1 << 6)
#define LED_2_MASK (1 << 7)
#define LED_3_MASK (1 << 8)
#define LED_4_MASK (1 << 9)

/* ---- MMA7361 accelerometer ---- */
/* g-select line: P0.18 of GPIO port 0. High selects the +-6 g range. */
#define Port_Ctr_ACL LPC_GPIO0
#define GS (1 << 18)
#define GS_On                     \
  do {                            \
    Port_Ctr_ACL->FIOSET = GS;    \
  } while (0)
#define GS_Off                    \
  do {                            \
    Port_Ctr_ACL->FIOCLR = GS;    \
  } while (0)

/* Sensor outputs on ADC inputs AD0.0 (P0.23), AD0.1 (P0.24), AD0.2 (P0.25). */
#define Valor_X 0
#define Valor_Y 1
#define Valor_Z 2

#endif /* VAIVEL_DRIVERS_CONFIG_H */
