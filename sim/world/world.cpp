// SPDX-License-Identifier: MIT
#include "world.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "debug_launch.h"
#include "wire.h"

extern char **environ;

namespace vaivel::world {

// One node's process and the protocol line to it.
class World::NodeProcess {
 public:
  NodeProcess(const NodeSetup &setup, std::uint64_t seed, Time timeout, bool heap_events, bool signals,
              const volatile std::sig_atomic_t *stop)
      : setup_(setup), timeout_(setup.debug ? 0 : timeout), stop_(stop) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw WorldError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    // A debugged node's standard error comes through the world, which
    // reads from it the port the node listens on.
    int err_pipe[2] = {-1, -1};
    if (setup.debug && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw WorldError(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    if (setup.debug) posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<std::string> args{setup.executable, "--id", std::to_string(setup.id), "--seed", std::to_string(seed)};
    if (heap_events && setup.image.empty()) args.push_back("--heap-events");
    if (signals) args.push_back("--signals");
    // One argument "--image=FILE": a file name that starts with '-' stays a
    // file name.
    if (!setup.image.empty()) args.push_back("--image=" + setup.image);
    if (setup.debug) args = debug_command(setup, args);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A debugged node has a process group of its own, so a Ctrl-C at the
    // terminal (which the world handles) does not stop it in the debugger.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (setup.debug) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    // gdbserver is found on PATH; a node program is the file named.
    int rc = setup.debug && setup.image.empty()
                 ? posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ)
                 : posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (setup.debug) ::close(err_pipe[1]);
    channel_ = std::make_unique<Channel>(from_child[0], to_child[1]);
    if (setup.debug) {
      // No limit on a debugged node's answers, but the wait looks up now
      // and then, so that a signal ending the run is seen while it waits.
      channel_->set_timeout_ms(kDebugWaitSliceMs);
    } else if (timeout_ > 0) {
      const Time ms = std::max<Time>(1, timeout_ / kMs);
      channel_->set_timeout_ms(ms > static_cast<Time>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
    }
    if (rc != 0) {
      pid_ = -1;
      if (setup.debug) ::close(err_pipe[0]);
      if (setup.debug && setup.image.empty()) {
        throw WorldError(std::string("cannot start gdbserver for node ") + std::to_string(setup.id) + " (" +
                         std::strerror(rc) + "; Debian's gdbserver package has it)");
      }
      throw WorldError("node " + std::to_string(setup.id) + ": cannot start the node process '" + setup.executable +
                       "': " + std::strerror(rc));
    }
    if (setup.debug) {
      // gdbserver starts in well under a second; the limit only catches one
      // that hangs. Until the world ends them, its processes are kept to
      // be killed: they are in groups of their own.
      keep_debug_process(pid_);
      const DebugListen listen = await_debug_port(err_pipe[0], "node " + std::to_string(setup.id), 30000);
      inferior_ = listen.inferior;
      keep_debug_process(inferior_);
      const std::string notice = "vaivel-sim: " + debug_notice(setup, listen.port);
      std::fputs(notice.c_str(), stderr);
      std::fflush(stderr);
    }
  }

  ~NodeProcess() {
    ask_to_quit();
    if (inferior_ > 0) {
      // The program gdbserver holds may stand stopped for a debugger that
      // never came: it does not quit when asked. It is killed first, so
      // that gdbserver, which ends with it, reaps it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!reaped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (pid_ > 0) ::kill(inferior_, SIGKILL);
      forget_debug_process(inferior_);
      inferior_ = -1;
    }
    reap_within(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }

  // Tells the process to quit and closes its line (it then ends on its own).
  void ask_to_quit() {
    if (pid_ <= 0 || asked_) return;
    asked_ = true;
    try {
      channel_->send(msg::Quit{});
      channel_->flush();
    } catch (const WireError &) {
    }
    channel_->close_write();
  }

  // Whether the process has ended (and is reaped); does not wait.
  bool reaped() {
    if (pid_ <= 0) return true;
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || r < 0) {
      forget_debug_process(pid_);
      pid_ = -1;
    }
    return pid_ <= 0;
  }

  // A process that has not ended by `deadline` is stopped.
  void reap_within(std::chrono::steady_clock::time_point deadline) {
    while (!reaped()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        forget_debug_process(pid_);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  Channel &channel() { return *channel_; }
  const NodeSetup &setup() const { return setup_; }

  [[noreturn]] void fail(const std::string &what) const {
    throw WorldError("node " + std::to_string(setup_.id) + " (" + setup_.executable + "): " + what);
  }

  // The next frame, or a clear failure when the process has gone.
  Frame next() {
    try {
      std::optional<Frame> f;
      for (;;) {
        try {
          f = channel_->receive();
          break;
        } catch (const WireTimeout &) {
          // A debugged node has no limit: only a signal ends the wait.
          if (!setup_.debug) throw;
          if (stop_ != nullptr && *stop_ != 0) {
            throw WorldInterrupted("interrupted while node " + std::to_string(setup_.id) + " waited for its debugger");
          }
        }
      }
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
    for (int i = 0; i < 1000 && r == 0; ++i) {
      r = ::waitpid(pid_, &status, WNOHANG);
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r != pid_) return "";
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      return std::string(" (killed by signal ") + std::to_string(WTERMSIG(status)) + ", " +
             strsignal(WTERMSIG(status)) + ")";
    }
    return " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }

  // How long a wait for a debugged node lasts before the stop flag is
  // looked at again.
  static constexpr int kDebugWaitSliceMs = 200;

  NodeSetup setup_;
  Time timeout_;
  const volatile std::sig_atomic_t *stop_;
  pid_t pid_ = -1;
  pid_t inferior_ = -1;
  bool asked_ = false;
  std::unique_ptr<Channel> channel_;
};

std::uint64_t World::node_seed(std::uint64_t seed, int node) {
  // splitmix64 of the pair: well spread, the same on every host.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(node) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

namespace {

// Byte strings between ranks: little-endian numbers, length-counted parts.
void put_u32(std::string &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string &out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class Reader {
 public:
  explicit Reader(const std::string &s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(s_[pos_++]);
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s_[pos_++])) << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(s_[pos_++])) << (8 * i);
    return v;
  }
  std::string part() {
    const std::uint32_t n = u32();
    need(n);
    std::string p = s_.substr(pos_, n);
    pos_ += n;
    return p;
  }
  std::string rest() {
    std::string p = s_.substr(pos_);
    pos_ = s_.size();
    return p;
  }

 private:
  void need(std::size_t n) const {
    if (s_.size() - pos_ < n) throw WorldError("a message between the ranks of the run is cut short");
  }
  const std::string &s_;
  std::size_t pos_ = 0;
};

// A rank's replies (or the failure of one of its nodes), as it gathers them
// to rank 0.
constexpr std::uint8_t kRepliesOk = 1;
constexpr std::uint8_t kRepliesFailed = 0;
// What rank 0 asks the other ranks at each step.
constexpr std::uint8_t kAskRun = 'R';
constexpr std::uint8_t kAskFinish = 'Z';
constexpr std::uint8_t kAskQuit = 'Q';

bool before(const Observed &a, const Observed &b) {
  if (a.t != b.t) return a.t < b.t;
  if (a.node != b.node) return a.node < b.node;
  if (a.seq != b.seq) return a.seq < b.seq;
  return a.sub < b.sub;
}

}  // namespace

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
  if (config_.cluster && config_.cluster->size() < 1) throw WorldError("a cluster without ranks");
}

World::~World() {
  try {
    end_followers();
  } catch (const std::exception &) {
  }
  shutdown();
}

bool World::local(std::size_t index) const {
  if (!config_.cluster) return true;
  return Cluster::owner(index, config_.nodes.size(), config_.cluster->size()) == config_.cluster->rank();
}

bool World::coordinator() const { return !config_.cluster || config_.cluster->rank() == 0; }

void World::on_event(std::function<void(const Observed &)> listener) { listeners_.push_back(std::move(listener)); }

void World::on_step(std::function<void(Time)> listener) { step_listeners_.push_back(std::move(listener)); }

void World::on_signal(std::function<void(const ObservedSignal &)> listener) {
  signal_listeners_.push_back(std::move(listener));
}

void World::emit(const Observed &o) {
  for (auto &l : listeners_) l(o);
}

namespace {

// Two pipe ends stay open here for each node process, and a few for the
// run's own files: the soft limit on open files is raised to what that
// takes (never above the hard limit), or the run says why it cannot start.
void make_room_for(std::size_t nodes) {
  const rlim_t needed = static_cast<rlim_t>(2 * nodes + 64);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= needed) return;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < needed) {
    throw WorldError(std::to_string(nodes) + " node processes need " + std::to_string(needed) +
                     " open files, and the hard limit is " + std::to_string(lim.rlim_max) +
                     " (raise it with ulimit -Hn as root, or run fewer nodes)");
  }
  lim.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    throw WorldError("cannot raise the open-file limit to " + std::to_string(needed) + " for " +
                     std::to_string(nodes) + " node processes: " + std::strerror(errno));
  }
}

}  // namespace

