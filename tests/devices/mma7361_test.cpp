// SPDX-License-Identifier: MIT
// The MMA7361 model: outputs from acceleration and range, the g-select line
// as the part sees it, the stimulus over virtual time, and its noise.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "adc.h"
#include "chip.h"
#include "gpio.h"
#include "lpc17xx.h"
#include "mma7361.h"
#include "system_lpc17xx.h"

using namespace vaivel::sim;

namespace {

// One conversion of each sensor input, as firmware.
std::vector<std::uint32_t> convert_xyz() {
  // SystemInit runs first, then the ADC is powered and its pins routed, because the conversions
  // depend on both. GPIO registers are left alone here, so a range chosen earlier with gselect
  // still holds.
  std::vector<std::uint32_t> out;
  RunResult r = chip().run_code(
      [&] {
        SystemInit();
        LPC_SC->PCONP |= 1u << 12;
        // Function 1 on P0.23 to P0.26, which are AD0.0 to AD0.3. The whole register is written,
        // so P0.18's field becomes 0 and that pin stays GPIO.
        LPC_PINCON->PINSEL1 = 0x00154000;
        for (int ch = 0; ch < 3; ++ch) {
          // Clock divider 24, converter powered up, one channel selected, start now. Selecting a
          // single channel makes each pass convert one axis.
          LPC_ADC->ADCR = (24u << 8) | (1u << 21) | (1u << ch) | (1u << 24);
          std::uint32_t v;
          do {
            // Flag and result come from the same read, since reading a data register clears its
            // DONE bit.
            v = LPC_REG_AT(LPC_ADC, 0x10 + 4 * ch);
          } while ((v & (1u << 31)) == 0);
          // The 12-bit result sits in bits 15:4.
          out.push_back((v >> 4) & 0xFFF);
        }
      },
      10 * kMs);
  EXPECT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  return out;
}

// P0.18 as the firmware might leave it.
void gselect(bool output, bool high) {
  RunResult r = chip().run_code(
      [&] {
        // The latch is set before the direction, so a pin that becomes an output drives the wanted
        // level from the start. With output false the latch still holds the level but the pin does
        // not drive it.
        if (high) {
          LPC_GPIO0->FIOSET = 1u << 18;
        } else {
          LPC_GPIO0->FIOCLR = 1u << 18;
        }
        LPC_GPIO0->FIODIR = output ? 1u << 18 : 0u;
      },
      1 * kMs);
  EXPECT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
}

}  // namespace

TEST(Mma7361Outputs, RestFlatOnTheLowRangeConvertsToTheDatasheetCounts) {
  Mma7361 sensor(chip(), 1, 0.0);
  // At rest X and Y sit at 1.65 V, half of 3.3 V. Z adds 1 g at 0.8 V/g: 2.45 V, about 3040
  // counts. Zero noise makes exact counts possible.
  EXPECT_EQ(convert_xyz(), (std::vector<std::uint32_t>{2048, 2048, 3040}));
  EXPECT_EQ(sensor.samples(), 3u) << "each output sampled once per conversion";
}

// One state of P0.18 and the sensitivity in volts per g that it must give.
struct RangeCase {
  bool output, high;
  double sens;
};

class Mma7361Range : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Mma7361Range, GSelectCountsOnlyWhileP018IsAnOutput) {
  const RangeCase k = GetParam();
  Mma7361 sensor(chip(), 1, 0.0);
  gselect(k.output, k.high);
  EXPECT_DOUBLE_EQ(sensor.sensitivity(), k.sens);
  sensor.set({0.5, -1.0, 1.0});
  const Time t = chip().now();
  EXPECT_DOUBLE_EQ(sensor.ideal_output(0, t), 1.65 + 0.5 * k.sens);
  EXPECT_DOUBLE_EQ(sensor.ideal_output(1, t), 1.65 - 1.0 * k.sens);
  // Z is at 1 g, so this checks that the converter sees the selected range too, not just the ideal
  // outputs.
  EXPECT_EQ(convert_xyz()[2], Adc::count_for(1.65 + k.sens));
}

