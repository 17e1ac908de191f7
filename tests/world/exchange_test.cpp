// SPDX-License-Identifier: MIT
// The whole exchange between nodes, run on real node processes: the road of
// one movement step by step, many tilts on three nodes, groups, a lossy and
// partitioned network, a module fault, and the determinism of the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "world_fixture.h"

using namespace vaivel::world;
using namespace vaivel::world::testing;

namespace {

// The first event matching `pred` at or after `from`.
template <class Pred>
const Observed *first(const ScenarioRun &r, Time from, Pred pred) {
  for (const auto &o : r.events) {
    if (o.t >= from && pred(o)) return &o;
  }
  return nullptr;
}

const LedChange *first_leds(const ScenarioRun &r, int node, Time from, const std::string &pattern) {
  for (const auto &c : r.leds) {
    if (c.node == node && c.t >= from && c.pattern == pattern) return &c;
  }
  return nullptr;
}

// Where `needle` is complete in the node's link bytes sent after `from`.
std::optional<Time> link_time(const ScenarioRun &r, int node, const std::string &dir, const std::string &needle, Time from) {
  std::vector<Time> times;
  std::string bytes = r.link(node, dir, &times);
  for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    Time t = times[at + needle.size() - 1];
    if (times[at] >= from) return t;
  }
  return std::nullopt;
}

void print_step(const char *what, Time t, Time prev) {
  std::printf("  %-58s %s  (+%s)\n", what, format_stamp(t).c_str(), format_duration(t - prev).c_str());
}

std::string read_file(const std::string &path);

