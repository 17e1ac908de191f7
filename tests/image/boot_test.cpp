// SPDX-License-Identifier: MIT
// The flashed firmware image (vaivel.elf) boots on the instruction-level
// core: its start-up copy, vector table, clock set-up, busy-wait delay, the
// kernel port's first task start, the console lines in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "core.h"
#include "uart.h"

namespace vaivel::image {
namespace {

using sim::kMs;
using sim::kSec;

#ifdef VAIVEL_FIRMWARE_ELF
const char *const kElf = VAIVEL_FIRMWARE_ELF;
#else
const char *const kElf = nullptr;
#endif

class Console : public sim::SerialDevice {
 public:
  explicit Console(sim::Uart &u) { u.attach(this, 115200); }
  void on_serial_byte(std::uint8_t byte, bool) override {
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      times.push_back(sim::chip().now());
      line.clear();
    } else {
      line += static_cast<char>(byte);
    }
  }
  std::string line;
  std::vector<std::string> lines;
  std::vector<sim::Time> times;
};

class FirmwareBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kElf == nullptr || !std::ifstream(kElf)) {
      GTEST_SKIP() << "no firmware image at " << (kElf != nullptr ? kElf : "(none)")
                   << " (it needs the FreeRTOS V7.1.0 source: FREERTOS_KERNEL_PATH; make firmware)";
    }
    image_ = std::make_unique<ElfImage>(ElfImage::load(kElf));
    sim::Chip::reset();
    core_ = &ImageCore::install(sim::chip(), *image_);
  }
  std::unique_ptr<ElfImage> image_;
  ImageCore *core_ = nullptr;
};

TEST_F(FirmwareBoot, PrintsTheStartUpLinesInOrder) {
  Console console(sim::chip().uart(3));
  const sim::RunResult r = sim::chip().run_until(8 * kSec);
  ASSERT_NE(r.reason, sim::StopReason::Halted) << r.where;
  const std::vector<std::string> expected = {
      "INICIANDO SISTEMA",
      " > Iniciando Tareas y Semaforos",
      " > Iniciando LEDS",
      " > Acelerometro MMA7361 Iniciado correctamente",
      " --------------    PLANIFICADOR LANZADO   --------------",
      " ",
  };
  ASSERT_GE(console.lines.size(), expected.size()) << r.where;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(console.lines[i], expected[i]) << "line " << i;
  // The busy two-second delay comes first, at the cycle table's pace.
  EXPECT_GT(console.times[0], 2 * kSec);
  EXPECT_LT(console.times[0], 3 * kSec);
  // The kernel runs: ticks, context switches, every task's start line.
  EXPECT_GT(core_->stats().taken[sim::kExcSysTick], 1000u);
  EXPECT_GT(core_->stats().taken[sim::kExcPendSV], 10u);
  EXPECT_EQ(core_->stats().taken[sim::kExcSVCall], 1u);  // the first task's start
  int task_lines = 0;
  for (const std::string &l : console.lines) task_lines += l.find("T A R E A") != std::string::npos;
  EXPECT_EQ(task_lines, 3);
  EXPECT_EQ(core_->clock_hz(), 100000000u);
}

// The start-up's two-second busy delay is a counted loop on a stack slot:
// jumped in closed form, or run turn by turn (also with none of the core's
// shortcuts), the boot is the same to the instruction and the nanosecond.
TEST_F(FirmwareBoot, TheBusyDelayJumpedOrRunGivesTheSameBoot) {
  struct Outcome {
    std::vector<std::string> lines;
    std::vector<sim::Time> times;
    std::uint64_t instructions, cycles, blocks, counted_turns;
  };
  enum Mode { kAll, kNoCountedJump, kNoShortcuts };
  auto boot = [&](Mode mode) {
    sim::Chip::reset();
    core_ = &ImageCore::install(sim::chip(), *image_);
    core_->set_counted_loop_skipping(mode == kAll);
    if (mode == kNoShortcuts) core_->set_shortcuts(false);
    Console console(sim::chip().uart(3));
    const sim::RunResult r = sim::chip().run_until(2200 * kMs);
    EXPECT_NE(r.reason, sim::StopReason::Halted) << r.where;
    const CoreStats &s = core_->stats();
    return Outcome{console.lines, console.times, s.instructions, s.cycles, s.blocks, s.counted_turns};
  };
  const Outcome on = boot(kAll);
  ASSERT_FALSE(on.lines.empty());
  EXPECT_EQ(on.lines[0], "INICIANDO SISTEMA");
  EXPECT_GT(on.counted_turns, 14000000u) << "the delay's 2000 x 7140 turns were jumped";
  for (const Mode m : {kNoCountedJump, kNoShortcuts}) {
    SCOPED_TRACE(m == kNoCountedJump ? "without the counted-loop jump" : "without any shortcut");
    const Outcome off = boot(m);
    EXPECT_EQ(off.counted_turns, 0u);
    EXPECT_EQ(on.lines, off.lines);
    EXPECT_EQ(on.times, off.times);
    EXPECT_EQ(on.instructions, off.instructions);
    EXPECT_EQ(on.blocks, off.blocks);
    // Cycles leave out the idle loops jumped (none run without shortcuts).
    if (m == kNoCountedJump) {
      EXPECT_EQ(on.cycles, off.cycles);
    }
  }
}

// The bus's poll detection and the core's own wait-loop proof: every poll
// the bus reports during start-up and the accelerometer's first readings
// (the PLL's status, the ADC's data registers) comes from a loop the core
// proves, so it is jumped to the next event without the hint.
TEST_F(FirmwareBoot, EveryPollTheBusSeesIsALoopTheCoreProves) {
  const sim::RunResult r = sim::chip().run_until(4 * kSec);
  ASSERT_NE(r.reason, sim::StopReason::Halted) << r.where;
  EXPECT_GT(core_->stats().poll_hints, 100u) << "the ADC was read";
  EXPECT_EQ(core_->stats().unproven_polls, 0u);
  EXPECT_GT(core_->stats().loop_skips, 100u);
}

TEST_F(FirmwareBoot, ReadsItsGroupTag) { EXPECT_EQ(image_->group_tag(), VAIVEL_GROUP_TAG_TEXT); }

TEST_F(FirmwareBoot, ReportsTheStackHighWaterMarks) {
  sim::chip().run_until(8 * kSec);
  const auto marks = core_->stack_marks();
  ASSERT_EQ(marks.size(), 5u) << format_stack_marks(marks);  // main, three tasks, idle
  EXPECT_EQ(marks[0].name, "main");
  std::vector<std::string> names;
  for (const StackMark &m : marks) {
    EXPECT_GT(m.used, 0u) << m.name;
    EXPECT_LT(m.used, m.size) << m.name;
    names.push_back(m.name);
    if (m.task) {
      EXPECT_EQ(m.size, m.name == "IDLE" ? 80u * 4 : 512u * 4) << m.name;
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "IDLE"), names.end()) << format_stack_marks(marks);
  EXPECT_TRUE(core_->overflows().empty());
}

}  // namespace
}  // namespace vaivel::image
