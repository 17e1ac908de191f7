// SPDX-License-Identifier: MIT
// GPIO port 0 fast registers: the output latch behind FIOSET, FIOCLR and
// FIOPIN, FIOMASK, pin levels against direction and pin function, and the
// block's clock gate.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chip.h"
#include "gpio.h"
#include "lpc17xx.h"
#include "pincon.h"
#include "sc.h"
#include "system_lpc17xx.h"

using namespace vaivel::sim;

namespace {

constexpr std::uint32_t kPcGpio = 1u << 15;  // PCONP.PCGPIO
constexpr std::uint32_t kLeds = 0x3C0;  // P0.6..P0.9
}  // namespace

TEST(GpioLatch, FiosetReadsTheLatchAndFioclrIsWriteOnly) {
  Chip &c = chip();
  std::uint32_t set_read = 0, clr_read = 0xFFFFFFFF, pin_read = 0;
  const RunResult r = c.run_code(
      [&] {
        LPC_GPIO0->FIODIR = kLeds;
        LPC_GPIO0->FIOSET = 0x240;          // P0.6 and P0.9
        LPC_GPIO0->FIOCLR |= 0x040;         // read-modify-write clears P0.6 only
        LPC_GPIO0->FIOSET |= 0x080;         // and this one sets P0.7, keeping P0.9
        set_read = LPC_GPIO0->FIOSET;
        clr_read = LPC_GPIO0->FIOCLR;
        pin_read = LPC_GPIO0->FIOPIN;
      },
      kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(set_read, 0x280u);
  EXPECT_EQ(clr_read, 0u);
  EXPECT_EQ(pin_read & kLeds, 0x280u);
  EXPECT_TRUE(c.gpio0().level(7));
  EXPECT_TRUE(c.gpio0().level(9));
  EXPECT_FALSE(c.gpio0().level(6));
}

TEST(GpioLatch, FiomaskShieldsPinsFromWritesAndReads) {
  Chip &c = chip();
  std::uint32_t pin_masked = 0, set_masked = 0;
  const RunResult r = c.run_code(
      [&] {
        LPC_GPIO0->FIODIR = kLeds;
        LPC_GPIO0->FIOSET = 0x040;   // P0.6 high
        LPC_GPIO0->FIOMASK = 0x0C0;  // P0.6 and P0.7 masked
        LPC_GPIO0->FIOCLR = kLeds;   // clears P0.8, P0.9 only
        LPC_GPIO0->FIOSET = 0x180;   // sets P0.8 only
        LPC_GPIO0->FIOPIN = 0x000;   // clears P0.8 again; P0.6 stays
        LPC_GPIO0->FIOSET = 0x200;   // P0.9
        pin_masked = LPC_GPIO0->FIOPIN;
        set_masked = LPC_GPIO0->FIOSET;
      },
      kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(pin_masked & kLeds, 0x200u) << "masked pins read 0";
  EXPECT_EQ(set_masked & kLeds, 0x200u);
  EXPECT_EQ(c.gpio0().levels() & kLeds, 0x240u) << "P0.6 kept its level under the mask";
}

TEST(GpioPins, ALatchDrivesAPinOnlyAsAGpioOutput) {
  struct Case {
    const char *name;
    std::uint32_t fiodir;
    std::uint32_t pinsel0;  // P0.6 is PINSEL0 bits 13:12
    bool high;
  };
  const std::vector<Case> cases = {
      {"output", 1u << 6, 0, true},
      {"input", 0, 0, true},  // pull-up at reset, nothing driving
      {"other_function", 1u << 6, 2u << 12, true},
  };
  for (const Case &k : cases) {
    Chip::reset();
    Chip &c = chip();
    c.gpio0().drive(6, false);  // an outside driver holds the pin low
    const RunResult r = c.run_code(
        [&] {
          LPC_PINCON->PINSEL0 = k.pinsel0;
          LPC_GPIO0->FIODIR = k.fiodir;
          LPC_GPIO0->FIOSET = 1u << 6;
        },
        kMs);
    ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
    // Only a GPIO output overrides the outside driver.
    EXPECT_EQ(c.gpio0().level(6), k.name == std::string("output")) << k.name;
    c.gpio0().release(6);
    EXPECT_EQ(c.gpio0().level(6), k.high) << k.name << ", released";
  }
}

// All 32 pins at once, over settings drawn from a seed: each pin's level
// is the latch where it is a GPIO output (function 0, FIODIR set), else its
// outside driver, else its resistor (high for pull-up and repeater, low for
// none and pull-down), as the port's pin functions and modes say pin by pin.
TEST(GpioPins, EveryPinFollowsItsFunctionDirectionDriverAndResistor) {
  std::uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 32);
  };
  for (int round = 0; round < 40; ++round) {
    Chip::reset();
    Chip &c = chip();
    // Skewed draws, so that whole runs of pins share a function or mode.
    const std::uint32_t pinsel0 = next() & next(), pinsel1 = next() & next();
    const std::uint32_t pinmode0 = next(), pinmode1 = next() | next();
    const std::uint32_t dir = next(), latch = next(), driven = next() & next(), driven_level = next();
    for (unsigned pin = 0; pin < 32; ++pin) {
      if (driven & (1u << pin)) c.gpio0().drive(pin, (driven_level >> pin) & 1u);
    }
    const RunResult r = c.run_code(
        [&] {
          LPC_PINCON->PINSEL0 = pinsel0;
          LPC_PINCON->PINSEL1 = pinsel1;
          LPC_PINCON->PINMODE0 = pinmode0;
          LPC_PINCON->PINMODE1 = pinmode1;
          LPC_GPIO0->FIODIR = dir;
          LPC_GPIO0->FIOPIN = latch;
        },
        kMs);
    ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
    for (unsigned pin = 0; pin < 32; ++pin) {
      const std::uint32_t bit = 1u << pin;
      const unsigned function = ((pin < 16 ? pinsel0 : pinsel1) >> (2 * (pin % 16))) & 3u;
      const unsigned mode = ((pin < 16 ? pinmode0 : pinmode1) >> (2 * (pin % 16))) & 3u;
      bool expected;
      if ((dir & bit) && function == 0) {
        expected = (latch & bit) != 0;
      } else if (driven & bit) {
        expected = (driven_level & bit) != 0;
      } else {
        expected = mode == 0 || mode == 1;  // pull-up or repeater
      }
      ASSERT_EQ(c.gpio0().level(pin), expected)
          << "round " << round << ", P0." << pin << ": function " << function << ", mode " << mode << ", "
          << ((dir & bit) ? "output" : "input") << ((driven & bit) ? ", driven" : "");
      EXPECT_EQ(c.pincon().function(0, pin), function);
    }
  }
}

TEST(GpioPower, WithoutItsClockThePortReadsZeroAndLosesWrites) {
  Chip &c = chip();
  std::uint32_t unpowered_read = 0xFFFFFFFF, powered_read = 0;
  const RunResult r = c.run_code(
      [&] {
        LPC_GPIO0->FIODIR = kLeds;
        LPC_GPIO0->FIOSET = 0x040;
        LPC_SC->PCONP &= ~kPcGpio;
        LPC_GPIO0->FIOSET = 0x080;  // lost
        LPC_GPIO0->FIOCLR = 0x040;  // lost
        unpowered_read = LPC_GPIO0->FIOSET;
        LPC_SC->PCONP |= kPcGpio;
        powered_read = LPC_GPIO0->FIOSET;
      },
      kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(unpowered_read, 0u);
  EXPECT_EQ(powered_read, 0x040u);
  EXPECT_TRUE(c.gpio0().level(6)) << "pins keep their levels";
  EXPECT_FALSE(c.gpio0().level(7));
}
