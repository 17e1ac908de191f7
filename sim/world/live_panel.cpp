// SPDX-License-Identifier: MIT
#include "live_panel.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "report.h"

namespace vaivel::world {

// ---------------------------------------------------------------- keys

std::vector<PanelInput> PanelKeyReader::feed(const std::string &bytes) {
  std::vector<PanelInput> out;
  for (unsigned char c : bytes) {
    if (escape_ == 1) {
      if (c == '[' || c == 'O') {
        escape_ = 2;
        continue;
      }
      escape_ = 0;  // a lone ESC: the byte after it counts on its own
    } else if (escape_ == 2) {
      // Parameters (digits, ';') come before the final byte.
      if ((c >= '0' && c <= '9') || c == ';') continue;
      escape_ = 0;
      if (c == 'A') out.push_back({PanelKey::Up});
      if (c == 'B') out.push_back({PanelKey::Down});
      continue;
    }
    switch (c) {
      case 0x1b: escape_ = 1; break;
      case 0x03: out.push_back({PanelKey::Interrupt}); break;
      case 'k': out.push_back({PanelKey::Up}); break;
      case 'j': out.push_back({PanelKey::Down}); break;
      case 't': case 'T': out.push_back({PanelKey::Tilt}); break;
      case 's': case 'S': out.push_back({PanelKey::Silent}); break;
      case 'p': case 'P': case ' ': out.push_back({PanelKey::Pause}); break;
      case 'q': case 'Q': out.push_back({PanelKey::Quit}); break;
      default:
        if (c >= '1' && c <= '9') out.push_back({PanelKey::Pick, c - '0'});
        break;
    }
  }
  return out;
}

// ------------------------------------------------------------ terminal

namespace {

// What restore_panel_terminal puts back; set while a panel holds the
// terminal. Plain globals: a signal handler reads them.
struct termios g_saved;
int g_in = -1, g_out = -1;
volatile std::sig_atomic_t g_held = 0;

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Signals that end the process where it stands: the terminal is put back,
// then the signal does what it would have done.
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_old_fatal[sizeof kFatal / sizeof kFatal[0]];

extern "C" void on_fatal_signal(int sig) {
  restore_panel_terminal();
  // SA_RESETHAND gave the default action back.
  ::raise(sig);
}

extern "C" void restore_at_exit() { restore_panel_terminal(); }

}  // namespace

void restore_panel_terminal() {
  if (!g_held) return;
  g_held = 0;
  ssize_t n = ::write(g_out, kLeave, sizeof kLeave - 1);
  (void)n;
  ::tcsetattr(g_in, TCSANOW, &g_saved);
}

PanelTerminal::PanelTerminal(int in, int out) : in_(in), out_(out) {
  if (!::isatty(in) || !::isatty(out)) {
    throw WorldError("the live panel needs a terminal on standard input and output");
  }
  if (g_held) throw WorldError("the terminal is already taken by a live panel");
  struct termios t;
  if (::tcgetattr(in, &t) != 0) throw WorldError(std::string("cannot read the terminal's settings: ") + std::strerror(errno));
  g_saved = t;
  g_in = in;
  g_out = out;
  // Keys one byte at a time, no echo; Ctrl-C and Ctrl-Z arrive as bytes
  // (Ctrl-C interrupts the run as usual, through the panel).
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  static bool at_exit = false;
  if (!at_exit) {
    std::atexit(restore_at_exit);
    at_exit = true;
  }
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (std::size_t i = 0; i < std::size(kFatal); ++i) ::sigaction(kFatal[i], &sa, &g_old_fatal[i]);
  if (::tcsetattr(in, TCSANOW, &t) != 0) {
    const int e = errno;
    for (std::size_t i = 0; i < std::size(kFatal); ++i) ::sigaction(kFatal[i], &g_old_fatal[i], nullptr);
    throw WorldError(std::string("cannot set the terminal up: ") + std::strerror(e));
  }
  g_held = 1;
  write(kEnter);
}

PanelTerminal::~PanelTerminal() { leave(); }

void PanelTerminal::leave() {
  if (!g_held) return;
  restore_panel_terminal();
  for (std::size_t i = 0; i < std::size(kFatal); ++i) ::sigaction(kFatal[i], &g_old_fatal[i], nullptr);
}

std::pair<int, int> PanelTerminal::size() const {
  struct winsize w {};
  if (::ioctl(out_, TIOCGWINSZ, &w) == 0 && w.ws_row > 0 && w.ws_col > 0) return {w.ws_row, w.ws_col};
  return {24, 80};
}

bool PanelTerminal::write(const std::string &text) const {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string PanelTerminal::read(int timeout_ms) {
  if (gone_) return "";
  pollfd p{in_, POLLIN, 0};
  if (::poll(&p, 1, std::max(0, timeout_ms)) <= 0) return "";
  // End of input, an error other than an interruption, or a hang-up: the
  // terminal is gone (a hung-up terminal polls ready for ever).
  if (p.revents & POLLIN) {
    char buf[256];
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) gone_ = true;
  } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
    gone_ = true;
  }
  return "";
}

