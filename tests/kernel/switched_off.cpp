// SPDX-License-Identifier: MIT
// A firmware calling a kernel function that the node's FreeRTOSConfig.h
// switches off, one function per build (SWITCHED_OFF_CALL selects it).
// Built only by kernel_switched_off tests, which require the link to fail
// on exactly that function, as it would against FreeRTOS V7.1.0.
#include "FreeRTOS.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"
#include "timers.h"

namespace {
void callback(xTimerHandle) {}
}  // namespace

int main() {
  (void)callback;
#if SWITCHED_OFF_CALL == 1
  return xTimerCreate(nullptr, 1, pdFALSE, nullptr, callback) != nullptr;
#elif SWITCHED_OFF_CALL == 2
  return xSemaphoreCreateCounting(2, 0) != nullptr;
#elif SWITCHED_OFF_CALL == 3
  int v = 0;
  return static_cast<int>(xQueueAltSendToBack(nullptr, &v, 0));
#elif SWITCHED_OFF_CALL == 4
  return pcTaskGetTaskName(nullptr) != nullptr;
#elif SWITCHED_OFF_CALL == 5
  return static_cast<int>(xTaskGetSchedulerState());
#elif SWITCHED_OFF_CALL == 6
  char buffer[64];
  vTaskGetRunTimeStats(reinterpret_cast<signed char *>(buffer));
  return 0;
#endif
}
