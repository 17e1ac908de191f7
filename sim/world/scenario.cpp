// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string_view>
#include <utility>

#include "module_faults.h"

namespace vaivel::world {

// what() gives the composed text (full_): the base keeps none of its own.
ScenarioError::ScenarioError(int line, const std::string &message)
    : std::runtime_error(std::string()), line_(line), message_(message) {
  compose();
}

void ScenarioError::set_origin(const std::string &origin) {
  origin_ = origin;
  compose();
}

// Messages quote the scenario's own words: its control bytes are shown
// escaped, never sent to the terminal as they are.
void ScenarioError::compose() {
  full_ = printable(origin_);
  if (line_ > 0) full_ += (full_.empty() ? "line " : ":") + std::to_string(line_);
  if (!full_.empty()) full_ += ": ";
  full_ += printable(message_);
}

namespace {

// One word of a line as the reader sees it: a view of the line itself, or,
// for a quoted text with escapes in it, of the text with them undone.
struct Token {
  std::string_view raw;   // in the line
  bool quoted = false;
  bool escaped = false;   // the word is `unescaped`, not `raw`
  std::string unescaped;  // kept from line to line (its storage is reused)
  std::string_view text() const { return escaped ? std::string_view(unescaped) : raw; }
};

// The words of one line into `words`, reusing the tokens already there (a
// scenario's lines are split into the same vector one after another);
// `count` says how many. False, with `why` set, refuses the line.
bool split_words_into(std::string_view line, int line_no, std::vector<Token> &words, std::size_t &count,
                      ScenarioRefusal &why) {
  count = 0;
  auto next_word = [&](bool quoted) -> Token & {
    if (count == words.size()) words.emplace_back();
    Token &w = words[count++];
    w.quoted = quoted;
    w.escaped = false;
    return w;
  };
  // What ends an unquoted word: a blank, a comment, a quote.
  static constexpr auto kEndsWord = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\t', '\r', '#', '"'}) t[c] = true;
    return t;
  }();
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      Token &w = next_word(true);
      const std::size_t from = ++i;
      bool closed = false;
      while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        if (q == '\\') {
          if (i >= line.size()) break;
          char e = line[i++];
          if (e != '"' && e != '\\') {
            why = {line_no, std::string("unknown escape \\") + e + " in a quoted text"};
            return false;
          }
          // The first escape: the text so far, then the rest byte by byte.
          if (!w.escaped) {
            w.escaped = true;
            w.unescaped.assign(line.substr(from, i - 2 - from));
          }
          q = e;
        }
        if (w.escaped) w.unescaped.push_back(q);
      }
      if (!closed) {
        why = {line_no, "a quoted text is not closed"};
        return false;
      }
      if (!w.escaped) w.raw = line.substr(from, i - 1 - from);
    } else {
      const std::size_t from = i;
      while (i < line.size() && !kEndsWord[static_cast<unsigned char>(line[i])]) ++i;
      next_word(false).raw = line.substr(from, i - from);
    }
  }
  return true;
}

}  // namespace

std::vector<Word> split_words(const std::string &line, int line_no) {
  std::vector<Token> tokens;
  std::size_t count = 0;
  ScenarioRefusal why;
  if (!split_words_into(line, line_no, tokens, count, why)) throw ScenarioError(why.line, why.message);
  std::vector<Word> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back({std::string(tokens[i].text()), tokens[i].quoted});
  return words;
}

namespace {

// Reads one statement's words left to right, with errors naming the line.
// What a word is called in a message (`what`, and `hint` after it) is put
// together only when the message is.
//
// A refusal is kept, not thrown: fail() keeps the first one and the
// statement then reads as if it had ended (done(); a word read after it is
// empty, a number 0), so the statement's function runs out without
// building anything that counts, and parse_scenario stops at that line.
// Code after a fail() must only not use what failed (an empty optional, a
// fault not found); what it does with the rest is thrown away.
class Reader {
 public:
  Reader(const std::vector<Token> &words, std::size_t count, int line) : words_(words), count_(count), line_(line) {}

  bool done() const { return failed_ || pos_ >= count_; }
  int line() const { return line_; }
  bool failed() const { return failed_; }
  // The first refusal of the statement (later ones follow from it).
  void fail(std::string message) {
    if (failed_) return;
    failed_ = true;
    message_ = std::move(message);
  }
  std::string &message() { return message_; }

