// SPDX-License-Identifier: MIT
// Options that only show a run must not change it: vaivel-sim on the
// demonstration gives the same JSON Lines trace, byte for byte, and the same
// summary with each of them as without.
//
// Every option that adds a view of a run (a capture, a waveform, a page, a
// panel, a debugger) gets a row in kViews below.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct View {
  const char *name;
  // The options, "{dir}" standing for a fresh folder of the case's own.
  std::vector<std::string> options;
  // Run on a pseudo-terminal (a view that draws on one), without --quiet:
  // the summary is what follows the terminal's normal screen coming back.
  bool terminal = false;
};

const View kViews[] = {
    {"pcap", {"--pcap", "{dir}/air.pcap"}},
    {"pcap_per_node", {"--pcap-per-node", "{dir}/rx"}},
    {"vcd", {"--vcd", "{dir}/run.vcd"}},
    {"report", {"--report", "{dir}/run.html"}},
    // Paced runs take steps of 100 ms of virtual time.
    {"speed", {"--speed", "1000"}},
    {"live", {"--live", "--speed", "1000"}, true},
    {"all_of_them",
     {"--pcap", "{dir}/air.pcap", "--pcap-per-node", "{dir}/rx", "--vcd", "{dir}/run.vcd", "--report",
      "{dir}/run.html"}},
};

void PrintTo(const View &v, std::ostream *out) { *out << v.name; }

std::string shell_quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SimRun {
  int status = -1;
  std::string trace;
  std::string summary;  // standard output without its last line (the wall time)
};

// vaivel-sim with `args` on a pseudo-terminal: its wait status and all it
// wrote there.
int run_on_terminal(std::vector<std::string> args, std::string &out) {
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = 120;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>(VAIVEL_SIM_COMMAND)};
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(VAIVEL_SIM_COMMAND, argv.data());
    ::_exit(127);
  }
  char buf[65536];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;  // stuck: the status below says so
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // the program has closed the terminal
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = -1;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  return status;
}

// vaivel-sim on the demonstration with `options`, in `dir`.
SimRun run_demo(const std::filesystem::path &dir, const std::vector<std::string> &options, bool terminal = false) {
  std::filesystem::create_directories(dir);
  if (terminal) {
    std::vector<std::string> args{"--trace", (dir / "trace.jsonl").string()};
    for (std::string o : options) {
      for (std::size_t at; (at = o.find("{dir}")) != std::string::npos;) o.replace(at, 5, dir.string());
      args.push_back(o);
    }
    args.push_back(std::string(VAIVEL_SCENARIOS) + "/demo.scn");
    std::string out;
    SimRun r;
    const int st = run_on_terminal(args, out);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const std::size_t normal = out.rfind("\x1b[?1049l");
    if (normal != std::string::npos) out = out.substr(normal + 8);
    for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.replace(at, 2, "\n");
    r.summary = out;
    const std::size_t last = r.summary.rfind("ran in ");
    if (last != std::string::npos) r.summary.resize(last);
    r.trace = slurp(dir / "trace.jsonl");
    return r;
  }
  std::string cmd = shell_quoted(VAIVEL_SIM_COMMAND) + " --quiet --trace " + shell_quoted((dir / "trace.jsonl").string());
  for (std::string o : options) {
    for (std::size_t at; (at = o.find("{dir}")) != std::string::npos;) o.replace(at, 5, dir.string());
    cmd += " " + shell_quoted(o);
  }
  cmd += " " + shell_quoted(std::string(VAIVEL_SCENARIOS) + "/demo.scn") + " 2>&1";
  SimRun r;
  FILE *p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.summary.append(buf, n);
  r.status = ::pclose(p);
  const std::size_t last = r.summary.rfind("ran in ");
  if (last != std::string::npos) r.summary.resize(last);
  r.trace = slurp(dir / "trace.jsonl");
  return r;
}

class OutputOptions : public ::testing::TestWithParam<View> {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("vaivel-output-options-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*root_);
    plain_ = new SimRun(run_demo(*root_ / "plain", {}));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete plain_;
    delete root_;
  }
  static std::filesystem::path *root_;
  static SimRun *plain_;
};
std::filesystem::path *OutputOptions::root_ = nullptr;
SimRun *OutputOptions::plain_ = nullptr;

TEST_P(OutputOptions, LeaveTheTraceByteIdentical) {
  ASSERT_EQ(plain_->status, 0) << plain_->summary;
  ASSERT_GT(plain_->trace.size(), 10000u);
  const View &v = GetParam();
  const SimRun with = run_demo(*root_ / v.name, v.options, v.terminal);
  ASSERT_EQ(with.status, 0) << with.summary;
  EXPECT_TRUE(with.trace == plain_->trace) << "the trace differs with " << v.name;
  EXPECT_EQ(with.summary, plain_->summary);
  // Each view was made.
  for (const std::string &o : v.options) {
    if (o.rfind("{dir}", 0) != 0) continue;
    const std::filesystem::path made = *root_ / v.name / o.substr(6);
    EXPECT_TRUE(std::filesystem::exists(made)) << made;
  }
}

INSTANTIATE_TEST_SUITE_P(Views, OutputOptions, ::testing::ValuesIn(kViews),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
