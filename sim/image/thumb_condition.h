// SPDX-License-Identifier: MIT
// The Thumb condition codes (B<cond>, IT) over the N, Z, C and V flags: one
// definition for the core's executor, the interpreter and the loop proofs,
// each with flags of its own (any type with bool members n, z, c and v).
#pragma once

namespace vaivel::image {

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
