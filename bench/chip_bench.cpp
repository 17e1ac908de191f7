// SPDX-License-Identifier: MIT
// Host cost of the virtual chip's simulation points: one register access,
// one __NOP, each run as firmware on the chip, and one turn of the start-up
// busy-wait against its volatile counter alone.
#include <benchmark/benchmark.h>

#include "chip.h"
#include "lpc17xx.h"

using namespace vaivel::sim;

namespace {

void BM_RegisterAccess(benchmark::State &state) {
  for (auto _ : state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    chip().run_code(
        [n] {
          // FIOMASK has no side effect, so this is the cost of the access
          // itself: decode, record hook, time charge.
          for (std::uint32_t i = 0; i < n; ++i) LPC_GPIO0->FIOMASK = i;
        },
        kSec * 1000);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("register writes");
}
BENCHMARK(BM_RegisterAccess)->Arg(1 << 20);

void BM_Nop(benchmark::State &state) {
  for (auto _ : state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    chip().run_code(
        [n] {
          for (std::uint32_t i = 0; i < n; ++i) __NOP();
        },
        kSec * 1000);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetLabel("__NOP");
}
BENCHMARK(BM_Nop)->Arg(1 << 24);

// The start-up busy-wait's turn as the firmware writes it (Delay_Ms with
// the Brute base): a counter in memory (volatile), compared, __NOP, stored
// back. Each turn's load waits for the store of the turn before, and so
// does __NOP's update of virtual time; the two chains run side by side.
void BM_BusyWaitTurn(benchmark::State &state) {
  for (auto _ : state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    chip().run_code(
        [n] {
          volatile std::uint32_t i = 0;
          while (i < n) {
            __NOP();
            i = i + 1;
          }
        },
        kSec * 1000);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_turn"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("busy-wait turns");
}
BENCHMARK(BM_BusyWaitTurn)->Arg(1 << 24);

// The same loop with nothing in place of __NOP: what the volatile counter
// costs alone, the floor under any form of __NOP's time accounting.
void BM_BusyWaitCounterOnly(benchmark::State &state) {
  for (auto _ : state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    volatile std::uint32_t i = 0;
    while (i < n) {
      asm volatile("");
      i = i + 1;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_turn"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel("counter-only turns");
}
BENCHMARK(BM_BusyWaitCounterOnly)->Arg(1 << 24);

}  // namespace
