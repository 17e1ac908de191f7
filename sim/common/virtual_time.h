// Virtual time, the one clock of the chip, the node and the world: whole
// nanoseconds since a node's reset (on the world's side, since the start of
// the run), and the units every model and scenario writes it in.
#pragma once

#include <cstdint>

namespace vaivel {

using Time = std::uint64_t;  // virtual nanoseconds

inline constexpr Time kUs = 1000;
inline constexpr Time kMs = 1000 * kUs;
inline constexpr Time kSec = 1000 * kMs;
// No time at all: a timer not armed, a broadcast not scheduled, a span
// without an end.
inline constexpr Time kNever = ~Time{0};

}  // namespace vaivel

namespace vaivel::sim {
using vaivel::kMs;
using vaivel::kNever;
using vaivel::kSec;
using vaivel::kUs;
using vaivel::Time;
}  // namespace vaivel::sim

namespace vaivel::world {
using vaivel::kMs;
using vaivel::kNever;
using vaivel::kSec;
using vaivel::kUs;
using vaivel::Time;
}  // namespace vaivel::world
