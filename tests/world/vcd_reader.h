// SPDX-License-Identifier: MIT
// A small reader of Value Change Dumps for the tests: the variables of each
// scope and every value change, and a UART decoder that reads bytes off a
// 1-bit line the way a logic analyser does (a falling edge starts a frame,
// each bit sampled in its middle).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaivel::world::testing {

struct VcdChange {
  std::uint64_t t;
  std::string value;  // "0", "1", "x", "b101", "r1.65"
};

struct VcdVar {
  std::string type;  // "wire", "reg", "real"
  int width = 0;
  std::string id;
  std::vector<VcdChange> changes;  // in time order
};

struct VcdFile {
  std::string timescale;
  std::vector<std::string> comments;  // every $comment, header and body
  std::map<std::string, VcdVar> vars;  // by "scope.name"
  std::uint64_t end = 0;               // the last time stamp

  const VcdVar &var(const std::string &name) const {
    auto it = vars.find(name);
    if (it == vars.end()) throw std::runtime_error("no variable " + name + " in the dump");
    return it->second;
  }
  // The value of `name` at time `t` (after the changes at t); empty before
  // its first change.
  std::string at(const std::string &name, std::uint64_t t) const {
    std::string v;
    for (const VcdChange &c : var(name).changes) {
      if (c.t > t) break;
      v = c.value;
    }
    return v;
  }
};

// Reads the dump at `path`; throws std::runtime_error saying what is wrong
// (an unknown identifier, time going back, a keyword not closed).
inline VcdFile read_vcd(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  VcdFile f;
  std::map<std::string, std::string> by_id;  // id -> scope.name
  std::vector<std::string> scopes;
  std::string word;
  bool definitions = true;
  std::uint64_t now = 0;
  bool timed = false;
  auto until_end = [&](std::vector<std::string> &words) {
    std::string w;
    while (in >> w) {
      if (w == "$end") return;
      words.push_back(w);
    }
    throw std::runtime_error("a keyword without its $end");
  };
  auto change = [&](const std::string &id, const std::string &value) {
    auto it = by_id.find(id);
    if (it == by_id.end()) throw std::runtime_error("a change of the unknown identifier '" + id + "'");
    f.vars[it->second].changes.push_back({now, value});
  };
  while (in >> word) {
    if (word[0] == '$') {
      std::vector<std::string> words;
      if (word == "$dumpvars" || word == "$end") continue;  // value changes follow; the $end closing them
      until_end(words);
      std::string text;
      for (const auto &w : words) text += (text.empty() ? "" : " ") + w;
      if (word == "$timescale") {
        f.timescale = text;
      } else if (word == "$comment") {
        f.comments.push_back(text);
      } else if (word == "$scope") {
        if (words.size() != 2) throw std::runtime_error("a bad $scope");
        scopes.push_back(words[1]);
      } else if (word == "$upscope") {
        if (scopes.empty()) throw std::runtime_error("$upscope outside a scope");
        scopes.pop_back();
      } else if (word == "$var") {
        if (words.size() != 4 || scopes.empty()) throw std::runtime_error("a bad $var: " + text);
        const std::string name = scopes.back() + "." + words[3];
        if (by_id.count(words[2]) || f.vars.count(name)) throw std::runtime_error("declared twice: " + text);
        by_id[words[2]] = name;
        f.vars[name] = VcdVar{words[0], std::stoi(words[1]), words[2], {}};
      } else if (word == "$enddefinitions") {
        if (!scopes.empty()) throw std::runtime_error("a scope left open");
        definitions = false;
      }
      continue;
    }
    if (definitions) throw std::runtime_error("a value change before $enddefinitions: " + word);
    if (word[0] == '#') {
      const std::uint64_t t = std::stoull(word.substr(1));
      if (timed && t <= now) throw std::runtime_error("time stamps not increasing at " + word);
      now = t;
      timed = true;
      f.end = t;
    } else if (word[0] == 'b' || word[0] == 'r') {
      std::string id;
      if (!(in >> id)) throw std::runtime_error("a value without its identifier");
      change(id, word);
    } else {
      change(word.substr(1), word.substr(0, 1));
    }
  }
  return f;
}

struct UartFormat {
  double baud = 115200;
  int data_bits = 8;
  char parity = 'N';  // 'N', 'E', 'O'
  double stop_bits = 1;
};

struct UartByte {
  std::uint64_t t;  // its start edge
  std::uint8_t byte;
  bool framing_error = false, parity_error = false;
};

// The bytes on a 1-bit line (its changes as read_vcd gives them).
inline std::vector<UartByte> decode_uart(const VcdVar &line, const UartFormat &fmt) {
  const double bit = 1e9 / fmt.baud;
  // The level at t: the last change at or before it (idle high before any).
  auto level_at = [&](double t) {
    auto it = std::upper_bound(line.changes.begin(), line.changes.end(), t,
                               [](double v, const VcdChange &c) { return v < static_cast<double>(c.t); });
    return it == line.changes.begin() || (it - 1)->value[0] == '1';
  };
  std::vector<UartByte> out;
  double busy_until = -1;
  char before = '1';
  for (const VcdChange &c : line.changes) {
    const char now = c.value[0];
    const bool falling = before == '1' && now == '0';
    before = now;
    if (!falling || static_cast<double>(c.t) < busy_until) continue;
    const double t0 = static_cast<double>(c.t);
    UartByte b{c.t, 0};
    if (level_at(t0 + 0.5 * bit)) continue;  // a glitch, not a start bit
    int ones = 0;
    for (int i = 0; i < fmt.data_bits; ++i) {
      if (level_at(t0 + (1.5 + i) * bit)) {
        b.byte = static_cast<std::uint8_t>(b.byte | (1u << i));
        ++ones;
      }
    }
    int k = 1 + fmt.data_bits;
    if (fmt.parity != 'N') {
      const bool p = level_at(t0 + (k + 0.5) * bit);
      const bool odd = ((ones + (p ? 1 : 0)) & 1) != 0;
      b.parity_error = fmt.parity == 'E' ? odd : !odd;
      ++k;
    }
    b.framing_error = !level_at(t0 + (k + 0.5) * bit);
    out.push_back(b);
    busy_until = t0 + (k + 0.5) * bit;
  }
  return out;
}

// The text of bytes split into lines at CR LF (a last line without one
// kept).
inline std::vector<std::string> text_lines(const std::vector<UartByte> &bytes) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;
  for (const UartByte &b : bytes) {
    open = true;
    if (b.byte == '\n' && !cur.empty() && cur.back() == '\r') {
      cur.pop_back();
      lines.push_back(cur);
      cur.clear();
      open = false;
      continue;
    }
    cur += static_cast<char>(b.byte);
  }
  if (open && !cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace vaivel::world::testing
