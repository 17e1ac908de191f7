// The Cortex-M3 cycle table and the wait-loop proof, on encodings taken
// from the toolchain's output.
#include <gtest/gtest.h>

#include <vector>

#include "thumb_timing.h"

namespace vaivel::image {
namespace {

struct CostCase {
  const char *text;
  std::uint16_t hw1, hw2;
  unsigned length, cycles;
  bool branch;
};

class InstructionCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(InstructionCost, MatchesTheTable) {
  const CostCase &c = GetParam();
  const Insn in = decode(c.hw1, c.hw2, 0x1000);
  EXPECT_EQ(in.length, c.length) << c.text;
  EXPECT_EQ(in.cycles, c.cycles) << c.text;
  EXPECT_EQ(in.branch, c.branch) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    CortexM3, InstructionCost,
    ::testing::Values(CostCase{"adds r1, r1, r0", 0x1809, 0, 2, 1, false},
                      CostCase{"cmp r3, #0", 0x2B00, 0, 2, 1, false},
                      CostCase{"muls r1, r3", 0x4359, 0, 2, 1, false},
                      CostCase{"ldr r3, [r5, #0]", 0x682B, 0, 2, 2, false},
                      CostCase{"str r3, [sp, #4]", 0x9301, 0, 2, 2, false},
                      CostCase{"ldr r2, [pc, #60]", 0x4A0F, 0, 2, 2, false},
                      CostCase{"push {r3, r4, r5, lr}", 0xB538, 0, 2, 5, false},
                      CostCase{"pop {r3, r4, r5, pc}", 0xBD38, 0, 2, 5, true},
                      CostCase{"stmia r0!, {r4-r11}", 0xE8A0, 0x0FF0, 4, 9, false},
                      CostCase{"ldmia r0!, {r4-r11}", 0xE8B0, 0x0FF0, 4, 9, false},
                      CostCase{"ldrd r0, r1, [r2]", 0xE9D2, 0x0100, 4, 3, false},
                      CostCase{"udiv r2, r0, r1", 0xFBB0, 0xF2F1, 4, 7, false},
                      CostCase{"umull r1, r2, r0, r0", 0xFBA0, 0x1200, 4, 4, false},
                      CostCase{"mla r0, r2, r0, r3", 0xFB02, 0x3000, 4, 2, false},
                      CostCase{"bic.w r3, r3, #255", 0xF023, 0x03FF, 4, 1, false},
                      CostCase{"ldrb.w r1, [r4, #1]!", 0xF814, 0x1F01, 4, 2, false},
                      CostCase{"msr basepri, r0", 0xF380, 0x8811, 4, 2, false},
                      CostCase{"isb", 0xF3BF, 0x8F6F, 4, 3, false},
                      CostCase{"beq.n", 0xD0FC, 0, 2, 1, true},
                      CostCase{"b.n", 0xE7F5, 0, 2, 1, true},
                      CostCase{"bl", 0xF7FF, 0xFF05, 4, 1, true},
                      CostCase{"bx lr", 0x4770, 0, 2, 1, true},
                      CostCase{"cbnz r1, +4", 0xB901, 0, 2, 1, true},
                      CostCase{"tbb [pc, r0]", 0xE8DF, 0xF000, 4, 2, true},
                      CostCase{"ldr.w pc, [sp], #4", 0xF85D, 0xFB04, 4, 2, true},
                      CostCase{"it cs", 0xBF28, 0, 2, 1, false},
                      CostCase{"wfi", 0xBF30, 0, 2, 1, false}));

TEST(BranchTarget, IsDecodedForTheLoopProof) {
  EXPECT_EQ(decode(0xD0FC, 0, 0x1888).target, 0x1884u);             // beq.n 1884
  EXPECT_EQ(decode(0xE7F5, 0, 0x726).target, 0x714u);               // b.n 714
  EXPECT_EQ(decode(0xF7FF, 0xFF05, 0x188A).target, 0x1698u);        // bl 1698
  EXPECT_EQ(decode(0xF47F, 0xAFFE, 0x2000).target, 0x2000u);        // bne.w .
  EXPECT_TRUE(decode(0xBF30, 0, 0).wfi);
  EXPECT_TRUE(decode(0xB662, 0, 0).sets_masks);                     // cpsie i
}

struct LoopCase {
  const char *what;
  std::vector<std::uint16_t> code;  // halfwords from address 0x100
  bool proven;
};

class WaitLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(WaitLoop, IsProvenOnlyWhenAnIterationCarriesNothingOver) {
  const LoopCase &c = GetParam();
  const std::uint32_t start = 0x100;
  auto fetch = [&](std::uint32_t a) -> std::uint16_t {
    const std::size_t i = (a - start) / 2;
    return i < c.code.size() ? c.code[i] : 0;
  };
  const BlockInfo b = analyse_block(start, static_cast<std::uint32_t>(c.code.size() * 2), fetch);
  EXPECT_EQ(b.wait_loop, c.proven) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, WaitLoop,
    ::testing::Values(
        // ldr r3, [r5, #0]; cmp r3, #0; beq.n start  (the kernel's idle loop)
        LoopCase{"idle loop", {0x682B, 0x2B00, 0xD0FC}, true},
        // ldr r0, [r3, #0]; cmp r0, #0; bge.n start   (an ADC poll)
        LoopCase{"register poll", {0x6818, 0x2800, 0xDAFC}, true},
        // ldrb.w r2, [r3, #0]; lsls r2, r2, #31; bpl.n start (shifted flag test)
        LoopCase{"flag test by shift", {0xF893, 0x2000, 0x07D2, 0xD5FB}, true},
        // b.n start: an endless loop, changes nothing
        LoopCase{"endless loop", {0xE7FE}, true},
        // adds r6, #1; cmp r6, r5; bne.n start: a counter
        LoopCase{"counting loop", {0x3601, 0x42AE, 0xD1FC}, false},
        // ldr r3, [r3, #0]; cmp r3, #0; bne.n start: a pointer chase
        LoopCase{"pointer chase", {0x681B, 0x2B00, 0xD1FC}, false},
        // ldr r3, [sp, #4]; adds r3, #1; str r3, [sp, #4]; b.n start: a store
        LoopCase{"loop with a store", {0x9B01, 0x3301, 0x9301, 0xE7FB}, false},
        // ldr r3, [r5, #0]; cmp r3, #0; beq.n elsewhere: not back to itself
        LoopCase{"branch elsewhere", {0x682B, 0x2B00, 0xD0FE}, false},
        // ldr r3, [r5], #4 (writeback); cmp r3, #0; beq.n start
        LoopCase{"load with writeback", {0xF855, 0x3B04, 0x2B00, 0xD0FB}, false}));

}  // namespace
}  // namespace vaivel::image
