/*
 * Maps event kinds to their trace names and wire codes back to kinds, around one table indexed by
 * the enumerator's value. Compile-time checks tie the table to the enum, so a lookup needs only a
 * bounds test. A new kind needs its row at the enumerator's own position, or the build stops.
 */
#include "events.h"

#include <iterator>
#include <ostream>

namespace vaivel {

namespace {

struct KindName {
  EventKind kind;
  const char *name;
};

// In enumerator order: the table is indexed by the kind.
constexpr KindName kNames[] = {
    {EventKind::Console, "console"},
    {EventKind::Leds, "leds"},
    {EventKind::Uart, "uart"},
    {EventKind::UartConfig, "uart_config"},
    {EventKind::Module, "module"},
    {EventKind::BeaconTx, "beacon_tx"},
    {EventKind::BeaconRx, "beacon_rx"},
    {EventKind::Stimulus, "stimulus"},
    {EventKind::Stack, "stack"},
    {EventKind::StackOverflow, "stack_overflow"},
    {EventKind::Heap, "heap"},
    {EventKind::Packet, "packet"},
    {EventKind::Network, "network"},
};

static_assert(std::size(kNames) == kEventKindCount, "every event kind has a name");

// The size check alone would let two swapped rows through, and each would then print the other's
// name.
constexpr bool in_order() {
  for (int i = 0; i < kEventKindCount; ++i) {
    if (static_cast<int>(kNames[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_order(), "the name table is in enumerator order");

}  // namespace

const char *event_name(EventKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i].name : "?";
}

// Codes 0 (Console) to 12 (Network) pass; 13 and above give none.
std::optional<EventKind> event_kind_from_code(std::uint8_t code) {
  if (code >= kEventKindCount) return std::nullopt;
  return static_cast<EventKind>(code);
}

std::ostream &operator<<(std::ostream &out, EventKind kind) { return out << event_name(kind); }

}  // namespace vaivel