void World::start() {
  // A node process that has ended must show as an error on its pipe, not
  // as a signal that ends the coordinator without a word.
  std::signal(SIGPIPE, SIG_IGN);
  procs_.resize(config_.nodes.size());
  node_seq_.assign(config_.nodes.size(), 0);
  for (const NodeSetup &setup : config_.nodes) {
    NodeStatus s;
    s.id = setup.id;
    s.tag = setup.tag;
    // Nothing is sent by a module before its node powers up.
    s.next_broadcast = setup.boot;
    status_.push_back(s);
  }
  std::string error;
  try {
    std::size_t mine = 0;
    for (std::size_t i = 0; i < config_.nodes.size(); ++i) mine += local(i) ? 1 : 0;
    make_room_for(mine);
    // Every process is started before any greeting is awaited, so they
    // start up side by side.
    for (std::size_t i = 0; i < config_.nodes.size(); ++i) {
      if (!local(i)) continue;
      procs_[i] = std::make_unique<NodeProcess>(config_.nodes[i], node_seed(config_.seed, config_.nodes[i].id),
                                                config_.node_timeout, config_.heap_events, config_.signals, config_.stop);
    }
    for (auto &p : procs_) {
      if (!p) continue;
      Frame f = p->next();
      if (f.type != Msg::Hello) p->fail("the node process did not greet");
      std::string tag = p->read<msg::Hello>(f).tag;
      if (tag != p->setup().tag) {
        p->fail("the firmware's group tag is '" + tag + "', not '" + p->setup().tag + "'");
      }
    }
  } catch (const WorldError &e) {
    if (!config_.cluster) throw;
    error = e.what();
  }
  if (!config_.cluster) return;
  std::string mine(1, static_cast<char>(error.empty() ? kRepliesOk : kRepliesFailed));
  mine += error;
  std::vector<std::string> all = config_.cluster->gather(mine);
  started_ = true;
  if (!coordinator()) return;
  for (const std::string &blob : all) {
    if (!blob.empty() && static_cast<std::uint8_t>(blob[0]) == kRepliesFailed) throw WorldError(blob.substr(1));
  }
}