// --------------------------------------------------------------- panel

namespace {

// One line of the panel, cut at the terminal's width; attributes take no
// column.
class LineBuilder {
 public:
  LineBuilder(int cols, bool colour) : cols_(cols), colour_(colour) {}
  LineBuilder &text(const std::string &t) {
    for (std::size_t i = 0; i < t.size();) {
      // One column per UTF-8 character (its continuation bytes go with it).
      std::size_t len = 1;
      while (i + len < t.size() && (static_cast<unsigned char>(t[i + len]) & 0xC0) == 0x80) ++len;
      if (width_ >= cols_) break;
      s_.append(t, i, len);
      ++width_;
      i += len;
    }
    return *this;
  }
  LineBuilder &attr(const char *escape) {
    if (colour_) {
      s_ += escape;
      attrs_ = true;
    }
    return *this;
  }
  std::string done() {
    if (attrs_) s_ += "\x1b[0m";
    return s_;
  }

 private:
  int cols_;
  bool colour_;
  int width_ = 0;
  bool attrs_ = false;
  std::string s_;
};

// The LEDs' colours on the panel (LED 1 first): red, yellow, green, blue.
constexpr const char *kLedColour[] = {"\x1b[1;31m", "\x1b[1;33m", "\x1b[1;32m", "\x1b[1;34m"};

std::string seconds3(Time t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(t) / 1e9);
  return b;
}

std::string padded(std::string s, std::size_t width) {
  std::size_t cols = 0;
  for (unsigned char c : s) cols += (c & 0xC0) != 0x80;
  if (cols < width) s.append(width - cols, ' ');
  return s;
}

}  // namespace

LivePanel::LivePanel(PanelTerminal *terminal, const WorldConfig &config, LiveOptions options)
    : terminal_(terminal),
      config_(config),
      printer_(
          [this](const std::string &line) {
            log_.push_back(line);
            if (log_.size() > kLogLines) log_.pop_front();
            dirty_ = true;
          },
          std::move(options)) {
  for (const NodeSetup &n : config.nodes) {
    Row r;
    r.id = n.id;
    r.tag = n.tag;
    rows_.push_back(r);
  }
}

LivePanel::Row &LivePanel::row(int node) { return rows_.at(static_cast<std::size_t>(node - 1)); }

void LivePanel::event(const Observed &o) {
  printer_.event(o);
  if (o.node < 1 || static_cast<std::size_t>(o.node) > rows_.size()) return;
  Row &r = row(o.node);
  switch (o.ev) {
    case EventKind::Module: r.mode = o.mode; break;
    case EventKind::BeaconTx:
      r.sent = o.deviceid;
      r.sent_t = o.t;
      break;
    case EventKind::BeaconRx:
      r.received = o.deviceid;
      r.received_t = o.t;
      break;
    case EventKind::Stimulus:
      if (o.what.rfind("tilt ", 0) == 0) r.tilted = true;
      if (o.what == "rest") r.tilted = false;
      if (o.what == "module silent on") r.silent = true;
      if (o.what == "module silent off") r.silent = false;
      break;
    default: return;
  }
  dirty_ = true;
}

void LivePanel::leds(const LedChange &c) {
  printer_.leds(c);
  if (c.node < 1 || static_cast<std::size_t>(c.node) > rows_.size()) return;
  row(c.node).pattern = c.pattern;
  dirty_ = true;
}

void LivePanel::step(Time now) { printer_.release(now >= kLedSettle ? now - kLedSettle : 0); }

