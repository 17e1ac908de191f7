#include "thumb_timing.h"

#include <bit>

namespace vaivel::image {

namespace {

constexpr std::uint16_t r(unsigned n) { return static_cast<std::uint16_t>(1u << (n & 15)); }
// A register operand: PC reads as a constant (the instruction's own address).
constexpr std::uint16_t src(unsigned n) { return (n & 15) == 15 ? 0 : r(n); }

std::int32_t sext(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return static_cast<std::int32_t>((v ^ m) - m);
}

// Data processing with a modified immediate or a shifted register.
void data_processing(Insn &in, unsigned op, bool s, unsigned rn, unsigned rd, int rm, bool rrx) {
  in.cycles = 1;
  const bool test = rd == 15 && s && (op == 0 || op == 4 || op == 8 || op == 13);  // TST TEQ CMN CMP
  const bool move = (op == 2 || op == 3) && rn == 15;                                // MOV MVN
  if (rd == 15 && !test) {
    in.branch = true;
    return;
  }
  in.pure = true;
  if (!move) in.reads |= src(rn);
  if (rm >= 0) in.reads |= src(static_cast<unsigned>(rm));
  if (!test) in.writes |= r(rd);
  in.writes_flags = s;
  in.reads_flags = op == 10 || op == 11 || rrx;  // ADC SBC, RRX
}

Insn decode16(std::uint16_t hw, std::uint32_t pc) {
  Insn in;
  in.length = 2;
  in.cycles = 1;
  if ((hw & 0xC000) == 0x0000) {
    if ((hw & 0xF800) < 0x1800) {  // LSL LSR ASR (immediate)
      in.pure = true;
      in.reads = src((hw >> 3) & 7);
      in.writes = r(hw & 7);
      in.writes_flags = true;
    } else if ((hw & 0xF800) == 0x1800) {  // ADD SUB (register, 3-bit immediate)
      in.pure = true;
      in.reads = src((hw >> 3) & 7);
      if ((hw & 0x0400) == 0) in.reads |= src((hw >> 6) & 7);
      in.writes = r(hw & 7);
      in.writes_flags = true;
    } else {  // MOV CMP ADD SUB (8-bit immediate)
      const unsigned op = (hw >> 11) & 3;
      const unsigned rdn = (hw >> 8) & 7;
      in.pure = true;
      if (op != 0) in.reads = src(rdn);
      if (op != 1) in.writes = r(rdn);
      in.writes_flags = true;
    }
    return in;
  }
  if ((hw & 0xFC00) == 0x4000) {  // data processing, registers
    const unsigned op = (hw >> 6) & 0xF;
    const unsigned rdn = hw & 7;
    const unsigned rm = (hw >> 3) & 7;
    in.pure = true;
    in.reads = src(rm);
    if (op != 15 && op != 9) in.reads |= src(rdn);  // MVN, RSB read Rm alone
    if (op != 8 && op != 10 && op != 11) in.writes = r(rdn);  // TST CMP CMN
    in.writes_flags = true;
    in.reads_flags = op == 5 || op == 6 || op == 7;  // ADC SBC, ROR keeps C when 0
    return in;
  }
  if ((hw & 0xFC00) == 0x4400) {  // high-register ADD CMP MOV, BX BLX
    const unsigned op = (hw >> 8) & 3;
    const unsigned rd = ((hw >> 4) & 8) | (hw & 7);
    const unsigned rm = (hw >> 3) & 0xF;
    if (op == 3 || ((op == 0 || op == 2) && rd == 15)) {
      in.branch = true;
      return in;
    }
    in.pure = true;
    in.reads = src(rm);
    if (op != 2) in.reads |= src(rd);
    if (op != 1) in.writes = r(rd);
    in.writes_flags = op == 1;
    return in;
  }
  if ((hw & 0xF800) == 0x4800) {  // LDR (literal)
    in.cycles = 2;
    in.pure = in.load = true;
    in.writes = r((hw >> 8) & 7);
    return in;
  }
  if ((hw & 0xF000) == 0x5000) {  // load/store, register offset
    in.cycles = 2;
    const unsigned op = (hw >> 9) & 7;
    in.reads = src((hw >> 3) & 7) | src((hw >> 6) & 7);
    if (op >= 3) {
      in.pure = in.load = true;
      in.writes = r(hw & 7);
    }
    return in;
  }
  if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {  // LDR STR LDRB STRB LDRH STRH (immediate)
    in.cycles = 2;
    in.reads = src((hw >> 3) & 7);
    if (hw & 0x0800) {
      in.pure = in.load = true;
      in.writes = r(hw & 7);
    }
    return in;
  }
  if ((hw & 0xF000) == 0x9000) {  // LDR STR (SP-relative)
    in.cycles = 2;
    in.reads = r(13);
    if (hw & 0x0800) {
      in.pure = in.load = true;
      in.writes = r((hw >> 8) & 7);
    }
    return in;
  }
  if ((hw & 0xF000) == 0xA000) {  // ADR, ADD Rd, SP, #imm
    in.pure = true;
    if (hw & 0x0800) in.reads = r(13);
    in.writes = r((hw >> 8) & 7);
    return in;
  }
  if ((hw & 0xF000) == 0xB000) {
    if ((hw & 0xF500) == 0xB100) {  // CBZ CBNZ
      in.branch = in.cond_branch = true;
      in.reads = src(hw & 7);
      in.target = pc + 4 + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1));
      return in;
    }
    if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00) {  // extends, byte reversal
      in.pure = true;
      in.reads = src((hw >> 3) & 7);
      in.writes = r(hw & 7);
      return in;
    }
    if ((hw & 0xFE00) == 0xB400) {  // PUSH
      in.cycles = static_cast<std::uint8_t>(1 + std::popcount(static_cast<unsigned>(hw & 0x1FF)));
      return in;
    }
    if ((hw & 0xFE00) == 0xBC00) {  // POP
      in.cycles = static_cast<std::uint8_t>(1 + std::popcount(static_cast<unsigned>(hw & 0x1FF)));
      in.branch = (hw & 0x0100) != 0;
      return in;
    }
    if ((hw & 0xFFE8) == 0xB660) {  // CPSIE, CPSID
      in.sets_masks = true;
      return in;
    }
    if ((hw & 0xFF00) == 0xBF00) {
      if ((hw & 0x000F) != 0) return in;  // IT
      if (hw == 0xBF00) in.pure = true;    // NOP
      in.wfi = hw == 0xBF30;
      in.wfe = hw == 0xBF20;
      return in;
    }
    return in;  // ADD/SUB SP, BKPT, other hints
  }
  if ((hw & 0xF000) == 0xC000) {  // LDM STM
    in.cycles = static_cast<std::uint8_t>(1 + std::popcount(static_cast<unsigned>(hw & 0xFF)));
    return in;
  }
  if ((hw & 0xF000) == 0xD000) {
    const unsigned cond = (hw >> 8) & 0xF;
    if (cond >= 0xE) return in;  // UDF, SVC
    in.branch = in.cond_branch = true;
    in.reads_flags = true;
    in.target = static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + sext((hw & 0xFFu) << 1, 9));
    return in;
  }
  if ((hw & 0xF800) == 0xE000) {  // B
    in.branch = true;
    in.target = static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + sext((hw & 0x7FFu) << 1, 12));
    return in;
  }
  return in;
}

