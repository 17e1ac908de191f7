// Image nodes in a world: the flashed image, run instruction by instruction,
// beside and instead of host nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "elf_writer.h"
#include "run_sim.h"
#include "session.h"

using namespace vaivel::world;
using namespace vaivel::testing;

namespace {

// The image the build made (the lpc1769 link of the same sources), or why
// there is none.
std::string firmware_image() {
  for (const char *p : {VAIVEL_IMAGE_OF_THIS_BUILD, VAIVEL_IMAGE_OF_MAKE_FIRMWARE}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

#define NEED_IMAGE(path)                                                                                         \
  const std::string path = firmware_image();                                                                     \
  if (path.empty()) GTEST_SKIP() << "no firmware image (build it with FREERTOS_KERNEL_PATH set: make firmware); " \
                                    "looked for " VAIVEL_IMAGE_OF_THIS_BUILD " and " VAIVEL_IMAGE_OF_MAKE_FIRMWARE

FirmwareSet firmware() { return {VAIVEL_NODE_DIR, VAIVEL_TAG_A, VAIVEL_TAG_B}; }

struct WorldRun {
  std::vector<Observed> events;
  std::vector<LedChange> leds;
  SessionResult result;

  std::vector<std::string> console(int node, bool loop_lines) const {
    std::vector<std::string> out;
    for (const auto &o : events) {
      if (o.node != node || o.ev != EventKind::Console || o.text.empty()) continue;
      if (!loop_lines && o.text.find("BUCLE TAREA") != std::string::npos) continue;
      out.push_back(o.text);
    }
    return out;
  }
  std::vector<std::string> patterns(int node) const {
    std::vector<std::string> out;
    for (const auto &c : leds) {
      if (c.node == node) out.push_back(c.pattern);
    }
    return out;
  }
  // The identifiers a node's module broadcast, each run of repeats once.
  std::vector<std::string> beacons(int node) const {
    std::vector<std::string> out;
    for (const auto &o : events) {
      if (o.node != node || o.ev != EventKind::BeaconTx) continue;
      if (out.empty() || out.back() != o.deviceid) out.push_back(o.deviceid);
    }
    return out;
  }
  Time first(int node, EventKind ev, const std::string &text = "") const {
    for (const auto &o : events) {
      if (o.node == node && o.ev == ev && (text.empty() || o.text.find(text) != std::string::npos)) return o.t;
    }
    return kNever;
  }
};

WorldRun run(Scenario scenario, SessionOptions options) {
  WorldRun r;
  Session s(std::move(scenario), options, firmware());
  s.on_event([&](const Observed &o) { r.events.push_back(o); });
  s.on_leds([&](const LedChange &c) { r.leds.push_back(c); });
  r.result = s.run();
  return r;
}

const std::string kDemo = std::string(VAIVEL_SCENARIOS) + "/demo.scn";

// The demonstration with every node an image node shows what it shows with
// host nodes: the same console lines, LED patterns and beacons, each node in
// the same order, and every expectation met.
TEST(ImageWorld, DemoOnImageNodesShowsWhatHostNodesShow) {
  NEED_IMAGE(elf);
  const WorldRun host = run(load_scenario(kDemo), {});
  SessionOptions o;
  o.image = elf;
  const WorldRun image = run(load_scenario(kDemo), o);
  EXPECT_EQ(image.result.exit_status(), 0) << image.result.summary;
  EXPECT_EQ(host.result.exit_status(), 0) << host.result.summary;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    EXPECT_EQ(image.console(n, false), host.console(n, false));
    // The tasks' loop lines come as often as their timing makes them; each
    // kind is there on both.
    for (const char *loop : {"(W) *** BUCLE", "(A) *** BUCLE", "(L) *** BUCLE"}) {
      EXPECT_NE(image.first(n, EventKind::Console, loop), kNever) << loop;
    }
    EXPECT_EQ(image.patterns(n), host.patterns(n));
    EXPECT_EQ(image.beacons(n), host.beacons(n));
    EXPECT_FALSE(image.result.nodes.at(static_cast<std::size_t>(n - 1)).halted);
  }
  EXPECT_EQ(image.result.changes.size(), host.result.changes.size());
  EXPECT_EQ(image.result.delivery.reached, host.result.delivery.reached);
}

// One group, host and image nodes on one network: a tilt on the image node
// moves the host nodes, and a tilt on a host node moves the image node.
TEST(ImageWorld, MixedWorldFollowsBothWays) {
  NEED_IMAGE(elf);
  Scenario s = parse_scenario(R"(nodes 3
duration 30s
at 6s tilt 1 x 0.5g for 1.5s
at 6s expect all leds 1000 within 7s
at 16s tilt 3 y 0.5g for 1.5s
at 16s expect all leds 0100 within 7s
)");
  SessionOptions o;
  o.image = elf;
  o.image_nodes = std::vector<int>{1};
  const WorldRun r = run(std::move(s), o);
  EXPECT_EQ(r.result.exit_status(), 0) << r.result.summary;
  ASSERT_EQ(r.result.changes.size(), 2u) << r.result.summary;
  EXPECT_EQ(r.result.changes[0].node, 1);  // the image node's own change ...
  EXPECT_EQ(r.result.changes[1].node, 3);  // ... then a host node's
  for (const LocalChange &c : r.result.changes) {
    for (const PeerShowing &p : c.peers) EXPECT_TRUE(p.showed) << "n" << c.node << " -> n" << p.node;
  }
  // Node 1 really is the image node: its stacks are reported, the others'
  // are not.
  EXPECT_FALSE(r.result.nodes[0].stacks.empty());
  EXPECT_TRUE(r.result.nodes[1].stacks.empty());
}

// After the demo every stack of the image is reported (the main stack and
// the four tasks), each used less than its size, in the summary and as
// trace events at the run's end.
TEST(ImageWorld, StackMarksAfterTheDemo) {
  NEED_IMAGE(elf);
  SessionOptions o;
  o.image = elf;
  o.image_nodes = std::vector<int>{2};
  o.trace_path = temp("stacks.jsonl");
  const WorldRun r = run(load_scenario(kDemo), o);
  const NodeReport &n2 = r.result.nodes.at(1);
  ASSERT_EQ(n2.stacks.size(), 5u) << r.result.summary;
  EXPECT_EQ(n2.stacks[0].name, "main");
  for (const StackUse &u : n2.stacks) {
    EXPECT_GT(u.used, 0u) << u.name;
    EXPECT_LT(u.used, u.size) << u.name;
  }
  EXPECT_TRUE(n2.overflows.empty());
  EXPECT_NE(r.result.summary.find("stacks (bytes used, high-water mark, of their size):"), std::string::npos);
  const std::string trace = read_file(o.trace_path);
  std::size_t count = 0;
  for (std::size_t at = trace.find("\"node\":2,\"ev\":\"stack\""); at != std::string::npos;
       at = trace.find("\"node\":2,\"ev\":\"stack\"", at + 1))
    ++count;
  EXPECT_EQ(count, 5u);
  EXPECT_NE(trace.find("{\"t\":26", trace.find("\"ev\":\"stack\"") - 40), std::string::npos)
      << "at the run's end";
}

// Every shipped scenario meets its expectations with every node an image
// node.
TEST(ImageWorld, ShippedScenariosOnImageNodes) {
  NEED_IMAGE(elf);
  for (const auto &entry : std::filesystem::directory_iterator(VAIVEL_SCENARIOS)) {
    if (entry.path().extension() != ".scn") continue;
    SCOPED_TRACE(entry.path().string());
    SimResult r = sim("--quiet --image " + quoted(elf) + " " + quoted(entry.path().string()));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stacks (bytes used"), std::string::npos) << r.out;
  }
}

}  // namespace
