// SPDX-License-Identifier: MIT
// The network medium on its own: one broadcast domain with seeded latency
// jitter, loss, duplication and partitions.
#include <gtest/gtest.h>

#include <map>

#include "network.h"

using namespace vaivel::world;

namespace {

// Drives a Network directly, with no nodes behind it, and checks the list of deliveries that
// broadcast returns: one entry per receiver with its fate and arrival time, plus an entry for a
// copy. Settings and a seed go in at construction, and later calls change latency, loss or sides
// in place. Exact values are compared where jitter and loss are fixed, and ranges or rates where
// the seed decides.
NetworkSettings settings(Time latency, Time jitter, double loss = 0, double dup = 0) {
  NetworkSettings s;
  s.latency = latency;
  s.jitter = jitter;
  s.loss = loss;
  s.duplicate = dup;
  return s;
}

TEST(Network, ReachesEveryOtherNodeNeverItselfWithinLatencyAndJitter) {
  Network net(4, settings(2 * kMs, 1 * kMs), 7);
  // All bits set is the largest Time, so the first delay replaces it.
  Time lo = ~Time{0}, hi = 0;
  for (int i = 0; i < 500; ++i) {
    Time sent = static_cast<Time>(i) * kSec;
    auto d = net.broadcast(2, sent);
    // An assertion that stops the test, because d[0] to d[2] are read next.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].to, 1);
    EXPECT_EQ(d[1].to, 3);
    EXPECT_EQ(d[2].to, 4);
    for (const auto &x : d) {
      EXPECT_EQ(x.fate, Fate::Delivered);
      lo = std::min(lo, x.at - sent);
      hi = std::max(hi, x.at - sent);
    }
  }
  EXPECT_GE(lo, 2 * kMs);
  EXPECT_LE(hi, 3 * kMs);
  // The jitter is really used: the spread covers most of its range.
  EXPECT_LT(lo, 2 * kMs + 100 * kUs);
  // With 1500 samples (500 broadcasts to 3 receivers) the delays must reach below 2.1 ms and above
  // 2.9 ms, so a jitter stuck at one value fails.
  EXPECT_GT(hi, 3 * kMs - 100 * kUs);
}

TEST(Network, SameSeedSameFatesOtherSeedOtherFates) {
  auto run = [](std::uint64_t seed) {
    Network net(3, settings(1 * kMs, 1 * kMs, 0.3, 0.1), seed);
    std::vector<std::pair<int, Time>> out;
    for (int i = 0; i < 200; ++i) {
      for (const auto &d : net.broadcast(1 + i % 3, static_cast<Time>(i) * kMs)) {
        // Fate and arrival are kept in the order returned, so a change in the order of random
        // draws shows as well.
        out.emplace_back(static_cast<int>(d.fate), d.at);
      }
    }
    return out;
  };
  EXPECT_EQ(run(5), run(5));
  EXPECT_NE(run(5), run(6));
}

TEST(Network, LossAndDuplicationFollowTheirRates) {
  Network net(2, settings(1 * kMs, 0, 0.3, 0.2), 11);
  std::map<Fate, int> count;
  for (int i = 0; i < 20000; ++i) {
    for (const auto &d : net.broadcast(1, static_cast<Time>(i))) ++count[d.fate];
  }
  // 20000 deliveries: 30 % lost; 20 % of the rest duplicated.
  EXPECT_NEAR(count[Fate::Lost], 6000, 300);
  // Delivered counts originals and not copies: with them it would be near 16800.
  EXPECT_NEAR(count[Fate::Delivered], 14000, 300);
  EXPECT_NEAR(count[Fate::Duplicate], 2800, 250);
  // The rates have a tolerance, but the medium's own counters must match the tally exactly.
  EXPECT_EQ(net.counts().lost, static_cast<std::uint64_t>(count[Fate::Lost]));
  EXPECT_EQ(net.counts().duplicated, static_cast<std::uint64_t>(count[Fate::Duplicate]));
}

TEST(Network, DuplicateFollowsItsOriginalAndBothKeepTheLatency) {
  // A duplicate rate of 1.0 forces the copy, so the result has two entries whatever the seed
  // draws.
  Network net(2, settings(2 * kMs, 1 * kMs, 0, 1.0), 3);
  auto d = net.broadcast(1, 10 * kMs);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].fate, Fate::Delivered);
  EXPECT_EQ(d[1].fate, Fate::Duplicate);
  for (const auto &x : d) {
    EXPECT_EQ(x.to, 2);
    // Sent at 10 ms with 2 ms latency and up to 1 ms jitter, hence 12 to 13 ms. The copy follows
    // in the list; its arrival need not be later.
    EXPECT_GE(x.at, 12 * kMs);
    EXPECT_LE(x.at, 13 * kMs);
  }
}

TEST(Network, PartitionSidesAndTheUnnamedNodesAndHealing) {
  Network net(5, settings(1 * kMs, 0), 1);
  net.partition({{1}, {2, 3}});  // 4 and 5 form a side of their own
  auto fates = [&](int from) {
    std::map<int, Fate> m;
    // A receiver across the partition still gets an entry, with its own fate, instead of being
    // left out.
    for (const auto &d : net.broadcast(from, 0)) m[d.to] = d.fate;
    return m;
  };
  auto f1 = fates(1);
  for (int n : {2, 3, 4, 5}) EXPECT_EQ(f1[n], Fate::Partitioned) << n;
  auto f2 = fates(2);
  EXPECT_EQ(f2[3], Fate::Delivered);
  EXPECT_EQ(f2[1], Fate::Partitioned);
  EXPECT_EQ(f2[4], Fate::Partitioned);
  auto f4 = fates(4);
  EXPECT_EQ(f4[5], Fate::Delivered);
  EXPECT_EQ(f4[3], Fate::Partitioned);
  EXPECT_NE(net.describe().find("partition 1 | 2 3 | 4 5"), std::string::npos) << net.describe();
  net.heal();
  for (const auto &[n, f] : fates(1)) EXPECT_EQ(f, Fate::Delivered) << n;
}

TEST(Network, SettingsChangeFromTheNextPacketOn) {
  Network net(2, settings(1 * kMs, 0), 1);
  EXPECT_EQ(net.broadcast(1, 0)[0].at, 1 * kMs);
  // Latency and jitter are set together; the 0 keeps the arrival exact.
  net.set_latency(5 * kMs, 0);
  EXPECT_EQ(net.broadcast(1, 0)[0].at, 5 * kMs);
  net.set_loss(1.0);
  EXPECT_EQ(net.broadcast(1, 0)[0].fate, Fate::Lost);
  net.set_loss(0);
  EXPECT_EQ(net.broadcast(2, 0)[0].fate, Fate::Delivered);
}

}  // namespace
