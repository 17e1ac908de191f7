// SPDX-License-Identifier: MIT
#include "thumb_executor.h"

#include <cstring>

#include "thumb_flags.h"

namespace vaivel::image {

namespace {

constexpr std::uint32_t kXpsrThumb = 1u << 24;

inline bool condition(const CpuState &s, unsigned cond) { return condition_passes(s, cond); }

// SP and PC, which most 32-bit encodings do not take as operands.
inline bool bad_reg(unsigned r) { return r == 13 || r == 15; }

// Flipping the sign bit and subtracting it again spreads it upwards: with 8 bits, 0x80 becomes 0
// and then 0xFFFFFF80, while 0x7F becomes 0xFF and then 0x7F again. Callers must clear the bits
// above `bits` first, or they end up in the result.
inline std::uint32_t sext(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

inline std::uint32_t ror(std::uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

enum Shift : unsigned { kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3, kRrx = 4 };

// Shift_C: `amount` may be anything (shifts by register use the low byte).
std::uint32_t shift_c(std::uint32_t v, unsigned type, unsigned amount, bool carry_in, bool &carry) {
  // An amount of 0 must hand the old carry through, since callers store `carry` in the C flag when
  // the instruction sets flags. Otherwise the carry is the last bit shifted out: 0xC shifted right
  // by 3 gives 1 with carry 1, from bit 2.
  carry = carry_in;
  if (type == kRrx) {
    carry = (v & 1u) != 0;
    return (v >> 1) | (carry_in ? 0x80000000u : 0);
  }
  if (amount == 0) return v;
  switch (type) {
    case kLsl:
      if (amount < 32) {
        carry = ((v >> (32 - amount)) & 1u) != 0;
        return v << amount;
      }
      // Shifting by exactly 32 still pushes bit 0 out last; by more, zeros follow it. C++ leaves
      // both shifts undefined, hence the separate path.
      carry = amount == 32 ? (v & 1u) != 0 : false;
      return 0;
    case kLsr:
      if (amount < 32) {
        carry = ((v >> (amount - 1)) & 1u) != 0;
        return v >> amount;
      }
      carry = amount == 32 ? (v >> 31) != 0 : false;
      return 0;
    case kAsr:
      if (amount < 32) {
        carry = ((static_cast<std::int32_t>(v) >> (amount - 1)) & 1) != 0;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amount);
      }
      carry = (v >> 31) != 0;
      return carry ? 0xFFFFFFFFu : 0;
    default: {  // ROR
      // A multiple of 32 such as 64 leaves the value alone yet still sets the carry from bit 31;
      // an amount of 0, returned above, keeps the old carry.
      const std::uint32_t r = ror(v, amount);
      carry = (r >> 31) != 0;
      return r;
    }
  }
}

// DecodeImmShift: the shift type and amount of an immediate shift.
inline void decode_imm_shift(unsigned type, unsigned imm5, unsigned &t, unsigned &n) {
  // An immediate of 0 does not mean the same for each type: LSR and ASR take it as 32, and ROR as
  // RRX, a rotation by one through the carry. LSL #0 stays a plain move that leaves the carry
  // alone.
  t = type;
  n = imm5;
  if (type == kLsr || type == kAsr) {
    if (imm5 == 0) n = 32;
  } else if (type == kRor && imm5 == 0) {
    t = kRrx;
    n = 1;
  }
}

// ThumbExpandImm_C.
std::uint32_t expand_imm(std::uint32_t imm12, bool carry_in, bool &carry) {
  // The upper two bits of imm12 choose the form. At 0, the low byte is repeated in one of four
  // patterns and the carry passes through: 0x3AB gives 0xABABABAB. Otherwise seven bits with a
  // leading 1 are rotated right by the top five bits: 0x4FF rotates 0xFF by 9 to 0x7F800000, with
  // carry 0 from bit 31.
  carry = carry_in;
  if ((imm12 >> 10) == 0) {
    const std::uint32_t b = imm12 & 0xFF;
    switch ((imm12 >> 8) & 3) {
      case 0: return b;
      case 1: return b | (b << 16);
      case 2: return (b << 8) | (b << 24);
      default: return b | (b << 8) | (b << 16) | (b << 24);
    }
  }
  const std::uint32_t r = ror(0x80u | (imm12 & 0x7F), (imm12 >> 7) & 0x1F);
  carry = (r >> 31) != 0;
  return r;
}

// Single loads and stores: naturally aligned only (an unaligned access is
// left to the engine, as is anything outside RAM, flash and the bus).
inline std::uint32_t read_le(const std::uint8_t *p, unsigned size) {
  // The copy keeps the host's byte order, so it matches the target's little-endian memory on a
  // little-endian host. memcpy also makes no alignment demand on the host pointer.
  if (size == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (size == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return *p;
}

inline void write_le(std::uint8_t *p, unsigned size, std::uint32_t v) {
  if (size == 4) {
    std::memcpy(p, &v, 4);
  } else if (size == 2) {
    const std::uint16_t h = static_cast<std::uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    *p = static_cast<std::uint8_t>(v);
  }
}

// False means that the caller must return Unsupported before it changes any state. Memory with a
// host pointer is tried first, the peripheral bus second. The alignment test needs a power of two:
// with size 4, address 0x10000002 leaves 2 and is refused.
inline bool load(ExecMemory &m, std::uint32_t a, unsigned size, std::uint32_t &v) {
  if ((a & (size - 1)) != 0) return false;
  if (const std::uint8_t *p = m.readable_at(a, size)) {
    v = read_le(p, size);
    return true;
  }
  if (!m.is_bus(a)) return false;
  return m.bus_read(a, size, v);
}

// Asks ram_at rather than readable_at, so an address in flash gets no host pointer to write
// through. As with load, callers write back a base register after it has succeeded, not before.
inline bool store(ExecMemory &m, std::uint32_t a, unsigned size, std::uint32_t v) {
  if ((a & (size - 1)) != 0) return false;
  if (std::uint8_t *p = m.ram_at(a, size)) {
    write_le(p, size, v);
    return true;
  }
  if (!m.is_bus(a)) return false;
  return m.bus_write(a, v, size);
}

inline std::uint32_t load_extend(std::uint32_t v, unsigned size, bool sign) {
  if (!sign) return v;
  return size == 1 ? sext(v & 0xFF, 8) : size == 2 ? sext(v & 0xFFFF, 16) : v;
}

// Words of a multiple load or store: all in RAM (or flash for loads), word
// aligned; nullptr otherwise (the engine does it).
inline std::uint8_t *words_at(ExecMemory &m, std::uint32_t a, unsigned count, bool write) {
  // Testing the whole block at once makes a multiple transfer all or nothing: no register or word
  // has changed yet when the engine has to take over. The const_cast lets both directions share
  // one return type, so a caller that passed write = false must not store through the pointer.
  if ((a & 3u) != 0 || count == 0) return nullptr;
  if (write) return m.ram_at(a, 4 * count);
  return const_cast<std::uint8_t *>(m.readable_at(a, 4 * count));
}

// Adds up bits in pairs, then nibbles, then bytes. For 0x40F0, the list of PUSH {r4-r7, lr}, v
// goes through 0x40A0, 0x1040 and 0x0104 to 5. The final mask keeps five bits because the count
// can reach 16.
inline unsigned popcount16(std::uint32_t v) {
  v &= 0xFFFFu;
  v = v - ((v >> 1) & 0x5555u);
  v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
  v = (v + (v >> 4)) & 0x0F0Fu;
  return (v + (v >> 8)) & 0x1Fu;
}

// Where a value written to PC by a load or BX goes: an exception return
// in handler mode (0xFFFFFFF0 and up), a Thumb address, or (bit 0 clear) a
// fault the engine raises.
enum class PcWrite { Branch, ExceptionReturn, Fault };
// In thread mode 0xFFFFFFF9 is an ordinary odd address and so a branch; in an exception handler
// the same value is an exception return. That test comes first because such values usually have
// bit 0 set too. Callers ask before they change registers, so a Fault can still be handed over
// untouched.
inline PcWrite bx_kind(const CpuState &s, std::uint32_t v) {
  if (s.ipsr != 0 && v >= 0xFFFFFFF0u) return PcWrite::ExceptionReturn;
  return (v & 1u) != 0 ? PcWrite::Branch : PcWrite::Fault;
}

// The upper nibble holds the current condition, the low nibble marks how much of the block is
// left. For ITE EQ the state starts as 0x0C (EQ); one step makes it 0x18 (NE), and the next, with
// the low three bits clear, ends the block at 0. Bits 7 to 5 stay, since the conditions of a block
// differ in their lowest bit alone.
inline void it_advance(CpuState &s) {
  if ((s.it & 7u) == 0) {
    s.it = 0;
  } else {
    s.it = static_cast<std::uint8_t>((s.it & 0xE0u) | ((s.it << 1) & 0x1Fu));
  }
}

// ---------------------------------------------------------------- 16-bit

// The 16-bit instructions, a function for each group of encodings (the
// dispatch below is a jump to it).
__attribute__((noinline)) ExecStep t16_shift_add_sub(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  // r[15] holds the address of the instruction itself, so a handler that reads PC as an operand
  // adds 4. The 16-bit handlers leave the do block with break to reach the common step to `next`;
  // paths that return early set r[15] themselves or, for Unsupported, leave it as it was.
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {
      if ((hw & 0xF800) == 0x1800) {  // ADD/SUB register or imm3
        // Bit 10 makes the third field a 3-bit constant instead of a register number. Subtraction
        // adds the complement with a carry of 1, so C ends up set when there was no borrow: 5 - 3
        // sets it, 3 - 5 clears it.
        const std::uint32_t b = (hw & 0x0400) ? lo6 : s.r[lo6];
        s.r[lo0] = (hw & 0x0200) ? add_with_carry(s, s.r[lo3], ~b, true, setflags)
                                 : add_with_carry(s, s.r[lo3], b, false, setflags);
        break;
      }
      unsigned t, n;
      decode_imm_shift((hw >> 11) & 3, (hw >> 6) & 0x1F, t, n);
      bool c;
      const std::uint32_t r = shift_c(s.r[lo3], t, n, s.c, c);
      s.r[lo0] = r;
      if (setflags) {
        nz(s, r);
        s.c = c;
      }
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

// Moves, compares, adds or subtracts an 8-bit constant. Inside an IT block setflags is false, so
// MOV, ADD and SUB leave the flags alone for the conditions still to come; CMP passes true because
// flags are its whole result.
__attribute__((noinline)) ExecStep t16_immediate(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {  // MOV CMP ADD SUB #imm8
      const std::uint32_t imm = hw & 0xFF;
      switch ((hw >> 11) & 3) {
        case 0:
          s.r[hi8] = imm;
          if (setflags) nz(s, imm);
          break;
        case 1: add_with_carry(s, s.r[hi8], ~imm, true, true); break;
        case 2: s.r[hi8] = add_with_carry(s, s.r[hi8], imm, false, setflags); break;
        default: s.r[hi8] = add_with_carry(s, s.r[hi8], ~imm, true, setflags); break;
      }
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

// Three groups share the top nibble 4: register data processing (0x40 to 0x43), high-register and
// branch forms (0x44 to 0x47), and the PC-relative load that takes the rest.
__attribute__((noinline)) ExecStep t16_data_special_literal(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {
      if ((hw & 0xFC00) == 0x4000) {  // data processing
        std::uint32_t &d = s.r[lo0];
        const std::uint32_t a = s.r[lo0], b = s.r[lo3];
        // Operations that do not shift write this old carry back below. ADC, SBC, RSB, TST and the
        // compares have set their flags by then and return before that step, which would otherwise
        // overwrite C.
        bool c = s.c;
        std::uint32_t r = 0;
        switch ((hw >> 6) & 0xF) {
          case 0x0: r = d = a & b; break;
          case 0x1: r = d = a ^ b; break;
          case 0x2: r = d = shift_c(a, kLsl, b & 0xFF, s.c, c); break;
          case 0x3: r = d = shift_c(a, kLsr, b & 0xFF, s.c, c); break;
          case 0x4: r = d = shift_c(a, kAsr, b & 0xFF, s.c, c); break;
          case 0x5: d = add_with_carry(s, a, b, s.c, setflags); return s.r[15] = next, ExecStep::Done;
          case 0x6: d = add_with_carry(s, a, ~b, s.c, setflags); return s.r[15] = next, ExecStep::Done;
          case 0x7: r = d = shift_c(a, kRor, b & 0xFF, s.c, c); break;
          case 0x8: nz(s, a & b); return s.r[15] = next, ExecStep::Done;  // TST
          case 0x9: d = add_with_carry(s, 0, ~b, true, setflags); return s.r[15] = next, ExecStep::Done;  // RSB #0
          case 0xA: add_with_carry(s, a, ~b, true, true); return s.r[15] = next, ExecStep::Done;  // CMP
          case 0xB: add_with_carry(s, a, b, false, true); return s.r[15] = next, ExecStep::Done;  // CMN
          case 0xC: r = d = a | b; break;
          case 0xD: r = d = a * b; break;  // MUL: N and Z only
          case 0xE: r = d = a & ~b; break;
          default: r = d = ~b; break;
        }
        if (setflags) {
          nz(s, r);
          s.c = c;
        }
        break;
      }
      if ((hw & 0xFC00) == 0x4400) {  // ADD CMP MOV (high registers), BX, BLX
        const unsigned op = (hw >> 8) & 3;
        const unsigned rd = ((hw >> 4) & 8) | lo0;
        const unsigned rm = (hw >> 3) & 0xF;
        const std::uint32_t vm = rm == 15 ? pc + 4 : s.r[rm];
        if (op == 3) {  // BX, BLX
          switch (bx_kind(s, vm)) {
            case PcWrite::Fault: return ExecStep::Unsupported;
            case PcWrite::ExceptionReturn:
              if (hw & 0x80) return ExecStep::Unsupported;
              s.r[15] = vm & ~1u;
              return ExecStep::ExceptionReturn;
            case PcWrite::Branch: break;
          }
          // Bit 0 of the link marks Thumb, so that a later BX LR counts as a branch in bx_kind;
          // without it the return would be a Fault. A BLX at 0x200 sets LR to 0x203. vm was read
          // earlier, which lets BLX LR jump to the old value.
          if (hw & 0x80) s.r[14] = (pc + 2) | 1u;
          s.r[15] = vm & ~1u;
          return ExecStep::Done;
        }
        const std::uint32_t vd = rd == 15 ? pc + 4 : s.r[rd];
        if (op == 1) {
          add_with_carry(s, vd, ~vm, true, true);
          break;
        }
        const std::uint32_t r = op == 0 ? vd + vm : vm;
        if (rd == 15) {
          s.r[15] = r & ~1u;
          return ExecStep::Done;
        }
        s.r[rd] = r;
        break;
      }
      // LDR literal
      std::uint32_t v;
      // The base is the PC value rounded down to a word: at 0x102, 0x106 becomes 0x104, so an
      // offset of 1 reads 0x108.
      if (!load(m, ((pc + 4) & ~3u) + (hw & 0xFFu) * 4, 4, v)) return ExecStep::Unsupported;
      s.r[hi8] = v;
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t16_load_store_register(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {  // load/store register offset
      const std::uint32_t a = s.r[lo3] + s.r[lo6];
      const unsigned op = (hw >> 9) & 7;
      // The three-bit op runs STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH, which is the order
      // of these sizes. Values below 3 store; 3 and 7 extend the sign.
      static constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned size = kSize[op];
      if (op < 3) {
        if (!store(m, a, size, s.r[lo0])) return ExecStep::Unsupported;
      } else {
        std::uint32_t v;
        if (!load(m, a, size, v)) return ExecStep::Unsupported;
        s.r[lo0] = load_extend(v, size, op == 3 || op == 7);
      }
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t16_load_store_immediate(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {  // load/store immediate offset
      // The 5-bit offset counts elements, not bytes: 3 means 12 bytes for a word, 6 for a halfword
      // and 3 for a byte.
      const unsigned size = (hw >> 12) == 0x7 ? 1 : (hw >> 12) == 0x8 ? 2 : 4;
      const std::uint32_t a = s.r[lo3] + ((hw >> 6) & 0x1Fu) * size;
      if (hw & 0x0800) {
        std::uint32_t v;
        if (!load(m, a, size, v)) return ExecStep::Unsupported;
        s.r[lo0] = v;
      } else if (!store(m, a, size, s.r[lo0])) {
        return ExecStep::Unsupported;
      }
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t16_load_store_sp(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {  // SP-relative
      const std::uint32_t a = s.r[13] + (hw & 0xFFu) * 4;
      if (hw & 0x0800) {
        std::uint32_t v;
        if (!load(m, a, 4, v)) return ExecStep::Unsupported;
        s.r[hi8] = v;
      } else if (!store(m, a, 4, s.r[hi8])) {
        return ExecStep::Unsupported;
      }
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

// Computes an address without touching flags or memory. The PC form uses the same word-aligned
// base as the literal load, so both reach the same constants.
__attribute__((noinline)) ExecStep t16_adr_add_sp(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
  // ADR, ADD Rd, SP, #imm8
      s.r[hi8] = ((hw & 0x0800) ? s.r[13] : ((pc + 4) & ~3u)) + (hw & 0xFFu) * 4;
      break;
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t16_miscellaneous(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {  // miscellaneous
      if ((hw & 0xFF00) == 0xB000) {
        const std::uint32_t imm = (hw & 0x7Fu) * 4;
        s.r[13] = (hw & 0x80) ? s.r[13] - imm : s.r[13] + imm;
      } else if ((hw & 0xF500) == 0xB100) {  // CBZ CBNZ
        // Bit 11 separates CBNZ from CBZ: the branch is taken when "is zero" differs from it.
        // Flags are neither read nor written, and the offset of 0 to 126 bytes only goes forward.
        if ((s.r[lo0] == 0) != ((hw & 0x0800) != 0)) {
          next = pc + 4 + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1));
        }
      } else if ((hw & 0xFF00) == 0xB200) {  // extends
        const std::uint32_t v = s.r[lo3];
        switch ((hw >> 6) & 3) {
          case 0: s.r[lo0] = sext(v & 0xFFFF, 16); break;
          case 1: s.r[lo0] = sext(v & 0xFF, 8); break;
          case 2: s.r[lo0] = v & 0xFFFF; break;
          default: s.r[lo0] = v & 0xFF; break;
        }
      } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
        const std::uint32_t list = (hw & 0xFF) | ((hw & 0x100) ? 0x4000u : 0);
        const unsigned count = popcount16(list);
        const std::uint32_t a = s.r[13] - 4 * count;
        std::uint8_t *p = words_at(m, a, count, true);
        if (p == nullptr) return ExecStep::Unsupported;
        for (unsigned i = 0; i < 15; ++i) {
          if (list & (1u << i)) {
            std::memcpy(p, &s.r[i], 4);
            p += 4;
          }
        }
        // SP moves after the whole block was found in RAM and written, so a refused PUSH can be
        // repeated from the start. Lower registers have taken the lower addresses.
        s.r[13] = a;
      } else if ((hw & 0xFE00) == 0xBC00) {  // POP
        const std::uint32_t list = (hw & 0xFF) | ((hw & 0x100) ? 0x8000u : 0);
        const unsigned count = popcount16(list);
        const std::uint32_t a = s.r[13];
        const std::uint8_t *p = words_at(m, a, count, false);
        if (p == nullptr) return ExecStep::Unsupported;
        std::uint32_t pc_value = 0;
        if (list & 0x8000u) {
          // PC is the highest register in the list and so the last word. It is judged before any
          // register is loaded, because a Fault must leave the registers and SP as they were for
          // the engine.
          std::memcpy(&pc_value, p + 4 * (count - 1), 4);
          if (bx_kind(s, pc_value) == PcWrite::Fault) return ExecStep::Unsupported;
        }
        for (unsigned i = 0; i < 8; ++i) {
          if (list & (1u << i)) {
            std::memcpy(&s.r[i], p, 4);
            p += 4;
          }
        }
        s.r[13] = a + 4 * count;
        if (list & 0x8000u) {
          s.r[15] = pc_value & ~1u;
          return bx_kind(s, pc_value) == PcWrite::ExceptionReturn ? ExecStep::ExceptionReturn : ExecStep::Done;
        }
      } else if ((hw & 0xFFEC) == 0xB660 && (hw & 3) != 0) {  // CPSIE/CPSID
        if ((s.control & 1u) != 0 && s.ipsr == 0) return ExecStep::Unsupported;  // unprivileged: ignored by the engine's rules
        const bool disable = (hw & 0x10) != 0;
        if (hw & 1) return ExecStep::Unsupported;  // FAULTMASK: the engine's
        s.primask = disable ? 1 : 0;
      } else if ((hw & 0xFF00) == 0xBA00) {  // REV REV16 REVSH
        const std::uint32_t v = s.r[lo3];
        switch ((hw >> 6) & 3) {
          case 0: s.r[lo0] = __builtin_bswap32(v); break;
          case 1: s.r[lo0] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu); break;
          case 3: s.r[lo0] = sext(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16); break;
          default: return ExecStep::Unsupported;
        }
      } else if ((hw & 0xFF00) == 0xBF00) {
        if ((hw & 0xF) != 0) {  // IT
          // The low byte becomes the IT state whole: the first condition in the upper nibble, the
          // mask below. execute brings an IT here directly and not through execute_in_it_block,
          // which would advance the new state before its first instruction ran.
          s.it = static_cast<std::uint8_t>(hw & 0xFF);
          s.r[15] = next;
          return ExecStep::Done;  // not advanced past itself
        }
        if (hw == 0xBF30) {
          // PC already points past the WFI when it is reported, so execution resumes after it
          // instead of waiting again.
          s.r[15] = next;
          return ExecStep::Wfi;
        }
        if (hw != 0xBF00) return ExecStep::Unsupported;  // YIELD WFE SEV ...: the engine's
      } else {
        return ExecStep::Unsupported;  // BKPT, ...
      }
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t16_load_store_multiple(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {  // STMIA / LDMIA
      const unsigned rn = hi8;
      const std::uint32_t list = hw & 0xFF;
      const unsigned count = popcount16(list);
      const std::uint32_t a = s.r[rn];
      const bool load_op = (hw & 0x0800) != 0;
      std::uint8_t *p = words_at(m, a, count, !load_op);
      if (p == nullptr) return ExecStep::Unsupported;
      // The base may be in the list when it is the lowest register, as it is then stored with its
      // old value: STMIA r2!, {r2, r3} runs here, STMIA r3!, {r2, r3} goes to the engine.
      if (!load_op && (list & (1u << rn)) && (list & ((1u << rn) - 1))) return ExecStep::Unsupported;  // stores a written-back base
      for (unsigned i = 0; i < 8; ++i) {
        if (list & (1u << i)) {
          if (load_op) {
            std::memcpy(&s.r[i], p, 4);
          } else {
            std::memcpy(p, &s.r[i], 4);
          }
          p += 4;
        }
      }
      // A load that includes the base keeps the loaded value; writing the end address back would
      // destroy it.
      if (!load_op || !(list & (1u << rn))) s.r[rn] = a + 4 * count;
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t16_b_cond(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
 {  // B<c>, UDF, SVC
      const unsigned cond = (hw >> 8) & 0xF;
      if (cond >= 0xE) return ExecStep::Unsupported;
      // 0xD0FE holds the offset 0xFE, doubled to 0x1FC and sign-extended from 9 bits to -4, so a
      // taken branch lands on itself. The offset counts from PC + 4.
      if (condition(s, cond)) next = pc + 4 + sext((hw & 0xFFu) << 1, 9);
      break;
    }
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t16_b(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw) {
  const std::uint32_t pc = s.r[15];
  std::uint32_t next = pc + 2;
  [[maybe_unused]] const bool setflags = (s.it & 0xF) == 0;  // outside an IT block
  [[maybe_unused]] const unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
  do {
  // B
      next = pc + 4 + sext((hw & 0x7FFu) << 1, 12);
      break;
  } while (false);
  s.r[15] = next;
  return ExecStep::Done;
}

// The top nibble alone picks the handler. Nibble 0xE means 0xE000 to 0xE7FF here, since wide()
// claims the halfwords from 0xE800 up before exec16 is called.
ExecStep exec16(CpuState &s, ExecMemory &m, std::uint16_t hw) {
  switch (hw >> 12) {
    case 0x0: case 0x1: return t16_shift_add_sub(s, m, hw);
    case 0x2: case 0x3: return t16_immediate(s, m, hw);
    case 0x4: return t16_data_special_literal(s, m, hw);
    case 0x5: return t16_load_store_register(s, m, hw);
    case 0x6: case 0x7: case 0x8: return t16_load_store_immediate(s, m, hw);
    case 0x9: return t16_load_store_sp(s, m, hw);
    case 0xA: return t16_adr_add_sp(s, m, hw);
    case 0xB: return t16_miscellaneous(s, m, hw);
    case 0xC: return t16_load_store_multiple(s, m, hw);
    case 0xD: return t16_b_cond(s, m, hw);
    case 0xE: return t16_b(s, m, hw);
    default: return ExecStep::Unsupported;
  }
}

// ---------------------------------------------------------------- 32-bit

// Data processing with the second operand given (shifted register or
// modified immediate): AND TST BIC ORR MOV ORN MVN EOR TEQ ADD CMN ADC SBC SUB CMP RSB.
ExecStep data_processing(CpuState &s, unsigned op, bool setflags, unsigned rn, unsigned rd, std::uint32_t b,
                         bool shifter_carry, std::uint32_t pc) {
  // Destination 15 with the S bit turns AND, EOR, ADD and SUB into TST, TEQ, CMN and CMP; other
  // uses of PC as destination are refused. The refusals come before add_with_carry, which writes
  // flags.
  if (rd == 15 && !(setflags && (op == 0x0 || op == 0x4 || op == 0x8 || op == 0xD))) return ExecStep::Unsupported;
  if (rd == 13 && !(op == 0x8 || op == 0xD || op == 0x2)) return ExecStep::Unsupported;
  const std::uint32_t a = s.r[rn];
  std::uint32_t r = 0;
  bool logical = true;
  switch (op) {
    case 0x0: r = a & b; break;
    case 0x1: r = a & ~b; break;
    // Base register 15 in ORR and ORN means that there is no first operand, which makes them MOV
    // and MVN.
    case 0x2: r = rn == 15 ? b : a | b; break;
    case 0x3: r = rn == 15 ? ~b : a | ~b; break;
    case 0x4: r = a ^ b; break;
    case 0x8: r = add_with_carry(s, a, b, false, setflags); logical = false; break;
    case 0xA: r = add_with_carry(s, a, b, s.c, setflags); logical = false; break;
    case 0xB: r = add_with_carry(s, a, ~b, s.c, setflags); logical = false; break;
    case 0xD: r = add_with_carry(s, a, ~b, true, setflags); logical = false; break;
    case 0xE: r = add_with_carry(s, b, ~a, true, setflags); logical = false; break;
    default: return ExecStep::Unsupported;
  }
  // Logical results take C from the shifter and leave V as it was. For arithmetic, add_with_carry
  // has already set the flags, and its C must not be replaced by the shifter's.
  if (logical && setflags) {
    nz(s, r);
    s.c = shifter_carry;
  }
  if (rd != 15) s.r[rd] = r;  // TST TEQ CMN CMP write no register
  s.r[15] = pc + 4;
  return ExecStep::Done;
}

// Numbers below 8 select parts of xPSR by their bits: bit 0 adds the exception number, a clear bit
// 2 adds the flags. So 3 gives both, while 6 gives neither and reads 0. False for an unlisted
// number leaves the MRS to the engine.
bool special_read(const CpuState &s, unsigned sysm, std::uint32_t &v) {
  switch (sysm) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: {
      std::uint32_t mask = 0;
      if (sysm & 1) mask |= 0x1FF;                      // IPSR
      if ((sysm & 4) == 0) mask |= 0xF8000000u;        // APSR
      v = s.xpsr() & mask;                             // EPSR reads as zero
      return true;
    }
    case 8: v = s.msp(); return true;
    case 9: v = s.psp(); return true;
    case 16: v = s.primask; return true;
    case 17: case 18: v = s.basepri; return true;
    case 19: v = s.faultmask; return true;
    case 20: v = s.control; return true;
    default: return false;
  }
}

bool special_write(CpuState &s, unsigned sysm, unsigned mask, std::uint32_t v) {
  switch (sysm) {
    case 0: case 1: case 2: case 3:
      // Bit 1 of mask selects the N, Z, C, V and Q flags; without it there is no flag to write,
      // and the engine decides.
      if ((mask & 2) == 0) return false;
      s.n = (v >> 31) & 1;
      s.z = (v >> 30) & 1;
      s.c = (v >> 29) & 1;
      s.v = (v >> 28) & 1;
      s.q = (v >> 27) & 1;
      return true;
    case 5: case 6: case 7: return true;  // IPSR and EPSR ignore writes
    case 8: s.set_msp(v); return true;
    case 9: s.set_psp(v); return true;
    case 16: s.primask = v & 1u; return true;
    case 17: s.basepri = v & 0xFFu; return true;
    case 18:
      v &= 0xFFu;
      // BASEPRI_MAX can only tighten the mask, where a lower number is more urgent and 0 means no
      // mask: from 0x40, a write of 0x20 is taken, while 0x60 and 0 are ignored.
      if (v != 0 && (s.basepri == 0 || v < s.basepri)) s.basepri = v;
      return true;
    case 19: return false;  // FAULTMASK: the engine's rules
    case 20: s.set_control(v); return true;
    default: return false;
  }
}

// The 32-bit instructions, a function for each group of encodings.
__attribute__((noinline)) ExecStep t32_load_store_multiple_dual(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    if ((hw1 & 0x0040) == 0) {  // load/store multiple
      // Form 1 transfers upwards from the base, form 2 ends just below it; a 32-bit PUSH is form 2
      // with write-back to SP.
      const unsigned op = (hw1 >> 7) & 3;
      if (op != 1 && op != 2) return ExecStep::Unsupported;
      const bool load_op = (hw1 & 0x10) != 0;
      const bool wback = (hw1 & 0x20) != 0;
      const std::uint32_t list = hw2;
      const unsigned count = popcount16(list);
      // Refused up front: PC as base, fewer than two registers, SP in the list, a stored PC, PC
      // together with LR in a load, and a written-back base in the list. The last would leave two
      // values competing for one register.
      if (rn == 15 || count < 2 || (list & 0x2000u) || (!load_op && (list & 0x8000u)) ||
          (load_op && (list & 0xC000u) == 0xC000u) || (wback && (list & (1u << rn)))) {
        return ExecStep::Unsupported;
      }
      const std::uint32_t base = s.r[rn];
      // For form 2 the block starts 4 * count lower: three registers below 0x10001000 begin at
      // 0x10000FF4, still in ascending register order.
      const std::uint32_t a = op == 1 ? base : base - 4 * count;
      std::uint8_t *p = words_at(m, a, count, !load_op);
      if (p == nullptr) return ExecStep::Unsupported;
      std::uint32_t pc_value = 0;
      if (load_op && (list & 0x8000u)) {
        std::memcpy(&pc_value, p + 4 * (count - 1), 4);
        if (bx_kind(s, pc_value) == PcWrite::Fault) return ExecStep::Unsupported;
      }
      for (unsigned i = 0; i < 15; ++i) {
        if (list & (1u << i)) {
          if (load_op) {
            std::memcpy(&s.r[i], p, 4);
          } else {
            std::memcpy(p, &s.r[i], 4);
          }
          p += 4;
        }
      }
      if (wback) s.r[rn] = op == 1 ? base + 4 * count : a;
      if (load_op && (list & 0x8000u)) {
        s.r[15] = pc_value & ~1u;
        return bx_kind(s, pc_value) == PcWrite::ExceptionReturn ? ExecStep::ExceptionReturn : ExecStep::Done;
      }
      s.r[15] = pc + 4;
      return ExecStep::Done;
    }
    // load/store dual, exclusive, table branch
    if ((hw1 & 0x0120) != 0) {  // LDRD STRD
      const bool index = (hw1 & 0x100) != 0, add = (hw1 & 0x80) != 0, wback = (hw1 & 0x20) != 0;
      const bool load_op = (hw1 & 0x10) != 0;
      const unsigned rt2 = rd;
      if (rt == 15 || rt2 == 15 || rt == 13 || rt2 == 13 || (load_op && rt == rt2)) return ExecStep::Unsupported;
      if (wback && (rn == rt || rn == rt2 || rn == 15)) return ExecStep::Unsupported;
      const std::uint32_t base = rn == 15 ? ((pc + 4) & ~3u) : s.r[rn];
      const std::uint32_t imm = (hw2 & 0xFFu) * 4;
      const std::uint32_t offset_addr = add ? base + imm : base - imm;
      // Without index the access uses the old base and offset_addr is merely written back: base
      // 0x10000100 with imm 8 accesses 0x10000100 and leaves 0x10000108 in rn.
      const std::uint32_t a = index ? offset_addr : base;
      std::uint8_t *p = words_at(m, a, 2, !load_op);
      if (p == nullptr) return ExecStep::Unsupported;
      if (load_op) {
        std::memcpy(&s.r[rt], p, 4);
        std::memcpy(&s.r[rt2], p + 4, 4);
      } else {
        std::memcpy(p, &s.r[rt], 4);
        std::memcpy(p + 4, &s.r[rt2], 4);
      }
      if (wback) s.r[rn] = offset_addr;
      s.r[15] = pc + 4;
      return ExecStep::Done;
    }
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB TBH
      const bool half = (hw2 & 0x10) != 0;
      const std::uint32_t base = rn == 15 ? pc + 4 : s.r[rn];
      if (rm == 13 || rm == 15) return ExecStep::Unsupported;
      const std::uint32_t a = base + (half ? s.r[rm] * 2 : s.r[rm]);
      const std::uint8_t *p = (half && (a & 1u)) ? nullptr : m.readable_at(a, half ? 2 : 1);
      if (p == nullptr) return ExecStep::Unsupported;
      const std::uint32_t v = read_le(p, half ? 2 : 1);
      // Entries are unsigned counts of halfwords, so a table branch only goes forward: entry 3
      // lands at pc + 10.
      s.r[15] = pc + 4 + 2 * v;
      return ExecStep::Done;
    }
    return ExecStep::Unsupported;  // exclusive access
}

__attribute__((noinline)) ExecStep t32_data_shifted_register(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {  // data processing, shifted register
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    if ((hw2 & 0x8000) != 0) return ExecStep::Unsupported;
    const unsigned op = (hw1 >> 5) & 0xF;
    const bool setflags = (hw1 & 0x10) != 0;
    if (rm == 13 || rm == 15 || (rn == 15 && op != 0x2 && op != 0x3)) return ExecStep::Unsupported;
    if (rn == 13 && op != 0x8 && op != 0xD) return ExecStep::Unsupported;
    unsigned t, n;
    // The five-bit amount is split: bits 14 to 12 of hw2 become its upper three bits, bits 7 and 6
    // its lower two. A hw2 with 0x1080 in those places gives 4 + 2 = 6.
    decode_imm_shift((hw2 >> 4) & 3, ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3), t, n);
    bool c;
    const std::uint32_t b = shift_c(s.r[rm], t, n, s.c, c);
    // SP as the destination: only ADD/SUB SP, SP, Rm and MOV SP, Rm.
    if (rd == 13 && !((op == 0x8 || op == 0xD) && rn == 13) && !(op == 0x2 && rn == 15)) return ExecStep::Unsupported;
    return data_processing(s, op, setflags, rn, rd, b, c, pc);
}

__attribute__((noinline)) ExecStep t32_data_immediate(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    if ((hw1 & 0x0200) == 0) {  // modified immediate
      const unsigned op = (hw1 >> 5) & 0xF;
      const bool setflags = (hw1 & 0x10) != 0;
      if (rn == 15 && op != 0x2 && op != 0x3) return ExecStep::Unsupported;
      // Bit 10 of hw1, bits 14 to 12 of hw2 and its low byte join into one 12-bit field.
      // expand_imm reads a pattern from it here, while the plain forms below use the same join as
      // a number.
      const std::uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
      bool c;
      const std::uint32_t b = expand_imm(imm12, s.c, c);
      if (rd == 13 && !((op == 0x8 || op == 0xD) && rn == 13)) return ExecStep::Unsupported;
      return data_processing(s, op, setflags, rn, rd, b, c, pc);
    }
    // plain binary immediate
    const unsigned op = (hw1 >> 4) & 0x1F;
    if (rd == 15 || (rd == 13 && op != 0x00 && op != 0x0A)) return ExecStep::Unsupported;
    const std::uint32_t imm12 = ((hw1 & 0x400u) << 1) | ((hw2 >> 4) & 0x700u) | (hw2 & 0xFFu);
    const unsigned lsb = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3);
    const unsigned wm1 = hw2 & 0x1F;
    if ((op == 0x14 || op == 0x1C || op == 0x16) && ((hw2 & 0x20) != 0 || (hw1 & 0x400) != 0)) return ExecStep::Unsupported;
    switch (op) {
      case 0x00: s.r[rd] = (rn == 15 ? (pc + 4) & ~3u : s.r[rn]) + imm12; break;  // ADDW, ADR
      case 0x0A: s.r[rd] = (rn == 15 ? (pc + 4) & ~3u : s.r[rn]) - imm12; break;  // SUBW, ADR
      case 0x04: s.r[rd] = (rn << 12) | imm12; break;                              // MOVW
      // MOVT replaces the upper half and keeps the lower, so it has to follow MOVW: 0xC000 and
      // then 0x2007 build 0x2007C000. The top four bits of each 16-bit constant sit in the rn
      // field.
      case 0x0C: s.r[rd] = (s.r[rd] & 0xFFFFu) | (((rn << 12) | imm12) << 16); break;  // MOVT
      case 0x14:                                                                   // SBFX
      case 0x1C: {                                                                 // UBFX
        if (bad_reg(rn) || lsb + wm1 > 31) return ExecStep::Unsupported;
        // wm1 is the width less one. For lsb 8 and wm1 7 the mask is 0xFF, and 0x12345678 gives
        // 0x56. A field that would run past bit 31 was refused above.
        const std::uint32_t f = (s.r[rn] >> lsb) & (wm1 == 31 ? 0xFFFFFFFFu : (2u << wm1) - 1);
        s.r[rd] = op == 0x14 ? sext(f, wm1 + 1) : f;
        break;
      }
      case 0x16: {  // BFI, BFC
        const unsigned msb = wm1;
        if (msb < lsb || rn == 13) return ExecStep::Unsupported;
        // This form encodes the last bit rather than the width: lsb 4 and msb 7 give width_mask
        // 0xF and mask 0xF0. The rest of rd is kept, and rn 15 inserts zeros, which is BFC.
        const std::uint32_t width_mask = (msb - lsb == 31) ? 0xFFFFFFFFu : ((2u << (msb - lsb)) - 1);
        const std::uint32_t mask = width_mask << lsb;
        const std::uint32_t src = rn == 15 ? 0 : s.r[rn];
        s.r[rd] = (s.r[rd] & ~mask) | ((src << lsb) & mask);
        break;
      }
      default: return ExecStep::Unsupported;  // SSAT USAT
    }
    s.r[15] = pc + 4;
    return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t32_branch_control(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {  // branches and miscellaneous control (hw2 bit 15 set)
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    // The mask 5 keeps bits 14 and 12 of hw2, which separate the conditional branch and system
    // group (0), B.W (1) and BL (5). Bit 13 is left out because it is J1, part of the offset.
    const unsigned op1 = (hw2 >> 12) & 5;
    const std::uint32_t S = (hw1 >> 10) & 1u, J1 = (hw2 >> 13) & 1u, J2 = (hw2 >> 11) & 1u;
    if (op1 == 0 && ((hw1 >> 7) & 7) != 7) {  // B<c>.W
      const std::uint32_t off = sext((S << 20) | (J2 << 19) | (J1 << 18) | ((hw1 & 0x3Fu) << 12) | ((hw2 & 0x7FFu) << 1), 21);
      s.r[15] = condition(s, (hw1 >> 6) & 0xF) ? pc + 4 + off : pc + 4;
      return ExecStep::Done;
    }
    if (op1 == 1 || op1 == 5) {  // B.W, BL
      // J1 and J2 are compared with the sign: equal gives a 1 for offset bits 23 and 22. In 0xF7FF
      // 0xFFFE S, J1 and J2 are 1 and the offset comes out as -4, a BL onto itself. The
      // conditional form above uses J1 and J2 as they are.
      const std::uint32_t I1 = ~(J1 ^ S) & 1u, I2 = ~(J2 ^ S) & 1u;
      const std::uint32_t off = sext((S << 24) | (I1 << 23) | (I2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1), 25);
      if (op1 == 5) s.r[14] = (pc + 4) | 1u;
      s.r[15] = pc + 4 + off;
      return ExecStep::Done;
    }
    if (op1 != 0) return ExecStep::Unsupported;  // UDF.W, BLX (immediate)
    const unsigned op = (hw1 >> 4) & 0x7F;
    if ((op & 0x7E) == 0x38) {  // MSR
      if ((hw1 & 0xFFF0) != 0xF380 || (hw2 & 0xF300) != 0x8000 || rn == 13 || rn == 15) return ExecStep::Unsupported;
      if ((s.control & 1u) != 0 && s.ipsr == 0) return ExecStep::Unsupported;  // unprivileged: the engine's rules
      const unsigned sysm = hw2 & 0xFF;
      if (sysm >= 8 && ((hw2 >> 10) & 3) != 2) return ExecStep::Unsupported;
      if (!special_write(s, sysm, (hw2 >> 10) & 3, s.r[rn])) return ExecStep::Unsupported;
      s.r[15] = pc + 4;
      return ExecStep::Done;
    }
    if ((op & 0x7E) == 0x3E) {  // MRS
      if (hw1 != 0xF3EF || (hw2 & 0xF000) != 0x8000 || rd == 13 || rd == 15) return ExecStep::Unsupported;
      if ((s.control & 1u) != 0 && s.ipsr == 0) return ExecStep::Unsupported;
      std::uint32_t v;
      if (!special_read(s, hw2 & 0xFF, v)) return ExecStep::Unsupported;
      s.r[rd] = v;
      s.r[15] = pc + 4;
      return ExecStep::Done;
    }
    if (op == 0x3A && hw1 == 0xF3AF) {  // hints
      if (hw2 == 0x8000) {  // NOP.W
        s.r[15] = pc + 4;
        return ExecStep::Done;
      }
      if (hw2 == 0x8003) {  // WFI.W
        s.r[15] = pc + 4;
        return ExecStep::Wfi;
      }
      return ExecStep::Unsupported;
    }
    if (op == 0x3B && hw1 == 0xF3BF && (hw2 & 0xFF00) == 0x8F00) {  // DSB DMB ISB: nothing to order here
      const unsigned o = (hw2 >> 4) & 0xF;
      if (o != 4 && o != 5 && o != 6) return ExecStep::Unsupported;
      s.r[15] = pc + 4;
      return ExecStep::Done;
    }
    return ExecStep::Unsupported;
}

__attribute__((noinline)) ExecStep t32_load_store_single(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {  // load and store single
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    const unsigned size_bits = (hw1 >> 5) & 3;
    if (size_bits == 3) return ExecStep::Unsupported;
    const unsigned size = 1u << size_bits;
    const bool load_op = (hw1 & 0x10) != 0;
    const bool sign = (hw1 & 0x100) != 0;
    if (sign && (!load_op || size == 4)) return ExecStep::Unsupported;
    std::uint32_t a = 0, wb_value = 0;
    bool wback = false;
    if (rn == 15) {  // literal
      if (!load_op) return ExecStep::Unsupported;
      const std::uint32_t base = (pc + 4) & ~3u;
      a = (hw1 & 0x80) ? base + (hw2 & 0xFFFu) : base - (hw2 & 0xFFFu);
    } else if (hw1 & 0x80) {  // imm12
      a = s.r[rn] + (hw2 & 0xFFFu);
    } else if ((hw2 & 0x0800) != 0) {  // imm8, P U W
      const bool index = (hw2 & 0x400) != 0, add = (hw2 & 0x200) != 0;
      wback = (hw2 & 0x100) != 0;
      if (index && add && !wback) return ExecStep::Unsupported;  // LDRT/STRT: unprivileged
      if (!index && !wback) return ExecStep::Unsupported;
      const std::uint32_t imm = hw2 & 0xFFu;
      const std::uint32_t offset_addr = add ? s.r[rn] + imm : s.r[rn] - imm;
      a = index ? offset_addr : s.r[rn];
      wb_value = offset_addr;
      if (wback && rn == rt) return ExecStep::Unsupported;
    } else if ((hw2 & 0x0FC0) == 0) {  // register, LSL #imm2
      if (rm == 13 || rm == 15) return ExecStep::Unsupported;
      a = s.r[rn] + (s.r[rm] << ((hw2 >> 4) & 3));
    } else {
      return ExecStep::Unsupported;
    }
    if (rt == 15) {
      if (!load_op || size != 4) return ExecStep::Unsupported;  // PLD, PLI
      // A load into PC is a jump. It is read straight from memory and not through load(), so a
      // peripheral address is refused. bx_kind then tells a branch from an exception return before
      // the base is written back.
      const std::uint8_t *p = (a & 3u) != 0 ? nullptr : m.readable_at(a, 4);
      if (p == nullptr) return ExecStep::Unsupported;
      const std::uint32_t v = read_le(p, 4);
      const PcWrite k = bx_kind(s, v);
      if (k == PcWrite::Fault) return ExecStep::Unsupported;
      if (wback) s.r[rn] = wb_value;
      s.r[15] = v & ~1u;
      return k == PcWrite::ExceptionReturn ? ExecStep::ExceptionReturn : ExecStep::Done;
    }
    if (rt == 13 && !(size == 4)) return ExecStep::Unsupported;
    if (load_op) {
      std::uint32_t v;
      // The write-back waits for the access to succeed: after a refusal the engine repeats the
      // instruction and needs the old base.
      if (!load(m, a, size, v)) return ExecStep::Unsupported;
      if (wback) s.r[rn] = wb_value;
      s.r[rt] = load_extend(v, size, sign);
    } else {
      if (!store(m, a, size, s.r[rt])) return ExecStep::Unsupported;
      if (wback) s.r[rn] = wb_value;
    }
    s.r[15] = pc + 4;
    return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t32_data_register(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {  // data processing, register
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    if ((hw2 & 0xF000) != 0xF000 || bad_reg(rd) || bad_reg(rm)) return ExecStep::Unsupported;
    const unsigned op1 = (hw1 >> 4) & 0xF;
    const unsigned op2 = (hw2 >> 4) & 0xF;
    if ((op1 & 0x8) == 0 && op2 == 0) {  // LSL LSR ASR ROR by register
      if (bad_reg(rn)) return ExecStep::Unsupported;
      bool c;
      // Bits 2 and 1 of op1 are the shift type in the order of Shift. The amount is the low byte
      // of rm: 0x100 shifts by 0 and leaves C as it was, even when flags are set.
      const std::uint32_t r = shift_c(s.r[rn], (op1 >> 1) & 3, s.r[rm] & 0xFF, s.c, c);
      s.r[rd] = r;
      if (op1 & 1) {
        nz(s, r);
        s.c = c;
      }
    } else if ((op1 & 0x8) == 0 && (op2 & 0xC) == 0x8 && (op1 >> 1) != 1 && (op1 >> 1) != 3) {
      // SXTH UXTH SXTB UXTB (and the add forms)
      if (rn == 13) return ExecStep::Unsupported;
      // The source is first rotated by 0, 8, 16 or 24, so the extension can take any of its bytes:
      // UXTB with rotation 8 turns 0x12345678 into 0x78123456 and keeps 0x56. Base register 15
      // means no addition.
      const std::uint32_t v = ror(s.r[rm], 8 * ((hw2 >> 4) & 3));
      std::uint32_t e;
      switch (op1 >> 1) {
        case 0: e = (op1 & 1) ? (v & 0xFFFF) : sext(v & 0xFFFF, 16); break;
        default: e = (op1 & 1) ? (v & 0xFF) : sext(v & 0xFF, 8); break;
      }
      s.r[rd] = rn == 15 ? e : s.r[rn] + e;
    } else if (op1 == 0x9 && (op2 & 0xC) == 0x8) {  // REV REV16 RBIT REVSH
      if (rn != rm) return ExecStep::Unsupported;
      const std::uint32_t v = s.r[rm];
      switch (op2 & 3) {
        case 0: s.r[rd] = __builtin_bswap32(v); break;
        case 1: s.r[rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu); break;
        case 2: {
          std::uint32_t r = 0;
          for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
          s.r[rd] = r;
          break;
        }
        default: s.r[rd] = sext(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16); break;
      }
    } else if (op1 == 0xB && op2 == 0x8) {  // CLZ
      if (rn != rm) return ExecStep::Unsupported;
      // __builtin_clz is undefined for 0, while CLZ gives 32.
      s.r[rd] = s.r[rm] == 0 ? 32u : static_cast<std::uint32_t>(__builtin_clz(s.r[rm]));
    } else {
      return ExecStep::Unsupported;  // parallel and saturating arithmetic
    }
    s.r[15] = pc + 4;
    return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t32_multiply(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {  // MUL MLA MLS
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    const unsigned ra = rt;
    const unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 3;
    // ra 15 is let through here because it marks MUL; MLS refuses it below.
    if (op1 != 0 || op2 > 1 || (hw2 & 0xC0) != 0 || bad_reg(rd) || bad_reg(rn) || bad_reg(rm) || ra == 13) return ExecStep::Unsupported;
    // The low 32 bits of a product are the same for signed and unsigned operands, so one unsigned
    // multiplication does for both, and it wraps without undefined behaviour. No flags change.
    const std::uint32_t p = s.r[rn] * s.r[rm];
    if (op2 == 0) {
      s.r[rd] = ra == 15 ? p : s.r[ra] + p;
    } else {
      if (ra == 15) return ExecStep::Unsupported;
      s.r[rd] = s.r[ra] - p;
    }
    s.r[15] = pc + 4;
    return ExecStep::Done;
}

__attribute__((noinline)) ExecStep t32_long_multiply_divide(CpuState &s, [[maybe_unused]] ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {  // long multiply, divide
  [[maybe_unused]] const std::uint32_t pc = s.r[15];
  [[maybe_unused]] const unsigned rn = hw1 & 0xF;
  [[maybe_unused]] const unsigned rd = (hw2 >> 8) & 0xF;
  [[maybe_unused]] const unsigned rt = (hw2 >> 12) & 0xF;
  [[maybe_unused]] const unsigned rm = hw2 & 0xF;
    const unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 0xF;
    const unsigned lo = rt, hi = rd;
    if (bad_reg(rn) || bad_reg(rm)) return ExecStep::Unsupported;
    if (op2 == 0xF && (op1 == 1 || op1 == 3)) {  // SDIV UDIV
      if (bad_reg(hi) || lo != 15) return ExecStep::Unsupported;
      const std::uint32_t d = s.r[rm];
      if (d == 0) return ExecStep::Unsupported;  // the engine knows whether it traps
      if (op1 == 3) {
        s.r[hi] = s.r[rn] / d;
      } else {
        const std::int32_t a = static_cast<std::int32_t>(s.r[rn]), b = static_cast<std::int32_t>(d);
        // INT32_MIN / -1 overflows in C++, while SDIV gives INT32_MIN back, so that case avoids
        // the division.
        s.r[hi] = (a == INT32_MIN && b == -1) ? static_cast<std::uint32_t>(a) : static_cast<std::uint32_t>(a / b);
      }
      s.r[15] = pc + 4;
      return ExecStep::Done;
    }
    if (op2 != 0 || bad_reg(lo) || bad_reg(hi) || lo == hi) return ExecStep::Unsupported;
    std::uint64_t r;
    switch (op1) {
      // Widening the first factor to 64 bits makes the whole product 64 bits wide. With 0xFFFFFFFF
      // and 2, SMULL gives 0xFFFFFFFFFFFFFFFE (-2) and UMULL 0x1FFFFFFFE.
      case 0: r = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(s.r[rn])) *
                                             static_cast<std::int32_t>(s.r[rm]));
        break;  // SMULL
      case 2: r = static_cast<std::uint64_t>(s.r[rn]) * s.r[rm]; break;  // UMULL
      case 4:
        // The accumulator is hi and lo joined, read before either is overwritten below. The
        // addition is unsigned, so it wraps modulo 2^64.
        r = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(s.r[rn])) *
                                       static_cast<std::int32_t>(s.r[rm])) +
            ((static_cast<std::uint64_t>(s.r[hi]) << 32) | s.r[lo]);
        break;  // SMLAL
      case 6: r = static_cast<std::uint64_t>(s.r[rn]) * s.r[rm] + ((static_cast<std::uint64_t>(s.r[hi]) << 32) | s.r[lo]); break;  // UMLAL
      default: return ExecStep::Unsupported;
    }
    s.r[lo] = static_cast<std::uint32_t>(r);
    s.r[hi] = static_cast<std::uint32_t>(r >> 32);
    s.r[15] = pc + 4;
    return ExecStep::Done;
}

// Picks the handler by the leading bits of hw1. The two 0xF000 groups differ in bit 15 of hw2
// alone; the data form is tested first, so the branch test need not repeat that bit.
ExecStep exec32(CpuState &s, ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {
  if ((hw1 & 0xFE00) == 0xE800) return t32_load_store_multiple_dual(s, m, hw1, hw2);
  if ((hw1 & 0xFE00) == 0xEA00) return t32_data_shifted_register(s, m, hw1, hw2);
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) == 0) return t32_data_immediate(s, m, hw1, hw2);
  if ((hw1 & 0xF800) == 0xF000) return t32_branch_control(s, m, hw1, hw2);
  if ((hw1 & 0xFE00) == 0xF800) return t32_load_store_single(s, m, hw1, hw2);
  if ((hw1 & 0xFF00) == 0xFA00) return t32_data_register(s, m, hw1, hw2);
  if ((hw1 & 0xFF80) == 0xFB00) return t32_multiply(s, m, hw1, hw2);
  if ((hw1 & 0xFF80) == 0xFB80) return t32_long_multiply_divide(s, m, hw1, hw2);
  return ExecStep::Unsupported;  // coprocessor and the rest
}

// Top five bits of 0x1D, 0x1E or 0x1F start a 32-bit instruction, that is, a first halfword from
// 0xE800 up.
inline bool wide(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

}  // namespace

// The IT state is split in xPSR: its low two bits go to bits 26 and 25, the upper six to bits 15
// to 10, so 0x0C appears as 0xC00. set_xpsr reverses this.
std::uint32_t CpuState::xpsr() const {
  return (n ? 1u << 31 : 0) | (z ? 1u << 30 : 0) | (c ? 1u << 29 : 0) | (v ? 1u << 28 : 0) | (q ? 1u << 27 : 0) |
         (static_cast<std::uint32_t>(it & 3u) << 25) | (static_cast<std::uint32_t>(it >> 2) << 10) | kXpsrThumb |
         (ipsr & 0x1FFu);
}

// r[13] is the stack pointer in use and other_sp the one set aside. Entering or leaving an
// exception can change which one is in use, so the test before and after decides whether the two
// swap. Writing ipsr directly would leave r[13] on the wrong stack.
void CpuState::set_ipsr(std::uint32_t exc) {
  const bool was_psp = using_psp();
  ipsr = exc & 0x1FFu;
  if (using_psp() != was_psp) {
    const std::uint32_t t = other_sp;
    other_sp = r[13];
    r[13] = t;
  }
}

void CpuState::set_xpsr(std::uint32_t x) {
  n = (x >> 31) & 1;
  z = (x >> 30) & 1;
  c = (x >> 29) & 1;
  v = (x >> 28) & 1;
  q = (x >> 27) & 1;
  it = static_cast<std::uint8_t>(((x >> 25) & 3u) | ((x >> 8) & 0xFCu));
  set_ipsr(x & 0x1FFu);
}

void CpuState::set_control(std::uint32_t v) {
  // Handler mode ignores the stack select, bit 1, and keeps its stack; bit 0, the privilege, is
  // written in either mode.
  if (ipsr == 0) {
    const bool was_psp = using_psp();
    control = (control & ~2u) | (v & 2u);
    if (using_psp() != was_psp) {
      const std::uint32_t t = other_sp;
      other_sp = r[13];
      r[13] = t;
    }
  }
  control = (control & ~1u) | (v & 1u);
}

// Judges from the two halfwords alone whether the executor has a form for them. The groups follow
// those of exec16 and exec32 and need changing along with them. True is no promise: registers,
// addresses or the CPU state can still make execute return Unsupported, as an unaligned load does.
bool executable(std::uint16_t hw1, std::uint16_t hw2) {
  if (!wide(hw1)) {
    if ((hw1 & 0xFF00) == 0xBE00) return false;                        // BKPT
    if ((hw1 & 0xFE00) == 0xDE00) return false;                        // UDF, SVC
    if ((hw1 & 0xFF0F) == 0xBF00 && hw1 != 0xBF00 && hw1 != 0xBF30) return false;  // YIELD WFE SEV
    if ((hw1 & 0xFF00) == 0xBA00 && ((hw1 >> 6) & 3) == 2) return false;
    if ((hw1 & 0xFFE0) == 0xB660 && ((hw1 & 0xFFEC) != 0xB660 || (hw1 & 3) == 0)) return false;
    // The first test matches 0xB5, 0xB7, 0xBD and 0xBF as the upper byte; PUSH, POP and the 0xBF
    // group are then let through, which leaves 0xB7 to be refused.
    if ((hw1 & 0xF500) == 0xB500 && (hw1 & 0xFE00) != 0xB400 && (hw1 & 0xFE00) != 0xBC00 && (hw1 & 0xFFEC) != 0xB660 &&
        (hw1 & 0xFF00) != 0xBA00 && (hw1 & 0xF500) != 0xB100 && (hw1 & 0xFF00) != 0xBF00) {
      return false;
    }
    return true;
  }
  // The 32-bit forms the executor has; the rest (exclusive access, DSP,
  // coprocessor, SSAT/USAT) are the engine's.
  if ((hw1 & 0xFE00) == 0xE800) {
    if ((hw1 & 0x0040) == 0) return ((hw1 >> 7) & 3) == 1 || ((hw1 >> 7) & 3) == 2;
    if ((hw1 & 0x0120) != 0) return true;
    return (hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000;
  }
  if ((hw1 & 0xFE00) == 0xEA00) return (hw2 & 0x8000) == 0;
  if ((hw1 & 0xF800) == 0xF000) {
    if ((hw2 & 0x8000) == 0) {
      if ((hw1 & 0x0200) == 0) return true;
      const unsigned op = (hw1 >> 4) & 0x1F;
      if ((op == 0x14 || op == 0x1C || op == 0x16) && ((hw2 & 0x20) != 0 || (hw1 & 0x400) != 0)) return false;
      return op == 0x00 || op == 0x0A || op == 0x04 || op == 0x0C || op == 0x14 || op == 0x1C || op == 0x16;
    }
    const unsigned op1 = (hw2 >> 12) & 5;
    if (op1 == 1 || op1 == 5) return true;
    if (op1 != 0) return false;
    if (((hw1 >> 7) & 7) != 7) return true;
    const unsigned op = (hw1 >> 4) & 0x7F;
    if ((op & 0x7E) == 0x38) return (hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xF300) == 0x8000;
    if ((op & 0x7E) == 0x3E) return hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000;
    if (op == 0x3A) return hw1 == 0xF3AF && (hw2 == 0x8000 || hw2 == 0x8003);
    if (op == 0x3B) return hw1 == 0xF3BF && (hw2 & 0xFF00) == 0x8F00 && ((hw2 >> 4) & 0xF) >= 4 && ((hw2 >> 4) & 0xF) <= 6;
    return false;
  }
  if ((hw1 & 0xFE00) == 0xF800) {
    const unsigned size_bits = (hw1 >> 5) & 3;
    return size_bits != 3 && !((hw1 & 0x100) != 0 && ((hw1 & 0x10) == 0 || size_bits == 2));
  }
  if ((hw1 & 0xFF00) == 0xFA00) {
    const unsigned op1 = (hw1 >> 4) & 0xF, op2 = (hw2 >> 4) & 0xF;
    if ((hw2 & 0xF000) != 0xF000) return false;
    return ((op1 & 0x8) == 0 && op2 == 0) || ((op1 & 0x8) == 0 && (op2 & 0xC) == 0x8 && (op1 >> 1) != 1 && (op1 >> 1) != 3) ||
           (op1 == 0x9 && (op2 & 0xC) == 0x8) || (op1 == 0xB && op2 == 0x8);
  }
  if ((hw1 & 0xFF80) == 0xFB00) return ((hw1 >> 4) & 7) == 0 && ((hw2 >> 4) & 0xF) <= 1;
  if ((hw1 & 0xFF80) == 0xFB80) return true;
  return false;
}

namespace {

// An instruction inside an IT block: a failed condition makes it a NOP.
__attribute__((noinline)) ExecStep execute_in_it_block(CpuState &s, ExecMemory &m, std::uint16_t hw1, std::uint16_t hw2) {
  const bool is_wide = wide(hw1);
  // The upper nibble of the IT state is the condition for this instruction. When it fails, the
  // instruction still uses up its place in the block and PC moves on, but nothing is decoded
  // beyond the width, so a form the executor lacks is skipped as well.
  if (!condition(s, s.it >> 4)) {
    it_advance(s);
    s.r[15] += is_wide ? 4 : 2;
    return ExecStep::Done;
  }
  const std::uint8_t it = s.it;
  const ExecStep r = is_wide ? exec32(s, m, hw1, hw2) : exec16(s, m, hw1);
  if (r == ExecStep::Unsupported) {
    // The engine redoes the instruction, so it has to find the IT state that applied to it, not
    // the following one.
    s.it = it;
    return r;
  }
  // Advanced after execution, since the 16-bit handlers read s.it to see that they are inside a
  // block and must not set flags; for the last instruction an earlier step would already give 0.
  it_advance(s);
  return r;
}

}  // namespace

// Runs the one instruction at r[15] and reports how it ended; on Unsupported the engine is to
// carry it out instead. Flash starts at address 0, so PC serves directly as the index into
// m.flash.
ExecStep execute(CpuState &s, ExecMemory &m) {
  const std::uint32_t pc = s.r[15];
  // Code runs from flash only (the last word of flash is left to the engine).
  if (m.flash_size < 4 || pc > m.flash_size - 4) return ExecStep::Unsupported;
  // Four bytes are read before the width is known, hence the limit of flash_size - 4 above. The
  // test for a flash under 4 bytes keeps that subtraction from wrapping to a huge limit.
  std::uint16_t hw1, hw2;
  std::memcpy(&hw1, m.flash + pc, 2);
  std::memcpy(&hw2, m.flash + pc + 2, 2);
  // An IT instruction is kept out of the block path, as it sets the state rather than using up a
  // place in it.
  if (s.it != 0 && !((hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0)) return execute_in_it_block(s, m, hw1, hw2);
  return wide(hw1) ? exec32(s, m, hw1, hw2) : exec16(s, m, hw1);
}

}  // namespace vaivel::image
