// SPDX-License-Identifier: MIT
// What a tilt puts on the module link, the events' JSON form, and the same
// run twice giving the same events byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node_fixture.h"
// The devices after the node: their headers name the chip's own.
#include "console.h"
#include "led_panel.h"
#include "wifly_module.h"

using namespace vaivel::sim;
using namespace vaivel::sim::testing;

namespace {

const std::string kTag = Node::group_tag();

// Index of the first element of `v` from `from` on equal to `s`, or v.size().
std::size_t find_from(const std::vector<Stamped> &v, std::size_t from, const std::string &s) {
  while (from < v.size() && v[from].text != s) ++from;
  return from;
}

}  // namespace

TEST(ModuleLink, ATiltAtFiveSecondsEntersCommandModePublishesSetsTheIntervalAndLaterWithdraws) {
  NodeUnderTest n(Node::Options{});  // with the sensor's noise
  n.node().tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
  n.run_until(12 * kSec);

  const auto cmds = n.module_commands();
  const std::size_t esc = find_from(cmds, 0, "$$$");
  ASSERT_LT(esc, cmds.size()) << "the module is put in command mode";
  EXPECT_GT(cmds[esc].t, 5 * kSec) << "nothing goes to the module before the tilt";
  ASSERT_LT(esc + 3, cmds.size());
  EXPECT_EQ(cmds[esc + 1].text, "set o d " + kTag + "01LED1<");
  EXPECT_EQ(cmds[esc + 2].text, "set broadcast interval 1");
  EXPECT_EQ(cmds[esc + 3].text, "exit");
  // "$$$" is sent with line silence around it: the identifier follows once
  // the module has answered after its guard time.
  EXPECT_GE(cmds[esc + 1].t - cmds[esc].t, 250 * kMs);

  const std::size_t wd = find_from(cmds, esc + 4, "set o d " + kTag + "01LED0<");
  ASSERT_LT(wd + 2, cmds.size()) << "the announcement is withdrawn";
  EXPECT_EQ(cmds[wd - 1].text, "$$$");
  EXPECT_EQ(cmds[wd + 1].text, "set broadcast interval 1");
  EXPECT_EQ(cmds[wd + 2].text, "set broadcast interval 10");
  EXPECT_EQ(n.node().module_deviceid(), kTag + "01LED0<");
  EXPECT_EQ(n.node().module_interval(), 10u);
  EXPECT_EQ(n.node().deviceid_state(), 0);

  const Time latency = cmds[esc + 1].t - 5 * kSec;
  std::printf("tilt at 5 s -> identifier command on the wire after %.6f s of virtual time\n",
              static_cast<double>(latency) / 1e9);
  RecordProperty("tilt_to_identifier_ns", std::to_string(latency));
  // One tilt pass (100 samples and 500 ms), up to one beacon read of the
  // network task (1 s) before the LED task's pass, and the module's guard.
  EXPECT_LT(latency, 2 * kSec);
}

TEST(ModuleLink, TheModuleBroadcastsThePublishedIdentifierEverySecond) {
  NodeUnderTest n;
  n.node().tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
  n.run_until(12 * kSec);
  std::vector<Time> sent;
  for (const auto &e : n.events()) {
    if (e.ev == EventKind::BeaconTx && e.deviceid == kTag + "01LED1<") {
      sent.push_back(e.t);
      EXPECT_EQ(e.packet.size(), 110u);
    }
  }
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1] - sent[0], kSec);
}

// ---- JSON form ----

TEST(NodeEventJson, WritesTheFieldsOfEachKind) {
  NodeEvent e;
  e.t = 8104325000;
  e.ev = EventKind::Leds;
  e.pattern = "1000";
  EXPECT_EQ(e.to_json(), R"({"t":8104325000,"ev":"leds","pattern":"1000"})");
  e = {};
  e.t = 1;
  e.ev = EventKind::Uart;
  e.port = 0;
  e.dir = "tx";
  e.data = "$$$";
  EXPECT_EQ(e.to_json(), R"({"t":1,"ev":"uart","port":0,"dir":"tx","data":"$$$"})");
  e = {};
  e.ev = EventKind::UartConfig;
  e.port = 3;
  e.baud = 115384.6;
  e.dll = 10;
  e.fdr = 0xE5;
  e.lcr = 3;
  EXPECT_EQ(e.to_json(), R"({"t":0,"ev":"uart_config","port":3,"baud":115385,"dll":10,"dlm":0,"fdr":229,"lcr":3})");
  e = {};
  e.ev = EventKind::Module;
  e.mode = "command";
  e.deviceid = "VVL01LED3<";
  e.interval = 1;
  EXPECT_EQ(e.to_json(), R"({"t":0,"ev":"module","mode":"command","deviceid":"VVL01LED3<","interval":1})");
  e = {};
  e.ev = EventKind::BeaconRx;
  e.deviceid = "VVL01LED4<";
  e.passed = true;
  e.packet.assign(110, 0);
  EXPECT_EQ(e.to_json(), R"({"t":0,"ev":"beacon_rx","deviceid":"VVL01LED4<","passed":true})");
  e = {};
  e.ev = EventKind::Stimulus;
  e.what = "tilt x 0.5g for 1.5s";
  EXPECT_EQ(e.to_json(), R"({"t":0,"ev":"stimulus","what":"tilt x 0.5g for 1.5s"})");
  e = {};
  e.ev = EventKind::Console;
  e.text = " (L) *** BUCLE TAREA G. LEDS ***";
  EXPECT_EQ(e.to_json(), R"({"t":0,"ev":"console","text":" (L) *** BUCLE TAREA G. LEDS ***"})");
}