TEST(Exchange, RoadOfOneMovementBetweenTwoNodes) {
  SessionOptions options;
  options.trace_path = ::testing::TempDir() + std::to_string(::getpid()) + "-road.jsonl";
  ScenarioRun r = run_scenario(R"(
nodes 2
duration 14s
network latency 2ms jitter 1ms
at 5s tilt 1 x 0.5g for 1.5s
)",
                               options);
  const std::string trace = read_file(options.trace_path);
  // Every step below is a line of the trace.
  auto in_trace = [&](const Observed *o) { return o && trace.find(trace_json(*o) + "\n") != std::string::npos; };
  auto leds_in_trace = [&](const LedChange *c) {
    return c && trace.find("{\"t\":" + std::to_string(c->t) + ",\"node\":" + std::to_string(c->node) +
                           ",\"ev\":\"leds\",\"pattern\":\"" + c->pattern + "\"}") != std::string::npos;
  };
  const std::string id = std::string(VAIVEL_TAG_A) + "01LED1<";
  // 1. The tilt reaches node 1's accelerometer.
  const Observed *tilt = first(r, 0, [](const Observed &o) {
    return o.node == 1 && o.ev == EventKind::Stimulus && o.what.rfind("tilt", 0) == 0;
  });
  ASSERT_TRUE(tilt);
  EXPECT_EQ(tilt->t, 5 * kSec);
  // 2. The tilt task posts the local change; the LED task shows it.
  const LedChange *shown = first_leds(r, 1, tilt->t, "1000");
  ASSERT_TRUE(shown);
  // 3. Command mode, then the identifier command with the new state.
  auto escape = link_time(r, 1, "tx", "$$$", shown->t);
  ASSERT_TRUE(escape);
  auto command = link_time(r, 1, "tx", "set o d " + id, shown->t);
  ASSERT_TRUE(command);
  auto interval = link_time(r, 1, "tx", "set broadcast interval 1\r\n", *command);
  ASSERT_TRUE(interval);
  // 4. The module broadcasts the new identifier.
  const Observed *tx = first(r, *command, [&](const Observed &o) {
    return o.node == 1 && o.ev == EventKind::BeaconTx && o.deviceid == id;
  });
  ASSERT_TRUE(tx);
  const Observed *hop = first(r, tx->t, [&](const Observed &o) {
    return o.node == 1 && o.ev == EventKind::Packet && o.to == 2;
  });
  ASSERT_TRUE(hop);
  EXPECT_EQ(hop->fate, Fate::Delivered);
  // 5. On the peer, the packet reaches the module and its UART.
  const Observed *rx = first(r, hop->arrival, [&](const Observed &o) {
    return o.node == 2 && o.ev == EventKind::BeaconRx && o.deviceid == id;
  });
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->t, hop->arrival);
  auto on_uart = link_time(r, 2, "rx", id, rx->t);
  ASSERT_TRUE(on_uart);
  // 6 and 7. The peer's network task adopts it and its LEDs show it.
  const LedChange *peer = first_leds(r, 2, *on_uart, "1000");
  ASSERT_TRUE(peer);
  // 8. Node 1 withdraws the announcement later.
  auto withdrawal = link_time(r, 1, "tx", "set o d " + std::string(VAIVEL_TAG_A) + "01LED0<", *command);
  ASSERT_TRUE(withdrawal);

  std::printf("road of one movement (virtual time, and since the step before):\n");
  print_step("1 tilt on node 1", tilt->t, tilt->t);
  print_step("2 node 1 LEDs show state 1 (local change taken)", shown->t, tilt->t);
  print_step("3 \"$$$\" on node 1's module link", *escape, shown->t);
  print_step("3 identifier command on the link (its run of bytes)", *command, *escape);
  print_step("4 broadcast with the new identifier", tx->t, *command);
  print_step("5 packet reaches node 2's module", rx->t, tx->t);
  print_step("5 identifier on node 2's UART (its run of bytes)", *on_uart, rx->t);
  print_step("6-7 node 2 LEDs show state 1 (adopted)", peer->t, *on_uart);
  print_step("8 node 1 withdraws (state 0 published)", *withdrawal, peer->t);
  std::printf("  tilt to identifier command: %s; tilt to the peer's LEDs: %s\n",
              format_duration(*command - tilt->t).c_str(), format_duration(peer->t - tilt->t).c_str());

  EXPECT_TRUE(in_trace(tilt));
  EXPECT_TRUE(leds_in_trace(shown));
  EXPECT_TRUE(in_trace(tx));
  EXPECT_TRUE(in_trace(hop));
  EXPECT_TRUE(in_trace(rx));
  EXPECT_TRUE(leds_in_trace(peer));

  // Each step follows the one before, and the timings are the firmware's.
  EXPECT_LT(tilt->t, shown->t);
  EXPECT_LT(shown->t, *escape);
  // The module answers "$$$" after its 250 ms guard time; the command follows.
  EXPECT_GE(*command - *escape, 250 * kMs);
  EXPECT_LT(*command, tx->t);
  // A broadcast interval of 1 s: the first broadcast within a second of it.
  EXPECT_LE(tx->t - *interval, 1 * kSec + 5 * kMs);
  EXPECT_GE(rx->t - tx->t, 2 * kMs);
  EXPECT_LE(rx->t - tx->t, 3 * kMs);
  // 110 bytes at 115200 baud take 9.5 ms on the line.
  EXPECT_GE(*on_uart, rx->t);
  EXPECT_LT(*on_uart - rx->t, 12 * kMs);
  EXPECT_GT(peer->t, *on_uart);
  EXPECT_LT(*withdrawal, 14 * kSec);
  EXPECT_EQ(r.result.delivery.reached, 1);
  EXPECT_EQ(r.node(1).publications, 1);
  EXPECT_EQ(r.node(2).adoptions, 1);
  EXPECT_EQ(r.node(2).publications, 0);  // an adopted state is never published again
  EXPECT_EQ(r.result.exit_status(), 0);
}

// Twenty tilts over ten minutes on three nodes, a good half minute apart.
std::string twenty_tilts() {
  std::ostringstream s;
  s << "nodes 3\nduration 610s\nseed 3\n";
  for (int i = 0; i < 20; ++i) {
    int node = 1 + i % 3;
    const char *axis = i % 2 ? "y" : "x";
    s << "at " << 10 + 30 * i << "s tilt " << node << " " << axis << " " << (i % 4 < 2 ? "0.5g" : "-0.4g")
      << " for 1.5s\n";
  }
  return s.str();
}

TEST(Exchange, TwentyTiltsOnThreeNodesReachEveryPeer) {
  ScenarioRun r = run_scenario(twenty_tilts());
  const auto &d = r.result.delivery;
  std::printf("%s", r.result.summary.c_str());
  ASSERT_EQ(r.result.changes.size(), 20u);
  EXPECT_EQ(d.expected, 40);
  EXPECT_EQ(d.reached, d.expected) << "a peer missed a change";
  for (const auto &c : r.result.changes) {
    for (const auto &p : c.peers) {
      EXPECT_TRUE(p.showed && !p.already) << "n" << c.node << " at " << format_stamp(c.t) << " not shown on n" << p.node;
    }
  }
  // Every node ends on the last change's state.
  int last = r.result.changes.back().state;
  for (const auto &n : r.result.nodes) EXPECT_EQ(n.state, last) << "n" << n.id;
  ASSERT_TRUE(d.median() && d.worst());
  std::printf("twenty tilts: delivery %d of %d, latency median %s, worst %s\n", d.reached, d.expected,
              format_duration(*d.median()).c_str(), format_duration(*d.worst()).c_str());
}

