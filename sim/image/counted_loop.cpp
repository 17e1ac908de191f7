// SPDX-License-Identifier: MIT
#include "counted_loop.h"

#include <algorithm>
#include <cstring>

#include "thumb_flags.h"

namespace vaivel::image {

namespace {

// What an instruction of the path does, as far as the proof needs it.
enum class Kind {
  Nop,
  AddImm,    // Rd = Rn + imm (imm may be negative: SUBS), flags when `flags`
  AddReg,    // Rd = Rn + Rm or Rn - Rm (`sub`), flags when `flags`
  MovImm,    // Rd = imm, N and Z set
  Mov,       // Rd = Rm (MOV high registers; LSLS #0 sets N and Z)
  Cmp,       // flags of Rn - operand (Rm or imm)
  Other,     // data processing: the result and flags follow the inputs
  Load,      // Rt = memory at the address
  Store,     // memory at the address = Rt
  Literal,   // Rd = a constant (LDR literal, ADR)
  Branch,    // B<cond>, B
  ZeroBranch // CBZ, CBNZ
};

struct Op {
  Kind kind = Kind::Nop;
  unsigned rd = 16, rn = 16, rm = 16;  // 16: none
  std::uint32_t imm = 0;
  bool sub = false;
  bool flags = false;
  bool uses_imm = false;  // Cmp/AddReg: the operand is imm, not Rm
  unsigned size = 4;      // Load/Store: bytes
  unsigned cond = 0xE;    // Branch: condition (0xE: always); ZeroBranch: 0 CBZ, 1 CBNZ
  std::uint32_t addr = 0; // Load/Store: the address on the traced turn
  bool reads_carry = false;  // Other: ADCS/SBCS add the carry flag in
};

// Decodes `hw` at `pc`; false for anything the proof does not follow.
bool decode_op(std::uint16_t hw, Op &op) {
  op = Op{};
  if ((hw >> 11) >= 0x1D) return false;  // 32-bit
  if (hw < 0x1800) {                      // LSL/LSR/ASR #imm
    op.rd = hw & 7;
    op.rn = (hw >> 3) & 7;
    op.flags = true;
    op.kind = (hw & 0xFFC0) == 0 ? Kind::Mov : Kind::Other;
    op.rm = op.rn;
    return true;
  }
  if ((hw & 0xF800) == 0x1800) {  // ADDS/SUBS Rd, Rn, Rm | #imm3
    op.rd = hw & 7;
    op.rn = (hw >> 3) & 7;
    op.sub = (hw & 0x0200) != 0;
    op.flags = true;
    if ((hw & 0x0400) != 0) {
      op.kind = Kind::AddImm;
      const std::uint32_t imm = (hw >> 6) & 7;
      op.imm = op.sub ? 0u - imm : imm;
    } else {
      op.kind = Kind::AddReg;
      op.rm = (hw >> 6) & 7;
    }
    return true;
  }
  if ((hw & 0xE000) == 0x2000) {  // MOVS/CMP/ADDS/SUBS #imm8
    const unsigned rdn = (hw >> 8) & 7;
    const std::uint32_t imm = hw & 0xFF;
    switch ((hw >> 11) & 3) {
      case 0: op.kind = Kind::MovImm; op.rd = rdn; op.imm = imm; op.flags = true; return true;
      case 1: op.kind = Kind::Cmp; op.rn = rdn; op.imm = imm; op.uses_imm = true; op.flags = true; return true;
      case 2: op.kind = Kind::AddImm; op.rd = op.rn = rdn; op.imm = imm; op.flags = true; return true;
      default: op.kind = Kind::AddImm; op.rd = op.rn = rdn; op.imm = 0u - imm; op.sub = true; op.flags = true; return true;
    }
  }
  if ((hw & 0xFC00) == 0x4000) {  // data processing, low registers
    const unsigned opc = (hw >> 6) & 0xF;
    op.rn = hw & 7;
    op.rm = (hw >> 3) & 7;
    op.flags = true;
    if (opc == 0xA) {  // CMP
      op.kind = Kind::Cmp;
      return true;
    }
    if (opc == 0x8 || opc == 0xB) {  // TST, CMN: flags only
      op.kind = Kind::Other;
      return true;
    }
    op.kind = Kind::Other;
    op.rd = hw & 7;
    op.reads_carry = opc == 0x5 || opc == 0x6;  // ADCS, SBCS
    return true;
  }
  if ((hw & 0xFC00) == 0x4400) {  // ADD, CMP, MOV with high registers
    const unsigned opc = (hw >> 8) & 3;
    const unsigned rdn = (hw & 7) | ((hw >> 4) & 8);
    const unsigned rm = (hw >> 3) & 0xF;
    if (opc == 3) return false;  // BX, BLX
    if (rdn == 15 || rdn == 13 || rm == 13) {
      if (opc != 1) return false;  // writes PC or SP, or reads SP
    }
    if (opc == 0) {
      op.kind = Kind::AddReg;
      op.rd = op.rn = rdn;
      op.rm = rm;
      return rm != 15;
    }
    if (opc == 1) {
      op.kind = Kind::Cmp;
      op.rn = rdn;
      op.rm = rm;
      op.flags = true;
      return rdn != 15 && rm != 15;
    }
    op.kind = Kind::Mov;
    op.rd = rdn;
    op.rm = rm;
    return rm != 15;
  }
  if ((hw & 0xF800) == 0x4800) {  // LDR literal
    op.kind = Kind::Literal;
    op.rd = (hw >> 8) & 7;
    return true;
  }
  if ((hw & 0xF000) == 0x5000) {  // loads and stores, register offset
    const unsigned opb = (hw >> 9) & 7;
    op.rd = hw & 7;
    op.rn = (hw >> 3) & 7;
    op.rm = (hw >> 6) & 7;
    static const unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    op.size = kSize[opb];
    op.kind = opb <= 2 ? Kind::Store : Kind::Load;
    return true;
  }
  if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {  // loads and stores, immediate offset
    op.rd = hw & 7;
    op.rn = (hw >> 3) & 7;
    const bool load = (hw & 0x0800) != 0;
    op.kind = load ? Kind::Load : Kind::Store;
    op.size = (hw & 0xF000) == 0x6000 ? 4 : (hw & 0xF000) == 0x7000 ? 1 : 2;
    return true;
  }
  if ((hw & 0xF000) == 0x9000) {  // LDR/STR Rt, [SP, #imm8*4]
    op.rd = (hw >> 8) & 7;
    op.rn = 13;
    op.kind = (hw & 0x0800) != 0 ? Kind::Load : Kind::Store;
    return true;
  }
  if ((hw & 0xF800) == 0xA000) {  // ADR
    op.kind = Kind::Literal;
    op.rd = (hw >> 8) & 7;
    return true;
  }
  if ((hw & 0xF800) == 0xA800) {  // ADD Rd, SP, #imm
    op.kind = Kind::AddImm;
    op.rd = (hw >> 8) & 7;
    op.rn = 13;
    op.imm = (hw & 0xFFu) << 2;
    return true;
  }
  if (hw == 0xBF00) return true;  // NOP
  if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
    op.kind = Kind::ZeroBranch;
    op.rn = hw & 7;
    op.cond = (hw & 0x0800) != 0 ? 1 : 0;
    return true;
  }
  if ((hw & 0xF000) == 0xD000) {
    const unsigned cond = (hw >> 8) & 0xF;
    if (cond >= 0xE) return false;  // UDF, SVC
    op.kind = Kind::Branch;
    op.cond = cond;
    return true;
  }
  if ((hw & 0xF800) == 0xE000) {
    op.kind = Kind::Branch;
    return true;
  }
  return false;
}

// The registers an instruction reads and writes (bit n: Rn).
std::uint32_t reads_of(const Op &op) {
  std::uint32_t m = 0;
  auto add = [&](unsigned r) {
    if (r < 15) m |= 1u << r;
  };
  switch (op.kind) {
    case Kind::Store: add(op.rd); add(op.rn); add(op.rm); break;
    case Kind::Load: add(op.rn); add(op.rm); break;
    case Kind::Cmp: add(op.rn); if (!op.uses_imm) add(op.rm); break;
    case Kind::ZeroBranch: add(op.rn); break;
    case Kind::AddImm: add(op.rn); break;
    case Kind::AddReg: case Kind::Other: add(op.rn); add(op.rm); break;
    case Kind::Mov: add(op.rm); break;
    default: break;
  }
  return m;
}

std::uint32_t writes_of(const Op &op) {
  switch (op.kind) {
    case Kind::AddImm: case Kind::AddReg: case Kind::MovImm: case Kind::Mov: case Kind::Other: case Kind::Load:
    case Kind::Literal:
      return op.rd < 15 ? 1u << op.rd : 0;
    default: return 0;
  }
}

// A value on one turn: the same on every turn (`Same`), the counter plus a
// constant (`Counter`), or anything else (`Mixed`: depends on the counter
// in a way the proof does not follow).
struct Val {
  enum K { Same, Counter, Mixed } k = Same;
  std::uint32_t d = 0;  // Counter: the constant added
};

// Where the flags came from.
struct FlagSrc {
  enum K { Same, SubOf, AddOf, Mixed } k = Same;
  Val x, y;  // SubOf: x - y; AddOf: x + y (only its Z is followed)
  std::uint32_t xv = 0, yv = 0;  // concrete values on the traced turn
};

struct Flags {
  bool n, z, c, v;
};

Flags sub_flags(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  return {(r >> 31) != 0, r == 0, a >= b, (((a ^ b) & (a ^ r)) >> 31) != 0};
}

// N or V alone are refused before a loop gets here.
bool holds(const Flags &f, unsigned cond) { return condition_passes(f, cond); }

// Scratch memory for the traced turn: stores land here, not in RAM.
struct Overlay {
  struct Word {
    std::uint32_t addr;
    std::uint8_t bytes[4];
  };
  std::vector<Word> words;
  const ThumbMemory *mem;
  std::uint8_t *at(std::uint32_t a, unsigned n) {
    const std::uint32_t base = a & ~3u;
    if (((a + n - 1) & ~3u) != base) return nullptr;  // crosses a word: not followed
    for (Word &w : words) {
      if (w.addr == base) return w.bytes + (a - base);
    }
    const std::uint8_t *p = mem->ram(base, 4);
    if (p == nullptr || words.size() == words.capacity()) return nullptr;
    Word w{base, {}};
    std::memcpy(w.bytes, p, 4);
    words.push_back(w);
    return words.back().bytes + (a - base);
  }
};

}  // namespace

