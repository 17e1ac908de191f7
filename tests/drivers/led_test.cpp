// SPDX-License-Identifier: MIT
// The LED module on the virtual chip: its register sequences, and the
// patterns the LED panel on P0.6..P0.9 shows as a result.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bus_access.h"
#include "chip.h"
#include "chip/gpio.h"
#include "config.h"
#include "led.h"
#include "led_panel.h"
#include "lpc17xx.h"

using vaivel::sim::Access;
using vaivel::sim::chip;
using vaivel::sim::kMs;
using vaivel::sim::LedPanel;
using vaivel::sim::RunResult;
using vaivel::sim::StopReason;

using vaivel::test::show;

namespace {

// Runs `prepare` unrecorded, then `body` with every access recorded; returns
// the accesses of `body`.
std::vector<std::string> recorded(const std::function<void()> &prepare, const std::function<void()> &body) {
  auto &c = chip();
  std::size_t mark = 0;
  // Recording covers both callbacks; the mark taken between them is what leaves the accesses of
  // `prepare` out of the result.
  c.bus().record(true);
  RunResult r = c.run_code(
      [&] {
        prepare();
        mark = c.bus().log().size();
        body();
      },
      10 * kMs);
  // EXPECT and not ASSERT: GoogleTest's fatal assertions return without a value, which a function
  // returning a vector cannot do.
  EXPECT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  std::vector<std::string> out;
  for (std::size_t i = mark; i < c.bus().log().size(); ++i) out.push_back(show(c.bus().log()[i]));
  return out;
}

// One string per entry of the panel's history, oldest first, with LED 1 (P0.6) as the leftmost
// digit. The tests attach the panel before the run, so changes made by `prepare` are included.
std::vector<std::string> patterns(const LedPanel &p) {
  std::vector<std::string> out;
  for (const auto &ch : p.history()) out.push_back(ch.pattern);
  return out;
}

constexpr uint16_t kAll = LED_1_MASK | LED_2_MASK | LED_3_MASK | LED_4_MASK;

}  // namespace

TEST(LedMasks, AreTheFourPinsP06ToP09) { EXPECT_EQ(kAll, 0x3C0); }

TEST(LEDInitialize, MakesTheMaskedPinsGpioOutputsLeavingEveryOtherBit) {
  auto &c = chip();
  LedPanel panel(c);
  const auto log = recorded(
      [] {
        // Starting from all ones shows which bits are cleared, and the lone bit 0 in FIODIR shows
        // that the directions of other pins are kept.
        LPC_PINCON->PINSEL0 = 0xFFFFFFFF;
        LPC_GPIO0->FIODIR = 0x00000001;
      },
      [] { LED_Initialize(kAll); });
  // PINSEL0 has two bits per pin: P0.6 uses bits 12 and 13, so 0xFFFFFFFF becomes 0xFFFFCFFF. Each
  // pin is made GPIO before it is made an output, and is finished before the next one starts.
  const std::vector<std::string> expected = {
      "R PINCON.PINSEL0=0xFFFFFFFF", "W PINCON.PINSEL0=0xFFFFCFFF", "R GPIO0.FIODIR=0x1",   "W GPIO0.FIODIR=0x41",
      "R PINCON.PINSEL0=0xFFFFCFFF", "W PINCON.PINSEL0=0xFFFF0FFF", "R GPIO0.FIODIR=0x41",  "W GPIO0.FIODIR=0xC1",
      "R PINCON.PINSEL0=0xFFFF0FFF", "W PINCON.PINSEL0=0xFFFC0FFF", "R GPIO0.FIODIR=0xC1",  "W GPIO0.FIODIR=0x1C1",
      "R PINCON.PINSEL0=0xFFFC0FFF", "W PINCON.PINSEL0=0xFFF00FFF", "R GPIO0.FIODIR=0x1C1", "W GPIO0.FIODIR=0x3C1",
  };
  EXPECT_EQ(log, expected);
  EXPECT_EQ(panel.pattern(), "0000") << "outputs drive the latch's reset level: dark";
  for (unsigned pin = 6; pin <= 9; ++pin) EXPECT_TRUE(c.gpio0().is_output(pin)) << pin;
}

TEST(LEDSwitch, OneLedOnIsOneReadModifyWriteOfFioset) {
  auto &c = chip();
  LedPanel panel(c);
  const auto log = recorded(
      [] {
        LED_Initialize(kAll);
        LED_Switch(LED_1_MASK, true);
      },
      [] { LED_Switch(LED_3_MASK, true); });
  // FIOSET reads back the output latch, so LED 1's 0x40 shows in the read and is written again
  // along with 0x100; writing a one for a pin already high changes nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"R GPIO0.FIOSET=0x40", "W GPIO0.FIOSET=0x140"}));
  EXPECT_EQ(panel.pattern(), "1010");
  const auto &changes = c.gpio0().changes();
  ASSERT_FALSE(changes.empty());
  // The latest level change is on P0.8, LED 3; the rewritten bit for P0.6 caused none.
  EXPECT_EQ(changes.back().pin, 8u);
  EXPECT_EQ(patterns(panel), (std::vector<std::string>{"0000", "1000", "1010"}));
}