std::string LivePanel::tilt_refusal(int node, Time now) const {
  const Row &r = rows_.at(static_cast<std::size_t>(node - 1));
  if (r.tilt_until > now) return "n" + std::to_string(node) + " is tilted until " + seconds3(r.tilt_until) + " s";
  if (r.tilted) return "n" + std::to_string(node) + " is being tilted by the scenario";
  // A tilt of the scenario's, or an acceleration it sets, that would start
  // while this one holds: the two would undo each other.
  for (const Action &a : config_.timeline) {
    if (a.kind != ActionKind::Tilt && a.kind != ActionKind::Accel) continue;
    if (a.at < now || a.at > now + kTiltHold) continue;
    if (std::find(a.nodes.begin(), a.nodes.end(), node) == a.nodes.end()) continue;
    return "the scenario moves n" + std::to_string(node) + " at " + seconds3(a.at) + " s (line " +
           std::to_string(a.line) + ")";
  }
  return "";
}

void LivePanel::handle(World &world, const PanelInput &in) {
  const int count = static_cast<int>(rows_.size());
  const Time now = world.now();
  dirty_ = true;
  switch (in.key) {
    case PanelKey::Up: selected_ = std::max(1, selected_ - 1); break;
    case PanelKey::Down: selected_ = std::min(count, selected_ + 1); break;
    case PanelKey::Pick:
      if (in.node <= count) {
        selected_ = in.node;
      } else {
        message_ = "there is no node " + std::to_string(in.node);
      }
      break;
    case PanelKey::Tilt: {
      const std::string why = tilt_refusal(selected_, now);
      if (!why.empty()) {
        message_ = "no tilt: " + why;
        break;
      }
      Action a;
      a.kind = ActionKind::Tilt;
      a.nodes = {selected_};
      a.axis = kTiltAxis;
      a.value = kTiltG;
      a.hold = kTiltHold;
      world.stimulate(a);
      row(selected_).tilt_until = now + kTiltHold;
      message_ = "n" + std::to_string(selected_) + " tilted at " + seconds3(now) + " s";
      break;
    }
    case PanelKey::Silent: {
      Row &r = row(selected_);
      Action a;
      a.kind = ActionKind::ModuleFault;
      a.nodes = {selected_};
      a.name = "silent";
      a.on = !r.silent;
      world.stimulate(a);
      r.silent = a.on;
      message_ = "n" + std::to_string(selected_) + "'s module silent " + (a.on ? "on" : "off") + " at " +
                 seconds3(now) + " s";
      break;
    }
    case PanelKey::Pause:
      paused_ = !paused_;
      if (!paused_) {
        world.restart_pacing();
        resumed_ = true;
      }
      break;
    case PanelKey::Quit:
      world.end_now();
      quit_ = true;
      break;
    case PanelKey::Interrupt: {
      // Ctrl-C, which the panel's terminal mode delivers as a byte: the
      // usual interruption of the run. Without a handler the signal ends
      // the process at once, so the terminal is put back first.
      struct sigaction old {};
      ::sigaction(SIGINT, nullptr, &old);
      if (old.sa_handler == SIG_DFL) restore_panel_terminal();
      ::raise(SIGINT);
      break;
    }
  }
}

