// SPDX-License-Identifier: MIT
#include "vcd.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

namespace vaivel::world {

namespace {

// VCD identifiers: printable characters, shortest first; '#' and '$' are
// left out, as readers take a word starting with them for a time stamp or
// a keyword.
std::string var_id(std::size_t n) {
  // Built once, at the first call: the 94 characters from '!' to '~' less two leave 92.
  static const std::string kChars = [] {
    std::string c;
    for (char ch = '!'; ch <= '~'; ++ch) {
      if (ch != '#' && ch != '$') c += ch;
    }
    return c;
  }();
  std::string id;
  // Taking one off after each division makes longer identifiers follow on without gaps or repeats:
  // 91 gives "~", and 92 gives "!!" (index 0, then 92 / 92 - 1 = 0).
  do {
    id += kChars[n % kChars.size()];
    n /= kChars.size();
  } while (n-- > 0);
  return id;
}

// The firmware's tasks (by entry function) and the kernel's idle task, in
// the order they are created: numbers 1 to 4 on every node.
const char *kKnownTasks[] = {"vGestionWifly", "vGestionAcelerometro", "vGestionLeds", "IDLE"};

// The position is the index a Frame signal carries, so the order must match the numbering of the
// serial lines.
const char *kLineNames[sim::kSerialLines] = {"module_txd", "module_rxd", "console_txd"};
const char *kAxisNames[3] = {"accel_x", "accel_y", "accel_z"};

// The state a pattern of LED levels shows (LED1 first), or 0.
int led_state(const int (&leds)[4]) {
  // {0, 0, 1, 0} gives 3 and four dark LEDs give 5. Two lit LEDs, or one level still unknown (-1),
  // give 0.
  int lit = 0, which = 0;
  for (int i = 0; i < 4; ++i) {
    if (leds[i] < 0) return 0;
    if (leds[i] == 1) {
      ++lit;
      which = i + 1;
    }
  }
  if (lit == 0) return 5;
  return lit == 1 ? which : 0;
}

std::string binary(unsigned v) {
  std::string b;
  // The body runs at least once, so 0 becomes "b0" rather than a bare "b"; 5 becomes "b101".
  do {
    b.insert(b.begin(), static_cast<char>('0' + (v & 1u)));
    v >>= 1;
  } while (v != 0);
  return "b" + b;
}

// A comment's text cannot hold the word that ends it.
std::string comment_text(std::string s) {
  // The replacement holds no "$end" itself, so each pass removes one and the loop ends.
  for (std::size_t at; (at = s.find("$end")) != std::string::npos;) s.replace(at, 4, "$ end");
  for (char &c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return s;
}

}  // namespace

// Gathers the header in memory and writes it in one go. When the file cannot be opened, nodes_
// stays empty and file_ null, so later signals are ignored and close() returns false.
VcdWriter::VcdWriter(const std::string &path, const std::vector<NodeSetup> &nodes, const std::string &settings)
    : path_(path) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    error_ = "cannot write the waveform '" + path + "': " + std::strerror(errno);
    return;
  }
  std::string head;
  head += "$version vaivel-sim $end\n";
  head += "$comment " + comment_text(settings) +
          ". task numbers: 0 before the first task";
  for (std::size_t i = 0; i < std::size(kKnownTasks); ++i) {
    head += ", " + std::to_string(i + 1) + " " + kKnownTasks[i];
  }
  head += "; any other name gets the next number, said by a comment at its first switch $end\n";
  head += "$timescale 1ns $end\n";
  for (const NodeSetup &n : nodes) {
    NodeVars v;
    // Entering these names beforehand means their first switch adds no comment, and the next new
    // name gets number 5.
    for (std::size_t i = 0; i < std::size(kKnownTasks); ++i) v.tasks[kKnownTasks[i]] = static_cast<int>(i + 1);
    head += "$scope module node" + std::to_string(n.id) + " $end\n";
    // Adds the variable and its header line together, so the identifier declared is the one used
    // for its changes.
    auto declare = [&](const std::string &name, Type type, int width) {
      const std::uint32_t i = add_var(name, type, width);
      const char *kind = type == Type::Real ? "real" : type == Type::Vector ? "reg" : "wire";
      head += std::string("$var ") + kind + " " + std::to_string(type == Type::Real ? 64 : width) + " " +
              vars_[i].id + " " + name + " $end\n";
      return i;
    };
    for (int i = 0; i < 4; ++i) v.led[i] = declare("led" + std::to_string(i + 1), Type::Bit, 1);
    v.gsel = declare("gsel", Type::Bit, 1);
    for (int i = 0; i < sim::kSerialLines; ++i) v.line[i] = declare(kLineNames[i], Type::Bit, 1);
    for (int i = 0; i < 3; ++i) v.accel[i] = declare(kAxisNames[i], Type::Real, 64);
    v.led_state = declare("led_state", Type::Vector, 3);
    v.task = declare("task", Type::Vector, 8);
    head += "$upscope $end\n";
    nodes_[n.id] = std::move(v);
  }
  head += "$enddefinitions $end\n";
  // Everything unknown until its node powers up; no task has run yet.
  head += "#0\n$dumpvars\n";
  // An empty entry marks a variable without a starting value. The accelerations stay that way, as
  // a VCD real has no x, and the dump below skips them.
  last_.assign(vars_.size(), "");
  for (const auto &[id, v] : nodes_) {
    for (std::uint32_t i : v.led) last_[i] = "x";
    last_[v.gsel] = "x";
    for (std::uint32_t i : v.line) last_[i] = "x";
    last_[v.led_state] = "bx";
    last_[v.task] = "b0";
  }
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    if (last_[i].empty()) continue;
    // VCD joins a single bit to its identifier ("x!"), but needs a space after a vector or real.
    head += last_[i] + (vars_[i].type == Type::Bit ? "" : " ") + vars_[i].id + "\n";
  }
  head += "$end\n";
  // "#0" is already out and written_ is 0, so changes at time 0 follow without a second stamp.
  any_time_ = true;
  write(head);
}

