// SPDX-License-Identifier: MIT
#include "units.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vaivel::world {

namespace {

// Turns scenario text into times and numbers, and turns times and text back into something a
// person can read. The parsers share split_decimal(), which cuts off the leading digits and the
// fraction; the caller then decides whether what is left must be a unit or nothing. Text that does
// not fit gives an empty optional rather than an exception. Nothing is kept between calls.
struct Unit {
  std::string_view name;
  Time ns;
};

// Names are compared with the whole remainder, so "ms" cannot be taken for "s" and the order of
// the entries does not matter.
constexpr Unit kUnits[] = {
    {"ns", 1}, {"us", kUs}, {"ms", kMs}, {"min", 60 * kSec}, {"s", kSec},
};

// Splits "12.5ms" into digits before and after the point and the rest.
struct Decimal {
  std::uint64_t whole = 0;
  std::string frac;
  std::string_view rest;
};

std::optional<Decimal> split_decimal(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Stops while whole * 10 + 9 still fits, so the next step cannot wrap whatever the digit is.
    if (d.whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    d.whole = d.whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    digits = true;
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      d.frac.push_back(text[i]);
      digits = true;
      ++i;
    }
  }
  // A lone "." has no digit and is refused, while ".5" and "5." both pass.
  if (!digits) return std::nullopt;
  d.rest = text.substr(i);
  return d;
}

}  // namespace

std::optional<Time> parse_duration(std::string_view text) {
  auto d = split_decimal(text);
  if (!d) return std::nullopt;
  for (const Unit &u : kUnits) {
    if (d->rest != u.name) continue;
    // Keeping to half the range leaves room for the fraction, which adds less than one unit.
    if (d->whole > std::numeric_limits<Time>::max() / u.ns / 2) return std::nullopt;
    Time t = d->whole * u.ns;
    // The fraction, digit by digit, must come out whole in nanoseconds.
    Time scale = u.ns;
    // For "1.5ms", t starts at 1000000, scale drops to 100000 and the digit 5 adds 500000, giving
    // 1500000 ns.
    for (char c : d->frac) {
      Time digit = static_cast<Time>(c - '0');
      // Below the finest step only zeros may follow: "1.0ns" is 1, "1.5ns" is refused.
      if (scale % 10 != 0) {
        if (digit != 0) return std::nullopt;
        continue;
      }
      scale /= 10;
      t += digit * scale;
    }
    return t;
  }
  return std::nullopt;
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  // Checking the form first keeps out what strtod would accept by itself, such as "1e3", "inf" or
  // hexadecimal.
  auto d = split_decimal(body);
  if (!d || !d->rest.empty()) return std::nullopt;
  std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

std::optional<double> parse_with_suffix(std::string_view text, std::string_view suffix) {
  if (text.size() <= suffix.size() || text.substr(text.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  return parse_number(text.substr(0, text.size() - suffix.size()));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  auto d = split_decimal(text);
  // The search for '.' catches "5.", whose fraction is empty.
  if (!d || !d->rest.empty() || !d->frac.empty() || text.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  return d->whole;
}

std::string format_stamp(Time t) {
  char buf[40];
  // Digits below a microsecond are cut, not rounded: 12345678900 ns gives 12.345678.
  std::snprintf(buf, sizeof buf, "%5" PRIu64 ".%06" PRIu64, t / kSec, (t / kUs) % 1000000);
  return buf;
}

std::string format_duration(Time d) {
  char buf[64];
  if (d < kMs) {
    std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(d) / kUs);
  } else if (d < kSec) {
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(d) / kMs);
  } else if (d < 60 * kSec) {
    std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(d) / kSec);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " min %.1f s", d / (60 * kSec),
                  static_cast<double>(d % (60 * kSec)) / kSec);
  }
  return buf;
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Runs of printable bytes are copied whole; each control byte becomes \xNN.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and count as control
    // bytes.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(text.substr(from, i - from));
    // The array has no terminating zero, so the append below must pass its size.
    const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
    from = i + 1;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace vaivel::world
