// make flash and make debug without a board: the commands tools/board.sh
// would run (its --dry-run), its refusals, and that OpenOCD finds and
// reads the probe and target configurations those commands name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the board script through the shell and checks its exit status, standard output and standard
// error. The tests hand their argument text to board(), which passes it to run(); run() sends both
// streams to temporary files and returns their contents with the exit code as one Result. The last
// test cuts the configuration options out of a dry run's own output and gives them to a real
// openocd. Commands must run one after another within a process, because every run writes to the
// same two file names.
struct Result {
  // Exit codes lie between 0 and 255, so -1 cannot be mistaken for one.
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process ID keeps test processes that run side by side from overwriting each other's files.
std::string temp(const std::string &name) { return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name; }

// `args` is shell text, quoted as a user would type it.
Result run(const std::string &command, const std::string &args) {
  const std::string out = temp("out"), err = temp("err");
  // With /dev/null as input, a command that reads gets end of file at once instead of waiting at
  // the terminal.
  const int raw = std::system((command + " " + args + " >" + out + " 2>" + err + " </dev/null").c_str());
  // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
  // 0x200. A command ended by a signal has no exit code and gives -1.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

Result board(const std::string &args) { return run(VAIVEL_BOARD_SCRIPT, args); }

// The whole output is compared, quoting and line ends included. The cases also fix that options
// may stand before or after the action, that a value may follow "=" or a space, and that --port
// changes both the server's gdb_port and the address gdb connects to.
TEST(BoardDryRun, PrintsTheCommandsItWouldRun) {
  struct Case {
    const char *args;
    const char *commands;
  } cases[] = {
      {"flash --dry-run",
       "openocd -f interface/cmsis-dap.cfg -f target/lpc17xx.cfg"
       " -c 'program {build/lpc1769/vaivel.bin} 0x00000000 verify reset exit'\n"},
      {"--dry-run flash --image=out/my.bin",
       "openocd -f interface/cmsis-dap.cfg -f target/lpc17xx.cfg"
       " -c 'program {out/my.bin} 0x00000000 verify reset exit'\n"},
      // Nothing in a path reaches the Tcl interpreter unbraced: a bracket
      // stays text, and the shell form quotes the quote.
      {"flash --dry-run --image \"/tmp/it's [x].bin\"",
       "openocd -f interface/cmsis-dap.cfg -f target/lpc17xx.cfg"
       " -c 'program {/tmp/it'\\''s [x].bin} 0x00000000 verify reset exit'\n"},
      {"debug --dry-run",
       "openocd -f interface/cmsis-dap.cfg -f target/lpc17xx.cfg -c 'gdb_port 3333' -c 'telnet_port disabled'"
       " -c 'tcl_port disabled'\n"
       "gdb-multiarch -q build/lpc1769/vaivel.elf -ex 'target extended-remote localhost:3333'"
       " -ex 'monitor reset halt'\n"},
      {"debug --dry-run --port 4444 --elf x.elf",
       "openocd -f interface/cmsis-dap.cfg -f target/lpc17xx.cfg -c 'gdb_port 4444' -c 'telnet_port disabled'"
       " -c 'tcl_port disabled'\n"
       "gdb-multiarch -q x.elf -ex 'target extended-remote localhost:4444' -ex 'monitor reset halt'\n"},
  };
  for (const Case &c : cases) {
    const Result r = board(c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.commands) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
}

// A usage error is status 2, while a missing image is status 1. The ports 0 and 65536 lie just
// outside the range, and 33x starts with valid digits. Pasted into program {...}, the name with
// braces would close the Tcl word after "a" and make shutdown a command of its own.
TEST(BoardDryRun, RefusesWhatItCannotRunSafelyWithStatusTwo) {
  struct Case {
    const char *args;
    const char *says;
  } cases[] = {
      {"", "needs the action: flash or debug"},
      {"erase", "unknown action 'erase'"},
      {"flash debug", "one action only"},
      {"flash --x=1", "unknown option '--x'"},
      {"flash --image", "--image needs a value"},
      {"flash --image=", "--image needs a value"},
      {"flash --dry-run=yes", "--dry-run takes no value"},
      {"flash --dry-run --image 'a}; shutdown; {b.bin'", "holds a brace, a backslash or a control character"},
      {"flash --dry-run --image 'a\\b.bin'", "holds a brace"},
      {"debug --dry-run --port 0", "not a port number from 1 to 65535"},
      {"debug --dry-run --port 65536", "not a port number"},
      {"debug --dry-run --port 33x", "not a port number"},
  };
  for (const Case &c : cases) {
    const Result r = board(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find("board.sh --help"), std::string::npos) << c.args;
    // A refusal leaves standard output empty, so no half-built command can be taken for a usable
    // one.
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// Without --dry-run the script has to stop at the missing file, before it starts a tool.
TEST(BoardDryRun, AMissingImageIsNamedWithTheTargetThatBuildsIt) {
  for (const char *args : {"flash --image /nonexistent/vaivel.bin", "debug --elf /nonexistent/vaivel.elf"}) {
    const Result r = board(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("there is no image /nonexistent/vaivel."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("make firmware"), std::string::npos) << r.err;
  }
}

TEST(BoardDryRun, HelpAndVersionFollowTheConvention) {
  const Result help = board("--help");
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(help.out.rfind("usage: board.sh flash", 0), 0u) << help.out;
  const Result version = board("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("board.sh (vaivel) " VAIVEL_VERSION ", commit ", 0), 0u) << version.out;
}

// The probe and target configurations the commands name are OpenOCD's own:
// it reads them and stops before it looks for a probe.
TEST(BoardOpenOcd, ReadsTheConfigurationsTheCommandsName) {
  if (std::system("command -v openocd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openocd is not installed (make flash installs the Debian package openocd)";
  }
  const Result dry = board("flash --dry-run");
  const std::string line = dry.out.substr(0, dry.out.find(" -c "));
  // Stops here if the dry run printed something else, since the line is about to be executed.
  ASSERT_EQ(line.rfind("openocd -f ", 0), 0u) << dry.out;
  const Result r = run(line, "-c shutdown");
  EXPECT_EQ(r.status, 0) << r.err;
  // OpenOCD writes its log to standard error, even when it succeeds.
  EXPECT_NE(r.err.find("shutdown command invoked"), std::string::npos) << r.err;
}

}  // namespace
