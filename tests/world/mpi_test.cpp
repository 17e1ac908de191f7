// SPDX-License-Identifier: MIT
// vaivel-sim under mpirun: the nodes spread over three ranks (on this one
// machine, oversubscribed) make the same run as one process does: the
// same trace byte for byte, the same summary and exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string temp(const std::string &name) { return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name; }

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  std::string trace;
};

// Runs `prefix vaivel-sim --quiet --trace T args`; the summary's last line
// (the wall time) is left out of `out`.
Result run(const std::string &prefix, const std::string &args, const std::string &name) {
  Result r;
  const std::string out = temp(name + ".out"), err = temp(name + ".err"), trace = temp(name + ".jsonl");
  const std::string cmd =
      prefix + VAIVEL_SIM_COMMAND + " --quiet --trace " + trace + " " + args + " >" + out + " 2>" + err;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(out);
  const std::size_t wall = r.out.rfind("ran in ");
  if (wall != std::string::npos) r.out.erase(wall);
  r.err = read_file(err);
  r.trace = read_file(trace);
  return r;
}

const char kNoMpi[] =
    "MPI is not in this build (libopenmpi-dev and openmpi-bin, the package step; the sanitizer build leaves it out, "
    "as Open MPI's own allocations read as leaks there)";

// The launcher by its name, its folder first on the path: Open MPI's mpirun
// started by its full path takes that path for an installation prefix.
// Open MPI refuses to start as root unless told it may.
std::string mpirun_command(int ranks) {
  const std::string path = VAIVEL_MPIRUN;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  return "PATH=" + dir + ":$PATH OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 " + path.substr(slash + 1) +
         " -n " + std::to_string(ranks) + " --oversubscribe ";
}

// Sixteen nodes of two groups, packets lost and duplicated, a partition, a
// garbled module link; and one expectation that fails, so that the exit
// status has to come through mpirun too.
const char kScenario[] = R"(nodes 16
duration 30s
seed 3
network latency 2ms jitter 1ms
network loss 10%
network duplicate 5%
node 16 group B
at 5s tilt 1 x 0.5g for 1.5s
at 12s tilt 9 y 0.5g for 1.5s
at 15s partition 1 2 3 4 5 | 6 7 8
at 20s heal
at 22s module 7 garbage 40
at 25s expect agree 1,2,3 within 5s
at 25s expect 16 leds 1000 within 1s
)";

TEST(Mpi, SixteenNodesOnThreeRanksMakeTheTraceOfOneProcess) {
  const std::string mpirun = VAIVEL_MPIRUN;
  if (mpirun.empty()) GTEST_SKIP() << kNoMpi;
  const std::string scenario = temp("mpi16.scn");
  std::ofstream(scenario) << kScenario;
  const Result one = run("", scenario, "one");
  const Result three = run(mpirun_command(3), scenario, "three");
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_EQ(three.status, one.status) << three.err;
  EXPECT_NE(one.out.find("FAILED line 14"), std::string::npos) << one.out;
  EXPECT_GT(one.trace.size(), 100000u);
  EXPECT_NE(one.trace.find("\"fate\":\"partitioned\""), std::string::npos);
  EXPECT_NE(one.trace.find("\"node\":16,"), std::string::npos);
  EXPECT_TRUE(three.trace == one.trace) << "the trace under mpirun differs from the single process's";
  EXPECT_EQ(three.out, one.out);
}

// Every rank reads the same command line: a bad option is refused by each,
// and the job ends with the usage status.
TEST(Mpi, ABadOptionEndsEveryRankWithStatusTwo) {
  const std::string mpirun = VAIVEL_MPIRUN;
  if (mpirun.empty()) GTEST_SKIP() << kNoMpi;
  const Result r = run(mpirun_command(2), "--nodes 2000", "bad");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("from 1 to 1024"), std::string::npos) << r.err;
}

}  // namespace
