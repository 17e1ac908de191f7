// SPDX-License-Identifier: MIT
/*
 * Kernel configuration of the node (FreeRTOS V7.1.0, Cortex-M3 port, heap
 * scheme 2). One file for the chip, the simulator on the kernel model and the
 * simulator on the real kernel.
 */
#ifndef FREERTOS_CONFIG_H
#define FREERTOS_CONFIG_H

#define configUSE_PREEMPTION 1
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configUSE_MALLOC_FAILED_HOOK 0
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
#define configUSE_COUNTING_SEMAPHORES 0
#define configUSE_ALTERNATIVE_API 0
#define configQUEUE_REGISTRY_SIZE 10
#define configGENERATE_RUN_TIME_STATS 0
#define configUSE_TIMERS 0
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configASSERT(x)

#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskCleanUpResources 0
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_vTaskDelayUntil 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1

/* Cortex-M3 interrupt priorities: 5 implemented bits. */
#define configPRIO_BITS 5
/* PendSV and SysTick at the lowest priority, 31 << 3. */
#define configKERNEL_INTERRUPT_PRIORITY (31 << (8 - configPRIO_BITS))
/* Critical sections mask priorities 0x28..0xFF; priority 0 is never masked. */
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (5 << (8 - configPRIO_BITS))

#endif /* FREERTOS_CONFIG_H */
