// A node under test and what it showed: every NodeEvent in order, with
// views on the console lines, the LED patterns and the commands the firmware
// sent to the Wi-Fi module.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chip/adc.h"
#include "node.h"

namespace vaivel::sim::testing {

struct Stamped {
  Time t;
  std::string text;
};

// Acceleration, in g, that puts the three outputs at the centres of the ADC
// counts given (on the +-1.5 g range), so that noise-free readings are exactly
// those counts.
inline void counts_to_g(double cx, double cy, double cz, double &x, double &y, double &z) {
  auto g = [](double c) { return (c * Adc::kVref / 4095.0 - 1.65) / 0.8; };
  x = g(cx);
  y = g(cy);
  z = g(cz);
}

class NodeUnderTest {
 public:
  explicit NodeUnderTest(Node::Options o = quiet()) : node_(o) {
    node_.on_event([this](const NodeEvent &e) { events_.push_back(e); });
  }

  // Noise-free outputs, so readings are exact.
  static Node::Options quiet() {
    Node::Options o;
    o.noise_mv = 0;
    return o;
  }

  Node &node() { return node_; }
  const std::vector<NodeEvent> &events() const { return events_; }

  RunResult run_until(Time t) {
    RunResult r = node_.run_until(t);
    EXPECT_EQ(r.reason, StopReason::TimeLimit) << r.where;
    return r;
  }

  // Puts the node at rest with its outputs at exact counts, from time 0.
  void rest_at_counts(double cx, double cy, double cz) {
    rest_[0] = cx;
    rest_[1] = cy;
    rest_[2] = cz;
    hold_counts(0, cx, cy, cz);
  }
  // From `at` on, the outputs read these counts.
  void hold_counts(Time at, double cx, double cy, double cz) {
    double x, y, z;
    counts_to_g(cx, cy, cz, x, y, z);
    node_.set_acceleration(at, x, y, z);
  }
  // From `at` on, the outputs read the rest counts moved by (dx, dy, dz).
  void offset_counts(Time at, double dx, double dy, double dz) {
    hold_counts(at, rest_[0] + dx, rest_[1] + dy, rest_[2] + dz);
  }

  std::vector<Stamped> console() const {
    std::vector<Stamped> out;
    for (const auto &e : events_)
      if (e.ev == EventKind::Console) out.push_back({e.t, e.text});
    return out;
  }
  std::vector<Stamped> leds() const {
    std::vector<Stamped> out;
    for (const auto &e : events_)
      if (e.ev == EventKind::Leds) out.push_back({e.t, e.pattern});
    return out;
  }
  std::vector<std::string> patterns() const {
    std::vector<std::string> out;
    for (const auto &s : leds()) out.push_back(s.text);
    return out;
  }
  // What the firmware sent to the module, cut into commands at CR ("$$$"
  // stands alone, empty lines are left out), each stamped with the time its
  // first byte went out.
  std::vector<Stamped> module_commands() const {
    std::vector<Stamped> out;
    std::string cur;
    Time start = 0;
    for (const auto &e : events_) {
      if (e.ev != EventKind::Uart || e.port != 0 || e.dir != "tx") continue;
      for (std::size_t i = 0; i < e.data.size(); ++i) {
        const char c = e.data[i];
        if (cur.empty() && c == '\n') continue;
        if (cur.empty()) start = e.t + static_cast<Time>(i) * kByteNs;
        if (c == '\r') {
          // An empty line only asks the module for its prompt.
          if (!cur.empty()) out.push_back({start, cur});
          cur.clear();
          continue;
        }
        cur += c;
        if (cur == "$$$") {
          out.push_back({start, cur});
          cur.clear();
        }
      }
    }
    if (!cur.empty()) out.push_back({start, cur});
    return out;
  }
  std::vector<std::string> command_texts() const {
    std::vector<std::string> out;
    for (const auto &s : module_commands()) out.push_back(s.text);
    return out;
  }
  // Console lines and module commands in one time line, commands marked
  // with "> ".
  std::vector<Stamped> timeline() const {
    std::vector<Stamped> out = console();
    for (auto c : module_commands()) {
      c.text = "> " + c.text;
      out.push_back(c);
    }
    std::stable_sort(out.begin(), out.end(), [](const Stamped &a, const Stamped &b) { return a.t < b.t; });
    return out;
  }
  // The first console line equal to `text` (kNever when none).
  Time first_line(const std::string &text) const {
    for (const auto &l : console())
      if (l.text == text) return l.t;
    return kNever;
  }
  std::size_t count_lines(const std::string &text) const {
    std::size_t n = 0;
    for (const auto &l : console()) n += l.text == text;
    return n;
  }

  // One 8N1 byte at 115200 baud.
  static constexpr Time kByteNs = 86806;

 private:
  Node node_;
  std::vector<NodeEvent> events_;
  double rest_[3] = {2048, 2048, 3040};
};

// The console lines of the three tasks (a loop line comes after an empty
// line: the firmware opens it with its own CR LF).
inline const std::string kLoopA = " (A) *** BUCLE TAREA G. ACELEROMETRO ***";
inline const std::string kLoopL = " (L) *** BUCLE TAREA G. LEDS ***";
inline const std::string kLoopW = " (W) *** BUCLE TAREA G. WIFLY ***";
inline const std::string kStartA = " +++++++++++++++ T A R E A vGestionAcelerometro ++++++++";
inline const std::string kStartL = " +++++++++++++++ T A R E A vGestionLeds ++++++++++++++++";
inline const std::string kStartW = " +++++++++++++++ T A R E A vGestionWifly +++++++++++++++";

}  // namespace vaivel::sim::testing
