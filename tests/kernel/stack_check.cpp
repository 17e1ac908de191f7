// SPDX-License-Identifier: MIT
// The kernel's stack-overflow checks, built with each method (method 1 with
// stack1/FreeRTOSConfig.h, method 2 with the workout's configuration) on
// each kernel. One task per stack depth is created above the main task,
// sleeps a tick and deletes itself, so it is switched out twice; at each
// switch the configured check looks at its stack. On the sim port a task's
// stack holds only the word pair that names its host context, just below
// the top of the stack (8-byte aligned), so a small enough stack shows
// both kinds of overflow: a saved context at or below the start of the
// stack (method 1 and 2), and the fill bytes at the far end written over
// (method 2 alone).
//
// Prints "depth D: H" for each depth, H the times the hook was called for
// that task, then "method M"; stack_check_test compares the figures with
// what each method must see.
#include <cstdio>
#include <string>

#include "FreeRTOS.h"
#include "chip.h"
#include "lpc17xx.h"
#include "task.h"

using namespace vaivel::sim;

namespace {

constexpr unsigned short kDepths[] = {3, 4, 5, 6, 7, 8, 9, 16};
constexpr int kTasks = sizeof kDepths / sizeof kDepths[0];
xTaskHandle g_tasks[kTasks];
int g_hooked[kTasks];
int g_hooked_other = 0;
// The task of the depth being tried: a freed control block is given to
// the next task, so a handle names one task only while it lives.
int g_current = -1;

void short_task(void *) {
  vTaskDelay(1);
  vTaskDelete(nullptr);
}

void main_task(void *) {
  for (int i = 0; i < kTasks; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "d%u", static_cast<unsigned>(kDepths[i]));
    g_current = i;
    xTaskCreate(short_task, reinterpret_cast<const signed char *>(name), kDepths[i], nullptr, 2, &g_tasks[i]);
    vTaskDelay(3);  // it ran, slept, ended; the idle task freed it
    g_current = -1;
  }
  chip().halt("stack check done");
}

}  // namespace

extern "C" {

void vApplicationStackOverflowHook(xTaskHandle *pxTask, signed char *) {
  if (g_current >= 0 && g_tasks[g_current] == static_cast<void *>(pxTask)) {
    ++g_hooked[g_current];
  } else {
    ++g_hooked_other;
  }
}

// The rest of what the workout's configuration switches on.
void vApplicationTickHook(void) {}
void vApplicationIdleHook(void) {}
void vApplicationMallocFailedHook(void) { chip().halt("the heap ran out"); }
unsigned long vaivel_workout_run_time(void) { return static_cast<unsigned long>(chip().now() / 1000); }
void vaivel_workout_assert_failed(const char *file, int line) { chip().halt("configASSERT failed at %s:%d", file, line); }

}  // extern "C"

int main() {
  const RunResult r = chip().run_code(
      [] {
        SystemInit();
        xTaskCreate(main_task, reinterpret_cast<const signed char *>("main"), 256, nullptr, 1, nullptr);
        vTaskStartScheduler();
      },
      1 * kSec);
  if (r.reason != StopReason::Halted || r.where.find("stack check done") == std::string::npos) {
    std::printf("stopped: %s\n", r.where.c_str());
    return 1;
  }
  for (int i = 0; i < kTasks; ++i) std::printf("depth %u: %d\n", static_cast<unsigned>(kDepths[i]), g_hooked[i]);
  std::printf("other tasks: %d\n", g_hooked_other);
  std::printf("method %d\n", configCHECK_FOR_STACK_OVERFLOW);
  return 0;
}
