// SPDX-License-Identifier: MIT
// Options that only show a run must not change it: vaivel-sim on the
// demonstration gives the same JSON Lines trace, byte for byte, and the same
// summary with each of them as without.
//
// Every option that adds a view of a run (a capture, a waveform, a page, a
// panel, a debugger) gets a row in kViews below.
#include <gtest/gtest.h>

#include <unistd.h>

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
};

const View kViews[] = {
    {"pcap", {"--pcap", "{dir}/air.pcap"}},
    {"pcap_per_node", {"--pcap-per-node", "{dir}/rx"}},
    {"vcd", {"--vcd", "{dir}/run.vcd"}},
    {"report", {"--report", "{dir}/run.html"}},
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

// vaivel-sim on the demonstration with `options`, in `dir`.
SimRun run_demo(const std::filesystem::path &dir, const std::vector<std::string> &options) {
  std::filesystem::create_directories(dir);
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
  const SimRun with = run_demo(*root_ / v.name, v.options);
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
