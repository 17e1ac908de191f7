// SPDX-License-Identifier: MIT
// The accelerometer module on the virtual chip, with the MMA7361 model on
// AD0.0..AD0.2 and P0.18: start-up writes and calibration, averaged readings,
// values in g and angles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "bus_access.h"
#include "acelerometro.h"
#include "adc.h"
#include "chip.h"
#include "chip/adc.h"
#include "chip/gpio.h"
#include "lpc17xx.h"
#include "mma7361.h"
#include "system_lpc17xx.h"

using vaivel::sim::Access;
using vaivel::sim::Acceleration;
using vaivel::sim::Adc;
using vaivel::sim::chip;
using vaivel::sim::kMs;
using vaivel::sim::kSec;
using vaivel::sim::Mma7361;
using vaivel::sim::RunResult;
using vaivel::sim::StopReason;
using vaivel::sim::Time;

using vaivel::test::show;

namespace {

constexpr double kPi = std::numbers::pi;

RunResult run_firmware(const std::function<void()> &body, Time limit = 2 * kSec) {
  return chip().run_code(
      [&] {
        SystemInit();
        body();
      },
      limit);
}

// Covers all nine values. A zero length would give 0/0, and a quotient slightly beyond ±1 would
// take the arc cosine out of its domain; both would appear here as NaN.
void expect_no_nan(const A_Reg &d) {
  const float f[] = {d.Lectura_X,   d.Lectura_Y,   d.Lectura_Z, d.Procesado_X, d.Procesado_Y,
                     d.Procesado_Z, d.Angulo_X, d.Angulo_Y,  d.Angulo_Z};
  for (float v : f) EXPECT_FALSE(std::isnan(v));
}

// The inverse of the conversion: count 0 is 0 V and count 4095 the full reference, so an input set
// to this voltage should read back as the same count.
double volts_for(std::uint32_t count) { return count * Adc::kVref / 4095.0; }

}  // namespace

// ---- Inicia_Acelerometro ----

class IniciaAcelerometro : public ::testing::TestWithParam<int> {};

