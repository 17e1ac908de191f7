// SPDX-License-Identifier: MIT
// The NVIC as a core that enters and leaves exceptions itself uses it:
// acknowledge() and complete() in priority order, nesting, the masks read
// from the core, late pending, and vectors from a loaded table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <iomanip>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "chip.h"
#include "nvic.h"

using namespace vaivel::sim;

namespace {

// Register addresses; the model decodes offsets from its block's base.
constexpr std::uint32_t kIser0 = 0xE000E100u;
constexpr std::uint32_t kIcer0 = 0xE000E180u;
constexpr std::uint32_t kIp = 0xE000E400u;
constexpr std::uint32_t kShp = 0xE000ED18u;
constexpr std::uint32_t kVtor = 0xE000ED08u;

// The masks of a core that owns them.
struct FakeCore : Nvic::CoreMasks {
  std::uint32_t primask_value = 0;
  std::uint32_t basepri_value = 0;
  std::uint32_t primask() const override { return primask_value; }
  std::uint32_t basepri() const override { return basepri_value; }
};

// One step a line: "prio E P" (priority byte of exception E), "enable I"
// (interrupt I), "disable I", "pend E", "unpend E", "line I 0|1",
// "primask V", "basepri V",
// "ack E" (acknowledge() returns E, -1 for nothing), "complete E" (it
// succeeds), "refuse E" (complete(E) is refused), "ipsr E".
struct Case {
  const char *name;
  std::vector<const char *> steps;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// With `core` null the masks are the NVIC's own, as the host build's
// intrinsics set them; else the core's.
void run_steps(Nvic &nvic, FakeCore *core, const Case &c) {
  for (const char *step : c.steps) {
    SCOPED_TRACE(step);
    std::istringstream in(step);
    std::string op;
    long a = 0, b = 0;
    in >> op >> std::setbase(0) >> a;
    if (op == "prio") {
      in >> std::setbase(0) >> b;
      const auto exc = static_cast<std::uint32_t>(a);
      if (exc >= kExcIrq0) {
        ASSERT_TRUE(nvic.write(kIp + exc - kExcIrq0 - nvic.base(), 1, static_cast<std::uint32_t>(b)));
      } else {
        ASSERT_TRUE(nvic.write(kShp + exc - 4 - nvic.base(), 1, static_cast<std::uint32_t>(b)));
      }
    } else if (op == "enable") {
      ASSERT_TRUE(nvic.write(kIser0 - nvic.base(), 4, 1u << a));
    } else if (op == "disable") {
      ASSERT_TRUE(nvic.write(kIcer0 - nvic.base(), 4, 1u << a));
    } else if (op == "pend") {
      nvic.set_pending(static_cast<int>(a));
    } else if (op == "unpend") {
      nvic.clear_pending(static_cast<int>(a));
    } else if (op == "line") {
      in >> b;
      nvic.set_irq_line(static_cast<int>(a), b != 0);
    } else if (op == "primask") {
      if (core != nullptr) {
        core->primask_value = static_cast<std::uint32_t>(a);
        nvic.masks_changed();
      } else {
        nvic.set_primask(static_cast<std::uint32_t>(a));
      }
    } else if (op == "basepri") {
      if (core != nullptr) {
        core->basepri_value = static_cast<std::uint32_t>(a);
        nvic.masks_changed();
      } else {
        nvic.set_basepri(static_cast<std::uint32_t>(a));
      }
    } else if (op == "ack") {
      EXPECT_EQ(nvic.acknowledge(), a);
    } else if (op == "complete") {
      EXPECT_TRUE(nvic.complete(static_cast<int>(a)));
    } else if (op == "refuse") {
      EXPECT_FALSE(nvic.complete(static_cast<int>(a)));
    } else if (op == "ipsr") {
      EXPECT_EQ(nvic.current_exception(), a);
    } else {
      FAIL() << "unknown step";
    }
  }
}

// UART0..UART3 are interrupts 5..8 (exceptions 21..24), ADC 22 (38).
const std::vector<Case> kCases = {
    {"equal priorities go by number and do not preempt each other",
     {"prio 21 0x18", "prio 22 0x08", "prio 23 0x08", "enable 5", "enable 6", "enable 7", "pend 21", "pend 23",
      "pend 22", "ack 22", "ipsr 22", "ack -1", "complete 22", "ack 23", "complete 23", "ack 21", "complete 21",
      "ipsr 0", "ack -1"}},
    {"a more urgent exception preempts an active one and nests inside it",
     {"prio 21 0x40", "prio 22 0x20", "enable 5", "enable 6", "pend 21", "ack 21", "pend 22", "ack 22", "ipsr 22",
      "refuse 21", "complete 22", "ipsr 21", "complete 21", "ipsr 0"}},
    {"a less urgent exception pended inside a handler waits for its return",
     {"prio 21 0x20", "prio 22 0x40", "enable 5", "enable 6", "pend 21", "ack 21", "pend 22", "ack -1",
      "complete 21", "ack 22", "complete 22"}},
    {"a disabled interrupt stays pending; system exceptions need no enable",
     {"prio 21 0x00", "prio 14 0xF8", "pend 21", "pend 14", "ack 14", "complete 14", "ack -1", "enable 5", "ack 21",
      "complete 21"}},
    {"PRIMASK holds back everything configurable, including priority 0",
     {"prio 21 0x00", "enable 5", "primask 1", "pend 21", "ack -1", "primask 0", "ack 21", "complete 21"}},
    {"BASEPRI masks its own priority and less urgent ones, five bits kept",
     {"prio 21 0x00", "prio 22 0x28", "prio 14 0xF8", "enable 5", "enable 6", "basepri 0x2F", "pend 14", "pend 22",
      "ack -1", "pend 21", "ack 21", "complete 21", "ack -1", "basepri 0x30", "ack 22", "complete 22", "ack -1",
      "basepri 0", "ack 14", "complete 14"}},
    {"an exception pended again while active runs again after its return",
     {"prio 21 0x20", "enable 5", "pend 21", "ack 21", "pend 21", "ack -1", "complete 21", "ack 21",
      "complete 21", "ack -1"}},
    {"a level line still high at the return pends its interrupt again",
     {"prio 21 0x20", "enable 5", "line 5 1", "ack 21", "ack -1", "complete 21", "ack 21", "line 5 0",
      "complete 21", "ack -1"}},
    {"the most urgent exception pending at acknowledge wins (late arrival)",
     {"prio 21 0x40", "prio 22 0x20", "prio 15 0x30", "enable 5", "enable 6", "pend 21", "pend 15", "pend 22",
      "ack 22", "complete 22", "ack 15", "complete 15", "ack 21", "complete 21"}},
    {"a return from an exception that is not active is refused",
     {"refuse 21", "prio 21 0x20", "enable 5", "pend 21", "ack 21", "refuse 14", "complete 21", "refuse 21"}},
    {"a pending exception cleared or disabled before it is taken waits",
     {"prio 21 0x20", "enable 5", "pend 21", "unpend 21", "ack -1", "pend 21", "disable 5", "ack -1", "enable 5",
      "ack 21", "complete 21", "ack -1"}},
    {"a priority written while pending decides at once whether it is taken",
     {"basepri 0x20", "prio 22 0x40", "enable 6", "pend 22", "ack -1", "prio 22 0x10", "ack 22", "complete 22",
      "prio 22 0x40", "pend 22", "ack -1", "basepri 0", "ack 22", "complete 22"}},
};

class NvicExceptions : public ::testing::TestWithParam<Case> {};

TEST_P(NvicExceptions, AcknowledgeAndComplete) {
  Nvic &nvic = chip().nvic();
  FakeCore core;
  nvic.use_core_masks(&core);
  run_steps(nvic, &core, GetParam());
  nvic.use_core_masks(nullptr);
}

// The host build's masks: what is takable is kept up to date as the state
// changes rather than worked out at each look, so every step must leave it
// as the core's fresh reading would.
TEST_P(NvicExceptions, AcknowledgeAndCompleteWithTheNvicsOwnMasks) {
  Nvic &nvic = chip().nvic();
  run_steps(nvic, nullptr, GetParam());
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  std::string s;
  for (const char *p = info.param.name; *p != '\0'; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Table, NvicExceptions, ::testing::ValuesIn(kCases), case_name);

TEST(NvicMasks, TheCoreOwnsThemOnceInstalledAndTheNvicsOwnReturnAfter) {
  Nvic &nvic = chip().nvic();
  nvic.set_basepri(0x28);
  FakeCore core;
  core.basepri_value = 0xFF;
  nvic.use_core_masks(&core);
  EXPECT_EQ(nvic.basepri(), 0xF8u) << "BASEPRI keeps the five implemented bits";
  EXPECT_EQ(nvic.execution_priority(), 0xF8);
  core.primask_value = 1;
  EXPECT_EQ(nvic.execution_priority(), 0);
  nvic.use_core_masks(nullptr);
  EXPECT_EQ(nvic.basepri(), 0x28u);
  EXPECT_EQ(nvic.primask(), 0u);
}

TEST(NvicVectors, HandlersComeFromTheTableAtVtorOnceOneIsLoaded) {
  Nvic &nvic = chip().nvic();
  std::uint32_t addr = 0;
  EXPECT_FALSE(nvic.vector(kExcSysTick, addr)) << "the host build binds handlers by name";

  // Two tables: one in flash at 0, one in RAM.
  std::map<std::uint32_t, std::uint32_t> memory = {
      {0x00000000u + 4 * kExcSysTick, 0x00000401u},
      {0x10000080u + 4 * kExcSysTick, 0x10000201u},
      {0x10000080u + 4 * (kExcIrq0 + 5), 0x10000301u},
  };
  nvic.load_vector_table([&](std::uint32_t a, std::uint32_t &w) {
    const auto it = memory.find(a);
    if (it == memory.end()) return false;
    w = it->second;
    return true;
  });
  ASSERT_TRUE(nvic.vector_table_loaded());
  ASSERT_TRUE(nvic.vector(kExcSysTick, addr));
  EXPECT_EQ(addr, 0x00000401u);
  EXPECT_FALSE(nvic.vector(kExcIrq0 + 5, addr)) << "a word the memory cannot give";

  ASSERT_TRUE(nvic.write(kVtor - nvic.base(), 4, 0x100000FFu));
  std::uint32_t vtor = 0;
  ASSERT_TRUE(nvic.read(kVtor - nvic.base(), 4, vtor));
  EXPECT_EQ(vtor, 0x10000080u) << "TBLOFF is bits 29:7";
  ASSERT_TRUE(nvic.vector(kExcSysTick, addr));
  EXPECT_EQ(addr, 0x10000201u);
  ASSERT_TRUE(nvic.vector(kExcIrq0 + 5, addr));
  EXPECT_EQ(addr, 0x10000301u);
}

}  // namespace
