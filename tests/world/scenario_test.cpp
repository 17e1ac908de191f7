// SPDX-License-Identifier: MIT
// The scenario language: what each statement makes, and the errors that
// name the offending line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "scenario.h"
#include "units.h"

using namespace vaivel::world;

namespace {

// Parses small texts and compares the resulting Scenario, or the error's line and words, with
// values written out beside them. The unit helpers come first, since durations appear throughout
// the statements. Parsing checks what a text alone can show; resolve_nodes then takes the number
// of nodes in the run, fills in "all", and refuses unknown nodes and overlapping spans. So a text
// can parse well and still throw in the second step, which several tests rely on.
TEST(Units, DurationsAreExactInNanoseconds) {
  struct Case {
    const char *text;
    // Empty means that the text must be refused. "1.0000000005s" is half a nanosecond too fine and
    // is not rounded; a number without a unit, a sign or a space before the unit is refused too.
    std::optional<Time> want;
  } cases[] = {
      {"20s", 20 * kSec},       {"1.5s", 1500 * kMs},   {"250ms", 250 * kMs}, {"0.000000001s", 1},
      {"10min", 600 * kSec},    {"3us", 3 * kUs},       {"7ns", 7},           {".5s", 500 * kMs},
      {"1.0000000005s", {}},    {"5", {}},              {"s", {}},            {"-1s", {}},
      {"2 s", {}},              {"1.5.2s", {}},         {"3h", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << c.text;
}

// Texts quoted in messages: every control byte (below 0x20, and 0x7F) as
// \xNN in lower-case hex, everything else as it is, wherever it stands.
TEST(Units, PrintableShowsControlBytesEscapedAndTheRestAsItIs) {
  struct Case {
    // A std::string and not a char pointer, because one case contains a zero byte.
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text 01 ~", "plain text 01 ~"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a\rb\n", "a\\x0db\\x0a"},
      {std::string("\0\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"\xc3\xa9 \x80\xff", "\xc3\xa9 \x80\xff"},
      {"x\ty", "x\\x09y"},
  };
  for (const auto &c : cases) EXPECT_EQ(printable(c.text), c.want) << c.want;
}

TEST(Units, StampIsTwelveCharactersToTheMicrosecond) {
  // The last 901 ns are cut off, not rounded: rounding would give 12.345679. Spaces on the left
  // fill up to twelve characters.
  EXPECT_EQ(format_stamp(12345678901), "   12.345678");
  EXPECT_EQ(format_stamp(8104325000), "    8.104325");
  EXPECT_EQ(format_stamp(0), "    0.000000");
}

TEST(Scenario, SettingsAndTimedStatements) {
  Scenario s = parse_scenario(R"(# a comment line
duration 20s
seed 7          # trailing comment
nodes 3
node 3 group B
node 2 boot 1.5s group A
network latency 3ms jitter 500us
network loss 10%
at 5s tilt 1 x 0.5g for 1.5s
at 6s tilt 2 z -0.25g for 2s
at 3s beacon "TAG01LED4<"
at 3s beacon 2 "a # inside quotes \" too"
at 10s module 1 silent for 3s
at 11s module 2 slow 500ms
at 25s reboot 2
at 30s network loss 30%
at 40s partition 1 | 2 3
at 50s heal
at 5s expect 1 leds 1000 within 3s
at 5s expect all console "LEDS" within 1s
at 9s expect agree 1,2 within 4s
)");
  EXPECT_EQ(s.duration, 20 * kSec);
  EXPECT_EQ(s.seed, 7u);
  EXPECT_EQ(s.nodes, 3);
  EXPECT_EQ(s.groups.at(3), "B");
  EXPECT_EQ(s.groups.at(2), "A");
  EXPECT_EQ(s.boots.at(2), 1500 * kMs);
  // A node without a boot time has no entry, as opposed to an entry of 0.
  EXPECT_EQ(s.boots.count(3), 0u);
  EXPECT_EQ(s.network.latency, 3 * kMs);
  EXPECT_EQ(s.network.jitter, 500 * kUs);
  // Written as a percentage, kept as a fraction from 0 to 1.
  EXPECT_DOUBLE_EQ(s.network.loss, 0.10);

  // Ten statements act on the run. "silent for 3s" becomes one action that switches the fault on
  // and one that switches it off.
  ASSERT_EQ(s.actions.size(), 11u);  // the fault with "for" makes two
  const Action &tilt = s.actions[0];
  EXPECT_EQ(tilt.kind, ActionKind::Tilt);
  EXPECT_EQ(tilt.at, 5 * kSec);
  EXPECT_EQ(tilt.nodes, std::vector<int>{1});
  EXPECT_EQ(tilt.axis, 'x');
  EXPECT_DOUBLE_EQ(tilt.value, 0.5);
  EXPECT_EQ(tilt.hold, 1500 * kMs);
  EXPECT_DOUBLE_EQ(s.actions[1].value, -0.25);
  EXPECT_EQ(s.actions[2].kind, ActionKind::Beacon);
  // No node is named, so the beacon is for all of them; the list is filled in by resolve_nodes at
  // the end of the test.
  EXPECT_TRUE(s.actions[2].all_nodes);
  EXPECT_EQ(s.actions[2].text, "TAG01LED4<");
  EXPECT_EQ(s.actions[3].nodes, std::vector<int>{2});
  // Inside quotes a # starts no comment, and \" stands for a quote.
  EXPECT_EQ(s.actions[3].text, "a # inside quotes \" too");
  EXPECT_EQ(s.actions[4].kind, ActionKind::ModuleFault);
  EXPECT_EQ(s.actions[4].name, "silent");
  EXPECT_TRUE(s.actions[4].on);
  // The end of the fault, 10 s + 3 s. It stands right after its start and before the action at 11
  // s: this list keeps the written order, and timeline() is what sorts it.
  EXPECT_EQ(s.actions[5].at, 13 * kSec);
  EXPECT_FALSE(s.actions[5].on);
  EXPECT_EQ(s.actions[6].name, "slow");
  EXPECT_DOUBLE_EQ(s.actions[6].param, 500);  // a delay is given in ms
  EXPECT_EQ(s.actions[7].kind, ActionKind::ModuleReboot);
  EXPECT_EQ(s.actions[8].kind, ActionKind::NetLoss);
  EXPECT_DOUBLE_EQ(s.actions[8].value, 0.30);
  EXPECT_EQ(s.actions[9].kind, ActionKind::Partition);
  EXPECT_EQ(s.actions[9].sets, (std::vector<std::vector<int>>{{1}, {2, 3}}));
  EXPECT_EQ(s.actions[10].kind, ActionKind::Heal);

  ASSERT_EQ(s.expectations.size(), 3u);
  EXPECT_EQ(s.expectations[0].kind, ExpectKind::LedsWithin);
  EXPECT_EQ(s.expectations[0].text, "1000");
  EXPECT_EQ(s.expectations[0].window, 3 * kSec);
  // The line is kept with the expectation, and comment lines count.
  EXPECT_EQ(s.expectations[0].line, 19);
  EXPECT_EQ(s.expectations[1].kind, ExpectKind::Console);
  EXPECT_TRUE(s.expectations[1].all_nodes);
  EXPECT_EQ(s.expectations[2].kind, ExpectKind::Agree);
  EXPECT_EQ(s.expectations[2].nodes, (std::vector<int>{1, 2}));

  // Replaces "all" by the numbers 1 to 3 in both expectations and actions.
  s.resolve_nodes(3);
  EXPECT_EQ(s.expectations[1].nodes, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.actions[2].nodes, (std::vector<int>{1, 2, 3}));
}

TEST(Scenario, TimelineIsInTimeOrderKeepingTheWrittenOrderOfTies) {
  Scenario s = parse_scenario("at 9s heal\nat 1s tilt 1 x 1g for 1s\nat 1s reboot 1\n");
  auto t = s.timeline();
  ASSERT_EQ(t.size(), 3u);
  // The tilt and the reboot share 1 s, so the tilt, written first, stays first; heal was written
  // before both but comes last at 9 s.
  EXPECT_EQ(t[0].kind, ActionKind::Tilt);
  EXPECT_EQ(t[1].kind, ActionKind::ModuleReboot);
  EXPECT_EQ(t[2].kind, ActionKind::Heal);
}

TEST(Scenario, LeastLatencyCoversTimedChangesAndJitterIsNoneUnlessGiven) {
  Scenario s = parse_scenario("network latency 5ms jitter 1ms\nat 9s network latency 1ms\n");
  // The smaller of 5 ms at the start and 1 ms from 9 s on.
  EXPECT_EQ(s.least_latency(), 1 * kMs);
  EXPECT_EQ(s.network.jitter, 1 * kMs);
  // The timed statement gives no jitter, which means 0: it does not inherit the 1 ms from the
  // first line.
  EXPECT_EQ(s.actions.at(0).jitter, 0u);
  EXPECT_EQ(parse_scenario("network latency 3ms\n").network.jitter, 0u);
  // The default of 1 ms holds when there is no latency statement at all; with one, as in the line
  // above, a jitter left out is 0.
  EXPECT_EQ(parse_scenario("seed 1\n").network.jitter, 1 * kMs);
}

TEST(Scenario, BadLinesNameTheLineAndTheFault) {
  struct Case {
    const char *text;
    // Lines count from 1, with empty and comment lines included.
    int line;
    // A part of the expected message, so the wording around it may change.
    const char *message;
  } cases[] = {
      {"duration 20", 1, "not a duration"},
      {"\n\nat 5s wobble 1", 3, "unknown statement 'wobble'"},
      {"at 5s tilt 1 w 0.5g for 1s", 1, "not an axis"},
      {"at 5s tilt 1 x 0.5g", 1, "expected 'for'"},
      {"at 5s tilt 1 x lots for 1s", 1, "not an acceleration"},
      {"# ok\nat 5s expect 1 leds 10x0 within 3s", 2, "not an LED pattern"},
      {"at 5s expect 1 leds 1000 soon", 1, "'within' or 'during'"},
      {"at 5s expect 1 console LEDS within 1s", 1, "in double quotes"},
      {"at 3s beacon \"unclosed", 1, "not closed"},
      {"at 3s beacon \"0123456789012345678901234567890123\"", 1, "at most 32"},
      {"at 10s module 1 melting", 1, "unknown module fault 'melting'"},
      {"at 10s module 1 restart for 2s", 1, "happens once"},
      {"network loss 130%", 1, "percentage"},
      {"network latency 10us", 1, "below"},
      {"at 40s partition 1 2 3", 1, "two sides"},
      {"at 40s partition 1 | | 2", 1, "names no node"},
      {"nodes 0", 1, "from 1 to 1024"},
      {"nodes 1025", 1, "from 1 to 1024"},
      {"node 1025 group B", 1, "not a node number (1 to 1024)"},
      {"seed 7 8", 1, "unexpected '8'"},
      {"at 5s tilt 0 x 1g for 1s", 1, "not a node number"},
      {"node 2 crew B", 1, "expected 'group', 'boot' or 'image'"},
      {"node 2", 1, "expected 'group', 'boot' or 'image'"},
      {"node 2 image", 1, "expected the image's file"},
      {"node 2 image \"\"", 1, "file name is empty"},
      {"node 2 group B image x.elf", 1, "the one its image was built for"},
      {"node 2 image x.elf\nnode 2 group A", 2, "the one its image was built for"},
      {"node 2 boot soon", 1, "not a duration"},
      // A parameter only where the fault has one, and above 0.
      {"at 10s module 1 silent 5 for 1s", 1, "takes no parameter"},
      {"at 10s module 1 garbage 1.5", 1, "not the number of garbage bytes"},
      {"at 10s module 1 baud 0 for 1s", 1, "not the wrong baud rate"},
      {"at 10s module 1 slow -2 for 1s", 1, "not the reply delay"},
      {"at 10s module 1 silent for 0s", 1, "longer than 0"},
      {"at 5s tilt 1 x 0.5g for 0s", 1, "longer than 0"},
  };
  // Each refused by the throwing parse_scenario and, the same line and the
  // same words, by the one that returns its refusal; the latter into a
  // scenario kept from a text that parsed, after a line that is good.
  Scenario kept;
  ScenarioRefusal why;
  for (const auto &c : cases) {
    try {
      parse_scenario(c.text);
      // Reached when the text is accepted. It records the failure and lets the loop go on to the
      // other cases.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScenarioError &e) {
      EXPECT_EQ(e.line(), c.line) << c.text;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << " -> " << e.what();
      // rfind from position 0 tests for a prefix: the message must begin with "line N: ".
      EXPECT_EQ(std::string(e.what()).rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << e.what();
      // Refills the kept scenario with a text that parses, so that the refusal below meets one
      // already in use.
      ASSERT_TRUE(parse_scenario("at 1s heal", kept, why)) << why.message;
      EXPECT_FALSE(parse_scenario(c.text, kept, why)) << c.text;
      EXPECT_EQ(why.line, e.line()) << c.text;
      EXPECT_EQ(why.message, e.message()) << c.text;
      // One good line in front moves the fault down by one, hence the + 1, while the message must
      // stay the same.
      const std::string after_a_good_line = std::string("seed 3\n") + c.text;
      EXPECT_FALSE(parse_scenario(after_a_good_line, kept, why)) << c.text;
      EXPECT_EQ(why.line, e.line() + 1) << c.text;
      EXPECT_EQ(why.message, e.message()) << c.text;
    }
  }
}

// A scenario parsed into one kept from an earlier text holds only the new
// text's statements (the fuzz target parses every input into the same one).
TEST(Scenario, ParsingIntoAKeptScenarioLeavesNothingOfTheLastText) {
  Scenario kept;
  ScenarioRefusal why;
  // Fills as many parts as it can, so that anything left behind shows in the checks below.
  ASSERT_TRUE(parse_scenario("nodes 3\nseed 9\nnode 2 group B boot 1s\nnetwork loss 5%\n"
                             "at 1s tilt 1 x 1g for 1s\nat 2s expect 1 leds 1000 within 3s\n",
                             kept, why))
      << why.message;
  // Refused on its second line, after the tilt on the first was read. The next parse must clear
  // this half-finished state too.
  ASSERT_FALSE(parse_scenario("at 1s tilt 1 x 1g for 1s\nat 2s bogus\n", kept, why));
  ASSERT_TRUE(parse_scenario("duration 5s\nat 1s heal\n", kept, why)) << why.message;
  // The same text parsed into a new scenario gives the value to compare with.
  const Scenario fresh = parse_scenario("duration 5s\nat 1s heal\n");
  EXPECT_EQ(kept.duration, fresh.duration);
  // Seed and nodes are optional, and must be unset again, not merely 0.
  EXPECT_FALSE(kept.seed);
  EXPECT_FALSE(kept.nodes);
  EXPECT_TRUE(kept.groups.empty());
  EXPECT_TRUE(kept.boots.empty());
  EXPECT_TRUE(kept.group_lines.empty());
  // Back to the default, not the 5 % of the first text.
  EXPECT_EQ(kept.network.loss, 0);
  // One action: the tilts of both earlier texts are gone.
  ASSERT_EQ(kept.actions.size(), 1u);
  EXPECT_EQ(kept.actions[0].kind, ActionKind::Heal);
  EXPECT_TRUE(kept.expectations.empty());
}

TEST(Scenario, NodesBeyondTheRunAreErrorsOnTheirLine) {
  struct Case {
    const char *text;
    int line;
  } cases[] = {
      {"nodes 2\nat 5s tilt 3 x 1g for 1s", 2},
      {"nodes 2\nnode 4 group B", 2},
      {"at 40s partition 1 | 1 2", 1},
      {"\nat 5s expect 1,5 leds 1000 within 1s", 2},
      {"nodes 2\nnode 5 boot 1s", 2},
  };
  for (const auto &c : cases) {
    // Outside the try block: these texts must parse, since their faults show only against the size
    // of the run.
    Scenario s = parse_scenario(c.text);
    try {
      // The run has two nodes. The partition case names no node beyond them; it is refused because
      // node 1 stands on two sides.
      s.resolve_nodes(2);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScenarioError &e) {
      EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
    }
  }
}

// Spans on one node that would undo each other: the second fault's "on"
// would be switched off by the first's end, a tilt cut short by another's
// end, an acceleration put back to rest by a tilt's end.
TEST(Scenario, OverlappingSpansOnOneNodeAreErrorsOnTheSecondLine) {
  struct Case {
    const char *text;
    int line;  // 0: accepted
  } cases[] = {
      {"at 1s module 1 silent for 5s\nat 3s module 1 silent for 5s", 2},
      {"at 1s module all silent\nat 30s module 2 silent for 1s", 2},
      {"at 1s module 1 slow 5 for 5s\nat 5.9s module 1,2 slow for 1s", 2},
      {"at 1s tilt 1 x 1g for 2s\nat 2s tilt 1 y 1g for 2s", 2},
      {"at 1s tilt 1 x 1g for 2s\nat 2.5s accel all 0 0 1g", 2},
      // Written out of time order: the later line is still the one named.
      {"at 3s tilt 2 x 1g for 1s\nat 2.5s tilt 2 z 1g for 1s", 1},
      // Back to back, on other nodes, other faults, one-shot faults: fine.
      {"at 1s module 1 silent for 5s\nat 6s module 1 silent for 5s", 0},
      {"at 1s module 1 silent for 5s\nat 3s module 2 silent for 5s", 0},
      {"at 1s module 1 silent for 5s\nat 3s module 1 deaf for 5s", 0},
      {"at 1s module 1 garbage\nat 1s module 1 garbage 4\nat 1s module 1 restart", 0},
      {"at 1s tilt 1 x 1g for 2s\nat 3s tilt 1 y 1g for 2s\nat 5s accel 1 0 0 1g", 0},
      {"at 1s accel 1 0 0 1g\nat 2s tilt 1 x 1g for 2s", 0},
  };
  for (const auto &c : cases) {
    Scenario s = parse_scenario(c.text);
    try {
      // Overlaps are looked for here because "all" and node lists must first become single nodes
      // before two spans can be compared.
      s.resolve_nodes(2);
      // Reached when nothing was thrown, which is right for the cases marked 0 and a failure for
      // the rest.
      EXPECT_EQ(c.line, 0) << "accepted: " << c.text;
    } catch (const ScenarioError &e) {
      EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
      EXPECT_NE(std::string(e.what()).find("falls inside"), std::string::npos) << e.what();
    }
  }
}

// An image's file is found from the scenario's folder, wherever the run
// starts; an absolute one stays as written.
TEST(Scenario, ImageFilesAreFoundFromTheScenariosFolder) {
  // The process id keeps runs at the same time out of each other's folder.
  const std::string dir = ::testing::TempDir() + "scn-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/sub");
  const std::string path = dir + "/sub/images.scn";
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is loaded.
  std::ofstream(path) << "nodes 3\nnode 1 image ../fw/a.elf\nnode 2 boot 1s image \"/abs/b c.elf\"\n";
  Scenario s = load_scenario(path);
  // The scenario lies in dir/sub, so ../fw/a.elf is dir/fw/a.elf. Both sides are in normal form,
  // without the "..".
  EXPECT_EQ(s.images.at(1), std::filesystem::path(dir + "/fw/a.elf").lexically_normal().string());
  // The quotes allow the space in the name and are not part of it.
  EXPECT_EQ(s.images.at(2), "/abs/b c.elf");
  EXPECT_EQ(s.boots.at(2), 1 * kSec);
  // Node 3 has no image statement and so no entry.
  EXPECT_EQ(s.images.count(3), 0u);
  std::filesystem::remove_all(dir);

  // An image for a node outside the run parses, but is refused once the run is known to have two
  // nodes.
  Scenario far = parse_scenario("nodes 2\nnode 5 image a.elf\n");
  EXPECT_THROW(far.resolve_nodes(2), ScenarioError);
}

TEST(Scenario, FileErrorsCarryTheFileName) {
  try {
    load_scenario("/nonexistent/x.scn");
    // FAIL returns from the test and does not throw a ScenarioError, so the handler below cannot
    // hide it.
    FAIL();
  } catch (const ScenarioError &e) {
    // There is no line to name when the file cannot be read, so the message must at least name the
    // file.
    EXPECT_NE(std::string(e.what()).find("/nonexistent/x.scn"), std::string::npos);
  }
}

}  // namespace
