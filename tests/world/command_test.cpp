// SPDX-License-Identifier: MIT
// vaivel-sim as the user runs it: options, errors and their exit status,
// expectations, the live output's form, and the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A status of -1 means that no exit code was obtained, so it can match none of the statuses the
// tests expect.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string and no error, so an expectation of "" does
// not tell a missing file from an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Test cases run as processes of their own, at once: every file is theirs.
std::string temp(const std::string &name) { return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name; }

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before a simulator is started on it. A second call with the same name replaces the text.
std::string write_scenario(const std::string &name, const std::string &text) {
  std::string path = temp(name);
  std::ofstream(path) << text;
  return path;
}

// The arguments go to the shell unquoted, so one string can carry several options and the shell
// splits them. Each call overwrites the same two files, which is why both are read into the result
// before returning.
Result sim(const std::string &args) {
  std::string out = temp("sim.out"), err = temp("sim.err");
  std::string cmd = std::string(VAIVEL_SIM_COMMAND) + " " + args + " >" + out + " 2>" + err;
  int rc = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Many nodes need two descriptors each: the run raises its soft limit on
// open files, and says what to do when the hard limit is too low.
TEST(Command, OpenFileLimitIsRaisedForManyNodesOrTheRunSaysWhy) {
  // Both limits are below the 60 descriptors that 30 nodes take at two each. The first case lowers
  // only the soft limit and leaves room to raise it; the second lowers the soft limit before the
  // hard one, since a soft limit may not exceed the hard one.
  struct Case {
    const char *limits;
    int status;
    const char *says;
  } cases[] = {
      {"ulimit -S -n 40", 0, "expectations"},
      {"ulimit -S -n 40; ulimit -H -n 40", 3, "need 124 open files, and the hard limit is 40"},
  };
  // The expectation's window closes at 150 ms, inside the 200 ms run, so it is decided before the
  // end.
  const std::string scenario = write_scenario("limits.scn", "at 100ms expect agree within 50ms\n");
  for (const auto &c : cases) {
    const std::string out = temp("limits.out"), err = temp("limits.err");
    // The limits are set in a child shell so that they do not stay with the test process, and exec
    // makes the status read below the simulator's own. The redirections stand outside the quotes,
    // so the outer shell opens those files before the limits apply.
    const std::string cmd = std::string("sh -c '") + c.limits + "; exec " + VAIVEL_SIM_COMMAND +
                            " --quiet --nodes 30 --duration 200ms " + scenario + "' >" + out + " 2>" + err;
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << c.limits;
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.limits << ": " << read_file(err);
    EXPECT_NE((read_file(out) + read_file(err)).find(c.says), std::string::npos) << c.limits << ": " << read_file(err);
  }
}

TEST(Command, HelpListsTheOptions) {
  Result r = sim("--help");
  EXPECT_EQ(r.status, 0);
  for (const char *o : {"--duration", "--seed", "--trace", "--realtime", "--quiet", "--nodes", "--hide", "--console",
                        "--help"}) {
    EXPECT_NE(r.out.find(o), std::string::npos) << o;
  }
  // Every statement of the scenario language, and every exit status.
  for (const char *w : {"duration ", "seed ", "nodes ", " group ", " boot ", "network latency", "jitter",
                        "network loss", "network duplicate", " tilt ", " accel ", " beacon ", " module ", "silent",
                        "deaf", "drop-set", "slow", "baud", "restart", "garbage", " reboot ", " partition ",
                        " heal", " leds ", " within ", " during ", " console \"", " link \"", " agree ", "0 all",
                        "1 one failed", "2 bad option", "3 the simulation failed", "130"}) {
    // The spaces around many of the words keep them from matching inside longer ones: " boot " is
    // not satisfied by "reboot ".
    EXPECT_NE(r.out.find(w), std::string::npos) << w;
  }
}

TEST(Command, BadOptionsExitWithStatusTwo) {
  // Each message is a part of the expected error text, not the whole. The node counts 0 and 1025
  // lie just outside the two ends of the accepted range, and 1.5 is refused as a duration because
  // it has no unit.
  struct Case {
    const char *args;
    const char *message;
  } cases[] = {
      {"--bogus", "unknown option '--bogus'"},
      {"--duration", "--duration needs"},
      {"--duration ten", "not a duration"},
      {"--seed -3", "not a whole number"},
      {"--nodes 0", "from 1 to 1024"},
      {"--nodes 1025", "from 1 to 1024"},
      {"a.scn b.scn", "one scenario file only"},
      {"/nonexistent.scn", "cannot read"},
      {"--trace /nonexistent/dir/t.jsonl", "cannot write"},
      {"--duration 0s", "longer than 0"},
      {"--duration 1.5", "not a duration"},
      {"--nodes 2 --console 1,3", "--console: node 3 does not exist (the run has 2 nodes)"},
      {"--console 1,", "not a node list"},
  };
  for (const auto &c : cases) {
    Result r = sim(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
  }
}

TEST(Command, BadScenarioLineIsNamedWithStatusTwo) {
  struct Case {
    const char *text;
    const char *where;
  } cases[] = {
      {"duration 5s\n# fine\nat 2s tilt 1 q 0.5g for 1s\n", ":3: "},
      {"duration 5s\nat 2s tilt 2 x 0.5g for 1s\n", ":2: node 2 does not exist"},
      {"nodes 2\nnode 2 group Q\n", ":2: unknown group 'Q'"},
      {"nodes 2\nnode 3 boot 1s\n", ":2: node 3 does not exist"},
      {"at 1s module 1 silent for 5s\n\nat 3s module 1 silent for 1s\n", ":3: 'module silent' on node 1"},
      {"at 1s module 1 deaf 3\n", ":1: the fault 'deaf' takes no parameter"},
  };
  for (const auto &c : cases) {
    std::string path = write_scenario("bad.scn", c.text);
    Result r = sim(path);
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_NE(r.err.find(path + c.where), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // nothing ran
  }
}

TEST(Command, OneNodeTiltAndBeaconWithLiveLines) {
  // The three windows close at 9 s, 12 s and 12 s, all within the 14 s run, so each expectation
  // can be decided.
  std::string path = write_scenario("one.scn", R"(duration 14s
seed 7
at 6s beacon "VVL01LED4<"
at 6s expect 1 leds 0001 within 3s
at 9s tilt 1 x 0.5g for 1.5s
at 9s expect 1 leds 0000 within 3s
at 9s expect 1 link "set o d VVL01LED5<" within 3s
)");
  Result r = sim(path);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[    2.001647 n1] INICIANDO SISTEMA\n"), std::string::npos) << r.out;
  // The lamps are an alternation and not a bracket class because each symbol takes several bytes
  // in UTF-8 and this regex works on single bytes: a class repeated four times would count bytes,
  // not lamps.
  std::regex led_line(R"(\[ {0,4}\d+\.\d{6} n1\] LEDs (●|○){4})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, led_line));
  EXPECT_NE(r.out.find("] LEDs ○○○●\n"), std::string::npos);  // the peer's state 4
  EXPECT_NE(r.out.find("] * beacon VVL01LED4<\n"), std::string::npos);
  EXPECT_NE(r.out.find("expectations: 3 of 3 met"), std::string::npos);
  // The same with --quiet: the summary only.
  Result q = sim("--quiet " + path);
  EXPECT_EQ(q.status, 0);
  // Live lines pad the time after the bracket, and at no more than 14 s the padding is never used
  // up, so "[ " would show up if one were printed.
  EXPECT_EQ(q.out.find("[ "), std::string::npos);
  EXPECT_NE(q.out.find("=== summary"), std::string::npos);
}

TEST(Command, FailedExpectationIsReportedWithStatusOne) {
  std::string path = write_scenario("fail.scn", "duration 8s\n\nat 5s expect 1 leds 0100 within 2s\n");
  Result r = sim("--quiet " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAILED line 3: at 5s expect 1 leds 0100 within 2s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("expectations: 0 of 1 met"), std::string::npos);
}

TEST(Command, OptionsWinOverTheScenario) {
  std::string path = write_scenario("opts.scn", "duration 30s\nnodes 1\n");
  std::string trace = temp("opts.jsonl");
  Result r = sim("--quiet --nodes 2 --duration 3s --trace " + trace + " " + path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 nodes, 3.000 s"), std::string::npos) << r.out;
  std::string t = read_file(trace);
  // An event of node 2 shows that the second node really ran, beyond what the summary's heading
  // says.
  EXPECT_NE(t.find("\"node\":2"), std::string::npos);
}

TEST(Command, TraceIsJsonLinesAndTheSameTwice) {
  std::string path = write_scenario("trace.scn", "duration 10s\nseed 9\nnodes 2\nat 4s tilt 1 z 0.6g for 1s\n");
  std::string a = temp("a.jsonl"), b = temp("b.jsonl");
  ASSERT_EQ(sim("--quiet --trace " + a + " " + path).status, 0);
  ASSERT_EQ(sim("--quiet --trace " + b + " " + path).status, 0);
  std::string ta = read_file(a);
  EXPECT_EQ(ta, read_file(b));
  std::istringstream lines(ta);
  std::string line;
  std::regex head(R"(^\{"t":\d+,"node":\d+,"ev":"[a-z_]+"[,}])");
  int n = 0;
  std::set<std::string> kinds;
  // Pairs compare by time first and then by node, which is exactly the order the trace must keep.
  std::pair<unsigned long long, int> last{0, 0};
  while (std::getline(lines, line)) {
    ++n;
    ASSERT_TRUE(std::regex_search(line, head)) << line;
    // In virtual-time order, ties in node order.
    std::pair<unsigned long long, int> key{std::stoull(line.substr(5)),
                                           std::stoi(line.substr(line.find("\"node\":") + 7))};
    // Equal keys are allowed, since one node may report several events at the same instant.
    EXPECT_LE(last, key) << line;
    last = key;
    ASSERT_EQ(line.back(), '}');
    // The offsets are the lengths of the key texts: 6 here, 7 for the node and 5 for the time at
    // the line's start. A line opening with {"t":4000,"node":2 gives the key (4000, 2).
    std::size_t k = line.find("\"ev\":\"") + 6;
    kinds.insert(line.substr(k, line.find('"', k) - k));
  }
  // Two empty traces would also be equal, so a minimum number of lines is needed for the
  // comparison to mean anything.
  EXPECT_GT(n, 50);
  for (const char *k : {"console", "leds", "uart", "uart_config", "module", "stimulus", "beacon_tx"}) {
    EXPECT_TRUE(kinds.count(k)) << k;
  }
}

// A trace that could not be written whole is a failure, not a success with
// a cut file.
TEST(Command, TraceWriteFailureIsAnError) {
  // This device opens normally and fails on writing, so the error comes during the run and gives
  // status 3, whereas a trace path that cannot be opened is a bad option with status 2.
  Result r = sim("--quiet --duration 5s --trace /dev/full");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("writing the trace file '/dev/full' failed"), std::string::npos) << r.err;
}

TEST(Command, StatementAfterTheRunsEndIsNoted) {
  std::string path = write_scenario("late.scn", "duration 30s\nat 2s tilt 1 x 1g for 1s\nat 20s tilt 1 y 1g for 1s\n");
  Result r = sim("--quiet --duration 5s " + path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(path + ":3: note: at 20.000 s is after the run's end (5.000 s)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(":2:"), std::string::npos) << r.err;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    // The program name in parentheses may itself hold spaces or parentheses, so parsing starts
    // after the last one: "42 (a b) S 17" yields state S and parent 17. A process that ended since
    // the listing reads as empty text and is skipped.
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

// Whoever receives this must wait for pid, and must check the size of nodes, which is below three
// if the processes did not come up in time.
struct Spawned {
  pid_t pid;
  std::vector<pid_t> nodes;
};

// vaivel-sim on a long run of three nodes, once its node processes are up.
Spawned spawn_long_run(const std::string &trace) {
  Spawned s{::fork(), {}};
  if (s.pid == 0) {
    ::setpgid(0, 0);  // a group of its own, as a shell's job
    std::freopen("/dev/null", "w", stdout);
    ::execl(VAIVEL_SIM_COMMAND, VAIVEL_SIM_COMMAND, "--quiet", "--nodes", "3", "--duration", "600min", "--trace",
            trace.c_str(), static_cast<char *>(nullptr));
    // Reached only if the exec failed. It leaves without running the exit handlers or flushing the
    // buffers copied from the test process.
    std::_Exit(127);
  }
  // Polls every 10 ms for about 5 s at most, then goes on with whatever was found.
  for (int i = 0; i < 500 && s.nodes.size() < 3; ++i) {
    ::usleep(10000);
    s.nodes = children_of(s.pid);
  }
  ::usleep(200000);  // well into the run
  return s;
}

// A zombie keeps its entry in /proc, so this is true only once the process has been reaped as well
// as ended.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Ctrl-C (to the whole process group, as a terminal sends it) and SIGTERM
// end the run between steps: the node processes are told to quit and
// reaped (no zombie, no orphan), the trace ends on a whole line, and the
// status says which signal.
TEST(Command, InterruptEndsAndReapsEveryNodeProcess) {
  // With group set, the node processes get the signal too; without it only the simulator does and
  // has to end them itself.
  struct Case {
    int sig;
    bool group;
  } cases[] = {{SIGINT, true}, {SIGTERM, false}, {SIGTERM, true}};
  for (const auto &c : cases) {
    std::string trace = temp("interrupt.jsonl");
    Spawned s = spawn_long_run(trace);
    // Having three children also proves that the simulator was started, and so that its process
    // group exists before a negative pid addresses it.
    ASSERT_EQ(s.nodes.size(), 3u);
    ::kill(c.group ? -s.pid : s.pid, c.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
    // The simulator must exit by itself and not die of the signal: SIGINT gives status 130 and
    // SIGTERM 143.
    ASSERT_TRUE(WIFEXITED(status)) << c.sig;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);
    for (pid_t n : s.nodes) EXPECT_TRUE(gone(n)) << "node process " << n << " is left after signal " << c.sig;
    std::string t = read_file(trace);
    // Stops here on an empty trace, where the subtraction below would wrap round.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.substr(t.size() - 2), "}\n");
  }
}

// A node process that crashes ends the run with status 3, a message naming
// the node and the signal, and no other node process left behind.
TEST(Command, CrashedNodeProcessEndsTheRunClearly) {
  std::string err = temp("crash.err");
  // Forked here and not through spawn_long_run because the error output has to be kept. No group
  // is needed, as only one process is signalled.
  Spawned s{::fork(), {}};
  if (s.pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    ::execl(VAIVEL_SIM_COMMAND, VAIVEL_SIM_COMMAND, "--quiet", "--nodes", "3", "--duration", "600min",
            static_cast<char *>(nullptr));
    std::_Exit(127);
  }
  for (int i = 0; i < 500 && s.nodes.size() < 3; ++i) {
    ::usleep(10000);
    s.nodes = children_of(s.pid);
  }
  ASSERT_EQ(s.nodes.size(), 3u);
  // Directory order is not pid order; sorting makes the victim the middle pid.
  std::sort(s.nodes.begin(), s.nodes.end());
  ::usleep(200000);
  // SIGKILL: a crash no handler (the sanitizers' among them) can turn into
  // an orderly exit.
  ::kill(s.nodes[1], SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::string e = read_file(err);
  // No node number is checked, so the test does not rely on pids following node order.
  EXPECT_NE(e.find("the simulation failed: node "), std::string::npos) << e;
  EXPECT_NE(e.find(" (killed by signal " + std::to_string(SIGKILL) + ", "), std::string::npos) << e;
  for (pid_t n : s.nodes) EXPECT_TRUE(gone(n)) << "node process " << n << " is left";
}

TEST(Command, ShippedScenariosMeetTheirExpectations) {
  for (const char *name : {"demo.scn", "one-node.scn"}) {
    Result r = sim(std::string("--quiet ") + VAIVEL_SCENARIOS + "/" + name);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    // Status 0 is not enough, since a run without expectations also ends with it; the summary must
    // report on them.
    EXPECT_NE(r.out.find("expectations: "), std::string::npos) << name;
  }
}

}  // namespace
