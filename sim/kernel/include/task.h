// SPDX-License-Identifier: MIT
/* Kernel model: tasks, scheduling and critical sections (V7.1.0 task.h). */
#ifndef TASK_H
#define TASK_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h must appear in source files before include task.h"
#endif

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

/* Memory regions of the MPU ports; the Cortex-M3 port without the MPU
 * ignores them. */
typedef struct xMEMORY_REGION {
  void *pvBaseAddress;
  unsigned long ulLengthInBytes;
  unsigned long ulParameters;
} xMemoryRegion;

#ifndef portNUM_CONFIGURABLE_REGIONS
#define portNUM_CONFIGURABLE_REGIONS 1
#endif

typedef struct xTASK_PARAMTERS {
  pdTASK_CODE pvTaskCode;
  const signed char *const pcName;
  unsigned short usStackDepth;
  void *pvParameters;
  unsigned portBASE_TYPE uxPriority;
  portSTACK_TYPE *puxStackBuffer;
  xMemoryRegion xRegions[portNUM_CONFIGURABLE_REGIONS];
} xTaskParameters;

#define tskIDLE_PRIORITY ((unsigned portBASE_TYPE)0U)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

#define taskSCHEDULER_NOT_STARTED 0
#define taskSCHEDULER_RUNNING 1
#define taskSCHEDULER_SUSPENDED 2

/* Creates a task of `usStackDepth` stack words at `uxPriority` (below
 * configMAX_PRIORITIES); pdPASS, or errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY
 * when the heap cannot hold it. A task of higher priority than the running
 * one runs at once. */
signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pxTaskCode, const signed char *const pcName,
                                        unsigned short usStackDepth, void *pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle *pxCreatedTask,
                                        portSTACK_TYPE *puxStackBuffer, const xMemoryRegion *const xRegions);
#define xTaskCreate(pvTaskCode, pcName, usStackDepth, pvParameters, uxPriority, pxCreatedTask) \
  xTaskGenericCreate((pvTaskCode), (pcName), (usStackDepth), (pvParameters), (uxPriority), (pxCreatedTask), (NULL), (NULL))
#define xTaskCreateRestricted(x, pxCreatedTask)                                                                 \
  xTaskGenericCreate(((x)->pvTaskCode), ((x)->pcName), ((x)->usStackDepth), ((x)->pvParameters), ((x)->uxPriority), \
                     (pxCreatedTask), ((x)->puxStackBuffer), ((x)->xRegions))

/* Removes a task (NULL: the caller); its memory is freed by the idle task.
 * INCLUDE_vTaskDelete. */
void vTaskDelete(xTaskHandle pxTaskToDelete);
/* Blocks the caller for xTicksToDelay ticks from the current tick; 0 only
 * yields. INCLUDE_vTaskDelay. */
void vTaskDelay(portTickType xTicksToDelay);
/* Blocks until *pxPreviousWakeTime + xTimeIncrement, then advances it.
 * INCLUDE_vTaskDelayUntil. */
void vTaskDelayUntil(portTickType *const pxPreviousWakeTime, portTickType xTimeIncrement);
/* INCLUDE_uxTaskPriorityGet. */
unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle pxTask);
/* INCLUDE_vTaskPrioritySet. */
void vTaskPrioritySet(xTaskHandle pxTask, unsigned portBASE_TYPE uxNewPriority);
/* INCLUDE_vTaskSuspend. */
void vTaskSuspend(xTaskHandle pxTaskToSuspend);
void vTaskResume(xTaskHandle pxTaskToResume);
signed portBASE_TYPE xTaskIsTaskSuspended(xTaskHandle xTask);
/* INCLUDE_xTaskResumeFromISR (default 1) and INCLUDE_vTaskSuspend: pdTRUE
 * when the resumed task should preempt the interrupted one. */
portBASE_TYPE xTaskResumeFromISR(xTaskHandle pxTaskToResume);

/* Creates the idle task (and, with configUSE_TIMERS, the timer service
 * task) and starts the first task; returns only when that failed. */
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
/* Stops and restarts task switching without masking interrupts. */
void vTaskSuspendAll(void);
signed portBASE_TYPE xTaskResumeAll(void);

portTickType xTaskGetTickCount(void);
portTickType xTaskGetTickCountFromISR(void);
unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void);
/* INCLUDE_pcTaskGetTaskName. */
signed char *pcTaskGetTaskName(xTaskHandle xTaskToQuery);
/* configUSE_TRACE_FACILITY: one line per task, "name\t\tstate\tpriority\t
 * stack words never used\tnumber\r\n" (states R B D S). */
void vTaskList(signed char *pcWriteBuffer);
/* configGENERATE_RUN_TIME_STATS: "name\t\tcounter\t\tpercent%\r\n". */
void vTaskGetRunTimeStats(signed char *pcWriteBuffer);
/* INCLUDE_uxTaskGetStackHighWaterMark: stack words the task never used. */
unsigned portBASE_TYPE uxTaskGetStackHighWaterMark(xTaskHandle xTask);

#ifdef configUSE_APPLICATION_TASK_TAG
#if configUSE_APPLICATION_TASK_TAG == 1
void vTaskSetApplicationTaskTag(xTaskHandle xTask, pdTASK_HOOK_CODE pxHookFunction);
pdTASK_HOOK_CODE xTaskGetApplicationTaskTag(xTaskHandle xTask);
#endif
#endif
portBASE_TYPE xTaskCallApplicationTaskHook(xTaskHandle xTask, void *pvParameter);

/* INCLUDE_xTaskGetIdleTaskHandle. */
xTaskHandle xTaskGetIdleTaskHandle(void);

/* Called by the port. */
void vTaskIncrementTick(void);
void vTaskSwitchContext(void);

/* Used by the queues and the timers. */
void vTaskPlaceOnEventList(const void *const pxEventList, portTickType xTicksToWait);
void vTaskPlaceOnEventListRestricted(const void *const pxEventList, portTickType xTicksToWait);
signed portBASE_TYPE xTaskRemoveFromEventList(const void *const pxEventList);
/* INCLUDE_xTaskGetCurrentTaskHandle or configUSE_MUTEXES. */
xTaskHandle xTaskGetCurrentTaskHandle(void);
void vTaskSetTimeOutState(xTimeOutType *const pxTimeOut);
portBASE_TYPE xTaskCheckForTimeOut(xTimeOutType *const pxTimeOut, portTickType *const pxTicksToWait);
void vTaskMissedYield(void);
/* INCLUDE_xTaskGetSchedulerState or configUSE_TIMERS. */
portBASE_TYPE xTaskGetSchedulerState(void);
/* configUSE_MUTEXES. */
void vTaskPriorityInherit(xTaskHandle *const pxMutexHolder);
void vTaskPriorityDisinherit(xTaskHandle *const pxMutexHolder);
/* configUSE_TRACE_FACILITY. */
unsigned portBASE_TYPE uxTaskGetTaskNumber(xTaskHandle xTask);
void vTaskSetTaskNumber(xTaskHandle xTask, unsigned portBASE_TYPE uxHandle);

#ifdef __cplusplus
}
#endif

#endif