Insn decode32(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc) {
  Insn in;
  in.length = 4;
  in.cycles = 1;
  if ((hw1 & 0xFE00) == 0xE800) {  // load/store multiple, dual, exclusive, table branch
    const unsigned op = (hw1 >> 7) & 3;
    const bool load = (hw1 & 0x0010) != 0;
    if ((op == 1 || op == 2) && (hw1 & 0x0040) == 0) {
      in.cycles = static_cast<std::uint8_t>(1 + std::popcount(static_cast<unsigned>(hw2)));
      in.branch = load && (hw2 & 0x8000) != 0;
      return in;
    }
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB TBH
      in.cycles = 2;
      in.branch = true;
      return in;
    }
    if ((hw1 & 0xFFE0) == 0xE840 || (hw1 & 0xFFE0) == 0xE8C0) {  // exclusives
      in.cycles = 2;
      return in;
    }
    in.cycles = 3;  // LDRD STRD
    in.branch = false;
    return in;
  }
  if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
    const unsigned imm5 = (((hw2 >> 12) & 7u) << 2) | ((hw2 >> 6) & 3u);
    const bool rrx = ((hw2 >> 4) & 3) == 3 && imm5 == 0;
    data_processing(in, (hw1 >> 5) & 0xF, (hw1 & 0x10) != 0, hw1 & 0xF, (hw2 >> 8) & 0xF, hw2 & 0xF, rrx);
    return in;
  }
  if ((hw1 & 0xEC00) == 0xEC00 && (hw1 & 0xF800) != 0xF000 && (hw1 & 0xF800) != 0xF800) return in;  // coprocessor
  if ((hw1 & 0xF800) == 0xF000) {
    if (hw2 & 0x8000) {  // branches, miscellaneous control
      const std::uint32_t s = (hw1 >> 10) & 1u;
      const std::uint32_t j1 = (hw2 >> 13) & 1u;
      const std::uint32_t j2 = (hw2 >> 11) & 1u;
      if ((hw2 & 0x5000) == 0x5000 || (hw2 & 0x5000) == 0x1000) {  // BL, B.W
        const std::uint32_t i1 = ~(j1 ^ s) & 1u;
        const std::uint32_t i2 = ~(j2 ^ s) & 1u;
        const std::uint32_t off = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFu) << 12) | ((hw2 & 0x7FFu) << 1);
        in.branch = true;
        in.target = static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + sext(off, 25));
        return in;
      }
      if ((hw2 & 0x5000) == 0x0000) {
        const unsigned cond = (hw1 >> 6) & 0xF;
        if ((cond & 0xE) != 0xE) {  // B<c>.W
          const std::uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 0x3Fu) << 12) | ((hw2 & 0x7FFu) << 1);
          in.branch = in.cond_branch = true;
          in.reads_flags = true;
          in.target = static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + sext(off, 21));
          return in;
        }
        if ((hw1 & 0xFFE0) == 0xF380) {  // MSR
          in.cycles = 2;
          in.sets_masks = true;
        } else if ((hw1 & 0xFFE0) == 0xF3E0) {  // MRS
          in.cycles = 2;
        } else if ((hw1 & 0xFFF0) == 0xF3B0) {  // DSB DMB ISB
          in.cycles = 3;
        } else if ((hw1 & 0xFFF0) == 0xF3A0) {  // hints
          in.pure = (hw2 & 0xFF) == 0;
          in.wfi = (hw2 & 0xFF) == 3;
          in.wfe = (hw2 & 0xFF) == 2;
        }
        return in;
      }
      return in;  // BLX (immediate): not on this core
    }
    const unsigned rn = hw1 & 0xF;
    const unsigned rd = (hw2 >> 8) & 0xF;
    if ((hw1 & 0x0200) == 0) {  // data processing, modified immediate
      data_processing(in, (hw1 >> 5) & 0xF, (hw1 & 0x10) != 0, rn, rd, -1, false);
      return in;
    }
    // Plain binary immediate: ADDW SUBW MOVW MOVT ADR, saturate, bit fields.
    const unsigned op = (hw1 >> 4) & 0x1F;
    if (rd == 15) return in;
    in.pure = true;
    if (op != 0x04 && op != 0x0C) in.reads |= src(rn);  // MOVW MOVT take no Rn
    if (op == 0x0C || op == 0x16) in.reads |= src(rd);   // MOVT, BFI/BFC keep Rd's other bits
    in.writes = r(rd);
    return in;
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // single loads and stores
    const bool load = (hw1 & 0x0010) != 0;
    const unsigned rn = hw1 & 0xF;
    const unsigned rt = (hw2 >> 12) & 0xF;
    const bool word = ((hw1 >> 5) & 3) == 2;
    in.cycles = 2;
    bool writeback = false;
    in.reads = src(rn);
    if (rn != 15 && (hw1 & 0x0080) == 0) {
      if (hw2 & 0x0800) {
        writeback = (hw2 & 0x0100) != 0 || (hw2 & 0x0400) == 0;
      } else {
        in.reads |= src(hw2 & 0xF);  // register offset
      }
    }
    if (!load) {
      in.reads |= src(rt);
      return in;
    }
    if (rt == 15) {
      if (word) {
        in.branch = true;  // LDR PC
      } else {
        in.cycles = 1;  // PLD, PLI
      }
      return in;
    }
    in.load = true;
    in.pure = !writeback;
    in.writes = r(rt);
    if (writeback) in.writes |= r(rn);
    return in;
  }
  if ((hw1 & 0xFF00) == 0xFA00) {  // data processing, register: shifts, extends, REV, CLZ
    const unsigned rd = (hw2 >> 8) & 0xF;
    if (rd == 15) return in;
    in.pure = true;
    in.reads = src(hw1 & 0xF) | src(hw2 & 0xF);
    in.writes = r(rd);
    in.writes_flags = (hw1 & 0xFF80) == 0xFA00 && (hw1 & 0x0010) != 0;
    return in;
  }
  if ((hw1 & 0xFF80) == 0xFB00) {  // MUL MLA MLS
    const unsigned op2 = (hw2 >> 4) & 0xF;
    const unsigned ra = (hw2 >> 12) & 0xF;
    in.cycles = ((hw1 >> 4) & 7) == 0 && op2 == 0 && ra == 15 ? 1 : 2;
    return in;
  }
  if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply, divide
    const unsigned op1 = (hw1 >> 4) & 7;
    const bool divide = (op1 == 1 || op1 == 3) && ((hw2 >> 4) & 0xF) == 0xF;
    in.cycles = divide ? 7 : 4;
    return in;
  }
  return in;
}

}  // namespace

