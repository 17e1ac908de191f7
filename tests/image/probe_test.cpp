// SPDX-License-Identifier: MIT
// Bare-metal probe programs (probes/*.S) on the instruction-level core, on
// the chip's own models: what each probe leaves in RAM, on a UART line, in
// the core's figures, or in the fault that stopped it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip.h"
#include "core.h"
#include "memory_map.h"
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

// A kernel's tick: SysTick pends PendSV, which is taken as SysTick returns,
// before the interrupted thread runs another instruction and on its frame;
// in handler mode CONTROL.SPSEL reads 0 (the thread's is back after the
// return). Run in one step, and in steps of 1 us and 7 us whose ends fall
// inside handlers and in their returns: the same run, to the cycle, each
// PendSV entered at the same time (SysTick's counter as it starts).
TEST(TailChainProbe, PendSvFollowsTheTickOnItsFrameWhereverTheRunStops) {
  struct Outcome {
    std::uint32_t ticks, pendsvs, chained, pendsv_lr, handler_control, thread_control, cvr_sum;
    std::uint64_t instructions, cycles, blocks, systicks, pendsv_entries, returns;
  };
  auto run = [](Time step) {
    Probe p("tail_chain");
    for (Time t = step; t <= 3 * kMs; t += step) {
      const sim::RunResult r = p.run_until(t);
      EXPECT_NE(r.reason, sim::StopReason::Halted) << r.where;
    }
    EXPECT_TRUE(p.finished());
    EXPECT_EQ(p.word("unexpected_exception"), 0xCDCDCDCDu);
    const CoreStats &s = p.core().stats();
    return Outcome{p.word("ticks"), p.word("pendsvs"), p.word("chained"), p.word("pendsv_lr"),
                   p.word("handler_control"), p.word("thread_control"), p.word("cvr_sum"), s.instructions, s.cycles, s.blocks,
                   s.taken[sim::kExcSysTick], s.taken[sim::kExcPendSV], s.exception_returns};
  };
  const Outcome one = run(3 * kMs);
  EXPECT_EQ(one.ticks, 20u);
  EXPECT_EQ(one.pendsvs, 20u);
  EXPECT_EQ(one.chained, 20u) << "the thread ran between SysTick and PendSV, or PendSV saw another frame";
  EXPECT_EQ(one.pendsv_lr, 0xFFFFFFFDu);
  EXPECT_EQ(one.handler_control & 2u, 0u) << "SPSEL read 1 in handler mode";
  EXPECT_EQ(one.thread_control, 2u);
  EXPECT_EQ(one.systicks, 20u);
  EXPECT_EQ(one.pendsv_entries, 20u);
  EXPECT_EQ(one.returns, 40u);
  for (const Time step : {1 * kUs, 7 * kUs}) {
    SCOPED_TRACE(step);
    const Outcome o = run(step);
    EXPECT_EQ(o.ticks, one.ticks);
    EXPECT_EQ(o.chained, one.chained);
    EXPECT_EQ(o.handler_control, one.handler_control);
    EXPECT_EQ(o.cvr_sum, one.cvr_sum) << "a PendSV started at another time";
    EXPECT_EQ(o.instructions, one.instructions);
    EXPECT_EQ(o.cycles, one.cycles);
    EXPECT_EQ(o.blocks, one.blocks);
    EXPECT_EQ(o.systicks, one.systicks);
    EXPECT_EQ(o.pendsv_entries, one.pendsv_entries);
    EXPECT_EQ(o.returns, one.returns);
  }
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
    std::uint64_t cycles, skips, instructions, blocks;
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
    const CoreStats &s = p.core().stats();
    return Outcome{p.word("end_ticks"), at, s.cycles, s.loop_skips, s.instructions, s.blocks};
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
  // The jumped turns count as the chip runs them.
  EXPECT_EQ(on.instructions, off.instructions);
  EXPECT_EQ(on.blocks, off.blocks);
}

