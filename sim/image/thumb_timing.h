// SPDX-License-Identifier: MIT
// Cycle costs of Thumb-2 code on the Cortex-M3, and the facts about a block
// of it that the core's time keeping and its wait-loop proof need.
//
// Figures (Cortex-M3 instruction timings, simplified where marked):
//   data processing, moves, compares, shifts, MUL, bit-field ops, IT   1
//   MLA, MLS                                                          2
//   long multiply (UMULL, SMULL, UMLAL, SMLAL)                        4
//     (Model choice: 3 to 5 on the core, data dependent; 4 here)
//   SDIV, UDIV                                                        7
//     (Model choice: 2 to 12 on the core, ending early on small
//     quotients; the middle of that range here)
//   single load or store (LDR, STR and their byte, halfword, literal,
//   exclusive forms)                                                  2
//   LDRD, STRD                                                        3
//   LDM, STM, PUSH, POP of N registers                                1 + N
//   MRS, MSR                                                          2
//   CPS, NOP, WFI, SVC, BKPT, hints                                   1
//   DMB, DSB, ISB                                                     3
//   branch (B, BL, BX, BLX, CBZ, CBNZ; TBB/TBH as a load first)       1,
//     taken: + the pipeline refill, 2 cycles (+ flash wait states, see
//     FlashTiming in core.h)
//   a load or POP/LDM into PC                                         as
//     above, + the refill
// Exception entry (12 cycles) and return (10) are charged by the core.
#pragma once

#include <cstdint>

namespace vaivel::image {

constexpr unsigned kRefillCycles = 2;

// One decoded instruction.
struct Insn {
  std::uint8_t length = 2;  // bytes
  std::uint8_t cycles = 1;  // not counting a taken branch's refill
  bool branch = false;      // may transfer control (its refill is charged when taken)
  bool cond_branch = false; // B<c> or CBZ/CBNZ: a conditional branch to `target`
  std::uint32_t target = 0;
  bool sets_masks = false;  // MSR or CPS: PRIMASK/BASEPRI may have changed
  bool wfi = false;
  bool wfe = false;

  // For the wait-loop proof. `pure`: changes nothing but registers and
  // flags (a load without writeback, a compare, a register ALU operation);
  // everything else (stores, writeback, branches, system instructions) is
  // not. Register masks: bit n for Rn; PC reads count as constant.
  bool pure = false;
  bool load = false;
  std::uint16_t reads = 0;
  std::uint16_t writes = 0;
  bool reads_flags = false;
  bool writes_flags = false;
};

// Decodes the instruction whose first halfword is `hw1` (and `hw2` the
// next halfword, used when it is a 32-bit instruction) at address `pc`.
Insn decode(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t pc);

// The costs of one translated block and whether it is a proven wait loop.
struct BlockInfo {
  std::uint32_t start = 0;
  std::uint32_t size = 0;      // bytes
  std::uint32_t insns = 0;
  std::uint32_t last_insn = 0; // address of its last instruction
  std::uint32_t cycles = 0;    // every instruction, no refill
  bool ends_in_branch = false; // its last instruction may branch
  bool sets_masks = false;
  // A block that branches back to its own start and, between two of its
  // iterations, changes nothing but registers whose values each iteration
  // computes afresh from memory: run twice with the same loaded values, it
  // runs the same way until memory changes (only a device event or an
  // exception can change it).
  bool wait_loop = false;
  // Every instruction of it is one the core's executor runs (thumb_executor.h).
  bool executable = false;
  // The blocks that last followed it (the executor looks here before the
  // index of every block).
  BlockInfo *next[2] = {nullptr, nullptr};
  // Counted-loop skip (counted_loop.h): every instruction is one the proof
  // follows; proven once as the head of a counted loop; proofs that failed.
  bool count_candidate = false;
  bool counted_head = false;
  std::uint8_t count_failures = 0;
};

// Decodes the block of `size` bytes at `start`; `fetch(addr)` returns the
// halfword at an address.
template <typename Fetch>
BlockInfo analyse_block(std::uint32_t start, std::uint32_t size, Fetch fetch);

// The wait-loop rule over a decoded sequence (the last one the branch back).
bool proves_wait_loop(const Insn *insns, unsigned n, std::uint32_t start);

template <typename Fetch>
BlockInfo analyse_block(std::uint32_t start, std::uint32_t size, Fetch fetch) {
  BlockInfo b;
  b.start = start;
  b.size = size;
  constexpr unsigned kMaxProof = 16;  // wait loops are a few instructions
  Insn seq[kMaxProof];
  unsigned n = 0;
  std::uint32_t pc = start;
  Insn last;
  while (pc < start + size) {
    const Insn in = decode(fetch(pc), fetch(pc + 2), pc);
    b.insns += 1;
    b.cycles += in.cycles;
    b.sets_masks = b.sets_masks || in.sets_masks;
    if (n < kMaxProof) seq[n] = in;
    ++n;
    last = in;
    b.last_insn = pc;
    pc += in.length;
  }
  b.ends_in_branch = b.insns > 0 && last.branch;
  b.wait_loop = n > 0 && n <= kMaxProof && proves_wait_loop(seq, n, start);
  return b;
}

}  // namespace vaivel::image
