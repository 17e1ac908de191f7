// SPDX-License-Identifier: MIT
/*
 * Build settings of the driver library and the application: wiring of the
 * board and the values the modules are built with.
 */
#ifndef VAIVEL_DRIVERS_CONFIG_H
#define VAIVEL_DRIVERS_CONFIG_H

#include "lpc17xx.h"
#include "type.h"

/* ---- Serial ports ---- */
#define UART0 0
#define UART1 1
#define UART2 2
#define UART3 3
#define UART_CON UART3   /* console */
#define UART_WIFLY UART0 /* Wi-Fi module */

#define BR_96 9600
#define BR_192 19200
#define BR_384 38400
#define BR_576 57600
#define BR_1152 115200
#define BR_DBG BR_1152 /* console */
#define BR_WF BR_1152  /* Wi-Fi module */

#define RedSIZE 64
#define BUFSIZE RedSIZE /* receive buffer of each port */

/* Delay bases of Delay_Ms. */
#define Brute 0 /* busy loop, usable before the scheduler runs */
#define Task 1  /* kernel delay */
#define DELAY Task

/* Kinds of print lock; this firmware uses a kernel mutex. */
#define LockNONE 0
#define LockTASK 1
#define LockMUTEX 2
#define LOCK LockMUTEX

/* ---- Wi-Fi module and LED-state beacons ---- */
/* Group tag: the first three characters of every beacon of this node's
 * group, and what the node looks for in the broadcasts it receives. Chosen
 * at build time (VAIVEL_GROUP_TAG, checked by the build to be three
 * printable characters without '<'); a compile that defines CLAVEB itself
 * builds the firmware for that group instead. */
#ifndef CLAVEB
#ifndef VAIVEL_GROUP_TAG
#error "no group tag: the build defines VAIVEL_GROUP_TAG (or CLAVEB) for every firmware source"
#endif
#define CLAVEB VAIVEL_GROUP_TAG
#endif
/* This node's device number, the two characters after the tag. */
#define DISPOSITIVO "01"
/* Bytes of one broadcast packet of the module; the beacon read's text
 * buffer has this many characters. */
#define BroadcastSIZE 110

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

/* ---- Application ---- */
/* Origin of an LED change: this node's movement, or a peer's beacon. */
#define O_LOCAL 1
#define O_REMOTO 2

/* LED states: state n lights LED n alone (n = 1..4); state 5 leaves all
 * dark and is the state every node starts in. */
#define ESTADO_1 1
#define ESTADO_2 2
#define ESTADO_3 3
#define ESTADO_4 4
#define ESTADO_5 5
#define ESTADO_INICIAL ESTADO_5

/* Tilt detection, in ADC counts: a reading further than Ace_offset from the
 * rest position on any axis is a movement; Y back within Ace_sen of its rest
 * value re-arms the detector. */
#define Ace_offset 100
#define Ace_sen 10

/* LED task: passes after a handled state before the announcement is
 * withdrawn (counting the pass that handled it), and the slow beacon
 * interval, in seconds, set with the withdrawal. */
#define MAX_CICLOS 6
#define MAX_INTER 10

#endif /* VAIVEL_DRIVERS_CONFIG_H */
