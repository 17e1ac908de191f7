// SPDX-License-Identifier: MIT
// A task spinning on a flag that an interrupt sets (spin_probe.cpp): the
// default build stops with the watchdog's message naming the task and the
// function; the block-time build runs it to the end, the same way each time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
  std::string out;  // standard output and error
  int status = -1;
  double wall_s = 0;
};

Outcome run(const std::string &command) {
  Outcome o;
  const auto t0 = std::chrono::steady_clock::now();
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  const int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return o;
}

TEST(NoSimulationPoint, TheDefaultBuildStopsNamingTheTaskAndTheFunction) {
  const Outcome o = run(SPIN_PROBE);
  std::printf("stopped after %.1f s of wall time\n", o.wall_s);
  EXPECT_EQ(o.status, 1) << o.out;
  // The halt the run ends with, and the report on standard error.
  EXPECT_NE(o.out.find("stopped: "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("without a simulation point"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("task \"waiter\" stuck in"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("wait_for_flag"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("spin_probe.cpp:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("-DVAIVEL_BLOCK_TIME=ON"), std::string::npos) << "says how to let such loops run:\n" << o.out;
  // Virtual time stood still before the interrupt was due (5 ms).
  EXPECT_NE(o.out.find("stands still at 0.00"), std::string::npos) << o.out;
}

TEST(NoSimulationPoint, TheBlockTimeBuildRunsTheLoopToItsEndTheSameWayEachTime) {
  // Known fault: the unoptimised sanitizer build keeps out-of-line copies of
  // the chip's inline functions, and the linker may take the probe's
  // instrumented copy for the chip's own calls; block charges then start
  // the chip's servicing from inside the chip and ticks are lost.
  if (VAIVEL_SANITIZED) GTEST_SKIP() << "block time under the sanitizers loses ticks (instrumented inline copies of the chip's code)";
  const Outcome first = run(SPIN_PROBE_BLOCKTIME);
  ASSERT_EQ(first.status, 0) << first.out;
  const Outcome second = run(SPIN_PROBE_BLOCKTIME);
  EXPECT_EQ(second.out, first.out);
  unsigned long long ns = 0;
  unsigned long tick = 0;
  ASSERT_EQ(std::sscanf(first.out.c_str(), "flag seen at %llu ns, tick %lu", &ns, &tick), 2) << first.out;
  // The interrupt at 5 ms ended the loop at once (a few blocks and the
  // interrupt's entry; in a build without inlining some of the chip's inline
  // code is charged too), and the tick kept counting meanwhile.
  EXPECT_GE(ns, 5000000ull);
  EXPECT_LT(ns, 5000000ull + 20000);
  EXPECT_EQ(tick, 4ul) << "the ticks at 1 to 4 ms preempted the loop";
}

}  // namespace
