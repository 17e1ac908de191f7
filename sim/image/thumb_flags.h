// SPDX-License-Identifier: MIT
// The Thumb flags N, Z, C and V as the instructions set and test them: one
// definition for the core's executor, the interpreter and the loop proofs,
// each with flags of its own (any type with bool members n, z, c and v).
#pragma once

#include <cstdint>

namespace vaivel::image {

// N and Z of a result.
template <class Flags>
inline void nz(Flags &f, std::uint32_t v) {
  f.n = (v >> 31) != 0;
  f.z = v == 0;
}

// a + b + carry, setting NZCV when `set`, as ADDS/ADCS do (SUBS, SBCS and
// CMP: b inverted, carry 1 or C).
template <class Flags>
inline std::uint32_t add_with_carry(Flags &f, std::uint32_t a, std::uint32_t b, bool carry, bool set) {
  const std::uint64_t u = static_cast<std::uint64_t>(a) + b + (carry ? 1u : 0u);
  const std::uint32_t r = static_cast<std::uint32_t>(u);
  if (set) {
    nz(f, r);
    f.c = (u >> 32) != 0;
    f.v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
  }
  return r;
}

// Whether condition `cond` (B<cond>, IT) holds.
template <class Flags>
constexpr bool condition_passes(const Flags &f, unsigned cond) {
  switch (cond & 0xFu) {
    case 0x0: return f.z;                     // EQ
    case 0x1: return !f.z;                    // NE
    case 0x2: return f.c;                     // CS
    case 0x3: return !f.c;                    // CC
    case 0x4: return f.n;                     // MI
    case 0x5: return !f.n;                    // PL
    case 0x6: return f.v;                     // VS
    case 0x7: return !f.v;                    // VC
    case 0x8: return f.c && !f.z;             // HI
    case 0x9: return !f.c || f.z;             // LS
    case 0xA: return f.n == f.v;              // GE
    case 0xB: return f.n != f.v;              // LT
    case 0xC: return !f.z && f.n == f.v;      // GT
    case 0xD: return f.z || f.n != f.v;       // LE
    default: return true;                     // AL
  }
}

}  // namespace vaivel::image