TEST(NodeEvents, ComeInTimeOrderAndGatherByteRuns) {
  NodeUnderTest n(Node::Options{});
  n.node().receive_beacon(5500 * kMs, kTag + "01LED2<");
  n.node().tilt(7 * kSec, Axis::X, 0.5, 1500 * kMs);
  n.run_until(4 * kSec);
  n.run_until(11 * kSec);
  Time last = 0;
  bool escape_whole = false;
  for (const auto &e : n.events()) {
    EXPECT_GE(e.t, last) << e.to_json();
    last = e.t;
    if (e.ev == EventKind::Uart && e.data == "$$$") escape_whole = true;
  }
  EXPECT_TRUE(escape_whole) << "\"$$$\" is one event, whatever the console does meanwhile";
}

// ---- Determinism ----

namespace {

// Runs a scenario in a child process (the node belongs to its process) and
// returns its events as JSON lines.
std::string trace_of_child_run(std::uint64_t seed) {
  char path[] = "/tmp/vaivel-node-trace-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  const pid_t pid = fork();
  if (pid == 0) {
    {
      std::ofstream out(path);
      Node::Options o;
      o.seed = seed;
      Node node(o);
      node.on_event([&](const NodeEvent &e) { out << e.to_json() << '\n'; });
      node.receive_beacon(3500 * kMs, kTag + "01LED4<");
      node.tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
      node.module_fault(9 * kSec, "silent", true);
      node.module_fault(10 * kSec, "silent", false);
      for (Time t = kSec; t <= 14 * kSec; t += kSec) node.run_until(t);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return ss.str();
}

}  // namespace

TEST(NodeDeterminism, TheSameScenarioAndSeedGiveAByteIdenticalTrace) {
  const std::string a = trace_of_child_run(7);
  const std::string b = trace_of_child_run(7);
  ASSERT_GT(a.size(), 10000u) << a.substr(0, 200);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("\"ev\":\"beacon_rx\""), std::string::npos);
  EXPECT_NE(a.find("\"ev\":\"stimulus\",\"what\":\"module silent on\""), std::string::npos);
}

// A node that keeps only a short recent past (as the node process does, which
// streams every event to the coordinator) holds no more than that in its
// devices, the newest entries in order, and still reports every event.
TEST(NodeHistory, AShortHistoryKeepsTheLatestEntriesAndEveryEventIsStillReported) {
  Node::Options o = NodeUnderTest::quiet();
  o.history = 8;
  NodeUnderTest n(o);
  n.node().tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
  n.run_until(12 * kSec);

  const std::vector<Stamped> lines = n.console();
  const auto &kept = n.node().console().lines();
  ASSERT_GT(lines.size(), 8u) << "the run prints more lines than are kept";
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept.total(), lines.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Stamped &expected = lines[lines.size() - kept.size() + i];
    EXPECT_EQ(kept[i].text, expected.text) << i;
    EXPECT_EQ(kept[i].time, expected.t) << i;
  }

  const std::vector<Stamped> leds = n.leds();
  const auto &history = n.node().leds().history();
  ASSERT_GT(leds.size(), 8u) << "the start-up flash and the tilt change the LEDs often";
  EXPECT_EQ(history.size(), 8u);
  EXPECT_EQ(history.back().pattern, leds.back().text);
  EXPECT_EQ(history.back().t, leds.back().t);
  EXPECT_EQ(n.node().led_pattern(), leds.back().text);

  // The command lines the module took: what the firmware sent, "$$$" aside.
  std::vector<std::string> sent;
  for (const Stamped &c : n.module_commands()) {
    if (c.text != "$$$") sent.push_back(c.text);
  }
  const auto &commands = n.node().module().commands();
  ASSERT_GT(sent.size(), 8u);
  ASSERT_EQ(commands.size(), 8u);
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i].line, sent[sent.size() - 8 + i]) << i;
  EXPECT_EQ(n.node().console_text().size(), 8u);
}
