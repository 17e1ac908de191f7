// SPDX-License-Identifier: MIT
// One run of a scenario from start to summary: the scenario's settings with
// the command line's on top, the node processes of each node's group, the
// world, the live output, the trace, and what the run showed.
#pragma once

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "report.h"
#include "scenario.h"
#include "world.h"

namespace vaivel::world {

// The firmware builds a run can use: group names A and B, or the tags, and
// the image node program that runs a firmware image.
struct FirmwareSet {
  std::string node_dir;  // where vaivel-node-TAG executables are
  std::string tag_a;     // the default group
  std::string tag_b;     // the second group
  // The tag a group name stands for; empty when unknown.
  std::string resolve(const std::string &group) const;
  std::string executable(const std::string &tag) const;
  // The image node program (node_dir/vaivel-image-node); it is built only
  // where the instruction-level core can be.
  std::string image_executable() const;
};

// A firmware image that cannot run: what is wrong with it (vaivel-sim
// refuses the run with exit status 2 before anything runs).
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the image at `path` with the image node program `executable` and
// returns the group tag the image was built for. Throws ImageError saying
// what is wrong (no such program, not an image the core can run, no group
// tag to be read from it).
std::string check_image(const std::string &executable, const std::string &path);

struct SessionOptions {
  std::optional<Time> duration;
  std::optional<std::uint64_t> seed;
  std::optional<int> nodes;
  // The firmware image nodes run from (--image): every node, or those of
  // `image_nodes` (--image-nodes); empty: as the scenario says.
  std::string image;
  std::optional<std::vector<int>> image_nodes;
  std::string trace_path;
  std::string pcap_path;      // --pcap: every broadcast, as sent
  std::string pcap_node_dir;  // --pcap-per-node: what reached each node
  std::string vcd_path;       // --vcd: the waveform of every node's lines
  std::string report_path;    // --report: the run as one HTML page
  std::string scenario_name;  // named in the waveform's and the page's settings
  bool realtime = false;
  double speed = 1.0;  // pacing: this many times real time (with realtime or panel)
  // The live panel on the terminal of standard input and output instead of
  // the live lines (paced, as realtime); see live_panel.h.
  bool panel = false;
  bool fixed_steps = false;  // lockstep one quantum at a time, without lookahead
  bool short_steps = false;  // see WorldConfig::short_steps
  // The ranks of an MPI job the run is spread over (see WorldConfig::cluster);
  // null: every node on this machine.
  Cluster *cluster = nullptr;
  bool progress = false;
  std::FILE *live = nullptr;  // null: no live output
  LiveOptions live_options;
  const volatile std::sig_atomic_t *stop = nullptr;  // see WorldConfig::stop
  Time node_timeout = kDefaultNodeTimeout;            // see WorldConfig::node_timeout
  bool heap_events = false;                           // see WorldConfig::heap_events
  // --debug: the node started for a debugger (NodeSetup::debug); 0: none.
  int debug_node = 0;
};

struct SessionResult {
  Time end = 0;
  std::uint64_t seed = 0;
  std::vector<LocalChange> changes;
  DeliveryStats delivery;
  std::vector<NodeReport> nodes;
  NetworkCounts network;
  std::vector<ExpectationResult> expectations;
  std::string summary;
  double wall_seconds = 0;
  std::uint64_t steps = 0;  // lockstep steps taken
  bool quit = false;        // ended early from the live panel, at `end`
  // 0: everything met; 1: an expectation failed, a node halted or a task's
  // stack overflowed.
  int exit_status() const;
};

constexpr Time kDefaultDuration = 20 * kSec;
constexpr std::uint64_t kDefaultSeed = 1;

class Session {
 public:
  // Checks the scenario against the options and the firmware builds; throws
  // ScenarioError naming the offending line.
  Session(Scenario scenario, SessionOptions options, FirmwareSet firmware);

  // Every event of the run, in global order (for tests and tools).
  void on_event(std::function<void(const Observed &)> listener) { listeners_.push_back(std::move(listener)); }
  void on_leds(std::function<void(const LedChange &)> listener) { led_listeners_.push_back(std::move(listener)); }

  // Runs to the end. Throws WorldError when a node process fails.
  SessionResult run();

  const WorldConfig &config() const { return config_; }
  // The run's settings as name and value: nodes and their groups,
  // duration, seed, network, scenario; and in one line.
  std::vector<std::pair<std::string, std::string>> settings() const;
  std::string settings_text() const;
  const Scenario &scenario() const { return scenario_; }

 private:
  Scenario scenario_;
  SessionOptions options_;
  WorldConfig config_;
  std::vector<std::function<void(const Observed &)>> listeners_;
  std::vector<std::function<void(const LedChange &)>> led_listeners_;
};

}  // namespace vaivel::world
