/* Kernel model: tasks, scheduling and critical sections. */
#ifndef TASK_H
#define TASK_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

#define tskKERNEL_VERSION_NUMBER "V7.1.0"

/* Handle of a task: its control block. */
typedef void *xTaskHandle;

/* State kept by a timed wait across its retries. */
typedef struct xTIME_OUT {
  portBASE_TYPE xOverflowCount;
  portTickType xTimeOnEntering;
} xTimeOutType;

#define tskIDLE_PRIORITY ((unsigned portBASE_TYPE)0U)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

#define taskSCHEDULER_NOT_STARTED 0
#define taskSCHEDULER_RUNNING 1

/* Creates a task of `usStackDepth` stack words at `uxPriority`; pdPASS, or
 * errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY when the heap cannot hold it. A task
 * of higher priority than the running one runs at once. */
signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pxTaskCode, const signed char *const pcName,
                                        unsigned short usStackDepth, void *pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle *pxCreatedTask,
                                        portSTACK_TYPE *puxStackBuffer, const void *const xRegions);
#define xTaskCreate(pvTaskCode, pcName, usStackDepth, pvParameters, uxPriority, pxCreatedTask) \
  xTaskGenericCreate((pvTaskCode), (pcName), (usStackDepth), (pvParameters), (uxPriority), (pxCreatedTask), NULL, NULL)

/* Removes a task; its memory is freed by the idle task. */
void vTaskDelete(xTaskHandle pxTaskToDelete);
/* Blocks the calling task for xTicksToDelay ticks from the current tick; 0
 * only yields. */
void vTaskDelay(portTickType xTicksToDelay);
/* Blocks until *pxPreviousWakeTime + xTimeIncrement, then advances it. */
void vTaskDelayUntil(portTickType *const pxPreviousWakeTime, portTickType xTimeIncrement);
unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle pxTask);
void vTaskPrioritySet(xTaskHandle pxTask, unsigned portBASE_TYPE uxNewPriority);
void vTaskSuspend(xTaskHandle pxTaskToSuspend);
void vTaskResume(xTaskHandle pxTaskToResume);

/* Creates the idle task and starts the first task; returns only when the
 * idle task could not be created. */
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
/* Stops and restarts task switching without masking interrupts. */
void vTaskSuspendAll(void);
signed portBASE_TYPE xTaskResumeAll(void);

portTickType xTaskGetTickCount(void);
unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void);
signed char *pcTaskGetTaskName(xTaskHandle xTaskToQuery);
xTaskHandle xTaskGetCurrentTaskHandle(void);
portBASE_TYPE xTaskGetSchedulerState(void);
unsigned portBASE_TYPE uxTaskGetStackHighWaterMark(xTaskHandle xTask);

/* Called by the port. */
void vTaskIncrementTick(void);
void vTaskSwitchContext(void);

/* Used by the queues. */
void vTaskPlaceOnEventList(const void *const pxEventList, portTickType xTicksToWait);
signed portBASE_TYPE xTaskRemoveFromEventList(const void *const pxEventList);
void vTaskSetTimeOutState(xTimeOutType *const pxTimeOut);
portBASE_TYPE xTaskCheckForTimeOut(xTimeOutType *const pxTimeOut, portTickType *const pxTicksToWait);
void vTaskMissedYield(void);
void vTaskPriorityInherit(xTaskHandle *const pxMutexHolder);
void vTaskPriorityDisinherit(xTaskHandle *const pxMutexHolder);

#ifdef __cplusplus
}
#endif

#endif
