// SPDX-License-Identifier: MIT
// The network between the nodes' Wi-Fi modules: one broadcast domain.
//
// A packet one module broadcasts reaches every other module of the domain,
// never its sender, after the latency plus a seeded uniform jitter. Each
// delivery can be lost or duplicated with the probabilities in force when
// the packet was sent; a partition splits the nodes into sides that cannot
// hear each other (nodes a partition does not name form one more side
// together). Every setting can change at any virtual time: the caller
// applies a change before it asks for the fate of packets sent after it.
//
// Deterministic: the same seed and the same sequence of calls give the same
// fates, on any host.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scenario.h"
#include "units.h"

namespace vaivel::world {

enum class Fate {
  Delivered,
  Duplicate,    // a second copy of a delivery
  Lost,
  Partitioned,  // the receiver is on another side
  Unpowered,    // the receiver's node had not powered up yet (set by the world)
};

const char *fate_name(Fate fate);

struct Delivery {
  int to = 0;
  Fate fate = Fate::Delivered;
  Time at = 0;  // arrival (Delivered, Duplicate); the send time otherwise
};

struct NetworkCounts {
  std::uint64_t broadcasts = 0;
  std::uint64_t delivered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t lost = 0;
  std::uint64_t partitioned = 0;
  std::uint64_t unpowered = 0;  // arrived before the receiver powered up
};

class Network {
 public:
  Network(int node_count, NetworkSettings settings, std::uint64_t seed);

  // --- Settings ---
  void set_latency(Time latency, Time jitter);
  void set_loss(double probability);
  void set_duplicate(double probability);
  void partition(const std::vector<std::vector<int>> &sides);
  void heal();
  const NetworkSettings &settings() const { return settings_; }
  bool partitioned() const { return !side_.empty(); }
  // Whether `a` and `b` can hear each other now.
  bool connected(int a, int b) const;
  // The least latency in force now: no delivery arrives sooner after its send.
  Time least_latency() const { return settings_.latency; }

  // The fates of one packet that node `from` broadcast at `sent`: one entry
  // per other node in node order, plus the duplicates after their originals.
  std::vector<Delivery> broadcast(int from, Time sent);

  const NetworkCounts &counts() const { return counts_; }
  // A one-line description of the settings, for traces and output.
  std::string describe() const;

 private:
  double uniform();
  Time jitter();
  int side_of(int node) const;

  int node_count_;
  NetworkSettings settings_;
  std::mt19937_64 rng_;
  std::map<int, int> side_;  // node -> side; empty while whole
  NetworkCounts counts_;
};

}  // namespace vaivel::world