  std::string_view peek() const { return done() ? std::string_view{} : words_[pos_].text(); }
  bool next_is_plain() const { return !done() && !words_[pos_].quoted; }
  bool peek_is(std::string_view word) const { return !done() && !words_[pos_].quoted && peek() == word; }
  bool accept(std::string_view word) {
    if (!peek_is(word)) return false;
    ++pos_;
    return true;
  }
  void expect_word(std::string_view word) {
    if (!failed_ && !accept(word)) fail("expected '" + std::string(word) + "'" + found());
  }
  // A word is handed out as a view of the line (valid while the line is read).
  std::string_view word(std::string_view what, std::string_view hint = {}) {
    if (failed_) return {};
    if (done() || words_[pos_].quoted) {
      fail(expected(what, hint));
      return {};
    }
    return words_[pos_++].text();
  }
  std::string_view quoted(std::string_view what) {
    if (failed_) return {};
    if (done() || !words_[pos_].quoted) {
      fail(expected(what, " in double quotes"));
      return {};
    }
    return words_[pos_++].text();
  }
  Time duration(std::string_view what) {
    const std::string_view w = word(what, " (a duration such as 1.5s or 250ms)");
    if (failed_) return 0;
    auto d = parse_duration(w);
    if (!d) {
      fail("'" + std::string(w) + "' is not a duration (a number and one of ns, us, ms, s, min)");
      return 0;
    }
    return *d;
  }
  double percent(std::string_view what) {
    const std::string_view w = word(what, " (a percentage such as 30%)");
    if (failed_) return 0;
    auto p = parse_with_suffix(w, "%");
    if (!p || *p < 0 || *p > 100) {
      fail("'" + std::string(w) + "' is not a percentage from 0% to 100%");
      return 0;
    }
    return *p / 100.0;
  }
  std::uint64_t count(std::string_view what) {
    const std::string_view w = word(what);
    if (failed_) return 0;
    auto n = parse_count(w);
    if (!n) {
      fail("'" + std::string(w) + "' is not a whole number");
      return 0;
    }
    return *n;
  }
  double g_value(std::string_view what) {
    const std::string_view w = word(what, " (an acceleration such as 0.5g)");
    if (failed_) return 0;
    auto g = parse_with_suffix(w, "g");
    if (!g) g = parse_number(w);
    if (!g) {
      fail("'" + std::string(w) + "' is not an acceleration in g");
      return 0;
    }
    if (*g < -kMaxAccelerationG || *g > kMaxAccelerationG) {
      fail("'" + std::string(w) + "' is not an acceleration from -100g to 100g");
      return 0;
    }
    return *g;
  }
  // One node, a comma list of nodes, or `all`. The items are what lies
  // between commas, the last one ending at a comma or the word's end (so
  // a comma at the end adds no item).
  void nodes(std::vector<int> &out, bool &all) {
    const std::string_view w = word("a node (a number, a list such as 1,3, or all)");
    if (failed_) return;
    if (w == "all") {
      all = true;
      return;
    }
    const std::string_view list = w;
    std::size_t from = 0;
    while (from < list.size()) {
      std::size_t comma = list.find(',', from);
      if (comma == std::string_view::npos) comma = list.size();
      auto n = parse_count(list.substr(from, comma - from));
      if (!n || *n == 0 || *n > 1000) {
        fail("'" + std::string(w) + "' is not a node number (1, 2, ...), a list or all");
        return;
      }
      out.push_back(static_cast<int>(*n));
      from = comma + 1;
    }
    if (out.empty()) fail("'" + std::string(w) + "' names no node");
  }
  void end() {
    if (!done()) fail("unexpected '" + std::string(peek()) + "' at the end of the statement");
  }


 private:
  std::string found() const { return done() ? " at the end of the line" : ", found '" + std::string(peek()) + "'"; }
  std::string expected(std::string_view what, std::string_view hint) const {
    std::string m = "expected ";
    m.append(what).append(hint);
    return m + found();
  }