TEST(LEDSwitch, AllOffClearsThePinsOneAfterAnotherInAscendingOrder) {
  auto &c = chip();
  LedPanel panel(c);
  const auto log = recorded(
      [] {
        LED_Initialize(kAll);
        LED_Switch(kAll, true);
      },
      [] { LED_Switch(kAll, false); });
  // FIOCLR reads as zero, so each read-modify-write carries just the bit of the current pin and
  // clears no other.
  const std::vector<std::string> expected = {
      "R GPIO0.FIOCLR=0x0", "W GPIO0.FIOCLR=0x40",  "R GPIO0.FIOCLR=0x0", "W GPIO0.FIOCLR=0x80",
      "R GPIO0.FIOCLR=0x0", "W GPIO0.FIOCLR=0x100", "R GPIO0.FIOCLR=0x0", "W GPIO0.FIOCLR=0x200",
  };
  EXPECT_EQ(log, expected);
  // Nine patterns: the dark start, four steps as `prepare` lights the pins and four as they go
  // out, so switching on is pin by pin as well.
  EXPECT_EQ(patterns(panel),
            (std::vector<std::string>{"0000", "1000", "1100", "1110", "1111", "0111", "0011", "0001", "0000"}));
  const auto &h = panel.history();
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_GT(h[i].t, h[i - 1].t) << "one pin at a time";
}

TEST(LEDSwitch, PinsOutsideTheMaskKeepTheirLevel) {
  auto &c = chip();
  LedPanel panel(c);
  recorded(
      [] {
        LED_Initialize(kAll);
        // From 0101, LED 1 on gives 1101 and LED 4 off gives 1100; LED 2 is named in neither later
        // call and stays lit.
        LED_Switch(LED_2_MASK | LED_4_MASK, true);
      },
      [] {
        LED_Switch(LED_1_MASK, true);
        LED_Switch(LED_4_MASK, false);
      });
  EXPECT_EQ(panel.pattern(), "1100");
}

TEST(LedMaskZero, TouchesNoRegister) {
  auto &c = chip();
  LedPanel panel(c);
  const auto log = recorded([] { LED_Initialize(kAll); },
                            [] {
                              LED_Initialize(0);
                              LED_Switch(0, true);
                              LED_Switch(0, false);
                            });
  // The streamed text is evaluated only when the check fails, so front() is not reached on an
  // empty log.
  EXPECT_TRUE(log.empty()) << log.front();
  // A single entry: neither the set-up nor the zero masks changed what the panel shows.
  EXPECT_EQ(patterns(panel), (std::vector<std::string>{"0000"}));
}

// The mask's two ends, P0.0 and P0.15: both are handled, in ascending order.
TEST(LedMaskEnds, FirstAndLastPinOfTheMaskAreHandled) {
  const auto log = recorded([] { LPC_PINCON->PINSEL0 = 0xFFFFFFFF; },
                            [] {
                              // 0x8001 is bits 0 and 15. PINSEL0 holds the function fields of P0.0
                              // to P0.15, with P0.0 in bits 0 and 1 and P0.15 in bits 30 and 31.
                              LED_Initialize(0x8001);
                              LED_Switch(0x8001, true);
                              LED_Switch(0x8001, false);
                            });
  // FIOSET accumulates, 0x1 then 0x8001, because the latch reads back, while FIOCLR starts from
  // zero for each pin: 0x1, then 0x8000.
  const std::vector<std::string> expected = {
      "R PINCON.PINSEL0=0xFFFFFFFF", "W PINCON.PINSEL0=0xFFFFFFFC", "R GPIO0.FIODIR=0x0",    "W GPIO0.FIODIR=0x1",
      "R PINCON.PINSEL0=0xFFFFFFFC", "W PINCON.PINSEL0=0x3FFFFFFC", "R GPIO0.FIODIR=0x1",    "W GPIO0.FIODIR=0x8001",
      "R GPIO0.FIOSET=0x0",          "W GPIO0.FIOSET=0x1",          "R GPIO0.FIOSET=0x1",    "W GPIO0.FIOSET=0x8001",
      "R GPIO0.FIOCLR=0x0",          "W GPIO0.FIOCLR=0x1",          "R GPIO0.FIOCLR=0x0",    "W GPIO0.FIOCLR=0x8000",
  };
  EXPECT_EQ(log, expected);
  EXPECT_FALSE(chip().gpio0().level(0));
  EXPECT_FALSE(chip().gpio0().level(15));
}
