// SPDX-License-Identifier: MIT
// The core's Thumb executor agrees with the engine: every 16-bit halfword
// and a sample of every 32-bit first halfword, from random register states,
// IT blocks with what they guard, and the special registers in thread and
// handler mode, executed both ways leave the same registers, flags, IT
// state, next PC and memory. What the executor leaves to the engine is not
// compared (the engine runs it in the core).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "thumb_executor.h"

namespace vaivel::image {
namespace {

constexpr std::uint32_t kCode = 0x1000;
constexpr std::uint32_t kFlashSize = 0x10000;
constexpr std::uint32_t kRam = 0x10000000;
constexpr std::uint32_t kRamSize = 0x2000;

const int kRegs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
                       UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                       UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

struct Memory final : ExecMemory {
  Memory(std::vector<std::uint8_t> &ram_bytes, const std::vector<std::uint8_t> &flash_bytes) {
    ram[0] = Span{kRam, kRamSize, ram_bytes.data()};
    flash = flash_bytes.data();
    flash_size = kFlashSize;
  }
  bool bus_read(std::uint32_t, unsigned, std::uint32_t &) override { return false; }
  bool bus_write(std::uint32_t, std::uint32_t, unsigned) override { return false; }
  bool is_bus(std::uint32_t) const override { return false; }
};

// The engine with the same memory: flash at 0, RAM at kRam.
class Engine {
 public:
  Engine() {
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, kRam, kRamSize, UC_PROT_READ | UC_PROT_WRITE);
  }
  ~Engine() { uc_close(uc); }
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  void load(const CpuState &s, const std::vector<std::uint8_t> &flash, const std::vector<std::uint8_t> &ram) {
    uc_mem_write(uc, kCode, flash.data() + kCode, 0x800);
    uc_ctl_remove_cache(uc, kCode, kCode + 0x800);  // the engine keeps translations of what was there
    uc_mem_write(uc, kRam, ram.data(), ram.size());
    // Thread mode on MSP first, then the mode and stacks asked for.
    std::uint32_t v = 0x01000000u;
    uc_reg_write(uc, UC_ARM_REG_XPSR, &v);
    v = 0;
    uc_reg_write(uc, UC_ARM_REG_CONTROL, &v);
    v = s.msp();
    uc_reg_write(uc, UC_ARM_REG_MSP, &v);
    v = s.psp();
    uc_reg_write(uc, UC_ARM_REG_PSP, &v);
    v = s.control;
    uc_reg_write(uc, UC_ARM_REG_CONTROL, &v);
    v = s.xpsr();
    uc_reg_write(uc, UC_ARM_REG_XPSR, &v);
    for (int i = 0; i < 15; ++i) {
      if (i != 13) uc_reg_write(uc, kRegs[i], &s.r[i]);
    }
    uc_reg_write(uc, UC_ARM_REG_PRIMASK, &s.primask);
    uc_reg_write(uc, UC_ARM_REG_BASEPRI, &s.basepri);
  }

  uc_err run(unsigned count) { return uc_emu_start(uc, kCode | 1u, 0xFFFFFFFFu, 0, count); }
  uc_err run_until(std::uint32_t end) { return uc_emu_start(uc, kCode | 1u, end, 0, 0); }

  std::uint32_t reg(int r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }

