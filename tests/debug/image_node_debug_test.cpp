// SPDX-License-Identifier: MIT
// vaivel-sim --debug on an image node: the node serves the GDB remote
// protocol itself; gdb-multiarch on the image breaks in the tilt task
// during a tilt, prints firmware globals and the Cortex-M3 registers,
// lists FreeRTOS V7.1.0's tasks with their real stack marks, steps, and
// detaches; the trace is byte for byte the one of the run without it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "debug_session.h"

namespace {

using vaivel::testing::on_path;
using vaivel::testing::read_file;
using vaivel::testing::run_gdb;
using vaivel::testing::Served;
using vaivel::testing::temp_path;

const char kTiltScenario[] = "duration 9s\nat 6s tilt 1 x 0.5g for 1.5s\n";

// This build's image, else make firmware's; empty when neither is there.
std::string image() {
  for (const char *p : {VAIVEL_IMAGE_OF_THIS_BUILD, VAIVEL_IMAGE_OF_MAKE_FIRMWARE}) {
    if (::access(p, R_OK) == 0) return p;
  }
  return "";
}

TEST(ImageNodeDebug, BreaksInTheTiltTaskListsTheKernelsTasksAndLeavesTheRunAsItIs) {
  const std::string gdb = on_path("gdb-multiarch");
  if (gdb.empty()) GTEST_SKIP() << "gdb-multiarch (Debian package gdb-multiarch) is not installed";
  const std::string elf = image();
  if (elf.empty()) GTEST_SKIP() << "no firmware image (the kernel source builds it: FREERTOS_KERNEL_PATH)";
  const std::string scenario = temp_path(), out = temp_path(), trace = temp_path(), plain_trace = temp_path();
  std::ofstream(scenario) << kTiltScenario;

  Served sim({VAIVEL_SIM_COMMAND, "--image", elf, "--debug", "1", "--node-timeout", "1s", "--trace", trace,
              "--console", "none", scenario},
             out);
  ASSERT_TRUE(sim.started());
  const int port = sim.port();
  ASSERT_GT(port, 0) << sim.err();
  EXPECT_NE(sim.err().find("node 1 waits for a debugger on 127.0.0.1:" + std::to_string(port) +
                           " (the image core's GDB stub)"),
            std::string::npos)
      << sim.err();
  const std::string script = "set pagination off\n"
                             "source " VAIVEL_GDB_SCRIPT "\n"
                             "target remote 127.0.0.1:" + std::to_string(port) + "\n"
                             "break Siguiente_Estado\n"
                             "continue\n"
                             "print estado_led\n"
                             "info registers pc psp control\n"
                             "shell sleep 2\n"
                             "vaivel-tasks\n"
                             "delete\n"
                             "next\n"
                             "next\n"
                             "print estado_led\n"
                             "detach\n";
  const std::string got = run_gdb(gdb, elf, script);
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(Breakpoint 1, Siguiente_Estado \(estado=5\) at .*main\.cpp)")))
      << got;
  EXPECT_NE(got.find("$1 = 5\n"), std::string::npos) << got;
  // In the tilt task: privileged thread mode on the process stack.
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(pc +0x[0-9a-f]+ +0x[0-9a-f]+ <Siguiente_Estado)"))) << got;
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(psp +0x10[0-9a-f]{6} )"))) << got;
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(control +0x2 )"))) << got;
  EXPECT_NE(got.find("4 tasks (FreeRTOS V7.1.0, tick "), std::string::npos) << got;
  EXPECT_TRUE(std::regex_search(got, std::regex(R"(\* 0x10[0-9a-f]{6} +Tarea gesti +running +3 +\d+ words)"))) << got;
  // The idle task's 80-word stack, of which the image uses some.
  std::smatch idle;
  ASSERT_TRUE(std::regex_search(got, idle, std::regex(R"(  0x10[0-9a-f]{6} +IDLE +ready +0 +(\d+) words)"))) << got;
  EXPECT_GT(std::stoi(idle[1]), 0);
  EXPECT_LT(std::stoi(idle[1]), 80);
  EXPECT_NE(got.find("$2 = 1\n"), std::string::npos) << got;

  ASSERT_EQ(sim.wait(), 0) << sim.err() << read_file(out);
  Served plain({VAIVEL_SIM_COMMAND, "--image", elf, "--quiet", "--trace", plain_trace, scenario}, temp_path());
  ASSERT_EQ(plain.wait(), 0) << plain.err();
  const std::string debugged = read_file(trace);
  EXPECT_NE(debugged.find("\"ev\":\"leds\",\"pattern\":\"1000\""), std::string::npos);
  EXPECT_TRUE(debugged == read_file(plain_trace)) << "the trace differs with --debug";
  for (const std::string &f : {scenario, out, trace, plain_trace}) std::remove(f.c_str());
}

}  // namespace