TEST(Exchange, AnotherGroupIsNeverFollowedAndNeverFollows) {
  ScenarioRun r = run_scenario(R"(
nodes 3
node 3 group B
duration 70s
at 5s tilt 1 x 0.5g for 1.5s
at 25s tilt 3 x 0.5g for 1.5s
at 35s tilt 3 y 0.5g for 1.5s
at 45s tilt 2 x 0.5g for 1.5s
)");
  std::printf("%s", r.result.summary.c_str());
  EXPECT_EQ(r.node(3).tag, VAIVEL_TAG_B);
  ASSERT_EQ(r.result.changes.size(), 4u);
  // The two A nodes follow each other, and only each other: one adoption
  // each (node 2 of node 1's change at 5 s, node 1 of node 2's at 45 s).
  EXPECT_EQ(r.result.delivery.reached, 2);
  EXPECT_EQ(r.result.delivery.expected, 2);
  EXPECT_EQ(r.node(1).adoptions, 1);
  EXPECT_EQ(r.node(2).adoptions, 1);
  for (int n : {1, 2}) {
    for (const auto &c : r.leds_of(n)) {
      EXPECT_FALSE(c.t > 20 * kSec && c.t < 45 * kSec) << "node " << n << " followed node 3 at " << c.t;
    }
  }
  // Node 3 hears their beacons (one network) but never adopts; its own two
  // changes have no peer in its group.
  bool heard = false;
  for (const auto &o : r.of(3, EventKind::BeaconRx)) heard |= o.deviceid.rfind(VAIVEL_TAG_A, 0) == 0;
  EXPECT_TRUE(heard);
  EXPECT_EQ(r.node(3).adoptions, 0);
  EXPECT_EQ(r.node(3).publications, 2);
  EXPECT_EQ(r.node(3).state, 2);
  for (const auto &c : r.result.changes) {
    if (c.node == 3) {
      EXPECT_TRUE(c.peers.empty());
    }
  }
}

// Both groups announce a change at about the same time, so a node's beacon
// read gathers the other group's packet too.
TEST(Exchange, AnotherGroupChangingAtTheSameTimeIsNotFollowed) {
  ScenarioRun r = run_scenario(R"(
nodes 3
node 3 group B
duration 45s
at 5s tilt 3 x 0.5g for 1.5s
at 15s tilt 3 x 0.5g for 1.5s
at 30s tilt 1 x 0.5g for 1.5s
at 30s tilt 3 x 0.5g for 1.5s
)");
  std::printf("%s", r.result.summary.c_str());
  // Node 3 goes to state 3 (0010) while node 1 goes to 1: node 2, in node
  // 1's group, never shows node 3's state, and node 3 never adopts. (Here
  // the modules of nodes 1 and 3, powered up together, broadcast on the same
  // ticks of their clocks: node 2's read at 32 s gathers node 1's packet and
  // node 3's a fraction of a millisecond apart, and takes node 1's state.)
  for (const auto &c : r.leds_of(2)) EXPECT_NE(c.pattern, "0010") << "node 2 followed node 3 at " << c.t;
  EXPECT_EQ(r.node(3).adoptions, 0);
  EXPECT_EQ(r.node(3).state, 3);
  EXPECT_EQ(r.node(1).state, 1);
  EXPECT_EQ(r.node(2).state, 1);
}