bool counted_loop_instruction(std::uint16_t hw) {
  Op op;
  return decode_op(hw, op);
}

std::optional<CountedLoop> analyse_counted_loop(const ThumbState &at_head, const ThumbMemory &mem,
                                                unsigned max_path) {
  const std::uint32_t head = at_head.r[15];
  // 1. One turn, run on scratch memory: its path and each instruction's
  // registers before it.
  struct Step {
    std::uint32_t pc;
    Op op;
    std::uint32_t r[16];
    std::uint32_t next;
  };
  std::vector<Step> steps;
  steps.reserve(max_path);
  Overlay overlay;
  overlay.words.reserve(max_path);
  overlay.mem = &mem;
  const ThumbMemory scratch{[&](std::uint32_t a, unsigned n) { return overlay.at(a, n); },
                            [&](std::uint32_t a, unsigned n) -> const std::uint8_t * {
                              // A load of RAM goes through the overlay (above); flash is read as it is.
                              return mem.flash(a, n);
                            }};
  ThumbState st = at_head;
  for (;;) {
    if (steps.size() >= max_path) return std::nullopt;
    const std::uint8_t *code = mem.flash(st.r[15], 2);
    if (code == nullptr) return std::nullopt;
    std::uint16_t hw = 0;
    std::memcpy(&hw, code, 2);
    Step s;
    s.pc = st.r[15];
    if (!decode_op(hw, s.op) || !interpretable(hw)) return std::nullopt;
    std::memcpy(s.r, st.r, sizeof s.r);
    if (s.op.kind == Kind::Load || s.op.kind == Kind::Store) {
      const std::uint32_t base = s.op.rn == 13 ? st.r[13] : st.r[s.op.rn];
      std::uint32_t off = 0;
      if ((hw & 0xF000) == 0x5000) {
        off = st.r[s.op.rm];
      } else if ((hw & 0xF000) == 0x9000) {
        off = (hw & 0xFFu) << 2;
      } else {
        off = ((hw >> 6) & 0x1Fu) * s.op.size;
      }
      s.op.addr = base + off;
      // Only RAM and flash: a peripheral's register may change on its own.
      if (mem.ram(s.op.addr, s.op.size) == nullptr &&
          (s.op.kind == Kind::Store || mem.flash(s.op.addr, s.op.size) == nullptr)) {
        return std::nullopt;
      }
    }
    if (interpret(st, hw, scratch) != InterpStep::Done) return std::nullopt;
    s.next = st.r[15];
    steps.push_back(s);
    if (st.r[15] == head) break;
  }

  // 2. What carries over: registers the path writes, stores.
  std::uint32_t written = 0;
  for (const Step &s : steps) written |= writes_of(s.op);
  bool any_store = false;
  std::uint32_t slot = 0;
  for (const Step &s : steps) {
    if (s.op.kind != Kind::Store) continue;
    if (s.op.size != 4 || (s.op.addr & 3u) != 0) return std::nullopt;
    if (any_store && s.op.addr != slot) return std::nullopt;
    any_store = true;
    slot = s.op.addr;
  }
  // Registers read before the turn writes them.
  std::uint32_t defined = 0, carried = 0;
  for (const Step &s : steps) {
    carried |= reads_of(s.op) & written & ~defined;
    defined |= writes_of(s.op);
  }
  CountedLoop loop;
  loop.head = head;
  if (any_store) {
    if (carried != 0) return std::nullopt;
    loop.in_memory = true;
    loop.slot = slot;
  } else {
    if (carried == 0 || (carried & (carried - 1)) != 0) return std::nullopt;  // exactly one register
    loop.reg = static_cast<unsigned>(__builtin_ctz(carried));
  }

  // 3. The turn over values: the counter as Counter(0) at the head.
  Val regs[16];
  for (unsigned i = 0; i < 16; ++i) regs[i] = Val{};
  if (!loop.in_memory) regs[loop.reg] = Val{Val::Counter, 0};
  bool slot_stored = false;
  Val slot_val{};
  // The flags: N and Z, and C and V, each from the step that last set them
  // on this turn (-1: from before the turn).
  FlagSrc nz, cv;
  int nz_from = -1, cv_from = -1;
  bool path_sets_flags = false;
  for (const Step &s : steps) path_sets_flags = path_sets_flags || s.op.flags;
  int counter_branch = -1;
  auto same = [](const Val &v) { return v.k == Val::Same; };
  const FlagSrc mixed{FlagSrc::Mixed, {}, {}, 0, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    const Op &op = s.op;
    const int at = static_cast<int>(i);
    auto val = [&](unsigned r) { return r >= 15 ? Val{} : regs[r]; };
    auto set_all = [&](const FlagSrc &f) {
      nz = cv = f;
      nz_from = cv_from = at;
    };
    Val result{};
    switch (op.kind) {
      case Kind::Nop: case Kind::Literal: break;
      case Kind::AddImm: {
        result = val(op.rn);
        if (result.k == Val::Counter) result.d += op.imm;
        if (op.flags) {
          FlagSrc f;
          f.x = val(op.rn);
          f.xv = s.r[op.rn];
          f.yv = op.sub ? 0u - op.imm : op.imm;
          f.k = same(f.x) ? FlagSrc::Same : f.x.k == Val::Mixed ? FlagSrc::Mixed : op.sub ? FlagSrc::SubOf : FlagSrc::AddOf;
          set_all(f);
        }
        break;
      }
      case Kind::AddReg: {
        const Val a = val(op.rn), b = val(op.rm);
        if (same(a) && same(b)) {
          result = Val{};
        } else if (a.k == Val::Counter && same(b)) {
          result = Val{Val::Counter, a.d + (op.sub ? 0u - s.r[op.rm] : s.r[op.rm])};
        } else if (!op.sub && same(a) && b.k == Val::Counter) {
          result = Val{Val::Counter, b.d + s.r[op.rn]};
        } else if (op.sub && a.k == Val::Counter && b.k == Val::Counter) {
          result = Val{};  // the difference is the same on every turn
        } else {
          result = Val{Val::Mixed, 0};
        }
        if (op.flags) {
          FlagSrc f;
          f.x = a;
          f.y = b;
          f.xv = s.r[op.rn];
          f.yv = s.r[op.rm];
          const bool one_counter = (a.k == Val::Counter && same(b)) || (same(a) && b.k == Val::Counter);
          f.k = same(a) && same(b) ? FlagSrc::Same : !one_counter ? FlagSrc::Mixed : op.sub ? FlagSrc::SubOf : FlagSrc::AddOf;
          set_all(f);
        }
        break;
      }
      case Kind::MovImm:  // N and Z of a constant; C and V unchanged
        result = Val{};
        nz = FlagSrc{};
        nz_from = at;
        break;
      case Kind::Mov:  // MOV (no flags), LSLS #0 (N and Z; C unchanged)
        result = val(op.rm);
        if (op.flags) {
          nz = same(result) ? FlagSrc{} : mixed;
          nz_from = at;
        }
        break;
      case Kind::Cmp: {
        FlagSrc f;
        f.x = val(op.rn);
        f.y = op.uses_imm ? Val{} : val(op.rm);
        f.xv = s.r[op.rn];
        f.yv = op.uses_imm ? op.imm : s.r[op.rm];
        const bool one_counter = (f.x.k == Val::Counter && same(f.y)) || (same(f.x) && f.y.k == Val::Counter);
        f.k = same(f.x) && same(f.y) ? FlagSrc::Same : one_counter ? FlagSrc::SubOf : FlagSrc::Mixed;
        set_all(f);
        break;
      }
      case Kind::Other: {
        // Logical operations and shifts: C from a shift's carry out or left
        // as it was; followed only where every input is the same on every
        // turn and so were the flags before.
        const Val a = val(op.rn), b = val(op.rm);
        const bool cv_same = cv_from >= 0 ? cv.k == FlagSrc::Same : !path_sets_flags;
        const bool all_same = same(a) && same(b) && (!op.reads_carry || cv_same);
        result = all_same ? Val{} : Val{Val::Mixed, 0};
        nz = all_same ? FlagSrc{} : mixed;
        nz_from = at;
        cv = all_same && cv_same ? FlagSrc{} : mixed;
        cv_from = at;
        break;
      }
      case Kind::Load: {
        if (!same(val(op.rn)) || (op.rm < 15 && !same(val(op.rm)))) return std::nullopt;
        const bool overlaps = any_store && op.addr < slot + 4 && slot < op.addr + op.size;
        if (overlaps) {
          if (op.addr != slot || op.size != 4) return std::nullopt;
          result = slot_stored ? slot_val : Val{Val::Counter, 0};
        } else {
          result = Val{};
        }
        break;
      }
      case Kind::Store: {
        if (!same(val(op.rn)) || (op.rm < 15 && !same(val(op.rm)))) return std::nullopt;
        slot_stored = true;
        slot_val = val(op.rd);
        break;
      }
      case Kind::Branch: case Kind::ZeroBranch: {
        if (op.kind == Kind::Branch && op.cond == 0xE) break;
        const bool taken = s.next != s.pc + 2;
        if (op.kind == Kind::ZeroBranch) {
          const Val v = val(op.rn);
          if (v.k == Val::Mixed) return std::nullopt;
          if (v.k == Val::Same) break;
          if (counter_branch >= 0) return std::nullopt;  // one counting branch only
          counter_branch = at;
          loop.zero_test = true;
          loop.offset = v.d;
          loop.other = 0;
          loop.cond = op.cond == 0 ? 0x0 : 0x1;  // CBZ branches on zero, CBNZ on non-zero
          loop.stays_if = taken;
          break;
        }
        // The flags the condition reads: Z (EQ, NE), C (CS, CC), N (MI, PL),
        // V (VS, VC), C and Z (HI, LS), N and V (GE, LT), N, Z, V (GT, LE).
        const unsigned cond = op.cond;
        const bool reads_nz = cond <= 1 || (cond >= 4 && cond <= 5) || cond >= 8;
        const bool reads_cv = (cond >= 2 && cond <= 3) || (cond >= 6 && cond <= 7) || cond >= 8;
        auto group_same = [&](const FlagSrc &f, int from) {
          return from >= 0 ? f.k == FlagSrc::Same : !path_sets_flags;
        };
        if ((!reads_nz || group_same(nz, nz_from)) && (!reads_cv || group_same(cv, cv_from))) break;
        // A condition that depends on the counter: every flag it reads from
        // one compare (or add) of the counter on this turn.
        const FlagSrc &f = reads_nz ? nz : cv;
        const int from = reads_nz ? nz_from : cv_from;
        if (from < 0 || (reads_nz && reads_cv && nz_from != cv_from)) return std::nullopt;
        if (cond >= 4 && cond <= 7) return std::nullopt;  // N or V alone: not followed
        if (f.k != FlagSrc::SubOf && !(f.k == FlagSrc::AddOf && cond <= 1)) return std::nullopt;
        if (counter_branch >= 0) return std::nullopt;
        counter_branch = at;
        const bool left = f.x.k == Val::Counter;
        const Val &c = left ? f.x : f.y;
        if (f.k == FlagSrc::AddOf) {
          // x + y == 0: the counter plus a constant against zero.
          loop.zero_test = true;
          loop.offset = c.d + (left ? f.yv : f.xv);
          loop.other = 0;
        } else {
          loop.zero_test = false;
          loop.counter_left = left;
          loop.offset = c.d;
          loop.other = left ? f.yv : f.xv;
        }
        loop.cond = cond;
        loop.stays_if = taken;
        break;
      }
    }
    if (op.kind != Kind::Store && op.kind != Kind::Branch && op.kind != Kind::ZeroBranch && op.kind != Kind::Cmp &&
        op.rd < 15) {
      regs[op.rd] = result;
    }
  }
  // The counter after the turn: the same word or register plus the step.
  const Val end = loop.in_memory ? slot_val : regs[loop.reg];
  if (end.k != Val::Counter || end.d == 0) return std::nullopt;
  loop.step = end.d;
  loop.bounded = counter_branch >= 0;
  for (const Step &s : steps) loop.path.push_back(s.pc);
  return loop;
}

