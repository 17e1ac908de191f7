// SPDX-License-Identifier: MIT
// The spin probe: its firmware (spin_firmware.cpp) has a task waiting for a
// flag that an interrupt sets, with no simulation point in the loop. Built
// twice: as the node firmware is by default, where the no-simulation-point
// watchdog must stop the run naming the task and the function; and for
// block time (the firmware compiled with -fsanitize-coverage=trace-pc),
// where the loop advances virtual time, the interrupt reaches it and the
// task goes on. This file, the host side, is never instrumented. Prints
// what happened; exit status 0 when the task saw the flag.
#include <cstdio>
#include <string>

#include "chip.h"
#include "nvic.h"
#include "spin_probe.h"
#include "system_lpc17xx.h"
#include "watchdog.h"

using namespace vaivel::sim;

namespace {
Time g_seen_at = 0;
portTickType g_seen_tick = 0;
}  // namespace

void spin_probe_flag_seen(portTickType tick) {
  g_seen_at = chip().now();
  g_seen_tick = tick;
  chip().halt("probe done");
}

int main() {
  start_sim_point_watchdog("probe", sim_point_watchdog_seconds());
  // The interrupt comes 5 ms after power-up and sets the flag.
  Alarm irq(chip(), [] { chip().nvic().set_pending(kExcIrq0 + kSpinProbeIrq); });
  chip().nvic().set_handler(kExcIrq0 + kSpinProbeIrq, spin_firmware_interrupt);
  irq.arm_at(5 * kMs);
  const RunResult r = chip().run_code(
      [] {
        SystemInit();
        spin_firmware_main();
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
