// SPDX-License-Identifier: MIT
// What a node reports of its board's lines for waveform views (vaivel-sim
// --vcd): pin levels, every frame a serial line carries with its timing,
// the accelerometer's outputs as the converter sampled them, and the task
// the kernel runs. A node reports them only when asked (Node::Options::
// signals, the node program's --signals): they are far more numerous than
// its events and are not part of the trace.
#pragma once

#include <cstdint>
#include <string>

#include "virtual_time.h"

namespace vaivel::sim {

enum class SignalKind : std::uint8_t {
  Pin,     // a GPIO port 0 pin changed level
  Frame,   // a serial line carried one frame
  Analog,  // the converter sampled an accelerometer output
  TaskSwitch,  // the kernel switched to another task (not "Task": a firmware macro)
};

// The serial lines a Frame can be on.
enum class SerialLine : std::uint8_t {
  ModuleTxd,   // UART0 TXD (P0.2), chip to module
  ModuleRxd,   // UART0 RXD (P0.3), module to chip
  ConsoleTxd,  // UART3 TXD (P0.0), chip to console
};
inline constexpr int kSerialLines = 3;

// One change on the board, on the node's own clock.
//   Pin     index: the pin of port 0; level: its level
//   Frame   index: the SerialLine; t: the start bit's edge; end: when the
//           frame ends (the line idles high from then on); bit_ns: one bit
//           time; levels: bit k is the line's level during the k-th bit
//           time from the start bit (high from bit 16 on)
//   Analog  index: the converter input (0 X, 1 Y, 2 Z); volts
//   TaskSwitch  text: the name of the task that runs from t on
struct NodeSignal {
  Time t = 0;
  SignalKind kind = SignalKind::Pin;
  std::uint8_t index = 0;
  bool level = false;
  Time end = 0;
  double bit_ns = 0;
  std::uint32_t levels = 0;
  double volts = 0;
  std::string text;

  // Every field, in the order the wire protocol carries them (wire.h).
  template <class S, class F>
  static void each_field(S &s, F &&f) {
    f(s.t), f(s.kind), f(s.index), f(s.level), f(s.end), f(s.bit_ns), f(s.levels), f(s.volts), f(s.text);
  }

  bool operator==(const NodeSignal &) const = default;
};

}  // namespace vaivel::sim