VcdWriter::~VcdWriter() {
  // Changes still queued are dropped here; close() must be called to have them written.
  if (file_) std::fclose(file_);
}

std::uint32_t VcdWriter::add_var(const std::string &, Type type, int width) {
  // The identifier comes from the position in vars_, and that position is the handle used
  // everywhere else, so entries must not be moved or removed.
  vars_.push_back({var_id(vars_.size()), type, width});
  return static_cast<std::uint32_t>(vars_.size() - 1);
}

void VcdWriter::push(Time t, std::uint32_t var, std::string value) {
  // A priority queue does not keep equal elements in order; the running number makes changes of
  // one time come out as they were pushed.
  pending_.push(Change{t, order_++, var, std::move(value)});
}

// Turns a signal into queued changes and writes nothing itself. A frame queues edges that lie
// later than its start, and signals given afterwards may fall between them.
void VcdWriter::signal(const ObservedSignal &s) {
  auto it = nodes_.find(s.node);
  if (it == nodes_.end()) return;
  NodeVars &v = it->second;
  switch (s.kind) {
    case sim::SignalKind::Pin: {
      const char *level = s.level ? "1" : "0";
      if (s.index >= 6 && s.index <= 9) {
        const int led = s.index - 6;
        push(s.t, v.led[led], level);
        const int before = led_state(v.leds);
        v.leds[led] = s.level ? 1 : 0;
        const int now = led_state(v.leds);
        // Going from LED 1 to LED 2 passes through "bx" or 5, depending on which pin moves first.
        // If both move at the same time, write_until() keeps just the final state.
        if (now != before || before == 0) push(s.t, v.led_state, now == 0 ? "bx" : binary(static_cast<unsigned>(now)));
      } else if (s.index == 18) {
        push(s.t, v.gsel, level);
      }
      // The first pin levels come at power-up (node.h): from then on the
      // lines idle high until a frame is driven.
      if (!v.powered) {
        v.powered = true;
        for (std::uint32_t line : v.line) push(s.t, line, "1");
      }
      break;
    }
    case sim::SignalKind::Frame: {
      // The negated comparison refuses a NaN bit time too, which a plain <= 0 would let through.
      if (s.index >= sim::kSerialLines || !(s.bit_ns > 0) || s.end <= s.t) break;
      const std::uint32_t var = v.line[s.index];
      // Each bit time whose level differs from the one before it, from the
      // idle level; high again at the end.
      int level = 1;
      for (unsigned k = 0; k < 16; ++k) {
        // Each edge is rounded from the frame's start, so errors do not add up: with 8680.56 ns
        // per bit, edge 3 lies at 26042, whereas three rounded steps would give 26043.
        const Time at = s.t + static_cast<Time>(std::llround(k * s.bit_ns));
        if (at >= s.end) break;
        const int bit = (s.levels >> k) & 1u;
        if (bit != level) {
          push(at, var, bit ? "1" : "0");
          level = bit;
        }
      }
      if (level != 1) push(s.end, var, "1");
      break;
    }
    case sim::SignalKind::Analog: {
      if (s.index >= 3) break;
      char b[40];
      std::snprintf(b, sizeof b, "r%.9g", s.volts);
      push(s.t, v.accel[s.index], b);
      break;
    }
    case sim::SignalKind::TaskSwitch: {
      // emplace() leaves a known name's number alone; a new name gets the map's size before
      // insertion plus one.
      auto [known, added] = v.tasks.emplace(s.text, static_cast<int>(v.tasks.size()) + 1);
      if (added) {
        // Queued ahead of the value, so at the same time stamp the comment stands above the first
        // use of the number.
        push(s.t, kComment,
             "$comment node" + std::to_string(s.node) + " task " + std::to_string(known->second) + " = " +
                 comment_text(s.text) + " $end");
      }
      push(s.t, v.task, binary(static_cast<unsigned>(known->second & 0xFF)));
      break;
    }
  }
}

