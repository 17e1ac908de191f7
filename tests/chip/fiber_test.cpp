// SPDX-License-Identifier: MIT
// A fiber's host stack mark: how deep its body used its stack, which the
// host node tells at the end of a soak run.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "fiber.h"

namespace vaivel::sim {
namespace {

constexpr std::size_t kStack = 256 * 1024;

// Writes `depth` bytes of a local array, so the stack is used at least
// that deep.
__attribute__((noinline)) void use_stack(std::size_t depth) {
  volatile unsigned char buf[64 * 1024];
  for (std::size_t i = 0; i < depth && i < sizeof buf; ++i) buf[i] = 0x5A;
}

struct Case {
  std::size_t depth;
};

class FiberStackMark : public ::testing::TestWithParam<Case> {};

TEST_P(FiberStackMark, CoversWhatTheBodyUsedAndStaysWithinTheStack) {
  Fiber host;
  const std::size_t depth = GetParam().depth;
  Fiber f([depth] { use_stack(depth); }, kStack);
  f.set_exit_target(&host);
  EXPECT_EQ(f.stack_size(), kStack);
  const std::size_t before = f.stack_used();
  // Only the first switch's frame is there before it runs.
  EXPECT_LT(before, 256u);
  f.resume();
  ASSERT_TRUE(f.finished());
  EXPECT_GE(f.stack_used(), depth);
  EXPECT_LT(f.stack_used(), kStack);
}

INSTANTIATE_TEST_SUITE_P(Depths, FiberStackMark, ::testing::Values(Case{1000}, Case{20000}, Case{60000}),
                         [](const auto &info) { return "depth" + std::to_string(info.param.depth); });

TEST(FiberStackMark, TheThreadsOwnStackIsNotMeasured) {
  Fiber host;
  EXPECT_EQ(host.stack_size(), 0u);
  EXPECT_EQ(host.stack_used(), 0u);
}

}  // namespace
}  // namespace vaivel::sim
