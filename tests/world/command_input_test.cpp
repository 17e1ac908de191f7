// SPDX-License-Identifier: MIT
// vaivel-sim against what can go wrong around it: its standard descriptors
// closed, an output that fails, scenario paths that are no files, texts too
// long, arguments out of range, control bytes in a scenario, and a node
// process that stops answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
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

std::string write_file(const std::string &name, const std::string &text) {
  std::string path = temp(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line with "SIM" standing for vaivel-sim; standard
// output and error are collected unless the line redirects them itself.
Result shell(std::string line, bool collect_out = true) {
  const std::string out = temp("out"), err = temp("err");
  std::string cmd;
  for (std::size_t at; (at = line.find("SIM")) != std::string::npos;) line.replace(at, 3, VAIVEL_SIM_COMMAND);
  cmd = "{ " + line + " ; } " + (collect_out ? ">" + out + " " : "") + "2>" + err;
  const int rc = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = collect_out ? read_file(out) : "";
  r.err = read_file(err);
  return r;
}

// The largest virtual time in a trace.
unsigned long long last_time(const std::string &trace) {
  unsigned long long last = 0;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"t\":", 0) == 0) last = std::max(last, std::stoull(line.substr(5)));
  }
  return last;
}

// ---- standard descriptors and failing output ----

// Closed standard output: the trace must not take its descriptor (the live
// lines would land in it), and a run that could report nothing is no
// success.
TEST(CommandOutput, ClosedStandardOutputIsAFailureAndTheTraceGetsNoLiveLines) {
  const std::string trace = temp("closed.jsonl");
  const Result r = shell("SIM --duration 3s --trace " + trace + " >&-", false);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("vaivel-sim: standard output is closed"), std::string::npos) << r.err;
  const std::string t = read_file(trace);
  EXPECT_EQ(t.find("INICIANDO"), std::string::npos) << "live lines in the trace";
  EXPECT_EQ(t.find("=== "), std::string::npos) << "the run's heading in the trace";
}

// With standard input and error closed the run goes on, and the trace holds
// JSON lines only.
TEST(CommandOutput, ClosedStandardInputAndErrorLeaveTheTraceWhole) {
  const std::string trace = temp("closed-in-err.jsonl");
  const std::string out = temp("closed-in-err.out");
  const int rc = std::system((std::string(VAIVEL_SIM_COMMAND) + " --quiet --duration 3s --trace " + trace + " >" + out +
                              " <&- 2>&-")
                                 .c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  std::istringstream in(read_file(trace));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) ASSERT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
  EXPECT_GT(lines, 10);
  EXPECT_NE(read_file(out).find("=== summary"), std::string::npos);
}

// A standard output that fails (a full disk, a pipe closed by its reader)
// stops a ten-minute run at once: exit 3, a message, and the trace ends
// long before the run would have.
TEST(CommandOutput, StandardOutputThatFailsStopsTheRunAtOnce) {
  struct Case {
    const char *name;
    std::string line;
    const char *says;
  } cases[] = {
      {"full disk", "SIM --duration 10min --trace TRACE >/dev/full", "No space left on device"},
      {"closed pipe", "bash -c 'SIM --duration 10min --trace TRACE 2>ERR | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}'",
       "Broken pipe"},
  };
  for (Case &c : cases) {
    const std::string trace = temp("failing-out.jsonl");
    const std::string err = temp("failing-out.err");
    std::filesystem::remove(err);
    for (std::size_t at; (at = c.line.find("TRACE")) != std::string::npos;) c.line.replace(at, 5, trace);
    for (std::size_t at; (at = c.line.find("ERR")) != std::string::npos;) c.line.replace(at, 3, err);
    Result r = shell(c.line, false);
    if (std::filesystem::exists(err)) r.err += read_file(err);
    EXPECT_EQ(r.status, 3) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("writing the live output failed"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    EXPECT_LT(last_time(read_file(trace)), 60ull * 1000000000ull) << c.name << ": the run went on";
  }
}

// ---- what a scenario may be ----

TEST(CommandScenario, OnlyARegularFileOrStandardInputIsAScenario) {
  const std::string folder = temp("folder.scn");
  std::filesystem::create_directories(folder);
  struct Case {
    std::string args;
    const char *says;
  } cases[] = {
      {folder, "is a folder, not a scenario file"},
      {"/dev/zero", "is not a regular file"},
      {"/dev/null", "is not a regular file"},
      {temp("no-such.scn"), "no such file"},
  };
  for (const Case &c : cases) {
    const Result r = shell("SIM --quiet " + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args << ": nothing ran";
  }
  const Result in = shell("printf 'duration 2s\\nnodes 2\\n' | SIM --quiet -");
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_NE(in.out.find("=== summary: 2 nodes, 2.000 s of virtual time"), std::string::npos) << in.out;
}

// A scenario longer than 1 MiB is refused at the line the limit falls in,
// from a file or from a standard input that never ends.
TEST(CommandScenario, TooLongAScenarioIsRefusedNamingTheLine) {
  std::string text;
  const std::string line = "# a comment line of forty characters...\n";
  while (text.size() <= (1u << 20)) text += line;
  const std::string path = write_file("long.scn", text);
  const int at = static_cast<int>((1u << 20) / line.size()) + 1;
  Result r = shell("SIM --quiet " + path);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(path + ":" + std::to_string(at) + ": the scenario is longer than 1048576 bytes"),
            std::string::npos)
      << r.err;
  r = shell("SIM --quiet - </dev/zero");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("standard input:1: the scenario is longer than"), std::string::npos) << r.err;
}

