// Runs a scenario on real node processes, as vaivel-sim does, and keeps
// every event for the test to look at.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace vaivel::world::testing {

inline FirmwareSet firmware() { return {VAIVEL_NODE_DIR, VAIVEL_TAG_A, VAIVEL_TAG_B}; }

struct ScenarioRun {
  std::vector<Observed> events;
  std::vector<LedChange> leds;
  SessionResult result;

  // The events of one node and kind, in order.
  std::vector<Observed> of(int node, EventKind ev) const {
    std::vector<Observed> out;
    for (const auto &o : events) {
      if (o.node == node && o.ev == ev) out.push_back(o);
    }
    return out;
  }
  // Settled LED changes of one node.
  std::vector<LedChange> leds_of(int node) const {
    std::vector<LedChange> out;
    for (const auto &c : leds) {
      if (c.node == node) out.push_back(c);
    }
    return out;
  }
  // The bytes one node's chip sent (dir "tx") or got ("rx") on the module
  // link, with the time of the chunk that holds each byte.
  std::string link(int node, const std::string &dir, std::vector<Time> *times = nullptr) const {
    std::string s;
    for (const auto &o : events) {
      if (o.node != node || o.ev != EventKind::Uart || o.port != 0 || o.dir != dir) continue;
      s += o.data;
      if (times) times->insert(times->end(), o.data.size(), o.t);
    }
    return s;
  }
  const NodeReport &node(int id) const { return result.nodes.at(static_cast<std::size_t>(id - 1)); }
};

inline ScenarioRun run_scenario(const std::string &text, SessionOptions options = {}) {
  ScenarioRun r;
  Session s(parse_scenario(text), options, firmware());
  s.on_event([&](const Observed &o) { r.events.push_back(o); });
  s.on_leds([&](const LedChange &c) { r.leds.push_back(c); });
  r.result = s.run();
  return r;
}

}  // namespace vaivel::world::testing
