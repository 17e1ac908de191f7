// The kinds of event a run reports: the node's own (what happened on its
// board) and the world's (what the network did). One enum, one name table:
// the name is the trace's "ev".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>

namespace vaivel {

enum class EventKind : std::uint8_t {
  // A node's events.
  Console,     // "console": one console line
  Leds,        // "leds": the LED panel changed
  Uart,        // "uart": a run of bytes on one port and direction
  UartConfig,  // "uart_config": a port's line settings changed
  Module,      // "module": the Wi-Fi module's mode, identifier or interval changed
  BeaconTx,    // "beacon_tx": the module broadcast a packet
  BeaconRx,    // "beacon_rx": a packet reached the module
  Stimulus,    // "stimulus": a stimulus took effect
  Stack,          // "stack": a stack's high-water mark at the end of a run
  StackOverflow,  // "stack_overflow": a task's stack overflowed
  Heap,           // "heap": the kernel heap in use changed
  // The world's.
  Packet,   // "packet": the fate of one broadcast at one receiver
  Network,  // "network": the network's settings changed
};

inline constexpr int kEventKindCount = static_cast<int>(EventKind::Network) + 1;

// The trace name of a kind ("console", "beacon_tx", ...).
const char *event_name(EventKind kind);
// The kind with that wire code (its enumerator's value), or none.
std::optional<EventKind> event_kind_from_code(std::uint8_t code);

// Prints the trace name (test messages).
std::ostream &operator<<(std::ostream &out, EventKind kind);

}  // namespace vaivel

namespace vaivel::sim {
using vaivel::EventKind;
}
namespace vaivel::world {
using vaivel::EventKind;
}
