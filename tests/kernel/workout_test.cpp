// SPDX-License-Identifier: MIT
// The kernel workout (workout.cpp) passes its own checks, and on the real
// kernel's build the kernel model and FreeRTOS V7.1.0 take the same steps at
// the same ticks and virtual times, with the same task list and run-time
// statistics.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Output {
  std::vector<std::string> lines;
  int status = -1;
};

Output run(const char *command) {
  Output out;
  FILE *p = popen(command, "r");
  if (p == nullptr) return out;
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  out.status = pclose(p);
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) out.lines.push_back(l);
  return out;
}

std::string failures(const Output &o) {
  std::string f;
  for (const auto &l : o.lines) {
    if (l.rfind("FAIL", 0) == 0 || l.rfind("checks:", 0) == 0) f += l + "\n";
  }
  return f;
}

TEST(KernelWorkout, EveryCheckPassesOnTheModel) {
  const Output model = run(WORKOUT_ON_MODEL);
  ASSERT_FALSE(model.lines.empty());
  EXPECT_EQ(model.status, 0) << failures(model);
  EXPECT_EQ(model.lines.back().find("checks: "), 0u);
  EXPECT_NE(model.lines.back().find(", 0 failed"), std::string::npos) << failures(model);
  // Each area reached its end.
  for (const char *step : {"receive timed out", "alternative API done", "semaphores done", "low gives at priority 4",
                           "other's second try: taken", "waiter took the semaphore given by the ISR",
                           "waiter received 77", "interrupts done", "auto-reload timer fired",
                           "timer started by the ISR fired", "timers done", "timers from the ISR done",
                           "tasks done", "hooks done", "workout done"}) {
    bool seen = false;
    for (const auto &l : model.lines) seen = seen || l.find(step) != std::string::npos;
    EXPECT_TRUE(seen) << step;
  }
}

#ifdef WORKOUT_ON_FREERTOS
TEST(KernelWorkout, TheModelAndTheRealKernelAgreeStepForStep) {
  const Output model = run(WORKOUT_ON_MODEL);
  const Output real = run(WORKOUT_ON_FREERTOS);
  EXPECT_EQ(real.status, 0) << failures(real);
  ASSERT_GT(model.lines.size(), 40u);
  for (std::size_t i = 0; i < std::min(model.lines.size(), real.lines.size()); ++i) {
    ASSERT_EQ(model.lines[i], real.lines[i]) << "first difference at line " << i + 1;
  }
  EXPECT_EQ(model.lines.size(), real.lines.size());
}
#endif

}  // namespace
