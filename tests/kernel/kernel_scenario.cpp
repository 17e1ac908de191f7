// SPDX-License-Identifier: MIT
// A kernel workout for comparing kernels: five tasks at three priorities
// share a queue, a mutex and a recursive mutex, delay, delay until a
// period, change a priority, and one of them is deleted and its memory
// reclaimed by the idle task. Prints every step with its tick and virtual
// time, one a line. Built once on the kernel model and once on FreeRTOS
// V7.1.0 (cross_kernel_test compares the two outputs); heap figures are
// left out, as the two kernels' host objects differ in size.
#include <cstdio>
#include <string>

#include "FreeRTOS.h"
#include "chip.h"
#include "lpc17xx.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

using namespace vaivel::sim;

namespace {

xQueueHandle g_queue;
xSemaphoreHandle g_mutex, g_recursive;
xTaskHandle g_doomed, g_changer;
std::string g_log;

void note(const char *who, const std::string &what) {
  g_log += std::string(who) + " " + what + " tick " + std::to_string(xTaskGetTickCount()) + " t " +
           std::to_string(chip().now()) + "\n";
}

void spin_us(unsigned us) {
  for (unsigned i = 0; i < us * 1000 / kNopNs; ++i) __NOP();
}

const signed char *name(const char *n) { return reinterpret_cast<const signed char *>(n); }

void producer(void *) {
  for (int i = 0; i < 12; ++i) {
    const int v = 100 + i;
    note("producer", xQueueSend(g_queue, &v, 3) == pdPASS ? "sent " + std::to_string(v) : "full");
    spin_us(600);  // the hold below spans a tick, when the nester may wake
    if (xSemaphoreTake(g_mutex, 5) == pdPASS) {
      note("producer", "holds mutex");
      spin_us(1300);
      // Raised to 3 while the nester waits for the mutex.
      note("producer", "gives at priority " + std::to_string(uxTaskPriorityGet(nullptr)));
      xSemaphoreGive(g_mutex);
    }
    vTaskDelay(2);
  }
  vTaskDelay(portMAX_DELAY);
}

void consumer(void *) {
  for (;;) {
    int v = 0;
    if (xQueueReceive(g_queue, &v, 7) == pdPASS) {
      note("consumer", "got " + std::to_string(v));
    } else {
      note("consumer", "timed out");
    }
    spin_us(1300);
  }
}

void nester(void *) {
  portTickType last = xTaskGetTickCount();
  for (int i = 0; i < 6; ++i) {
    xSemaphoreTakeRecursive(g_recursive, portMAX_DELAY);
    xSemaphoreTakeRecursive(g_recursive, 0);
    xSemaphoreTake(g_mutex, portMAX_DELAY);
    note("nester", "holds all, priority " + std::to_string(uxTaskPriorityGet(nullptr)));
    spin_us(2200 + 300 * static_cast<unsigned>(i));
    xSemaphoreGive(g_mutex);
    xSemaphoreGiveRecursive(g_recursive);
    xSemaphoreGiveRecursive(g_recursive);
    vTaskDelayUntil(&last, 5);
    note("nester", "period");
  }
  vTaskDelay(portMAX_DELAY);
}

void doomed(void *) {
  for (;;) {
    note("doomed", "runs");
    spin_us(400);
    taskYIELD();
  }
}

void changer(void *) {
  vTaskDelay(9);
  note("changer", "deletes doomed, tasks " + std::to_string(uxTaskGetNumberOfTasks()));
  vTaskDelete(g_doomed);
  vTaskDelay(3);
  note("changer", "tasks while busy " + std::to_string(uxTaskGetNumberOfTasks()));
  vTaskPrioritySet(nullptr, 1);
  note("changer", "lowered");
  spin_us(3000);
  vTaskPrioritySet(nullptr, 4);
  note("changer", "raised");
  for (int i = 0; i < 5; ++i) {
    xSemaphoreTakeRecursive(g_recursive, 20);
    note("changer", "recursive held");
    vTaskDelay(1);
    xSemaphoreGiveRecursive(g_recursive);
    vTaskDelay(4);
  }
  // By now the idle task has run and freed the deleted task.
  vTaskDelay(20);
  note("changer", "tasks later " + std::to_string(uxTaskGetNumberOfTasks()));
  vTaskDelay(portMAX_DELAY);
}

}  // namespace

int main() {
  const RunResult r = chip().run_code(
      [] {
        SystemInit();
        g_queue = xQueueCreate(2, sizeof(int));
        g_mutex = xSemaphoreCreateMutex();
        g_recursive = xSemaphoreCreateRecursiveMutex();
        xTaskCreate(producer, name("producer"), 256, nullptr, 2, nullptr);
        xTaskCreate(consumer, name("consumer"), 256, nullptr, 1, nullptr);
        xTaskCreate(nester, name("nester"), 256, nullptr, 3, nullptr);
        xTaskCreate(doomed, name("doomed"), 256, nullptr, 1, &g_doomed);
        xTaskCreate(changer, name("changer"), 256, nullptr, 3, &g_changer);
        vTaskStartScheduler();
        note("main", "scheduler returned");
      },
      120 * kMs);
  std::fputs(g_log.c_str(), stdout);
  std::printf("run ended at %llu\n", static_cast<unsigned long long>(r.time));
  return 0;
}
