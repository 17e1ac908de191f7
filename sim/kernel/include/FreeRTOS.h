// SPDX-License-Identifier: MIT
/*
 * Kernel model of FreeRTOS V7.1.0: the API the firmware is written against,
 * with the same names, types and constants, implemented on the sim port.
 *
 * The application's FreeRTOSConfig.h decides what is compiled in, as on the
 * real kernel: the switches it leaves out get V7.1.0's defaults below, and a
 * function that a switch turns off is not defined, so a firmware that uses
 * it fails to link.
 */
#ifndef INC_FREERTOS_H
#define INC_FREERTOS_H

#include <stddef.h>

#include "projdefs.h"
#include "FreeRTOSConfig.h"
#include "portable.h"

/* Hook of a task's application tag. */
typedef portBASE_TYPE (*pdTASK_HOOK_CODE)(void *);

/* Settings V7.1.0 requires the configuration to give. */
#ifndef configUSE_PREEMPTION
#error Missing definition: configUSE_PREEMPTION should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef configUSE_IDLE_HOOK
#error Missing definition: configUSE_IDLE_HOOK should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef configUSE_TICK_HOOK
#error Missing definition: configUSE_TICK_HOOK should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef configUSE_CO_ROUTINES
#error Missing definition: configUSE_CO_ROUTINES should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef INCLUDE_vTaskPrioritySet
#error Missing definition: INCLUDE_vTaskPrioritySet should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef INCLUDE_uxTaskPriorityGet
#error Missing definition: INCLUDE_uxTaskPriorityGet should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef INCLUDE_vTaskDelete
#error Missing definition: INCLUDE_vTaskDelete should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef INCLUDE_vTaskSuspend
#error Missing definition: INCLUDE_vTaskSuspend should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef INCLUDE_vTaskDelayUntil
#error Missing definition: INCLUDE_vTaskDelayUntil should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef INCLUDE_vTaskDelay
#error Missing definition: INCLUDE_vTaskDelay should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif
#ifndef configUSE_16_BIT_TICKS
#error Missing definition: configUSE_16_BIT_TICKS should be defined in FreeRTOSConfig.h as either 1 or 0.
#endif

/* Defaults of the settings the configuration may leave out. */
#ifndef INCLUDE_xTaskGetIdleTaskHandle
#define INCLUDE_xTaskGetIdleTaskHandle 0
#endif
#ifndef INCLUDE_xTimerGetTimerDaemonTaskHandle
#define INCLUDE_xTimerGetTimerDaemonTaskHandle 0
#endif
#ifndef INCLUDE_pcTaskGetTaskName
// At 0 only the kernel's own query is off; the host-side vaivel_kernel_current_task_name() reports
// the running task's name either way.
#define INCLUDE_pcTaskGetTaskName 0
#endif
#ifndef configUSE_APPLICATION_TASK_TAG
// FreeRTOS.h must come before task.h, so this name is always defined there and the #ifdef around
// the tag functions passes; the == 1 test inside it decides whether they are declared.
#define configUSE_APPLICATION_TASK_TAG 0
#endif
#ifndef INCLUDE_uxTaskGetStackHighWaterMark
#define INCLUDE_uxTaskGetStackHighWaterMark 0
#endif
#ifndef configUSE_RECURSIVE_MUTEXES
#define configUSE_RECURSIVE_MUTEXES 0
#endif
#ifndef configUSE_MUTEXES
// Binary semaphores do not depend on this, since vSemaphoreCreateBinary goes through
// xQueueGenericCreate; plain and recursive mutexes are both created by xQueueCreateMutex.
#define configUSE_MUTEXES 0
#endif
#ifndef configUSE_TIMERS
#define configUSE_TIMERS 0
#endif
#ifndef configUSE_COUNTING_SEMAPHORES
#define configUSE_COUNTING_SEMAPHORES 0
#endif
#ifndef configUSE_ALTERNATIVE_API
#define configUSE_ALTERNATIVE_API 0
#endif
#ifndef portCRITICAL_NESTING_IN_TCB
#define portCRITICAL_NESTING_IN_TCB 0
#endif
#ifndef configMAX_TASK_NAME_LEN
// Has to precede the minimum check below: an undefined name counts as 0 in #if, so a configuration
// that leaves the length out would be rejected. In FreeRTOS the length includes the terminating
// zero, so 16 leaves 15 characters.
#define configMAX_TASK_NAME_LEN 16
#endif
#ifndef configIDLE_SHOULD_YIELD
#define configIDLE_SHOULD_YIELD 1
#endif
#if configMAX_TASK_NAME_LEN < 1
#error configMAX_TASK_NAME_LEN must be set to a minimum of 1 in FreeRTOSConfig.h
#endif
#ifndef INCLUDE_xTaskResumeFromISR
// On by default, unlike the other INCLUDE_ defaults here, but the function also needs
// INCLUDE_vTaskSuspend.
#define INCLUDE_xTaskResumeFromISR 1
#endif
#ifndef configASSERT
// Expands to nothing, so the argument is never evaluated; an expression with side effects inside
// configASSERT would run only in configurations that define it.
#define configASSERT(x)
#endif

