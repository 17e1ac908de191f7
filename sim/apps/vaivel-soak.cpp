// SPDX-License-Identifier: MIT
// vaivel-soak: chaos runs of a group of nodes. Each run is a scenario drawn
// at random from its seed (tilts at random times and nodes, module faults of
// every kind, loss, duplication, jitter, partitions that heal, nodes that
// power up at random times, beacons of a foreign group and malformed
// beacons), written to a file and run like vaivel-sim runs it; a checker
// then holds the run's events (what the trace records) against the
// invariants a node must keep whatever happens around it:
//
//   - no node's chip halts;
//   - the LEDs only ever settle on a state's pattern (one LED lit, or none;
//     all four only in the start-up flash);
//   - every state a node shows is its own change or one a whole beacon of
//     its group announced: no foreign group's state, no malformed beacon's;
//   - the kernel heap in use at the end is what it was after start-up;
//   - every node tells its stacks at the end, and none passes its size
//     (image nodes: the board's main stack and task stacks; host nodes: the
//     host stacks the start-up code and each task ran on, which say how
//     close the host build came to their end, not what the board uses).
//
// It prints per run the figures: virtual and wall time, the local changes
// and how many reached every peer, the delivery, and each invariant.
//
// Exit status: 0 every invariant held in every run; 1 one did not; 2 bad
// option; 3 a run could not be made (a node process failed).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "scenario.h"
#include "session.h"
#include "units.h"

using namespace vaivel::world;
namespace cli = vaivel::cli;

