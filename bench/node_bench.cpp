// SPDX-License-Identifier: MIT
// How fast one virtual node runs: the firmware from reset through a peer's
// beacon at 3 s and a tilt at 5 s, for 20 s of virtual time, as fast as the
// host can. Prints the figures (host seconds, times faster than real time,
// events) and, with -v, every event as a JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "cli.h"
#include "node.h"

using namespace vaivel::sim;

int main(int argc, char **argv) {
  bool verbose = false;
  Time duration = 20 * kSec;
  vaivel::cli::parse_or_exit(
      {"vaivel-node-bench",
       "[-v] [-d SECONDS]",
       "Runs one whole node from reset (a peer's beacon at 3 s, a tilt at 5 s) as fast\n"
       "as the host can and prints how many times faster than real time it ran.",
       {
           {"verbose", 'v', "", "", "print every event as a JSON line", [&](const std::string &) { verbose = true; }},
           {"duration", 'd', "SECONDS", "a number of seconds", "virtual seconds to run (default 20, at most 3600)",
            [&](const std::string &v) {
              duration = static_cast<Time>(vaivel::cli::decimal_number("duration", v, 0.001, 3600) * 1e9);
            }},
       },
       "", 0, 0, "exit status: 0 the run reached its time; 1 the node stopped early; 2 bad options."},
      argc, argv);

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

  // The first 2 s apart: the firmware's start-up busy-wait (Delay_Ms(Brute,
  // 2000), 14,280,000 turns of its counting loop around __NOP) fills them.
  constexpr Time kStartUp = 2 * kSec;
  const auto t0 = std::chrono::steady_clock::now();
  RunResult r = node.run_until(std::min(duration, kStartUp));
  const auto t1 = std::chrono::steady_clock::now();
  if (r.reason == StopReason::TimeLimit && duration > kStartUp) r = node.run_until(duration);
  const auto t2 = std::chrono::steady_clock::now();
  const double host = std::chrono::duration<double>(t2 - t0).count();
  const double start_up = std::chrono::duration<double>(t1 - t0).count();
  const double virt = static_cast<double>(node.now()) / 1e9;

  std::printf("node: %.1f s of virtual time in %.3f s of host time: %.0f x real time\n", virt, host, virt / host);
  if (duration > kStartUp && node.now() > kStartUp) {
    const double after = host - start_up;
    const double after_virt = virt - static_cast<double>(kStartUp) / 1e9;
    std::printf("      the first 2 s (the start-up busy-wait, 14,280,000 turns) in %.1f ms, %.2f ns a turn; the %.1f s "
                "after in %.1f ms, %.2f ms a virtual second\n",
                start_up * 1e3, start_up * 1e9 / 14280000.0, after_virt, after * 1e3, after * 1e3 / after_virt);
  }
  std::printf("      %zu events (%zu console lines, %zu bytes on the module link), LEDs %s, stop: %s\n", events,
              console, module_bytes, node.led_pattern().c_str(),
              r.reason == StopReason::TimeLimit ? "time limit" : r.where.c_str());
  return r.reason == StopReason::TimeLimit ? 0 : 1;
}
