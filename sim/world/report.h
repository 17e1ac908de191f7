// SPDX-License-Identifier: MIT
// What a run showed, gathered as it goes, and what is made of it at the
// end: the exchange between nodes (each local state change, which peers
// showed it and after how long), each node's final state, publications and
// adoptions, and the scenario's expectations.
//
// A local change is recognised from outside the node: the firmware
// publishes a state 1..5 on its module link ("set o d TAG01LEDn<") right
// after its LEDs show it, and publishes nothing for a state it adopted.
// A peer showed a change when its LEDs settled on that state's pattern after
// the change and before the group's next local change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "scenario.h"
#include "world.h"

namespace vaivel::world {

// The LED pattern of a state 1..5 ("1000" .. "0001", "0000"); empty otherwise.
std::string state_pattern(int state);
// The state a pattern shows, or 0 for a pattern that is no state.
int pattern_state(const std::string &pattern);

struct PeerShowing {
  int node = 0;
  bool showed = false;
  bool already = false;  // it showed that pattern already when the change was made
  Time latency = 0;
};

struct LocalChange {
  int node = 0;
  int state = 0;
  Time t = 0;          // the LEDs settled on the new state
  Time published = 0;  // the identifier command went out on the module link
  std::vector<PeerShowing> peers;
};

// One stack of an image node's firmware at the end of the run, in bytes.
struct StackUse {
  std::string name;  // "main" or the task's name
  std::uint64_t size = 0;
  std::uint64_t used = 0;  // its high-water mark
};

// A task's stack seen overflowing, when it was seen.
struct StackOverflow {
  Time t = 0;
  std::string name;
  std::uint64_t size = 0;
};

struct NodeReport {
  int id = 0;
  std::string tag;
  std::string pattern;
  int state = 0;
  int deviceid_state = -1;
  int publications = 0;  // states 1..5 published
  int withdrawals = 0;   // state 0 published
  int adoptions = 0;     // LED changes to a peer's state
  bool halted = false;
  std::string where;
  std::vector<StackUse> stacks;            // image nodes: every stack at the end
  std::vector<StackOverflow> overflows;    // image nodes: every overflow seen
};

struct DeliveryStats {
  int reached = 0;   // peer showings
  int expected = 0;  // changes times peers of their group
  int changes = 0;           // local changes that had a peer
  int reached_everyone = 0;  // ... and that every one of them showed
  std::vector<Time> latencies;
  std::optional<Time> median() const;
  std::optional<Time> worst() const;
};

struct ExpectationResult {
  Expectation expectation;
  bool met = false;
  std::string detail;  // what was seen instead
};

class Recorder {
 public:
  explicit Recorder(std::map<int, std::string> tags) : tags_(std::move(tags)) {}
  // Keeps console lines and module-link bytes only where one of these
  // expectations looks (its nodes, its span), so that a long run keeps
  // no history it will not check. Without it every line and byte is kept.
  void watch(const std::vector<Expectation> &expectations);
  void event(const Observed &o);
  void leds(const LedChange &c);

  // Called once the run is over.
  std::vector<LocalChange> changes(Time end) const;
  DeliveryStats delivery(const std::vector<LocalChange> &changes) const;
  std::vector<NodeReport> nodes(const std::vector<NodeStatus> &status) const;
  ExpectationResult check(const Expectation &e, Time end) const;

  // The settled pattern of `node` at `t`.
  std::string pattern_at(int node, Time t) const;
  const std::vector<LedChange> &led_history(int node) const;

 private:
  struct Publication {
    Time t;
    int state;
  };
  struct Line {
    Time t;
    std::string text;
  };
  struct Chunk {
    Time t;
    std::string data;
  };
  struct Span {
    Time from, to;
  };
  struct NodeData {
    std::vector<LedChange> leds;  // settled, first at time 0
    std::vector<Line> console;
    std::vector<Chunk> link_tx;
    std::string link_line;
    std::vector<Publication> publications;  // every one but the withdrawals (state 0)
    int withdrawals = 0;
    std::vector<StackUse> stacks;
    std::vector<StackOverflow> overflows;
  };
  NodeData &data(int node);
  const NodeData *find(int node) const;
  // Which settled LED changes of `node` were its own local changes.
  std::vector<LocalChange> local_changes(int node) const;

  // Whether a console line (or link bytes) of `node` at `t` can matter.
  bool kept(const std::map<int, std::vector<Span>> &spans, int node, Time t) const;

  std::map<int, std::string> tags_;
  std::map<int, NodeData> nodes_;
  bool watching_ = false;
  std::map<int, std::vector<Span>> console_spans_, link_spans_;
};

// The summary text printed at the end of a run.
std::string format_summary(const std::vector<LocalChange> &changes, const DeliveryStats &delivery,
                           const std::vector<NodeReport> &nodes, const NetworkCounts &net,
                           const std::vector<ExpectationResult> &expectations, Time end, std::uint64_t seed);

}  // namespace vaivel::world
