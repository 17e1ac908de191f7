// SPDX-License-Identifier: MIT
// The tilt-detection task: the movement band, the rest band that re-arms
// the detector, the cycle of states, and one step per movement, observed on
// the LEDs and on the module link of the whole node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main.h"
#include "node_fixture.h"

using namespace vaivel::sim;
using namespace vaivel::sim::testing;

namespace {

// The flash of start-up: every pattern before the first change of state.
constexpr std::size_t kFlashChanges = 8;

std::vector<std::string> after_flash(const NodeUnderTest &n) {
  auto p = n.patterns();
  EXPECT_GE(p.size(), kFlashChanges);
  return {p.begin() + static_cast<long>(std::min(p.size(), kFlashChanges)), p.end()};
}

// The states the node published, in order ("set o d VVL01LEDn<" commands).
std::vector<std::string> published(const NodeUnderTest &n) {
  std::vector<std::string> out;
  const std::string prefix = std::string("set o d ") + Node::group_tag() + "01LED";
  for (const auto &c : n.command_texts()) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
  }
  return out;
}

std::vector<std::string> published_states(const NodeUnderTest &n) {
  std::vector<std::string> out;
  for (const auto &s : published(n))
    if (s != "0<") out.push_back(s);
  return out;
}

}  // namespace

// ---- The tests the task applies to each reading ----

struct BandCase {
  float x, y, z;
  uint32_t moved;
};

void PrintTo(const BandCase &c, std::ostream *os) { *os << "(" << c.x << ", " << c.y << ", " << c.z << ")"; }

class MovementBand : public ::testing::TestWithParam<BandCase> {};

TEST_P(MovementBand, IsStrictlyMoreThanOneHundredCountsOnAnyAxis) {
  const BandCase c = GetParam();
  A_Reg r{};
  r.Lectura_X = c.x;
  r.Lectura_Y = c.y;
  r.Lectura_Z = c.z;
  EXPECT_EQ(Hay_Movimiento(&r, 1000.0f, 2000.0f, 1500.0f), c.moved) << c.x << " " << c.y << " " << c.z;
}

INSTANTIATE_TEST_SUITE_P(RestAt1000_2000_1500, MovementBand,
                         ::testing::Values(BandCase{1000, 2000, 1500, 0}, BandCase{1100, 2000, 1500, 0},
                                           BandCase{1100.5f, 2000, 1500, 1}, BandCase{900, 2000, 1500, 0},
                                           BandCase{899.5f, 2000, 1500, 1}, BandCase{1000, 2100, 1500, 0},
                                           BandCase{1000, 2100.5f, 1500, 1}, BandCase{1000, 1899.5f, 1500, 1},
                                           BandCase{1000, 2000, 1600, 0}, BandCase{1000, 2000, 1600.5f, 1},
                                           BandCase{1000, 2000, 1399.5f, 1}, BandCase{1099, 2099, 1599, 0}));

TEST(RestBand, IsStrictlyWithinTenCountsOfTheRestY) {
  EXPECT_EQ(Y_En_Reposo(2000.0f, 2000.0f), 1u);
  EXPECT_EQ(Y_En_Reposo(2009.5f, 2000.0f), 1u);
  EXPECT_EQ(Y_En_Reposo(1990.5f, 2000.0f), 1u);
  EXPECT_EQ(Y_En_Reposo(2010.0f, 2000.0f), 0u);
  EXPECT_EQ(Y_En_Reposo(1990.0f, 2000.0f), 0u);
  EXPECT_EQ(Y_En_Reposo(2015.0f, 2000.0f), 0u);
}

TEST(StateCycle, StepsOneToFiveAndFiveToOneAndLeavesOtherValues) {
  const int cases[][2] = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 1}, {0, 0}, {6, 6}, {9, 9}, {-1, -1}};
  for (const auto &c : cases) EXPECT_EQ(Siguiente_Estado(c[0]), c[1]) << c[0];
}

// ---- On the node ----
//
// The node rests with its outputs at exact ADC counts (2000, 2000, 3000),
// noise-free, so every averaged reading is an exact count.

