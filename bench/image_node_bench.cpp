// SPDX-License-Identifier: MIT
// How fast one image node runs: the flashed firmware image on the image
// core, on its board, from reset for 60 s of virtual time with the stimuli a
// node of the demonstration meets (a tilt at 6 s, a peer's beacon at 12 s,
// a tilt at 16 s, then one every 10 s). Prints instructions per second of
// host time and the speed against real time, for the busy and the idle
// phases apart and for the whole run, boot included.
//
// A slice of the run (100 ms of virtual time) is busy when the core executed
// instructions for at least half of its cycles (counted delay loops jumped
// in closed form count as executed); otherwise the core spent it mostly
// asleep in WFI or in wait loops it proved and jumped over (idle). The
// instruction figures are those the host ran (engine and executor); the
// turns of jumped loops are printed apart.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli.h"
#include "core.h"
#include "image_firmware.h"
#include "node.h"

using namespace vaivel::sim;

namespace {

struct Phase {
  const char *name;
  double virt = 0, host = 0;
  std::uint64_t instructions = 0;
  unsigned slices = 0;
  void print() const {
    if (slices == 0) {
      std::printf("  %-10s %9s\n", name, "-");
      return;
    }
    std::printf("  %-10s %9.3f %9.3f %14llu %11.1f %12.1f\n", name, virt, host,
                static_cast<unsigned long long>(instructions), host > 0 ? instructions / host / 1e6 : 0.0,
                host > 0 ? virt / host : 0.0);
  }
};

}  // namespace

