// SPDX-License-Identifier: MIT
// Every program the build makes, as a user meets it: --help, --version, an
// unknown option, a value given to an option that does not exist, odd
// argument lists and no argument at all. The programs and what each says
// without arguments come from the build's table (vaivel_command in CMake).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Program {
  std::string name;  // the file name, which is also how it names itself
  std::string path;
  int no_arguments_status = 0;
  std::string no_arguments_says;
  bool long_without_arguments = false;  // a whole benchmark or soak
};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

std::vector<Program> programs() {
  std::vector<Program> list;
  std::ifstream in(VAIVEL_COMMAND_TABLE);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
    if (f.size() == 5) list.push_back({f[0], f[1], std::stoi(f[2]), f[3], f[4] == "long"});
  }
  return list;
}

struct Outcome {
  bool exited = false;  // false: ended by a signal
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the program with exactly these arguments (no shell between), its
// input empty, its outputs captured in files.
Outcome run(const Program &p, const std::vector<std::string> &args) {
  char out_name[] = "/tmp/vaivel-convention-out-XXXXXX";
  char err_name[] = "/tmp/vaivel-convention-err-XXXXXX";
  const int out = ::mkstemp(out_name), err = ::mkstemp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char *> argv{const_cast<char *>(p.path.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(p.path.c_str(), argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  Outcome r;
  r.exited = WIFEXITED(raw);
  r.status = r.exited ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  ::lseek(out, 0, SEEK_SET);
  ::lseek(err, 0, SEEK_SET);
  r.out = drain(out);
  r.err = drain(err);
  ::close(out);
  ::close(err);
  return r;
}

std::string describe(const Outcome &r) { return "status " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err; }

class Convention : public ::testing::TestWithParam<Program> {};

TEST_P(Convention, HelpPrintsTheUsageOnStandardOutput) {
  const Program &p = GetParam();
  const Outcome r = run(p, {"--help"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out.rfind("usage: " + p.name, 0), 0u) << describe(r);
  EXPECT_NE(r.out.find("--version"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run(p, {"-h"}).out, r.out);
}

TEST_P(Convention, VersionNamesTheProjectVersionAndCommit) {
  const Program &p = GetParam();
  const Outcome r = run(p, {"--version"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, p.name + " (vaivel) " VAIVEL_VERSION ", commit " VAIVEL_COMMIT "\n");
  EXPECT_EQ(r.err, "");
}

TEST_P(Convention, UnknownOrMalformedOptionsAreNamedWithStatusTwo) {
  const Program &p = GetParam();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--no-such-option"}, "unknown option '--no-such-option'"},
      {{"--x=1"}, "unknown option '--x'"},
      {{"-q"}, "unknown option '-q'"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--version=2"}, "--version takes no value"},
      {{"--="}, "unknown option '--'"},
  };
  for (const Case &c : cases) {
    const Outcome r = run(p, c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << ": " << describe(r);
    EXPECT_EQ(r.err.rfind(p.name + ": ", 0), 0u) << c.args[0] << ": " << describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << ": " << describe(r);
    EXPECT_NE(r.err.find(p.name + " --help"), std::string::npos) << describe(r);
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_P(Convention, OddArgumentListsEndInAnErrorNotACrash) {
  const Program &p = GetParam();
  const std::vector<std::vector<std::string>> lists = {
      {"-"},
      {"---"},
      {"\xff\xfe"},
      {std::string(100000, 'a')},
      {"--", "--help", "x", "y", "z", "w", "v", "u", "t", "s", "r", "q", "p", "o", "n", "m", "l", "k"},
      {"-0"},
  };
  for (const auto &args : lists) {
    // vaivel-sim reads its scenario from standard input for "-" (the
    // world's command tests cover it).
    if (p.name == "vaivel-sim" && args == std::vector<std::string>{"-"}) continue;
    const Outcome r = run(p, args);
    EXPECT_TRUE(r.exited) << args[0].substr(0, 20) << ": " << describe(r);
    // 1 where an operand is taken as a file that cannot be opened.
    EXPECT_TRUE(r.status == 1 || r.status == 2) << args[0].substr(0, 20) << ": " << describe(r);
    EXPECT_NE(r.err.find(p.name + ": "), std::string::npos) << args[0].substr(0, 20) << ": " << describe(r);
  }
}

TEST_P(Convention, WithoutArgumentsDoesWhatItsTableSays) {
  const Program &p = GetParam();
  if (VAIVEL_SANITIZED && p.long_without_arguments) {
    GTEST_SKIP() << p.name << " without arguments runs a whole benchmark or soak, longer under the sanitizers "
                 << "than a test may take; the plain build runs it";
  }
  const Outcome r = run(p, {});
  EXPECT_EQ(r.status, p.no_arguments_status) << describe(r);
  EXPECT_NE((r.out + r.err).find(p.no_arguments_says), std::string::npos) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Programs, Convention, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program> &info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(ConventionTable, NamesTheProjectsPrograms) {
  std::vector<std::string> names;
  for (const Program &p : programs()) names.push_back(p.name);
  std::vector<std::string> expected = {"vaivel-sim", "lpc-checksum", "vaivel-budget", "vaivel-bench",
                                       "vaivel-world-bench", "vaivel-node-bench", "vaivel-beacon-read",
                                       "vaivel-node-" VAIVEL_TAG_A, "vaivel-node-" VAIVEL_TAG_B};
  // The heap budget runs on the kernel model's accounting: built with it only.
  if (VAIVEL_KERNEL_IS_MODEL) expected.push_back("vaivel-heap-budget");
  for (const std::string &e : expected) {
    EXPECT_NE(std::find(names.begin(), names.end(), e), names.end()) << e;
  }
}

// A node program speaks a binary protocol on its standard output: on a
// terminal it refuses, saying who starts it, and writes nothing there.
TEST(ConventionTerminal, NodeProgramRefusesToWriteItsProtocolToATerminal) {
  for (const Program &p : programs()) {
    if (p.name.rfind("vaivel-node-", 0) != 0 || p.name == "vaivel-node-bench") continue;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(p.path.c_str(), p.path.c_str(), "--id", "1", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    // Everything the terminal showed, until the program closed it.
    std::string shown;
    char buf[1024];
    for (;;) {
      struct pollfd pfd {master, POLLIN, 0};
      if (::poll(&pfd, 1, 30000) <= 0) break;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<std::size_t>(n));
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(raw)) << p.name;
    EXPECT_EQ(WEXITSTATUS(raw), 2) << p.name << ": " << shown;
    EXPECT_NE(shown.find("standard output is a terminal"), std::string::npos) << shown;
    EXPECT_NE(shown.find("vaivel-sim starts it"), std::string::npos) << shown;
    // No frame of the protocol: the greeting carries the group tag.
    EXPECT_EQ(shown.find('\0'), std::string::npos) << p.name;
  }
}

}  // namespace