struct EdgeCase {
  const char *name;
  double dx, dy, dz;
  bool steps;
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class TiltEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(TiltEdge, StepsOnlyBeyondOneHundredCountsOnAnyAxis) {
  const EdgeCase c = GetParam();
  NodeUnderTest n;
  n.rest_at_counts(2000, 2000, 3000);
  n.offset_counts(5 * kSec, c.dx, c.dy, c.dz);
  n.offset_counts(6500 * kMs, 0, 0, 0);
  n.run_until(9 * kSec);

  if (c.steps) {
    EXPECT_EQ(after_flash(n), std::vector<std::string>{"1000"}) << "from state 5 one step is state 1";
    EXPECT_EQ(published_states(n), std::vector<std::string>{"1<"});
  } else {
    EXPECT_TRUE(after_flash(n).empty());
    EXPECT_TRUE(published_states(n).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Axes, TiltEdge,
    ::testing::Values(EdgeCase{"XPlus100", 100, 0, 0, false}, EdgeCase{"XPlus101", 101, 0, 0, true},
                      EdgeCase{"XMinus100", -100, 0, 0, false}, EdgeCase{"XMinus101", -101, 0, 0, true},
                      EdgeCase{"YPlus100", 0, 100, 0, false}, EdgeCase{"YPlus101", 0, 101, 0, true},
                      EdgeCase{"YMinus101", 0, -101, 0, true}, EdgeCase{"ZPlus100", 0, 0, 100, false},
                      EdgeCase{"ZPlus101", 0, 0, 101, true}, EdgeCase{"ZMinus100", 0, 0, -100, false},
                      EdgeCase{"ZMinus101", 0, 0, -101, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Tilt, SixMovementsCycleThroughEveryStateSwitchingTheLedsInMaskOrder) {
  NodeUnderTest n;
  n.rest_at_counts(2000, 2000, 3000);
  for (int i = 0; i < 6; ++i) {
    const Time t = (5 + 3 * i) * kSec;
    n.offset_counts(t, 300, 0, 0);
    n.offset_counts(t + kSec, 0, 0, 0);
  }
  n.run_until(25 * kSec);

  // Each change switches LED1, LED2, LED3, LED4 in this order, so a lit LED
  // below the new one goes dark before the new one lights.
  const std::vector<std::string> expected = {"1000", "0000", "0100", "0000", "0010", "0000", "0001", "0000", "1000"};
  EXPECT_EQ(after_flash(n), expected);
  EXPECT_EQ(published_states(n), (std::vector<std::string>{"1<", "2<", "3<", "4<", "5<", "1<"}));
}

TEST(Tilt, AMovementHeldAcrossTenPassesStepsOnce) {
  NodeUnderTest n;
  n.rest_at_counts(2000, 2000, 3000);
  n.offset_counts(5 * kSec, 0, -250, 0);
  n.offset_counts(11 * kSec, 0, 0, 0);
  n.offset_counts(13 * kSec, 0, -250, 0);  // a second movement, once back at rest
  n.offset_counts(14 * kSec, 0, 0, 0);
  n.run_until(17 * kSec);

  std::size_t passes_held = 0;
  for (const auto &l : n.console()) passes_held += l.text == kLoopA && l.t > 5 * kSec && l.t < 11 * kSec;
  EXPECT_GE(passes_held, 10u);
  EXPECT_EQ(after_flash(n), (std::vector<std::string>{"1000", "0000", "0100"}));
  EXPECT_EQ(published_states(n), (std::vector<std::string>{"1<", "2<"}));
}

// After a movement the node comes back with X and Z inside the movement band
// but away from rest, and Y `dy` counts from its rest value; then it moves
// again.
struct RearmCase {
  const char *name;
  double dy;
  bool rearmed;
};

void PrintTo(const RearmCase &c, std::ostream *os) { *os << c.name; }

class Rearm : public ::testing::TestWithParam<RearmCase> {};

TEST_P(Rearm, NeedsYStrictlyWithinTenCountsOfRest) {
  const RearmCase c = GetParam();
  NodeUnderTest n;
  n.rest_at_counts(2000, 2000, 3000);
  n.offset_counts(5 * kSec, 200, 0, 0);
  n.offset_counts(6 * kSec, 60, c.dy, -60);
  n.offset_counts(9 * kSec, 0, 0, 200);
  n.offset_counts(10 * kSec, 60, c.dy, -60);
  n.run_until(13 * kSec);

  if (c.rearmed) {
    EXPECT_EQ(published_states(n), (std::vector<std::string>{"1<", "2<"}));
    EXPECT_EQ(n.node().led_pattern(), "0100");
  } else {
    EXPECT_EQ(published_states(n), std::vector<std::string>{"1<"}) << "still disarmed: the second movement is lost";
    EXPECT_EQ(n.node().led_pattern(), "1000");
  }
}

INSTANTIATE_TEST_SUITE_P(YOffsets, Rearm,
                         ::testing::Values(RearmCase{"YPlus9", 9, true}, RearmCase{"YMinus9", -9, true},
                                           RearmCase{"YPlus10", 10, false}, RearmCase{"YMinus10", -10, false},
                                           RearmCase{"YPlus15", 15, false}),
                         [](const auto &info) { return std::string(info.param.name); });