void VcdWriter::advance(Time upto) { write_until(upto, false); }

void VcdWriter::write_until(Time upto, bool all) {
  std::string out;
  // The comparison is strict because more changes at exactly upto may still arrive, and a time
  // stamp's changes must be settled together.
  while (!pending_.empty() && (all || pending_.top().t < upto)) {
    const Time t = pending_.top().t;
    // The changes of one time stamp: the last value of each variable counts.
    std::vector<Change> group;
    while (!pending_.empty() && pending_.top().t == t) {
      group.push_back(pending_.top());
      pending_.pop();
    }
    std::string lines;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const Change &c = group[i];
      if (c.var == kComment) {
        lines += c.value + "\n";
        continue;
      }
      bool later = false;
      for (std::size_t j = i + 1; j < group.size() && !later; ++j) later = group[j].var == c.var;
      // Drops a value that is replaced within the same stamp or equals the one already in the
      // file. A pulse of zero length therefore leaves no trace.
      if (later || last_[c.var] == c.value) continue;
      last_[c.var] = c.value;
      lines += c.value + (vars_[c.var].type == Type::Bit ? "" : " ") + vars_[c.var].id + "\n";
    }
    // With nothing left to say, no time stamp is written either.
    if (lines.empty()) continue;
    if (t != written_ || !any_time_) {
      out += "#" + std::to_string(t) + "\n";
      written_ = t;
      any_time_ = true;
    }
    out += lines;
    // Writing out beyond 64 KiB keeps the text held in memory small on a long run.
    if (out.size() > (1u << 16)) {
      write(out);
      out.clear();
    }
  }
  write(out);
}

void VcdWriter::write(const std::string &s) {
  if (!file_ || s.empty()) return;
  // The first failure is the one kept, as later ones are likely to follow from it.
  if (std::fwrite(s.data(), 1, s.size(), file_) != s.size() && error_.empty()) {
    error_ = "writing the waveform '" + path_ + "' failed: " + std::strerror(errno);
  }
}

bool VcdWriter::close(Time end) {
  if (!file_) return false;
  write_until(0, true);
  // A frame's last edge may lie beyond end, and time stamps must not go backwards, so the closing
  // stamp is left out then.
  if (end > written_) write("#" + std::to_string(end) + "\n");
  // Buffered data may reach the disk only now, so a full disk can first show up here.
  if (std::fclose(file_) != 0 && error_.empty()) {
    error_ = "writing the waveform '" + path_ + "' failed: " + std::strerror(errno);
  }
  file_ = nullptr;
  return error_.empty();
}

}  // namespace vaivel::world
