// SPDX-License-Identifier: MIT
// The software timers' heap, as the Cortex-M3 build of V7.1.0 takes it (the
// kernel model, with the workout's configuration: configUSE_TIMERS, a timer
// queue of 4 commands, a service task of 128 words): the timer, then the
// timer queue at the first timer, then the idle and the timer service tasks
// at the scheduler's start.
#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "chip.h"
#include "kernel_model.h"
#include "task.h"
#include "timers.h"

using namespace vaivel::sim;

extern "C" {
void vApplicationTickHook(void) {}
void vApplicationIdleHook(void) {}
void vApplicationMallocFailedHook(void) {}
void vApplicationStackOverflowHook(xTaskHandle *, signed char *) {}
unsigned long vaivel_workout_run_time(void) { return 0; }
void vaivel_workout_assert_failed(const char *file, int line) { chip().halt("configASSERT %s:%d", file, line); }
}

TEST(TimerHeap, TheTimerItsQueueAndTheServiceTaskTakeTheTargetsBlocks) {
  static unsigned first = 0;
  static unsigned tasks = 0;
  chip().run_code(
      [] {
        first = vaivel_heap_allocations();
        xTimerCreate(reinterpret_cast<const signed char *>("t"), 5, pdFALSE, nullptr, [](xTimerHandle) {});
        tasks = vaivel_heap_allocations();
        vTaskStartScheduler();
      },
      5 * kMs);
  // Each block: the request, a 16-byte header, rounded up to 8.
  EXPECT_EQ(vaivel_heap_allocation_block(first), vaivel_heap_block_size(VAIVEL_KERNEL_TIMER_BYTES));
  EXPECT_EQ(vaivel_heap_allocation_block(first), 56u);
  EXPECT_EQ(vaivel_heap_allocation_block(first + 1), vaivel_heap_block_size(VAIVEL_KERNEL_QUEUE_BYTES));
  EXPECT_EQ(vaivel_heap_allocation_block(first + 2), vaivel_heap_block_size(4 * VAIVEL_KERNEL_TIMER_COMMAND_BYTES + 1));
  EXPECT_EQ(tasks, first + 3);
  // The idle task, then the timer service task: control block and stack.
  EXPECT_EQ(vaivel_heap_allocation_block(tasks), vaivel_heap_block_size(VAIVEL_KERNEL_TCB_BYTES));
  EXPECT_EQ(vaivel_heap_allocation_block(tasks + 1), vaivel_heap_block_size(configMINIMAL_STACK_SIZE * 4));
  EXPECT_EQ(vaivel_heap_allocation_block(tasks + 2), vaivel_heap_block_size(VAIVEL_KERNEL_TCB_BYTES));
  EXPECT_EQ(vaivel_heap_allocation_block(tasks + 3), vaivel_heap_block_size(configTIMER_TASK_STACK_DEPTH * 4));
  EXPECT_EQ(vaivel_heap_allocations(), tasks + 4);
  EXPECT_EQ(xPortGetFreeHeapSize(), configTOTAL_HEAP_SIZE - (56 + 96 + 72 + 96 + 336 + 96 + 528));
}