  const std::vector<Token> &words_;
  std::size_t count_;
  std::size_t pos_ = 0;
  int line_;
  bool failed_ = false;
  std::string message_;
};

// A line without the blanks around it (an expectation's text in reports).
std::string_view trimmed(std::string_view line) {
  std::size_t b = line.find_first_not_of(" \t");
  std::size_t e = line.find_last_not_of(" \t\r");
  return b == std::string_view::npos ? std::string_view{} : line.substr(b, e - b + 1);
}

void parse_network(Reader &r, Scenario &s, std::optional<Time> at) {
  Action a;
  a.line = r.line();
  a.at = at.value_or(0);
  if (r.accept("latency")) {
    a.kind = ActionKind::NetLatency;
    a.latency = r.duration("the latency");
    // A latency statement says the whole delay: without "jitter", none.
    a.jitter = 0;
    if (r.accept("jitter")) a.jitter = r.duration("the jitter");
    if (!r.failed() && a.latency < kMinLatency) {
      r.fail("a latency below " + format_duration(kMinLatency) + " is not supported");
    }
  } else if (r.accept("loss")) {
    a.kind = ActionKind::NetLoss;
    a.value = r.percent("the loss");
  } else if (r.accept("duplicate")) {
    a.kind = ActionKind::NetDuplicate;
    a.value = r.percent("the duplication rate");
  } else {
    r.fail("expected 'latency', 'loss' or 'duplicate' after 'network'");
  }
  r.end();
  if (r.failed()) return;
  if (at) {
    s.actions.push_back(std::move(a));
    return;
  }
  switch (a.kind) {
    case ActionKind::NetLatency:
      s.network.latency = a.latency;
      s.network.jitter = a.jitter;
      break;
    case ActionKind::NetLoss: s.network.loss = a.value; break;
    default: s.network.duplicate = a.value; break;
  }
}

void parse_expect(Reader &r, Scenario &s, Time at, std::string_view source) {
  Expectation e;
  e.at = at;
  e.line = r.line();
  e.source.assign(trimmed(source));
  if (r.accept("agree")) {
    e.kind = ExpectKind::Agree;
    if (!r.peek_is("within")) {
      r.nodes(e.nodes, e.all_nodes);
    } else {
      e.all_nodes = true;
    }
    r.expect_word("within");
    e.window = r.duration("the time allowed");
    r.end();
    if (!r.failed()) s.expectations.push_back(std::move(e));
    return;
  }
  r.nodes(e.nodes, e.all_nodes);
  const std::string_view what = r.word("what to expect (leds, console or link)");
  if (r.failed()) return;
  if (what == "leds") {
    e.text = r.word("an LED pattern (four 0/1, LED 1 first)");
    if (r.failed()) return;
    if (e.text.size() != 4 || e.text.find_first_not_of("01") != std::string::npos) {
      r.fail("'" + e.text + "' is not an LED pattern (four 0/1 characters, LED 1 first)");
    }
    if (r.accept("within")) {
      e.kind = ExpectKind::LedsWithin;
    } else if (r.accept("during")) {
      e.kind = ExpectKind::LedsDuring;
    } else {
      r.fail("expected 'within' or 'during' after the pattern");
    }
  } else if (what == "console" || what == "link") {
    e.kind = what == "console" ? ExpectKind::Console : ExpectKind::Link;
    e.text = r.quoted("the text to look for");
    if (!r.failed() && e.text.empty()) r.fail("the text to look for is empty");
    r.expect_word("within");
  } else {
    r.fail("unknown expectation '" + std::string(what) + "' (leds, console, link or agree)");
  }
  e.window = r.duration("the time allowed");
  r.end();
  if (!r.failed()) s.expectations.push_back(std::move(e));
}

// ---- Timed statements: `at T VERB ...`, one function each ----

// One timed statement being read: the words after its verb, the scenario it
// goes into, its time and its text as written.
struct Timed {
  Reader &r;
  Scenario &s;
  Time at;
  std::string_view line;  // the statement as written (its whole line)

