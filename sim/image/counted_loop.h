// SPDX-License-Identifier: MIT
// Counted delay loops in closed form.
//
// A delay loop counts: each turn it loads a counter (a register, or a word
// of memory such as a `volatile` stack slot), compares it with a bound,
// branches out when it is reached, adds a constant and stores it back. It
// changes nothing else that the next turn reads. Such a loop's turns can be
// counted instead of run: how many turns stay in the loop follows from the
// counter, the step and the compare; what the loop leaves behind after m
// turns is what its last turn leaves, run from the counter value of that
// turn.
//
// analyse_counted_loop() follows one turn of the loop from its head with
// the interpreter (thumb_interpreter.h), recording the path, and proves on
// that path, for every value the counter can take:
//   - every instruction is one of the plain ones below (register moves and
//     adds, compares, loads and stores of single registers, branches, NOP);
//   - the counter advances by a constant step each turn;
//   - every other value a turn reads is either the same on every turn (a
//     register the loop never writes, a constant, memory the loop never
//     stores to) or computed earlier in the same turn: nothing but the
//     counter carries over from one turn to the next;
//   - stores go to the counter's word only, and no access reaches a
//     peripheral;
//   - at most one branch depends on the counter, through a compare of the
//     counter plus a constant with a value the same on every turn; every
//     other branch goes the same way on every turn.
// turns_staying() then gives how many turns, from a counter value, take the
// path back to the head (the compare is monotonic in the turn while the
// compared value does not wrap; past that range it answers only up to it).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "thumb_interpreter.h"

namespace vaivel::image {

struct CountedLoop {
  std::uint32_t head = 0;
  // The path of one turn, instruction addresses in order (back to `head`).
  std::vector<std::uint32_t> path;
  // Where the counter lives: a register (0-12, 14), or the word at `slot`.
  bool in_memory = false;
  unsigned reg = 0;
  std::uint32_t slot = 0;
  std::uint32_t step = 0;  // added to the counter each turn (mod 2^32)

  // The branch that depends on the counter (none: the loop never leaves on
  // its own, turns_staying() is unbounded).
  bool bounded = false;
  bool counter_left = true;   // the compare is (counter + offset) - other; else other - (counter + offset)
  bool zero_test = false;     // CBZ/CBNZ or the Z flag of an add: (counter + offset) against 0
  std::uint32_t offset = 0;   // the compared value is counter + offset
  std::uint32_t other = 0;    // the value it is compared with
  unsigned cond = 0;          // the condition code the branch tests (EQ 0 ... LE 13)
  bool stays_if = true;       // the condition's value that keeps the path

  // Turns, from counter value `c`, that take the path back to the head
  // (each one's branch goes the path's way), at most `limit`.
  std::uint64_t turns_staying(std::uint32_t c, std::uint64_t limit) const;
};

// Where the analysis reads memory and which instructions it may follow.
// `ram(addr, len)` and `flash(addr, len)` as in ThumbMemory.
std::optional<CountedLoop> analyse_counted_loop(const ThumbState &at_head, const ThumbMemory &mem,
                                                unsigned max_path = 32);

// Whether the analysis can say anything of a loop whose head block holds
// `hw` (the engine's block of the head is checked before the analysis is
// tried: a block with anything else is never a counted loop).
bool counted_loop_instruction(std::uint16_t hw);

}  // namespace vaivel::image