int main(int argc, char **argv) {
  std::string image;
  for (const char *p : {VAIVEL_IMAGE_OF_THIS_BUILD, VAIVEL_IMAGE_OF_MAKE_FIRMWARE}) {
    if (image.empty() && std::filesystem::exists(p)) image = p;
  }
  double seconds = 60;
  vaivel::cli::parse_or_exit(
      {"vaivel-image-node-bench",
       "[--image FILE] [-d SECONDS]",
       "Runs one image node (the firmware image on the image core) from reset with a\n"
       "tilt every 10 s as fast as the host can, and prints instructions per second\n"
       "and the speed against real time, busy and idle phases apart.",
       {
           {"image", 0, "FILE", "a firmware image", "the image to run (default: the build's vaivel.elf)",
            [&](const std::string &v) { image = v; }},
           {"duration", 'd', "SECONDS", "a number of seconds", "virtual seconds to run (default 60, at most 3600)",
            [&](const std::string &v) { seconds = vaivel::cli::decimal_number("duration", v, 0.1, 3600); }},
       },
       "", 0, 0, "exit status: 0 the run reached its time; 1 the node stopped early; 2 bad options or no image."},
      argc, argv);
  if (image.empty()) {
    std::printf("image node benchmark: skipped, no firmware image (make firmware, with FREERTOS_KERNEL_PATH set)\n");
    return 0;
  }

  auto firmware = std::make_unique<ImageFirmware>(image);
  ImageFirmware &fw = *firmware;
  Node::Options o;
  o.seed = 7;
  Node node(o, std::move(firmware));
  const std::string tag = node.tag();
  const Time end = static_cast<Time>(seconds * 1e9);
  node.tilt(6 * kSec, Axis::X, 0.5, 1500 * kMs);
  node.receive_beacon(12 * kSec, tag + "01LED4<");
  for (Time t = 16 * kSec; t < end; t += 10 * kSec) node.tilt(t, t / kSec % 20 == 16 ? Axis::Y : Axis::X, 0.5, 1500 * kMs);

  constexpr Time kSlice = 100 * kMs;
  Phase busy{"busy"}, idle{"idle"}, whole{"whole run"};
  RunResult r{StopReason::TimeLimit, 0, {}};
  const auto t0 = std::chrono::steady_clock::now();
  for (Time t = 0; t < end && r.reason == StopReason::TimeLimit;) {
    const Time next = std::min(end, t + kSlice);
    const auto before = fw.core()->stats();
    const auto w0 = std::chrono::steady_clock::now();
    r = node.run_until(next);
    const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const auto &after = fw.core()->stats();
    const double virt = static_cast<double>(next - t) / 1e9;
    const double cycles_in_slice = virt * static_cast<double>(fw.core()->clock_hz());
    Phase &p = static_cast<double>(after.cycles - before.cycles) >= 0.5 * cycles_in_slice ? busy : idle;
    for (Phase *q : {&p, &whole}) {
      q->virt += virt;
      q->host += host;
      q->instructions += (after.instructions - after.jumped_instructions) - (before.instructions - before.jumped_instructions);
      ++q->slices;
    }
    t = next;
  }
  const double total_host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  whole.host = total_host;

  const auto &s = fw.core()->stats();
  std::printf("image node benchmark: %s, %.1f s of virtual time at %.0f MHz\n", image.c_str(),
              static_cast<double>(node.now()) / 1e9, static_cast<double>(fw.core()->clock_hz()) / 1e6);
  std::printf("  %-10s %9s %9s %14s %11s %12s\n", "phase", "virtual s", "host s", "instructions", "M instr/s",
              "x real time");
  busy.print();
  idle.print();
  whole.print();
  std::printf("  asleep in WFI %.3f s (%llu times), proven wait loops jumped %.3f s (%llu times), %llu SysTick\n",
              static_cast<double>(s.slept_ns) / 1e9, static_cast<unsigned long long>(s.wfi_sleeps),
              static_cast<double>(s.skipped_ns) / 1e9, static_cast<unsigned long long>(s.loop_skips),
              static_cast<unsigned long long>(s.taken[15]));
  std::printf("  counted loops jumped %.3f s (%llu times, %llu turns); %llu of the chip's %llu instructions jumped, %llu run by the core's executor\n",
              static_cast<double>(s.counted_ns) / 1e9, static_cast<unsigned long long>(s.counted_skips),
              static_cast<unsigned long long>(s.counted_turns), static_cast<unsigned long long>(s.jumped_instructions),
              static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.fast_instructions));
  std::printf("  the executor left %llu instructions or blocks to the engine\n",
              static_cast<unsigned long long>(s.engine_handovers));
  std::printf("  register polls the bus saw %llu, %llu of them in loops the core does not prove\n",
              static_cast<unsigned long long>(s.poll_hints), static_cast<unsigned long long>(s.unproven_polls));
  std::uint64_t entered = 0;
  for (const std::uint64_t n : s.taken) entered += n;
  const double ms = static_cast<double>(node.now()) / 1e6;
  std::printf("  engine traffic: %llu runs, %llu restarts (PC written in a run), %llu register calls moving %llu reads and %llu writes; "
              "%llu exceptions entered, %llu returns\n",
              static_cast<unsigned long long>(s.engine_runs), static_cast<unsigned long long>(s.engine_restarts),
              static_cast<unsigned long long>(s.register_calls), static_cast<unsigned long long>(s.registers_read),
              static_cast<unsigned long long>(s.registers_written), static_cast<unsigned long long>(entered),
              static_cast<unsigned long long>(s.exception_returns));
  if (ms > 0) {
    std::printf("  per virtual ms: %.2f runs, %.2f restarts, %.1f register calls (%.1f registers), %.2f exceptions entered, %.2f returns\n",
                s.engine_runs / ms, s.engine_restarts / ms, s.register_calls / ms,
                (s.registers_read + s.registers_written) / ms, entered / ms, s.exception_returns / ms);
  }
  std::printf("  LEDs %s, stop: %s\n", node.led_pattern().c_str(),
              r.reason == StopReason::TimeLimit ? "time limit" : r.where.c_str());
  return r.reason == StopReason::TimeLimit ? 0 : 1;
}