  // An action at the statement's time and line.
  Action action(ActionKind kind) const {
    Action a;
    a.at = at;
    a.line = r.line();
    a.kind = kind;
    return a;
  }
  // Ends the statement (nothing may follow) and keeps its action, unless
  // the statement is refused.
  void keep(Action a) {
    r.end();
    if (!r.failed()) s.actions.push_back(std::move(a));
  }
};

void timed_tilt(Timed &t) {
  Action a = t.action(ActionKind::Tilt);
  t.r.nodes(a.nodes, a.all_nodes);
  const std::string_view axis = t.r.word("an axis (x, y or z)");
  if (t.r.failed()) return;
  if (axis != "x" && axis != "y" && axis != "z") {
    t.r.fail("'" + std::string(axis) + "' is not an axis (x, y or z)");
    return;
  }
  a.axis = axis[0];
  a.value = t.r.g_value("the tilt");
  t.r.expect_word("for");
  a.hold = t.r.duration("how long the tilt is held");
  if (t.r.failed()) return;
  if (a.hold == 0) t.r.fail("a tilt must be held longer than 0");
  t.keep(std::move(a));
}

void timed_accel(Timed &t) {
  Action a = t.action(ActionKind::Accel);
  t.r.nodes(a.nodes, a.all_nodes);
  a.x = t.r.g_value("the X acceleration");
  a.y = t.r.g_value("the Y acceleration");
  a.z = t.r.g_value("the Z acceleration");
  t.keep(std::move(a));
}

void timed_beacon(Timed &t) {
  Action a = t.action(ActionKind::Beacon);
  // Without a node before the quoted identifier, the beacon reaches every node.
  if (t.r.next_is_plain()) t.r.nodes(a.nodes, a.all_nodes);
  if (a.nodes.empty()) a.all_nodes = true;
  a.text = t.r.quoted("the device identifier the beacon carries");
  if (!t.r.failed() && a.text.size() > 32) t.r.fail("a device identifier has at most 32 characters");
  t.keep(std::move(a));
}

// A fault's parameter as the fault table says it is written, in its range.
double fault_parameter(Reader &r, const ModuleFaultInfo &fault) {
  const std::string_view p = r.word("the fault's parameter");
  if (r.failed()) return 0;
  if (fault.param == FaultParam::None) {
    r.fail("the fault '" + std::string(fault.name) + "' takes no parameter, found '" + std::string(p) + "'");
    return 0;
  }
  const char *what = fault.param_meaning;
  double v = 0;
  if (fault.param == FaultParam::Count) {
    if (auto n = parse_count(p)) v = static_cast<double>(*n);
  } else if (auto x = parse_number(p)) {
    v = *x;
  } else if (auto d = fault.param == FaultParam::Delay ? parse_duration(p) : std::nullopt) {
    v = static_cast<double>(*d) / kMs;
  }
  if (!(v > 0)) {
    r.fail("'" + std::string(p) + "' is not " + std::string(what) + " (a number above 0)");
    return 0;
  }
  if (v < fault.param_least || v > fault.param_most) r.fail("'" + std::string(p) + "' is not " + std::string(what) + " (" + fault.param_range + ")");
  return v;
}

void timed_module(Timed &t) {
  Action a = t.action(ActionKind::ModuleFault);
  t.r.nodes(a.nodes, a.all_nodes);
  if (t.r.failed()) return;
  static const std::string faults = [] {
    std::string list;
    for (const auto &f : kModuleFaults) list += (list.empty() ? "" : ", ") + std::string(f.name);
    return " (" + list + ", reboot)";
  }();
  const std::string_view name = t.r.word("a module fault", faults);
  if (t.r.failed()) return;
  if (name == "reboot") {
    a.kind = ActionKind::ModuleReboot;
    t.keep(std::move(a));
    return;
  }
  const ModuleFaultInfo *fault = find_module_fault(name);
  if (!fault) {
    t.r.fail("unknown module fault '" + std::string(name) + "'");
    return;
  }
  a.name = name;
  if (!t.r.done() && !t.r.peek_is("for")) a.param = fault_parameter(t.r, *fault);
  if (!t.r.accept("for")) {
    t.keep(std::move(a));
    return;
  }
  // On for a while: switched off again after it.
  if (fault->one_shot) t.r.fail("the fault '" + std::string(name) + "' happens once: 'for' does not apply");
  Time d = t.r.duration("how long the fault lasts");
  if (t.r.failed()) return;
  if (d == 0) {
    t.r.fail("a fault must last longer than 0");
    return;
  }
  a.hold = d;
  Action off = a;
  off.at = t.at + d;
  off.on = false;
  t.keep(std::move(a));
  if (t.r.failed()) return;
  t.s.actions.push_back(std::move(off));
}

void timed_reboot(Timed &t) {
  Action a = t.action(ActionKind::ModuleReboot);
  t.r.nodes(a.nodes, a.all_nodes);
  t.keep(std::move(a));
}

void timed_network(Timed &t) { parse_network(t.r, t.s, t.at); }

void timed_partition(Timed &t) {
  Action a = t.action(ActionKind::Partition);
  a.sets.emplace_back();
  while (!t.r.done()) {
    const std::string_view w = t.r.word("a node or '|'");
    if (t.r.failed()) return;
    if (w == "|") {
      if (a.sets.back().empty()) {
        t.r.fail("a side of the partition names no node");
        return;
      }
      a.sets.emplace_back();
      continue;
    }
    auto n = parse_count(w);
    if (!n || *n == 0) {
      t.r.fail("'" + std::string(w) + "' is not a node number");
      return;
    }
    a.sets.back().push_back(static_cast<int>(*n));
  }
  if (a.sets.back().empty() || a.sets.size() < 2) {
    t.r.fail("a partition needs at least two sides, such as 'partition 1 | 2 3'");
  }
  t.keep(std::move(a));
}

void timed_heal(Timed &t) { t.keep(t.action(ActionKind::Heal)); }

void timed_expect(Timed &t) { parse_expect(t.r, t.s, t.at, t.line); }

struct TimedStatement {
  const char *verb;
  void (*parse)(Timed &);
};

constexpr TimedStatement kTimedStatements[] = {
    {"tilt", timed_tilt},         {"accel", timed_accel},         {"beacon", timed_beacon},
    {"module", timed_module},     {"reboot", timed_reboot},       {"network", timed_network},
    {"partition", timed_partition}, {"heal", timed_heal},         {"expect", timed_expect},
};

void parse_timed(Reader &r, Scenario &s, Time at, std::string_view source) {
  static const std::string verbs = [] {
    std::string list;
    for (const auto &st : kTimedStatements) list += (list.empty() ? "" : ", ") + std::string(st.verb);
    return " (" + list + ")";
  }();
  const std::string_view verb = r.word("what happens", verbs);
  if (r.failed()) return;
  for (const auto &st : kTimedStatements) {
    if (verb == st.verb) {
      Timed t{r, s, at, source};
      st.parse(t);
      return;
    }
  }
  r.fail("unknown statement '" + std::string(verb) + "'");
}

// One statement: a setting, or `at T ...`.
void parse_statement(Reader &r, Scenario &s, std::string_view source) {
  const int line_no = r.line();
  const std::string_view first = r.word("a statement");
  if (first == "at") {
    Time at = r.duration("the time");
    if (r.failed()) return;
    parse_timed(r, s, at, source);
  } else if (first == "duration") {
    const Time d = r.duration("the run's duration");
    if (r.failed()) return;
    if (d == 0) {
      r.fail("the duration must be longer than 0");
      return;
    }
    r.end();
    if (!r.failed()) s.duration = d;
  } else if (first == "seed") {
    const auto seed = r.count("the seed (a whole number)");
    r.end();
    if (!r.failed()) s.seed = seed;
  } else if (first == "nodes") {
    auto n = r.count("the number of nodes");
    if (r.failed()) return;
    if (n < 1 || n > kMaxNodes) {
      r.fail("the number of nodes must be from 1 to " + std::to_string(kMaxNodes));
      return;
    }
    r.end();
    if (r.failed()) return;
    s.nodes = static_cast<int>(n);
    s.nodes_line = line_no;
  } else if (first == "node") {
    auto n = r.count("a node number");
    if (r.failed()) return;
    if (n < 1 || n > kMaxNodes) {
      r.fail("'" + std::to_string(n) + "' is not a node number (1 to " + std::to_string(kMaxNodes) + ")");
      return;
    }
    int node = static_cast<int>(n);
    s.group_lines[node] = line_no;
    bool any = false;
    while (!r.done()) {
      if (r.accept("group")) {
        if (s.images.count(node)) {
          r.fail("an image node's group is the one its image was built for");
          return;
        }
        const std::string_view group = r.word("a group (A, B or a group tag)");
        if (r.failed()) return;
        s.groups[node] = group;
      } else if (r.accept("boot")) {
        const Time boot = r.duration("when the node powers up");
        if (r.failed()) return;
        s.boots[node] = boot;
      } else if (r.accept("image")) {
        if (s.groups.count(node)) {
          r.fail("an image node's group is the one its image was built for");
          return;
        }
        if (r.done()) {
          r.fail("expected the image's file (an ELF such as build/lpc1769/vaivel.elf)");
          return;
        }
        const std::string_view file = r.next_is_plain() ? r.word("the image's file") : r.quoted("the image's file");
        if (file.empty()) {
          r.fail("the image's file name is empty");
          return;
        }
        s.images[node] = file;
      } else {
        r.fail("expected 'group', 'boot' or 'image'" + std::string(r.done() ? "" : ", found '" + std::string(r.peek()) + "'"));
        return;
      }
      any = true;
    }
    if (!any) r.fail("expected 'group', 'boot' or 'image' after the node");
  } else if (first == "network") {
    parse_network(r, s, std::nullopt);
  } else if (!r.failed()) {
    r.fail("unknown statement '" + std::string(first) + "'");
  }
}

}  // namespace

