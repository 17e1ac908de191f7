// SPDX-License-Identifier: MIT
// vaivel-sim --debug on a host node: the node runs under gdbserver, gdb in
// batch mode stops it in the tilt task during a tilt, prints and steps
// through firmware globals, lists the kernel's tasks with the shipped
// command, and lets it go on; the run is the one it is without a debugger.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "debug_session.h"

namespace {

using vaivel::testing::listening;
using vaivel::testing::on_path;
using vaivel::testing::read_file;
using vaivel::testing::run_gdb;
using vaivel::testing::running;
using vaivel::testing::Served;
using vaivel::testing::temp_path;

// Node 1 tilted at 6 s; its LEDs step from the start-up state 5 to 1.
const char kTiltScenario[] = "duration 9s\nat 6s tilt 1 x 0.5g for 1.5s\n";

class HostDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    gdb_ = on_path("gdb");
    if (gdb_.empty() || on_path("gdbserver").empty()) {
      GTEST_SKIP() << "gdb and gdbserver (Debian packages gdb, gdbserver) are not installed";
    }
    scenario_ = temp_path();
    std::ofstream(scenario_) << kTiltScenario;
  }
  void TearDown() override {
    for (const std::string &f : {scenario_, out_, trace_, plain_trace_}) {
      if (!f.empty()) std::remove(f.c_str());
    }
  }

  std::string gdb_, scenario_, out_ = temp_path(), trace_ = temp_path(), plain_trace_ = temp_path();
};

TEST_F(HostDebug, BreaksInTheTiltTaskPrintsStepsAndListsTasksWithoutChangingTheRun) {
  // A node timeout far shorter than the time the node stands at the
  // breakpoint: the debugged node's answers have no limit.
  Served sim({VAIVEL_SIM_COMMAND, "--debug", "1", "--node-timeout", "1s", "--trace", trace_, "--console", "none",
              scenario_},
             out_);
  ASSERT_TRUE(sim.started());
  const int port = sim.port();
  ASSERT_GT(port, 0) << sim.err();
  EXPECT_NE(sim.err().find("node 1 waits for a debugger on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << sim.err();

  const std::string script = "set pagination off\n"
                             "set sysroot /\n"
                             "source " VAIVEL_GDB_SCRIPT "\n"
                             "target remote 127.0.0.1:" + std::to_string(port) + "\n"
                             "break Siguiente_Estado\n"
                             "continue\n"
                             "print estado_led\n"
                             "shell sleep 2\n"
                             "vaivel-tasks\n"
                             "delete\n"
                             "finish\n"
                             "next\n"
                             "print estado_led\n"
                             "detach\n";
  const std::string out = run_gdb(gdb_, VAIVEL_NODE_PROGRAM, script);
  // Stopped in the tilt task's step to the next state, from state 5.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1(\.\d+)?, Siguiente_Estado \(estado=5\))"))) << out;
  EXPECT_NE(out.find("$1 = 5"), std::string::npos) << out;
  // One line past the store, the global holds the state stepped to.
  EXPECT_NE(out.find("$2 = 1"), std::string::npos) << out;

  // The tasks the firmware creates, and the idle task; the tilt task is
  // the one running.
  EXPECT_NE(out.find(std::string("4 tasks (") + VAIVEL_KERNEL_NAME), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\* 0x[0-9a-f]+ +Tarea gesti +running +3 +\d+ words)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(  0x[0-9a-f]+ +IDLE +ready +0 +\d+ words)"))) << out;
  EXPECT_EQ(std::regex_search(out, std::regex("Error|error:")), false) << out;

  ASSERT_EQ(sim.wait(), 0) << sim.err() << read_file(out_);
  EXPECT_NE(read_file(out_).find("[    7.640432 n1] LEDs ●○○○"), std::string::npos) << read_file(out_);

  // The same run without the debugger: the same trace, byte for byte.
  Served plain({VAIVEL_SIM_COMMAND, "--quiet", "--trace", plain_trace_, scenario_}, temp_path());
  ASSERT_EQ(plain.wait(), 0) << plain.err();
  const std::string debugged = read_file(trace_);
  EXPECT_FALSE(debugged.empty());
  EXPECT_TRUE(debugged == read_file(plain_trace_)) << "the trace differs with --debug";
}

// Ended while it waits for a debugger that never comes: the run stops with
// the signal's status, and neither gdbserver nor the node program it holds
// (both in process groups of their own) is left behind. Once: the run ends
// between waits; twice: the coordinator ends at once from its handler.
TEST_F(HostDebug, EndingTheRunWhileTheNodeWaitsForADebuggerLeavesNoProcessBehind) {
  for (const int signals : {1, 2}) {
    SCOPED_TRACE(std::to_string(signals) + " SIGTERM");
    Served sim({VAIVEL_SIM_COMMAND, "--debug", "1", "--console", "none", scenario_}, out_);
    ASSERT_TRUE(sim.started());
    const int port = sim.port();
    ASSERT_GT(port, 0) << sim.err();
    const std::string err = sim.err();
    const std::size_t at = err.find("created; pid = ");
    ASSERT_NE(at, std::string::npos) << err;
    const pid_t node = static_cast<pid_t>(std::atoi(err.c_str() + at + 15));
    ASSERT_GT(node, 1);
    ASSERT_TRUE(running(node));
    for (int i = 0; i < signals; ++i) sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(std::chrono::seconds(30)), 128 + SIGTERM) << sim.err();
    if (signals == 1) {
      EXPECT_NE(sim.err().find("interrupted while node 1 waited for its debugger"), std::string::npos) << sim.err();
    }
    // Killed processes are gone within moments.
    for (int i = 0; i < 100 && (running(node) || listening(port)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running(node)) << "the debugged node program is still running";
    EXPECT_FALSE(listening(port)) << "gdbserver still listens on port " << port;
  }
}

TEST_F(HostDebug, ANodeThatIsNotInTheRunIsRefused) {
  Served sim({VAIVEL_SIM_COMMAND, "--debug", "3", "--nodes", "2", scenario_}, out_);
  EXPECT_EQ(sim.wait(), 2);
  EXPECT_NE(sim.err().find("--debug: node 3 does not exist (the run has 2 nodes)"), std::string::npos) << sim.err();
}

}  // namespace