// Counted delay loops of five shapes, interrupted by the SysTick every
// 100 us, run with the closed-form jump over their turns and without it
// (and without any of the core's shortcuts): the same results, times and
// instruction, block and cycle counts; only the host's work differs.
TEST(CountedLoopProbe, JumpingTheTurnsChangesNothingButTheHostWork) {
  struct Outcome {
    std::vector<std::uint32_t> results;
    Time finished_at = 0;
    std::uint64_t instructions = 0, blocks = 0, cycles = 0, systicks = 0, counted_skips = 0, counted_turns = 0;
    std::uint64_t poll_hints = 0, unproven_polls = 0;
  };
  enum Mode { kAll, kNoCountedJump, kNoShortcuts };
  auto run = [](Mode mode) {
    Probe p("counted_loop");
    if (mode == kNoCountedJump) p.core().set_counted_loop_skipping(false);
    if (mode == kNoShortcuts) p.core().set_shortcuts(false);
    Outcome o;
    for (Time t = 1 * kMs; t <= 400 * kMs && o.finished_at == 0; t += 1 * kMs) {
      const sim::RunResult r = p.run_until(t);
      EXPECT_NE(r.reason, sim::StopReason::Halted) << r.where;
      if (r.reason == sim::StopReason::Halted) break;
      if (p.finished()) o.finished_at = t;
    }
    for (unsigned i = 0; i < 9; ++i) o.results.push_back(p.word("results", i));
    const CoreStats &s = p.core().stats();
    o.instructions = s.instructions;
    o.blocks = s.blocks;
    o.cycles = s.cycles;
    o.systicks = s.taken[sim::kExcSysTick];
    o.counted_skips = s.counted_skips;
    o.counted_turns = s.counted_turns;
    o.poll_hints = s.poll_hints;
    o.unproven_polls = s.unproven_polls;
    EXPECT_EQ(p.word("unexpected_exception"), 0xCDCDCDCDu);
    return o;
  };
  const Outcome on = run(kAll);
  ASSERT_NE(on.finished_at, 0u) << "the probe did not finish";
  // What the loops leave: counters, the registers of their last turn, flags.
  EXPECT_EQ(on.results[0], 20000u) << "stack slot counter";
  EXPECT_EQ(on.results[1], 20000u) << "its last load";
  EXPECT_EQ(on.results[2] >> 28, 0x6u) << "Z and C of its last compare";
  EXPECT_EQ(on.results[3], 0u) << "countdown";
  EXPECT_EQ(on.results[4] >> 28, 0x6u) << "Z and C of the last SUBS";
  EXPECT_EQ(on.results[5], 7000u) << "signed count by 3";
  EXPECT_EQ(on.results[6], 0u) << "CBZ countdown";
  EXPECT_EQ(on.results[7], 12345u) << "count to a bound in memory";
  EXPECT_GT(on.results[8], 100u) << "SysTick interrupts during the loops";
  EXPECT_GE(on.counted_skips, 5u) << "every loop was jumped";
  EXPECT_GT(on.counted_turns * 10, on.instructions / 8) << "most turns were jumped";
  // The last loop polls SYST_RVR: the bus's hint, from a loop the core runs.
  EXPECT_GE(on.unproven_polls, 40u);
  EXPECT_EQ(on.unproven_polls, on.poll_hints);
  for (const Mode m : {kNoCountedJump, kNoShortcuts}) {
    const Outcome off = run(m);
    SCOPED_TRACE(m == kNoCountedJump ? "without the counted-loop jump" : "without any shortcut");
    EXPECT_EQ(off.results, on.results);
    EXPECT_EQ(off.finished_at, on.finished_at);
    EXPECT_EQ(off.instructions, on.instructions);
    EXPECT_EQ(off.blocks, on.blocks);
    EXPECT_EQ(off.cycles, on.cycles);
    EXPECT_EQ(off.systicks, on.systicks);
    EXPECT_EQ(off.counted_skips, 0u);
  }
}