void World::send_stimuli() {
  for (const Action &a : config_.timeline) {
    for (int n : a.nodes) {
      auto &p = procs_.at(static_cast<std::size_t>(n - 1));
      if (!p) continue;
      // A node's own clock starts at its power-up; a stimulus before it
      // meets the node as it powers up.
      const Time boot = config_.nodes.at(static_cast<std::size_t>(n - 1)).boot;
      Action local = a;
      local.at = a.at > boot ? a.at - boot : 0;
      send_stimulus(p->channel(), local);
    }
  }
}

void World::send_stimulus(Channel &c, const Action &a) {
  const std::string frame = stimulus_frame(a);
  if (!frame.empty()) c.send_encoded(frame);
}

std::string World::stimulus_frame(const Action &a) {
  switch (a.kind) {
    case ActionKind::Tilt: return encode(msg::Tilt{a.at, static_cast<std::uint8_t>(a.axis), a.value, a.hold});
    case ActionKind::Accel: return encode(msg::Accel{a.at, a.x, a.y, a.z});
    case ActionKind::ModuleFault: return encode(msg::Fault{a.at, a.name, a.on, a.param});
    case ActionKind::ModuleReboot: return encode(msg::Reboot{a.at});
    case ActionKind::Beacon: return encode(msg::Beacon{a.at, a.text});
    default: return "";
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
  for (const Observed &e : events) {
    if (e.ev != EventKind::BeaconTx) continue;
    // Settings changed before the packet left apply to it.
    while (next_net_ < net_actions_.size() && net_actions_[next_net_].at <= e.t) {
      apply_network(net_actions_[next_net_++], out);
    }
    const int from = e.node;
    const Time sent = e.t;
    std::uint32_t sub = 0;
    std::string frame;  // the Packet message, once per arrival time
    for (Delivery d : network_.broadcast(from, sent)) {
      const std::size_t to = static_cast<std::size_t>(d.to - 1);
      if (d.fate == Fate::Delivered || d.fate == Fate::Duplicate) {
        // The receiver has run to the horizon (its clock may stand a little
        // past it, at the end of its last simulation point): a packet due
        // before that would be handed over late.
        const Time reached = std::max(horizon, status_.at(to).now);
        if (d.at < reached) {
          throw WorldError("a packet from node " + std::to_string(from) + " would reach node " +
                           std::to_string(d.to) + " at " + std::to_string(d.at) + " ns, before the " +
                           std::to_string(reached) + " ns it has run to");
        }
        const Time boot = config_.nodes.at(to).boot;
        if (d.at < boot) {
          d.fate = Fate::Unpowered;
          ++unpowered_;
        } else if (procs_.at(to)) {
          procs_[to]->channel().send(msg::Packet{d.at - boot, e.packet});
        } else {
          // Another rank's node: passed on with the next step's request.
          frame = encode(msg::Packet{d.at - boot, e.packet});
          put_u32(packets_out_, static_cast<std::uint32_t>(to));
          put_u32(packets_out_, static_cast<std::uint32_t>(frame.size()));
          packets_out_ += frame;
        }
      }
      Observed p;
      p.t = sent;
      p.node = from;
      p.seq = e.seq;
      p.sub = ++sub;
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
  for (Observed &o : out) events.push_back(std::move(o));
}

std::vector<World::Reply> World::exchange(Time horizon, bool finish) {
  std::vector<Reply> mine;
  std::string error;
  try {
    // Nodes that have powered up by the horizon run to it on their own clock.
    for (std::size_t i = 0; i < procs_.size(); ++i) {
      if (!procs_[i] || config_.nodes[i].boot >= horizon) continue;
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
    for (std::size_t i = 0; i < procs_.size(); ++i) {
      if (!procs_[i] || config_.nodes[i].boot >= horizon) continue;
      NodeProcess &p = *procs_[i];
      Reply r;
      r.index = i;
      for (;;) {
        r.frames.push_back(p.next());
        const Msg type = r.frames.back().type;
        if (type == Msg::Done) break;
        if (type != Msg::Event && !(type == Msg::Signal && config_.signals)) {
          p.fail(std::string("unexpected ") + msg_name(type) + " message from the node process");
        }
      }
      mine.push_back(std::move(r));
    }
  } catch (const WorldError &e) {
    if (!config_.cluster) throw;
    error = e.what();
  }
  if (!config_.cluster) return mine;

  // Every rank's replies go to rank 0, the nodes' frames passed on whole.
  std::string blob;
  if (!coordinator()) {
    blob.push_back(static_cast<char>(error.empty() ? kRepliesOk : kRepliesFailed));
    if (error.empty()) {
      for (const Reply &r : mine) {
        std::string frames;
        for (const Frame &f : r.frames) frames += frame_bytes(f);
        put_u32(blob, static_cast<std::uint32_t>(r.index));
        put_u32(blob, static_cast<std::uint32_t>(frames.size()));
        blob += frames;
      }
    } else {
      blob += error;
    }
  }
  std::vector<std::string> all = config_.cluster->gather(blob);
  if (!coordinator()) return {};
  if (!error.empty()) throw WorldError(error);
  for (std::size_t rank = 1; rank < all.size(); ++rank) {
    Reader in(all[rank]);
    if (in.u8() == kRepliesFailed) throw WorldError(in.rest());
    while (!in.done()) {
      Reply r;
      r.index = in.u32();
      if (r.index >= config_.nodes.size()) throw WorldError("a rank of the run answered for a node that is not there");
      try {
        r.frames = split_frames(in.part());
      } catch (const WireError &e) {
        throw WorldError(std::string("a rank of the run passed on a bad message: ") + e.what());
      }
      mine.push_back(std::move(r));
    }
  }
  std::sort(mine.begin(), mine.end(), [](const Reply &a, const Reply &b) { return a.index < b.index; });
  return mine;
}

void World::take(std::vector<Reply> replies, std::vector<Observed> &events) {
  for (Reply &r : replies) {
    const NodeSetup &setup = config_.nodes[r.index];
    auto fail = [&](const std::string &what) -> void {
      throw WorldError("node " + std::to_string(setup.id) + " (" + setup.executable + "): " + what);
    };
    for (const Frame &f : r.frames) {
      try {
        if (f.type == Msg::Event) {
          Observed o;
          static_cast<sim::NodeEvent &>(o) = decode<msg::Event>(f).event;
          o.node = setup.id;
          o.seq = node_seq_[r.index]++;
          o.t += setup.boot;
          events.push_back(std::move(o));
        } else if (f.type == Msg::Signal && config_.signals) {
          ObservedSignal o;
          static_cast<sim::NodeSignal &>(o) = decode<msg::Signal>(f).signal;
          o.node = setup.id;
          o.t += setup.boot;
          if (o.kind == sim::SignalKind::Frame) o.end += setup.boot;
          signals_.push_back(std::move(o));
        } else if (f.type == Msg::Done) {
          const auto done = decode<msg::Done>(f);
          NodeStatus &s = status_[r.index];
          s.now = done.now + setup.boot;
          s.pattern = done.pattern;
          s.deviceid_state = done.deviceid_state;
          s.deviceid = done.deviceid;
          s.halted = done.halted;
          s.where = done.where;
          s.next_broadcast = done.next_broadcast == kNever ? kNever : done.next_broadcast + setup.boot;
          s.held_since = done.held_since == kNever ? kNever : done.held_since + setup.boot;
        } else {
          fail(std::string("unexpected ") + msg_name(f.type) + " message from the node process");
        }
      } catch (const WireError &e) {
        fail(e.what());
      }
    }
  }
}

void World::release(Time upto) {
  std::sort(pending_.begin(), pending_.end(), before);
  std::size_t n = 0;
  while (n < pending_.size() && pending_[n].t < upto) ++n;
  for (std::size_t i = 0; i < n; ++i) emit(pending_[i]);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

void World::step(Time horizon, bool finish) {
  std::vector<Reply> replies = exchange(horizon, finish);
  std::vector<Observed> events;
  take(std::move(replies), events);
  std::sort(events.begin(), events.end(), before);
  route(events, horizon);
  for (Observed &o : events) pending_.push_back(std::move(o));
  // Signals are not held on the nodes: those of a step go on at once.
  std::stable_sort(signals_.begin(), signals_.end(), [](const ObservedSignal &a, const ObservedSignal &b) {
    return a.t != b.t ? a.t < b.t : a.node < b.node;
  });
  for (const ObservedSignal &s : signals_) {
    for (auto &l : signal_listeners_) l(s);
  }
  signals_.clear();
  // Events are passed on up to the oldest one a node still holds: nothing
  // that comes later can be older.
  Time upto = finish ? kNever : horizon;
  for (std::size_t i = 0; i < status_.size(); ++i) {
    if (config_.nodes[i].boot < horizon) upto = std::min(upto, status_[i].held_since);
  }
  release(upto);
  now_ = horizon;
  if (finish) return;
  ++steps_;
  for (auto &l : step_listeners_) l(std::min(upto, horizon));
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
  const Time longest = now_ + (config_.realtime || config_.short_steps ? kMaxPacedStep : kMaxStep);
  // A lone node has nobody to deliver to.
  if (status_.size() < 2) return std::min(config_.duration, longest);
  // The earliest any module can send, and a packet sent then arrives no
  // sooner than the least latency later.
  Time earliest = now_ + kMinBroadcastGap;
  for (const NodeStatus &s : status_) earliest = std::min(earliest, std::max(s.next_broadcast, now_));
  Time reach = earliest + quantum_;
  return std::min({config_.duration, longest, std::max(horizon, reach)});
}

void World::stimulate(Action a) {
  a.at = now_;
  for (int n : a.nodes) {
    if (n < 1 || static_cast<std::size_t>(n) > procs_.size()) {
      throw WorldError("a stimulus for node " + std::to_string(n) + ", which the run does not have");
    }
    // As send_stimuli: on the node's own clock, at its power-up at the
    // earliest. It is sent with the next step's request.
    const std::size_t to = static_cast<std::size_t>(n - 1);
    const Time boot = config_.nodes.at(to).boot;
    Action local = a;
    local.at = a.at > boot ? a.at - boot : 0;
    if (procs_.at(to)) {
      send_stimulus(procs_[to]->channel(), local);
    } else {
      // Another rank's node: passed on with the next step's request, as
      // packets are.
      const std::string frame = stimulus_frame(local);
      put_u32(packets_out_, static_cast<std::uint32_t>(to));
      put_u32(packets_out_, static_cast<std::uint32_t>(frame.size()));
      packets_out_ += frame;
    }
  }
}

void World::restart_pacing() {
  pace_wall_ = std::chrono::steady_clock::now();
  pace_virtual_ = now_;
}

void World::run() {
  if (!coordinator()) {
    follow();
    return;
  }
  start();
  send_stimuli();
  restart_pacing();
  const double speed = config_.speed > 0 ? config_.speed : 1.0;
  while (now_ < config_.duration && !end_requested_) {
    if (config_.stop && *config_.stop) {
      throw WorldInterrupted("interrupted at " + format_duration(now_) + " of virtual time");
    }
    Time horizon = next_horizon();
    if (config_.cluster) {
      std::string ask(1, static_cast<char>(kAskRun));
      put_u64(ask, horizon);
      ask += packets_out_;
      packets_out_.clear();
      config_.cluster->broadcast(ask);
    }
    step(horizon);
    if (config_.realtime) {
      const auto due = pace_wall_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                        static_cast<double>(horizon - pace_virtual_) / speed));
      if (config_.control) {
        config_.control->between_steps(*this, due);
      } else {
        std::this_thread::sleep_until(due);
      }
    }
  }
  if (config_.stop && *config_.stop && now_ < config_.duration) {
    throw WorldInterrupted("interrupted at " + format_duration(now_) + " of virtual time");
  }
  // What the nodes tell only at the end (an image's stack marks), at the
  // run's end.
  if (config_.cluster) {
    std::string ask(1, static_cast<char>(kAskFinish));
    put_u64(ask, now_);
    config_.cluster->broadcast(ask);
  }
  step(now_, true);
  end_followers();
}

void World::follow() {
  start();
  send_stimuli();
  for (;;) {
    std::string ask;
    config_.cluster->broadcast(ask);
    Reader in(ask);
    const std::uint8_t what = in.u8();
    if (what == kAskQuit) break;
    const Time horizon = in.u64();
    while (!in.done()) {
      const std::uint32_t index = in.u32();
      std::string frame = in.part();
      if (index < procs_.size() && procs_[index]) procs_[index]->channel().send_encoded(frame);
    }
    exchange(horizon, what == kAskFinish);
  }
  followers_ended_ = true;
}

void World::end_followers() {
  if (!config_.cluster || !coordinator() || followers_ended_) return;
  followers_ended_ = true;
  // The other ranks wait in their first gather until rank 0 has started.
  if (!started_) config_.cluster->gather(std::string(1, static_cast<char>(kRepliesOk)));
  std::string ask(1, static_cast<char>(kAskQuit));
  config_.cluster->broadcast(ask);
}

void World::shutdown() {
  // Every process is told at once, then all are reaped: they end side by
  // side, not one after another.
  for (auto &p : procs_) {
    if (p) p->ask_to_quit();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto &p : procs_) {
    if (p) p->reap_within(deadline);
  }
  procs_.clear();
}

}  // namespace vaivel::world
