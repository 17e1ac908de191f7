// SPDX-License-Identifier: MIT
// The no-simulation-point watchdog through vaivel-sim: a world whose node
// runs a firmware spinning on a flag another task sets
// (spin_node_firmware.cpp) stops, by the node process's watchdog, with exit
// status 1 and a summary naming the node, the task and the function, and
// standard error saying how to let such loops run. Without the watchdog
// the node would stay silent until the coordinator's --node-timeout ended
// the run with status 3.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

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

// vaivel-sim finds its node programs in nodes/ beside itself: a copy of it
// in a folder of its own, whose group's node program is the spinning one.
class SpinWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "vaivel_spin_world_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "nodes");
    fs::copy_file(VAIVEL_SIM, dir_ / "vaivel-sim");
    fs::permissions(dir_ / "vaivel-sim", fs::perms::owner_all);
    fs::create_symlink(SPIN_NODE, dir_ / "nodes" / (std::string("vaivel-node-") + VAIVEL_TAG));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string sim() const { return (dir_ / "vaivel-sim").string(); }

  fs::path dir_;
};

TEST_F(SpinWorld, TheWatchdogStopsTheWorldNamingTheNodeTheTaskAndTheFunction) {
  const Outcome o = run(sim() + " --duration 20s --node-timeout 50s --console none");
  std::printf("vaivel-sim ended after %.1f s of wall time\n", o.wall_s);
  EXPECT_EQ(o.status, 1) << "a halted node ends the run with status 1:\n" << o.out;
  // The summary's line for the node says why it stopped.
  const auto at = o.out.find("HALTED: ");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string halted = o.out.substr(at, o.out.find('\n', at) - at);
  for (const char *part : {"node 1 ran ", "without a simulation point", "task \"spinner\" stuck in", "wait_for_setter",
                           "spin_node_firmware.cpp:"}) {
    EXPECT_NE(halted.find(part), std::string::npos) << part << " missing from: " << halted;
  }
  // Standard error has the backtrace and the way out.
  EXPECT_NE(o.out.find("backtrace:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("-DVAIVEL_BLOCK_TIME=ON"), std::string::npos) << "says how to let such loops run:\n" << o.out;
  EXPECT_EQ(o.out.find("did not answer"), std::string::npos) << "the watchdog, not the node timeout:\n" << o.out;
}

}  // namespace
