// SPDX-License-Identifier: MIT
// Scenario files: what a run is made of and what it must show.
//
// Plain text, one statement a line, `#` starts a comment (outside quotes).
// Settings:
//   duration 20s                 seed 7                 nodes 3
//   node 3 group B               (group: A, B or a firmware's group tag)
//   node 2 boot 1.3s             (powers up then instead of at 0)
//   node 2 image FILE            (runs the firmware image FILE instruction by
//                                instruction; a relative FILE is found from
//                                the scenario file's folder)
//   network latency 2ms jitter 1ms
//   network loss 30%             network duplicate 5%
// Timed statements, `at T ...` (network statements may be timed too):
//   tilt N x 0.5g for 1.5s       accel N 0 0 1g
//   beacon [N] "TAG01LED4<"      module N silent [for 5s]   reboot N
//   partition 1 | 2 3            heal
//   expect N leds 1000 within 3s     expect N leds 0000 during 10s
//   expect N console "text" within 2s
//   expect N link "$$$" within 2s    expect agree [N] within 5s
// N is one node (1), a list (1,3) or `all`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "units.h"

namespace vaivel::world {

// A statement that cannot be taken, with the line it is on (0: not from a
// line, e.g. a command-line option). what() reads "FILE:LINE: message" once
// the origin is known, "line LINE: message" before.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(int line, const std::string &message);
  int line() const { return line_; }
  const std::string &message() const { return message_; }
  void set_origin(const std::string &origin);
  const char *what() const noexcept override { return full_.c_str(); }

 private:
  void compose();
  int line_;
  std::string message_;
  std::string origin_;
  std::string full_;
};

// Network settings that can change during a run.
struct NetworkSettings {
  Time latency = 2 * kMs;  // the least time a packet takes
  Time jitter = 1 * kMs;   // plus a uniform random part in [0, jitter]
  double loss = 0;         // probability that a delivery is lost
  double duplicate = 0;    // probability that a delivery arrives twice
};

enum class ActionKind {
  Tilt,          // axis, value (g), hold
  Accel,         // x, y, z (g)
  ModuleFault,   // name, on, param; on: hold (0: until the end of the run)
  ModuleReboot,
  Beacon,        // text (device identifier)
  NetLatency,    // latency, jitter
  NetLoss,       // value
  NetDuplicate,  // value
  Partition,     // sets
  Heal,
};

struct Action {
  Time at = 0;
  int line = 0;
  ActionKind kind = ActionKind::Tilt;
  std::vector<int> nodes;  // empty: every node (for beacons); else the nodes named
  bool all_nodes = false;  // `all` was written
  char axis = 'x';
  double value = 0;
  double x = 0, y = 0, z = 0;
  Time hold = 0;  // tilt: how long it is held; fault switched on: how long it lasts
  Time latency = 0, jitter = 0;
  std::string name;  // fault name
  bool on = true;
  double param = 0;
  std::string text;
  std::vector<std::vector<int>> sets;  // partition
};

enum class ExpectKind { LedsWithin, LedsDuring, Console, Link, Agree };

struct Expectation {
  Time at = 0;
  Time window = 0;
  int line = 0;
  ExpectKind kind = ExpectKind::LedsWithin;
  std::vector<int> nodes;
  bool all_nodes = false;
  std::string text;  // pattern, console text or link text
  std::string source;  // the statement as written, for reports
};

struct Scenario {
  std::optional<Time> duration;
  std::optional<std::uint64_t> seed;
  std::optional<int> nodes;
  int nodes_line = 0;
  std::map<int, std::string> groups;  // node -> group name as written
  std::map<int, Time> boots;          // node -> when it powers up (default 0)
  std::map<int, std::string> images;  // node -> the image it runs (an image node)
  std::map<int, int> group_lines;     // the line of each node's statement
  NetworkSettings network;            // in force from time 0
  std::vector<Action> actions;        // in the order written
  std::vector<Expectation> expectations;

  // Every latency the run can use: the least of them bounds the lockstep
  // quantum.
  Time least_latency() const;
  // Checks node numbers against `node_count`, fills in `all`, and refuses
  // statements that would undo each other on one node (a fault switched on
  // again while it lasts, a tilt or an acceleration during a tilt); throws
  // ScenarioError naming the line.
  void resolve_nodes(int node_count);
  // Refuses spans on one node that would undo each other (resolve_nodes).
  void check_overlaps() const;
  // Actions sorted by time (stable: equal times keep the written order).
  std::vector<Action> timeline() const;
};

// The least latency a network may have: the lockstep quantum cannot be
// shorter than this without making a run needlessly slow.
constexpr Time kMinLatency = 50 * kUs;

// The most nodes one world takes. Each is a process of its own with two
// pipes to the coordinator (the run raises the open-file limit to what it
// needs, up to the hard limit) and some megabytes of memory; 1024 of them
// fit on one machine of a few gigabytes.
constexpr int kMaxNodes = 1024;

// The longest scenario text, and the most an acceleration may ask for (a
// module fault's parameter has its range in the fault table,
// module_faults.h).
constexpr std::size_t kMaxScenarioBytes = 1u << 20;
constexpr double kMaxAccelerationG = 100;

// Throws ScenarioError naming the line: a bad statement, an argument out of
// its range, a text longer than kMaxScenarioBytes.
Scenario parse_scenario(std::string_view text);

// Why a text is not a scenario: the line (1 for the first) and the message,
// as a ScenarioError from parse_scenario says them.
struct ScenarioRefusal {
  int line = 0;
  std::string message;
};
// The same without an exception: true with the scenario in `out`, false
// with the refusal in `why` (`out` then holds part of the text, to be
// thrown away). Refusing is then as cheap as reading: the fuzz target
// meets thousands of refusals a second.
bool parse_scenario(std::string_view text, Scenario &out, ScenarioRefusal &why);
// Reads and parses a file; an unreadable file is a ScenarioError on line 0.
// Reads a scenario file (a regular file; "-" reads standard input) and
// parses it; errors name the file.
Scenario load_scenario(const std::string &path);
// How messages name the scenario at `path` ("standard input" for "-").
std::string scenario_origin(const std::string &path);

// Splits one line into words; quoted strings ("a b", with \" and \\) are one
// word each, `#` outside quotes ends the line. Throws ScenarioError.
struct Word {
  std::string text;
  bool quoted = false;
};
std::vector<Word> split_words(const std::string &line, int line_no);

}  // namespace vaivel::world
