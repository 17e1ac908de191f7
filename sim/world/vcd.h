// SPDX-License-Identifier: MIT
// A waveform of a run as a Value Change Dump (IEEE 1364 VCD), for GTKWave,
// PulseView and other viewers.
//
// Timescale 1 ns, virtual time. One scope per node, "node1", "node2", ...,
// each with:
//   led1 .. led4   wire 1   P0.6 .. P0.9, the LED pins (lit while high)
//   gsel           wire 1   P0.18, the accelerometer's g-select
//   module_txd     wire 1   UART0 TXD (P0.2), chip to Wi-Fi module
//   module_rxd     wire 1   UART0 RXD (P0.3), module to chip
//   console_txd    wire 1   UART3 TXD (P0.0), chip to console
//   accel_x/y/z    real     AD0.0 .. AD0.2 in volts, at each conversion
//   led_state      reg 3    the state the LEDs show: 1..4 (LED n alone),
//                           5 (all dark), x (no state, as in the start-up
//                           flash or between two states)
//   task           reg 8    the task the kernel runs, by number: 0 before
//                           the first; each new name gets the next number,
//                           said by a $comment at its first switch
// The serial lines are drawn bit by bit (start bit, data bits LSB first,
// parity, stop bits) at the rate and in the format each frame was sent
// with, so a logic analyser's UART decoder reads them. Pins and lines are x
// until the node powers up. A frame cut short on the chip (power or pin
// function lost) is drawn whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "world.h"

namespace vaivel::world {

class VcdWriter {
 public:
  // Opens (truncates) `path` and writes the header for `nodes` (their ids in
  // order); `settings` goes into the header's comment. error() says whether
  // it could.
  VcdWriter(const std::string &path, const std::vector<NodeSetup> &nodes, const std::string &settings);
  ~VcdWriter();
  VcdWriter(const VcdWriter &) = delete;
  VcdWriter &operator=(const VcdWriter &) = delete;

  const std::string &error() const { return error_; }
  // One signal; signals come in time order of their start (World::on_signal).
  void signal(const ObservedSignal &s);
  // Every signal before `upto` has been given: writes the changes before it.
  void advance(Time upto);
  // Writes the rest, ends the dump at `end` and closes the file; false when
  // a write failed (error() says so).
  bool close(Time end);

 private:
  enum class Type : std::uint8_t { Bit, Real, Vector };
  struct Var {
    std::string id;
    Type type;
    int width;
  };
  struct Change {
    Time t;
    std::uint64_t order;
    std::uint32_t var;
    std::string value;  // as written: "0", "r1.65", "b101", or a $comment
    bool operator>(const Change &o) const { return t != o.t ? t > o.t : order > o.order; }
  };
  struct NodeVars {
    std::uint32_t led[4], gsel, line[sim::kSerialLines], accel[3], led_state, task;
    int leds[4] = {-1, -1, -1, -1};  // levels as last given (-1: unknown)
    bool powered = false;
    std::map<std::string, int> tasks;
  };

  std::uint32_t add_var(const std::string &name, Type type, int width);
  void push(Time t, std::uint32_t var, std::string value);
  void write_until(Time upto, bool all);
  void write(const std::string &s);

  std::FILE *file_ = nullptr;
  std::string error_;
  std::string path_;
  std::vector<Var> vars_;
  std::map<int, NodeVars> nodes_;
  std::vector<std::string> last_;  // the value last written of each var
  std::priority_queue<Change, std::vector<Change>, std::greater<>> pending_;
  std::uint64_t order_ = 0;
  Time written_ = 0;  // the last time stamp written
  bool any_time_ = false;
  static constexpr std::uint32_t kComment = ~std::uint32_t{0};
};

}  // namespace vaivel::world