Insn decode(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc) {
  const unsigned top = hw1 >> 11;
  if (top == 0x1D || top == 0x1E || top == 0x1F) return decode32(hw1, hw2, pc);
  return decode16(hw1, pc);
}

bool proves_wait_loop(const Insn *insns, unsigned n, std::uint32_t start) {
  const Insn &last = insns[n - 1];
  const bool direct = last.cond_branch || (last.branch && last.target != 0 && last.reads == 0 && !last.reads_flags);
  if (!direct || last.target != start) return false;
  std::uint16_t written = 0;
  bool flags_written = false;
  for (unsigned i = 0; i + 1 < n; ++i) {
    if (!insns[i].pure) return false;
    written |= insns[i].writes;
    flags_written = flags_written || insns[i].writes_flags;
  }
  // Each value the iteration uses must come from memory or from a register
  // the block never writes: nothing carries over from one iteration to the
  // next.
  std::uint16_t defined = 0;
  bool flags_defined = false;
  for (unsigned i = 0; i < n; ++i) {
    const Insn &in = insns[i];
    if ((in.reads & written & ~defined) != 0) return false;
    if (in.reads_flags && flags_written && !flags_defined) return false;
    defined |= in.writes;
    flags_defined = flags_defined || in.writes_flags;
  }
  return true;
}

}  // namespace vaivel::image
