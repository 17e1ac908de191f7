// SPDX-License-Identifier: MIT
// The LED panel on P0.6..P0.9: patterns from the pin levels, their times,
// and what the LEDs show while their pins are not outputs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chip.h"
#include "gpio.h"
#include "led_panel.h"
#include "lpc17xx.h"

using namespace vaivel::sim;

namespace {
void firmware(const std::function<void()> &body) {
  RunResult r = chip().run_code(body, 10 * kMs);
  EXPECT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
}
}  // namespace

TEST(LedPanel, PinsThatAreNotOutputsShowDark) {
  auto &c = chip();
  EXPECT_TRUE(c.gpio0().level(6)) << "reset: input with pull-up";
  LedPanel panel(c);
  EXPECT_EQ(panel.pattern(), "0000");
  EXPECT_FALSE(c.gpio0().level(6)) << "the LED's load holds the undriven pin low";
  // Latch high but still an input: dark; made an output: lit.
  firmware([] { LPC_GPIO0->FIOSET = 1u << 7; });
  EXPECT_EQ(panel.pattern(), "0000");
  firmware([] { LPC_GPIO0->FIODIR = 1u << 7; });
  EXPECT_EQ(panel.pattern(), "0100");
  EXPECT_TRUE(panel.lit(2));
  EXPECT_FALSE(panel.lit(1));
  EXPECT_THROW((void)panel.lit(5), std::out_of_range);
}

TEST(LedPanel, RecordsEachChangeOfPatternWithItsTimeAndAnswersSinceWhen) {
  auto &c = chip();
  LedPanel panel(c);
  std::vector<std::string> seen;
  panel.on_change([&](const LedPanel::Change &ch) { seen.push_back(ch.pattern); });
  Time t_one = 0, t_all = 0;
  firmware([&] {
    LPC_GPIO0->FIODIR = 0x3C0u | (1u << 18);
    LPC_GPIO0->FIOSET = 1u << 18;  // another pin: no change of pattern
    t_one = c.now();
    LPC_GPIO0->FIOSET = 1u << 9;
    for (int i = 0; i < 1000; ++i) __NOP();
    t_all = c.now();
    LPC_GPIO0->FIOSET = 0x3C0;  // three LEDs at once: one change
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0001", "1111"}));
  ASSERT_EQ(panel.history().size(), 3u);
  EXPECT_EQ(panel.history()[0].pattern, "0000");
  EXPECT_EQ(panel.history()[1].t, t_one);
  EXPECT_EQ(panel.pattern(), "1111");
  EXPECT_EQ(panel.since(), t_all);
  EXPECT_EQ(panel.at(t_all - 1).pattern, "0001");
  EXPECT_EQ(panel.at(t_one - 1).pattern, "0000");
  EXPECT_EQ(panel.at(t_all + 5 * kMs).pattern, "1111");
}

TEST(LedPanel, ADestroyedPanelReleasesItsPinsAndItsObserverStaysQuiet) {
  auto &c = chip();
  {
    LedPanel panel(c);
    EXPECT_FALSE(c.gpio0().level(8));
  }
  EXPECT_TRUE(c.gpio0().level(8)) << "back on its pull-up";
  firmware([] {
    LPC_GPIO0->FIODIR = 0x3C0;
    LPC_GPIO0->FIOSET = 0x100;
  });
  EXPECT_TRUE(c.gpio0().level(8));
}
