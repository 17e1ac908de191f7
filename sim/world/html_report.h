// SPDX-License-Identifier: MIT
// A run as one self-contained HTML page (vaivel-sim --report FILE.html):
// no file or network resource outside it, its style, script and drawings
// inline.
//
// The page shows the run's settings, a timeline per node and the summary:
//   timeline   the LED state as coloured bands (the settled patterns, one
//              colour per state, grey for a pattern that is no state),
//              tilts (triangles) and the other stimuli such as module
//              faults (crosses) as markers, the beacons the node's module
//              sent (ticks above) and received (ticks below), and on hover
//              the time, the pattern and the console lines around it
//   summary    the per-node table (group, final state, publications,
//              withdrawals, adoptions), the local changes with the peers
//              that showed them, the network's counts and the
//              expectations, then the summary text as printed
// The script draws the timelines from the run's data, held in the page as
// JSON; once done it marks the page's body with data-rendered="ok" (and
// any script error in data-errors), for tools that read the drawn page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "world.h"

namespace vaivel::world {

struct SessionResult;

class HtmlReport {
 public:
  // Opens (truncates) `path`; error() says whether it could. `settings`:
  // the run's settings as name and value, shown in that order.
  HtmlReport(const std::string &path, std::vector<std::pair<std::string, std::string>> settings,
             const std::vector<NodeSetup> &nodes, Time duration);

  ~HtmlReport();
  HtmlReport(const HtmlReport &) = delete;
  HtmlReport &operator=(const HtmlReport &) = delete;

  const std::string &error() const { return error_; }
  void event(const Observed &o);
  void leds(const LedChange &c);
  // Writes the page with the run's summary and closes the file; false when
  // the write failed (error() says so).
  bool write(const SessionResult &result);

 private:
  struct NodeData {
    int id = 0;
    std::string tag;
    // Every node starts dark; a pattern at 0 itself replaces that one, so
    // the first is written once something later comes (or at the end).
    std::string first_pattern = "0000";
    bool first_emitted = false;
  };

  // The page's records (LED patterns, console lines, marks) go to a
  // temporary file as they come, so a long run holds none of them in
  // memory; the page takes them from there at the end.
  void record(const std::string &r);
  void emit_first_pattern(NodeData &d);
  void mark(const NodeData &d, Time t, const char *kind, const std::string &text);
  bool write_data();

  std::string path_;
  std::ofstream out_;
  std::FILE *spool_ = nullptr;
  std::uint64_t records_ = 0;
  std::string error_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::map<int, NodeData> nodes_;
  Time duration_;
};

}  // namespace vaivel::world
