// SPDX-License-Identifier: MIT
// Host cost of the virtual chip's simulation points: one register access and
// one __NOP, each run as firmware on the chip.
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

}  // namespace