// A task that pushes past its stack, over the heap header below it, is
// reported at the context switch that follows, named, with the stack's
// bounds read while it was whole; the switch before, with the stack intact,
// reports nothing.
TEST(StackOverflowProbe, TheSwitchAfterTheOverflowReportsTheTask) {
  Probe p("stack_overflow");
  std::vector<StackOverflow> seen;
  std::vector<std::uint32_t> switches_then;
  p.core().on_stack_overflow([&](const StackOverflow &o) {
    seen.push_back(o);
    switches_then.push_back(p.word("switches"));
  });
  const sim::RunResult r = p.run_until(2 * kMs);
  ASSERT_NE(r.reason, sim::StopReason::Halted) << r.where;
  ASSERT_TRUE(p.finished()) << r.where;
  EXPECT_EQ(p.word("switches"), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(switches_then[0], 1u) << "reported at the second switch, not the first";
  EXPECT_EQ(seen[0].task, "probe task");
  EXPECT_EQ(seen[0].stack_base, p.addr("task_stack"));
  EXPECT_EQ(seen[0].stack_size, 256u);
  // 352 bytes pushed, the exception frame, the eight registers a switch saves.
  EXPECT_EQ(seen[0].sp, p.addr("task_stack_end") - 352 - 32 - 32);
  EXPECT_NE(seen[0].text.find("stack overflow in task 'probe task'"), std::string::npos) << seen[0].text;
  ASSERT_EQ(p.core().overflows().size(), 1u);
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

// The core's executor against the engine alone, probe by probe: the same
// instructions, blocks, cycles, exceptions, RAM, stop and fault, and the
// executor ran the probe (the engine only what it leaves to it: SVC, the
// exclusive accesses, the faulting instructions, the rest of their blocks).
struct ExecutorCase {
  const char *probe;
  Time until;
  bool executor_runs = true;  // false: its one block holds what only the engine runs (UDF)
};

class ExecutorOnProbes : public ::testing::TestWithParam<ExecutorCase> {};

TEST_P(ExecutorOnProbes, RunAsTheEngineAloneRunsThem) {
  const ExecutorCase &c = GetParam();
  struct Outcome {
    CoreStats stats;
    std::vector<std::uint8_t> ram;
    std::string where, fault;
    sim::StopReason reason = sim::StopReason::TimeLimit;
  };
  auto run = [&](bool executor) {
    Probe p(c.probe);
    p.core().set_fast_path(executor);
    Outcome o;
    for (Time t = 250 * kUs; t <= c.until; t += 250 * kUs) {
      const sim::RunResult r = p.run_until(t);
      o.reason = r.reason;
      o.where = r.where;
      if (r.reason == sim::StopReason::Halted) break;
    }
    o.stats = p.core().stats();
    if (p.core().fault()) o.fault = p.core().fault()->report;
    for (const Region &reg : kRam) {
      std::vector<std::uint8_t> bytes(reg.size);
      EXPECT_TRUE(p.core().read_memory(reg.base, bytes.data(), bytes.size()));
      o.ram.insert(o.ram.end(), bytes.begin(), bytes.end());
    }
    return o;
  };
  const Outcome with = run(true);
  const Outcome alone = run(false);
  if (c.executor_runs) {
    EXPECT_GT(with.stats.fast_instructions, 0u) << "the executor ran nothing of " << c.probe;
  }
  EXPECT_EQ(alone.stats.fast_instructions, 0u);
  EXPECT_EQ(with.stats.instructions, alone.stats.instructions);
  EXPECT_EQ(with.stats.blocks, alone.stats.blocks);
  EXPECT_EQ(with.stats.cycles, alone.stats.cycles);
  EXPECT_EQ(with.stats.taken, alone.stats.taken);
  EXPECT_EQ(with.stats.wfi_sleeps, alone.stats.wfi_sleeps);
  EXPECT_EQ(with.reason, alone.reason);
  EXPECT_EQ(with.where, alone.where);
  EXPECT_EQ(with.fault, alone.fault);
  EXPECT_TRUE(with.ram == alone.ram) << "RAM differs after " << c.probe;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ExecutorOnProbes,
    ::testing::Values(ExecutorCase{"arith", 1 * kMs}, ExecutorCase{"svc_pendsv", 5 * kMs},
                      ExecutorCase{"tail_chain", 3 * kMs}, ExecutorCase{"uart_irq", 5 * kMs},
                      ExecutorCase{"wfi_masked", 5 * kMs}, ExecutorCase{"wait_loop", 5 * kMs},
                      ExecutorCase{"counted_loop", 5 * kMs}, ExecutorCase{"stack_overflow", 5 * kMs},
                      ExecutorCase{"fault_udf", 1 * kMs, false}, ExecutorCase{"fault_unmapped", 1 * kMs},
                      ExecutorCase{"fault_unmodelled", 1 * kMs}, ExecutorCase{"fault_excreturn", 1 * kMs}),
    [](const ::testing::TestParamInfo<ExecutorCase> &info) { return std::string(info.param.probe); });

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
