// SPDX-License-Identifier: MIT
// The counted-loop proof on small hand-encoded loops: which it takes (with
// the counter, the step and the turns that stay in the loop) and which it
// must refuse, because something other than the counter carries from turn
// to turn or the loop touches more than its counter.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "counted_loop.h"

namespace vaivel::image {
namespace {

constexpr std::uint32_t kCode = 0x100;
constexpr std::uint32_t kRam = 0x10000000;

struct Case {
  const char *name;
  std::vector<std::uint16_t> code;  // at kCode
  std::initializer_list<std::pair<int, std::uint32_t>> regs;
  std::uint32_t slot_value;         // the word at SP + 4
  bool taken;
  bool in_memory;
  std::uint32_t step;
  std::uint64_t turns;              // turns_staying(counter now, 100000)
};

const Case kCases[] = {
    // subs r0, #1; bne <start>
    {"register countdown", {0x3801, 0xD1FD}, {{0, 100}}, 0, true, false, 0xFFFFFFFFu, 99},
    // The busy delay: ldr r3,[sp,#4]; cmp r1,r3; bhi body; b out; (pad)
    // body: nop; ldr r3,[sp,#4]; adds r3,#1; str r3,[sp,#4]; b <start>
    {"stack slot counted up to a bound",
     {0x9B01, 0x4299, 0xD801, 0xE005, 0xBF00, 0xBF00, 0x9B01, 0x3301, 0x9301, 0xE7F5},
     {{1, 20}},
     5,
     true,
     true,
     1,
     15},
    // cmp r0,r1; movs r2,#0; adcs r2,r3; cmp r2,#0; bne out; adds r0,#1; b <start>:
    // r2 takes the carry of the counter's compare, so the bne depends on it.
    {"a branch on a value made with the counter's carry",
     {0x4288, 0x2200, 0x415A, 0x2A00, 0xD102, 0x3001, 0xE7F8},
     {{0, 0}, {1, 10}, {3, 0}},
     0,
     false,
     false,
     0,
     0},
    // str r0,[r1]; str r0,[r1,#4]; subs r0,#1; bne <start>: two words stored.
    {"stores to two words", {0x6008, 0x6048, 0x3801, 0xD1FB}, {{0, 50}, {1, kRam + 0x40}}, 0, false, false, 0, 0},
    // ldr r2,[r1]; subs r0,#1; bne <start>: r1 is the ADC's data register.
    {"a load of a peripheral register", {0x680A, 0x3801, 0xD1FC}, {{0, 50}, {1, 0x40034010u}}, 0, false, false, 0, 0},
    // str r2,[r0]; adds r0,#4; cmp r0,r1; bne <start>: memset, the store moves.
    {"a store whose address moves", {0x6002, 0x3004, 0x4288, 0xD1FB}, {{0, kRam + 0x40}, {1, kRam + 0x80}}, 0, false,
     false, 0, 0},
};

class CountedLoopProof : public ::testing::TestWithParam<Case> {};

TEST_P(CountedLoopProof, TakesOnlyLoopsThatCarryNothingButTheirCounter) {
  const Case &c = GetParam();
  std::vector<std::uint8_t> flash(0x400, 0), ram(0x100, 0);
  std::memcpy(flash.data() + kCode, c.code.data(), c.code.size() * 2);
  ThumbState st;
  st.r[13] = kRam + 0x80;
  std::memcpy(ram.data() + 0x84, &c.slot_value, 4);
  for (const auto &[r, v] : c.regs) st.r[r] = v;
  st.r[15] = kCode;
  const ThumbMemory mem{[&](std::uint32_t a, unsigned n) -> std::uint8_t * {
                          return a >= kRam && a - kRam + n <= ram.size() ? ram.data() + (a - kRam) : nullptr;
                        },
                        [&](std::uint32_t a, unsigned n) -> const std::uint8_t * {
                          return a + n <= flash.size() ? flash.data() + a : nullptr;
                        }};
  const std::vector<std::uint8_t> ram_before = ram;
  const auto loop = analyse_counted_loop(st, mem);
  EXPECT_EQ(ram, ram_before) << "the proof's trial turn wrote memory";
  ASSERT_EQ(loop.has_value(), c.taken);
  if (!loop) return;
  EXPECT_EQ(loop->in_memory, c.in_memory);
  if (c.in_memory) {
    EXPECT_EQ(loop->slot, kRam + 0x84);
  }
  EXPECT_EQ(loop->step, c.step);
  const std::uint32_t counter = c.in_memory ? c.slot_value : st.r[loop->reg];
  EXPECT_EQ(loop->turns_staying(counter, 100000), c.turns);
  EXPECT_EQ(loop->turns_staying(counter, 7), std::min<std::uint64_t>(7, c.turns)) << "the limit holds";
}

INSTANTIATE_TEST_SUITE_P(Loops, CountedLoopProof, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           std::string n;
                           for (const char *p = i.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
}  // namespace vaivel::image
