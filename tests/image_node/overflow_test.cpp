// SPDX-License-Identifier: MIT
// A task overflowing its stack on an image node, end to end: vaivel-sim
// runs the stack_overflow probe image (a task laid out as the kernel lays
// one out, pushing past its stack) as an image node, and reports the
// overflow when it happens, naming the task: the live line, the trace's
// `stack_overflow` event, the summary, exit status 1.
#include <gtest/gtest.h>

#include <string>

#include "run_sim.h"

namespace {

using vaivel::testing::quoted;
using vaivel::testing::read_file;
using vaivel::testing::sim;
using vaivel::testing::temp;

TEST(ImageNodeStackOverflow, IsReportedWhenItHappensNamingTheTaskAndFailsTheRun) {
  const std::string elf = std::string(VAIVEL_PROBE_DIR) + "/stack_overflow.elf";
  const std::string trace = temp("overflow.jsonl");
  const auto r = sim("--duration 1s --trace " + quoted(trace) + " --image " + quoted(elf));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Live, at the switch after the pushes (157.25 us into the run).
  EXPECT_NE(r.out.find("[    0.000157 n1] STACK OVERFLOW: task \"probe task\" (256 bytes)\n"), std::string::npos)
      << r.out;
  const auto live = r.out.find("STACK OVERFLOW: task");
  const auto summary = r.out.find("=== summary");
  ASSERT_NE(summary, std::string::npos) << r.out;
  EXPECT_LT(live, summary) << "shown when it happened, before the summary";
  EXPECT_NE(r.out.find("STACK OVERFLOW at 157.2 us: task \"probe task\" (256 bytes)", summary), std::string::npos)
      << r.out;
  const std::string events = read_file(trace);
  EXPECT_NE(events.find(R"({"t":157250,"node":1,"ev":"stack_overflow","name":"probe task","size":256})"),
            std::string::npos)
      << events;
}

}  // namespace