INSTANTIATE_TEST_SUITE_P(Levels, Mma7361Range,
                         ::testing::Values(RangeCase{true, false, 0.800}, RangeCase{true, true, 0.206},
                                           RangeCase{false, true, 0.800} /* input: the part's own default */,
                                           RangeCase{false, false, 0.800}),
                         [](const ::testing::TestParamInfo<RangeCase> &info) {
                           // Gives names such as output_high; GoogleTest requires them to be
                           // unique within the suite.
                           return std::string(info.param.output ? "output" : "input") +
                                  (info.param.high ? "_high" : "_low");
                         });

TEST(Mma7361Outputs, ClampAtTheRails) {
  Mma7361 sensor(chip(), 1, 0.0);
  // Unclamped, X would be 1.65 + 2.4 = 4.05 V and Y 1.65 - 2.4 = -0.75 V.
  sensor.set({3.0, -3.0, 0.0});
  EXPECT_DOUBLE_EQ(sensor.ideal_output(0, chip().now()), 3.3);
  EXPECT_DOUBLE_EQ(sensor.ideal_output(1, chip().now()), 0.0);
  EXPECT_EQ(convert_xyz(), (std::vector<std::uint32_t>{4095, 0, 2048}));
}

TEST(Mma7361Stimulus, HoldsStepsAndRampsOverVirtualTime) {
  Mma7361 sensor(chip(), 1, 0.0);
  sensor.hold(10 * kMs, {0.2, 0, 1});
  sensor.ramp(20 * kMs, 30 * kMs, {1.2, 0, 0});
  EXPECT_EQ(sensor.acceleration_at(0), Acceleration::rest());
  EXPECT_EQ(sensor.acceleration_at(10 * kMs - 1), Acceleration::rest());
  EXPECT_EQ(sensor.acceleration_at(10 * kMs), (Acceleration{0.2, 0, 1}));
  EXPECT_EQ(sensor.acceleration_at(20 * kMs), (Acceleration{0.2, 0, 1}));
  // Halfway through the ramp: x is 0.2 + 0.5 * 1.0 = 0.7 and z has fallen from 1 to 0.5.
  const Acceleration mid = sensor.acceleration_at(25 * kMs);
  EXPECT_DOUBLE_EQ(mid.x, 0.7);
  EXPECT_DOUBLE_EQ(mid.z, 0.5);
  EXPECT_EQ(sensor.acceleration_at(30 * kMs), (Acceleration{1.2, 0, 0}));
  EXPECT_EQ(sensor.acceleration_at(1 * kSec), (Acceleration{1.2, 0, 0}));

  // A later command replaces what was planned from its time on; a ramp
  // starts from wherever the plan stands then.
  sensor.ramp(25 * kMs, 35 * kMs, {0, 0, 1});
  // The new ramp starts at 25 ms from x = 0.7, so halfway to 0 it stands at 0.35.
  EXPECT_DOUBLE_EQ(sensor.acceleration_at(30 * kMs).x, 0.35);
  EXPECT_EQ(sensor.acceleration_at(40 * kMs), Acceleration::rest());

  // The outputs follow the plan at the sampling instants.
  chip().run_for(12 * kMs);
  // Conversion starts a little after 12 ms, inside the 0.2 g hold that lasts until 20 ms.
  EXPECT_EQ(convert_xyz()[0], Adc::count_for(1.65 + 0.2 * 0.8));
}

TEST(Mma7361Stimulus, RejectsThePastAndBackwardRamps) {
  Mma7361 sensor(chip(), 1, 0.0);
  chip().run_for(5 * kMs);
  EXPECT_THROW(sensor.hold(1 * kMs, Acceleration::rest()), std::invalid_argument);
  // The start, 8 ms, is still ahead of the clock at 5 ms, so only the end before the start can be
  // the reason to throw.
  EXPECT_THROW(sensor.ramp(8 * kMs, 6 * kMs, Acceleration::rest()), std::invalid_argument);
}

