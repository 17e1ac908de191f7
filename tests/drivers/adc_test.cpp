// SPDX-License-Identifier: MIT
// The ADC driver on the virtual chip: the initialisation's register writes,
// single conversions with their register sequence and timing, and the
// three-input read.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The firmware's driver header is "adc.h"; the chip's model of the same
// name is reached by its directory.
#include "bus_access.h"
#include "adc.h"
#include "chip.h"
#include "chip/adc.h"
#include "lpc17xx.h"
#include "system_lpc17xx.h"

using vaivel::sim::Access;
using vaivel::sim::Adc;
using vaivel::sim::chip;
using vaivel::sim::kMs;
using vaivel::sim::kUs;
using vaivel::sim::RunResult;
using vaivel::sim::StopReason;
using vaivel::sim::Time;

using vaivel::test::peek;
using vaivel::test::show;

namespace {

// Flag bits of an input's data register. The 12-bit count sits below them at bits 4 to 15, so
// input 2 at 1200 reads 0x80004B00: DONE plus 1200 << 4.
constexpr std::uint32_t kDone = 1u << 31;
constexpr std::uint32_t kOverrun = 1u << 30;

// The accesses of the log from `from` on, without the data-register polls
// collapsed: every access, as text.
std::vector<std::string> shown(const std::vector<Access> &log, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < log.size(); ++i) out.push_back(show(log[i]));
  return out;
}

// Voltage that converts to exactly `count`.
double volts_for(std::uint32_t count) { return count * Adc::kVref / 4095.0; }

// Runs SystemInit, then `body`, as firmware.
RunResult run_firmware(const std::function<void()> &body, Time limit = 100 * kMs) {
  // Bodies hand their results back through captured references, so each test asserts
  // FirmwareReturned before it looks at them: a body stopped by the limit could leave them at
  // their starting values.
  return chip().run_code(
      [&] {
        SystemInit();
        body();
      },
      limit);
}

}  // namespace

// ---- ADCInit ----

