// SPDX-License-Identifier: MIT
#include "thumb_interpreter.h"

#include <cstring>

#include "thumb_flags.h"

namespace vaivel::image {

namespace {

// Runs one 16-bit Thumb instruction at a time on a ThumbState, reading and writing RAM and flash
// through pointers from ThumbMemory. interpretable sorts halfwords by encoding alone; interpret
// decodes the halfword again, computes the result and flags, and sends memory accesses through
// load and store. An access that neither lookup resolves, or an encoding without a branch here,
// ends in Stop before a register, flag or memory byte has changed, so the same instruction can be
// run elsewhere from the same state.
bool condition(const ThumbState &s, unsigned cond) { return condition_passes(s, cond); }

// Loads and stores: size 1, 2 or 4; `sign` extends a loaded byte or halfword.
bool load(ThumbState &s, const ThumbMemory &mem, std::uint32_t addr, unsigned size, bool sign, unsigned rt) {
  const std::uint8_t *p = mem.ram(addr, size);
  if (p == nullptr) p = mem.flash(addr, size);
  if (p == nullptr) return false;
  // v starts at zero because memcpy fills just size bytes; the rest must read as zero for an
  // unsigned byte or halfword. This puts the value in the low bits on a little-endian host.
  std::uint32_t v = 0;
  std::memcpy(&v, p, size);
  if (sign && size == 1) v = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
  if (sign && size == 2) v = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
  s.r[rt] = v;
  return true;
}

bool store(ThumbState &s, const ThumbMemory &mem, std::uint32_t addr, unsigned size, unsigned rt) {
  std::uint8_t *p = mem.ram(addr, size);
  // Flash is not consulted here, so a write to a flash address returns false and stops the
  // interpreter.
  if (p == nullptr) return false;
  const std::uint32_t v = s.r[rt];
  std::memcpy(p, &v, size);
  return true;
}

// Flips the sign bit and subtracts it again: with 8 bits, 0xFF becomes 0x7F, then 0x7F - 0x80 =
// 0xFFFFFFFF, while 0x05 stays 5. Bits above the field must be zero on entry.
std::uint32_t sext(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

}  // namespace

// The tests follow the branches of interpret in the same order, so a change to one needs the
// matching change in the other.
bool interpretable(std::uint16_t hw) {
  if ((hw >> 11) >= 0x1D) return false;                       // 32-bit
  if ((hw & 0xF800) < 0x1800) return true;                    // shifts by immediate
  if ((hw & 0xF800) == 0x1800 || (hw & 0xE000) == 0x2000) return true;  // add/sub, imm8 ops
  if ((hw & 0xFC00) == 0x4000) {                              // data processing
    const unsigned op = (hw >> 6) & 0xF;
    return op != 2 && op != 3 && op != 4 && op != 7;          // not the shifts by register
  }
  if ((hw & 0xFC00) == 0x4400) {                              // high registers (no BX, no PC)
    const unsigned op = (hw >> 8) & 3;
    const unsigned rd = ((hw >> 4) & 8) | (hw & 7);
    const unsigned rm = (hw >> 3) & 0xF;
    return op != 3 && rd != 15 && rm != 15;
  }
  if ((hw & 0xF800) == 0x4800) return true;                   // LDR literal
  if ((hw & 0xF000) == 0x5000 || (hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000 || (hw & 0xF000) == 0x9000) {
    return true;                                              // single loads and stores
  }
  if ((hw & 0xF000) == 0xA000) return true;                   // ADR, ADD Rd, SP
  if ((hw & 0xFF00) == 0xB000) return true;                   // ADD/SUB SP
  if ((hw & 0xF500) == 0xB100) return true;                   // CBZ, CBNZ
  if ((hw & 0xFF00) == 0xB200) return true;                   // extends
  // Other 0xBFxx halfwords, IT among them, are refused. ThumbState holds no IT state, and the
  // arithmetic below sets flags unconditionally, which would be wrong inside an IT block.
  if (hw == 0xBF00) return true;                              // NOP
  // Condition values 0xE and 0xF in this group encode UDF and SVC, not branches.
  if ((hw & 0xF000) == 0xD000) return ((hw >> 8) & 0xF) < 0xE;  // B<c>
  if ((hw & 0xF800) == 0xE000) return true;                   // B
  return false;
}

InterpStep interpret(ThumbState &s, std::uint16_t hw, const ThumbMemory &mem) {
  const std::uint32_t pc = s.r[15];
  // Assumes fall-through; a taken branch replaces next, and r[15] itself is not written until the
  // end.
  std::uint32_t next = pc + 2;
  const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  if ((hw & 0xF800) < 0x1800) {  // LSL LSR ASR #imm5
    const unsigned op = (hw >> 11) & 3, imm = (hw >> 6) & 0x1F;
    const std::uint32_t m = s.r[lo3];
    std::uint32_t r = m;
    if (op == 0) {
      // A left shift by 0 is a plain move that keeps C. Otherwise C is the last bit shifted out:
      // 0x80000001 shifted by 1 gives 2 with C set.
      if (imm != 0) {
        s.c = ((m >> (32 - imm)) & 1) != 0;
        r = m << imm;
      }
    } else if (op == 1) {
      // For right shifts an encoded 0 means 32. C then comes from bit 31, and the result is chosen
      // separately because a C++ shift by the full width is undefined.
      const unsigned n = imm == 0 ? 32 : imm;
      s.c = ((m >> (n - 1)) & 1) != 0;
      r = n == 32 ? 0 : m >> n;
    } else {
      const unsigned n = imm == 0 ? 32 : imm;
      s.c = ((static_cast<std::int32_t>(m) >> (n - 1)) & 1) != 0;
      r = n == 32 ? ((m >> 31) ? 0xFFFFFFFFu : 0) : static_cast<std::uint32_t>(static_cast<std::int32_t>(m) >> n);
    }
    s.r[lo0] = r;
    nz(s, r);
  } else if ((hw & 0xF800) == 0x1800) {  // ADDS SUBS (register, imm3)
    const std::uint32_t b = (hw & 0x0400) ? lo6 : s.r[lo6];
    const bool sub = (hw & 0x0200) != 0;
    // Subtraction adds the inverted operand plus 1, so C set means no borrow: 5 - 3 is 5 +
    // 0xFFFFFFFC + 1, which carries out and leaves 2.
    s.r[lo0] = sub ? add_with_carry(s, s.r[lo3], ~b, true, true) : add_with_carry(s, s.r[lo3], b, false, true);
  } else if ((hw & 0xE000) == 0x2000) {  // MOVS CMP ADDS SUBS #imm8
    const unsigned op = (hw >> 11) & 3;
    const std::uint32_t imm = hw & 0xFF;
    switch (op) {
      case 0: s.r[hi8] = imm; nz(s, imm); break;
      case 1: add_with_carry(s, s.r[hi8], ~imm, true, true); break;
      case 2: s.r[hi8] = add_with_carry(s, s.r[hi8], imm, false, true); break;
      default: s.r[hi8] = add_with_carry(s, s.r[hi8], ~imm, true, true); break;
    }
  } else if ((hw & 0xFC00) == 0x4000) {  // data processing
    const unsigned op = (hw >> 6) & 0xF;
    // d refers to the destination register itself, so assigning to it stores the result; TST, CMP
    // and CMN leave it alone. The logical operations and MULS go through nz, which keeps C and V.
    std::uint32_t &d = s.r[lo0];
    const std::uint32_t m = s.r[lo3];
    switch (op) {
      case 0x0: d &= m; nz(s, d); break;                                       // ANDS
      case 0x1: d ^= m; nz(s, d); break;                                       // EORS
      case 0x5: d = add_with_carry(s, d, m, s.c, true); break;                 // ADCS
      case 0x6: d = add_with_carry(s, d, ~m, s.c, true); break;                // SBCS
      case 0x8: nz(s, d & m); break;                                           // TST
      case 0x9: d = add_with_carry(s, 0, ~m, true, true); break;               // RSBS #0
      case 0xA: add_with_carry(s, d, ~m, true, true); break;                   // CMP
      case 0xB: add_with_carry(s, d, m, false, true); break;                   // CMN
      case 0xC: d |= m; nz(s, d); break;                                       // ORRS
      case 0xD: d *= m; nz(s, d); break;                                       // MULS
      case 0xE: d &= ~m; nz(s, d); break;                                      // BICS
      case 0xF: d = ~m; nz(s, d); break;                                       // MVNS
      default: return InterpStep::Stop;
    }
  } else if ((hw & 0xFC00) == 0x4400) {  // ADD CMP MOV, high registers
    const unsigned op = (hw >> 8) & 3;
    const unsigned rd = ((hw >> 4) & 8) | (hw & 7);
    const unsigned rm = (hw >> 3) & 0xF;
    // PC as an operand would need the pipeline offset or a branch, neither of which this path
    // handles.
    if (op == 3 || rd == 15 || rm == 15) return InterpStep::Stop;
    // The high-register ADD and MOV leave the flags alone, unlike the low-register forms; CMP
    // alone sets them.
    if (op == 0) s.r[rd] += s.r[rm];
    if (op == 1) add_with_carry(s, s.r[rd], ~s.r[rm], true, true);
    if (op == 2) s.r[rd] = s.r[rm];
  } else if ((hw & 0xF800) == 0x4800) {  // LDR literal
    // The base is pc + 4 rounded down to a word: at pc 0x102 it is 0x104, so an immediate of 1
    // loads from 0x108.
    if (!load(s, mem, ((pc + 4) & ~3u) + (hw & 0xFFu) * 4, 4, false, hi8)) return InterpStep::Stop;
  } else if ((hw & 0xF000) == 0x5000) {  // register offset
    const std::uint32_t a = s.r[lo3] + s.r[lo6];
    bool ok = false;
    switch ((hw >> 9) & 7) {
      case 0: ok = store(s, mem, a, 4, lo0); break;
      case 1: ok = store(s, mem, a, 2, lo0); break;
      case 2: ok = store(s, mem, a, 1, lo0); break;
      case 3: ok = load(s, mem, a, 1, true, lo0); break;
      case 4: ok = load(s, mem, a, 4, false, lo0); break;
      case 5: ok = load(s, mem, a, 2, false, lo0); break;
      case 6: ok = load(s, mem, a, 1, false, lo0); break;
      default: ok = load(s, mem, a, 2, true, lo0); break;
    }
    if (!ok) return InterpStep::Stop;
  } else if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {  // immediate offset
    const bool byte = (hw & 0xF000) == 0x7000;
    const bool half = (hw & 0xF000) == 0x8000;
    const unsigned size = byte ? 1 : half ? 2 : 4;
    // The five-bit offset counts in units of the access size: 0x8848 has offset field 1 and size
    // 2, so it loads the halfword at r1 + 2 into r0.
    const std::uint32_t a = s.r[lo3] + ((hw >> 6) & 0x1Fu) * size;
    const bool ok = (hw & 0x0800) ? load(s, mem, a, size, false, lo0) : store(s, mem, a, size, lo0);
    if (!ok) return InterpStep::Stop;
  } else if ((hw & 0xF000) == 0x9000) {  // SP-relative
    const std::uint32_t a = s.r[13] + (hw & 0xFFu) * 4;
    const bool ok = (hw & 0x0800) ? load(s, mem, a, 4, false, hi8) : store(s, mem, a, 4, hi8);
    if (!ok) return InterpStep::Stop;
  } else if ((hw & 0xF000) == 0xA000) {  // ADR, ADD Rd, SP, #imm
    s.r[hi8] = ((hw & 0x0800) ? s.r[13] : ((pc + 4) & ~3u)) + (hw & 0xFFu) * 4;
  } else if ((hw & 0xFF00) == 0xB000) {  // ADD/SUB SP, #imm7
    const std::uint32_t imm = (hw & 0x7Fu) * 4;
    s.r[13] = (hw & 0x80) ? s.r[13] - imm : s.r[13] + imm;
  } else if ((hw & 0xF500) == 0xB100) {  // CBZ CBNZ
    const bool zero = s.r[lo0] == 0;
    // Bit 11 selects CBNZ, so the branch is taken when the zero test differs from that bit. The
    // offset is unsigned, 0 to 126, hence forward from pc + 4.
    if (zero != ((hw & 0x0800) != 0)) next = pc + 4 + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1));
  } else if ((hw & 0xFF00) == 0xB200) {  // SXTH SXTB UXTH UXTB
    const std::uint32_t m = s.r[lo3];
    switch ((hw >> 6) & 3) {
      case 0: s.r[lo0] = sext(m & 0xFFFF, 16); break;
      case 1: s.r[lo0] = sext(m & 0xFF, 8); break;
      case 2: s.r[lo0] = m & 0xFFFF; break;
      default: s.r[lo0] = m & 0xFF; break;
    }
  } else if (hw == 0xBF00) {  // NOP
  } else if ((hw & 0xF000) == 0xD000) {
    const unsigned cond = (hw >> 8) & 0xF;
    if (cond >= 0xE) return InterpStep::Stop;
    // The offset is relative to pc + 4: 0xD1FE gives 0x1FC, which sign-extends to -4, a branch to
    // itself.
    if (condition(s, cond)) next = pc + 4 + sext((hw & 0xFFu) << 1, 9);
  } else if ((hw & 0xF800) == 0xE000) {
    next = pc + 4 + sext((hw & 0x7FFu) << 1, 12);
  } else {
    return InterpStep::Stop;
  }
  // Reached on success alone; each Stop returns earlier, leaving r[15] at the unexecuted
  // instruction.
  s.r[15] = next;
  return InterpStep::Done;
}

}  // namespace vaivel::image
