// SPDX-License-Identifier: MIT
/* Kernel model: what the kernel needs from its port and its heap. */
#ifndef PORTABLE_H
#define PORTABLE_H

#include "portmacro.h"

#if portBYTE_ALIGNMENT == 8
#define portBYTE_ALIGNMENT_MASK (0x0007)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the initial context of a task whose stack top is pxTopOfStack;
 * returns the value the task control block keeps as its top of stack. */
portSTACK_TYPE *pxPortInitialiseStack(portSTACK_TYPE *pxTopOfStack, pdTASK_CODE pxCode, void *pvParameters);

/* Heap scheme 2: best fit, freed blocks not merged. */
void *pvPortMalloc(size_t xSize);
void vPortFree(void *pv);
void vPortInitialiseBlocks(void);
size_t xPortGetFreeHeapSize(void);

/* Starts the first task; returns only on failure. */
portBASE_TYPE xPortStartScheduler(void);
void vPortEndScheduler(void);

#ifdef __cplusplus
}
#endif

#endif
