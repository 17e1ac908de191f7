// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vaivel::world {

// States 1 to 4 light one LED each and 5 is all off. Other values give an empty string, which
// callers must test for or which matches no four-LED pattern.
std::string state_pattern(int state) {
  switch (state) {
    case 1: return "1000";
    case 2: return "0100";
    case 3: return "0010";
    case 4: return "0001";
    case 5: return "0000";
    default: return "";
  }
}

// Inverts state_pattern() by trying each state. "0000" gives 5, while patterns such as "1111" or
// "1100" give 0, meaning no state.
int pattern_state(const std::string &pattern) {
  for (int s = 1; s <= 5; ++s) {
    if (state_pattern(s) == pattern) return s;
  }
  return 0;
}

// Sorts a copy, so latencies keeps its order. An even count averages the two middle values: 10,
// 20, 30, 40 gives (20 + 30) / 2 = 25. With no latencies there is no median.
std::optional<Time> DeliveryStats::median() const {
  if (latencies.empty()) return std::nullopt;
  std::vector<Time> v = latencies;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::optional<Time> DeliveryStats::worst() const {
  if (latencies.empty()) return std::nullopt;
  return *std::max_element(latencies.begin(), latencies.end());
}

namespace {
constexpr std::size_t kMaxLinkLine = 1024;
}

// A new node starts with an all-off entry at time 0. Index 0 of leds is therefore a baseline and
// not a change, and the loops that look for changes start at or stop before index 1.
Recorder::NodeData &Recorder::data(int node) {
  auto [it, fresh] = nodes_.try_emplace(node);
  if (fresh) it->second.leds.push_back({0, node, "0000"});
  return it->second;
}

const Recorder::NodeData *Recorder::find(int node) const {
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Limits what is stored to the spans that console and link expectations will ask about. Other
// kinds need no span, as they are judged from the LED history, which is kept whole. If this is not
// called, everything is stored.
void Recorder::watch(const std::vector<Expectation> &expectations) {
  watching_ = true;
  for (const Expectation &e : expectations) {
    auto *spans = e.kind == ExpectKind::Console ? &console_spans_ : e.kind == ExpectKind::Link ? &link_spans_ : nullptr;
    if (!spans) continue;
    for (int n : e.nodes) (*spans)[n].push_back({e.at, e.at + e.window});
  }
}

bool Recorder::kept(const std::map<int, std::vector<Span>> &spans, int node, Time t) const {
  if (!watching_) return true;
  auto it = spans.find(node);
  if (it == spans.end()) return false;
  // Both ends are inclusive, as in check(); a narrower test here would discard lines that check()
  // still accepts.
  return std::any_of(it->second.begin(), it->second.end(), [t](const Span &s) { return t >= s.from && t <= s.to; });
}

void Recorder::event(const Observed &o) {
  if (o.node == 0) return;
  NodeData &d = data(o.node);
  if (o.ev == EventKind::Console) {
    if (kept(console_spans_, o.node, o.t)) d.console.push_back({o.t, o.text});
  } else if (o.ev == EventKind::Stack) {
    d.stacks.push_back({o.name, o.size, o.used});
  } else if (o.ev == EventKind::StackOverflow) {
    d.overflows.push_back({o.t, o.name, o.size});
  } else if (o.ev == EventKind::Uart && o.port == 0 && o.dir == "tx") {
    // Only storing the raw bytes depends on the watched spans. The command parsing below runs on
    // every chunk, because publications and withdrawals are counted over the whole run.
    if (kept(link_spans_, o.node, o.t)) d.link_tx.push_back({o.t, o.data});
    // Whole command lines, for the publications.
    for (char c : o.data) {
      if (c != '\r' && c != '\n') {
        // A command is a few dozen bytes; a line that never ends keeps
        // only its tail.
        if (d.link_line.size() >= kMaxLinkLine) d.link_line.erase(0, kMaxLinkLine / 2);
        // The partial line lives in NodeData between events, so a command split over several
        // chunks is still found whole. Its time is that of the chunk that brings the line end.
        d.link_line.push_back(c);
        continue;
      }
      // "$$$" has no line end of its own, so a command can follow it on
      // the same line.
      const std::string prefix = "set o d ";
      std::size_t at = d.link_line.find(prefix);
      if (at != std::string::npos) {
        std::size_t led = d.link_line.find("LED", at + prefix.size());
        if (led != std::string::npos) {
          // The number right after "LED" is the state: a line with "set o d " and later "LED3"
          // publishes state 3, and "LED0" counts as a withdrawal.
          const int state = std::atoi(d.link_line.c_str() + led + 3);
          if (state == 0) {
            ++d.withdrawals;
          } else {
            d.publications.push_back({o.t, state});
          }
        }
      }
      // Both CR and LF end a line, so the LF of a CR LF pair just ends an empty line, which
      // matches nothing.
      d.link_line.clear();
    }
  }
}

// Changes must be added in time order for each node: pattern_at() and changes() stop at the first
// entry that is too late.
void Recorder::leds(const LedChange &c) { data(c.node).leds.push_back(c); }

const std::vector<LedChange> &Recorder::led_history(int node) const {
  // A shared empty history lets the method return a reference even for a node with no data.
  static const std::vector<LedChange> none;
  const NodeData *d = find(node);
  return d ? d->leds : none;
}

// Takes the last change at or before t. With "1000" at 10 and "0100" at 20, time 19 gives "1000"
// and time 20 gives "0100".
std::string Recorder::pattern_at(int node, Time t) const {
  const auto &h = led_history(node);
  std::string p = "0000";
  for (const LedChange &c : h) {
    if (c.t > t) break;
    p = c.pattern;
  }
  return p;
}

std::vector<LocalChange> Recorder::local_changes(int node) const {
  std::vector<LocalChange> out;
  const NodeData *d = find(node);
  if (!d) return out;
  // Marks the LED entries already matched to a publication, so that each showing yields at most
  // one local change.
  std::vector<bool> claimed(d->leds.size(), false);
  for (const Publication &p : d->publications) {
    std::string pattern = state_pattern(p.state);
    if (pattern.empty()) continue;
    // The LED task shows the state, then publishes it in the same pass: the
    // last settling on that pattern before the command is the change. A
    // second command for the same showing (the recovery after a refused
    // one) is the same change.
    for (std::size_t i = d->leds.size(); i-- > 1;) {
      const LedChange &c = d->leds[i];
      if (c.t > p.t || c.pattern != pattern) continue;
      if (!claimed[i]) {
        claimed[i] = true;
        out.push_back({node, p.state, c.t, p.t, {}});
      }
      // Stops at the nearest match even when it is already claimed. If "0010" settles at 100 and
      // is published at 101 and again at 140, the second command must not go on to claim an older
      // "0010".
      break;
    }
  }
  return out;
}

std::vector<LocalChange> Recorder::changes(Time end) const {
  std::vector<LocalChange> all;
  for (const auto &[node, d] : nodes_) {
    auto mine = local_changes(node);
    all.insert(all.end(), mine.begin(), mine.end());
  }
  // The search for until below relies on this time order, and the node number makes the order of
  // simultaneous changes fixed.
  std::stable_sort(all.begin(), all.end(), [](const LocalChange &a, const LocalChange &b) {
    return a.t != b.t ? a.t < b.t : a.node < b.node;
  });
  for (std::size_t i = 0; i < all.size(); ++i) {
    LocalChange &c = all[i];
    // at() throws for a node without a tag, so tags_ must cover each node that has local changes.
    const std::string &tag = tags_.at(c.node);
    // A change can be delivered until the next later change in its group, or until the end of the
    // run. Changes at the same instant do not close each other's window, as that would leave it
    // empty.
    Time until = end;
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (tags_.at(all[j].node) == tag && all[j].t > c.t) {
        until = all[j].t;
        break;
      }
    }
    std::string pattern = state_pattern(c.state);
    auto own_change = [&](int peer, Time t) {
      return std::any_of(all.begin(), all.end(), [&](const LocalChange &l) { return l.node == peer && l.t == t; });
    };
    for (const auto &[peer, ptag] : tags_) {
      if (peer == c.node || ptag != tag) continue;
      PeerShowing s;
      s.node = peer;
      // A peer that shows the pattern at the moment of the change has nothing to time, so it is
      // marked already and keeps its default latency.
      if (pattern_at(peer, c.t) == pattern) {
        s.showed = true;
        s.already = true;
      } else {
        for (const LedChange &lc : led_history(peer)) {
          if (lc.t <= c.t) continue;
          // With a change at 100 and the next in the group at 400, a peer that shows the pattern
          // at 130 has latency 30, while one that shows it at 400 is too late.
          if (lc.t >= until) break;
          // The peer reaching the same state by a change of its own is no
          // showing of this one.
          if (lc.pattern == pattern && !own_change(peer, lc.t)) {
            s.showed = true;
            s.latency = lc.t - c.t;
            break;
          }
        }
      }
      c.peers.push_back(s);
    }
  }
  return all;
}

// Counts pairs of change and peer. One change whose three peers are timed at 20 ms, already
// showing and missed gives expected 3, reached 1 and a single latency. A change without peers is
// left out of the totals.
DeliveryStats Recorder::delivery(const std::vector<LocalChange> &changes) const {
  DeliveryStats d;
  for (const LocalChange &c : changes) {
    bool everyone = true;
    for (const PeerShowing &p : c.peers) {
      ++d.expected;
      if (p.showed && !p.already) {
        ++d.reached;
        d.latencies.push_back(p.latency);
      } else {
        everyone = false;
      }
    }
    if (!c.peers.empty()) {
      ++d.changes;
      if (everyone) ++d.reached_everyone;
    }
  }
  return d;
}

std::vector<NodeReport> Recorder::nodes(const std::vector<NodeStatus> &status) const {
  std::vector<NodeReport> out;
  for (const NodeStatus &s : status) {
    NodeReport r;
    r.id = s.id;
    r.tag = s.tag;
    r.pattern = s.pattern;
    r.state = pattern_state(s.pattern);
    r.deviceid_state = s.deviceid_state;
    r.halted = s.halted;
    r.where = s.where;
    const NodeData *d = find(s.id);
    if (d) {
      r.stacks = d->stacks;
      r.overflows = d->overflows;
      r.withdrawals = d->withdrawals;
      r.publications = static_cast<int>(d->publications.size());
      auto locals = local_changes(s.id);
      // Counts the settled patterns that stand for a state and were not the node's own doing. An
      // entry is its own when a local change has the same time, which works because
      // local_changes() copies its time from this history. An entry directly after "1111" is not
      // counted.
      for (std::size_t i = 1; i < d->leds.size(); ++i) {
        const LedChange &c = d->leds[i];
        if (pattern_state(c.pattern) == 0 || d->leds[i - 1].pattern == "1111") continue;
        bool local = std::any_of(locals.begin(), locals.end(), [&](const LocalChange &l) { return l.t == c.t; });
        if (!local) ++r.adoptions;
      }
    }
    out.push_back(r);
  }
  return out;
}

ExpectationResult Recorder::check(const Expectation &e, Time end) const {
  ExpectationResult r{e, true, ""};
  Time from = e.at;
  Time to = e.at + e.window;
  // The result starts as met and any one node can fail it. Only the first reason is kept, so
  // detail names the first node that failed.
  auto fail = [&](const std::string &why) {
    if (r.met) {
      r.met = false;
      r.detail = why;
    }
  };
  if (from > end) {
    r.met = false;
    r.detail = "the run ended before " + format_duration(from);
    return r;
  }
  switch (e.kind) {
    case ExpectKind::LedsWithin:
    case ExpectKind::LedsDuring:
      for (int n : e.nodes) {
        // The pattern at the start of the span counts as seen. If "1000" is showing at from and
        // "0100" follows inside the span, LedsWithin is met for either, but LedsDuring is met for
        // neither.
        std::string at_start = pattern_at(n, from);
        std::vector<std::string> seen{at_start};
        for (const LedChange &c : led_history(n)) {
          if (c.t > from && c.t <= to) seen.push_back(c.pattern);
        }
        bool any = std::find(seen.begin(), seen.end(), e.text) != seen.end();
        bool every = std::all_of(seen.begin(), seen.end(), [&](const std::string &p) { return p == e.text; });
        std::string shown;
        for (const auto &p : seen) shown += (shown.empty() ? "" : " ") + led_glyphs(p);
        if (e.kind == ExpectKind::LedsWithin && !any) fail("node " + std::to_string(n) + " showed " + shown);
        if (e.kind == ExpectKind::LedsDuring && !every) fail("node " + std::to_string(n) + " showed " + shown);
      }
      // A span that goes on after the run was not seen whole.
      if (e.kind == ExpectKind::LedsDuring && to > end) {
        fail("the run ended at " + format_duration(end) + ", before the span's end at " + format_duration(to));
      }
      break;
    case ExpectKind::Console:
      for (int n : e.nodes) {
        // Judges from stored lines only, so the expectation must have been passed to watch() if
        // watch() was used at all.
        const NodeData *d = find(n);
        bool found = false;
        if (d) {
          for (const Line &l : d->console) {
            if (l.t >= from && l.t <= to && l.text.find(e.text) != std::string::npos) found = true;
          }
        }
        if (!found) fail("node " + std::to_string(n) + " printed no such line");
      }
      break;
    case ExpectKind::Link:
      for (int n : e.nodes) {
        const NodeData *d = find(n);
        std::string sent;
        if (d) {
          for (const Chunk &c : d->link_tx) {
            // Chunks are joined before the search, so text split between two of them is still
            // found.
            if (c.t >= from && c.t <= to) sent += c.data;
          }
        }
        if (sent.find(e.text) == std::string::npos) fail("node " + std::to_string(n) + " sent no such bytes");
      }
      break;
    case ExpectKind::Agree: {
      // Patterns change only at recorded changes, so testing the start and each change in the span
      // covers every moment of it. Changes at 120 and 150 in a span from 100 mean three tests.
      std::vector<Time> instants{from};
      for (int n : e.nodes) {
        for (const LedChange &c : led_history(n)) {
          if (c.t > from && c.t <= to) instants.push_back(c.t);
        }
      }
      std::sort(instants.begin(), instants.end());
      bool agreed = false;
      for (Time t : instants) {
        // The first node is the reference for the others, so e.nodes must not be empty.
        std::string first = pattern_at(e.nodes.front(), t);
        bool same = std::all_of(e.nodes.begin(), e.nodes.end(), [&](int n) { return pattern_at(n, t) == first; });
        if (same) {
          agreed = true;
          break;
        }
      }
      if (!agreed) {
        std::string shown;
        // The span may outlast the run, so the patterns reported are those at whichever ends
        // first.
        for (int n : e.nodes) shown += " n" + std::to_string(n) + " " + led_glyphs(pattern_at(n, std::min(to, end)));
        fail("the nodes never showed the same LEDs; at the end:" + shown);
      }
      break;
    }
  }
  return r;
}

std::string format_summary(const std::vector<LocalChange> &changes, const DeliveryStats &delivery,
                           const std::vector<NodeReport> &nodes, const NetworkCounts &net,
                           const std::vector<ExpectationResult> &expectations, Time end, std::uint64_t seed) {
  std::string s;
  // snprintf() cuts a piece at 255 bytes, so text of open length, such as a halt position or an
  // expectation's source, is appended to s directly.
  char buf[256];
  std::snprintf(buf, sizeof buf, "\n=== summary: %zu node%s, %s of virtual time, seed %llu ===\n", nodes.size(),
                nodes.size() == 1 ? "" : "s", format_duration(end).c_str(), static_cast<unsigned long long>(seed));
  s += buf;
  if (changes.empty()) {
    s += "local changes: none\n";
  } else {
    s += "local changes, and the peers that showed them:\n";
    for (const LocalChange &c : changes) {
      std::snprintf(buf, sizeof buf, "  %s n%d -> state %d %s ", format_stamp(c.t).c_str(), c.node, c.state,
                    led_glyphs(state_pattern(c.state)).c_str());
      s += buf;
      if (c.peers.empty()) s += "  (no peer in its group)";
      for (const PeerShowing &p : c.peers) {
        s += "  n" + std::to_string(p.node) + " ";
        // showed is tested first, because already and latency mean something only when the peer
        // showed the pattern.
        s += !p.showed ? "missed" : p.already ? "already" : "+" + format_duration(p.latency);
      }
      s += "\n";
    }
  }
  // Also keeps the percentage from dividing by zero; 7 of 9 prints as 78%.
  if (delivery.expected > 0) {
    std::snprintf(buf, sizeof buf, "delivery: %d of %d (%.0f%%)", delivery.reached, delivery.expected,
                  100.0 * delivery.reached / delivery.expected);
    s += buf;
    // The median exists exactly when there are latencies, so worst() can be dereferenced inside
    // this branch.
    if (auto m = delivery.median()) {
      s += ", latency median " + format_duration(*m) + ", worst " + format_duration(*delivery.worst());
    }
    s += "\n";
    std::snprintf(buf, sizeof buf, "changes that reached every peer: %d of %d\n", delivery.reached_everyone,
                  delivery.changes);
    s += buf;
  }
  s += "nodes:\n";
  for (const NodeReport &n : nodes) {
    std::snprintf(buf, sizeof buf, "  n%-2d group %s  state %s %s  publications %d  withdrawals %d  adoptions %d\n",
                  n.id, n.tag.c_str(), n.state ? std::to_string(n.state).c_str() : "-",
                  led_glyphs(n.pattern).c_str(), n.publications, n.withdrawals, n.adoptions);
    s += buf;
    if (n.halted) s += "      HALTED: " + n.where + "\n";
    for (const StackOverflow &o : n.overflows) {
      s += "      STACK OVERFLOW at " + format_duration(o.t) + ": task \"" + o.name + "\" (" +
           std::to_string(o.size) + " bytes)\n";
    }
    if (!n.stacks.empty()) {
      s += "      stacks (bytes used, high-water mark, of their size):\n";
      for (const StackUse &u : n.stacks) {
        std::snprintf(buf, sizeof buf, "        %-26s %6llu of %6llu  (%5.1f %%)\n", u.name.c_str(),
                      static_cast<unsigned long long>(u.used), static_cast<unsigned long long>(u.size),
                      u.size ? 100.0 * static_cast<double>(u.used) / static_cast<double>(u.size) : 0.0);
        s += buf;
      }
    }
  }
  // A lone node that broadcast nothing gets no network line.
  if (nodes.size() > 1 || net.broadcasts > 0) {
    std::snprintf(buf, sizeof buf,
                  "network: %llu broadcasts, %llu deliveries, %llu lost, %llu duplicated, %llu cut by partitions\n",
                  static_cast<unsigned long long>(net.broadcasts), static_cast<unsigned long long>(net.delivered),
                  static_cast<unsigned long long>(net.lost), static_cast<unsigned long long>(net.duplicated),
                  static_cast<unsigned long long>(net.partitioned));
    s += buf;
    if (net.unpowered) s += "         " + std::to_string(net.unpowered) + " arrived before their node powered up\n";
  }
  if (!expectations.empty()) {
    int met = 0;
    for (const auto &e : expectations) met += e.met ? 1 : 0;
    std::snprintf(buf, sizeof buf, "expectations: %d of %zu met\n", met, expectations.size());
    s += buf;
    for (const auto &e : expectations) {
      if (e.met) continue;
      s += "  FAILED line " + std::to_string(e.expectation.line) + ": " + e.expectation.source + "\n         " +
           e.detail + "\n";
    }
  }
  return s;
}

}  // namespace vaivel::world