#if configUSE_TIMERS == 1
#ifndef configTIMER_TASK_PRIORITY
#error If configUSE_TIMERS is set to 1 then configTIMER_TASK_PRIORITY must also be defined.
#endif
#ifndef configTIMER_QUEUE_LENGTH
#error If configUSE_TIMERS is set to 1 then configTIMER_QUEUE_LENGTH must also be defined.
#endif
#ifndef configTIMER_TASK_STACK_DEPTH
#error If configUSE_TIMERS is set to 1 then configTIMER_TASK_STACK_DEPTH must also be defined.
#endif
#endif

#ifndef INCLUDE_xTaskGetSchedulerState
// Leaving this at 0 does not remove xTaskGetSchedulerState when configUSE_TIMERS is on, because
// the timers need it too.
#define INCLUDE_xTaskGetSchedulerState 0
#endif
#ifndef INCLUDE_xTaskGetCurrentTaskHandle
#define INCLUDE_xTaskGetCurrentTaskHandle 0
#endif

#ifndef configQUEUE_REGISTRY_SIZE
// Must stay a plain integer constant: the test below and the one in queue.h read it in #if, where
// a cast would not compile.
#define configQUEUE_REGISTRY_SIZE 0U
#endif
#if (configQUEUE_REGISTRY_SIZE < 1)
// Without a registry these calls vanish, arguments included, so firmware that names its queues
// still builds; queue.h omits the prototype under the same condition.
#define vQueueAddToRegistry(xQueue, pcName)
#define vQueueUnregisterQueue(xQueue)
#endif

#ifndef portPOINTER_SIZE_TYPE
// Integer type for holding a pointer. A port whose unsigned long is narrower than a pointer, as on
// 64-bit Windows, must define its own before this point, for example in portmacro.h, which
// portable.h has already included.
#define portPOINTER_SIZE_TYPE unsigned long
#endif

#ifndef configCHECK_FOR_STACK_OVERFLOW
#define configCHECK_FOR_STACK_OVERFLOW 0
#endif

#ifndef configGENERATE_RUN_TIME_STATS
#define configGENERATE_RUN_TIME_STATS 0
#endif
#if (configGENERATE_RUN_TIME_STATS == 1)
#ifndef portCONFIGURE_TIMER_FOR_RUN_TIME_STATS
#error If configGENERATE_RUN_TIME_STATS is defined then portCONFIGURE_TIMER_FOR_RUN_TIME_STATS must also be defined.
#endif
#ifndef portGET_RUN_TIME_COUNTER_VALUE
#ifndef portALT_GET_RUN_TIME_COUNTER_VALUE
#error If configGENERATE_RUN_TIME_STATS is defined then either portGET_RUN_TIME_COUNTER_VALUE or portALT_GET_RUN_TIME_COUNTER_VALUE must also be defined.
#endif
#endif
#endif
#ifndef portCONFIGURE_TIMER_FOR_RUN_TIME_STATS
// With run-time stats set to 1, a missing definition has already stopped the build above, so this
// empty form serves builds that leave the stats off.
#define portCONFIGURE_TIMER_FOR_RUN_TIME_STATS()
#endif

#ifndef configUSE_MALLOC_FAILED_HOOK
#define configUSE_MALLOC_FAILED_HOOK 0
#endif

#ifndef portPRIVILEGE_BIT
// Zero adds no bit when combined with a priority: 3 | 0 stays 3.
#define portPRIVILEGE_BIT ((unsigned portBASE_TYPE)0x00)
#endif

#ifndef portYIELD_WITHIN_API
// Has no parameter list, so portYIELD_WITHIN_API() becomes portYIELD() with the caller's
// parentheses; a port can define its own form earlier.
#define portYIELD_WITHIN_API portYIELD
#endif

/* The model leaves co-routines out (croutine.c is not modelled). */
#if configUSE_CO_ROUTINES != 0
#error The kernel model does not provide co-routines: set configUSE_CO_ROUTINES to 0.
#endif

#ifndef PRIVILEGED_FUNCTION
#define PRIVILEGED_FUNCTION
#endif
#ifndef PRIVILEGED_DATA
#define PRIVILEGED_DATA
#endif

#endif
