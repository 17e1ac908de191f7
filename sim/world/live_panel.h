// SPDX-License-Identifier: MIT
// The live panel (vaivel-sim --live): the run drawn on the terminal while it
// goes, paced to the wall clock (times a speed factor). One row per node
// (its four LEDs in colour as the live lines draw them, group, LED state,
// module mode, the last beacon sent and received), the run's live lines
// scrolling below, and keys that pick a node, tilt it, make its module
// silent and back, pause the run and quit.
//
// Plain ANSI: the alternate screen, the cursor hidden, the keyboard read
// byte by byte without echo. The terminal is put back on every way out: the
// panel's end, an error unwinding through it, exit(), a fatal signal (the
// handler restores and re-raises it) and vaivel-sim's second-signal exit
// (restore_panel_terminal, which is async-signal-safe).
//
// What the keys do reaches the nodes as the scenario's statements do, as
// stimuli at a step boundary (World::stimulate), so the trace shows them as
// the same `stimulus` events and still explains the run.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "world.h"

namespace vaivel::world {

enum class PanelKey { Up, Down, Pick, Tilt, Silent, Pause, Quit, Interrupt };

struct PanelInput {
  PanelKey key;
  int node = 0;  // Pick: the node of the digit
};

// Turns the bytes typed on the terminal into the panel's keys. An arrow's
// escape sequence may arrive split over several reads.
class PanelKeyReader {
 public:
  std::vector<PanelInput> feed(const std::string &bytes);

 private:
  int escape_ = 0;  // 0: none; 1: ESC seen; 2: ESC [ or ESC O seen
};

// The terminal in the panel's mode, for as long as the object lives.
class PanelTerminal {
 public:
  // Throws WorldError when `in` or `out` is not a terminal.
  PanelTerminal(int in, int out);
  ~PanelTerminal();
  PanelTerminal(const PanelTerminal &) = delete;
  PanelTerminal &operator=(const PanelTerminal &) = delete;

  // Back to the terminal as it was (the normal screen); idempotent.
  void leave();
  // Rows and columns (24 x 80 when the terminal does not say).
  std::pair<int, int> size() const;
  // Writes all of `text`; false when the terminal is gone.
  bool write(const std::string &text) const;
  // Waits up to `timeout_ms` for typed bytes; what was typed (empty on
  // time out or a signal, and once the terminal has hung up).
  std::string read(int timeout_ms);
  // The terminal has hung up (its window closed): no key will come.
  bool gone() const { return gone_; }

 private:
  int in_, out_;
  bool gone_ = false;
};

// Puts the terminal back as it was before the panel took it, when a panel
// holds it. Async-signal-safe: for a signal handler that ends the process.
void restore_panel_terminal();

class LivePanel : public StepControl {
 public:
  // The tilt a key gives the picked node.
  static constexpr char kTiltAxis = 'x';
  static constexpr double kTiltG = 0.5;
  static constexpr Time kTiltHold = 1500 * kMs;
  // The longest the run's lines are kept for the log.
  static constexpr std::size_t kLogLines = 2000;

  // `config` is the run's (nodes, duration, speed, timeline); `options`
  // filters the log's lines as the live output's. `terminal` may be null
  // (no drawing, no keys: the panel then only keeps its state).
  LivePanel(PanelTerminal *terminal, const WorldConfig &config, LiveOptions options);

  // Fed from the session as the live output is.
  void event(const Observed &o);
  void leds(const LedChange &c);
  void step(Time now);

  void between_steps(World &world, std::chrono::steady_clock::time_point due) override;

  // A key, as typed (public for tests of what the keys do).
  void handle(World &world, const PanelInput &in);

  // The whole panel as lines of text, each at most `cols` columns (the
  // LED glyphs coloured with ANSI attributes when `colour`).
  std::vector<std::string> frame(int rows, int cols, Time now, bool colour) const;

  int selected() const { return selected_; }
  bool paused() const { return paused_; }
  bool quit() const { return quit_; }
  const std::string &message() const { return message_; }

 private:
  struct Row {
    int id = 0;
    std::string tag;
    std::string pattern = "0000";
    std::string mode = "-";
    std::string sent, received;  // the last beacons' identifiers
    Time sent_t = 0, received_t = 0;
    bool tilted = false;
    bool silent = false;
    bool halted = false;
    Time tilt_until = 0;  // a tilt given by a key lasts until then
  };
  void draw(const World &world);
  Row &row(int node);
  // Why a tilt of `node` now would overlap another (empty when it would not).
  std::string tilt_refusal(int node, Time now) const;

  PanelTerminal *terminal_;
  const WorldConfig &config_;
  std::vector<Row> rows_;
  LivePrinter printer_;
  std::deque<std::string> log_;
  PanelKeyReader keys_;
  int selected_ = 1;
  bool paused_ = false;
  bool resumed_ = false;
  bool quit_ = false;
  bool dirty_ = true;
  std::string message_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace vaivel::world