TEST(Exchange, LossThenPartitionThenHealEndInAgreement) {
  ScenarioRun r = run_scenario(R"(
nodes 3
duration 130s
seed 11
at 30s network loss 30%
at 35s tilt 1 x 0.5g for 1.5s
at 45s tilt 2 x 0.5g for 1.5s
at 55s tilt 3 x 0.5g for 1.5s
at 60s network loss 0%
at 60s partition 1 | 2 3
at 65s tilt 1 y 0.5g for 1.5s
at 80s tilt 3 y 0.5g for 1.5s
at 95s heal
at 100s tilt 2 x 0.5g for 1.5s
at 100s expect agree all within 25s
)");
  std::printf("%s", r.result.summary.c_str());
  EXPECT_GT(r.result.network.lost, 0u);
  EXPECT_GT(r.result.network.partitioned, 0u);
  // During the partition (1 | 2 3) no change crosses it, and one within a
  // side still gets through.
  auto side = [](int n) { return n == 1 ? 0 : 1; };
  int across = 0, within = 0;
  for (const auto &c : r.result.changes) {
    if (c.t < 60 * kSec || c.t >= 95 * kSec) continue;
    for (const auto &p : c.peers) {
      bool reached = p.showed && !p.already;
      if (side(p.node) != side(c.node)) {
        ++across;
        EXPECT_FALSE(reached) << "n" << c.node << " reached n" << p.node << " across the partition";
      } else {
        within += reached;
      }
    }
  }
  EXPECT_GT(across, 0);
  EXPECT_GT(within, 0);
  // After healing and one new change, all three show the same state.
  ASSERT_EQ(r.result.expectations.size(), 1u);
  EXPECT_TRUE(r.result.expectations[0].met) << r.result.expectations[0].detail;
  const auto &last = r.result.changes.back();
  EXPECT_EQ(last.node, 2);
  for (const auto &n : r.result.nodes) EXPECT_EQ(n.state, last.state) << "n" << n.id;
}

TEST(Exchange, SilentModuleRecoversAndWorksAgain) {
  ScenarioRun r = run_scenario(R"(
nodes 2
duration 45s
at 10s module 1 silent for 5s
at 9s tilt 1 x 0.5g for 1.5s
at 30s tilt 1 y 0.5g for 1.5s
)");
  std::printf("%s", r.result.summary.c_str());
  // The console goes on while the module is silent.
  int lines = 0;
  for (const auto &o : r.of(1, EventKind::Console)) lines += o.t > 10 * kSec && o.t < 15 * kSec && !o.text.empty();
  EXPECT_GT(lines, 3);
  // The recovery sequence on the link: "reboot", then "$$$", "set ip
  // protocol 1" and the identifier command again.
  std::vector<Time> times;
  std::string tx = r.link(1, "tx", &times);
  std::size_t reboot = tx.find("reboot\r");
  ASSERT_NE(reboot, std::string::npos) << tx;
  EXPECT_GE(times[reboot], 10 * kSec);
  std::size_t proto = tx.find("set ip protocol 1\r", reboot);
  ASSERT_NE(proto, std::string::npos);
  EXPECT_NE(tx.find("$$$", reboot), std::string::npos);
  EXPECT_LT(tx.find("$$$", reboot), proto);
  EXPECT_NE(tx.find("set o d ", proto), std::string::npos);
  // It works afterwards: the second tilt is published and node 2 follows.
  auto later = std::find_if(r.result.changes.begin(), r.result.changes.end(),
                            [](const LocalChange &c) { return c.t > 30 * kSec; });
  ASSERT_NE(later, r.result.changes.end());
  EXPECT_EQ(later->node, 1);
  ASSERT_EQ(later->peers.size(), 1u);
  EXPECT_TRUE(later->peers[0].showed);
  EXPECT_EQ(r.node(2).state, later->state);
}

TEST(Exchange, ModuleRebootIsLivedThrough) {
  ScenarioRun r = run_scenario(R"(
nodes 2
duration 24s
at 8s reboot 2
at 12s tilt 1 x 0.5g for 1.5s
)");
  bool rebooted = false, restarting = false;
  for (const auto &o : r.of(2, EventKind::Stimulus)) rebooted |= o.what == "module reboot";
  for (const auto &o : r.of(2, EventKind::Module)) restarting |= o.t >= 8 * kSec && o.mode == "restarting";
  EXPECT_TRUE(rebooted);
  EXPECT_TRUE(restarting);
  EXPECT_NE(r.link(2, "rx").find("*READY*"), std::string::npos);
  ASSERT_EQ(r.result.changes.size(), 1u);
  EXPECT_TRUE(r.result.changes[0].peers[0].showed);
  EXPECT_EQ(r.node(2).state, 1);
}

TEST(Exchange, NodesPoweringUpLaterRunOnTheirOwnClock) {
  ScenarioRun r = run_scenario(R"(
nodes 3
node 2 boot 3.3s
node 3 boot 0.75s group A
duration 30s
at 2s tilt 2 x 0.5g for 1s
at 12s tilt 1 x 0.5g for 1.5s
)");
  // The first console line comes 2.001647 s after each node's power-up.
  for (auto [node, boot] : {std::pair{1, Time{0}}, {2, 3300 * kMs}, {3, 750 * kMs}}) {
    auto lines = r.of(node, EventKind::Console);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().t, boot + 2001647301) << "node " << node;
    EXPECT_EQ(lines.front().text, "INICIANDO SISTEMA");
  }
  // A tilt before node 2 powers up meets it at power-up and is over long
  // before its tilt task looks: no change of its own.
  auto stim = r.of(2, EventKind::Stimulus);
  ASSERT_FALSE(stim.empty());
  EXPECT_GE(stim.front().t, 3300 * kMs);
  EXPECT_LT(stim.front().t, 3301 * kMs);
  ASSERT_EQ(r.result.changes.size(), 1u);
  EXPECT_EQ(r.result.changes[0].node, 1);
  for (const auto &p : r.result.changes[0].peers) EXPECT_TRUE(p.showed && !p.already) << "n" << p.node;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lookahead at its tightest: the least latency, no jitter, so the
