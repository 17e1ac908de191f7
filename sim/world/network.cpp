// SPDX-License-Identifier: MIT
#include "network.h"

#include <cstdio>

namespace vaivel::world {

// Decides, for one broadcast packet, what happens at each other node and when it arrives. The
// setters and the partition map hold the conditions that broadcast reads at the moment of the
// call, so a change affects later packets and leaves fates already returned alone. Loss,
// duplication and jitter all draw from one seeded generator, which makes the order of calls part
// of the result.
const char *fate_name(Fate fate) {
  switch (fate) {
    case Fate::Delivered: return "delivered";
    case Fate::Duplicate: return "duplicate";
    case Fate::Lost: return "lost";
    case Fate::Partitioned: return "partitioned";
    case Fate::Unpowered: return "unpowered";
  }
  return "?";
}

Network::Network(int node_count, NetworkSettings settings, std::uint64_t seed)
    : node_count_(node_count), settings_(settings), rng_(seed ^ 0x6e6574776f726bULL) {}

void Network::set_latency(Time latency, Time jitter) {
  settings_.latency = latency;
  settings_.jitter = jitter;
}

void Network::set_loss(double probability) { settings_.loss = probability; }

void Network::set_duplicate(double probability) { settings_.duplicate = probability; }

// Replaces the previous partition outright. Sides are numbered from 0, and a node listed twice
// ends on the later side.
void Network::partition(const std::vector<std::vector<int>> &sides) {
  side_.clear();
  for (std::size_t i = 0; i < sides.size(); ++i) {
    for (int n : sides[i]) side_[n] = static_cast<int>(i);
  }
}

void Network::heal() { side_.clear(); }

// -1 cannot clash with a numbered side, so unnamed nodes compare equal and hear each other.
int Network::side_of(int node) const {
  auto it = side_.find(node);
  return it == side_.end() ? -1 : it->second;
}

bool Network::connected(int a, int b) const { return side_.empty() || side_of(a) == side_of(b); }

// 53 random bits as a double in [0, 1): the same on every host, unlike the
// standard distributions, whose algorithms each library chooses.
double Network::uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

// Inclusive of the setting itself: a jitter of 3 gives 0 to 3. Zero jitter takes no number from
// the generator.
Time Network::jitter() { return settings_.jitter == 0 ? 0 : rng_() % (settings_.jitter + 1); }

std::vector<Delivery> Network::broadcast(int from, Time sent) {
  ++counts_.broadcasts;
  std::vector<Delivery> out;
  for (int to = 1; to <= node_count_; ++to) {
    if (to == from) continue;
    if (!connected(from, to)) {
      ++counts_.partitioned;
      out.push_back({to, Fate::Partitioned, sent});
      continue;
    }
    // Every delivery draws the same numbers whatever its fate, so changing
    // one probability does not reshuffle the fates of other deliveries.
    double loss_draw = uniform();
    double dup_draw = uniform();
    Time first = sent + settings_.latency + jitter();
    // Drawn apart from the first, so the copy can arrive sooner: sent 100, latency 5 and jitters 3
    // and 1 give 108 and 106. The list is in node order, not arrival order.
    Time second = sent + settings_.latency + jitter();
    // The draw stays below 1, so a loss of 0 drops nothing and 1 drops everything.
    if (loss_draw < settings_.loss) {
      ++counts_.lost;
      out.push_back({to, Fate::Lost, sent});
      continue;
    }
    ++counts_.delivered;
    out.push_back({to, Fate::Delivered, first});
    if (dup_draw < settings_.duplicate) {
      ++counts_.duplicated;
      out.push_back({to, Fate::Duplicate, second});
    }
  }
  return out;
}

std::string Network::describe() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "latency %s jitter %s loss %g%% duplicate %g%%",
                format_duration(settings_.latency).c_str(), format_duration(settings_.jitter).c_str(),
                settings_.loss * 100, settings_.duplicate * 100);
  std::string s = buf;
  // With five nodes and sides {1, 2} and {3}, this appends ", partition 1 2 | 3 | 4 5", the
  // unnamed nodes last.
  if (!side_.empty()) {
    std::map<int, std::string> sides;
    std::string rest;
    for (int n = 1; n <= node_count_; ++n) {
      auto it = side_.find(n);
      std::string &text = it == side_.end() ? rest : sides[it->second];
      text += (text.empty() ? "" : " ") + std::to_string(n);
    }
    s += ", partition";
    bool first = true;
    for (auto &[i, text] : sides) {
      s += (first ? " " : " | ") + text;
      first = false;
    }
    if (!rest.empty()) s += " | " + rest;
  }
  return s;
}

}  // namespace vaivel::world
