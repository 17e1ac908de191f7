// An image node's stack marks as the world reports them: the node's events
// at the end of a run, the summary's table, an overflow seen during the run
// (live line, summary, exit status), and the JSON of both events.
#include <gtest/gtest.h>

#include "node.h"
#include "output.h"
#include "report.h"
#include "session.h"
#include "world.h"

using namespace vaivel::world;

namespace {

// The time comes last and is in nanoseconds. For an overflow, `used` has no meaning and callers
// pass 0.
Observed stack_event(int node, EventKind ev, const char *name, std::uint32_t size, std::uint32_t used, Time t) {
  Observed o;
  o.t = t;
  o.node = node;
  o.ev = ev;
  o.name = name;
  o.size = size;
  o.used = used;
  return o;
}

// Builds one status per node with ids counted from 1, so the tests read node n at index n - 1 of
// the returned reports.
std::vector<NodeReport> reports(Recorder &rec, int nodes) {
  std::vector<NodeStatus> status;
  for (int n = 1; n <= nodes; ++n) {
    NodeStatus s;
    s.id = n;
    s.tag = "VVL";
    status.push_back(s);
  }
  return rec.nodes(status);
}

TEST(StackReport, MarksAreTabledUnderTheirNodeOnly) {
  Recorder rec({{1, "VVL"}, {2, "VVL"}});
  // Both marks go to node 2, so node 1's report has to stay empty. The order of recording matters
  // too, as the second mark is looked up at index 1.
  rec.event(stack_event(2, EventKind::Stack, "main", 12256, 244, 20 * kSec));
  rec.event(stack_event(2, EventKind::Stack, "Tarea gestion leds", 2048, 1748, 20 * kSec));
  const auto nodes = reports(rec, 2);
  ASSERT_EQ(nodes[1].stacks.size(), 2u);
  EXPECT_EQ(nodes[1].stacks[1].name, "Tarea gestion leds");
  EXPECT_EQ(nodes[1].stacks[1].used, 1748u);
  EXPECT_TRUE(nodes[0].stacks.empty()) << "a host node has none";

  const std::string s = format_summary({}, {}, nodes, {}, {}, 20 * kSec, 1);
  const auto n2 = s.find("  n2 ");
  const auto table = s.find("stacks (bytes used, high-water mark, of their size):");
  ASSERT_NE(n2, std::string::npos) << s;
  ASSERT_NE(table, std::string::npos) << s;
  EXPECT_GT(table, n2) << "the table follows its node's line:\n" << s;
  // The share is rounded to one decimal: 244 / 12256 is 1.99 %, shown as 2.0, and 1748 / 2048 is
  // 85.35 %, shown as 85.4.
  EXPECT_NE(s.find("main                          244 of  12256  (  2.0 %)"), std::string::npos) << s;
  EXPECT_NE(s.find("Tarea gestion leds           1748 of   2048  ( 85.4 %)"), std::string::npos) << s;
  EXPECT_EQ(s.find("STACK OVERFLOW"), std::string::npos);
}

TEST(StackReport, AnOverflowIsShownLiveAndInTheSummaryAndFailsTheRun) {
  Recorder rec({{1, "VVL"}});
  // The extra 5 ns fall below the microsecond digits of the live line, which therefore reads
  // 7.000000.
  const Observed o = stack_event(1, EventKind::StackOverflow, "Tarea gestion Wifly", 2048, 0, 7 * kSec + 5);
  rec.event(o);

  std::FILE *live = std::tmpfile();
  ASSERT_NE(live, nullptr);
  {
    // The scope ends the printer's life before the stream is rewound, read and closed.
    LivePrinter printer(live, {});
    printer.event(o);
    printer.finish();
  }
  std::rewind(live);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, live), nullptr);
  std::fclose(live);
  EXPECT_STREQ(line, "[    7.000000 n1] STACK OVERFLOW: task \"Tarea gestion Wifly\" (2048 bytes)\n");

  SessionResult r;
  // Only the nodes are filled in here, so the exit status is checked against the recorded overflow
  // with no session run.
  r.nodes = reports(rec, 1);
  ASSERT_EQ(r.nodes[0].overflows.size(), 1u);
  EXPECT_EQ(r.exit_status(), 1);
  const std::string s = format_summary({}, {}, r.nodes, {}, {}, 20 * kSec, 1);
  EXPECT_NE(s.find("STACK OVERFLOW at 7.000 s: task \"Tarea gestion Wifly\" (2048 bytes)"), std::string::npos) << s;
}

TEST(StackReport, EventsAreJsonWithTheirFields) {
  vaivel::sim::NodeEvent e;
  e.t = 26000000000;
  e.ev = EventKind::Stack;
  e.name = "Tarea \"x\"";
  e.size = 2048;
  e.used = 1200;
  EXPECT_EQ(e.to_json(), R"({"t":26000000000,"ev":"stack","name":"Tarea \"x\"","size":2048,"used":1200})");
  // The same event is reused with `used` still at 1200, which shows that the overflow's JSON
  // leaves that field out.
  e.ev = EventKind::StackOverflow;
  EXPECT_EQ(e.to_json(), R"({"t":26000000000,"ev":"stack_overflow","name":"Tarea \"x\"","size":2048})");
}

}  // namespace
