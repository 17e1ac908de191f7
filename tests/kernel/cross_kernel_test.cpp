// SPDX-License-Identifier: MIT
// The kernel model and FreeRTOS V7.1.0 on the same sim port, given the same
// workout (kernel_scenario.cpp), take the same steps at the same ticks and
// virtual times.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(const char *command) {
  std::unique_ptr<FILE, int (*)(FILE *)> p(popen(command, "r"), pclose);
  std::vector<std::string> lines;
  if (!p) return lines;
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) all.append(buf, n);
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(CrossKernel, TheModelAndTheRealKernelTakeTheSameStepsAtTheSameTimes) {
  const std::vector<std::string> model = lines_of(SCENARIO_ON_MODEL);
  const std::vector<std::string> real = lines_of(SCENARIO_ON_FREERTOS);
  ASSERT_GT(model.size(), 60u) << "the workout ran too little to compare";
  // Every kind of step happened (the log would match trivially otherwise).
  for (const char *step : {"sent", "got", "timed out", "holds mutex", "holds all, priority 3", "gives at priority 3", "period",
                           "deletes doomed, tasks 6", "tasks while busy 6", "tasks later 5", "lowered", "raised", "recursive held"}) {
    bool seen = false;
    for (const auto &l : model) seen = seen || l.find(step) != std::string::npos;
    EXPECT_TRUE(seen) << step;
  }
  for (std::size_t i = 0; i < std::min(model.size(), real.size()); ++i) {
    ASSERT_EQ(model[i], real[i]) << "first difference at step " << i;
  }
  EXPECT_EQ(model.size(), real.size());
}

}  // namespace
