// SPDX-License-Identifier: MIT
// The world: N node processes in lockstep and the network between them.
//
// The coordinator owns global virtual time. Each step, every node runs to
// the same horizon; all nodes run at once, each in its own process (the
// firmware's globals are per process) and so on its own core when the host
// has them. A packet sent before the horizon is delivered after it: the
// horizon is never further than the network's least latency (the quantum)
// past the earliest time any module can send. That time is the lookahead
// the modules give: a module broadcasts only on the ticks of its once-a-
// second heartbeat, at least a second after its previous packet, so each
// node reports the soonest its module could send whatever it is told
// meanwhile (never more than 1 s on), and no packet leaves before the
// least of these. While no module is about to broadcast, steps are long
// (up to kMaxStep); around a broadcast they shrink to the quantum.
// The events of a step are put in the order (time, node, order on the node)
// before anything is done with them, so what the run does never depends on
// which process answered first: runs are deterministic whatever the host.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "events.h"
#include "network.h"
#include "node_event.h"
#include "node_signal.h"
#include "scenario.h"
#include "units.h"
#include "cluster.h"
#include "wire.h"

namespace vaivel::world {

class Channel;
class World;

// Drives a paced run from outside between two steps (the live panel): it
// waits out the pacing and may meanwhile hand the nodes stimuli
// (World::stimulate), hold the run (World::restart_pacing once it goes on)
// or end it (World::end_now). What it does reaches the nodes only at step
// boundaries, so the run stays explained by its trace.
class StepControl {
 public:
  virtual ~StepControl() = default;
  // The run has reached world.now(); the next step is due at `due` of wall
  // time. Returns when the run may go on.
  virtual void between_steps(World &world, std::chrono::steady_clock::time_point due) = 0;
};

// One thing that happened, on a node or in the network: a node's event
// (the NodeEvent's fields, its time moved onto the world's clock) with the
// node it came from, or one of the world's own (Packet, Network).
struct Observed : sim::NodeEvent {
  int node = 0;           // 0: the network itself
  std::uint64_t seq = 0;  // order among the events of one source
  std::uint32_t sub = 0;  // Packet: 1.. after its broadcast (which has the same seq)
  // Packet: the receiver, its fate and the arrival time
  int to = 0;
  Fate fate = Fate::Delivered;
  Time arrival = 0;
  std::string settings;  // Network: the network's settings after the change
};

// One node's signal (node_signal.h), its times moved onto the world's
// clock, with the node it came from.
struct ObservedSignal : sim::NodeSignal {
  int node = 0;
};

struct NodeSetup {
  int id = 1;
  std::string tag;         // the group tag of the firmware
  std::string executable;  // the node process built for that tag (or the image node program)
  std::string image;       // an image node: the firmware image it runs
  Time boot = 0;           // when it powers up: its own time 0
  // Started for a debugger (vaivel-sim --debug): a host node under
  // gdbserver, an image node serving the GDB remote protocol itself, on a
  // port of 127.0.0.1 the world prints; its answers have no time limit.
  bool debug = false;
};

struct NodeStatus {
  int id = 0;
  std::string tag;
  Time now = 0;
  std::string pattern = "0000";
  int deviceid_state = -1;
  std::string deviceid;
  bool halted = false;
  std::string where;
  Time next_broadcast = 0;  // the soonest the module can broadcast
  Time held_since = kNever;  // the oldest event it still holds back
};

// How long a node process may take to answer by default: a step takes
// milliseconds of wall time, far more only on a host that is badly
// overloaded or under a tool such as valgrind.
constexpr Time kDefaultNodeTimeout = 60 * kSec;

struct WorldConfig {
  std::vector<NodeSetup> nodes;
  Time duration = 20 * kSec;
  std::uint64_t seed = 1;
  NetworkSettings network;
  std::vector<Action> timeline;  // sorted by time; node numbers resolved
  Time quantum = 0;              // 0: the least latency, at most kMaxQuantum
  bool fixed_steps = false;      // every step one quantum (no lookahead)
  bool realtime = false;         // pace virtual time to the wall clock
  double speed = 1.0;            // ... at this many times real time
  StepControl *control = nullptr;  // a paced run's waits between steps go to it
  // Steps no longer than kMaxPacedStep, as a paced run takes them (for
  // output that must appear as it happens; implied by `realtime`).
  bool short_steps = false;
  // Set (by a signal handler) to end the run between two steps: run() then
  // throws WorldInterrupted and the node processes are ended and reaped.
  const volatile std::sig_atomic_t *stop = nullptr;
  // Wall-clock limit on each answer of a node process (its greeting, each
  // step); a node that stays silent longer ends the run with a WorldError
  // naming it. 0: no limit.
  Time node_timeout = kDefaultNodeTimeout;
  // Host nodes report their kernel heap in use ("heap" events).
  bool heap_events = false;
  // Nodes report their lines (pins, serial frames, converter samples, task
  // switches) to on_signal()'s listeners: asked only when an output needs
  // them, as they are many.
  bool signals = false;
  // The ranks of an MPI job the world is spread over; null: this process
  // runs every node.
  Cluster *cluster = nullptr;
};

constexpr Time kMaxQuantum = 10 * kMs;
// The longest step: the progress line moves on, and an interruption is
// seen, at least this often in virtual time (a node runs it in a few
// milliseconds of wall time).
constexpr Time kMaxStep = 10 * kSec;
// The longest step of a run paced to the wall clock (--realtime), whose
// output must appear as it happens.
constexpr Time kMaxPacedStep = 100 * kMs;
// No module broadcasts sooner than this after a schedule is set.
constexpr Time kMinBroadcastGap = 1 * kSec;

class WorldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run was ended from outside (WorldConfig::stop) before its end.
class WorldInterrupted : public WorldError {
 public:
  using WorldError::WorldError;
};

class World {
 public:
  explicit World(WorldConfig config);
  ~World();
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // Every event, in global order, as each step completes.
  void on_event(std::function<void(const Observed &)> listener);
  // With WorldConfig::signals: every node's signals of a step, in the order
  // (time, node), as the step completes (not held back as events can be),
  // before on_step. A signal's effect can reach past the step (a serial
  // frame that has begun); no later step brings one older than the time
  // on_step is given.
  void on_signal(std::function<void(const ObservedSignal &)> listener);
  // After each step, with the virtual time reached.
  void on_step(std::function<void(Time)> listener);