namespace {

// ---------------------------------------------------------------- drawing

// splitmix64: the same numbers from a seed on any host and library.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // From lo to hi, both included.
  std::uint64_t in(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
  bool chance(unsigned percent) { return next() % 100 < percent; }
  template <class T>
  const T &pick(const std::vector<T> &v) {
    return v[next() % v.size()];
  }

 private:
  std::uint64_t s_;
};

std::string ms(Time t) { return std::to_string(t / kMs) + "ms"; }

struct SoakSettings {
  Time duration = 60 * kSec;
  std::uint64_t seed = 1;
  int nodes = 3;
  int runs = 1;
  std::string keep = "soak";  // folder of the scenario files
  std::string trace;          // a trace of the first run, when given
};

// A scenario of `s.nodes` nodes of group `tag` for `s.duration`, drawn from
// `seed`. Statements that would undo each other on one node (the same fault
// twice at once, a tilt during a tilt) are never drawn.
std::string draw_scenario(const SoakSettings &s, std::uint64_t seed, const std::string &tag,
                          const std::string &foreign) {
  Draw d(seed);
  std::string out = "# vaivel-soak run, seed " + std::to_string(seed) + "\n";
  out += "nodes " + std::to_string(s.nodes) + "\nduration " + ms(s.duration) + "\nseed " + std::to_string(seed) + "\n";
  out += "network latency 2ms jitter 1ms\n";
  for (int n = 2; n <= s.nodes; ++n) out += "node " + std::to_string(n) + " boot " + ms(d.in(0, 60000) * kMs) + "\n";

  const std::vector<std::string> faults = {"silent", "deaf", "drop-set", "slow", "baud", "restart", "garbage", "reboot"};
  const std::vector<std::string> axes = {"x", "y", "z"};
  // Beacons no node may take a state from: another group's whole beacons,
  // and this group's tag in identifiers that are not whole beacons.
  auto malformed = [&](int state) {
    const std::string k = std::to_string(state);
    const std::vector<std::string> forms = {
        tag + "01LED4294967297<", tag + "01LED1" + k + "<", tag + "01LED " + k + "<", tag + "01LED+" + k + "<",
        tag + "01LEDD" + k + "<",  tag + "01LED" + k + "D<", tag + "01LED" + k,       tag + "1LED" + k + "<",
        tag + "0xLED" + k + "<",   tag + "LED" + k + "<",    tag + "01LE" + k + "<",   tag + "01led" + k + "<",
    };
    return d.pick(forms);
  };

  std::map<std::pair<int, std::string>, Time> busy;  // (node, what) -> free again
  Time net_busy = 0;
  const Time end = s.duration > 30 * kSec ? s.duration - 30 * kSec : 0;
  for (Time t = 5 * kSec + d.in(0, 5000) * kMs; t < end; t += d.in(1000, 40000) * kMs) {
    const int node = static_cast<int>(d.in(1, static_cast<std::uint64_t>(s.nodes)));
    const std::string at = "at " + ms(t) + " ";
    const std::string n = std::to_string(node);
    const unsigned kind = static_cast<unsigned>(d.in(0, 99));
    if (kind < 40) {
      if (busy[{node, "tilt"}] > t) continue;
      const Time hold = d.in(500, 3000) * kMs;
      const std::string g = (d.chance(50) ? "-" : "") + std::string(d.chance(50) ? "0.5g" : "1g");
      out += at + "tilt " + n + " " + d.pick(axes) + " " + g + " for " + ms(hold) + "\n";
      busy[{node, "tilt"}] = t + hold + kMs;
    } else if (kind < 60) {
      const std::string f = d.pick(faults);
      if (f == "restart" || f == "reboot") {
        out += at + "module " + n + " " + f + "\n";
      } else if (f == "garbage") {
        out += at + "module " + n + " garbage " + std::to_string(d.in(1, 300)) + "\n";
      } else {
        if (busy[{node, f}] > t) continue;
        const Time hold = d.in(1000, 20000) * kMs;
        std::string param;
        if (f == "slow") param = " " + std::to_string(d.in(100, 3000));
        if (f == "baud") param = d.chance(50) ? " 9600" : " 57600";
        out += at + "module " + n + " " + f + param + " for " + ms(hold) + "\n";
        busy[{node, f}] = t + hold + kMs;
      }
    } else if (kind < 68) {
      switch (d.in(0, 2)) {
        case 0: out += at + "network loss " + std::to_string(d.in(0, 40)) + "%\n"; break;
        case 1: out += at + "network duplicate " + std::to_string(d.in(0, 20)) + "%\n"; break;
        default: out += at + "network latency " + std::to_string(d.in(1, 5)) + "ms jitter " + std::to_string(d.in(0, 4)) + "ms\n";
      }
    } else if (kind < 74) {
      if (net_busy > t || s.nodes < 2) continue;
      // One node apart from the others, healed a while later.
      const Time hold = d.in(2000, 60000) * kMs;
      std::string others;
      for (int k = 1; k <= s.nodes; ++k) {
        if (k != node) others += " " + std::to_string(k);
      }
      out += at + "partition " + n + " |" + others + "\n";
      out += "at " + ms(t + hold) + " heal\n";
      net_busy = t + hold + kMs;
    } else if (kind < 84) {
      const std::string who = d.chance(50) ? "" : n + " ";
      out += at + "beacon " + who + "\"" + foreign + "01LED" + std::to_string(d.in(1, 4)) + "<\"\n";
    } else if (kind < 96) {
      const std::string who = d.chance(50) ? "" : n + " ";
      out += at + "beacon " + who + "\"" + malformed(static_cast<int>(d.in(1, 4))) + "\"\n";
    } else {
      // A whole beacon of the group from outside the run: taken like a peer's.
      out += at + "beacon \"" + tag + "0" + std::to_string(d.in(2, 9)) + "LED" + std::to_string(d.in(1, 5)) + "<\"\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------- checking

// The state a whole beacon of `tag` announces, -1 for anything else.
int whole_beacon_state(const std::string &id, const std::string &tag) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (id.size() != tag.size() + 7 || id.compare(0, tag.size(), tag) != 0) return -1;
  const std::size_t k = tag.size();
  if (!digit(id[k]) || !digit(id[k + 1]) || id.compare(k + 2, 3, "LED") != 0 || !digit(id[k + 5]) || id[k + 6] != '<') {
    return -1;
  }
  return id[k + 5] - '0';
}

int pattern_state(const std::string &p) {
  if (p == "0000") return 5;
  if (p == "1000") return 1;
  if (p == "0100") return 2;
  if (p == "0010") return 3;
  if (p == "0001") return 4;
  return 0;
}

// How long after a beacon a node may show its state: the network task's
// read, the queue, and an LED-task pass held up by a publication against a
// failing module (its limits add up to about 5 s).
constexpr Time kAdoptionWindow = 8 * kSec;
// The start-up flash (all four LEDs, then none) ends within this of power-up.
constexpr Time kStartUp = 6 * kSec;
// The heap after start-up: every kernel object exists by then.
constexpr Time kHeapSettled = 10 * kSec;

// One identifier the module held: from the command that set it to the next.
struct OnAir {
  Time set = 0, until = 0;
  int state = -1;
  int packets = 0;
  std::string id;
};

struct NodeCheck {
  std::string tag;
  Time boot = 0;
  std::vector<OnAir> air;  // the module's identifiers in turn
  std::vector<LedChange> shown;               // settled patterns
  std::vector<std::pair<Time, int>> beacons;  // whole beacons of its group passed to it
  long heap_startup = -1, heap_end = -1, heap_most = -1;
  bool heap_seen = false;
  std::vector<std::string> stacks;  // "name used/size"
  int stack_faults = 0;
};

struct Violation {
  Time t;
  int node;
  std::string what;
};

class Checker {
 public:
  Checker(const WorldConfig &c) {
    for (const NodeSetup &n : c.nodes) {
      NodeCheck &k = nodes_[n.id];
      k.tag = n.tag;
      k.boot = n.boot;
    }
  }

  void event(const Observed &o) {
    auto it = nodes_.find(o.node);
    if (it == nodes_.end()) return;
    NodeCheck &n = it->second;
    ++events_;
    if (o.ev == EventKind::Module) {
      if (n.air.empty() || o.deviceid != n.air.back().id) {
        if (!n.air.empty()) n.air.back().until = o.t;
        n.air.push_back({o.t, 0, whole_beacon_state(o.deviceid, n.tag), 0, o.deviceid});
      }
    } else if (o.ev == EventKind::BeaconTx) {
      if (!n.air.empty() && n.air.back().id == o.deviceid) ++n.air.back().packets;
    } else if (o.ev == EventKind::BeaconRx && o.passed) {
      const int s = whole_beacon_state(o.deviceid, n.tag);
      if (s >= 0) n.beacons.push_back({o.t, s});
    } else if (o.ev == EventKind::Heap) {
      const long used = static_cast<long>(o.used);
      n.heap_seen = true;
      if (o.t <= n.boot + kHeapSettled) n.heap_startup = used;
      n.heap_end = used;
      if (o.t > n.boot + kHeapSettled) n.heap_most = std::max(n.heap_most, used);
    } else if (o.ev == EventKind::Stack) {
      n.stacks.push_back(o.name + " " + std::to_string(o.used) + "/" + std::to_string(o.size));
      if (o.used >= o.size) {
        ++n.stack_faults;
        violations_.push_back({o.t, o.node, "stack " + o.name + " used " + std::to_string(o.used) + " of " +
                                                 std::to_string(o.size) + " bytes"});
      }
    } else if (o.ev == EventKind::StackOverflow) {
      ++n.stack_faults;
      violations_.push_back({o.t, o.node, "stack " + o.name + " overflowed"});
    }
  }

  void leds(const LedChange &c) {
    auto it = nodes_.find(c.node);
    if (it != nodes_.end()) it->second.shown.push_back(c);
  }

  // Once the run is over: what needs the whole run (local changes, the end).
  void finish(const SessionResult &r) {
    std::map<int, std::vector<Time>> local;
    for (const LocalChange &c : r.changes) local[c.node].push_back(c.t);
    for (const NodeReport &n : r.nodes) {
      if (n.halted) violations_.push_back({r.end, n.id, "the chip halted: " + n.where});
    }
    for (auto &[id, n] : nodes_) {
      for (const LedChange &c : n.shown) {
        const int state = pattern_state(c.pattern);
        if (state == 0) {
          if (c.pattern == "1111" && c.t < n.boot + kStartUp) continue;  // the start-up flash
          violations_.push_back({c.t, id, "the LEDs settled on " + c.pattern + ", no state's pattern"});
          continue;
        }
        ++changes_checked_;
        if (state == 5 && c.t < n.boot + kStartUp) continue;  // dark after the flash
        const auto &mine = local[id];
        if (std::find(mine.begin(), mine.end(), c.t) != mine.end()) continue;  // its own change
        bool announced = false;
        for (const auto &[t, s] : n.beacons) {
          if (s == state && t <= c.t && c.t - t <= kAdoptionWindow) announced = true;
        }
        if (!announced) {
          violations_.push_back({c.t, id, "showed state " + std::to_string(state) +
                                              " that neither it nor a whole beacon of its group announced"});
        }
      }
      if (n.heap_seen && (n.heap_end != n.heap_startup || n.heap_most > n.heap_startup)) {
        violations_.push_back({r.end, id, "kernel heap in use " + std::to_string(n.heap_end) + " bytes at the end (" +
                                              std::to_string(n.heap_most) + " at most), " +
                                              std::to_string(n.heap_startup) + " after start-up"});
      }
      if (n.stacks.empty()) violations_.push_back({r.end, id, "told no stack marks at the end of the run"});
    }
  }

  // How long each published state (1 to 5) stayed the module's identifier
  // (to its withdrawal or the next state), and in how many broadcasts.
  std::vector<OnAir> published() const {
    std::vector<OnAir> out;
    for (const auto &[id, n] : nodes_) {
      for (const OnAir &a : n.air) {
        if (a.state >= 1 && a.state <= 5 && a.until > 0) out.push_back(a);
      }
    }
    return out;
  }

  const std::map<int, NodeCheck> &nodes() const { return nodes_; }
  const std::vector<Violation> &violations() const { return violations_; }
  std::uint64_t events() const { return events_; }
  int changes_checked() const { return changes_checked_; }

 private:
  std::map<int, NodeCheck> nodes_;
  std::vector<Violation> violations_;
  std::uint64_t events_ = 0;
  int changes_checked_ = 0;
};

// ---------------------------------------------------------------- running

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// One run: draw, write, run, check, print. True when every invariant held.
bool soak_run(const SoakSettings &s, int index, const FirmwareSet &firmware) {
  const std::uint64_t seed = s.seed + static_cast<std::uint64_t>(index);
  const std::string text = draw_scenario(s, seed, firmware.tag_a, firmware.tag_b);
  std::filesystem::create_directories(s.keep);
  const std::string path = s.keep + "/soak-" + std::to_string(seed) + ".scn";
  std::ofstream(path, std::ios::binary) << text;

  Scenario scenario = load_scenario(path);
  SessionOptions options;
  options.heap_events = true;
  if (index == 0) options.trace_path = s.trace;
  Session session(std::move(scenario), options, firmware);
  Checker checker(session.config());
  session.on_event([&](const Observed &o) { checker.event(o); });
  session.on_leds([&](const LedChange &c) { checker.leds(c); });
  const SessionResult r = session.run();
  checker.finish(r);

  int stimuli = 0;
  for (char c : text) stimuli += c == '\n';
  std::printf("=== soak run %d: %d nodes, %s of virtual time, seed %llu: %s (%d lines) ===\n", index + 1, s.nodes,
              format_duration(r.end).c_str(), static_cast<unsigned long long>(seed), path.c_str(), stimuli);
  std::printf("wall time %.1f s, %.0f times real time, %llu events\n", r.wall_seconds,
              static_cast<double>(r.end) / 1e9 / r.wall_seconds, static_cast<unsigned long long>(checker.events()));
  std::printf("local changes %zu; reached every peer %d of %d; peer showings %d of %d (%.1f%%)\n", r.changes.size(),
              r.delivery.reached_everyone, r.delivery.changes, r.delivery.reached, r.delivery.expected,
              r.delivery.expected ? 100.0 * r.delivery.reached / r.delivery.expected : 100.0);
  if (auto m = r.delivery.median()) {
    std::printf("latency median %s, worst %s\n", format_duration(*m).c_str(), format_duration(*r.delivery.worst()).c_str());
  }
  {
    std::vector<OnAir> air = checker.published();
    if (!air.empty()) {
      std::vector<int> packets;
      std::vector<Time> spans;
      for (const OnAir &a : air) {
        packets.push_back(a.packets);
        spans.push_back(a.until - a.set);
      }
      std::sort(packets.begin(), packets.end());
      std::sort(spans.begin(), spans.end());
      int none = 0;
      for (int p : packets) none += p == 0;
      std::printf("on the air per published state: %d broadcasts (median; %d to %d), %s to its withdrawal "
                  "(median; %s to %s); %d of %zu never broadcast\n",
                  packets[packets.size() / 2], packets.front(), packets.back(),
                  format_duration(spans[spans.size() / 2]).c_str(), format_duration(spans.front()).c_str(),
                  format_duration(spans.back()).c_str(), none, air.size());
    }
  }
  std::printf("network: %llu broadcasts, %llu deliveries, %llu lost, %llu duplicated, %llu cut by partitions\n",
              static_cast<unsigned long long>(r.network.broadcasts), static_cast<unsigned long long>(r.network.delivered),
              static_cast<unsigned long long>(r.network.lost), static_cast<unsigned long long>(r.network.duplicated),
              static_cast<unsigned long long>(r.network.partitioned));
  for (const auto &[id, n] : checker.nodes()) {
    std::string heap = n.heap_seen ? std::to_string(n.heap_startup) + " bytes after start-up, " +
                                         std::to_string(n.heap_end) + " at the end"
                                   : "not known (image node)";
    std::string stacks = n.stacks.empty() ? "none told" : "";
    for (const std::string &st : n.stacks) stacks += (stacks.empty() ? "" : ", ") + st;
    std::printf("  n%d: %zu patterns shown, %zu whole beacons of its group received; heap %s; stacks %s\n", id,
                n.shown.size(), n.beacons.size(), heap.c_str(), stacks.c_str());
  }
  const auto &v = checker.violations();
  std::printf("invariants: %s (no halt, valid patterns, %d shown states each explained, heap back to its start-up "
              "figure, stacks within their size)\n",
              v.empty() ? "all held" : (std::to_string(v.size()) + " violated").c_str(), checker.changes_checked());
  for (std::size_t i = 0; i < v.size() && i < 20; ++i) {
    std::printf("  VIOLATED %s n%d: %s\n", format_stamp(v[i].t).c_str(), v[i].node, v[i].what.c_str());
  }
  std::fflush(stdout);
  return v.empty();
}

}  // namespace

int main(int argc, char **argv) {
  SoakSettings s;
  const cli::Command command{
      "vaivel-soak",
      "[options]",
      "Chaos runs: scenarios drawn at random from a seed (tilts, module faults of\n"
      "every kind, loss, duplication, jitter, partitions that heal, late power-ups,\n"
      "foreign and malformed beacons), run on node processes and checked against\n"
      "the invariants every node must keep; prints the figures of each run.",
      {
          {"duration", 0, "T", "a duration", "virtual time of each run, 1min or more (default 1min;\nmake soak: 1440min)",
           [&](const std::string &v) {
             auto d = parse_duration(v);
             if (!d || *d < 60 * kSec) throw cli::UsageError("--duration: '" + v + "' is not a duration of 1min or more");
             s.duration = *d;
           }},
          {"seed", 0, "S", "a number", "seed of the first run; run k takes S + k - 1 (default 1)",
           [&](const std::string &v) { s.seed = cli::whole_number("seed", v, 0, ~0ull >> 1); }},
          {"nodes", 0, "N", "a number", "nodes of each run, 2 to 64 (default 3)",
           [&](const std::string &v) { s.nodes = static_cast<int>(cli::whole_number("nodes", v, 2, 64)); }},
          {"runs", 0, "R", "a number", "how many runs (default 1)",
           [&](const std::string &v) { s.runs = static_cast<int>(cli::whole_number("runs", v, 1, 10000)); }},
          {"keep", 0, "DIR", "a folder", "where the drawn scenarios are written (default soak)",
           [&](const std::string &v) { s.keep = v; }},
          {"trace", 0, "FILE", "a file name", "write the first run's trace (JSON Lines) to FILE",
           [&](const std::string &v) { s.trace = v; }},
      },
      "",
      0,
      0,
      "exit status: 0 every invariant held; 1 one was violated; 2 bad option;\n"
      "3 a run could not be made.",
  };
  cli::parse_or_exit(command, argc, argv);
  const FirmwareSet firmware{self_dir() + "/nodes", VAIVEL_TAG_A, VAIVEL_TAG_B};
  bool held = true;
  try {
    for (int i = 0; i < s.runs; ++i) held = soak_run(s, i, firmware) && held;
  } catch (const ScenarioError &e) {
    std::fprintf(stderr, "vaivel-soak: a drawn scenario was refused: %s\n", printable(e.what()).c_str());
    return 3;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vaivel-soak: the run failed: %s\n", printable(e.what()).c_str());
    return 3;
  }
  return held ? 0 : 1;
}
