// The quantities the scenario language writes: durations ("1.5s", "500ms",
// "10min"), accelerations ("0.5g"), percentages ("30%"), and the
// fixed-width time stamp of the live output. Virtual time itself and its
// units are virtual_time.h's, shared with the chip and the node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "virtual_time.h"

namespace vaivel::world {

// A duration with its unit: ns, us, ms, s or min ("1.5s", "250ms").
// Decimal fractions are exact to the nanosecond. Empty on anything else.
std::optional<Time> parse_duration(std::string_view text);
// A non-negative decimal number with an optional fraction and sign.
std::optional<double> parse_number(std::string_view text);
// A number followed by `suffix` ("0.5g" with suffix "g").
std::optional<double> parse_with_suffix(std::string_view text, std::string_view suffix);
// A whole number (no sign, no fraction).
std::optional<std::uint64_t> parse_count(std::string_view text);

// "   12.345678": seconds to the microsecond, right-aligned in 12 characters.
std::string format_stamp(Time t);
// A short human form: "850 ms", "1.234 s", "12 min 3.4 s".
std::string format_duration(Time d);

// A text as it may go to a terminal: every control byte (below 0x20, and
// 0x7F) as \xNN, so that a scenario's bytes cannot move the cursor, change
// colours or ring a bell; everything else (UTF-8 included) as it is.
std::string printable(std::string_view text);

}  // namespace vaivel::world
