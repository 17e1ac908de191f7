// SPDX-License-Identifier: MIT
// The virtual chip's ADC: conversion timing from the clocks, the voltage to
// count rule, DONE and OVERRUN, routing through the pins, the interrupt line,
// and what happens when the converter cannot run.
#include <gtest/gtest.h>

#include <cmath>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_access.h"
#include "adc.h"
#include "chip.h"
#include "lpc17xx.h"
#include "nvic.h"
#include "system_lpc17xx.h"

using namespace vaivel::sim;

using vaivel::test::peek;

namespace {

constexpr std::uint32_t kPdn = 1u << 21;
constexpr std::uint32_t kStart = 1u << 24;
constexpr std::uint32_t kBurst = 1u << 16;
constexpr std::uint32_t kDone = 1u << 31;
constexpr std::uint32_t kOverrun = 1u << 30;
constexpr std::uint32_t kAddr0 = LPC_ADC_BASE + 0x10;

// The divisor field holds the division less one, so clkdiv(24) divides PCLK by 25: from 25 MHz
// that is 1 MHz. Nothing masks d; a value above 255 would spill into bit 16, which is BURST.
std::uint32_t clkdiv(std::uint32_t d) { return d << 8; }

// Clocks at 100 MHz, the ADC powered and AD0.0..AD0.3 on their pins.
void power_up_adc() {
  // SystemInit comes first because it writes PCONP as a whole, with bit 12 clear, and would undo
  // the line below.
  SystemInit();
  LPC_SC->PCONP |= 1u << 12;
  // Sets bits 14, 16, 18 and 20, one per pin, and writes 0 to the other fields of PINSEL1.
  LPC_PINCON->PINSEL1 = 0x00154000;  // P0.23..P0.26 function 01
}

// Waits for a conversion without reading any ADC register.
void spin_us(int us) {
  // The division drops the remainder, so one NOP is added to keep the wait from falling short. At
  // 140 ns a NOP, 70 us gives 500 + 1 NOPs, or 70.14 us, just past a 65 us conversion.
  for (int i = 0; i < us * 1000 / static_cast<int>(kNopNs) + 1; ++i) __NOP();
}

// Works from the bus record, so recording must be on before the write happens. A later match
// replaces an earlier one, and 0 comes back when nothing matched. The block is not compared, only
// the register name; the null check is needed because building a string from a null pointer is
// undefined.
Time time_of_last_write(const char *reg) {
  Time t = 0;
  for (const Access &a : chip().bus().log()) {
    if (a.write && a.reg != nullptr && std::string(a.reg) == reg) t = a.t;
  }
  return t;
}

}  // namespace

// ---- Timing ----

struct TimingCase {
  // As the cases below use it at 100 MHz, field 0 gives 25 MHz, 1 gives 100, 2 gives 50 and 3
  // gives 12.5.
  std::uint32_t pclksel_field;  // PCLKSEL0 bits 25:24
  std::uint32_t div;            // CLKDIV
  // 65 x (div + 1) periods of PCLK: for field 1 and div 7, 8 x 10 ns = 80 ns, times 65 = 5200 ns.
  Time expected;
};

class ConversionTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(ConversionTiming, DoneAppearsSixtyFiveAdcClocksAfterTheStart) {
  const TimingCase tc = GetParam();
  Chip &c = chip();
  c.bus().record(true);
  // The firmware returns straight after the start, with the conversion still running; the
  // run_until calls below then carry the time to either side of its end.
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        // Must follow power_up_adc, since SystemInit writes 0 to PCLKSEL0.
        LPC_SC->PCLKSEL0 = tc.pclksel_field << 24;
        LPC_ADC->ADCR = clkdiv(tc.div) | kPdn | 1u | kStart;
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(c.adc().conversion_ns(), tc.expected);
  const Time start = time_of_last_write("ADCR");
  c.run_until(start + tc.expected - 1);
  EXPECT_EQ(peek(kAddr0) & kDone, 0u) << "not done one nanosecond early";
  c.run_until(start + tc.expected);
  EXPECT_NE(peek(kAddr0) & kDone, 0u);
  EXPECT_EQ(c.adc().conversions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ConversionTiming,
    ::testing::Values(TimingCase{0, 24, 65 * kUs},          // 25 MHz / 25: the firmware's 1 MHz
                      TimingCase{1, 99, 65 * kUs},          // 100 MHz / 100
                      TimingCase{1, 7, 5200},               // 100 MHz / 8 = 12.5 MHz
                      TimingCase{2, 255, 332800},           // 50 MHz / 256
                      TimingCase{3, 0, 5200}),              // 12.5 MHz / 1
    [](const ::testing::TestParamInfo<TimingCase> &info) {
      // Adds 1 to show the real division: {0, 24} becomes pclksel0_div25. The names must stay
      // distinct within the suite.
      return "pclksel" + std::to_string(info.param.pclksel_field) + "_div" + std::to_string(info.param.div + 1);
    });

// ---- Voltage to count ----

TEST(AdcConversion, CountIsTheRoundedFractionOfTheReferenceClamped) {
  struct Case {
    double volts;
    std::uint32_t count;
  };
  // The count is volts / 3.3 x 4095: 1.0 V gives 1240.9, so 1241, and 2.45 V gives 3040.2, so
  // 3040. The last two entries with a factor sit just below and just above half a count.
  const std::vector<Case> cases = {
      {0.0, 0},       {3.3, 4095},     {1.65, 2048} /* 2047.5 rounds up */,
      {1.0, 1241},    {2.45, 3040},    {3.3 * 1000 / 4095, 1000},
      {5.0, 4095},    {-0.3, 0},       {3.3 / 4095 * 0.49, 0},
      {3.3 / 4095 * 0.51, 1},
  };
  Chip &c = chip();
  std::vector<std::uint32_t> got;
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        for (const Case &k : cases) {
          // Set before the start, because the input is sampled at that moment.
          c.adc().set_voltage(0, k.volts);
          LPC_ADC->ADCR = clkdiv(24) | kPdn | 1u | kStart;
          std::uint32_t v;
          // The read that finds DONE also clears it, so flag and result must come from the same
          // value. That clearing also makes the next case wait for its own conversion.
          do {
            v = LPC_ADC->ADDR0;
          } while ((v & kDone) == 0);
          // The result sits in bits 4 to 15: 1241 is stored as 0x4D90.
          got.push_back((v >> 4) & 0xFFF);
        }
      },
      100 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  // Stops here if a result is absent, since the loop below indexes got by the size of cases.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].count) << cases[i].volts << " V";
    EXPECT_EQ(Adc::count_for(cases[i].volts), cases[i].count);
  }
}

