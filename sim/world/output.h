// SPDX-License-Identifier: MIT
// What a run shows while it goes: settled LED patterns, the live lines in
// virtual-time order, the progress line, and the JSON Lines trace.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "units.h"
#include "world.h"

namespace vaivel::world {

// The firmware switches its four LEDs one call at a time, so on the way from
// one state to the next the panel passes through in-between patterns for a
// few microseconds (more when a task is preempted in the middle). A pattern
// counts as shown once it has held for kLedSettle; the trace still has
// every change.
constexpr Time kLedSettle = 5 * kMs;

struct LedChange {
  Time t = 0;
  int node = 0;
  std::string pattern;
};

class LedSettler {
 public:
  explicit LedSettler(std::function<void(const LedChange &)> emit) : emit_(std::move(emit)) {}
  // A raw change of node `node`'s panel.
  void change(int node, Time t, const std::string &pattern);
  // Time has reached `now` on every node: patterns held long enough count.
  void advance(Time now);
  // The run has ended at `end`: what the panels show now counts.
  void finish();

 private:
  struct Panel {
    std::string shown = "0000";
    Time pending_t = 0;
    std::string pending;
  };
  void settle(int node, Panel &p);
  std::map<int, Panel> panels_;
  std::function<void(const LedChange &)> emit_;
};

// "●○○○" for "1000".
std::string led_glyphs(const std::string &pattern);

struct LiveOptions {
  bool quiet = false;
  std::vector<std::string> hide;  // console lines containing one of these are not printed
  bool all_consoles = true;       // else only the consoles of `consoles`
  std::set<int> consoles;
};

// The live output: console lines, LED changes, the broadcasts the modules
// send, stimuli and network changes, each as "[   12.345678 n1] text", in
// virtual-time order.
class LivePrinter {
 public:
  LivePrinter(std::FILE *out, LiveOptions options) : out_(out), options_(std::move(options)) {}
  // The same lines, each handed to `sink` (without its newline) instead of
  // being printed.
  LivePrinter(std::function<void(const std::string &)> sink, LiveOptions options)
      : out_(nullptr), sink_(std::move(sink)), options_(std::move(options)) {}
  void event(const Observed &o);
  void leds(const LedChange &c);
  // Prints every held line up to `t` (later LED changes cannot come before),
  // control bytes shown escaped. Throws OutputError when the output cannot
  // be written.
  void release(Time t);
  // Whether release(t) would print anything.
  bool pending_until(Time t) const { return !held_.empty() && std::get<0>(held_.begin()->first) <= t; }
  void finish() { release(~Time{0}); }

 private:
  void add(Time t, int node, std::string text);
  std::FILE *out_;
  std::function<void(const std::string &)> sink_;
  LiveOptions options_;
  std::map<std::tuple<Time, int, std::uint64_t>, std::string> held_;
  std::uint64_t seq_ = 0;
};

// The progress line on standard error: virtual time reached and the speed
// against real time, redrawn at most a few times a second and only once the
// run has taken a couple of seconds of wall time.
class Progress {
 public:
  Progress(bool enabled, Time duration);
  void update(Time now);
  // Takes the line off the terminal (before other output is printed).
  void clear();
  void finish() { clear(); }

 private:
  bool enabled_;
  bool shown_ = false;
  Time duration_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// An event's line in the trace, one JSON object: t (on the world's clock),
// node, ev, then the fields of its kind (a node's event: those of
// NodeEvent::to_json; a packet: to, fate and, when it arrives, arrival; a
// network change: settings).
std::string trace_json(const Observed &o);

// Output the run cannot do without could not be written (standard output,
// the trace: a closed pipe, a full disk): the run stops at once.
class OutputError : public WorldError {
 public:
  using WorldError::WorldError;
};

// The JSON Lines trace: one event an object, in global order.
class TraceWriter {
 public:
  explicit TraceWriter(const std::string &path);
  // Throws OutputError when the trace cannot be written.
  void event(const Observed &o);
  // Flushes and closes; false when any write failed (a full disk).
  bool close();
  bool ok() const { return static_cast<bool>(out_); }

 private:
  std::string path_;
  std::ofstream out_;
};

}  // namespace vaivel::world
