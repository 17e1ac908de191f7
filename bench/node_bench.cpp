// How fast one virtual node runs: the firmware from reset through a peer's
// beacon at 3 s and a tilt at 5 s, for 20 s of virtual time, as fast as the
// host can. Prints the figures (host seconds, times faster than real time,
// events) and, with -v, every event as a JSON line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "node.h"

using namespace vaivel::sim;

int main(int argc, char **argv) {
  bool verbose = false;
  Time duration = 20 * kSec;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      duration = static_cast<Time>(std::stod(argv[++i]) * 1e9);
    } else {
      std::fprintf(stderr, "usage: %s [-v] [-d seconds]\n", argv[0]);
      return 2;
    }
  }

  Node::Options o;
  o.seed = 7;
  Node node(o);
  std::size_t events = 0, console = 0, module_bytes = 0;
  node.on_event([&](const NodeEvent &e) {
    ++events;
    if (e.ev == EventKind::Console) ++console;
    if (e.ev == EventKind::Uart && e.port == 0) module_bytes += e.data.size();
    if (verbose) std::printf("%s\n", e.to_json().c_str());
  });
  node.receive_beacon(3 * kSec, std::string(Node::group_tag()) + "01LED4<");
  node.tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);

  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = node.run_until(duration);
  const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double virt = static_cast<double>(node.now()) / 1e9;

  std::printf("node: %.1f s of virtual time in %.3f s of host time: %.0f x real time\n", virt, host, virt / host);
  std::printf("      %zu events (%zu console lines, %zu bytes on the module link), LEDs %s, stop: %s\n", events,
              console, module_bytes, node.led_pattern().c_str(),
              r.reason == StopReason::TimeLimit ? "time limit" : r.where.c_str());
  return r.reason == StopReason::TimeLimit ? 0 : 1;
}
