// SPDX-License-Identifier: MIT
// A task spinning on a flag that an interrupt sets (spin_probe.cpp,
// spin_firmware.cpp): the default build stops with the watchdog's message
// naming the task and the function; the block-time build runs it to the
// end, the same way each time, in every build type.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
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
  EXPECT_NE(o.out.find("spin_firmware.cpp:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("-DVAIVEL_BLOCK_TIME=ON"), std::string::npos) << "says how to let such loops run:\n" << o.out;
  // Virtual time stood still before the interrupt was due (5 ms).
  EXPECT_NE(o.out.find("stands still at 0.00"), std::string::npos) << o.out;
}

// The report names the function from the program's own file, whatever its
// path holds: a quote or a command substitution in a folder's name is part
// of the name, never of a command.
TEST(NoSimulationPoint, TheReportNamesTheFunctionWhateverThePathOfTheProgram) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::path(::testing::TempDir()) / "vaivel_spin_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = fs::path(pattern) / "it's $(touch made-by-a-path) isn't";
  fs::create_directories(dir);
  fs::copy_file(SPIN_PROBE, dir / "probe");
  fs::permissions(dir / "probe", fs::perms::owner_all);
  // The test's own command quotes the path for the shell.
  std::string quoted = "'";
  for (const char c : (dir / "probe").string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const Outcome o = run("cd " + std::string("'") + pattern + "' && " + quoted);
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find("task \"waiter\" stuck in (anonymous namespace)::wait_for_flag()"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("spin_firmware.cpp:"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(fs::path(pattern) / "made-by-a-path")) << "a command in the path was run";
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

TEST(NoSimulationPoint, TheBlockTimeBuildRunsTheLoopToItsEndTheSameWayEachTime) {
  const Outcome first = run(SPIN_PROBE_BLOCKTIME);
  ASSERT_EQ(first.status, 0) << first.out;
  const Outcome second = run(SPIN_PROBE_BLOCKTIME);
  EXPECT_EQ(second.out, first.out);
  unsigned long long ns = 0;
  unsigned long tick = 0;
  ASSERT_EQ(std::sscanf(first.out.c_str(), "flag seen at %llu ns, tick %lu", &ns, &tick), 2) << first.out;
  // The interrupt at 5 ms ended the loop at once (a few blocks and the
  // interrupt's entry), and the tick kept counting meanwhile: the start-up
  // and the chip's own work cost no block time, unoptimised builds included.
  EXPECT_GE(ns, 5000000ull);
  EXPECT_LT(ns, 5000000ull + 20000);
  EXPECT_EQ(tick, 4ul) << "the ticks at 1 to 4 ms preempted the loop";
}

// Only the firmware's own code charges block time. An inline function of
// the simulator that a firmware source instantiates out of line (any
// unoptimised build) is one copy for the whole program, and when the
// firmware's instrumented copy is the one kept, the chip's and the kernel's
// own calls charge blocks and start the chip's servicing from inside the
// chip: start-up time grows and ticks go missing. Such shared copies are
// the weak symbols; none of them may call the block charge.
TEST(NoSimulationPoint, NoSharedInlineCopyOfTheBlockTimeBuildChargesBlocks) {
  const Outcome symbols = run(std::string("nm -C --defined-only ") + SPIN_PROBE_BLOCKTIME);
  ASSERT_EQ(symbols.status, 0) << symbols.out;
  std::set<std::string> weak;
  std::istringstream in(symbols.out);
  for (std::string line; std::getline(in, line);) {
    // "<address> <type> <name>", the name demangled (it may hold spaces).
    const auto a = line.find(' ');
    if (a == std::string::npos || a + 3 >= line.size()) continue;
    const char type = line[a + 1];
    if (type == 'W' || type == 'V' || type == 'u') weak.insert(line.substr(a + 3));
  }
  ASSERT_FALSE(weak.empty()) << "a C++ program has weak symbols (the standard library's at least)";

  const Outcome code = run(std::string("objdump -d -C --no-show-raw-insn ") + SPIN_PROBE_BLOCKTIME);
  ASSERT_EQ(code.status, 0) << code.out.substr(0, 2000);
  std::set<std::string> charging;
  std::string function;
  std::istringstream lines(code.out);
  for (std::string line; std::getline(lines, line);) {
    // "0000000000001234 <name>:" opens a function.
    const auto open = line.find(" <");
    if (!line.empty() && line.back() == ':' && open != std::string::npos && line[0] != ' ') {
      function = line.substr(open + 2, line.size() - open - 4);
    } else if (line.find("call") != std::string::npos && line.find("<__sanitizer_cov_trace_pc>") != std::string::npos) {
      charging.insert(function);
    }
  }
  bool firmware_charges = false;
  for (const auto &f : charging) firmware_charges = firmware_charges || f.find("wait_for_flag") != std::string::npos;
  ASSERT_TRUE(firmware_charges) << "the firmware's own loop charges blocks";
  std::string shared;
  for (const auto &f : charging) {
    if (weak.count(f) != 0) shared += "  " + f + "\n";
  }
  EXPECT_TRUE(shared.empty()) << "shared inline copies that charge block time:\n" << shared;
}

}  // namespace