std::vector<std::string> LivePanel::frame(int rows, int cols, Time now, bool colour) const {
  std::vector<std::string> out;
  rows = std::max(rows, 6);
  cols = std::max(cols, 10);
  char head[200];
  std::snprintf(head, sizeof head, " vaivel-sim live   %zu node%s   virtual %s s of %s s   speed %gx   %s",
                rows_.size(), rows_.size() == 1 ? "" : "s", seconds3(now).c_str(),
                seconds3(config_.duration).c_str(), config_.speed, paused_ ? "PAUSED" : "running");
  out.push_back(LineBuilder(cols, colour).attr("\x1b[1m").text(head).done());
  out.push_back(LineBuilder(cols, colour)
                    .attr("\x1b[2m")
                    .text("   node  LEDs  group  state  module             beacon sent             beacon received")
                    .done());
  // The node rows that fit, the picked one among them.
  const int fixed = 5;  // the two lines above, the log's rule, message and keys
  const int room = std::max(1, std::min<int>(static_cast<int>(rows_.size()), rows - fixed - 1));
  int first = std::clamp(selected_ - room / 2, 1, std::max(1, static_cast<int>(rows_.size()) - room + 1));
  for (int n = first; n < first + room && n <= static_cast<int>(rows_.size()); ++n) {
    const Row &r = rows_[static_cast<std::size_t>(n - 1)];
    const bool picked = n == selected_;
    LineBuilder line(cols, colour);
    if (picked) line.attr("\x1b[7m");
    line.text(std::string(picked ? " > " : "   ") + padded("n" + std::to_string(n), 6));
    for (std::size_t i = 0; i < 4; ++i) {
      const bool lit = i < r.pattern.size() && r.pattern[i] == '1';
      line.attr(lit ? kLedColour[i] : "\x1b[22;39m").text(lit ? "\u25CF" : "\u25CB").attr("\x1b[22;39m");
    }
    const int state = pattern_state(r.pattern);
    std::string mode = r.mode + (r.silent ? ", silent" : "");
    line.text("  " + padded(r.tag, 7) + padded(state ? std::to_string(state) : "-", 7) + padded(mode, 19) +
              padded(r.sent.empty() ? "-" : seconds3(r.sent_t) + " " + r.sent, 24) +
              padded(r.received.empty() ? "-" : seconds3(r.received_t) + " " + r.received, 24));
    if (r.tilted) line.text(" tilted");
    if (r.halted) line.text(" HALTED");
    out.push_back(line.done());
  }
  out.push_back(LineBuilder(cols, colour).attr("\x1b[2m").text("--- the run's lines ---").done());
  const int log_rows = std::max(0, rows - static_cast<int>(out.size()) - 2);
  const std::size_t from = log_.size() > static_cast<std::size_t>(log_rows) ? log_.size() - log_rows : 0;
  for (std::size_t i = from; i < log_.size(); ++i) out.push_back(LineBuilder(cols, colour).text(log_[i]).done());
  while (static_cast<int>(out.size()) < rows - 2) out.emplace_back();
  out.push_back(LineBuilder(cols, colour).attr("\x1b[1m").text(" " + message_).done());
  out.push_back(LineBuilder(cols, colour)
                    .attr("\x1b[2m")
                    .text(" keys: 1-9 or up/down pick a node   t tilt   s module silent on/off   p pause   q quit")
                    .done());
  return out;
}

void LivePanel::draw(const World &world) {
  last_draw_ = std::chrono::steady_clock::now();
  dirty_ = false;
  if (!terminal_) return;
  const auto [rows, cols] = terminal_->size();
  // Each status of the nodes the world knows: a halted chip shows.
  for (const NodeStatus &s : world.status()) {
    if (s.halted && s.id >= 1 && static_cast<std::size_t>(s.id) <= rows_.size()) {
      rows_[static_cast<std::size_t>(s.id - 1)].halted = true;
    }
  }
  const std::vector<std::string> lines = frame(rows, cols, world.now(), true);
  std::string screen = "\x1b[H";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    screen += lines[i];
    screen += "\x1b[K";
    if (i + 1 < lines.size()) screen += "\r\n";
  }
  screen += "\x1b[J";
  terminal_->write(screen);
}

void LivePanel::between_steps(World &world, std::chrono::steady_clock::time_point due) {
  using namespace std::chrono;
  // At most this often while the run goes (a step is 100 ms of virtual
  // time; faster runs take several steps a frame); while paused, often
  // enough to follow a resized terminal.
  constexpr auto kFrame = milliseconds(50);
  constexpr auto kPausedFrame = milliseconds(250);
  int wait_ms = 0;
  for (;;) {
    if (terminal_) {
      for (const PanelInput &in : keys_.feed(terminal_->read(wait_ms))) {
        handle(world, in);
        if (quit_) break;
      }
      // Nobody is left to see the panel or to let a paused run go on: the
      // run ends where it stands, as with q, its trace and captures whole.
      if (terminal_->gone() && !quit_) handle(world, {PanelKey::Quit});
    }
    if (quit_ || world.stopping()) break;
    if (resumed_) {
      resumed_ = false;
      break;
    }
    const auto now = steady_clock::now();
    if (!paused_ && now >= due) break;
    if (dirty_ || now - last_draw_ >= (paused_ ? kPausedFrame : kFrame)) draw(world);
    if (!terminal_) {
      std::this_thread::sleep_until(due);
      break;
    }
    const auto wake = paused_ ? last_draw_ + kPausedFrame : std::min(due, last_draw_ + kFrame);
    wait_ms = static_cast<int>(std::max<std::int64_t>(1, duration_cast<milliseconds>(wake - now).count() + 1));
  }
  if (steady_clock::now() - last_draw_ >= kFrame) draw(world);
}

}  // namespace vaivel::world
