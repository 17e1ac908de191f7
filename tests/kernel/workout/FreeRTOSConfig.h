// SPDX-License-Identifier: MIT
/*
 * Kernel configuration of the kernel workout (tests/kernel/workout.cpp): the
 * node's settings with every part of the V7.1.0 API switched on that the
 * node leaves off (counting semaphores, the alternative API, timers, the
 * hooks, stack checking, run-time statistics, task tags and the optional
 * task functions), so one program exercises all of it on both kernels.
 */
#ifndef FREERTOS_CONFIG_H
#define FREERTOS_CONFIG_H

#define configUSE_PREEMPTION 1
#define configUSE_IDLE_HOOK 1
#define configUSE_TICK_HOOK 1
#define configUSE_MALLOC_FAILED_HOOK 1
#define configCPU_CLOCK_HZ ((unsigned long)100000000)
#define configTICK_RATE_HZ ((portTickType)1000)
#define configMAX_PRIORITIES ((unsigned portBASE_TYPE)5)
#define configMINIMAL_STACK_SIZE ((unsigned short)80)
#define configTOTAL_HEAP_SIZE ((size_t)(19 * 1024))
#define configMAX_TASK_NAME_LEN 12
#define configUSE_TRACE_FACILITY 1
#define configUSE_16_BIT_TICKS 0
#define configIDLE_SHOULD_YIELD 0
#define configUSE_CO_ROUTINES 0
#define configMAX_CO_ROUTINE_PRIORITIES 2
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1
#define configUSE_ALTERNATIVE_API 1
#define configQUEUE_REGISTRY_SIZE 4
#define configUSE_APPLICATION_TASK_TAG 1
#define configCHECK_FOR_STACK_OVERFLOW 2

#define configUSE_TIMERS 1
#define configTIMER_TASK_PRIORITY 3
#define configTIMER_QUEUE_LENGTH 4
#define configTIMER_TASK_STACK_DEPTH 128

/* Run-time statistics counted in microseconds of virtual time. */
#define configGENERATE_RUN_TIME_STATS 1
#ifdef __cplusplus
extern "C" {
#endif
unsigned long vaivel_workout_run_time(void);
void vaivel_workout_assert_failed(const char *file, int line);
#ifdef __cplusplus
}
#endif
#define portCONFIGURE_TIMER_FOR_RUN_TIME_STATS()
#define portGET_RUN_TIME_COUNTER_VALUE() vaivel_workout_run_time()

/* A kernel assertion stops the workout, naming where. */
#define configASSERT(x) \
  if ((x) == 0) vaivel_workout_assert_failed(__FILE__, __LINE__)

#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskCleanUpResources 0
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_vTaskDelayUntil 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_xTaskGetSchedulerState 1
#define INCLUDE_xTaskGetCurrentTaskHandle 1
#define INCLUDE_pcTaskGetTaskName 1
#define INCLUDE_xTaskGetIdleTaskHandle 1
#define INCLUDE_xTimerGetTimerDaemonTaskHandle 1
#define INCLUDE_xTaskResumeFromISR 1

#define configPRIO_BITS 5
#define configKERNEL_INTERRUPT_PRIORITY (31 << (8 - configPRIO_BITS))
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (5 << (8 - configPRIO_BITS))

#endif /* FREERTOS_CONFIG_H */
