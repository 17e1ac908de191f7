// SPDX-License-Identifier: MIT
#include "output.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "json.h"

namespace vaivel::world {

// Promotes the pending pattern to the shown one. The change is stamped pending_t, the moment the
// pattern began, not the moment it proved stable, so emit_ gets it later than events of the same
// time. A flicker that ends on the pattern already shown emits nothing.
void LedSettler::settle(int node, Panel &p) {
  if (p.pending.empty()) return;
  if (p.pending != p.shown) {
    p.shown = p.pending;
    emit_({p.pending_t, node, p.shown});
  }
  p.pending.clear();
}

void LedSettler::change(int node, Time t, const std::string &pattern) {
  Panel &p = panels_[node];
  // The old pattern must be judged before it is overwritten, since advance() may not have run
  // since it settled. With kLedSettle at 5 ms, a pattern set at 10 ms and replaced at 15 ms
  // counts; replaced at 14 ms it is dropped.
  if (!p.pending.empty() && t - p.pending_t >= kLedSettle) settle(node, p);
  p.pending_t = t;
  p.pending = pattern;
}

void LedSettler::advance(Time now) {
  for (auto &[node, p] : panels_) {
    if (!p.pending.empty() && now - p.pending_t >= kLedSettle) settle(node, p);
  }
}

void LedSettler::finish() {
  for (auto &[node, p] : panels_) settle(node, p);
}

std::string led_glyphs(const std::string &pattern) {
  std::string s;
  for (char c : pattern) s += c == '1' ? "\u25CF" : "\u25CB";
  return s;
}

// Lines sort by time, then node, then order of adding. The rising seq_ also makes each key unique,
// so emplace() cannot drop a second line of the same node and time.
void LivePrinter::add(Time t, int node, std::string text) {
  held_.emplace(std::make_tuple(t, node, seq_++), std::move(text));
}

void LivePrinter::event(const Observed &o) {
  if (options_.quiet) return;
  if (o.ev == EventKind::Console) {
    // The firmware starts its loop lines with CR LF: the empty lines this
    // makes are in the trace, not on the screen.
    if (o.text.empty()) return;
    if (!options_.all_consoles && !options_.consoles.count(o.node)) return;
    for (const auto &h : options_.hide) {
      if (o.text.find(h) != std::string::npos) return;
    }
    add(o.t, o.node, o.text);
  } else if (o.ev == EventKind::BeaconTx) {
    add(o.t, o.node, "beacon sent: " + o.deviceid);
  } else if (o.ev == EventKind::Stimulus) {
    add(o.t, o.node, "* " + o.what);
  } else if (o.ev == EventKind::StackOverflow) {
    add(o.t, o.node, "STACK OVERFLOW: task \"" + o.name + "\" (" + std::to_string(o.size) + " bytes)");
  } else if (o.ev == EventKind::Network) {
    // Node 0 is the key for network lines: it sorts ahead of higher node numbers at the same time,
    // and release() prints it as "net".
    add(o.t, 0, "* network: " + o.settings);
  }
}

void LivePrinter::leds(const LedChange &c) {
  if (options_.quiet) return;
  add(c.t, c.node, "LEDs " + led_glyphs(c.pattern));
}

void LivePrinter::release(Time t) {
  auto it = held_.begin();
  // The constructor that takes a sink leaves out_ null, so this branch must return before the code
  // that writes to and flushes out_.
  if (sink_) {
    for (; it != held_.end() && std::get<0>(it->first) <= t; ++it) {
      int node = std::get<1>(it->first);
      sink_("[" + format_stamp(std::get<0>(it->first)) + " " + (node == 0 ? "net" : "n" + std::to_string(node)) +
            "] " + printable(it->second));
    }
    held_.erase(held_.begin(), it);
    return;
  }
  for (; it != held_.end() && std::get<0>(it->first) <= t; ++it) {
    int node = std::get<1>(it->first);
    std::string who = node == 0 ? "net" : "n" + std::to_string(node);
    if (std::fprintf(out_, "[%s %s] %s\n", format_stamp(std::get<0>(it->first)).c_str(), who.c_str(),
                     printable(it->second).c_str()) < 0) {
      break;
    }
  }
  // Must be computed before the erase: afterwards begin() equals it and the result would be false
  // each time. A failed write breaks out of the loop above, so its line stays held.
  const bool printed = it != held_.begin();
  held_.erase(held_.begin(), it);
  if ((printed && std::fflush(out_) != 0) || std::ferror(out_)) {
    throw OutputError(std::string("writing the live output failed: ") + std::strerror(errno));
  }
}

Progress::Progress(bool enabled, Time duration)
    : enabled_(enabled && ::isatty(2)),
      duration_(duration),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void Progress::update(Time now) {
  if (!enabled_) return;
  auto wall = std::chrono::steady_clock::now();
  if (wall - start_ < std::chrono::seconds(2)) return;
  // After clear() shown_ is false, so the next update redraws at once instead of waiting out the
  // 250 ms.
  if (shown_ && wall - last_ < std::chrono::milliseconds(250)) return;
  last_ = wall;
  double secs = std::chrono::duration<double>(wall - start_).count();
  // Nanoseconds of virtual time over wall seconds: 6e9 ns reached after 3 s gives 2.0x.
  double speed = static_cast<double>(now) / 1e9 / secs;
  std::fprintf(stderr, "\r  virtual %s of %s   %.1fx real time ", format_stamp(now).c_str(),
               format_duration(duration_).c_str(), speed);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (!shown_) return;
  std::fprintf(stderr, "\r%70s\r", "");
  std::fflush(stderr);
  shown_ = false;
}

std::string trace_json(const Observed &o) {
  JsonObject j;
  j.num("t", o.t).num("node", o.node).str("ev", event_name(o.ev));
  switch (o.ev) {
    case EventKind::Packet:
      j.num("to", o.to).str("fate", fate_name(o.fate));
      if (o.fate == Fate::Delivered || o.fate == Fate::Duplicate) j.num("arrival", o.arrival);
      break;
    case EventKind::Network: j.str("settings", o.settings); break;
    default: o.write_fields(j); break;
  }
  return j.text();
}

TraceWriter::TraceWriter(const std::string &path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {}

void TraceWriter::event(const Observed &o) {
  out_ << trace_json(o) << '\n';
  if (!out_) {
    throw OutputError("writing the trace file '" + printable(path_) + "' failed (" + std::strerror(errno) +
                      "): the trace is incomplete");
  }
}

bool TraceWriter::close() {
  out_.flush();
  // Read after the flush, so buffered bytes that fail to reach the file count, and before close(),
  // whose own failure is checked below.
  bool good = static_cast<bool>(out_);
  out_.close();
  return good && static_cast<bool>(out_);
}

}  // namespace vaivel::world