  // Starts the node processes and runs to the end (or until end_now).
  // Throws WorldError when a node process fails. On a rank other than 0 of
  // a cluster: runs this rank's nodes as rank 0 asks, reports nothing, and
  // returns when rank 0 ends the run.
  void run();

  // Between two steps (from a StepControl or a step listener): the
  // stimulus `a` (a tilt, an acceleration, a module fault or reboot, a
  // beacon; a.at is ignored) reaches a.nodes at the time reached, as a
  // scenario's statement at that time would.
  void stimulate(Action a);
  // Between two steps: the run ends at the time reached (what the nodes
  // tell at the end is still asked for).
  void end_now() { end_requested_ = true; }
  bool ended_early() const { return end_requested_; }
  // Paced runs: the wall clock and virtual time start to agree again from
  // now (after the run was held).
  void restart_pacing();
  // Whether WorldConfig::stop asks the run to end.
  bool stopping() const { return config_.stop && *config_.stop; }
  Time now() const { return now_; }
  const WorldConfig &config() const { return config_; }

  Time quantum() const { return quantum_; }
  std::uint64_t steps() const { return steps_; }
  const std::vector<NodeStatus> &status() const { return status_; }
  const Network &network() const { return network_; }
  // The network's counts, deliveries to nodes not yet powered up apart.
  NetworkCounts counts() const;

  // The seed a node's own models get from the run's seed.
  static std::uint64_t node_seed(std::uint64_t seed, int node);

 private:
  class NodeProcess;

  // One node's answer to a request: its frames, up to its Done.
  struct Reply {
    std::size_t index = 0;
    std::vector<Frame> frames;
  };

  bool local(std::size_t index) const;
  bool coordinator() const;
  void start();
  void send_stimuli();
  void send_stimulus(Channel &c, const Action &a);
  // The frame that carries stimulus `a` (empty for an action that is none).
  static std::string stimulus_frame(const Action &a);
  // Runs this rank's powered nodes to `horizon` (with `finish`, asks them
  // for what they tell at the end) and gathers their replies on rank 0.
  std::vector<Reply> exchange(Time horizon, bool finish);
  // Runs every powered node to `horizon`; with `finish`, asks them instead
  // for what they tell at the end of the run, and passes on everything.
  void step(Time horizon, bool finish = false);
  void take(std::vector<Reply> replies, std::vector<Observed> &events);
  void route(std::vector<Observed> &events, Time horizon);
  void apply_network(const Action &a, std::vector<Observed> &out);
  void release(Time upto);
  void emit(const Observed &o);
  // A rank other than 0: runs its nodes as rank 0 asks.
  void follow();
  // Tells every node process to quit, then reaps them all.
  void shutdown();
  // Rank 0: ends the other ranks' loops.
  void end_followers();

  WorldConfig config_;
  Time quantum_;
  Network network_;
  std::vector<std::unique_ptr<NodeProcess>> procs_;  // null for another rank's node
  std::vector<std::uint64_t> node_seq_;              // events taken from each node so far
  std::vector<Observed> pending_;                    // taken, not yet passed on
  std::string packets_out_;                          // another rank's packets, for the next step
  bool followers_ended_ = false;
  bool started_ = false;  // the ranks' start-up has been gathered
  std::vector<NodeStatus> status_;
  std::vector<Action> net_actions_;  // network changes still to apply
  std::size_t next_net_ = 0;
  std::uint64_t world_seq_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t unpowered_ = 0;
  Time next_horizon() const;
  Time now_ = 0;
  bool end_requested_ = false;
  // Paced runs: virtual time `pace_virtual_` was reached at `pace_wall_`.
  std::chrono::steady_clock::time_point pace_wall_;
  Time pace_virtual_ = 0;
  std::vector<std::function<void(const Observed &)>> listeners_;
  std::vector<std::function<void(Time)>> step_listeners_;
  std::vector<std::function<void(const ObservedSignal &)>> signal_listeners_;
  std::vector<ObservedSignal> signals_;  // those of the step being taken
};


}  // namespace vaivel::world
