// SPDX-License-Identifier: MIT
/*
 * Host-side controls of the simulated kernel, for tests and the simulator:
 * the heap's accounting and its failure switch. Not part of the kernel's
 * API. Both kernels provide them: the kernel model (sim/kernel/src/heap.cpp)
 * and FreeRTOS V7.1.0's own heap_2 on the sim port (sim/port/heap_control.cpp),
 * each with its own block header (16 bytes on the Cortex-M3 and in the
 * model, 24 for heap_2 built for a 64-bit host).
 */
#ifndef VAIVEL_KERNEL_MODEL_H
#define VAIVEL_KERNEL_MODEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes the Cortex-M3 build of V7.1.0 allocates for each kernel object
 * (before heap_2 adds its 16-byte block header and rounds up to 8). */
#define VAIVEL_KERNEL_TCB_BYTES 76u
#define VAIVEL_KERNEL_QUEUE_BYTES 80u
#define VAIVEL_KERNEL_TIMER_BYTES 40u
#define VAIVEL_KERNEL_TIMER_COMMAND_BYTES 12u
#define VAIVEL_KERNEL_STACK_WORD_BYTES 4u
#define VAIVEL_HEAP_BLOCK_HEADER_BYTES 16u

/* The n-th heap allocation from now on (1 = the next one) fails, as if the
 * heap were exhausted; 0 switches the failure off. */
void vaivel_heap_fail_allocation(unsigned n);
/* Heap allocations made since start. */
unsigned vaivel_heap_allocations(void);
/* Heap block size (header and alignment included) of a request of n bytes. */
size_t vaivel_heap_block_size(size_t n);
/* Allocations refused because no free block was large enough (forced
 * failures not counted). */
unsigned vaivel_heap_refusals(void);
/* Size of the block the i-th allocation (0 = the first) took, header
 * included; 0 when it was refused or i is out of range. */
size_t vaivel_heap_allocation_block(unsigned i);

/* The name the running task was given (NULL before the first task): for
 * diagnostics of the host, whatever INCLUDE_pcTaskGetTaskName says. */
const char *vaivel_kernel_current_task_name(void);
/* The entry function of the task whose host context (the sim port's fiber,
 * as Chip::switch_context() receives it) is `context`, or NULL. */
void (*vaivel_port_task_entry(const void *context))(void *);
/* The name a queue was registered with (vQueueAddToRegistry), or NULL. */
const char *vaivel_queue_registry_name(const void *queue);

#ifdef __cplusplus
}
#endif

#endif
