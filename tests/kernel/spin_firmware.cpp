// SPDX-License-Identifier: MIT
// The firmware of the spin probe (spin_probe.cpp): a task waiting for a flag
// that an interrupt sets, with nothing in the loop's body: no kernel call,
// no register access, so no simulation point. Only this file is compiled
// with the block-time instrumentation in the probe's block-time build, as
// only the firmware's sources are in the node's: it sees the chip through
// the register map and the kernel's API alone, so no inline function of the
// simulator is instantiated here, instrumented, for the chip's own code to
// share.
#include "FreeRTOS.h"
#include "lpc17xx.h"
#include "spin_probe.h"
#include "task.h"

namespace {

volatile bool g_flag = false;

__attribute__((noinline)) void wait_for_flag() {
  while (!g_flag) {
  }
}

void waiter(void *) {
  wait_for_flag();
  spin_probe_flag_seen(xTaskGetTickCount());
}

void ticker(void *) {
  for (;;) vTaskDelay(1);
}

}  // namespace

void spin_firmware_interrupt() { g_flag = true; }

void spin_firmware_main() {
  NVIC_EnableIRQ(kSpinProbeIrq);
  xTaskCreate(waiter, reinterpret_cast<const signed char *>("waiter"), 128, nullptr, 1, nullptr);
  xTaskCreate(ticker, reinterpret_cast<const signed char *>("ticker"), 128, nullptr, 2, nullptr);
  vTaskStartScheduler();
}
