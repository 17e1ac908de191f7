// SPDX-License-Identifier: MIT
// How many times faster than real time the world runs: 1, 3 and 10 nodes
// (each a process of its own) for 60 s of virtual time, with a tilt every
// 10 s on the nodes in turn and the default network. Figures, not checks.
// make bench runs it on every core and on two (taskset -c 0,1), up to a
// thousand nodes.
//
// Usage: vaivel-world-bench [NODES ...]   (default: 1 3 10)
#include <sched.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "cli.h"
#include "session.h"

using namespace vaivel::world;

int main(int argc, char **argv) {
  const vaivel::cli::Command command{
      "vaivel-world-bench", "[NODES ...]",
      "Runs the world (each node a process of its own) for 60 s of virtual time, a\n"
      "tilt every 10 s on the nodes in turn, once for each node count (default 1, 3\n"
      "and 10; each 1 to 1024), and prints the wall time and the speed against real\n"
      "time. Figures, not checks.",
      {}, "node count", 0, 16, "exit status: 0 every run went through; 1 one failed; 2 bad arguments."};
  std::vector<int> counts;
  for (const std::string &a : vaivel::cli::parse_or_exit(command, argc, argv)) {
    try {
      counts.push_back(static_cast<int>(vaivel::cli::whole_number("nodes", a, 1, kMaxNodes)));
    } catch (const vaivel::cli::UsageError &) {
      vaivel::cli::fail(command, "'" + a + "' is not a node count from 1 to " + std::to_string(kMaxNodes));
    }
  }
  if (counts.empty()) counts = {1, 3, 10};
  FirmwareSet firmware{VAIVEL_NODE_DIR, VAIVEL_TAG_A, VAIVEL_TAG_B};
  // The cores this process may run on (taskset narrows them), of the host's.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("world benchmark: 60 s of virtual time, a tilt every 10 s, on %d of the host's %u cores\n", usable,
              std::thread::hardware_concurrency());
  std::printf("%6s %12s %14s %12s %8s\n", "nodes", "wall time", "speed", "node-speed", "steps");
  for (int n : counts) {
    std::ostringstream s;
    s << "nodes " << n << "\nduration 60s\nseed 1\n";
    for (int i = 0; i < 5; ++i) s << "at " << 10 + 10 * i << "s tilt " << 1 + i % n << " x 0.5g for 1.5s\n";
    try {
      Session session(parse_scenario(s.str()), SessionOptions{}, firmware);
      SessionResult r = session.run();
      double speed = 60.0 / r.wall_seconds;
      std::printf("%6d %10.2f s %12.1fx %11.1fx %8llu\n", n, r.wall_seconds, speed, speed * n,
                  static_cast<unsigned long long>(r.steps));
      std::fflush(stdout);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "vaivel-world-bench: %d nodes: %s\n", n, e.what());
      return 1;
    }
  }
  return 0;
}
