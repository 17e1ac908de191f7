// SPDX-License-Identifier: MIT
// The live panel: keys read from the terminal's bytes, the panel's own
// refusals, and vaivel-sim --live driven through a pseudo-terminal as a
// user would (tilt a node and see its LEDs change, pause, quit, every way
// out giving the terminal back). That the panel leaves the trace as it is
// without it is a row of output_options_test.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "live_panel.h"

using namespace vaivel;
using namespace vaivel::world;

namespace {

// ---------------------------------------------------------------- keys

struct KeyCase {
  const char *name;
  std::vector<std::string> reads;  // the bytes as successive reads bring them
  std::vector<PanelKey> keys;
  int node = 0;  // the node of a Pick among them
};

class PanelKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PanelKeys, BytesBecomeKeys) {
  const KeyCase &c = GetParam();
  PanelKeyReader reader;
  std::vector<PanelKey> keys;
  int node = 0;
  for (const std::string &r : c.reads) {
    for (const PanelInput &in : reader.feed(r)) {
      keys.push_back(in.key);
      if (in.key == PanelKey::Pick) node = in.node;
    }
  }
  EXPECT_EQ(keys, c.keys);
  EXPECT_EQ(node, c.node);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelKeys,
    ::testing::Values(
        KeyCase{"Letters", {"tspq"}, {PanelKey::Tilt, PanelKey::Silent, PanelKey::Pause, PanelKey::Quit}},
        KeyCase{"Digit", {"7"}, {PanelKey::Pick}, 7},
        KeyCase{"ZeroIsNoNode", {"0"}, {}},
        KeyCase{"Arrows", {"\x1b[A\x1b[B"}, {PanelKey::Up, PanelKey::Down}},
        KeyCase{"ApplicationModeArrow", {"\x1bOB"}, {PanelKey::Down}},
        KeyCase{"ArrowSplitOverReads", {"\x1b", "[", "A"}, {PanelKey::Up}},
        KeyCase{"ArrowWithModifier", {"\x1b[1;5B"}, {PanelKey::Down}},
        // The letters of an escape sequence are not keys of their own.
        KeyCase{"OtherSequenceIgnored", {"\x1b[2~", "\x1b[C"}, {}},
        KeyCase{"LoneEscapeThenKey", {"\x1b", "q"}, {PanelKey::Quit}},
        KeyCase{"CtrlC", {"\x03"}, {PanelKey::Interrupt}},
        KeyCase{"SpacePauses", {" "}, {PanelKey::Pause}},
        KeyCase{"ViKeys", {"jk"}, {PanelKey::Down, PanelKey::Up}},
        KeyCase{"OtherBytesIgnored", {"xyz\r\n\x1a"}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------- the panel alone

WorldConfig two_nodes() {
  WorldConfig c;
  c.nodes = {{1, "VVL", "", "", 0}, {2, "VVL", "", "", 0}};
  c.duration = 60 * kSec;
  return c;
}

// The columns a line takes on the terminal (one a UTF-8 character).
std::size_t columns(const std::string &s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(PanelFrame, NarrowTerminalCutsLinesWholeCharactersAtItsWidth) {
  WorldConfig c = two_nodes();
  LivePanel panel(nullptr, c, {});
  panel.leds({1000 * kMs, 1, "1010"});
  Observed tx;
  tx.t = 8 * kSec;
  tx.node = 1;
  tx.ev = EventKind::BeaconTx;
  tx.deviceid = "VVL01LED1<";
  panel.event(tx);
  for (int cols : {12, 23, 40}) {
    for (const std::string &line : panel.frame(12, cols, 9 * kSec, false)) {
      EXPECT_LE(columns(line), static_cast<std::size_t>(cols)) << line;
      // No character cut in the middle: the last byte is not a lead byte.
      if (!line.empty()) {
        EXPECT_NE(static_cast<unsigned char>(line.back()) & 0xC0, 0xC0) << line;
      }
    }
  }
  const auto wide = panel.frame(12, 200, 9 * kSec, false);
  const std::string all = [&] {
    std::string s;
    for (const auto &l : wide) s += l + "\n";
    return s;
  }();
  EXPECT_NE(all.find("n1    \u25CF\u25CB\u25CF\u25CB  VVL"), std::string::npos) << all;
  EXPECT_NE(all.find("8.000 VVL01LED1<"), std::string::npos) << all;
}

TEST(PanelFrame, ThePickedNodeStaysInViewOnAShortTerminal) {
  WorldConfig c;
  for (int n = 1; n <= 64; ++n) c.nodes.push_back({n, "VVL", "", "", 0});
  LivePanel panel(nullptr, c, {});
  World world(c);
  // Digits pick nodes 1 to 9; the arrows go on from there, and stop at the
  // first and the last node.
  const struct {
    PanelKey key;
    int presses;
    int picked;
  } steps[] = {{PanelKey::Down, 39, 40}, {PanelKey::Down, 100, 64}, {PanelKey::Up, 100, 1}, {PanelKey::Down, 8, 9}};
  for (const auto &s : steps) {
    for (int i = 0; i < s.presses; ++i) panel.handle(world, {s.key});
    ASSERT_EQ(panel.selected(), s.picked);
    std::string seen;
    for (const auto &l : panel.frame(16, 100, 0, false)) seen += l + "\n";
    EXPECT_NE(seen.find(" > n" + std::to_string(s.picked) + " "), std::string::npos) << seen;
  }
}

TEST(PanelKeysOnTheRun, ATiltThatWouldMeetTheScenariosIsRefusedNamingItsLine) {
  WorldConfig c = two_nodes();
  Action tilt;
  tilt.at = 1 * kSec;
  tilt.line = 7;
  tilt.kind = ActionKind::Tilt;
  tilt.nodes = {2};
  tilt.hold = 1500 * kMs;
  c.timeline = {tilt};
  LivePanel panel(nullptr, c, {});
  World world(c);
  panel.handle(world, {PanelKey::Pick, 2});
  panel.handle(world, {PanelKey::Tilt});
  EXPECT_NE(panel.message().find("no tilt"), std::string::npos) << panel.message();
  EXPECT_NE(panel.message().find("line 7"), std::string::npos) << panel.message();
  // A tilt the scenario is giving (its stimulus seen) is not overlapped either.
  Observed on;
  on.t = 1 * kSec;
  on.node = 1;
  on.ev = EventKind::Stimulus;
  on.what = "tilt x 0.5g for 1.5s";
  panel.event(on);
  panel.handle(world, {PanelKey::Pick, 1});
  panel.handle(world, {PanelKey::Tilt});
  EXPECT_NE(panel.message().find("tilted by the scenario"), std::string::npos) << panel.message();
}

// ------------------------------------------------ vaivel-sim on a terminal

std::string temp(const std::string &name) { return ::testing::TempDir() + std::to_string(::getpid()) + "-" + name; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string strip_escapes(const std::string &s) {
  static const std::regex csi("\x1b\\[[0-9;?]*[A-Za-z]");
  return std::regex_replace(s, csi, "");
}

// vaivel-sim on a pseudo-terminal of 40 rows and 120 columns.
class PtyRun {
 public:
  explicit PtyRun(std::vector<std::string> args, const std::string &stdout_file = "") {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      const rlimit no_core{0, 0};  // a case that ends the program by a fatal signal leaves no core file
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (!stdout_file.empty()) {
        const int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
      }
      std::vector<char *> argv{const_cast<char *>(VAIVEL_SIM_COMMAND)};
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VAIVEL_SIM_COMMAND, argv.data());
      ::_exit(127);
    }
  }
  ~PtyRun() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  void press(const std::string &keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads what the program writes for up to `ms`; false once it has closed
  // the terminal.
  bool pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The last whole panel drawn, as plain text lines.
  std::vector<std::string> screen() const {
    const std::size_t end = out_.rfind("\x1b[J");
    if (end == std::string::npos) return {};
    const std::size_t start = out_.rfind("\x1b[H", end);
    if (start == std::string::npos) return {};
    std::string text = strip_escapes(out_.substr(start, end - start));
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
      const std::size_t nl = text.find("\r\n", from);
      lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      if (nl == std::string::npos) break;
      from = nl + 2;
    }
    return lines;
  }

  // The virtual time the last panel shows.
  std::optional<double> virtual_time() const {
    const auto s = screen();
    std::smatch m;
    if (s.empty() || !std::regex_search(s[0], m, std::regex("virtual ([0-9.]+) s of"))) return std::nullopt;
    return std::stod(m[1]);
  }

  // Node `n`'s row of the last panel: its LEDs and whether it is picked.
  std::optional<std::pair<std::string, bool>> node_row(int n) const {
    const std::regex row("^( > |   )n" + std::to_string(n) + " +(\\S+) +VVL ");
    for (const std::string &l : screen()) {
      std::smatch m;
      if (std::regex_search(l, m, row)) return std::make_pair(m[2].str(), m[1].str() == " > ");
    }
    return std::nullopt;
  }

  // Node `n`'s whole row of the last panel.
  std::string row_text(int n) const {
    const std::regex row("^( > |   )n" + std::to_string(n) + " ");
    for (const std::string &l : screen()) {
      if (std::regex_search(l, row)) return l;
    }
    return "";
  }

  // Pumps until `done` holds (true) or `ms` have passed (false).
  template <class F>
  bool wait_for(F done, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end || !pump(50)) return done();
    }
    return true;
  }

  // Waits for the program to end (the terminal's output drained); its
  // wait status.
  int finish(int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const bool open = pump(50);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // The terminal's settings as the program left them, read on the
        // master side while the terminal still exists.
        ::tcgetattr(master_, &after_);
        pump(200);
        status_ = st;
        return st;
      }
      if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Closes the terminal (as when its window is closed); the program's
  // wait status once it has ended, -1 when it is still there after `ms`.
  int hang_up(int ms) {
    ::close(master_);
    master_ = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return status_ = st;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  const std::string &output() const { return out_; }
  const termios &settings_after() const { return after_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
  termios after_{};
};

std::string write_scenario(const std::string &name, const std::string &text) {
  const std::string path = temp(name);
  std::ofstream(path) << text;
  return path;
}

const char kTwoNodes[] =
    "nodes 2\n"
    "duration 120s\n"
    "network latency 2ms jitter 1ms\n";

// The panel's tilt key reaches the picked node as a scenario tilt would:
// its LEDs step on in the panel, the trace has the stimulus, the summary
// the change.
TEST(LivePanelOnATerminal, TheTiltKeyChangesThePickedNodesLeds) {
  const std::string scn = write_scenario("two.scn", kTwoNodes);
  const std::string trace = temp("tilt.jsonl");
  PtyRun run({"--live", "--speed", "4", "--trace", trace, scn});
  ASSERT_TRUE(run.started());
  // The tilt task takes its baseline in the first seconds after start-up.
  ASSERT_TRUE(run.wait_for([&] { return run.virtual_time().value_or(0) >= 5.0; })) << strip_escapes(run.output());
  const auto before = run.node_row(2);
  ASSERT_TRUE(before) << strip_escapes(run.output());
  EXPECT_FALSE(before->second);
  run.press("2");
  ASSERT_TRUE(run.wait_for([&] { return run.node_row(2) && run.node_row(2)->second; }));
  run.press("t");
  ASSERT_TRUE(run.wait_for([&] { return run.node_row(2) && run.node_row(2)->first != before->first; }))
      << "n2 still shows " << before->first;
  EXPECT_EQ(run.node_row(2)->first, "\u25CF\u25CB\u25CB\u25CB");  // state 1
  // n2 announces it, n1 follows.
  EXPECT_TRUE(run.wait_for([&] { return run.row_text(2).find("VVL01LED1<") != std::string::npos; }))
      << run.row_text(2);
  EXPECT_TRUE(run.wait_for([&] { return run.node_row(1) && run.node_row(1)->first == "\u25CF\u25CB\u25CB\u25CB"; }))
      << run.row_text(1);
  run.press("q");
  const int st = run.finish();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The summary on the normal screen, after the panel's screen is left.
  const std::string &out = run.output();
  const std::size_t left = out.rfind("\x1b[?1049l");
  ASSERT_NE(left, std::string::npos);
  const std::string after = out.substr(left);
  EXPECT_NE(after.find("quit from the live panel at"), std::string::npos) << after;
  EXPECT_NE(after.find("=== summary: 2 nodes"), std::string::npos) << after;
  EXPECT_TRUE(std::regex_search(after, std::regex("n2 -> state 1"))) << after;
  const std::string t = read_file(trace);
  EXPECT_TRUE(std::regex_search(t, std::regex(R"("node":2,"ev":"stimulus","what":"tilt x 0.5g for 1.5s")"))) << t.size();
}

TEST(LivePanelOnATerminal, PauseHoldsVirtualTime) {
  const std::string scn = write_scenario("two.scn", kTwoNodes);
  PtyRun run({"--live", "--speed", "2", scn});
  ASSERT_TRUE(run.wait_for([&] { return run.virtual_time().value_or(0) >= 1.0; })) << strip_escapes(run.output());
  run.press("p");
  ASSERT_TRUE(run.wait_for([&] { return !run.screen().empty() && run.screen()[0].find("PAUSED") != std::string::npos; }));
  const double held = *run.virtual_time();
  run.pump(1500);
  run.press("2");  // a key draws the panel again
  ASSERT_TRUE(run.wait_for([&] { return run.node_row(2) && run.node_row(2)->second; }));
  EXPECT_EQ(*run.virtual_time(), held);
  run.press("p");
  ASSERT_TRUE(run.wait_for([&] { return run.virtual_time().value_or(0) > held; }));
  run.press("q");
  const int st = run.finish();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A paused panel whose terminal goes away does not hold the run for ever.
TEST(LivePanelOnATerminal, APausedRunEndsWhenItsTerminalCloses) {
  PtyRun run({"--live", "--duration", "60s"});
  ASSERT_TRUE(run.wait_for([&] { return !run.screen().empty(); })) << strip_escapes(run.output());
  run.press("p");
  ASSERT_TRUE(run.wait_for([&] { return !run.screen().empty() && run.screen()[0].find("PAUSED") != std::string::npos; }));
  const int st = run.hang_up(30000);
  ASSERT_NE(st, -1) << "still running after its terminal closed";
  // SIGHUP interrupts it (129); where no hang-up signal comes, the panel
  // ends the run as with q.
  EXPECT_TRUE(WIFEXITED(st)) << st;
}

// Every way out gives the terminal back: the normal screen, the cursor,
// line input and echo.
struct ExitCase {
  const char *name;
  std::vector<std::string> args;
  const char *key;  // pressed once the panel shows (empty: none)
  std::vector<int> signals;  // sent, one right after the other, once the panel shows
  int status;                // the exit status, or (when `fatal`) the signal it ends by
  const char *says;          // on the normal screen afterwards
  bool fatal = false;
  int or_status = -1;        // another exit status that may come instead
};

class LivePanelExits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(LivePanelExits, TheTerminalIsGivenBack) {
  const ExitCase &c = GetParam();
  PtyRun run(c.args);
  ASSERT_TRUE(run.wait_for([&] { return !run.screen().empty(); })) << strip_escapes(run.output());
  if (*c.key) run.press(c.key);
  for (int sig : c.signals) run.signal(sig);
  const int st = run.finish();
  if (c.fatal) {
    ASSERT_TRUE(WIFSIGNALED(st)) << "ended with wait status " << st;
    EXPECT_EQ(WTERMSIG(st), c.status);
  } else {
    ASSERT_TRUE(WIFEXITED(st)) << "ended with wait status " << st;
    if (WEXITSTATUS(st) != c.or_status) {
      EXPECT_EQ(WEXITSTATUS(st), c.status);
    }
  }
  const std::string &out = run.output();
  const std::size_t entered = out.rfind("\x1b[?1049h");
  const std::size_t left = out.rfind("\x1b[?1049l");
  ASSERT_NE(entered, std::string::npos);
  ASSERT_NE(left, std::string::npos);
  EXPECT_GT(left, entered);
  EXPECT_NE(out.find("\x1b[?25h", entered), std::string::npos) << "the cursor stays hidden";
  EXPECT_NE(strip_escapes(out.substr(left)).find(c.says), std::string::npos) << strip_escapes(out.substr(left));
  const termios &t = run.settings_after();
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ISIG);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LivePanelExits,
    ::testing::Values(ExitCase{"QuitKey", {"--live", "--duration", "60s"}, "q", {}, 0, "=== summary: 1 node"},
                      ExitCase{"RunEnds", {"--live", "--speed", "20", "--duration", "2s"}, "", {}, 0,
                               "=== summary: 1 node"},
                      ExitCase{"CtrlC", {"--live", "--duration", "60s"}, "\x03", {}, 130, "interrupted"},
                      ExitCase{"Sigterm", {"--live", "--duration", "60s"}, "", {SIGTERM}, 143, "interrupted"},
                      ExitCase{"Sighup", {"--live", "--duration", "60s"}, "", {SIGHUP}, 129, "interrupted"},
                      // The second signal ends the process at once, from its
                      // handler (when both are pending, the handler that runs
                      // second is SIGINT's: 130).
                      ExitCase{"SecondSignal", {"--live", "--duration", "60s"}, "", {SIGINT, SIGTERM}, 143, "",
                               false, 130},
                      // A crash: the signal still ends the process, after the
                      // terminal is put back.
                      ExitCase{"Crash", {"--live", "--duration", "60s"}, "", {SIGSEGV}, SIGSEGV, "", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Nowhere to draw or nothing to read keys from: refused before anything runs.
TEST(LivePanelOnATerminal, RefusedWhenStandardInputOrOutputIsNoTerminal) {
  const std::string out = temp("notty.out"), err = temp("notty.err");
  const std::string cmd = std::string(VAIVEL_SIM_COMMAND) + " --live </dev/null >" + out + " 2>" + err;
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  EXPECT_NE(read_file(err).find("--live: standard input is not a terminal"), std::string::npos) << read_file(err);

  const std::string file = temp("notty-stdout.out");
  PtyRun run({"--live"}, file);
  const int st = run.finish();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  EXPECT_NE(run.output().find("--live: standard output is not a terminal"), std::string::npos) << run.output();
  EXPECT_EQ(read_file(file), "");  // no escape sequences in the file
}

}  // namespace
