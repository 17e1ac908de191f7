// SPDX-License-Identifier: MIT
/*
 * Kernel port for the virtual Cortex-M3: the types and macros the kernel is
 * built with. Types keep the widths of the Cortex-M3 build (32-bit ticks and
 * stack words), so tick arithmetic and stack accounting match the chip.
 *
 * Critical sections raise the modelled BASEPRI to
 * configMAX_SYSCALL_INTERRUPT_PRIORITY with a nesting count; a yield pends
 * PendSV; the PendSV handler switches task contexts; the SysTick handler
 * advances the tick and pends PendSV.
 */
#ifndef PORTMACRO_H
#define PORTMACRO_H

#ifdef __cplusplus
extern "C" {
#endif

#define portCHAR char
#define portFLOAT float
#define portDOUBLE double
#define portLONG int
#define portSHORT short
#define portSTACK_TYPE unsigned portLONG
#define portBASE_TYPE long

#if (configUSE_16_BIT_TICKS == 1)
typedef unsigned portSHORT portTickType;
#define portMAX_DELAY (portTickType)0xffff
#else
typedef unsigned portLONG portTickType;
#define portMAX_DELAY (portTickType)0xffffffff
#endif

#define portSTACK_GROWTH (-1)
#define portTICK_RATE_MS ((portTickType)1000 / configTICK_RATE_HZ)
#define portBYTE_ALIGNMENT 8

void vPortYieldFromISR(void);
#define portYIELD() vPortYieldFromISR()
#define portEND_SWITCHING_ISR(xSwitchRequired) \
  if (xSwitchRequired) vPortYieldFromISR()

void vPortSetInterruptMask(void);
void vPortClearInterruptMask(void);
#define portSET_INTERRUPT_MASK() vPortSetInterruptMask()
#define portCLEAR_INTERRUPT_MASK() vPortClearInterruptMask()
#define portSET_INTERRUPT_MASK_FROM_ISR() \
  0;                                      \
  portSET_INTERRUPT_MASK()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) \
  portCLEAR_INTERRUPT_MASK();                \
  (void)x

void vPortEnterCritical(void);
void vPortExitCritical(void);
#define portDISABLE_INTERRUPTS() portSET_INTERRUPT_MASK()
#define portENABLE_INTERRUPTS() portCLEAR_INTERRUPT_MASK()
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

#define portTASK_FUNCTION_PROTO(vFunction, pvParameters) void vFunction(void *pvParameters)
#define portTASK_FUNCTION(vFunction, pvParameters) void vFunction(void *pvParameters)

#define portNOP()

/* The idle task's wait for the next event. */
void vPortIdle(void);

/* The FreeRTOS kernel's own idle task loops without calling anything when
 * no task waits to be cleaned up, so on the virtual chip, where time passes
 * only at simulation points, it would spin for ever at one instant. Inside
 * the kernel's sources (built with VAIVEL_PORT_KERNEL_SOURCE) the idle
 * task's hook slot is therefore switched on and bound to the port's
 * vPortIdleHookSlot: it calls the application's vApplicationIdleHook when
 * the configuration switches the hook on, then the idle wait, which sleeps
 * the chip to its next event and takes the interrupts due, as the chip's
 * idle spin would be interrupted. The kernel model's idle task does the
 * same, in the same order. */
void vPortIdleHookSlot(void);
#ifdef VAIVEL_PORT_KERNEL_SOURCE
#undef configUSE_IDLE_HOOK
#define configUSE_IDLE_HOOK 1
#define vApplicationIdleHook vPortIdleHookSlot
#endif

#ifdef __cplusplus
}
#endif

#endif /* PORTMACRO_H */