// The count is rounded without the library call; it must be the
// library's rounding of V / Vref x 4095 at every count's half-way point,
// just below and above it, and across the whole range.
TEST(AdcConversion, TheCountRoundsAsTheLibraryDoesOverTheWholeRange) {
  // The negated comparison also sends NaN to 0. Both limits are applied before the cast, because
  // converting a double outside the integer's range is undefined.
  auto reference = [](double volts) -> std::uint32_t {
    const double c = std::round(volts / Adc::kVref * 4095.0);
    if (!(c > 0.0)) return 0;
    if (c >= 4095.0) return 4095;
    return static_cast<std::uint32_t>(c);
  };
  // Counted rather than checked one by one, so a wrong rule gives one failure and not thousands.
  int mismatches = 0;
  // Runs past both ends of 0 to 4095 so that the clamps are tried as well as the rounding.
  for (int n = -2; n <= 4097; ++n) {
    const double half = (n + 0.5) * Adc::kVref / 4095.0;
    // nextafter gives the neighbouring double in the direction of its second argument; all
    // voltages here lie between -1 and 10, so these are the nearest values below and above the
    // half-way point.
    for (double v : {half, std::nextafter(half, -1.0), std::nextafter(half, 10.0), n * Adc::kVref / 4095.0}) {
      if (Adc::count_for(v) != reference(v)) ++mismatches;
    }
  }
  for (int i = 0; i <= 100000; ++i) {
    // From -0.1 V to 3.4 V in steps of 35 uV. One count is about 806 uV, so each gets some 23
    // samples.
    const double v = -0.1 + 3.5 * i / 100000.0;
    if (Adc::count_for(v) != reference(v)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Adc::count_for(std::nan("")), 0u);
}

TEST(AdcConversion, TheInputIsSampledWhenTheConversionStarts) {
  Chip &c = chip();
  // Zero means no switch time is set yet; the input function sees the later assignment because it
  // captures this by reference.
  Time switch_at = 0;
  // The input steps from 1 V to 2 V in the middle of the conversion.
  c.adc().set_input(1, [&](Time t) { return switch_at != 0 && t >= switch_at ? 2.0 : 1.0; });
  std::uint32_t v = 0;
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        // 30 us falls inside the 65 us conversion started by the next line.
        switch_at = c.now() + 30 * kUs;
        LPC_ADC->ADCR = clkdiv(24) | kPdn | (1u << 1) | kStart;
        do {
          v = LPC_ADC->ADDR1;
        } while ((v & kDone) == 0);
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  // 1 V gives 1241; sampling at the end would have given 2482, the count for 2 V.
  EXPECT_EQ((v >> 4) & 0xFFF, Adc::count_for(1.0));
}

// ---- DONE, OVERRUN, ADGDR, ADSTAT ----

TEST(AdcDataRegisters, ReadingTakesTheResultAndAnUnreadResultOverruns) {
  Chip &c = chip();
  c.adc().set_voltage(0, 1.0);
  c.adc().set_voltage(2, 2.0);
  std::uint32_t first = 0, again = 0, overrun = 0, after = 0, gdr = 0, gdr_again = 0, stat = 0;
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        const std::uint32_t cr = clkdiv(24) | kPdn;
        LPC_ADC->ADCR = cr | 1u | kStart;
        spin_us(70);
        first = LPC_ADC->ADDR0;  // done, not overrun
        again = LPC_ADC->ADDR0;  // taken: neither flag, result kept
        // Two conversions of AD0.0 without a read between them.
        LPC_ADC->ADCR = cr | 1u | kStart;
        spin_us(70);
        LPC_ADC->ADCR = cr | 1u | kStart;
        spin_us(70);
        // AD0.2 converted too: another input's unread result does not overrun it.
        LPC_ADC->ADCR = cr | (1u << 2) | kStart;
        spin_us(70);
        // Read before the data registers, whose reads clear the flags it reports. Reading ADSTAT
        // itself leaves them in place.
        stat = LPC_ADC->ADSTAT;
        overrun = LPC_ADC->ADDR0;
        after = LPC_ADC->ADDR0;
        // Still DONE although ADDR0 has been read twice: the global register keeps its own flag,
        // and reading it leaves that of ADDR2 alone.
        gdr = LPC_ADC->ADGDR;
        gdr_again = LPC_ADC->ADGDR;
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  const std::uint32_t res0 = Adc::count_for(1.0) << 4;
  const std::uint32_t res2 = Adc::count_for(2.0) << 4;
  EXPECT_EQ(first, kDone | res0);
  EXPECT_EQ(again, res0);
  EXPECT_EQ(stat, 0x0105u | (1u << 16)) << "DONE 0 and 2, OVERRUN 0, ADINT (global DONE enabled at reset)";
  EXPECT_EQ(overrun, kDone | kOverrun | res0);
  EXPECT_EQ(after, res0);
  // No OVERRUN is expected here, though earlier conversions also went by without a read of ADGDR.
  EXPECT_EQ(gdr, kDone | (2u << 24) | res2) << "ADGDR holds the last conversion and its input";
  EXPECT_EQ(gdr_again, (2u << 24) | res2);
  EXPECT_EQ(peek(LPC_ADC_BASE + 0x18) & (kDone | kOverrun), kDone) << "ADDR2 done, untouched";
}

// ---- Routing ----

TEST(AdcRouting, AnInputConvertsOnlyWhileItsPinCarriesItsAdFunction) {
  struct Case {
    int channel;
    std::uint32_t pinsel_offset;  // which PINSEL register
    // The function code differs by pin, so it is stored already shifted to the pin's two-bit
    // field.
    std::uint32_t routed_value;   // the AD function on the channel's pin
  };
  const std::vector<Case> cases = {
      {0, 0x04, 1u << 14},  // P0.23 function 01 (PINSEL1)
      {3, 0x04, 1u << 20},  // P0.26 function 01 (PINSEL1)
      {4, 0x0C, 3u << 28},  // P1.30 function 11 (PINSEL3)
      {7, 0x00, 2u << 4},   // P0.2 function 10 (PINSEL0)
  };
  Chip &c = chip();
  // Every input gets the same voltage, so a count of 0 can come only from the routing.
  for (int ch = 0; ch < 8; ++ch) c.adc().set_voltage(ch, 2.0);
  std::vector<std::uint32_t> unrouted, routed;
  RunResult r = c.run_code(
      [&] {
        // power_up_adc is not used because it would already route AD0.0 to AD0.3.
        SystemInit();
        LPC_SC->PCONP |= 1u << 12;
        // Each input has its own data register, four bytes apart from 0x10: AD0.7 is read at 0x2C.
        auto convert = [](int ch) {
          LPC_ADC->ADCR = clkdiv(24) | kPdn | (1u << ch) | kStart;
          std::uint32_t v;
          do {
            v = LPC_REG_AT(LPC_ADC, 0x10 + 4 * ch);
          } while ((v & kDone) == 0);
          return (v >> 4) & 0xFFF;
        };
        for (const Case &k : cases) {
          lpc_reg32_t &sel = LPC_REG_AT(LPC_PINCON, k.pinsel_offset);
          sel = 0;
          unrouted.push_back(convert(k.channel));
          sel = k.routed_value;
          routed.push_back(convert(k.channel));
        }
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(unrouted[i], 0u) << "AD0." << cases[i].channel << " unrouted reads 0 V";
    EXPECT_EQ(routed[i], Adc::count_for(2.0)) << "AD0." << cases[i].channel;
  }
}

// ---- Interrupt line ----

TEST(AdcInterrupt, EnabledInputsRaiseTheLineUntilTheirResultIsRead) {
  Chip &c = chip();
  std::vector<std::uint32_t> taken;
  // Reading ADDR1 clears its DONE and so lowers the line; a handler without that read would leave
  // the request standing.
  c.nvic().set_handler(kExcIrq0 + ADC_IRQn, [&] { taken.push_back(LPC_ADC->ADDR1); });
  std::uint32_t stat_before = 0, stat_after = 0;
  // Starts at a value the test cannot produce, so the 0 expected below shows that the assignment
  // ran.
  std::size_t taken_after_ch0 = 99;
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        // Written whole, which also drops the global DONE enable, bit 8, that is set at reset.
        LPC_ADC->ADINTEN = 1u << 1;  // AD0.1 alone
        NVIC_EnableIRQ(ADC_IRQn);
        LPC_ADC->ADCR = clkdiv(24) | kPdn | 1u | kStart;
        spin_us(70);
        taken_after_ch0 = taken.size();
        stat_before = LPC_ADC->ADSTAT;
        LPC_ADC->ADCR = clkdiv(24) | kPdn | (1u << 1) | kStart;
        spin_us(70);
        stat_after = LPC_ADC->ADSTAT;
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(taken_after_ch0, 0u) << "AD0.0 is not enabled";
  EXPECT_EQ(stat_before, 0x01u) << "DONE 0, no ADINT";
  ASSERT_EQ(taken.size(), 1u) << "the handler's read lowers the line";
  EXPECT_NE(taken[0] & kDone, 0u);
  // DONE 0 is left from the first conversion, which nobody read; DONE 1 is gone because the
  // handler took it.
  EXPECT_EQ(stat_after, 0x01u);
}

TEST(AdcInterrupt, AtResetOnlyTheGlobalDoneFlagInterrupts) {
  Chip &c = chip();
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        LPC_ADC->ADCR = clkdiv(24) | kPdn | 1u | kStart;
        spin_us(70);
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  // ADINTEN at its reset value: bit 8 alone, the global DONE enable.
  EXPECT_EQ(peek(LPC_ADC_BASE + 0x0C), 0x100u);
  EXPECT_TRUE(c.nvic().is_pending(kExcIrq0 + ADC_IRQn)) << "pending, though never enabled";
}

// ---- Burst ----

TEST(AdcBurst, ConvertsTheSelectedInputsInTurnUntilBurstIsCleared) {
  Chip &c = chip();
  c.adc().set_voltage(0, 0.5);
  c.adc().set_voltage(2, 2.5);
  std::uint64_t after_stop = 0;
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        LPC_ADC->ADCR = clkdiv(24) | kPdn | kBurst | 0x05u;
        // 270 us: conversions end at 65, 130, 195 and 260 us, and the fifth would end at 325.
        spin_us(4 * 65 + 10);  // four conversions: 0, 2, 0, 2, the fifth running
        // PDN stays set, since clearing it would abandon the fifth conversion instead of letting
        // it finish.
        LPC_ADC->ADCR = clkdiv(24) | kPdn | 0x05u;
        spin_us(200);
        after_stop = c.adc().conversions();
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(after_stop, 5u) << "the conversion running when BURST cleared completes";
  // AD0.0 was converted three times and AD0.2 twice with no read between, so both show OVERRUN.
  EXPECT_EQ(peek(LPC_ADC_BASE + 0x10), kDone | kOverrun | (Adc::count_for(0.5) << 4));
  EXPECT_EQ(peek(LPC_ADC_BASE + 0x14), 0u) << "AD0.1 not selected";
  EXPECT_EQ(peek(LPC_ADC_BASE + 0x18), kDone | kOverrun | (Adc::count_for(2.5) << 4));
}

// ---- A converter that cannot run ----

struct DeadCase {
  const char *name;
  bool pconp;
  bool pdn;
};

class AdcNotRunning : public ::testing::TestWithParam<DeadCase> {};

TEST_P(AdcNotRunning, APollOnDoneEndsAtTheRunLimitWithADiagnostic) {
  const DeadCase dc = GetParam();
  Chip &c = chip();
  c.adc().set_voltage(0, 1.0);
  const RunResult r = c.run_code(
      [&] {
        SystemInit();
        // Without this bit the ADCR write below is lost and ADDR0 reads 0.
        if (dc.pconp) LPC_SC->PCONP |= 1u << 12;
        LPC_PINCON->PINSEL1 = 0x00154000;
        LPC_ADC->ADCR = clkdiv(24) | (dc.pdn ? kPdn : 0) | 1u | kStart;
        // The loop has no exit of its own, so the run limit has to end it.
        while ((LPC_ADC->ADDR0 & kDone) == 0) {
        }
      },
      50 * kMs);
  EXPECT_EQ(r.reason, StopReason::TimeLimit);
  EXPECT_EQ(r.time, 50 * kMs);
  EXPECT_NE(r.where.find("polling ADC.ADDR0 (0x40034010)"), std::string::npos) << r.where;
  EXPECT_NE(r.where.find("can never end"), std::string::npos) << r.where;
  EXPECT_EQ(c.adc().conversions(), 0u);
  EXPECT_EQ(c.adc().conversion_ns(), 0u);
}

// Each case withholds one of the two power bits and grants the other, so either alone is shown to
// stop the converter.
INSTANTIATE_TEST_SUITE_P(Power, AdcNotRunning,
                         ::testing::Values(DeadCase{"Unpowered", false, true}, DeadCase{"NoPdn", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AdcPower, ClearingPdnAbandonsTheConversionInProgress) {
  Chip &c = chip();
  RunResult r = c.run_code(
      [&] {
        power_up_adc();
        LPC_ADC->ADCR = clkdiv(24) | kPdn | 1u | kStart;
        spin_us(30);
        LPC_ADC->ADCR = clkdiv(24) | 1u;
        LPC_ADC->ADCR = clkdiv(24) | kPdn | 1u;  // back on, but nothing was started
        // Longer than the 35 us that remained and than a whole new conversion, so a resumed or
        // restarted one would show.
        spin_us(100);
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(peek(kAddr0) & kDone, 0u);
  EXPECT_EQ(c.adc().conversions(), 0u);
}

TEST(AdcPower, WritesBeforeThePowerBitDoNotTake) {
  // The converter must be powered (PCONP bit 12) before ADCR is written:
  // without its clock the block reads 0 and loses writes, so a driver that
  // sets PDN first finds the reset value once the power comes on.
  Chip &c = chip();
  c.adc().set_voltage(0, 1.0);
  // Starts as all ones so that the 0 expected below must come from the register read.
  std::uint32_t unpowered = 0xFFFFFFFF, powered = 0;
  RunResult r = c.run_code(
      [&] {
        SystemInit();
        LPC_PINCON->PINSEL1 = 0x00154000;
        LPC_ADC->ADCR = clkdiv(24) | kPdn | 1u;
        unpowered = LPC_ADC->ADCR;
        LPC_SC->PCONP |= 1u << 12;
        powered = LPC_ADC->ADCR;
        // The OR works on the reset value 1, so ADCR becomes 0x01000001: AD0.0 and START, without
        // PDN.
        LPC_ADC->ADCR |= kStart;  // PDN never took: nothing converts
        spin_us(100);
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(unpowered, 0u);
  EXPECT_EQ(powered, 0x00000001u) << "ADCR still at its reset value";
  EXPECT_EQ(c.adc().conversions(), 0u);
}
