// SPDX-License-Identifier: MIT
#include "world.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "wire.h"

extern char **environ;

namespace vaivel::world {

// One node's process and the protocol line to it.
class World::NodeProcess {
 public:
  NodeProcess(const NodeSetup &setup, std::uint64_t seed, Time timeout, bool heap_events, bool signals)
      : setup_(setup), timeout_(timeout) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw WorldError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::string id = std::to_string(setup.id);
    std::string seed_text = std::to_string(seed);
    std::vector<char *> argv{const_cast<char *>(setup.executable.c_str()), const_cast<char *>("--id"),
                             id.data(), const_cast<char *>("--seed"), seed_text.data()};
    if (heap_events && setup.image.empty()) argv.push_back(const_cast<char *>("--heap-events"));
    if (signals) argv.push_back(const_cast<char *>("--signals"));
    // One argument "--image=FILE": a file name that starts with '-' stays a
    // file name.
    std::string image_arg = "--image=" + setup.image;
    if (!setup.image.empty()) argv.push_back(image_arg.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, setup.executable.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    channel_ = std::make_unique<Channel>(from_child[0], to_child[1]);
    if (timeout > 0) {
      const Time ms = std::max<Time>(1, timeout / kMs);
      channel_->set_timeout_ms(ms > static_cast<Time>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
    }
    if (rc != 0) {
      pid_ = -1;
      throw WorldError("cannot start the node process '" + setup.executable + "': " + std::strerror(rc));
    }
  }

  ~NodeProcess() {
    if (pid_ <= 0) return;
    try {
      channel_->send(msg::Quit{});
      channel_->flush();
    } catch (const WireError &) {
    }
    channel_->close_write();
    // A node that does not end on its own within a second is stopped.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  Channel &channel() { return *channel_; }
  const NodeSetup &setup() const { return setup_; }

  [[noreturn]] void fail(const std::string &what) const {
    throw WorldError("node " + std::to_string(setup_.id) + " (" + setup_.executable + "): " + what);
  }

  // The next frame, or a clear failure when the process has gone.
  Frame next() {
    try {
      auto f = channel_->receive();
      if (!f) fail_ended("the node process ended unexpectedly");
      if (f->type == Msg::Error) fail(decode<msg::Error>(*f).message);
      return *f;
    } catch (const WireTimeout &) {
      // Stopped by a signal, or stuck: the run cannot go on without it.
      // The process is ended with the others when the world goes.
      fail("the node process did not answer within " + format_duration(timeout_) +
           " (stopped or stuck; --node-timeout sets the limit)");
    } catch (const WireError &e) {
      fail_ended(e.what());
    }
  }

  // The message a frame holds; a malformed one fails the run.
  template <WireMessage M>
  M read(const Frame &f) {
    try {
      return decode<M>(f);
    } catch (const WireError &e) {
      fail(e.what());
    }
  }

  // The line to the process is broken: it has ended or is ending.
  [[noreturn]] void fail_ended(const std::string &what) { fail(what + reap()); }

 private:
  // Once its line is closed: waits briefly for the process, so that it is
  // reaped, and says how it ended.
  std::string reap() {
    if (pid_ <= 0) return "";
    int status = 0;
    pid_t r = 0;
    for (int i = 0; i < 100 && r == 0; ++i) {
      r = ::waitpid(pid_, &status, WNOHANG);
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r != pid_) return "";
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      return std::string(" (killed by signal ") + std::to_string(WTERMSIG(status)) + ", " +
             strsignal(WTERMSIG(status)) + ")";
    }
    return " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }

  NodeSetup setup_;
  Time timeout_;
  pid_t pid_ = -1;
  std::unique_ptr<Channel> channel_;
};

std::uint64_t World::node_seed(std::uint64_t seed, int node) {
  // splitmix64 of the pair: well spread, the same on every host.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(node) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

World::World(WorldConfig config)
    : config_(std::move(config)),
      quantum_(0),
      network_(static_cast<int>(config_.nodes.size()), config_.network, config_.seed) {
  Time least = config_.network.latency;
  for (const Action &a : config_.timeline) {
    if (a.kind == ActionKind::NetLatency) least = std::min(least, a.latency);
  }
  quantum_ = config_.quantum ? config_.quantum : std::min(least, kMaxQuantum);
  if (quantum_ == 0 || quantum_ > least) {
    throw WorldError("the lockstep quantum must be above 0 and at most the least network latency");
  }
  for (const Action &a : config_.timeline) {
    switch (a.kind) {
      case ActionKind::NetLatency:
      case ActionKind::NetLoss:
      case ActionKind::NetDuplicate:
      case ActionKind::Partition:
      case ActionKind::Heal: net_actions_.push_back(a); break;
      default: break;
    }
  }
}

World::~World() = default;

void World::on_event(std::function<void(const Observed &)> listener) { listeners_.push_back(std::move(listener)); }

void World::on_step(std::function<void(Time)> listener) { step_listeners_.push_back(std::move(listener)); }

void World::on_signal(std::function<void(const ObservedSignal &)> listener) {
  signal_listeners_.push_back(std::move(listener));
}

void World::emit(const Observed &o) {
  for (auto &l : listeners_) l(o);
}

void World::start() {
  // A node process that has ended must show as an error on its pipe, not
  // as a signal that ends the coordinator without a word.
  std::signal(SIGPIPE, SIG_IGN);
  for (const NodeSetup &setup : config_.nodes) {
    procs_.push_back(std::make_unique<NodeProcess>(setup, node_seed(config_.seed, setup.id), config_.node_timeout,
                                                 config_.heap_events, config_.signals));
    NodeStatus s;
    s.id = setup.id;
    s.tag = setup.tag;
    status_.push_back(s);
  }
  for (auto &p : procs_) {
    Frame f = p->next();
    if (f.type != Msg::Hello) p->fail("the node process did not greet");
    std::string tag = p->read<msg::Hello>(f).tag;
    if (tag != p->setup().tag) {
      p->fail("the firmware's group tag is '" + tag + "', not '" + p->setup().tag + "'");
    }
  }
}

void World::send_stimuli() {
  for (const Action &a : config_.timeline) {
    for (int n : a.nodes) {
      Channel &c = procs_.at(static_cast<std::size_t>(n - 1))->channel();
      // A node's own clock starts at its power-up; a stimulus before it
      // meets the node as it powers up.
      const Time boot = config_.nodes.at(static_cast<std::size_t>(n - 1)).boot;
      Action local = a;
      local.at = a.at > boot ? a.at - boot : 0;
      send_stimulus(c, local);
    }
  }
}

void World::send_stimulus(Channel &c, const Action &a) {
  switch (a.kind) {
    case ActionKind::Tilt: c.send(msg::Tilt{a.at, static_cast<std::uint8_t>(a.axis), a.value, a.hold}); break;
    case ActionKind::Accel: c.send(msg::Accel{a.at, a.x, a.y, a.z}); break;
    case ActionKind::ModuleFault: c.send(msg::Fault{a.at, a.name, a.on, a.param}); break;
    case ActionKind::ModuleReboot: c.send(msg::Reboot{a.at}); break;
    case ActionKind::Beacon: c.send(msg::Beacon{a.at, a.text}); break;
    default: break;
  }
}

void World::apply_network(const Action &a, std::vector<Observed> &out) {
  switch (a.kind) {
    case ActionKind::NetLatency: network_.set_latency(a.latency, a.jitter); break;
    case ActionKind::NetLoss: network_.set_loss(a.value); break;
    case ActionKind::NetDuplicate: network_.set_duplicate(a.value); break;
    case ActionKind::Partition: network_.partition(a.sets); break;
    case ActionKind::Heal: network_.heal(); break;
    default: return;
  }
  Observed o;
  o.t = a.at;
  o.node = 0;
  o.seq = world_seq_++;
  o.ev = EventKind::Network;
  o.settings = network_.describe();
  out.push_back(std::move(o));
}

void World::route(std::vector<Observed> &events, Time horizon) {
  std::vector<Observed> out;
  out.reserve(events.size());
  for (Observed &e : events) {
    while (next_net_ < net_actions_.size() && net_actions_[next_net_].at <= e.t) {
      apply_network(net_actions_[next_net_++], out);
    }
    bool beacon = e.ev == EventKind::BeaconTx;
    int from = e.node;
    Time sent = e.t;
    std::vector<std::uint8_t> packet = beacon ? e.packet : std::vector<std::uint8_t>{};
    out.push_back(std::move(e));
    if (!beacon) continue;
    for (Delivery d : network_.broadcast(from, sent)) {
      if (d.fate == Fate::Delivered || d.fate == Fate::Duplicate) {
        // The receiver has run to the horizon (its clock may stand a little
        // past it, at the end of its last simulation point): a packet due
        // before that would be handed over late.
        const Time reached = std::max(horizon, status_.at(static_cast<std::size_t>(d.to - 1)).now);
        if (d.at < reached) {
          throw WorldError("a packet from node " + std::to_string(from) + " would reach node " +
                           std::to_string(d.to) + " at " + std::to_string(d.at) + " ns, before the " +
                           std::to_string(reached) + " ns it has run to");
        }
        const Time boot = config_.nodes.at(static_cast<std::size_t>(d.to - 1)).boot;
        if (d.at < boot) {
          d.fate = Fate::Unpowered;
          ++unpowered_;
        } else {
          procs_.at(static_cast<std::size_t>(d.to - 1))->channel().send(msg::Packet{d.at - boot, packet});
        }
      }
      Observed p;
      p.t = sent;
      p.node = from;
      p.seq = world_seq_++;
      p.ev = EventKind::Packet;
      p.to = d.to;
      p.fate = d.fate;
      p.arrival = d.at;
      out.push_back(std::move(p));
    }
  }
  while (next_net_ < net_actions_.size() && net_actions_[next_net_].at <= horizon) {
    apply_network(net_actions_[next_net_++], out);
  }
  events.swap(out);
}

void World::step(Time horizon, bool finish) {
  // Nodes that have powered up by the horizon run to it on their own clock.
  auto running = [&](std::size_t i) { return config_.nodes[i].boot < horizon; };
  for (std::size_t i = 0; i < procs_.size(); ++i) {
    if (!running(i)) continue;
    NodeProcess &p = *procs_[i];
    if (finish) {
      p.channel().send(msg::Finish{});
    } else {
      p.channel().send(msg::Run{horizon - config_.nodes[i].boot});
    }
    try {
      p.channel().flush();
    } catch (const WireError &e) {
      p.fail_ended(e.what());
    }
  }
  std::vector<Observed> events;
  std::vector<ObservedSignal> signals;
  for (std::size_t i = 0; i < procs_.size(); ++i) {
    if (!running(i)) continue;
    NodeProcess &p = *procs_[i];
    const Time boot = config_.nodes[i].boot;
    std::uint64_t seq = 0;
    for (;;) {
      Frame f = p.next();
      if (f.type == Msg::Event) {
        Observed o;
        static_cast<sim::NodeEvent &>(o) = p.read<msg::Event>(f).event;
        o.node = p.setup().id;
        o.seq = seq++;
        o.t += boot;
        events.push_back(std::move(o));
      } else if (f.type == Msg::Signal && config_.signals) {
        ObservedSignal o;
        static_cast<sim::NodeSignal &>(o) = p.read<msg::Signal>(f).signal;
        o.node = p.setup().id;
        o.t += boot;
        if (o.kind == sim::SignalKind::Frame) o.end += boot;
        signals.push_back(std::move(o));
      } else if (f.type == Msg::Done) {
        const auto done = p.read<msg::Done>(f);
        NodeStatus &s = status_[i];
        s.now = done.now + boot;
        s.pattern = done.pattern;
        s.deviceid_state = done.deviceid_state;
        s.deviceid = done.deviceid;
        s.halted = done.halted;
        s.where = done.where;
        s.next_broadcast = done.next_broadcast == kNever ? kNever : done.next_broadcast + boot;
        break;
      } else {
        p.fail(std::string("unexpected ") + msg_name(f.type) + " message from the node process");
      }
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Observed &a, const Observed &b) {
    if (a.t != b.t) return a.t < b.t;
    return a.node < b.node;
  });
  route(events, horizon);
  for (const Observed &o : events) emit(o);
  if (!signals.empty()) {
    std::stable_sort(signals.begin(), signals.end(), [](const ObservedSignal &a, const ObservedSignal &b) {
      if (a.t != b.t) return a.t < b.t;
      return a.node < b.node;
    });
    for (const ObservedSignal &s : signals) {
      for (auto &l : signal_listeners_) l(s);
    }
  }
  now_ = horizon;
  if (finish) return;
  ++steps_;
  for (auto &l : step_listeners_) l(horizon);
}

NetworkCounts World::counts() const {
  NetworkCounts c = network_.counts();
  c.delivered -= unpowered_;
  c.unpowered = unpowered_;
  return c;
}

Time World::next_horizon() const {
  Time horizon = std::min(config_.duration, now_ + quantum_);
  if (config_.fixed_steps) return horizon;
  // The earliest any module can send, and a packet sent then arrives no
  // sooner than the least latency later.
  Time earliest = now_ + kMinBroadcastGap;
  for (const NodeStatus &s : status_) earliest = std::min(earliest, std::max(s.next_broadcast, now_));
  Time reach = earliest + quantum_;
  return std::min({config_.duration, now_ + kMaxStep, std::max(horizon, reach)});
}

void World::run() {
  start();
  send_stimuli();
  auto wall0 = std::chrono::steady_clock::now();
  while (now_ < config_.duration) {
    if (config_.stop && *config_.stop) {
      throw WorldInterrupted("interrupted at " + format_duration(now_) + " of virtual time");
    }
    Time horizon = next_horizon();
    step(horizon);
    if (config_.realtime) {
      std::this_thread::sleep_until(wall0 + std::chrono::nanoseconds(horizon));
    }
  }
  // What the nodes tell only at the end (an image's stack marks), at the
  // run's end.
  step(now_, true);
}

}  // namespace vaivel::world