TEST_P(IniciaAcelerometro, SetsUpTheLinesInOrderSelectsTheRangeAndCalibrates) {
  const int res = GetParam();
  // Zero selects the narrow range, anything else the wide one. The instances include -1 and 5 so
  // that a comparison with 1 alone would fail.
  const bool high = res != 0;
  auto &c = chip();
  Mma7361 sensor(c, 1, 0.0);
  c.bus().record(true);
  std::uint32_t result = 0;
  std::size_t mark = 0;
  Time begun = 0, ended = 0;
  RunResult r = run_firmware([&] {
    // Taken inside the firmware after SystemInit(), so that the register accesses of the clock
    // set-up stay out of the comparison.
    mark = c.bus().log().size();
    begun = c.now();
    result = Inicia_Acelerometro(res);
    ended = c.now();
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(Resolucion, res);

  // Everything before the first sample (its first access is to PCONP).
  std::vector<std::string> setup;
  for (std::size_t i = mark; i < c.bus().log().size(); ++i) {
    const Access &a = c.bus().log()[i];
    if (std::string(a.block) == "SC") break;
    setup.push_back(show(a));
  }
  // PINMODE1 has two bits per pin from P0.16 on, and the value 2 switches off both pull resistors.
  // The steps add 0x20 for P0.18, 0x200000 for P0.26 and 0x800 for P0.21. Bit 18 of FIODIR then
  // makes the range pin an output before its level is written.
  const std::vector<std::string> expected = {
      "R PINCON.PINSEL1=0x0",  "W PINCON.PINSEL1=0x0",       "R PINCON.PINMODE1=0x0",
      "W PINCON.PINMODE1=0x20", "R PINCON.PINMODE1=0x20",    "W PINCON.PINMODE1=0x200020",
      "R PINCON.PINMODE1=0x200020", "W PINCON.PINMODE1=0x200820", "R GPIO0.FIODIR=0x0",
      "W GPIO0.FIODIR=0x40000",
      high ? "W GPIO0.FIOSET=0x40000" : "W GPIO0.FIOCLR=0x40000",
  };
  EXPECT_EQ(setup, expected);

  EXPECT_TRUE(c.gpio0().is_output(18));
  EXPECT_EQ(c.gpio0().level(18), high);
  EXPECT_EQ(sensor.high_range(), high);
  EXPECT_EQ(c.adc().conversions(), 3000u) << "1000 samples of three inputs";
  EXPECT_EQ(sensor.samples(), 3000u);
  std::printf("Inicia_Acelerometro(%d): %.3f ms\n", res, (ended - begun) / 1e6);
  // At 65 µs a conversion, 3000 of them take 195 ms, which is the lower bound; the margin above it
  // is for the code around them.
  EXPECT_GT(ended - begun, 195 * kMs);
  EXPECT_LT(ended - begun, 200 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Ranges, IniciaAcelerometro, ::testing::Values(0, 1, -1, 5));

TEST(IniciaAcelerometro, PinselClearsOnlyTheThreeSensorLinePins) {
  auto &c = chip();
  Mma7361 sensor(c, 1, 0.0);
  std::uint32_t pinsel1 = 0;
  RunResult r = run_firmware([&] {
    // Starting from all ones makes each cleared bit visible. Recording begins after this write, so
    // the first PINSEL1 write in the log is the one made by Inicia_Acelerometro.
    LPC_PINCON->PINSEL1 = 0xFFFFFFFF;
    c.bus().record(true);
    Inicia_Acelerometro(0);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  for (const Access &a : c.bus().log()) {
    if (a.write && std::string(a.reg) == "PINSEL1") {
      pinsel1 = a.value;
      break;
    }
  }
  // Two bits per pin from P0.16 on: clearing 0x30, 0xC00 and 0x300000 from all ones leaves this
  // value.
  EXPECT_EQ(pinsel1, 0xFFCFF3CFu) << "P0.18, P0.21 and P0.26 to GPIO, nothing else";
}

// ---- Calibracion ----

TEST(Calibracion, EveryOffsetIsTheZeroGCountOfItsAxis) {
  struct Case {
    int res;
    double sens;  // V/g
  };
  for (const Case k : {Case{0, 0.800}, Case{1, 0.206}}) {
    SCOPED_TRACE(k.res);
    // Each case needs a chip in its reset state. The reset comes before the sensor is built, and
    // the sensor of the previous case is gone by then because it lives inside the loop body.
    vaivel::sim::Chip::reset();
    auto &c = chip();
    Mma7361 sensor(c, 1, 0.0);
    RunResult r = run_firmware([&] { Inicia_Acelerometro(k.res); });
    ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
    // Lying flat, Z reads the zero-g voltage plus one g. For the narrow range that is 2.45 V, or
    // 3040 counts; less 992.73 counts per g, the offset is 2047.27. X and Y sit at 1.65 V, which
    // is 2047.5 and rounds to 2048.
    const double z_rest = std::round((1.65 + k.sens) / 3.3 * 4095);
    EXPECT_EQ(offset_X, 2048.0f);
    EXPECT_EQ(offset_Y, 2048.0f);
    EXPECT_EQ(offset_Z, static_cast<float>(z_rest - k.sens * 4095 / 3.3)) << "Z mean less one g in counts";
  }
}

TEST(Calibracion, ACountOfZeroOrLessTakesNothingAndKeepsTheOffsets) {
  auto &c = chip();
  c.adc().set_voltage(0, 1.0);
  // Three different values that no calibration would leave behind, so an overwritten or swapped
  // offset shows. The 1 V on the first input would likewise change a mean if a sample were taken.
  offset_X = 11;
  offset_Y = 22;
  offset_Z = 33;
  RunResult r = run_firmware([&] {
    Calibracion(0);
    Calibracion(-7);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(c.adc().conversions(), 0u);
  EXPECT_EQ(offset_X, 11.0f);
  EXPECT_EQ(offset_Y, 22.0f);
  EXPECT_EQ(offset_Z, 33.0f);
}

// ---- Read_Acelerometro: samples and means ----

TEST(ReadAcelerometro, ConstantInputsGiveExactlyThoseMeans) {
  auto &c = chip();
  c.adc().set_voltage(0, volts_for(1000));
  c.adc().set_voltage(1, volts_for(2000));
  c.adc().set_voltage(2, volts_for(3000));
  A_Reg d{};
  RunResult r = run_firmware([&] { Read_Acelerometro(37, &d); });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(d.Lectura_X, 1000.0f);
  EXPECT_EQ(d.Lectura_Y, 2000.0f);
  EXPECT_EQ(d.Lectura_Z, 3000.0f);
  EXPECT_EQ(x, 1000.0f);
  EXPECT_EQ(y, 2000.0f);
  EXPECT_EQ(z, 3000.0f);
  EXPECT_EQ(c.adc().conversions(), 3u * 37);
}

TEST(ReadAcelerometro, MeansAreSinglePrecisionSumsDividedByTheCount) {
  // Alternating 1000 and 1001 on X: the mean of three samples is 3001 / 3 in
  // single precision.
  auto &c = chip();
  int n = 0;
  // The counter moves on with each reading of the input, giving 1000, 1001, 1000 for the three
  // samples.
  c.adc().set_input(0, [&](Time) { return volts_for(1000 + (n++ % 2)); });
  A_Reg d{};
  RunResult r = run_firmware([&] { Read_Acelerometro(3, &d); });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(d.Lectura_X, 3001.0f / 3.0f);
}

TEST(ReadAcelerometro, ZeroTakesOneSampleAndANegativeCountNone) {
  auto &c = chip();
  c.adc().set_voltage(0, volts_for(1500));
  A_Reg one{}, none{};
  std::uint64_t after_zero = 0;
  RunResult r = run_firmware([&] {
    Read_Acelerometro(0, &one);
    // Read between the two calls, so that the conversions of the zero count can be told apart from
    // those of the negative one.
    after_zero = c.adc().conversions();
    Read_Acelerometro(-4, &none);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(after_zero, 3u);
  EXPECT_EQ(one.Lectura_X, 1500.0f);
  EXPECT_EQ(c.adc().conversions(), 3u) << "the negative count took nothing";
  EXPECT_EQ(none.Lectura_X, 0.0f);
  EXPECT_EQ(none.Lectura_Y, 0.0f);
  EXPECT_EQ(none.Lectura_Z, 0.0f);
  expect_no_nan(none);
}

TEST(ReadAcelerometro, AHundredSamplesTakeAboutTwentyMilliseconds) {
  auto &c = chip();
  Mma7361 sensor(c, 7);
  A_Reg d{};
  Time begun = 0, ended = 0;
  RunResult r = run_firmware([&] {
    begun = c.now();
    Read_Acelerometro(100, &d);
    ended = c.now();
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  std::printf("Read_Acelerometro(100): %.3f ms\n", (ended - begun) / 1e6);
  // 100 samples of three inputs are 300 conversions of 65 µs, or 19.5 ms.
  EXPECT_GT(ended - begun, 19500 * vaivel::sim::kUs);
  EXPECT_LT(ended - begun, 20 * kMs);
}

// ---- Values in g and angles ----

class AtRest : public ::testing::TestWithParam<int> {};

TEST_P(AtRest, FlatGivesOneGOnZAndTheAxesSquareToIt) {
  auto &c = chip();
  Mma7361 sensor(c, 42);  // a few millivolts of noise
  A_Reg d{};
  RunResult r = run_firmware([&] {
    Inicia_Acelerometro(GetParam());
    Read_Acelerometro(100, &d);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_NEAR(d.Procesado_X, 0.0, 0.01);
  EXPECT_NEAR(d.Procesado_Y, 0.0, 0.01);
  EXPECT_NEAR(d.Procesado_Z, 1.0, 0.01);
  EXPECT_NEAR(d.Angulo_X, kPi / 2, 0.02);
  EXPECT_NEAR(d.Angulo_Y, kPi / 2, 0.02);
  // The tightest of these checks, as the arc cosine is steep near 1: 0.01 g on both X and Y
  // already tilts the vector by about 0.014 rad.
  EXPECT_NEAR(d.Angulo_Z, 0.0, 0.02);
  expect_no_nan(d);
}

INSTANTIATE_TEST_SUITE_P(Ranges, AtRest, ::testing::Values(0, 1));

TEST(AtRest, WithoutNoiseTheValuesAreExact) {
  auto &c = chip();
  Mma7361 sensor(c, 1, 0.0);
  A_Reg d{};
  RunResult r = run_firmware([&] {
    Inicia_Acelerometro(0);
    Read_Acelerometro(10, &d);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(d.Lectura_X, 2048.0f);
  EXPECT_EQ(d.Lectura_Y, 2048.0f);
  EXPECT_EQ(d.Lectura_Z, 3040.0f);
  EXPECT_EQ(d.Procesado_X, 0.0f);
  EXPECT_EQ(d.Procesado_Y, 0.0f);
  // The offset is stored in single precision, so one g is met only to within rounding, whereas X
  // and Y equal their offsets and give exactly 0.
  EXPECT_NEAR(d.Procesado_Z, 1.0f, 1e-6);
  EXPECT_EQ(d.Angulo_X, static_cast<float>(kPi / 2));
  EXPECT_EQ(d.Angulo_Y, static_cast<float>(kPi / 2));
  EXPECT_EQ(d.Angulo_Z, 0.0f) << "Z alone: its quotient is exactly 1";
}

class Tilted : public ::testing::TestWithParam<int> {};

TEST_P(Tilted, ThirtyDegreesAboutYPutsSinThirtyOnX) {
  auto &c = chip();
  Mma7361 sensor(c, 9);
  A_Reg d{};
  RunResult r = run_firmware([&] {
    Inicia_Acelerometro(GetParam());  // calibrated flat
    // Tilted only after calibration. Had the sensor been tilted before, its offsets would have
    // absorbed the 0.5 g and X would read 0.
    sensor.set(Acceleration::tilted(0, 30));
    Read_Acelerometro(100, &d);
  });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  // One count is about 0.001 g in the narrow range but 0.004 g in the wide one, hence the looser
  // tolerance.
  const double tol = GetParam() == 0 ? 0.005 : 0.01;
  EXPECT_NEAR(d.Procesado_X, 0.5, tol);
  EXPECT_NEAR(d.Procesado_Y, 0.0, tol);
  EXPECT_NEAR(d.Procesado_Z, std::cos(kPi / 6), tol);
  EXPECT_NEAR(d.Angulo_X, kPi / 3, 2 * tol);
  EXPECT_NEAR(d.Angulo_Y, kPi / 2, 2 * tol);
  EXPECT_NEAR(d.Angulo_Z, kPi / 6, 2 * tol);
  // Half a g is about 496 counts in the narrow range and 128 in the wide one, compared here with
  // limits of 400 and 100.
  EXPECT_GT(d.Lectura_X, 2048.0f + 400 * (GetParam() == 0 ? 1 : 0.25f)) << "the raw counts moved too";
}

INSTANTIATE_TEST_SUITE_P(Ranges, Tilted, ::testing::Values(0, 1));

TEST(ReadAcelerometro, NoAccelerationGivesRightAnglesAndNoNan) {
  // Before calibration the offsets are 0; with nothing on the inputs every
  // mean is 0, so is every value in g, and R is 0.
  A_Reg d{};
  RunResult r = run_firmware([&] { Read_Acelerometro(5, &d); });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(d.Procesado_X, 0.0f);
  EXPECT_EQ(d.Procesado_Y, 0.0f);
  EXPECT_EQ(d.Procesado_Z, 0.0f);
  EXPECT_EQ(d.Angulo_X, static_cast<float>(kPi / 2));
  EXPECT_EQ(d.Angulo_Y, static_cast<float>(kPi / 2));
  // With R at 0 the quotients would be 0/0. The expected angle is the arc cosine of 0 on all three
  // axes, Z included.
  EXPECT_EQ(d.Angulo_Z, static_cast<float>(kPi / 2));
  expect_no_nan(d);
}

// ---- Precision of the chain ----

// Means and offsets set directly, one sample of fixed counts. The values in
// g follow from the counts (checked against the exact figure); the length R
// is the single-precision sum of single-precision squares with a
// double-precision root, and each angle the arc cosine, in double precision,
// of a single-precision quotient. The cases are ones where summing in double
// precision or dividing in double precision moves an angle by one place of
// its last digit, so the angles must match to the bit.
struct ChainCase {
  const char *name;
  int res;
  std::uint32_t cx, cy, cz;
  float ox, oy, oz;
};

void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, ValuesInGFromTheCountsAndAnglesToTheBit) {
  const ChainCase &k = GetParam();
  auto &c = chip();
  c.adc().set_voltage(0, volts_for(k.cx));
  c.adc().set_voltage(1, volts_for(k.cy));
  c.adc().set_voltage(2, volts_for(k.cz));
  // Range and offsets are written straight to the driver's globals. Inicia_Acelerometro is not
  // called, because its calibration would replace them.
  Resolucion = k.res;
  offset_X = k.ox;
  offset_Y = k.oy;
  offset_Z = k.oz;
  A_Reg d{};
  RunResult r = run_firmware([&] { Read_Acelerometro(1, &d); });
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  // The counts must come through the voltage conversion unchanged. These are ASSERTs because the
  // bit-exact comparisons below mean nothing for other counts.
  ASSERT_EQ(d.Lectura_X, static_cast<float>(k.cx));
  ASSERT_EQ(d.Lectura_Y, static_cast<float>(k.cy));
  ASSERT_EQ(d.Lectura_Z, static_cast<float>(k.cz));

  // Counts per g: the range's sensitivity in V/g times 4095 / 3.3.
  const double per_g = (k.res == 0 ? 0.800 : 0.206) * 4095.0 / 3.3;
  EXPECT_NEAR(d.Procesado_X, (k.cx - static_cast<double>(k.ox)) / per_g, 1e-6);
  EXPECT_NEAR(d.Procesado_Y, (k.cy - static_cast<double>(k.oy)) / per_g, 1e-6);
  EXPECT_NEAR(d.Procesado_Z, (k.cz - static_cast<double>(k.oz)) / per_g, 1e-6);

  // The angles are recomputed from the driver's own g values, so a rounding difference in those
  // cannot be mistaken for one in the angles.
  const float X = d.Procesado_X, Y = d.Procesado_Y, Z = d.Procesado_Z;
  // The order of the additions matters: single-precision sums are not associative, and another
  // grouping can change the last bit.
  const float sum = (X * X + Y * Y) + Z * Z;
  const float R = static_cast<float>(std::sqrt(static_cast<double>(sum)));
  const float qx = X / R, qy = Y / R, qz = Z / R;
  EXPECT_EQ(d.Angulo_X, static_cast<float>(std::acos(static_cast<double>(qx))));
  EXPECT_EQ(d.Angulo_Y, static_cast<float>(std::acos(static_cast<double>(qy))));
  EXPECT_EQ(d.Angulo_Z, static_cast<float>(std::acos(static_cast<double>(qz))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Chain,
    ::testing::Values(
        // Summed in double precision, Angulo_X would differ in its last place.
        ChainCase{"SumOfSquaresInSinglePrecision", 0, 0, 91, 3000, 2048.0f, 2048.0f, 2047.27f},
        // Divided in double precision, Angulo_X would differ in its last place.
        ChainCase{"QuotientInSinglePrecision", 0, 0, 26, 3000, 2048.0f, 2048.0f, 2047.27f},
        // Any range selector but 0 is the +-6 g range: 206 mV/g, also for -1.
        ChainCase{"NegativeSelectorIsTheWideRange", -1, 2304, 2048, 2048, 2048.0f, 2048.0f, 2048.0f},
        ChainCase{"WideRange", 5, 1800, 2300, 3100, 2048.0f, 2048.0f, 2047.27f}),
    [](const auto &info) { return std::string(info.param.name); });