  uc_engine *uc = nullptr;
};

// Differences between the executor's state and the engine's, as text.
std::string differences(const CpuState &mine, const Engine &e, const std::vector<std::uint8_t> &ram) {
  std::string d;
  char b[96];
  for (int i = 0; i < 15; ++i) {
    const std::uint32_t v = e.reg(kRegs[i]);
    if (v != mine.r[i]) {
      std::snprintf(b, sizeof b, " R%d %08X (engine %08X)", i, mine.r[i], v);
      d += b;
    }
  }
  const std::uint32_t pc = e.reg(UC_ARM_REG_PC) & ~1u;
  if (pc != mine.r[15]) {
    std::snprintf(b, sizeof b, " PC %08X (engine %08X)", mine.r[15], pc);
    d += b;
  }
  const std::uint32_t xpsr = e.reg(UC_ARM_REG_XPSR);
  const std::uint32_t kCompared = 0xFE00FDFFu & ~0x1FFu;  // flags, Q, IT (IPSR compared apart)
  if ((xpsr & kCompared) != (mine.xpsr() & kCompared) || (xpsr & 0x1FF) != mine.ipsr) {
    std::snprintf(b, sizeof b, " xPSR %08X (engine %08X)", mine.xpsr(), xpsr);
    d += b;
  }
  const struct {
    const char *name;
    int reg;
    std::uint32_t mine;
  } specials[] = {{"MSP", UC_ARM_REG_MSP, mine.msp()},
                  {"PSP", UC_ARM_REG_PSP, mine.psp()},
                  {"PRIMASK", UC_ARM_REG_PRIMASK, mine.primask},
                  {"BASEPRI", UC_ARM_REG_BASEPRI, mine.basepri},
                  {"CONTROL", UC_ARM_REG_CONTROL, mine.control}};
  for (const auto &s : specials) {
    const std::uint32_t v = e.reg(s.reg);
    if (v != s.mine) {
      std::snprintf(b, sizeof b, " %s %08X (engine %08X)", s.name, s.mine, v);
      d += b;
    }
  }
  std::vector<std::uint8_t> engine_ram(kRamSize);
  uc_mem_read(e.uc, kRam, engine_ram.data(), engine_ram.size());
  for (std::size_t i = 0; i < kRamSize; ++i) {
    if (engine_ram[i] != ram[i]) {
      std::snprintf(b, sizeof b, " RAM[%08zX] %02X (engine %02X)", kRam + i, ram[i], engine_ram[i]);
      d += b;
      break;
    }
  }
  return d;
}

// A random state: most registers addresses in RAM (loads and stores land),
// some small values (shifts, bit fields, table indexes), some anything.
CpuState random_state(std::mt19937 &rng) {
  CpuState s;
  for (int i = 0; i < 15; ++i) {
    const std::uint32_t kind = rng() % 4;
    std::uint32_t v = rng();
    if (kind <= 1) v = kRam + 0x200 + (rng() % 0x500) * 4;
    if (kind == 2) v = rng() % 64;
    s.r[i] = v;
  }
  s.r[13] = kRam + 0x1A00 + (rng() % 0x100) * 4;
  s.other_sp = kRam + 0x1E00 + (rng() % 0x40) * 4;
  s.r[15] = kCode;
  s.n = rng() & 1;
  s.z = rng() & 1;
  s.c = rng() & 1;
  s.v = rng() & 1;
  return s;
}

struct Case {
  std::vector<std::uint16_t> code;  // halfwords at kCode
  unsigned instructions = 1;
  bool straight = false;  // no branch: run to the end of the code
};

// Runs `c` from `s` both ways. Returns false where the executor leaves an
// instruction to the engine (nothing compared); fails the test on any
// difference.
const std::vector<std::uint8_t> &random_pool() {
  static const std::vector<std::uint8_t> pool = [] {
    std::mt19937 rng(31);
    std::vector<std::uint8_t> p(0x20000);
    for (auto &b : p) b = static_cast<std::uint8_t>(rng());
    return p;
  }();
  return pool;
}

bool compare(Engine &e, std::mt19937 &rng, const Case &c, CpuState s, const std::string &what) {
  static std::vector<std::uint8_t> flash(kFlashSize, 0);
  std::vector<std::uint8_t> ram(kRamSize);
  const auto &pool = random_pool();
  std::memcpy(ram.data(), pool.data() + (rng() % (pool.size() - kRamSize)) / 4 * 4, kRamSize);
  std::memcpy(flash.data() + kCode, pool.data() + (rng() % (pool.size() - 0x800)) / 2 * 2, 0x800);
  std::memcpy(flash.data() + kCode, c.code.data(), c.code.size() * 2);
  std::vector<std::uint8_t> ram_before = ram;
  Memory mem(ram, flash);
  CpuState mine = s;
  for (unsigned i = 0; i < c.instructions; ++i) {
    const ExecStep r = execute(mine, mem);
    if (r != ExecStep::Done) return false;
  }
  // A branch out of the code is not followed (the engine would fetch there).
  if (mine.r[15] < kCode || mine.r[15] >= kCode + 0x800) return false;
  e.load(s, flash, ram_before);
  // Straight code runs to its end (the engine counts an IT block as one
  // instruction); one instruction, a branch maybe, by count.
  const uc_err err = c.straight ? e.run_until(kCode + 2 * static_cast<std::uint32_t>(c.code.size())) : e.run(c.instructions);
  EXPECT_EQ(err, UC_ERR_OK) << what << ": the engine refused what the executor ran";
  if (err != UC_ERR_OK) return true;
  const std::string d = differences(mine, e, ram);
  EXPECT_EQ(d, "") << what;
  return true;
}

std::string hex_code(const std::vector<std::uint16_t> &code) {
  std::string s;
  char b[8];
  for (const std::uint16_t h : code) {
    std::snprintf(b, sizeof b, " %04X", h);
    s += b;
  }
  return s;
}

TEST(ThumbExecutor, AgreesWithTheEngineOnEverySixteenBitInstruction) {
  Engine e;
  std::mt19937 rng(2024);
  unsigned compared = 0;
  for (std::uint32_t hw = 0; hw < 0xE800; ++hw) {
    if (!executable(static_cast<std::uint16_t>(hw), 0)) continue;
    if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0) continue;  // IT: in its own test
    for (int round = 0; round < 2; ++round) {
      const Case c{{static_cast<std::uint16_t>(hw)}, 1};
      if (compare(e, rng, c, random_state(rng), "halfword" + hex_code(c.code))) ++compared;
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(compared, 80000u);  // nearly every 16-bit encoding ran both ways
}

TEST(ThumbExecutor, AgreesWithTheEngineOnThirtyTwoBitInstructions) {
  Engine e;
  std::mt19937 rng(77);
  unsigned compared = 0, loads_stores = 0, data = 0, branches = 0;
  for (std::uint32_t hw1 = 0xE800; hw1 < 0x10000; ++hw1) {
    for (int round = 0; round < 40; ++round) {
      std::uint16_t hw2 = static_cast<std::uint16_t>(rng());
      // Loads and stores with small offsets reach RAM more often.
      if ((hw1 & 0xFE00) == 0xF800 && (rng() & 1)) hw2 = static_cast<std::uint16_t>((hw2 & 0xFF00) | (rng() & 0x3C));
      if (!executable(static_cast<std::uint16_t>(hw1), hw2)) continue;
      const Case c{{static_cast<std::uint16_t>(hw1), hw2}, 1};
      if (!compare(e, rng, c, random_state(rng), "instruction" + hex_code(c.code))) continue;
      if (::testing::Test::HasFailure()) return;
      ++compared;
      if ((hw1 & 0xFE00) == 0xF800 || (hw1 & 0xFE00) == 0xE800) ++loads_stores;
      if ((hw1 & 0xFE00) == 0xEA00 || ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) == 0)) ++data;
      if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) != 0) ++branches;
    }
  }
  EXPECT_GT(compared, 20000u);  // about 29,000 with this seed
  EXPECT_GT(loads_stores, 3000u);
  EXPECT_GT(data, 10000u);
  EXPECT_GT(branches, 1000u);
}