TEST(ADCInit, WritesTheControlWordWholeAfterPowerAndPinsByReadModifyWrite) {
  auto &c = chip();
  std::uint32_t result = 0;
  std::size_t mark = 0;
  c.bus().record(true);
  RunResult r = run_firmware([&] {
    // All ones make the clearing step visible: the four two-bit fields for P0.23 to P0.26, bits 14
    // to 21, must go to 00 before 01 is set in each, giving 0xFFC03FFF and then 0xFFD57FFF.
    LPC_PINCON->PINSEL1 = 0xFFFFFFFF;  // every pin on some other function
    // The two low fields must survive. Only bits 28 to 31 are set, which puts P1.30 and P1.31 on
    // function 3, hence 0xF0000005.
    LPC_PINCON->PINSEL3 = 0x00000005;
    LPC_ADC->ADCR = 0x0F0000FE;  // left over: must be replaced, not merged
    // Taken after the seeding writes, so the comparison covers the accesses of ADCInit alone.
    mark = c.bus().log().size();
    result = ADCInit(1000000);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(result, 1u);
  // PCONP gains only bit 12, the converter's power. PCLKSEL0 is read for the divider but not
  // written, and ADCR is written with no read before it, which is what keeps the leftover bits
  // out.
  const std::vector<std::string> expected = {
      "R SC.PCONP=0x42887DE",      "W SC.PCONP=0x42897DE",      "R PINCON.PINSEL1=0xFFFFFFFF",
      "W PINCON.PINSEL1=0xFFC03FFF", "R PINCON.PINSEL1=0xFFC03FFF", "W PINCON.PINSEL1=0xFFD57FFF",
      "R PINCON.PINSEL3=0x5",      "W PINCON.PINSEL3=0xF0000005", "R SC.PCLKSEL0=0x0",
      "W ADC.ADCR=0x201801",
  };
  EXPECT_EQ(shown(c.bus().log(), mark), expected);
  // The hardware divides by the field plus one: 25 MHz / (24 + 1) gives the 1 MHz converter clock.
  EXPECT_EQ(peek(LPC_ADC_BASE), (24u << 8) | (1u << 21) | 1u) << "divider 24, PDN, input 0, nothing else";
  // A conversion takes 65 converter clocks, so 1 MHz makes 65 us.
  EXPECT_EQ(c.adc().conversion_ns(), 65 * kUs) << "1 MHz converter clock";
  EXPECT_EQ(c.adc().conversions(), 0u) << "no conversion started";
}

TEST(ADCInit, TwiceInARowLeavesTheSameRegistersAsOnce) {
  // By address: PCONP, PINSEL1, PINSEL3, PINMODE1, PCLKSEL0 and ADCR.
  const std::uint32_t regs[] = {LPC_SC_BASE + 0xC4, LPC_PINCON_BASE + 0x04, LPC_PINCON_BASE + 0x0C,
                                LPC_PINCON_BASE + 0x44, LPC_SC_BASE + 0x1A8, LPC_ADC_BASE};
  std::vector<std::uint32_t> once, twice;
  RunResult r = run_firmware([&] {
    LPC_PINCON->PINSEL1 = 0x12345678;
    ADCInit(1000000);
    for (std::uint32_t a : regs) once.push_back(peek(a));
    ADCInit(1000000);
    for (std::uint32_t a : regs) twice.push_back(peek(a));
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(once, twice);
}

TEST(ADCInit, TheDividerFollowsThePeripheralClockSelect) {
  struct Case {
    // Two-bit clock select: 0 is the core clock over 4, 1 undivided, 2 over 2, 3 over 8.
    std::uint32_t field;
    // Peripheral clock over converter clock, rounded down, less one. At 12.5 MHz the ratio 12.5
    // becomes 12 and the field 11, so the converter then runs slightly above 1 MHz.
    std::uint32_t divider;
  };
  // 25, 100, 50 and 12.5 MHz peripheral clocks for a 1 MHz converter clock.
  const std::vector<Case> cases = {{0, 24}, {1, 99}, {2, 49}, {3, 11}};
  std::vector<std::uint32_t> got;
  RunResult r = run_firmware([&] {
    for (const Case &k : cases) {
      // The converter's select is at bits 24 and 25. It has to be in place before ADCInit, which
      // reads it to work out the divider.
      LPC_SC->PCLKSEL0 = k.field << 24;
      ADCInit(ADC_CLK);
      got.push_back((peek(LPC_ADC_BASE) >> 8) & 0xFF);
    }
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].divider) << "PCLKSEL0 field " << i;
}

// ---- ADCRead ----

class ADCReadFixture : public ::testing::Test {
 protected:
  // Input n is set to count 1000 + 100n: 1000 on input 0, 1700 on input 7, all within 12 bits.
  void SetUp() override {
    // A different count on every input, so a result tells which was converted.
    for (int ch = 0; ch < 8; ++ch) chip().adc().set_voltage(ch, volts_for(1000 + 100 * ch));
  }
};

TEST_F(ADCReadFixture, AnInputNumberAboveSevenConvertsInputZero) {
  // Keeping just the low three bits would turn 9 into input 1, 100 into 4 and 255 into 7, which
  // read 1100, 1400 and 1700; a 1000 from each shows the fallback to input 0 instead.
  const std::vector<std::uint8_t> channels = {8, 9, 100, 255};
  std::vector<std::uint32_t> got;
  std::vector<std::uint32_t> ch0_reads;
  RunResult r = run_firmware([&] {
    ADCInit(ADC_CLK);
    for (std::uint8_t ch : channels) got.push_back(ADCRead(ch));
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  for (std::size_t i = 0; i < channels.size(); ++i) EXPECT_EQ(got[i], 1000u) << "ADCRead(" << int(channels[i]) << ")";
}

TEST_F(ADCReadFixture, ConvertsTheGivenInputThroughItsOwnDataRegister) {
  auto &c = chip();
  std::vector<std::uint32_t> got;
  c.bus().record(true);
  std::vector<std::size_t> marks;
  RunResult r = run_firmware([&] {
    ADCInit(ADC_CLK);
    for (std::uint8_t ch = 0; ch < 4; ++ch) {
      // Each mark opens one call's slice of the log; the slice ends at the next mark, or at the
      // end of the log for input 3.
      marks.push_back(c.bus().log().size());
      got.push_back(ADCRead(ch));
    }
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1000, 1100, 1200, 1300}));
  for (std::size_t ch = 0; ch < 4; ++ch) {
    const std::size_t end = ch + 1 < marks.size() ? marks[ch + 1] : c.bus().log().size();
    for (std::size_t i = marks[ch]; i < end; ++i) {
      const Access &a = c.bus().log()[i];
      // Besides the control register, a call may touch only the data register of its own input; a
      // neighbour's would fail here.
      if (std::string(a.reg) != "ADCR") {
        EXPECT_EQ(std::string(a.reg), "ADDR" + std::to_string(ch));
      }
    }
  }
}

TEST_F(ADCReadFixture, TheStartFieldIsClearedAfterDoneAndBeforeTheResultIsUsed) {
  auto &c = chip();
  c.bus().record(true);
  std::size_t mark = 0;
  std::uint32_t got = 0;
  RunResult r = run_firmware([&] {
    ADCInit(ADC_CLK);
    mark = c.bus().log().size();
    got = ADCRead(2);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(got, 1200u);
  const std::vector<Access> log(c.bus().log().begin() + static_cast<std::ptrdiff_t>(mark), c.bus().log().end());
  const std::vector<std::string> all = shown(log);
  // Seven is the shortest sequence: four accesses to select and start, one poll that already shows
  // DONE, two to clear the start field. The check also keeps the indexing below in range.
  ASSERT_GE(all.size(), 7u);
  // Deselect, then select with start, as two read-modify-writes.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
            (std::vector<std::string>{"R ADC.ADCR=0x201801", "W ADC.ADCR=0x201800", "R ADC.ADCR=0x201800",
                                      "W ADC.ADCR=0x1201804"}));
  // Polls of ADDR2 until one shows DONE, then the start field goes idle.
  for (std::size_t i = 4; i + 3 < all.size(); ++i) {
    // The last three entries are left out of this loop because the closing poll and the
    // start-field update are checked separately below; with exactly seven entries it does not run.
    EXPECT_EQ(log[i].value & kDone, 0u) << all[i];
    EXPECT_EQ(std::string(log[i].reg), "ADDR2");
  }
  // Counted back from the end, since the number of polls varies with timing.
  EXPECT_EQ(all[all.size() - 3], "R ADC.ADDR2=0x80004B00");
  EXPECT_EQ(all[all.size() - 2], "R ADC.ADCR=0x1201804");
  // Bit 24 alone is dropped: input 2 stays selected and the converter stays powered.
  EXPECT_EQ(all[all.size() - 1], "W ADC.ADCR=0x201804");
}

TEST_F(ADCReadFixture, OneConversionTakesSixtyFiveMicroseconds) {
  auto &c = chip();
  c.bus().record(true);
  Time called = 0, returned = 0;
  RunResult r = run_firmware([&] {
    ADCInit(ADC_CLK);
    called = c.now();
    ADCRead(0);
    returned = c.now();
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  Time start = 0, done = 0;
  for (const Access &a : c.bus().log()) {
    // ADCInit's ADCR write is logged too, but its start bit is clear, so only the write that
    // launches the conversion sets the time.
    if (a.write && std::string(a.reg) == "ADCR" && (a.value & (1u << 24))) start = a.t;
    if (!a.write && std::string(a.reg) == "ADDR0" && (a.value & kDone)) done = a.t;
  }
  std::printf("ADCRead: start to DONE seen %.3f us, whole call %.3f us\n", (done - start) / 1e3,
              (returned - called) / 1e3);
  EXPECT_GE(done - start, 65 * kUs);
  EXPECT_LE(done - start, 65 * kUs + 2 * vaivel::sim::kRegAccessNs) << "seen at the first read after completion";
}

TEST_F(ADCReadFixture, DoneWithOverrunGivesZeroWhateverTheResultBits) {
  auto &c = chip();
  c.bus().record(true);
  // Not zero, so the 0 expected below has to come from the driver.
  std::uint32_t got = 99;
  RunResult r = run_firmware([&] {
    ADCInit(ADC_CLK);
    // Two conversions of input 0 that nobody reads: the second overruns the
    // first, and the driver's first poll finds both flags.
    for (int n = 0; n < 2; ++n) {
      // ADCInit left input 0 selected, so setting the start field is enough.
      LPC_ADC->ADCR |= 1u << 24;
      // Longer than the 65 us conversion, so DONE is set before the field is cleared for the next
      // round.
      for (int i = 0; i < 500; ++i) __NOP();  // 70 us
      LPC_ADC->ADCR &= ~(7u << 24);
    }
    got = ADCRead(0);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(got, 0u);
  const auto &log = c.bus().log();
  ASSERT_GE(log.size(), 3u);
  // The call ends with the poll that saw DONE, then the read and write of ADCR that clear the
  // start field, which puts that poll third from last.
  const Access &last_poll = log[log.size() - 3];
  // The register still holds a plausible 1000, so the zero returned follows from the overrun flag
  // and not from the data.
  EXPECT_EQ(last_poll.value, kDone | kOverrun | (1000u << 4)) << show(last_poll);
  EXPECT_EQ(show(log.back()), "W ADC.ADCR=0x201801") << "start field cleared on overrun too";
}

TEST_F(ADCReadFixture, AllResultBitsSetGive4095) {
  // Replaces the 1100 set by the fixture with full scale.
  chip().adc().set_voltage(1, 3.3);
  std::uint32_t got = 0;
  RunResult r = run_firmware([&] {
    ADCInit(ADC_CLK);
    got = ADCRead(1);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(got, 4095u);
}

// ---- ADCReadChannels ----

class ADCReadChannelsCount : public ::testing::TestWithParam<int> {};

TEST_P(ADCReadChannelsCount, ConvertsExactlyInputsZeroToTwoAndZeroesTheRest) {
  auto &c = chip();
  for (int ch = 0; ch < 8; ++ch) c.adc().set_voltage(ch, volts_for(1000 + 100 * ch));
  c.bus().record(true);
  ADC_reg_channels d;
  // A filler above 4095 that no input can produce, so the zeros expected in channels 3 to 7 must
  // have been stored by the call.
  d.channel0 = d.channel1 = d.channel2 = d.channel3 = d.channel4 = d.channel5 = d.channel6 = d.channel7 = 0x5A5A;
  RunResult r = run_firmware([&] { ADCReadChannels(GetParam(), &d); });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(d.channel0, 1000);
  EXPECT_EQ(d.channel1, 1100);
  EXPECT_EQ(d.channel2, 1200);
  EXPECT_EQ(d.channel3, 0);
  EXPECT_EQ(d.channel4, 0);
  EXPECT_EQ(d.channel5, 0);
  EXPECT_EQ(d.channel6, 0);
  EXPECT_EQ(d.channel7, 0);
  EXPECT_EQ(c.adc().conversions(), 3u);
  std::vector<std::uint32_t> started;
  for (const Access &a : c.bus().log()) {
    // Bits 0 to 7 select inputs by one bit each, so start writes of 0x1, 0x2 and 0x4 mean inputs
    // 0, 1 and 2 converted one at a time in that order.
    if (a.write && std::string(a.reg) == "ADCR" && (a.value & (1u << 24))) started.push_back(a.value & 0xFF);
  }
  EXPECT_EQ(started, (std::vector<std::uint32_t>{0x1, 0x2, 0x4}));
}

// The expectations are the same for each count, negative, zero or above three: the argument does
// not change which inputs are converted.
INSTANTIATE_TEST_SUITE_P(Counts, ADCReadChannelsCount, ::testing::Values(-1, 0, 1, 3, 8));

TEST(ADCReadChannels, InitialisesTheConverterEveryTimeRestoringItsPins) {
  auto &c = chip();
  c.adc().set_voltage(0, volts_for(1234));
  ADC_reg_channels d{};
  std::uint32_t pinsel1_after = 0;
  RunResult r = run_firmware([&] {
    ADCReadChannels(3, &d);
    // Field 00 makes the pin plain GPIO. The second call has to undo both this and the power bit,
    // which it can do only by initialising again.
    LPC_PINCON->PINSEL1 &= ~(3u << 14);  // P0.23 taken away from AD0.0
    LPC_SC->PCONP &= ~(1u << 12);        // and the converter unpowered
    ADCReadChannels(3, &d);
    pinsel1_after = LPC_PINCON->PINSEL1;
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(d.channel0, 1234);
  // Eight bits from bit 14 cover four two-bit fields; 0x55 is 01 in each.
  EXPECT_EQ((pinsel1_after >> 14) & 0xFF, 0x55u) << "P0.23..P0.26 back on AD0.0..AD0.3";
}
