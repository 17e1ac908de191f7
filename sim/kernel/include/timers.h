// SPDX-License-Identifier: MIT
/* Kernel model: software timers and the timer service task (V7.1.0
 * timers.h). Compiled in with configUSE_TIMERS. Every command goes to the
 * timer service task through its queue of configTIMER_QUEUE_LENGTH
 * commands; callbacks run in that task, at configTIMER_TASK_PRIORITY. */
#ifndef TIMERS_H
#define TIMERS_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h must appear in source files before include timers.h"
#endif

#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define tmrCOMMAND_START 0
#define tmrCOMMAND_STOP 1
#define tmrCOMMAND_CHANGE_PERIOD 2
#define tmrCOMMAND_DELETE 3

typedef void *xTimerHandle;
typedef void (*tmrTIMER_CALLBACK)(xTimerHandle xTimer);

/* A dormant timer of xTimerPeriodInTicks (above 0), one-shot or
 * auto-reload; NULL when the period is 0 or the heap cannot hold it. */
xTimerHandle xTimerCreate(const signed char *pcTimerName, portTickType xTimerPeriodInTicks,
                          unsigned portBASE_TYPE uxAutoReload, void *pvTimerID, tmrTIMER_CALLBACK pxCallbackFunction);
void *pvTimerGetTimerID(xTimerHandle xTimer);
portBASE_TYPE xTimerIsTimerActive(xTimerHandle xTimer);
/* INCLUDE_xTimerGetTimerDaemonTaskHandle. */
xTaskHandle xTimerGetTimerDaemonTaskHandle(void);

#define xTimerStart(xTimer, xBlockTime) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_START, (xTaskGetTickCount()), NULL, (xBlockTime))
#define xTimerStop(xTimer, xBlockTime) xTimerGenericCommand((xTimer), tmrCOMMAND_STOP, 0U, NULL, (xBlockTime))
#define xTimerChangePeriod(xTimer, xNewPeriod, xBlockTime) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_CHANGE_PERIOD, (xNewPeriod), NULL, (xBlockTime))
#define xTimerDelete(xTimer, xBlockTime) xTimerGenericCommand((xTimer), tmrCOMMAND_DELETE, 0U, NULL, (xBlockTime))
#define xTimerReset(xTimer, xBlockTime) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_START, (xTaskGetTickCount()), NULL, (xBlockTime))
#define xTimerStartFromISR(xTimer, pxHigherPriorityTaskWoken) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_START, (xTaskGetTickCountFromISR()), (pxHigherPriorityTaskWoken), 0U)
#define xTimerStopFromISR(xTimer, pxHigherPriorityTaskWoken) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_STOP, 0, (pxHigherPriorityTaskWoken), 0U)
#define xTimerChangePeriodFromISR(xTimer, xNewPeriod, pxHigherPriorityTaskWoken) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_CHANGE_PERIOD, (xNewPeriod), (pxHigherPriorityTaskWoken), 0U)
#define xTimerResetFromISR(xTimer, pxHigherPriorityTaskWoken) \
  xTimerGenericCommand((xTimer), tmrCOMMAND_START, (xTaskGetTickCountFromISR()), (pxHigherPriorityTaskWoken), 0U)

/* Called by vTaskStartScheduler. */
portBASE_TYPE xTimerCreateTimerTask(void);
/* Sends one command to the timer service task; pdPASS, or pdFAIL when the
 * command queue stayed full (or no timer exists yet). */
portBASE_TYPE xTimerGenericCommand(xTimerHandle xTimer, portBASE_TYPE xCommandID, portTickType xOptionalValue,
                                   signed portBASE_TYPE *pxHigherPriorityTaskWoken, portTickType xBlockTime);

#ifdef __cplusplus
}
#endif

#endif
