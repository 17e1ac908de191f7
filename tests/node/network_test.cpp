// The network task: a peer's state adopted and shown without being
// published again, a peer's state that arrives while a local change waits,
// and beacons that carry no state of the cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_fixture.h"

using namespace vaivel::sim;
using namespace vaivel::sim::testing;

namespace {

const std::string kTag = Node::group_tag();

// LED changes from `from` on.
std::vector<std::string> patterns_from(const NodeUnderTest &n, Time from) {
  std::vector<std::string> out;
  for (const auto &l : n.leds())
    if (l.t >= from) out.push_back(l.text);
  return out;
}

// The states published (withdrawals left out).
std::vector<std::string> published_states(const NodeUnderTest &n) {
  std::vector<std::string> out;
  const std::string prefix = "set o d " + kTag + "01LED";
  for (const auto &c : n.command_texts()) {
    if (c.rfind(prefix, 0) == 0 && c != prefix + "0<") out.push_back(c.substr(prefix.size()));
  }
  return out;
}

Time first_pattern(const NodeUnderTest &n, const std::string &p, Time from) {
  for (const auto &l : n.leds())
    if (l.t >= from && l.text == p) return l.t;
  return kNever;
}

// The start-up flash is over by 4.5 s.
constexpr Time kAfterFlash = 4500 * kMs;

}  // namespace

TEST(Network, APeersStateIsShownNotPublishedAndATiltStepsOnFromIt) {
  NodeUnderTest n;
  n.node().receive_beacon(5500 * kMs, kTag + "01LED4<");
  n.node().tilt(9 * kSec, Axis::Y, -0.4, 1500 * kMs);
  n.run_until(13 * kSec);

  const Time shown = first_pattern(n, "0001", kAfterFlash);
  ASSERT_NE(shown, kNever) << "the peer's state 4 lights LED4";
  EXPECT_LT(shown, 5500 * kMs + 1100 * kMs) << "within the beacon read and the next pass";
  // From state 4 the movement steps to 5: LED4 goes dark, and only the local
  // state is published.
  EXPECT_EQ(patterns_from(n, kAfterFlash), (std::vector<std::string>{"0001", "0000"}));
  EXPECT_EQ(published_states(n), std::vector<std::string>{"5<"});
}

// The local change is posted while the network task waits for beacons with
// the control mutex held; the peer's beacon arrives in that same read. The
// peer's state is posted once the LED task has taken the local change, so
// the LEDs end on the peer's state, and a later movement steps on from it.
TEST(Network, APeersStateArrivingWhileALocalChangeWaitsEndsOnTheLeds) {
  NodeUnderTest n;
  n.node().tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
  n.node().receive_beacon(5800 * kMs, kTag + "01LED4<");
  n.node().tilt(10 * kSec, Axis::X, 0.5, 1500 * kMs);
  n.run_until(14 * kSec);

  const Time local_shown = first_pattern(n, "1000", kAfterFlash);
  ASSERT_NE(local_shown, kNever);
  EXPECT_GT(local_shown, 5800 * kMs) << "the local change was still waiting when the beacon came";
  const Time peer_shown = first_pattern(n, "0001", local_shown);
  ASSERT_NE(peer_shown, kNever) << "the peer's state reaches the LEDs";
  EXPECT_LT(peer_shown, 10 * kSec);
  EXPECT_EQ(patterns_from(n, kAfterFlash), (std::vector<std::string>{"1000", "0000", "0001", "0000"}));
  EXPECT_EQ(published_states(n), (std::vector<std::string>{"1<", "5<"}));
}

struct Beacon {
  const char *name;
  const char *text;  // after the tag and device number
  const char *tag;   // nullptr: this node's
};

void PrintTo(const Beacon &b, std::ostream *os) { *os << b.name; }

class NoState : public ::testing::TestWithParam<Beacon> {};

// A beacon that names no state of the cycle (or is another group's) is
// taken as no beacon: nothing is shown and the node's state stays, so the
// next movement steps from 5 to 1.
TEST_P(NoState, IsIgnored) {
  const Beacon b = GetParam();
  NodeUnderTest n;
  const std::string tag = b.tag ? b.tag : kTag;
  n.node().receive_beacon(5500 * kMs, tag + "01" + b.text);
  n.node().tilt(8 * kSec, Axis::Z, 0.3, 1500 * kMs);
  n.run_until(12 * kSec);

  const auto after = patterns_from(n, kAfterFlash);
  EXPECT_EQ(after, std::vector<std::string>{"1000"});
  EXPECT_GE(first_pattern(n, "1000", kAfterFlash), 8 * kSec) << "nothing shown before the movement";
  EXPECT_EQ(published_states(n), std::vector<std::string>{"1<"});
}

INSTANTIATE_TEST_SUITE_P(Beacons, NoState,
                         ::testing::Values(Beacon{"Nine", "LED9<", nullptr}, Beacon{"MinusOne", "LED-1<", nullptr},
                                           Beacon{"Six", "LED6<", nullptr}, Beacon{"Zero", "LED0<", nullptr},
                                           Beacon{"OtherGroup", "LED3<", "ZZZ"}),
                         [](const auto &info) { return std::string(info.param.name); });

// With no beacon, every read of the network task waits its full second with
// the control mutex held, and the LED task prints its loop line only once it
// holds the mutex: so every LED pass comes at least a second after the last
// network pass began, in the pause that follows the read.
TEST(Network, TheLedTaskPassesOnlyWhileTheNetworkTaskIsNotReading) {
  NodeUnderTest n;
  n.run_until(15 * kSec);
  Time last_w = kNever;
  std::size_t led_passes = 0;
  for (const auto &l : n.console()) {
    if (l.text == kLoopW) last_w = l.t;
    if (l.text != kLoopL) continue;
    ++led_passes;
    ASSERT_NE(last_w, kNever) << "the network task's first pass comes before the LED task's";
    EXPECT_GE(l.t - last_w, 1000 * kMs) << "LED pass at " << l.t;
  }
  EXPECT_GE(led_passes, 12u);
}

// An idle node withdraws at every sixth LED pass: it publishes state 0,
// which sets the interval to 1, and then sets it back to 10. The module's
// broadcast keeps its own clock through that, so the node still sends its
// state-0 beacon once ten seconds have passed since the last one, rather
// than never (each new interval restarting the wait).
TEST(Network, AnIdleNodeSendsItsStateZeroBeaconAtLeastEveryTenSeconds) {
  NodeUnderTest n;
  n.run_until(60 * kSec);
  const std::string withdrawn = kTag + "01LED0<";
  Time first_withdrawal = kNever;
  for (const auto &c : n.module_commands()) {
    if (c.text == "set o d " + withdrawn) {
      first_withdrawal = c.t;
      break;
    }
  }
  ASSERT_NE(first_withdrawal, kNever) << "the node withdraws while idle";

  std::vector<Time> beacons;
  for (const auto &e : n.events()) {
    if (e.ev != EventKind::BeaconTx || e.t < first_withdrawal) continue;
    EXPECT_EQ(e.deviceid, withdrawn) << "beacon at " << e.t;
    beacons.push_back(e.t);
  }
  ASSERT_GE(beacons.size(), 5u) << "an idle minute carries state-0 beacons";
  EXPECT_LE(beacons.front() - first_withdrawal, 10 * kSec);
  for (std::size_t i = 1; i < beacons.size(); ++i) {
    EXPECT_LE(beacons[i] - beacons[i - 1], 10 * kSec) << "gap before the beacon at " << beacons[i];
  }
  EXPECT_LE(60 * kSec - beacons.back(), 10 * kSec);
}
