// What a node reports: one observable thing that happened on its board.
// The node makes them (sim/node), its process sends them to the world whole
// (wire.h), and the world writes them into the trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "events.h"
#include "virtual_time.h"

namespace vaivel {
class JsonObject;
}

namespace vaivel::sim {

// One observable thing that happened on the node.
//
// Kinds (`ev`, named in the trace by event_name()) and the fields each one
// fills:
//   Console      text: one console line, without its CR LF
//   Leds         pattern: four '0'/'1', LED1 first ("1000" = LED1 alone)
//   Uart         port, dir ("tx" from the chip, "rx" to the chip), data:
//                  consecutive bytes of one port and direction (raw bytes),
//                  none more than 1 ms after the one before, within one
//                  run_until(); t is the time of the first. Only UART0 (the
//                  module link) unless Options::console_uart.
//   UartConfig   port, baud, dll, dlm, fdr, lcr: the firmware set a port up
//   Module       mode, deviceid, interval: the Wi-Fi module's state after
//                  any of the three changed
//   BeaconTx     deviceid, packet: the module broadcast a packet (the 110
//                  raw bytes for the network to deliver)
//   BeaconRx     deviceid, passed: a packet reached the module from the
//                  network; passed when the module gave it to the UART
//   Stimulus     what: a stimulus took effect ("tilt x 0.5g for 1.5s",
//                  "rest", "module silent on", "beacon VVL01LED4<", ...)
//   Stack        name, size, used: the high-water mark of one stack (the
//                  main stack, "main", or a task's), in bytes, at the end of
//                  a run (Node::finish; image nodes only)
//   StackOverflow  name, size: a task's stack overflowed, seen when it
//                  happened (image nodes only)
//   Heap         used, size: the kernel heap's bytes in use (and its size)
//                  after a run in which it changed (Options::heap_events;
//                  host nodes only)
struct NodeEvent {
  Time t = 0;                         // virtual ns
  EventKind ev = EventKind::Console;  // the kind, as above

  std::string text;                                  // console
  std::string pattern;                               // leds
  int port = -1;                                     // uart, uart_config
  std::string dir;                                   // uart
  std::string data;                                  // uart: raw bytes
  double baud = 0;                                   // uart_config
  std::uint32_t dll = 0, dlm = 0, fdr = 0, lcr = 0;  // uart_config
  std::string mode;                                  // module: "data", "command", "restarting"
  std::string deviceid;                              // module, beacon_tx, beacon_rx
  unsigned interval = 0;                             // module
  bool passed = false;                               // beacon_rx
  std::string what;                                  // stimulus
  std::string name;                                  // stack, stack_overflow
  std::uint32_t size = 0, used = 0;                  // stack (used), stack_overflow, heap: bytes
  std::vector<std::uint8_t> packet;                  // beacon_tx (not written to JSON)

  // One JSON object on one line, without the node field (the world adds
  // "node"): keys t, ev and the fields of the kind, in the order listed
  // above, written by the project's JSON writer (json.h).
  std::string to_json() const;
  // The fields of the kind, after t and ev (the world's trace line is t,
  // node, ev and these).
  void write_fields(JsonObject &j) const;

  // Every field, in the order the wire protocol carries them (wire.h):
  // `f` is called on each member of `e` (a NodeEvent, const or not).
  template <class E, class F>
  static void each_field(E &e, F &&f) {
    f(e.t), f(e.ev), f(e.text), f(e.pattern), f(e.port), f(e.dir), f(e.data), f(e.baud), f(e.dll), f(e.dlm),
        f(e.fdr), f(e.lcr), f(e.mode), f(e.deviceid), f(e.interval), f(e.passed), f(e.what), f(e.name), f(e.size),
        f(e.used), f(e.packet);
  }

  bool operator==(const NodeEvent &) const = default;
};

}  // namespace vaivel::sim