TEST(Mma7361Stimulus, TiltAboutYMovesGravityFromZToX) {
  const Acceleration a = Acceleration::tilted(0, 30);
  EXPECT_NEAR(a.x, 0.5, 1e-12);
  EXPECT_NEAR(a.y, 0.0, 1e-12);
  EXPECT_NEAR(a.z, std::sqrt(3.0) / 2, 1e-12);
  // The first angle turns gravity towards negative Y, the second towards positive X.
  const Acceleration b = Acceleration::tilted(90, 0);
  EXPECT_NEAR(b.y, -1.0, 1e-12);
  EXPECT_NEAR(b.z, 0.0, 1e-12);
}

// ---- Noise ----

namespace {
// Converts X n times at rest and returns the raw counts. The sensor lives only for this call, so
// it is gone before a caller resets the chip.
std::vector<double> sample_noise(std::uint64_t seed, double rms, int n) {
  Mma7361 sensor(chip(), seed, rms);
  std::vector<double> v;
  chip().adc().set_input(5, {});  // untouched: the sensor owns 0..2 only
  RunResult r = chip().run_code(
      [&] {
        SystemInit();
        LPC_SC->PCONP |= 1u << 12;
        LPC_PINCON->PINSEL1 = 0x00154000;
        for (int i = 0; i < n; ++i) {
          // Divider 0 makes each conversion shorter than in convert_xyz, which helps thousands of
          // them fit in the 1 s limit.
          LPC_ADC->ADCR = (0u << 8) | (1u << 21) | 1u | (1u << 24);
          std::uint32_t d;
          do {
            d = LPC_ADC->ADDR0;
          } while ((d & (1u << 31)) == 0);
          v.push_back(static_cast<double>((d >> 4) & 0xFFF));
        }
      },
      1 * kSec);
  EXPECT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  return v;
}
}  // namespace

TEST(Mma7361Noise, IsGaussianOfTheGivenRmsAroundTheOutput) {
  // 10 mV rms on X at rest: about 12.4 counts around 2047.5.
  const std::vector<double> v = sample_noise(1234, 0.010, 4000);
  double sum = 0, sq = 0;
  for (double c : v) sum += c;
  const double mean = sum / v.size();
  int within_one_sigma = 0;
  const double sigma_counts = 0.010 / 3.3 * 4095;
  for (double c : v) {
    sq += (c - mean) * (c - mean);
    // Counts are whole, so only 2036 to 2059 qualify and the expected share is nearer 0.67 than
    // 0.683; the 0.04 tolerance covers this.
    if (std::fabs(c - 2047.5) <= sigma_counts) ++within_one_sigma;
  }
  const double rms = std::sqrt(sq / v.size());
  // The mean of 4000 samples scatters by about 12.4 / sqrt(4000) = 0.2 counts, so a tolerance of
  // 1.0 leaves ample room.
  EXPECT_NEAR(mean, 2047.5, 1.0);
  EXPECT_NEAR(rms, sigma_counts, 0.1 * sigma_counts);
  EXPECT_NEAR(within_one_sigma / 4000.0, 0.683, 0.04) << "a normal distribution's share within one sigma";
}

TEST(Mma7361Noise, TheSameSeedGivesTheSameSamplesAndAnotherSeedOthers) {
  const std::vector<double> a = sample_noise(77, 0.003, 200);
  // Every run starts from a fresh chip, so the seed is the only input that differs between them.
  Chip::reset();
  const std::vector<double> b = sample_noise(77, 0.003, 200);
  Chip::reset();
  const std::vector<double> other = sample_noise(78, 0.003, 200);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
}

TEST(Mma7361Attach, ADestroyedSensorLeavesItsInputsUnconnected) {
  { Mma7361 sensor(chip(), 1, 0.0); }
  // With the sensor still attached this would read 2048, 2048, 3040.
  EXPECT_EQ(convert_xyz(), (std::vector<std::uint32_t>{0, 0, 0}));
}