std::uint64_t CountedLoop::turns_staying(std::uint32_t c, std::uint64_t limit) const {
  if (!bounded) return limit;
  auto stays = [&](std::uint64_t i) {
    const std::uint32_t g = c + offset + static_cast<std::uint32_t>(i) * step;
    Flags f = zero_test ? Flags{(g >> 31) != 0, g == 0, false, false}
                        : (counter_left ? sub_flags(g, other) : sub_flags(other, g));
    return holds(f, cond) == stays_if;
  };
  const std::uint32_t g0 = c + offset;
  const bool up = static_cast<std::int32_t>(step) > 0;
  const std::uint32_t mag = up ? step : 0u - step;
  if (cond <= 1) {
    // EQ/NE: the compared value passes the other value at most once while
    // it does not wrap; stays on the turns before it meets it (NE), or on
    // none but maybe the first (EQ).
    if (!stays(0)) return 0;
    if (holds(Flags{false, true, false, false}, cond) == stays_if) return std::min<std::uint64_t>(limit, 1);
    const std::uint32_t gap = up ? other - g0 : g0 - other;
    if (gap % mag == 0) return std::min<std::uint64_t>(limit, gap / mag);
    return std::min<std::uint64_t>(limit, (up ? (0xFFFFFFFFu - g0) : g0) / mag + 1);
  }
  // The turns over which the compared value moves without wrapping, as
  // unsigned (CS, CC, HI, LS) or signed (GE, LT, GT, LE) numbers.
  const bool is_signed = cond >= 0xA;
  const std::uint32_t bias = is_signed ? 0x80000000u : 0u;
  const std::uint32_t gb = g0 ^ bias;
  const std::uint64_t range = (up ? (0xFFFFFFFFu - gb) : gb) / mag + 1;  // turns 0 .. range-1 do not wrap
  std::uint64_t hi = std::min<std::uint64_t>(limit, range);
  if (hi == 0 || !stays(0)) return 0;
  if (stays(hi - 1)) return hi;
  std::uint64_t lo = 0;  // stays(lo), !stays(hi - 1)
  std::uint64_t top = hi - 1;
  while (top - lo > 1) {
    const std::uint64_t mid = lo + (top - lo) / 2;
    if (stays(mid)) lo = mid; else top = mid;
  }
  return top;
}

}  // namespace vaivel::image
