// The core's interpreter of simple Thumb instructions agrees with the engine:
// every interpretable halfword, from random register states, executed both
// ways leaves the same registers, flags, next PC and memory.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <random>
#include <vector>

#include "thumb_interpreter.h"

namespace vaivel::image {
namespace {

constexpr std::uint32_t kCode = 0x1000;
constexpr std::uint32_t kRam = 0x10000000;
constexpr std::uint32_t kRamSize = 0x2000;  // what the registers below reach

// One instance serves the whole test, so every round must rewrite the code, RAM, registers and
// flags that the previous round left behind.
class Engine {
 public:
  Engine() {
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map(uc_, 0, 0x10000, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc_, kRam, 0x8000, UC_PROT_READ | UC_PROT_WRITE);
  }
  ~Engine() { uc_close(uc_); }
  uc_engine *uc_ = nullptr;
};

// Indexed like ThumbState::r, so entry 13 is SP and 14 is LR. PC is left out because uc_emu_start
// sets it.
const int kRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                       UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                       UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};

TEST(ThumbInterpreter, AgreesWithTheEngineOnEveryInterpretableInstruction) {
  Engine e;
  std::mt19937 rng(12345);
  std::vector<std::uint8_t> ram(kRamSize), ram_copy;
  std::vector<std::uint8_t> flash(0x10000, 0);
  unsigned compared = 0, by_kind_mem = 0, by_kind_branch = 0;
  for (std::uint32_t hw = 0; hw < 0x10000; ++hw) {
    if (!interpretable(static_cast<std::uint16_t>(hw))) continue;
    for (int round = 0; round < 2; ++round) {
      ThumbState s;
      // Registers: mostly addresses inside RAM (so loads and stores land),
      // some small and some arbitrary values for arithmetic.
      for (int i = 0; i < 15; ++i) {
        const std::uint32_t kind = rng() % 4;
        std::uint32_t v = rng();
        // Word-aligned, at most kRam + 0x18FC, which leaves room for immediate offsets below the
        // end of the RAM.
        if (kind <= 1) v = kRam + 0x100 + (rng() % 0x600) * 4;
        if (kind == 2) v = rng() % 64;
        s.r[i] = v;
      }
      // An SP-relative access adds up to 255 * 4 = 0x3FC, so it reaches at most kRam + 0x17F8 and
      // stays in the RAM.
      s.r[13] = kRam + 0x1000 + (rng() % 0x100) * 4;
      s.r[15] = kCode;
      s.n = rng() & 1;
      s.z = rng() & 1;
      s.c = rng() & 1;
      s.v = rng() & 1;
      for (auto &b : ram) b = static_cast<std::uint8_t>(rng());
      // PC-relative loads read these bytes as their literals. The furthest is at 0x1004 + 0x3FC =
      // 0x1400, inside the 0x800 bytes copied to the engine.
      for (std::size_t i = kCode + 2; i < kCode + 0x800; ++i) flash[i] = static_cast<std::uint8_t>(rng());
      flash[kCode] = static_cast<std::uint8_t>(hw);
      flash[kCode + 1] = static_cast<std::uint8_t>(hw >> 8);
      // The interpreter writes to the copy only, so `ram` still holds the starting contents when
      // the engine is loaded from it.
      ram_copy = ram;
      ThumbMemory mem{[&](std::uint32_t a, unsigned n) -> std::uint8_t * {
                        // The lower bound is tested first so that the subtraction cannot wrap.
                        // Four bytes at kRam + 0x1FFE give 0x2002, past kRamSize, and get nullptr.
                        return a >= kRam && a - kRam + n <= kRamSize ? ram_copy.data() + (a - kRam) : nullptr;
                      },
                      [&](std::uint32_t a, unsigned n) -> const std::uint8_t * {
                        return a + n <= flash.size() ? flash.data() + a : nullptr;
                      }};
      ThumbState mine = s;
      // Any other outcome drops the round before the engine runs, and it is not counted as
      // compared.
      if (interpret(mine, static_cast<std::uint16_t>(hw), mem) != InterpStep::Done) continue;

      uc_mem_write(e.uc_, kCode, flash.data() + kCode, 0x800);
      uc_ctl_remove_cache(e.uc_, kCode, kCode + 4);  // the engine keeps translations of what was there
      uc_mem_write(e.uc_, kRam, ram.data(), ram.size());
      for (int i = 0; i < 15; ++i) uc_reg_write(e.uc_, kRegs[i], &s.r[i]);
      // Bit 24 is the Thumb state bit, which a Cortex-M needs set to execute at all; the flags go
      // in bits 31 to 28.
      std::uint32_t xpsr = 0x01000000u | (s.n ? 1u << 31 : 0) | (s.z ? 1u << 30 : 0) | (s.c ? 1u << 29 : 0) |
                           (s.v ? 1u << 28 : 0);
      uc_reg_write(e.uc_, UC_ARM_REG_XPSR, &xpsr);
      // Bit 0 of the start address selects Thumb. The end address is out of reach, so the count of
      // 1 is what stops the run.
      const uc_err err = uc_emu_start(e.uc_, kCode | 1u, 0xFFFFFFFFu, 0, 1);
      ASSERT_EQ(err, UC_ERR_OK) << std::hex << "halfword 0x" << hw;
      std::uint32_t r[15], pc = 0, out_xpsr = 0;
      for (int i = 0; i < 15; ++i) uc_reg_read(e.uc_, kRegs[i], &r[i]);
      uc_reg_read(e.uc_, UC_ARM_REG_PC, &pc);
      uc_reg_read(e.uc_, UC_ARM_REG_XPSR, &out_xpsr);
      std::vector<std::uint8_t> engine_ram(kRamSize);
      uc_mem_read(e.uc_, kRam, engine_ram.data(), engine_ram.size());
      for (int i = 0; i < 15; ++i) ASSERT_EQ(mine.r[i], r[i]) << std::hex << "halfword 0x" << hw << ": R" << std::dec << i;
      ASSERT_EQ(mine.r[15], pc & ~1u) << std::hex << "halfword 0x" << hw << ": next PC";
      // Packed in the order of the xPSR's top four bits: N and C set alone give 8 + 2 = 0xA on
      // both sides.
      ASSERT_EQ((mine.n ? 8u : 0u) | (mine.z ? 4u : 0u) | (mine.c ? 2u : 0u) | (mine.v ? 1u : 0u), out_xpsr >> 28)
          << std::hex << "halfword 0x" << hw << ": NZCV";
      ASSERT_TRUE(engine_ram == ram_copy) << std::hex << "halfword 0x" << hw << ": memory";
      ++compared;
      if ((hw & 0xF000) >= 0x5000 && (hw & 0xF000) <= 0x9000) ++by_kind_mem;
      // Conditional branches, B, and CBZ/CBNZ: the mask 0xF500 ignores bits 11 and 9, so high
      // bytes B1, B3, B9 and BB all match.
      if ((hw & 0xF000) == 0xD000 || (hw & 0xF800) == 0xE000 || (hw & 0xF500) == 0xB100) ++by_kind_branch;
    }
  }
  // Loads, stores and branches were among the cases compared.
  EXPECT_GT(compared, 50000u);
  // Skipped rounds pass silently, so these minimums are what fails the test if the interpreter
  // declines too much.
  EXPECT_GT(by_kind_mem, 10000u);
  EXPECT_GT(by_kind_branch, 5000u);
}

}  // namespace
}  // namespace vaivel::image
