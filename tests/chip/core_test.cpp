// The virtual chip's core: clock start-up, the bus and its record, NVIC and
// SysTick, run limits and their diagnostics.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chip.h"
#include "lpc17xx.h"
#include "nvic.h"
#include "sc.h"
#include "systick.h"
#include "system_lpc17xx.h"

using namespace vaivel::sim;

namespace {

std::vector<std::string> writes_to(const std::vector<Access> &log, const char *block) {
  std::vector<std::string> out;
  for (const Access &a : log) {
    if (!a.write || std::string(a.block) != block) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s=0x%X", a.reg, a.value);
    out.push_back(buf);
  }
  return out;
}

}  // namespace

TEST(SystemInit, BringsTheCoreTo100MHzWithTheWritesInOrder) {
  Chip &c = chip();
  EXPECT_EQ(c.sc().cclk_hz(), 4000000u) << "the core starts on the internal oscillator";
  c.bus().record(true);
  const RunResult r = c.run_code([] { SystemInit(); }, 10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;

  EXPECT_EQ(c.sc().cclk_hz(), 100000000u);
  EXPECT_EQ(c.sc().pclk_hz(0, 6), 25000000u);   // UART0
  EXPECT_EQ(c.sc().pclk_hz(1, 18), 25000000u);  // UART3
  EXPECT_EQ(c.sc().pclk_hz(0, 24), 25000000u);  // ADC
  std::uint32_t v = 0;
  ASSERT_TRUE(c.bus().peek(LPC_SC_BASE + 0xC4, v));
  EXPECT_EQ(v, 0x042887DEu);
  ASSERT_TRUE(c.bus().peek(LPC_SC_BASE + 0x000, v));
  EXPECT_EQ(v, 0x403Au) << "reset value 0x303A with bits 12..15 replaced by 0x4";
  EXPECT_EQ(SystemCoreClock, 100000000u);

  const std::vector<std::string> expected = {
      "SCS=0x20",        "CCLKCFG=0x3",   "PCLKSEL0=0x0",  "PCLKSEL1=0x0",   "CLKSRCSEL=0x1",
      "PLL0CFG=0x50063", "PLL0FEED=0xAA", "PLL0FEED=0x55", "PLL0CON=0x1",    "PLL0FEED=0xAA",
      "PLL0FEED=0x55",   "PLL0CON=0x3",   "PLL0FEED=0xAA", "PLL0FEED=0x55",  "USBCLKCFG=0x0",
      "PCONP=0x42887DE", "CLKOUTCFG=0x0", "FLASHCFG=0x403A"};
  EXPECT_EQ(writes_to(c.bus().log(), "SC"), expected);

  // The waits poll the status registers until the oscillator and the PLL are ready.
  Time osc_ready = 0, locked = 0;
  for (const Access &a : c.bus().log()) {
    if (!a.write && std::string(a.reg) == "SCS" && (a.value & 0x40) && osc_ready == 0) osc_ready = a.t;
    if (!a.write && std::string(a.reg) == "PLL0STAT" && (a.value & (1u << 26)) && locked == 0) locked = a.t;
  }
  EXPECT_GE(osc_ready, SystemControl::kOscStartNs);
  EXPECT_LT(osc_ready, SystemControl::kOscStartNs + 2 * kUs);
  EXPECT_GT(locked, osc_ready + SystemControl::kPllLockNs);
}

TEST(SystemInit, AFeedBrokenByAnotherAccessChangesNothing) {
  Chip &c = chip();
  std::uint32_t stat_after_broken = 0, stat_after_valid = 0;
  const RunResult r = c.run_code(
      [&] {
        LPC_SC->SCS = 0x20;
        while ((LPC_SC->SCS & 0x40) == 0) {
        }
        LPC_SC->CLKSRCSEL = 1;
        LPC_SC->PLL0CFG = 0x00050063;
        LPC_SC->PLL0CON = 1;
        LPC_SC->PLL0FEED = 0xAA;
        LPC_SC->PCONP = 0x042887DE;  // comes between the two feed writes
        LPC_SC->PLL0FEED = 0x55;
        for (int i = 0; i < 7140; ++i) __NOP();  // a millisecond: time to lock, had it been enabled
        stat_after_broken = LPC_SC->PLL0STAT;
        LPC_SC->PLL0FEED = 0xAA;
        LPC_SC->PLL0FEED = 0x55;
        stat_after_valid = LPC_SC->PLL0STAT;
      },
      5 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(stat_after_broken, 0u) << "neither the configuration nor the enable took effect";
  EXPECT_EQ(stat_after_valid, 0x01050063u) << "a valid feed applies them; lock comes later";
  EXPECT_EQ(c.sc().cclk_hz(), 12000000u) << "the core runs from the crystal, not the PLL";
}

TEST(Interrupts, PendingInterruptsAreTakenAtTheNextPointInPriorityOrder) {
  Chip &c = chip();
  std::vector<std::string> order;
  c.nvic().set_handler(kExcIrq0 + UART0_IRQn, [&] { order.push_back("UART0"); });
  c.nvic().set_handler(kExcIrq0 + UART2_IRQn, [&] { order.push_back("UART2"); });
  c.nvic().set_handler(kExcIrq0 + UART3_IRQn, [&] { order.push_back("UART3"); });
  const RunResult r = c.run_code(
      [&] {
        NVIC_SetPriority(UART0_IRQn, 3);
        NVIC_SetPriority(UART2_IRQn, 1);
        NVIC_SetPriority(UART3_IRQn, 1);
        __disable_irq();
        NVIC_EnableIRQ(UART0_IRQn);
        NVIC_EnableIRQ(UART2_IRQn);
        NVIC_EnableIRQ(UART3_IRQn);
        NVIC->ISPR[0] = (1u << UART0_IRQn) | (1u << UART3_IRQn) | (1u << UART2_IRQn);
        order.push_back("masked");
        __enable_irq();  // all three become takable at this point
        order.push_back("after");
      },
      1 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  // Equal priorities go by interrupt number.
  EXPECT_EQ(order, (std::vector<std::string>{"masked", "UART2", "UART3", "UART0", "after"}));
}

TEST(Interrupts, BasepriHoldsKernelPrioritiesButNeverPriorityZero) {
  Chip &c = chip();
  std::vector<std::string> order;
  c.nvic().set_handler(kExcSysTick, [&] { order.push_back("SysTick"); });
  c.nvic().set_handler(kExcPendSV, [&] { order.push_back("PendSV"); });
  c.nvic().set_handler(kExcIrq0 + UART0_IRQn, [&] { order.push_back("UART0"); });
  const RunResult r = c.run_code(
      [&] {
        SCB->SHP[10] = 0xF8;
        SCB->SHP[11] = 0xF8;
        __set_BASEPRI(0x28);
        NVIC_EnableIRQ(UART0_IRQn);
        SCB->ICSR = SCB_ICSR_PENDSVSET | SCB_ICSR_PENDSTSET;
        NVIC->ISPR[0] = 1u << UART0_IRQn;
        order.push_back("held");
        __set_BASEPRI(0);
        order.push_back("released");
      },
      1 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(order, (std::vector<std::string>{"UART0", "held", "PendSV", "SysTick", "released"}));
}

TEST(Interrupts, DisabledInterruptStaysPendingUntilEnabled) {
  Chip &c = chip();
  int taken = 0;
  c.nvic().set_handler(kExcIrq0 + UART3_IRQn, [&] { ++taken; });
  int seen_while_disabled = -1;
  const RunResult r = c.run_code(
      [&] {
        NVIC_EnableIRQ(UART3_IRQn);
        NVIC_DisableIRQ(UART3_IRQn);
        NVIC->ISPR[0] = 1u << UART3_IRQn;
        for (int i = 0; i < 100; ++i) __NOP();
        seen_while_disabled = taken;
        NVIC_EnableIRQ(UART3_IRQn);
      },
      1 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(seen_while_disabled, 0);
  EXPECT_EQ(taken, 1);
}

TEST(Interrupts, HigherPriorityNestsAndEqualPriorityWaits) {
  Chip &c = chip();
  std::vector<std::string> order;
  c.nvic().set_handler(kExcIrq0 + UART0_IRQn, [&] {
    order.push_back("UART0 in");
    NVIC->ISPR[0] = (1u << UART1_IRQn) | (1u << UART2_IRQn);
    order.push_back("UART0 out");
  });
  c.nvic().set_handler(kExcIrq0 + UART1_IRQn, [&] { order.push_back("UART1"); });
  c.nvic().set_handler(kExcIrq0 + UART2_IRQn, [&] { order.push_back("UART2"); });
  c.run_code(
      [&] {
        NVIC_SetPriority(UART0_IRQn, 2);
        NVIC_SetPriority(UART1_IRQn, 2);
        NVIC_SetPriority(UART2_IRQn, 1);
        NVIC_EnableIRQ(UART0_IRQn);
        NVIC_EnableIRQ(UART1_IRQn);
        NVIC_EnableIRQ(UART2_IRQn);
        NVIC->ISPR[0] = 1u << UART0_IRQn;
      },
      1 * kMs);
  EXPECT_EQ(order, (std::vector<std::string>{"UART0 in", "UART2", "UART0 out", "UART1"}));
}

// __WFI after an interrupt was pended. Unmasked, it is taken at once,
// before the WFI, which then sleeps on to the next event (here the run's
// end): the lost wake-up a wait loop must mask against. With PRIMASK set
// it stays pending and the WFI still wakes on it; it is taken once PRIMASK
// is cleared. BASEPRI above its priority keeps the core asleep.
struct WfiCase {
  const char *name;
  bool primask;
  std::uint32_t basepri;
  std::vector<std::string> order;  // "woke" when the WFI returned
  bool sleeps;                     // the WFI lasts to the end of the run
};

void PrintTo(const WfiCase &c, std::ostream *os) { *os << c.name; }

class WfiWithAPendingInterrupt : public ::testing::TestWithParam<WfiCase> {};

TEST_P(WfiWithAPendingInterrupt, WakesAsTheCoreDoes) {
  const WfiCase &w = GetParam();
  Chip &c = chip();
  std::vector<std::string> order;
  c.nvic().set_handler(kExcIrq0 + UART3_IRQn, [&] { order.push_back("UART3"); });
  const RunResult r = c.run_code(
      [&] {
        NVIC_SetPriority(UART3_IRQn, 8);
        NVIC_EnableIRQ(UART3_IRQn);
        if (w.primask) __disable_irq();
        __set_BASEPRI(w.basepri);
        NVIC->ISPR[0] = 1u << UART3_IRQn;
        __WFI();
        order.push_back("woke");
        __set_BASEPRI(0);
        __enable_irq();
      },
      1 * kMs);
  if (w.sleeps) {
    EXPECT_EQ(r.reason, StopReason::TimeLimit);
    EXPECT_EQ(r.time, 1 * kMs);
    EXPECT_NE(r.where.find("waiting in __WFI"), std::string::npos) << r.where;
  } else {
    ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
    EXPECT_LT(r.time, 1 * kUs) << "the WFI did not sleep";
  }
  EXPECT_EQ(order, w.order);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, WfiWithAPendingInterrupt,
    ::testing::Values(WfiCase{"UnmaskedIsTakenBeforeTheWfi", false, 0, {"UART3"}, true},
                      WfiCase{"PrimaskSet", true, 0, {"woke", "UART3"}, false},
                      WfiCase{"BasepriAbove", false, 0x08, {}, true},
                      WfiCase{"PrimaskAndBasepriAbove", true, 0x08, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SysTickTimer, CountsAtTheCoreClockAndRaisesItsException) {
  Chip &c = chip();
  std::vector<Time> ticks;
  c.nvic().set_handler(kExcSysTick, [&] { ticks.push_back(c.now()); });
  std::uint32_t ctrl_after = 0;
  Time started = 0;
  const RunResult r = c.run_code(
      [&] {
        SystemInit();
        SysTick->LOAD = 99999;
        SysTick->VAL = 0;
        SysTick->CTRL = 7;
        started = chip().now();
        while (ticks.size() < 3) __WFI();
        ctrl_after = SysTick->CTRL;
      },
      20 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  ASSERT_EQ(ticks.size(), 3u);
  // LOAD + 1 = 100000 cycles at 100 MHz from the CTRL write, plus exception entry.
  EXPECT_NEAR(static_cast<double>(ticks[0] - started), 1e6, 200.0);
  EXPECT_EQ(ticks[1] - ticks[0], 1 * kMs);
  EXPECT_EQ(ticks[2] - ticks[1], 1 * kMs);
  EXPECT_TRUE(ctrl_after & SysTick_CTRL_COUNTFLAG);
  std::uint32_t again = 0;
  ASSERT_TRUE(c.bus().peek(SysTick_BASE, again));
  EXPECT_FALSE(again & SysTick_CTRL_COUNTFLAG) << "reading CTRL clears COUNTFLAG";
}

TEST(SysTickTimer, WrapsStayOnTheirGridWhileTheCoreIsBusy) {
  // A busy core reaches its simulation points a little after each wrap is
  // due (a NOP is 140 ns, 1 ms is not a whole number of them); the counter
  // must go on from the wrap itself, not from when it was noticed.
  Chip &c = chip();
  Time started = 0;
  const RunResult r = c.run_code(
      [&] {
        SystemInit();
        SysTick->LOAD = 99999;
        SysTick->VAL = 0;
        SysTick->CTRL = 5;  // counting, no interrupt
        started = chip().now();
        while (chip().now() < started + 1000 * kMs + 500 * kUs) __NOP();
      },
      2 * kSec);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(c.systick().wraps(), 1000u);
  // The counter began at the CTRL write, one access before `started`; it
  // reads as LOAD one cycle after each wrap and counts down from there.
  std::uint32_t val = 0;
  ASSERT_TRUE(c.bus().peek(SysTick_BASE + 8, val));
  const std::uint64_t cycles = (c.now() - started + kRegAccessNs) / 10;
  EXPECT_EQ(val, 99999u - (cycles - 1) % 100000u) << "counter phase kept across 1000 wraps";
}

TEST(SysTickTimer, ValCountsDownFromLoad) {
  Chip &c = chip();
  std::uint32_t a = 0, b = 0;
  c.run_code(
      [&] {
        SystemInit();
        SysTick->LOAD = 99999;
        SysTick->VAL = 0;
        SysTick->CTRL = 5;  // counting, no interrupt
        for (int i = 0; i < 10; ++i) __NOP();
        a = SysTick->VAL;
        for (int i = 0; i < 100; ++i) __NOP();
        b = SysTick->VAL;
      },
      20 * kMs);
  EXPECT_LT(a, 99999u);
  EXPECT_GT(a, 99999u - 300u);
  // 100 NOPs (14 us) and one access are 1402 cycles at 100 MHz.
  EXPECT_EQ(a - b, (100 * kNopNs + kRegAccessNs) / 10);
}

TEST(RunControl, APollThatCanNeverEndStopsAtTheLimitWithADiagnostic) {
  Chip &c = chip();
  // The oscillator was never enabled: SCS bit 6 can never become 1.
  const RunResult r = c.run_code(
      [] {
        while ((LPC_SC->SCS & 0x40) == 0) {
        }
      },
      50 * kMs);
  EXPECT_EQ(r.reason, StopReason::TimeLimit);
  EXPECT_EQ(r.time, 50 * kMs);
  EXPECT_NE(r.where.find("polling SC.SCS (0x400FC1A0)"), std::string::npos) << r.where;
  EXPECT_NE(r.where.find("can never end"), std::string::npos) << r.where;
}

TEST(RunControl, ARunContinuesWhereTheLastOneStopped) {
  Chip &c = chip();
  int phase = 0;
  c.start([&] {
    for (phase = 1; phase <= 3; ++phase) {
      for (int i = 0; i < 7140; ++i) __NOP();  // about 1 ms each
    }
  });
  RunResult r = c.run_until(1500 * kUs);
  EXPECT_EQ(r.reason, StopReason::TimeLimit);
  EXPECT_EQ(phase, 2);
  r = c.run_until(10 * kMs);
  EXPECT_EQ(r.reason, StopReason::FirmwareReturned);
  EXPECT_EQ(phase, 4);
  EXPECT_NEAR(static_cast<double>(r.time), 3.0 * 7140 * kNopNs, 100.0);
}

TEST(RunControl, AnUnmodelledRegisterStopsTheRunNamingAddressAndBlock) {
  Chip &c = chip();
  const RunResult r = c.run_code(
      [] {
        const std::uint32_t v = LPC_SC->PLL1CON;
        (void)v;
      },
      1 * kMs);
  EXPECT_EQ(r.reason, StopReason::Halted);
  EXPECT_NE(r.where.find("0x400FC0A0"), std::string::npos) << r.where;
  EXPECT_NE(r.where.find("block SC"), std::string::npos) << r.where;
  EXPECT_TRUE(c.halted());
}

// Addresses of no block: blocks the map does not model (timers, the RIT)
// and one past a modelled block. Each reaches the trap page and stops the
// run naming the address, and touches no block on the way.
struct StrayAccess {
  std::uint32_t addr;
  bool write;
};

class NoBlock : public ::testing::TestWithParam<StrayAccess> {};

TEST_P(NoBlock, AnAccessStopsTheRunNamingTheAddressAndReachesNoBlock) {
  const StrayAccess a = GetParam();
  Chip &c = chip();
  c.bus().record(true);
  const RunResult r = c.run_code(
      [a] {
        // The register map's own way to reach a block: its page, then the offset.
        lpc_reg32_t &reg =
            LPC_REG_AT(vaivel_sim_block_host(a.addr & ~0xFFFu), a.addr & 0xFFFu);
        if (a.write) {
          reg = 0x7;
        } else {
          const std::uint32_t v = reg;
          (void)v;
        }
      },
      1 * kMs);
  ASSERT_EQ(r.reason, StopReason::Halted);
  char want[64];
  std::snprintf(want, sizeof want, "%s of unmodelled address 0x%08X", a.write ? "write" : "read", a.addr);
  EXPECT_NE(r.where.find(want), std::string::npos) << r.where;
  EXPECT_TRUE(c.bus().log().empty()) << "reached " << c.bus().log().front().describe();
  std::uint32_t ctrl = 0;
  ASSERT_TRUE(c.bus().peek(SysTick_BASE, ctrl));
  EXPECT_EQ(ctrl, 0u) << "SysTick, where a stray access once landed, is untouched";
}

INSTANTIATE_TEST_SUITE_P(Addresses, NoBlock,
                         ::testing::Values(StrayAccess{0x40004004u, true},    // TIMER0.TCR
                                           StrayAccess{0x40008018u, false},   // TIMER1.MR0
                                           StrayAccess{0x400B0008u, true},    // RIT
                                           StrayAccess{0xE000E004u, false}),  // ICTR: on the core's page, in no block
                         [](const ::testing::TestParamInfo<StrayAccess> &i) {
                           char n[32];
                           std::snprintf(n, sizeof n, "%s_%08X", i.param.write ? "write" : "read", i.param.addr);
                           return std::string(n);
                         });

TEST(NoBlock, ACoreAccessByAddressStopsTheRunToo) {
  Chip &c = chip();
  const RunResult r = c.run_code([&c] { (void)c.bus().read(0x40004004u, 4); }, 1 * kMs);
  ASSERT_EQ(r.reason, StopReason::Halted);
  EXPECT_NE(r.where.find("read of unmodelled address 0x40004004"), std::string::npos) << r.where;
}

TEST(RunControl, AnInterruptWithNoHandlerStopsTheRun) {
  Chip &c = chip();
  const RunResult r = c.run_code(
      [] {
        NVIC_EnableIRQ(ADC_IRQn);
        NVIC->ISPR[0] = 1u << ADC_IRQn;
      },
      1 * kMs);
  EXPECT_EQ(r.reason, StopReason::Halted);
  EXPECT_NE(r.where.find("unexpected interrupt 22 (ADC)"), std::string::npos) << r.where;
}

TEST(RunControl, AnAlarmArmedOnAChipThatWasResetIsLeftBehind) {
  // A model's alarm still queued when Chip::reset() throws its chip away
  // must not reach into the new chip's queue when it is destroyed later.
  auto stale = std::make_unique<Alarm>(chip(), [] {});
  stale->arm_in(5 * kMs);
  Chip::reset();
  Alarm fresh(chip(), [] {});
  fresh.arm_in(1 * kMs);
  EXPECT_FALSE(stale->armed());
  stale.reset();
  EXPECT_TRUE(fresh.armed());
  EXPECT_EQ(chip().events().next_time(), 1 * kMs);
}

TEST(Determinism, TheSameSequenceRecordsTheSameAccesses) {
  auto one_run = [] {
    Chip::reset();
    Chip &c = chip();
    c.bus().record(true);
    c.nvic().set_handler(kExcSysTick, [] {});
    c.run_code(
        [] {
          SystemInit();
          SysTick->LOAD = 9999;
          SysTick->VAL = 0;
          SysTick->CTRL = 7;
          for (int i = 0; i < 2000; ++i) {
            if (SysTick->VAL < 100) __WFI();
          }
        },
        20 * kMs);
    std::vector<std::string> lines;
    for (const Access &a : c.bus().log()) lines.push_back(a.describe());
    return lines;
  };
  const auto first = one_run();
  const auto second = one_run();
  ASSERT_GT(first.size(), 2000u);
  EXPECT_EQ(first, second);
}
