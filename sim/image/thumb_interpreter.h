// A small interpreter of the 16-bit Thumb instructions that busy loops are
// made of (register arithmetic and compares, loads and stores of single
// registers, branches), for the core's fast path: a hot loop that touches
// only RAM and flash runs here, instruction by instruction with the same
// cycle table, far faster than through the engine, whose stores are slow.
// Anything else (a 32-bit or system instruction, an IT block, an access
// outside RAM and flash) stops it before that instruction, and the engine
// runs on from there.
#pragma once

#include <cstdint>
#include <functional>

namespace vaivel::image {

struct ThumbState {
  std::uint32_t r[16] = {};  // r[15]: the address of the next instruction
  bool n = false, z = false, c = false, v = false;
};

// Whether the interpreter runs the instruction whose halfword is `hw`
// (its memory access may still stop it).
bool interpretable(std::uint16_t hw);

enum class InterpStep {
  Done,       // executed; r[15] is the next instruction
  Stop,       // not executed: the engine must run it
};

// Memory as the interpreter sees it: `ram(addr, len)` a pointer into RAM or
// nullptr; `flash(addr, len)` a pointer into flash (read-only) or nullptr.
struct ThumbMemory {
  std::function<std::uint8_t *(std::uint32_t, unsigned)> ram;
  std::function<const std::uint8_t *(std::uint32_t, unsigned)> flash;
};

// Executes the instruction `hw` at s.r[15].
InterpStep interpret(ThumbState &s, std::uint16_t hw, const ThumbMemory &mem);

}  // namespace vaivel::image
