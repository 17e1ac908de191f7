// SPDX-License-Identifier: MIT
// Whether memory stays flat over a long run: the world (this process, the
// coordinator) and its node processes run a scenario for a long span of
// virtual time, a tilt every 5 minutes on the nodes in turn, and the
// resident set of the coordinator and of every node process is read at
// 1 min, 10 min, 1 h, 6 h and at the end of virtual time (those within the
// run). Figures, not checks.
//
// Usage: vaivel-memory-bench [--nodes N] [--duration T]
//        (default 2 nodes, 10 min; make bench runs 24 h)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "session.h"
#include "units.h"

using namespace vaivel::world;

namespace {

// Resident memory of process `pid` in KiB: all of it (VmRSS) and its
// anonymous part (RssAnon: heap and stacks, what a growing structure takes;
// the rest is mapped files such as the program and its libraries, which the
// kernel may drop and read back). -1 where it cannot be read.
struct Rss {
  long all = -1;
  long anon = -1;
};

Rss rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Rss r;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.all = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("RssAnon:", 0) == 0) r.anon = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return r;
}

// The processes whose parent is this one: the node processes.
std::vector<int> children() {
  std::vector<int> out;
  const int self = static_cast<int>(::getpid());
  DIR *d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = ::readdir(d)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: the command name may hold spaces.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == self) out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct Sample {
  Time t = 0;  // virtual time of the event that took it
  Rss world;   // KiB
  Rss node;    // KiB, the largest node process (each part on its own)
  Rss node_sum;
  int nodes = 0;
};

Sample take(Time t) {
  Sample s;
  s.t = t;
  s.world = rss_kib(static_cast<int>(::getpid()));
  s.node_sum = {0, 0};
  for (int pid : children()) {
    const Rss r = rss_kib(pid);
    if (r.all < 0) continue;
    s.node.all = std::max(s.node.all, r.all);
    s.node.anon = std::max(s.node.anon, r.anon);
    s.node_sum.all += r.all;
    s.node_sum.anon += r.anon;
    ++s.nodes;
  }
  return s;
}

// "1 min", "24 h", or the exact form where it is not whole.
std::string span(Time t) {
  if (t % (3600 * kSec) == 0) return std::to_string(t / (3600 * kSec)) + " h";
  if (t % (60 * kSec) == 0) return std::to_string(t / (60 * kSec)) + " min";
  return format_duration(t);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double growth(long from, long to) {
  return from > 0 ? 100.0 * (static_cast<double>(to) - static_cast<double>(from)) / static_cast<double>(from) : 0.0;
}

}  // namespace

int main(int argc, char **argv) {
  int nodes = 2;
  Time duration = 10 * 60 * kSec;
  vaivel::cli::parse_or_exit(
      {"vaivel-memory-bench",
       "[--nodes N] [--duration T]",
       "Runs the world (each node a process of its own) for a long span of virtual\n"
       "time, a tilt every 5 minutes on the nodes in turn, and prints the resident\n"
       "memory of the coordinator and of the node processes after 1 min, 10 min,\n"
       "1 h, 6 h and at the end (those within the run), and how much each grew from\n"
       "the first figure to the last. Figures, not checks.",
       {
           {"nodes", 'n', "N", "a node count from 1 to 64", "node processes (default 2)",
            [&](const std::string &v) { nodes = static_cast<int>(vaivel::cli::whole_number("nodes", v, 1, 64)); }},
           {"duration", 'd', "T", "a duration of at least 2min, such as 1440min",
            "virtual time to run (default 10min; make bench runs 1440min)",
            [&](const std::string &v) {
              const auto d = parse_duration(v);
              if (!d || *d < 2 * 60 * kSec) throw vaivel::cli::UsageError("--duration needs a duration of at least 2min, such as 1440min");
              duration = *d;
            }},
       },
       "", 0, 0, "exit status: 0 the run went through; 1 it failed; 2 bad options."},
      argc, argv);

  std::ostringstream s;
  s << "nodes " << nodes << "\nduration " << duration << "ns\nseed 1\n";
  for (Time at = 5 * 60 * kSec, i = 0; at < duration; at += 5 * 60 * kSec, ++i) {
    s << "at " << at / kSec << "s tilt " << 1 + static_cast<int>(i % static_cast<Time>(nodes)) << " x 0.5g for 1.5s\n";
  }

  // Sampling points, each taken at the first event at or after it; the
  // last one close to the end, while the node processes still run.
  std::vector<Time> points;
  for (Time p : {Time{60} * kSec, Time{600} * kSec, Time{3600} * kSec, Time{6 * 3600} * kSec}) {
    if (p < duration - 60 * kSec) points.push_back(p);
  }
  // The last: the first event of the run's final 30 s.
  points.push_back(duration - 30 * kSec);
  std::vector<Sample> samples;

  FirmwareSet firmware{VAIVEL_NODE_DIR, VAIVEL_TAG_A, VAIVEL_TAG_B};
  std::printf("memory benchmark: %d nodes, %s of virtual time, a tilt every 5 min\n", nodes, span(duration).c_str());
  std::fflush(stdout);
  try {
    Session session(parse_scenario(s.str()), SessionOptions{}, firmware);
    session.on_event([&](const Observed &e) {
      if (samples.size() < points.size() && e.t >= points[samples.size()]) samples.push_back(take(e.t));
    });
    const SessionResult r = session.run();
    std::printf("%14s %24s %24s\n", "", "world (MiB)", "largest node (MiB)");
    std::printf("%14s %12s %11s %12s %11s\n", "virtual time", "resident", "anonymous", "resident", "anonymous");
    for (const Sample &x : samples) {
      std::printf("%14s %12.2f %11.2f %12.2f %11.2f   (%d node processes)\n", span(x.t).c_str(), mib(x.world.all),
                  mib(x.world.anon), mib(x.node.all), mib(x.node.anon), x.nodes);
    }
    if (samples.size() >= 2) {
      const Sample &a = samples.front();
      const Sample &b = samples.back();
      std::printf("from %s to %s: world resident %+.1f %% (anonymous %+.1f %%), nodes together resident %+.1f %% "
                  "(anonymous %+.1f %%)\n",
                  span(a.t).c_str(), span(b.t).c_str(), growth(a.world.all, b.world.all),
                  growth(a.world.anon, b.world.anon), growth(a.node_sum.all, b.node_sum.all),
                  growth(a.node_sum.anon, b.node_sum.anon));
    }
    std::printf("wall time %.1f s, %.0fx real time\n", r.wall_seconds,
                static_cast<double>(duration) / 1e9 / r.wall_seconds);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vaivel-memory-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
