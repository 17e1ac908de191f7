// SPDX-License-Identifier: MIT
// The stack-overflow hook under each checking method (stack_check.cpp), on
// the kernel model and, on the real kernel's build, on FreeRTOS V7.1.0:
// method 1 alone sees a saved context at or below the start of the stack
// and nothing else; method 2 also sees the fill bytes at the far end
// written over, and calls the hook once for each check that fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Run {
  std::map<unsigned, int> hooked;  // stack depth -> hook calls
  int other = -1;                  // hook calls naming another task
  int method = 0;
  std::string out;
  int status = -1;
};

Run run(const char *program) {
  Run r;
  FILE *p = popen((std::string(program) + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    unsigned depth = 0;
    int calls = 0;
    if (std::sscanf(line.c_str(), "depth %u: %d", &depth, &calls) == 2) r.hooked[depth] = calls;
    std::sscanf(line.c_str(), "other tasks: %d", &r.other);
    std::sscanf(line.c_str(), "method %d", &r.method);
  }
  return r;
}

// Each task is switched out twice (its delay, its deletion). Its stack holds
// the 8-byte context word pair at ((top - 2 words) & ~7), top being the
// stack's last word rounded down to 8 bytes.
struct Case {
  unsigned depth;
  int method1;  // hook calls with method 1
  int method2;  // with method 2
  const char *why;
};
const Case kCases[] = {
    {3, 2, 4, "the context word pair at the very start of the stack: both checks fail"},
    {4, 2, 4, "the same place"},
    {5, 0, 2, "context within the stack, over fill bytes 8-15"},
    {6, 0, 2, "the same place"},
    {7, 0, 2, "over fill bytes 16-23, the last of them among the 20 checked"},
    {8, 0, 2, "the same place"},
    {9, 0, 0, "past the 20 checked bytes"},
    {16, 0, 0, "a roomy stack"},
};

void expect_method(const char *program, int method) {
  SCOPED_TRACE(program);
  const Run r = run(program);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.method, method) << r.out;
  EXPECT_EQ(r.other, 0) << "only the small tasks overflow:\n" << r.out;
  for (const Case &c : kCases) {
    const auto it = r.hooked.find(c.depth);
    ASSERT_NE(it, r.hooked.end()) << "depth " << c.depth << " missing:\n" << r.out;
    EXPECT_EQ(it->second, method == 1 ? c.method1 : c.method2) << "depth " << c.depth << ": " << c.why;
  }
}

TEST(StackOverflowCheck, MethodOneAloneSeesOnlyTheSavedContextOnTheModel) { expect_method(STACK_CHECK_MODEL_1, 1); }

TEST(StackOverflowCheck, MethodTwoAlsoSeesTheFillBytesOnTheModel) { expect_method(STACK_CHECK_MODEL_2, 2); }

#ifdef STACK_CHECK_FREERTOS_1
TEST(StackOverflowCheck, MethodOneAloneSeesOnlyTheSavedContextOnTheRealKernel) {
  expect_method(STACK_CHECK_FREERTOS_1, 1);
}

TEST(StackOverflowCheck, MethodTwoAlsoSeesTheFillBytesOnTheRealKernel) { expect_method(STACK_CHECK_FREERTOS_2, 2); }
#endif

}  // namespace
