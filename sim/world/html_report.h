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

  const std::string &error() const { return error_; }
  void event(const Observed &o);
  void leds(const LedChange &c);
  // Writes the page with the run's summary and closes the file; false when
  // the write failed (error() says so).
  bool write(const SessionResult &result);

 private:
  struct Mark {
    Time t;
    std::string kind;  // "tilt", "stimulus", "tx", "rx"
    std::string text;
  };
  struct NodeData {
    int id = 0;
    std::string tag;
    std::vector<LedChange> leds;
    std::vector<std::pair<Time, std::string>> console;
    std::vector<Mark> marks;
  };

  std::string data_json() const;

  std::string path_;
  std::ofstream out_;
  std::string error_;
  std::vector<std::pair<std::string, std::string>> settings_;
  std::map<int, NodeData> nodes_;
  Time duration_;
};

}  // namespace vaivel::world