// Arguments past what the models take are refused at parse time, naming
// the line, before anything runs.
TEST(CommandScenario, ArgumentsOutOfTheirRangeAreRefusedNamingTheLine) {
  struct Case {
    const char *statement;
    const char *says;
  } cases[] = {
      {"at 1s module 1 garbage 5000000", "'5000000' is not the number of garbage bytes (1 to 4096 bytes)"},
      {"at 1s module 1 garbage 100000000", "(1 to 4096 bytes)"},
      {"at 1s module 1 slow 100000000 for 1s", "(1 ms to 60 s)"},
      {"at 1s module 1 slow 2min for 1s", "(1 ms to 60 s)"},
      {"at 1s module 1 baud 1 for 1s", "(110 to 1000000 baud)"},
      {"at 1s module 1 baud 99999999 for 1s", "(110 to 1000000 baud)"},
      {"at 1s tilt 1 x 1000000g for 1s", "from -100g to 100g"},
      {"at 1s accel 1 0 0 -101g", "from -100g to 100g"},
  };
  for (const Case &c : cases) {
    const std::string path = write_file("range.scn", std::string("duration 2s\n") + c.statement + "\n");
    const Result r = shell("SIM --quiet " + path);
    EXPECT_EQ(r.status, 2) << c.statement << ": " << r.err;
    EXPECT_NE(r.err.find(path + ":2: "), std::string::npos) << c.statement << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.statement << ": " << r.err;
  }
  // The ends of each range are fine.
  const std::string path = write_file("range-ok.scn",
                                      "duration 3s\nat 1s module 1 garbage 4096\nat 1s module 1 slow 60000 for 1s\n"
                                      "at 1s module 1 baud 110 for 1s\nat 1s tilt 1 x 100g for 1s\n");
  const Result ok = shell("SIM --quiet " + path);
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// Control bytes of a scenario reach the terminal escaped: a line that
// holds ESC sequences or a bell cannot recolour or ring it.
TEST(CommandScenario, ControlBytesInMessagesAreShownEscaped) {
  const std::string path = write_file("ctl.scn", "duration 2s\nat 1s bogus\x1b[31mred\x07\n");
  const Result r = shell("SIM --quiet " + path);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(path + ":2: unknown statement 'bogus\\x1b[31mred\\x07'"), std::string::npos) << r.err;
  for (char c : r.err) EXPECT_FALSE((c >= 0 && c < 0x20 && c != '\n') || c == 0x7F) << "raw control byte " << int(c);
}

// ---- a node that stops answering ----

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// A node process stopped by a signal would hold the run for ever: past the
// node timeout the run ends with status 3, a message naming the node, and
// no node process left behind (the stopped one included).
TEST(CommandNodes, ANodeThatStopsAnsweringEndsTheRunNamingIt) {
  const std::string err = temp("stopped.err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    ::execl(VAIVEL_SIM_COMMAND, VAIVEL_SIM_COMMAND, "--quiet", "--nodes", "3", "--duration", "600min",
            "--node-timeout", "2s", static_cast<char *>(nullptr));
    std::_Exit(127);
  }
  std::vector<pid_t> nodes;
  for (int i = 0; i < 500 && nodes.size() < 3; ++i) {
    ::usleep(10000);
    nodes = children_of(pid);
  }
  ASSERT_EQ(nodes.size(), 3u);
  std::sort(nodes.begin(), nodes.end());
  ::usleep(200000);
  ::kill(nodes[1], SIGSTOP);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::string e = read_file(err);
  EXPECT_NE(e.find("the simulation failed: node 2 "), std::string::npos) << e;
  EXPECT_NE(e.find("did not answer within 2.000 s"), std::string::npos) << e;
  EXPECT_NE(e.find("--node-timeout"), std::string::npos) << e;
  for (pid_t n : nodes) {
    EXPECT_TRUE(gone(n)) << "node process " << n << " is left";
    if (!gone(n)) ::kill(n, SIGKILL);
  }
}

TEST(CommandNodes, NodeTimeoutTakesADuration) {
  for (const char *v : {"0s", "ten", "500us"}) {
    const Result r = shell(std::string("SIM --quiet --node-timeout ") + v);
    EXPECT_EQ(r.status, 2) << v;
    EXPECT_NE(r.err.find("--node-timeout: '" + std::string(v) + "' is not a duration of 1ms or more"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
