// SPDX-License-Identifier: MIT
/*
 * The node's application: start-up, the objects its three tasks share, and
 * the tasks themselves.
 *
 *   vGestionAcelerometro  turns a movement into the next LED state (local)
 *   vGestionLeds          shows each state, publishes local ones in the
 *                         module's beacon, withdraws them when idle
 *   vGestionWifly         adopts the state a peer of the group announces
 */
#ifndef VAIVEL_MAIN_H
#define VAIVEL_MAIN_H

#include <stdint.h>

#include "FreeRTOS.h"
#include "acelerometro.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

/* Items the LED-change queue holds: at most one change waits at a time. */
#define mainQUEUE_LENGTH 1

/* One LED change, copied by value through xCambioLedQueue. */
typedef struct {
  int32_t origen; /* O_LOCAL or O_REMOTO */
  int32_t led;    /* the state; only 1..5 are ever shown */
} Led_Reg;

/* The node's current state: advanced by the tilt task, overwritten with a
 * peer's state by the network task. One aligned word, read and written
 * without a lock. */
extern volatile int estado_led;
extern xQueueHandle xCambioLedQueue;
extern xSemaphoreHandle xControlIOSemaphore;
extern xTaskHandle xHandle_Wifly, xHandle_Acce, xHandle_Leds;

/* Creates the mutex and the queue, then makes the LED pins outputs and sets
 * up and calibrates the accelerometer. 1 when all of it succeeded; on a
 * failure it prints why and returns 0, touching no device when a kernel
 * object could not be created. */
uint32_t IniciaRecursos(void);

void vGestionWifly(void *pvParameters);
void vGestionAcelerometro(void *pvParameters);
void vGestionLeds(void *pvParameters);

/* 1 when the reading lies strictly further than Ace_offset from the rest
 * position on any axis. */
uint32_t Hay_Movimiento(const A_Reg *Datos, float rep_X, float rep_Y, float rep_Z);
/* 1 when Y lies strictly within Ace_sen of its rest value. */
uint32_t Y_En_Reposo(float Y, float rep_Y);
/* The state after `estado` in the cycle 1, 2, 3, 4, 5, 1; any other value
 * is returned unchanged. */
int Siguiente_Estado(int estado);
/* Lights the pattern of state `led` (1..5), one LED_Switch per LED in mask
 * order. 0, touching nothing, for any other value. */
uint32_t Muestra_Estado(int32_t led);

#endif /* VAIVEL_MAIN_H */