// An IT instruction with up to four instructions it guards, taken and not
// taken by random flags, a 32-bit one among them.
TEST(ThumbExecutor, AgreesWithTheEngineInsideItBlocks) {
  Engine e;
  std::mt19937 rng(99);
  // Instructions an IT block holds in this firmware's code: moves, adds,
  // compares, loads and stores, a 32-bit ORR and a wide load.
  const std::vector<std::vector<std::uint16_t>> guarded = {
      {0x2001}, {0x1C4B}, {0x4288}, {0x6008}, {0x6848}, {0x4240}, {0xEA40, 0x0301}, {0xF8D0, 0x2004}, {0x0040}, {0x3A01}};
  unsigned compared = 0;
  for (int round = 0; round < 4000; ++round) {
    const unsigned firstcond = rng() % 14;
    const unsigned count = 1 + rng() % 4;
    // The mask: `count` instructions, each then or else.
    unsigned mask = 1u << (4 - count);
    for (unsigned k = 1; k < count; ++k) mask |= ((rng() & 1) ? (firstcond & 1) : (~firstcond & 1)) << (4 - k);
    Case c;
    c.code.push_back(static_cast<std::uint16_t>(0xBF00 | (firstcond << 4) | mask));
    for (unsigned k = 0; k < count; ++k) {
      const auto &g = guarded[rng() % guarded.size()];
      c.code.insert(c.code.end(), g.begin(), g.end());
    }
    c.instructions = 1 + count;
    c.straight = true;
    CpuState s = random_state(rng);
    s.r[0] = kRam + 0x200 + (rng() % 0x100) * 4;
    s.r[1] = rng() % 32;
    if (compare(e, rng, c, s, "IT block" + hex_code(c.code))) ++compared;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(compared, 3000u);
}

// MRS, MSR and CPS on the masks, the stack pointers, CONTROL and APSR, in
// thread mode (on MSP or PSP) and in handler mode.
TEST(ThumbExecutor, AgreesWithTheEngineOnTheSpecialRegisters) {
  Engine e;
  std::mt19937 rng(5);
  struct Special {
    const char *what;
    std::vector<std::uint16_t> code;
  };
  const std::vector<Special> cases = {
      {"MRS R2, APSR", {0xF3EF, 0x8200}},    {"MRS R2, IPSR", {0xF3EF, 0x8205}},
      {"MRS R2, xPSR", {0xF3EF, 0x8203}},    {"MRS R2, MSP", {0xF3EF, 0x8208}},
      {"MRS R2, PSP", {0xF3EF, 0x8209}},     {"MRS R2, PRIMASK", {0xF3EF, 0x8210}},
      {"MRS R2, BASEPRI", {0xF3EF, 0x8211}}, {"MRS R2, CONTROL", {0xF3EF, 0x8214}},
      {"MSR APSR_nzcvq, R1", {0xF381, 0x8800}}, {"MSR MSP, R1", {0xF381, 0x8808}},
      {"MSR PSP, R1", {0xF381, 0x8809}},     {"MSR PRIMASK, R1", {0xF381, 0x8810}},
      {"MSR BASEPRI, R1", {0xF381, 0x8811}}, {"MSR BASEPRI_MAX, R1", {0xF381, 0x8812}},
      {"MSR CONTROL, R1", {0xF381, 0x8814}}, {"CPSID i", {0xB672}},
      {"CPSIE i", {0xB662}},
  };
  unsigned compared = 0;
  for (const Special &sp : cases) {
    for (int mode = 0; mode < 3; ++mode) {  // thread on MSP, thread on PSP, handler
      for (int round = 0; round < 20; ++round) {
        CpuState s = random_state(rng);
        s.control = mode == 1 ? 2u : 0u;
        if (mode == 2) s.set_ipsr(11 + rng() % 5);
        s.primask = rng() & 1;
        s.basepri = (rng() & 1) ? (rng() & 0xF8) : 0;
        s.r[1] = (rng() & 1) ? (rng() & 0xFF) : rng();
        if (rng() & 1) s.r[1] = (s.r[1] & ~3u) | 2u;  // SPSEL
        if (std::string(sp.what).find("CONTROL") != std::string::npos) s.r[1] &= ~1u;  // stays privileged
        if (compare(e, rng, Case{sp.code, 1}, s, std::string(sp.what) + " in mode " + std::to_string(mode))) ++compared;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_EQ(compared, cases.size() * 3 * 20);
}

}  // namespace
}  // namespace vaivel::image
