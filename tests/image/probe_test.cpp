// Bare-metal probe programs (probes/*.S) on the instruction-level core, on
// the chip's own models: what each probe leaves in RAM, on a UART line, in
// the core's figures, or in the fault that stopped it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip.h"
#include "core.h"
#include "uart.h"

namespace vaivel::image {
namespace {

using sim::kMs;
using sim::kUs;
using sim::Time;

class Probe {
 public:
  explicit Probe(const std::string &name)
      : image_(ElfImage::load(std::string(VAIVEL_PROBE_DIR) + "/" + name + ".elf")) {
    sim::Chip::reset();
    core_ = &ImageCore::install(sim::chip(), image_);
  }
  ImageCore &core() { return *core_; }
  sim::RunResult run_until(Time t) { return sim::chip().run_until(t); }
  std::uint32_t addr(const std::string &sym) const {
    const auto a = image_.symbol(sym);
    EXPECT_TRUE(a.has_value()) << sym;
    return a.value_or(0);
  }
  std::uint32_t word(const std::string &sym, unsigned index = 0) { return core_->word(addr(sym) + 4 * index); }
  bool finished() { return word("done") == 0x600D; }

 private:
  ElfImage image_;
  ImageCore *core_ = nullptr;
};

TEST(ArithmeticProbe, ComputesAsTheCortexM3Does) {
  Probe p("arith");
  const sim::RunResult r = p.run_until(1 * kMs);
  ASSERT_NE(r.reason, sim::StopReason::Halted) << r.where;
  ASSERT_TRUE(p.finished()) << r.where;
  struct Expect {
    unsigned index;
    std::uint32_t value;
    const char *what;
  };
  const Expect expected[] = {
      {0, 55, "sum by a flag-driven loop"},
      {1, 0x9, "N and V of 0x7FFFFFFF + 1"},
      {2, 0, "high word of a 64-bit add with carry"},
      {3, 40, "IT/ITE: max then clamp"},
      {4, 0x00000006u, "LDREX/STREX: success (0) and the incremented value"},
      {5, 1, "STREX after CLREX fails"},
      {6, 14, "UDIV 100 / 7"},
      {7, static_cast<std::uint32_t>(-14), "SDIV -100 / 7"},
      {8, 0, "UDIV by zero gives 0"},
      {9, (15u << 8) | 0x56u, "CLZ and UBFX"},
      {10, 0xC, "TBB case 2"},
      {11, 1, "UMULL high word"},
  };
  for (const Expect &e : expected) EXPECT_EQ(p.word("results", e.index), e.value) << e.what;
  EXPECT_EQ(p.word("unexpected_exception"), 0xCDCDCDCDu) << "no exception was taken";
}

TEST(SvcPendSvProbe, SwitchesContextsBetweenTwoStacks) {
  Probe p("svc_pendsv");
  const sim::RunResult r = p.run_until(5 * kMs);
  ASSERT_NE(r.reason, sim::StopReason::Halted) << r.where;
  ASSERT_TRUE(p.finished()) << r.where;
  // SVCall is exception 11, entered from thread mode on MSP (EXC_RETURN
  // 0xFFFFFFF9); the handler's R0 reached the caller through the frame.
  EXPECT_EQ(p.word("svc_seen"), 11u | (0xF9u << 8));
  EXPECT_EQ(p.word("svc_r0"), 0x55u);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(p.word("turns", i), i % 2 == 0 ? 1u : 2u) << "turn " << i;
  EXPECT_EQ(p.word("kept"), 0x600Du) << "R4..R11 of a task changed across its switches";
  EXPECT_EQ(p.core().stats().taken[sim::kExcPendSV], 6u);
  EXPECT_EQ(p.core().stats().taken[sim::kExcSVCall], 2u);
  EXPECT_EQ(p.word("unexpected_exception"), 0xCDCDCDCDu);
  // Back in thread mode on the main stack, nothing left active.
  EXPECT_EQ(p.core().reg(UC_ARM_REG_IPSR) & 0x1FF, 0u);
  EXPECT_EQ(sim::chip().nvic().current_exception(), 0);
  EXPECT_EQ(p.core().reg(UC_ARM_REG_MSP), 0x10008000u);
}

// The far end of UART3's line.
class LineCapture : public sim::SerialDevice {
 public:
  explicit LineCapture(sim::Uart &u, double baud) { u.attach(this, baud); }
  void on_serial_byte(std::uint8_t byte, bool framing_error) override {
    if (framing_error) ++errors;
    text += static_cast<char>(byte);
  }
  std::string text;
  int errors = 0;
};

TEST(UartProbe, AnInterruptHandlerDrivesTheOutput) {
  Probe p("uart_irq");
  LineCapture line(sim::chip().uart(3), 62500);
  const sim::RunResult r = p.run_until(10 * kMs);
  ASSERT_NE(r.reason, sim::StopReason::Halted) << r.where;
  EXPECT_TRUE(p.finished()) << r.where;
  EXPECT_EQ(line.text, "PROBE OK\r\n");
  EXPECT_EQ(line.errors, 0);
  EXPECT_EQ(p.word("irq_count"), 10u);
  EXPECT_EQ(p.core().stats().taken[sim::kExcIrq0 + 8], 11u);  // ten bytes and the last THRE
  // The main code slept between bytes: 10 frames of 160 us at 62500 baud.
  EXPECT_GE(p.core().stats().wfi_sleeps, 9u);
  EXPECT_GT(p.core().stats().slept_ns, 1000 * kUs);
}

TEST(WfiProbe, WakesOnAPendingInterruptThatPrimaskHolds) {
  Probe p("wfi_masked");
  const sim::RunResult r = p.run_until(5 * kMs);
  ASSERT_NE(r.reason, sim::StopReason::Halted) << r.where;
  ASSERT_TRUE(p.finished()) << r.where;
  EXPECT_EQ(p.word("ticks_at_wake"), 0u) << "the handler ran while PRIMASK was set";
  EXPECT_EQ(p.word("ticks_after_unmask"), 1u) << "the handler did not run once unmasked";
  // It woke at the tick: the counter had just reached 0 and reloaded.
  const std::uint32_t cvr = p.word("cvr_at_wake");
  EXPECT_TRUE(cvr == 0 || cvr > 3900u) << cvr;
  EXPECT_EQ(p.core().stats().wfi_sleeps, 1u + 1u);  // the probe's WFI and FINISH's
}

// The wait loop of the probe run with and without the proof that lets it
// jump to the next event: the same run, only the figures of the skips differ.
TEST(WaitLoopProbe, SkippingAProvenLoopChangesNothingButTheHostWork) {
  struct Outcome {
    std::uint32_t ticks;
    Time finished_at;
    std::uint64_t cycles, skips;
  };
  auto run = [](bool skip) {
    Probe p("wait_loop");
    p.core().set_loop_skipping(skip);
    Time at = 0;
    for (Time t = 1 * kMs; t <= 30 * kMs && at == 0; t += 1 * kMs) {
      const sim::RunResult r = p.run_until(t);
      EXPECT_NE(r.reason, sim::StopReason::Halted) << r.where;
      if (p.finished()) at = t;
    }
    return Outcome{p.word("end_ticks"), at, p.core().stats().cycles, p.core().stats().loop_skips};
  };
  const Outcome on = run(true);
  const Outcome off = run(false);
  EXPECT_EQ(on.ticks, 20u);
  EXPECT_EQ(on.finished_at, 21 * kMs);
  EXPECT_EQ(on.ticks, off.ticks);
  EXPECT_EQ(on.finished_at, off.finished_at);
  EXPECT_GE(on.skips, 20u) << "every wait was a proven loop";
  EXPECT_EQ(off.skips, 0u);
  EXPECT_LT(on.cycles * 20, off.cycles) << "the skipped waits still ran";
}

struct FaultCase {
  const char *probe;
  const char *name;   // in the fault's report
  bool exact_pc;      // PC is fault_here; else the start of its block (a data access fault)
};

class FaultProbe : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultProbe, StopsTheChipNamingTheFaultAndItsPc) {
  const FaultCase &c = GetParam();
  Probe p(c.probe);
  const sim::RunResult r = p.run_until(1 * kMs);
  ASSERT_EQ(r.reason, sim::StopReason::Halted) << r.where;
  ASSERT_TRUE(p.core().fault().has_value());
  const CoreFault &f = *p.core().fault();
  EXPECT_NE(f.name.find(c.name), std::string::npos) << f.report;
  const std::uint32_t here = p.addr("fault_here") & ~1u;
  if (c.exact_pc) {
    EXPECT_EQ(f.pc, here) << f.report;
  } else {
    EXPECT_EQ(f.pc, p.addr("reset") & ~1u) << f.report;
    EXPECT_NE(f.report.find("in the block at PC"), std::string::npos) << f.report;
  }
  EXPECT_TRUE(sim::chip().halted());
  EXPECT_NE(sim::chip().halt_message().find(c.name), std::string::npos) << sim::chip().halt_message();
  for (const char *part : {"PC 0x", "LR 0x", "xPSR 0x", "R0 ", "MSP "}) {
    EXPECT_NE(r.where.find(part), std::string::npos) << r.where;
  }
  // A halted chip stays halted.
  EXPECT_EQ(p.run_until(2 * kMs).reason, sim::StopReason::Halted);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultProbe,
    ::testing::Values(FaultCase{"fault_udf", "UsageFault (undefined instruction)", true},
                      FaultCase{"fault_unmapped", "BusFault (data read of 4 bytes at unmapped address 0x30000000)", false},
                      FaultCase{"fault_unmodelled", "read of unmodelled register 0x4000C0F0 in block UART0", false},
                      FaultCase{"fault_excreturn", "invalid EXC_RETURN 0xFFFFFFF5", true}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.probe); });

TEST(ProbeStacks, TheMainStacksHighWaterMarkIsMeasured) {
  Probe p("svc_pendsv");
  p.run_until(5 * kMs);
  const auto marks = p.core().stack_marks();
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks[0].name, "main");
  EXPECT_EQ(marks[0].base + marks[0].size, 0x10008000u);
  // The two exception frames of the SVCs and the one made for `finish`.
  EXPECT_GE(marks[0].used, 32u);
  EXPECT_LT(marks[0].used, 256u);
}

}  // namespace
}  // namespace vaivel::image