// quantum is the latency and a packet sent at the earliest instant a module
// can send arrives exactly at the step's horizon. Every packet delivered
// (duplicates too, across module restarts, with the modules' schedules
// reset by the firmware's commands) reaches its receiver's module at
// exactly its arrival time, never later.
TEST(Exchange, EveryPacketReachesItsReceiverExactlyAtItsArrival) {
  ScenarioRun r = run_scenario(R"(
nodes 3
duration 40s
network latency 50us
network duplicate 30%
at 5s tilt 1 x 0.5g for 1.5s
at 9s reboot 2
at 14s tilt 3 y 0.5g for 1.5s
at 20s network latency 3ms jitter 2ms
at 24s tilt 2 x 0.5g for 1.5s
at 26s module 1 restart
)");
  std::map<std::pair<int, Time>, int> arrivals;  // (receiver, time) -> packets
  int handed = 0;
  for (const auto &o : r.events) {
    if (o.ev != EventKind::Packet || (o.fate != Fate::Delivered && o.fate != Fate::Duplicate)) continue;
    ++arrivals[{o.to, o.arrival}];
    ++handed;
  }
  int received = 0;
  for (const auto &o : r.events) {
    if (o.ev != EventKind::BeaconRx) continue;
    auto it = arrivals.find({o.node, o.t});
    ASSERT_NE(it, arrivals.end()) << "node " << o.node << " got a packet at " << o.t << " that was due at no such time";
    ASSERT_GT(it->second, 0);
    --it->second;
    ++received;
  }
  EXPECT_GT(handed, 10);
  EXPECT_EQ(received, handed);
}

TEST(Exchange, SameScenarioAndSeedGiveTheSameTraceAlsoOnABusyMachine) {
  const std::string text = R"(
nodes 3
duration 25s
seed 5
network latency 2ms jitter 2ms
network loss 20%
network duplicate 10%
at 5s tilt 1 x 0.5g for 1.5s
at 12s tilt 3 y 0.5g for 1.5s
at 18s module 2 garbage 40
)";
  auto trace = [&](const std::string &path) {
    SessionOptions o;
    o.trace_path = path;
    run_scenario(text, o);
    return read_file(path);
  };
  std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-";
  std::string quiet = trace(dir + "world_trace_a.jsonl");
  // Load every core while the second run goes.
  std::atomic<bool> stop{false};
  std::vector<std::thread> hogs;
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    hogs.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  std::string busy = trace(dir + "world_trace_b.jsonl");
  stop = true;
  for (auto &h : hogs) h.join();
  EXPECT_GT(quiet.size(), 10000u);
  EXPECT_NE(quiet.find("\"ev\":\"packet\""), std::string::npos);
  EXPECT_TRUE(quiet == busy) << "the traces differ";
  // Steps of one quantum each, without the modules' lookahead, make the
  // same trace byte for byte: how time is cut into steps changes nothing,
  // not even where a run of UART bytes open at a step's end is cut.
  SessionOptions fixed;
  fixed.fixed_steps = true;
  fixed.trace_path = dir + "world_trace_f.jsonl";
  run_scenario(text, fixed);
  EXPECT_TRUE(read_file(fixed.trace_path) == quiet) << "stepping changed the trace";
  // Paced steps (at most 100 ms, as --realtime takes them) too.
  SessionOptions paced;
  paced.short_steps = true;
  paced.trace_path = dir + "world_trace_p.jsonl";
  run_scenario(text, paced);
  EXPECT_TRUE(read_file(paced.trace_path) == quiet) << "paced steps changed the trace";
  // Another seed is another run.
  SessionOptions o;
  o.seed = 6;
  o.trace_path = dir + "world_trace_c.jsonl";
  run_scenario(text, o);
  EXPECT_NE(read_file(o.trace_path), quiet);
}

}  // namespace
