// SPDX-License-Identifier: MIT
// A firmware task waiting for a flag that an interrupt sets, with nothing in
// the loop's body: no kernel call, no register access, so no simulation
// point. Built twice: as the node firmware is by default, where the
// no-simulation-point watchdog must stop the run naming the task and the
// function; and for block time (-fsanitize-coverage=trace-pc), where the
// loop advances virtual time, the interrupt reaches it and the task goes
// on. Prints what happened; exit status 0 when the task saw the flag.
#include <cstdio>
#include <string>

#include "FreeRTOS.h"
#include "chip.h"
#include "lpc17xx.h"
#include "nvic.h"
#include "task.h"
#include "watchdog.h"

using namespace vaivel::sim;

namespace {

volatile bool g_flag = false;
Time g_seen_at = 0;
portTickType g_seen_tick = 0;
constexpr int kIrq = TIMER0_IRQn;

__attribute__((noinline)) void wait_for_flag() {
  while (!g_flag) {
  }
}

void waiter(void *) {
  wait_for_flag();
  g_seen_at = chip().now();
  g_seen_tick = xTaskGetTickCount();
  chip().halt("probe done");
}

void ticker(void *) {
  for (;;) vTaskDelay(1);
}

}  // namespace

int main() {
  start_sim_point_watchdog("probe", sim_point_watchdog_seconds());
  // The interrupt comes 5 ms after power-up and sets the flag.
  Alarm irq(chip(), [] { chip().nvic().set_pending(kExcIrq0 + kIrq); });
  chip().nvic().set_handler(kExcIrq0 + kIrq, [] { g_flag = true; });
  irq.arm_at(5 * kMs);
  const RunResult r = chip().run_code(
      [] {
        SystemInit();
        NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
        xTaskCreate(waiter, reinterpret_cast<const signed char *>("waiter"), 128, nullptr, 1, nullptr);
        xTaskCreate(ticker, reinterpret_cast<const signed char *>("ticker"), 128, nullptr, 2, nullptr);
        vTaskStartScheduler();
      },
      1 * kSec);
  if (r.reason == StopReason::Halted && r.where.find("probe done") != std::string::npos) {
    std::printf("flag seen at %llu ns, tick %lu\n", static_cast<unsigned long long>(g_seen_at),
                static_cast<unsigned long>(g_seen_tick));
    return 0;
  }
  std::printf("stopped: %s\n", r.where.c_str());
  return 1;
}