bool parse_scenario(std::string_view text, Scenario &s, ScenarioRefusal &why) {
  if (text.size() > kMaxScenarioBytes) {
    // Named at the line the limit falls in.
    const auto lines = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kMaxScenarioBytes), '\n');
    why = {static_cast<int>(lines) + 1, "the scenario is longer than " + std::to_string(kMaxScenarioBytes) + " bytes"};
    return false;
  }
  s = Scenario{};
  // One line after another, each up to its newline (a last line without
  // one is a line too); the words of each go into one vector kept for all.
  std::vector<Token> words;
  words.reserve(8);
  int line_no = 0;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(from, nl - from);
    from = nl + 1;
    ++line_no;
    std::size_t count = 0;
    if (!split_words_into(line, line_no, words, count, why)) return false;
    Reader r(words, count, line_no);
    if (r.done()) continue;
    parse_statement(r, s, line);
    if (r.failed()) {
      why.line = line_no;
      why.message = std::move(r.message());
      return false;
    }
  }
  return true;
}

Scenario parse_scenario(std::string_view text) {
  Scenario s;
  ScenarioRefusal why;
  if (!parse_scenario(text, s, why)) throw ScenarioError(why.line, why.message);
  return s;
}

namespace {

// At most `limit` bytes of `in`, and one more when there are more (so that
// parse_scenario refuses a text that is too long without the whole of it
// being read: a device such as /dev/zero never ends).
std::string read_at_most(std::istream &in, std::size_t limit) {
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Scenario load_scenario(const std::string &path) {
  std::string text;
  if (path == "-") {
    text = read_at_most(std::cin, kMaxScenarioBytes);
    if (std::cin.bad()) throw ScenarioError(0, "cannot read the scenario from standard input");
  } else {
    // Only a regular file is a scenario: a folder would read as empty, a
    // device or a pipe by name may never end.
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
      throw ScenarioError(0, "cannot read the scenario file '" + path + "': no such file");
    }
    if (std::filesystem::is_directory(st)) {
      throw ScenarioError(0, "'" + path + "' is a folder, not a scenario file");
    }
    if (!std::filesystem::is_regular_file(st)) {
      throw ScenarioError(0, "'" + path + "' is not a regular file (a scenario is a file, or - for standard input)");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(0, "cannot read the scenario file '" + path + "'");
    text = read_at_most(in, kMaxScenarioBytes);
    if (in.bad()) throw ScenarioError(0, "cannot read the scenario file '" + path + "'");
  }
  try {
    Scenario s = parse_scenario(text);
    // An image's file is found from the scenario's own folder.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    for (auto &[n, file] : s.images) {
      if (std::filesystem::path(file).is_relative()) file = (folder / file).lexically_normal().string();
    }
    return s;
  } catch (ScenarioError &e) {
    e.set_origin(scenario_origin(path));
    throw;
  }
}

std::string scenario_origin(const std::string &path) { return path == "-" ? "standard input" : path; }

Time Scenario::least_latency() const {
  Time least = network.latency;
  for (const Action &a : actions) {
    if (a.kind == ActionKind::NetLatency) least = std::min(least, a.latency);
  }
  return least;
}

void Scenario::resolve_nodes(int node_count) {
  auto check = [&](std::vector<int> &nodes, bool all, int line) {
    if (all) {
      nodes.clear();
      for (int n = 1; n <= node_count; ++n) nodes.push_back(n);
      return;
    }
    for (int n : nodes) {
      if (n > node_count) {
        throw ScenarioError(line, "node " + std::to_string(n) + " does not exist (the run has " +
                                      std::to_string(node_count) + (node_count == 1 ? " node)" : " nodes)"));
      }
    }
  };
  for (auto &[n, g] : groups) {
    if (n > node_count) {
      throw ScenarioError(group_lines[n], "node " + std::to_string(n) + " does not exist (the run has " +
                                              std::to_string(node_count) + " nodes)");
    }
  }
  for (auto &[n, f] : images) {
    if (n > node_count) {
      throw ScenarioError(group_lines[n], "node " + std::to_string(n) + " does not exist (the run has " +
                                              std::to_string(node_count) + (node_count == 1 ? " node)" : " nodes)"));
    }
  }
  for (auto &[n, b] : boots) {
    if (n > node_count) {
      throw ScenarioError(group_lines[n], "node " + std::to_string(n) + " does not exist (the run has " +
                                              std::to_string(node_count) + (node_count == 1 ? " node)" : " nodes)"));
    }
  }
  for (Action &a : actions) {
    if (a.kind == ActionKind::Partition) {
      std::set<int> seen;
      for (auto &side : a.sets) {
        check(side, false, a.line);
        for (int n : side) {
          if (!seen.insert(n).second) {
            throw ScenarioError(a.line, "node " + std::to_string(n) + " is on two sides of the partition");
          }
        }
      }
      continue;
    }
    check(a.nodes, a.all_nodes, a.line);
  }
  for (Expectation &e : expectations) check(e.nodes, e.all_nodes, e.line);
  check_overlaps();
}

void Scenario::check_overlaps() const {
  // What holds on a node for a while: a tilt (its end puts the node back at
  // rest) or a module fault switched on (its end, or the run's, switches it
  // off). A second one of the same kind starting inside the first would be
  // cut short or switched off early, and an acceleration set during a tilt
  // undone by the tilt's end: refused, naming both lines.
  struct Span {
    Time from, to;
    int line;
  };
  std::map<std::pair<int, std::string>, std::vector<Span>> spans;
  for (const Action &a : timeline()) {
    std::string what;
    Time to = kNever;
    if (a.kind == ActionKind::Tilt) {
      what = "tilt";
      to = a.at + a.hold;
    } else if (a.kind == ActionKind::Accel) {
      what = "tilt";
      to = a.at;
    } else if (a.kind == ActionKind::ModuleFault && a.on && !find_module_fault(a.name)->one_shot) {
      what = "module " + a.name;
      if (a.hold) to = a.at + a.hold;
    } else {
      continue;
    }
    for (int n : a.nodes) {
      auto &list = spans[{n, what}];
      for (const Span &other : list) {
        if (a.at >= other.from && a.at < other.to) {
          std::string until = other.to == kNever ? "to the end of the run" : "until " + format_duration(other.to);
          std::string kind = a.kind == ActionKind::Accel ? "an acceleration" : "'" + std::string(what) + "'";
          throw ScenarioError(a.line, kind + " on node " + std::to_string(n) + " at " + format_duration(a.at) +
                                          " falls inside the " + std::string(what) + " of line " + std::to_string(other.line) +
                                          " (" + until + ")");
        }
      }
      if (a.kind != ActionKind::Accel) list.push_back({a.at, to, a.line});
    }
  }
}

std::vector<Action> Scenario::timeline() const {
  std::vector<Action> t = actions;
  std::stable_sort(t.begin(), t.end(), [](const Action &a, const Action &b) { return a.at < b.at; });
  return t;
}

}  // namespace vaivel::world
