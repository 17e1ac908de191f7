// SPDX-License-Identifier: MIT
// Host cost of the kernel on the virtual chip: context switches per second
// of host time, and how much faster than real time a task looping on
// vTaskDelay(1) runs. Each measurement runs in a child process, because the
// kernel's state belongs to its process.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "FreeRTOS.h"
#include "chip.h"
#include "lpc17xx.h"
#include "task.h"

using namespace vaivel::sim;

namespace {

struct Figures {
  double host_seconds;
  double virtual_seconds;
  double switches;
};

unsigned long g_switches = 0;

// Runs `setup` (which creates tasks) on a fresh chip in a child process for
// `duration` of virtual time.
Figures measure(void (*setup)(), Time duration) {
  int fd[2];
  if (pipe(fd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    static void (*s_setup)() = setup;
    const Time start = chip().now();
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = chip().run_code(
        [] {
          SystemInit();
          s_setup();
          vTaskStartScheduler();
        },
        duration);
    const auto t1 = std::chrono::steady_clock::now();
    Figures f{std::chrono::duration<double>(t1 - t0).count(), static_cast<double>(r.time - start) / 1e9,
              static_cast<double>(g_switches)};
    if (write(fd[1], &f, sizeof f) != sizeof f) _exit(2);
    _exit(0);
  }
  close(fd[1]);
  Figures f{};
  if (read(fd[0], &f, sizeof f) != sizeof f) f = {};
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return f;
}

// Two tasks of one priority handing the processor to each other.
void BM_ContextSwitch(benchmark::State &state) {
  Figures f{};
  for (auto _ : state) {
    f = measure(
        [] {
          auto yielder = [](void *) {
            for (;;) {
              ++g_switches;
              taskYIELD();
            }
          };
          xTaskCreate(yielder, reinterpret_cast<const signed char *>("A"), 128, nullptr, 2, nullptr);
          xTaskCreate(yielder, reinterpret_cast<const signed char *>("B"), 128, nullptr, 2, nullptr);
        },
        1 * kSec);
    state.SetIterationTime(f.host_seconds);
  }
  state.counters["switches"] = f.switches;
  state.counters["switches_per_host_s"] = f.switches / f.host_seconds;
}
BENCHMARK(BM_ContextSwitch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One task sleeping a tick at a time: the speed of virtual time against host time.
void BM_DelayLoop(benchmark::State &state) {
  Figures f{};
  for (auto _ : state) {
    f = measure(
        [] {
          xTaskCreate(
              [](void *) {
                for (;;) {
                  ++g_switches;
                  vTaskDelay(1);
                }
              },
              reinterpret_cast<const signed char *>("D"), 128, nullptr, 2, nullptr);
        },
        60 * kSec);
    state.SetIterationTime(f.host_seconds);
  }
  state.counters["virtual_s"] = f.virtual_seconds;
  state.counters["virtual_per_host"] = f.virtual_seconds / f.host_seconds;
}
BENCHMARK(BM_DelayLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
