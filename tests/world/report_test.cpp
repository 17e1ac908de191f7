// SPDX-License-Identifier: MIT
// What the world makes of the events: settled LED patterns, local changes
// and adoptions told apart from outside the nodes, delivery to peers, and
// the expectations' verdicts.
#include <gtest/gtest.h>

#include <unistd.h>

#include "output.h"
#include "report.h"
#include "wire.h"
#include "world.h"

using namespace vaivel::world;

namespace {

// Feeds hand-made events with chosen times to the parts that interpret and store a run, so the
// expected results can be worked out by hand. LedSettler turns raw LED changes into settled
// patterns; Recorder takes settled patterns, link data and console text, and derives changes,
// delivery figures, node totals and verdicts from them. The last tests send frames through a real
// pipe and compare trace lines as whole strings. Events go in first and the results are asked for
// afterwards; a recorder told to watch is told before its first event.
TEST(LedSettler, InBetweenPatternsOfOneSwitchingAreNotShown) {
  std::vector<LedChange> shown;
  LedSettler s([&](const LedChange &c) { shown.push_back(c); });
  // 1000 -> 0100 passes through 0000 for 40 ns; then the pattern holds.
  s.change(1, 1 * kSec, "1000");
  // 6 ms is enough for a pattern to settle. The 4 ms step further down is not, so the settling
  // time lies between the two.
  s.advance(1 * kSec + 6 * kMs);
  s.change(1, 2 * kSec, "0000");
  s.change(1, 2 * kSec + 40, "0100");
  s.advance(2 * kSec + 4 * kMs);  // not yet settled
  ASSERT_EQ(shown.size(), 1u);
  s.advance(2 * kSec + 6 * kMs);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].pattern, "0100");
  // The change carries the time the pattern began, not the time it was found to be settled.
  EXPECT_EQ(shown[1].t, 2 * kSec + 40);
  // A short excursion that comes back is no change at all.
  s.change(1, 3 * kSec, "0000");
  // Back after 1 ms, before 0000 could settle, to the pattern already shown; finish must then
  // report nothing new.
  s.change(1, 3 * kSec + 1 * kMs, "0100");
  s.finish();
  EXPECT_EQ(shown.size(), 2u);
}

// Synthetic events of a node, as the world sees them.
struct Feed {
  Recorder rec;
  explicit Feed(std::map<int, std::string> tags) : rec(std::move(tags)) {}
  // Goes straight to the recorder without a LedSettler, so each pattern counts as settled at t.
  void leds(int node, Time t, const std::string &p) { rec.leds({t, node, p}); }
  void link(int node, Time t, const std::string &data) {
    Observed o;
    o.t = t;
    o.node = node;
    o.ev = EventKind::Uart;
    // Port 0 in direction "tx" is how the recorder's input marks what a node writes on its link.
    o.port = 0;
    o.dir = "tx";
    o.data = data;
    rec.event(o);
  }
  void console(int node, Time t, const std::string &text) {
    Observed o;
    o.t = t;
    o.node = node;
    o.ev = EventKind::Console;
    o.text = text;
    rec.event(o);
  }
};

TEST(Recorder, LocalChangesAreThePublishedOnesAndPeersAreTimed) {
  Feed f({{1, "VVL"}, {2, "VVL"}, {3, "VVL"}, {4, "VVB"}});
  for (int n : {1, 2, 3, 4}) {
    f.leds(n, 3 * kSec, "1111");  // the start-up flash
    f.leds(n, 4 * kSec, "0000");
  }
  // The story: node 1 shows 1000 and publishes LED1, which node 2 shows a second later. At 20 s
  // node 3 shows 0100 and publishes LED2, which nodes 1 and 2 follow at 21 s and 22 s.
  f.leds(1, 6 * kSec, "1000");
  f.link(1, 6 * kSec + 10 * kMs, "$$$");
  f.link(1, 6 * kSec + 300 * kMs, "set o d VVL01LE");  // split over two chunks
  f.link(1, 6 * kSec + 301 * kMs, "D1<\r\n\r\n");
  f.link(1, 9 * kSec, "set o d VVL01LED0<\r\n");  // a withdrawal
  f.leds(2, 7 * kSec, "1000");
  // Node 3 misses it; node 4 is of another group and must not count.
  f.leds(3, 20 * kSec, "0100");
  f.link(3, 20 * kSec + 300 * kMs, "$$$set o d VVL01LED2<\r\n\r\n");
  f.link(3, 22 * kSec, "set o d VVL01LED2<\r\n\r\n");  // the same change sent again after a recovery
  f.leds(1, 21 * kSec, "0100");
  f.leds(2, 22 * kSec, "0100");

  // Four complete set commands went out, but the withdrawal and the repeated LED2 make no change
  // of their own.
  auto changes = f.rec.changes(30 * kSec);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].node, 1);
  EXPECT_EQ(changes[0].state, 1);
  // The change is dated by the LEDs at 6 s, not by the command that follows about 300 ms later.
  EXPECT_EQ(changes[0].t, 6 * kSec);
  // The peers are the other nodes with the same tag, in node order: 2 and 3 here.
  ASSERT_EQ(changes[0].peers.size(), 2u);
  EXPECT_TRUE(changes[0].peers[0].showed);
  EXPECT_EQ(changes[0].peers[0].latency, 1 * kSec);
  EXPECT_FALSE(changes[0].peers[1].showed);
  EXPECT_EQ(changes[1].node, 3);
  // The peers of node 3 are nodes 1 and 2: shown at 21 s and 22 s for a change at 20 s.
  EXPECT_EQ(changes[1].peers[0].latency, 1 * kSec);
  EXPECT_EQ(changes[1].peers[1].latency, 2 * kSec);

  auto d = f.rec.delivery(changes);
  // Two changes with two peers each make four. The latencies of the three reached are 1 s, 1 s and
  // 2 s, hence the median and the worst below.
  EXPECT_EQ(d.expected, 4);
  EXPECT_EQ(d.reached, 3);
  EXPECT_EQ(d.median(), 1 * kSec);
  EXPECT_EQ(d.worst(), 2 * kSec);

  std::vector<NodeStatus> st(4);
  for (int i = 0; i < 4; ++i) {
    st[static_cast<std::size_t>(i)].id = i + 1;
    st[static_cast<std::size_t>(i)].tag = i == 3 ? "VVB" : "VVL";
    st[static_cast<std::size_t>(i)].pattern = "0100";
  }
  auto nodes = f.rec.nodes(st);
  EXPECT_EQ(nodes[0].publications, 1);
  EXPECT_EQ(nodes[0].withdrawals, 1);
  EXPECT_EQ(nodes[0].adoptions, 1);  // 0100 from node 3; the flash's end is no adoption
  // Node 2 took over both 1000 and 0100 without publishing either.
  EXPECT_EQ(nodes[1].adoptions, 2);
  // The repeated command counts as a publication here, although changes() reports one change.
  EXPECT_EQ(nodes[2].publications, 2);
  EXPECT_EQ(nodes[2].adoptions, 0);
  // Node 4 had nothing but the start-up flash.
  EXPECT_EQ(nodes[3].adoptions, 0);
  // Pattern 0100 is state 2, the number that LED2 carries in the command.
  EXPECT_EQ(nodes[0].state, 2);
}

TEST(Recorder, ChangeSupersededBeforeAPeerShowsItIsAMiss) {
  Feed f({{1, "VVL"}, {2, "VVL"}});
  f.leds(1, 5 * kSec, "1000");
  f.link(1, 5 * kSec + 1, "set o d VVL01LED1<\r");
  f.leds(1, 6 * kSec, "0100");
  f.link(1, 6 * kSec + 1, "set o d VVL01LED2<\r");
  // Shown at 7 s, one second after node 1 replaced it at 6 s, so it does not count for the first
  // change.
  f.leds(2, 7 * kSec, "1000");  // late: node 1 had moved on
  f.leds(2, 8 * kSec, "0100");
  auto c = f.rec.changes(10 * kSec);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_FALSE(c[0].peers[0].showed);
  EXPECT_TRUE(c[1].peers[0].showed);
  EXPECT_EQ(c[1].peers[0].latency, 2 * kSec);
}

// The verdicts of a recorder that keeps every line, and of one that keeps
// only what the expectations look at (a long run's), must be the same.
class RecorderVerdicts : public ::testing::TestWithParam<bool> {};

TEST_P(RecorderVerdicts, ExpectationVerdicts) {
  auto expect = [](ExpectKind k, Time at, Time window, std::vector<int> nodes, std::string text) {
    Expectation e;
    e.kind = k;
    e.at = at;
    e.window = window;
    e.nodes = std::move(nodes);
    e.text = std::move(text);
    return e;
  };
  // `met` is the verdict for the events fed below, in a run that ends at 20 s.
  struct Case {
    Expectation e;
    bool met;
  } cases[] = {
      {expect(ExpectKind::LedsWithin, 5 * kSec, 1 * kSec, {1}, "1000"), true},
      {expect(ExpectKind::LedsWithin, 5 * kSec, 999 * kMs, {1}, "1000"), false},
      {expect(ExpectKind::LedsWithin, 7 * kSec, 0, {1}, "1000"), true},  // already showing
      {expect(ExpectKind::LedsWithin, 5 * kSec, 3 * kSec, {1, 2}, "1000"), false},
      {expect(ExpectKind::LedsDuring, 6 * kSec, 10 * kSec, {1}, "1000"), true},
      {expect(ExpectKind::LedsDuring, 0, 10 * kSec, {2}, "0000"), false},
      {expect(ExpectKind::Console, 1 * kSec, 2 * kSec, {1}, "INICIANDO"), true},
      {expect(ExpectKind::Console, 3 * kSec, 2 * kSec, {1}, "INICIANDO"), false},
      {expect(ExpectKind::Link, 6 * kSec, 2 * kSec, {1}, "$$$"), true},
      {expect(ExpectKind::Link, 6 * kSec, 2 * kSec, {2}, "$$$"), false},
      {expect(ExpectKind::Agree, 5 * kSec, 2 * kSec, {1, 2}, ""), true},  // both dark at 5 s
      {expect(ExpectKind::Agree, 6 * kSec, 2 * kSec, {1, 2}, ""), false},
      {expect(ExpectKind::Agree, 6 * kSec, 4 * kSec, {1, 2}, ""), true},
      {expect(ExpectKind::LedsWithin, 40 * kSec, 1 * kSec, {1}, "1000"), false},  // after the run
      // Showing 1000 from 15 s to the run's end at 20 s is no proof of 25 s.
      {expect(ExpectKind::LedsDuring, 15 * kSec, 10 * kSec, {1}, "1000"), false},
      {expect(ExpectKind::LedsDuring, 15 * kSec, 5 * kSec, {1}, "1000"), true},
  };
  Feed f({{1, "VVL"}, {2, "VVL"}});
  if (GetParam()) {
    std::vector<Expectation> all;
    for (const auto &c : cases) all.push_back(c.e);
    // Must come before the events: a watching recorder decides what to keep as each one arrives.
    f.rec.watch(all);
  }
  // The ends of a window count: from 5 s, a window of 1 s reaches this change at 6 s, while 999 ms
  // stops 1 ms short.
  f.leds(1, 6 * kSec, "1000");
  // From 6 s to 9 s the two nodes differ. Agreement asked for at 6 s therefore fails within 2 s
  // (until 8 s) and is met within 4 s (until 10 s).
  f.leds(2, 9 * kSec, "1000");
  // Inside the span from 1 s to 3 s and outside the one from 3 s to 5 s. The expected text is a
  // part of the line, not the whole.
  f.console(1, 2 * kSec, "INICIANDO SISTEMA");
  f.console(1, 6 * kSec, "INICIANDO again");  // outside every console span
  f.link(1, 7 * kSec, "$$$");
  f.link(1, 9 * kSec, "set o d VVL01LED0<\r");  // a withdrawal, counted though not kept
  for (const auto &c : cases) {
    auto r = f.rec.check(c.e, 20 * kSec);
    EXPECT_EQ(r.met, c.met) << static_cast<int>(c.e.kind) << " at " << c.e.at << ": " << r.detail;
    // A verdict that is not met must say why.
    if (!r.met) {
      EXPECT_FALSE(r.detail.empty());
    }
  }
}

// The second argument names the two variants, false as All and true as Watching, in place of index
// numbers.
INSTANTIATE_TEST_SUITE_P(KeepingEverythingOrWatching, RecorderVerdicts, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Watching") : std::string("All"); });

TEST(Recorder, WithdrawalsAreCountedWhileWatching) {
  Feed f({{1, "VVL"}});
  // No expectations at all, so no line has to be kept for one; totals and changes must still come
  // out right.
  f.rec.watch({});
  f.leds(1, 6 * kSec, "1000");
  f.link(1, 6 * kSec + 300 * kMs, "$$$set o d VVL01LED1<\r");
  // Withdrawals at 10, 13, 16, 19 and 22 s.
  for (int i = 0; i < 5; ++i) f.link(1, (10 + 3 * i) * kSec, "$$$set o d VVL01LED0<\r");
  NodeStatus s;
  s.id = 1;
  s.tag = "VVL";
  auto r = f.rec.nodes({s});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].publications, 1);
  EXPECT_EQ(r[0].withdrawals, 5);
  auto changes = f.rec.changes(30 * kSec);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].t, 6 * kSec);
}

TEST(Wire, FramesCrossAPipeWholeAndCutFramesAreErrors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    // One channel holds both ends of the pipe, so the test reads back what it wrote without a
    // second process. The frames are small enough to fit the pipe's buffer.
    Channel ch(p[0], p[1]);
    ch.send(Encoder(Msg::Packet).u64(123456789012ULL).bytes({0, 1, 2, 255}));
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after "a".
    ch.send(Encoder(Msg::Event).i32(-5).f64(0.5).str(std::string("a\0b", 3)));
    // Both frames are in the pipe before the first receive, which must therefore stop at the
    // frame's end.
    ch.flush();
    auto f1 = ch.receive();
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->type, Msg::Packet);
    Decoder d1(f1->payload);
    EXPECT_EQ(d1.u64(), 123456789012ULL);
    EXPECT_EQ(d1.bytes(), (std::vector<std::uint8_t>{0, 1, 2, 255}));
    // Reading past the payload's end throws and does not run on into the next frame.
    EXPECT_THROW(d1.u8(), WireError);
    auto f2 = ch.receive();
    ASSERT_TRUE(f2);
    Decoder d2(f2->payload);
    EXPECT_EQ(d2.i32(), -5);
    EXPECT_EQ(d2.f64(), 0.5);
    EXPECT_EQ(d2.str(), std::string("a\0b", 3));
  }
  ASSERT_EQ(::pipe(p), 0);
  Channel cut(p[0], p[1]);
  std::string frame = Encoder(Msg::Run).u64(1).frame();
  // Written past the channel, with the last three bytes missing.
  ASSERT_EQ(::write(p[1], frame.data(), frame.size() - 3), static_cast<ssize_t>(frame.size() - 3));
  // With the write end closed the reader meets the end of the file in mid-frame, where it would
  // otherwise wait for the rest.
  cut.close_write();
  EXPECT_THROW(cut.receive(), WireError);
}

TEST(Trace, EachKindIsOneLineOfTimeNodeKindAndItsFields) {
  Observed leds;
  leds.t = 1000000005;
  leds.node = 3;
  leds.ev = EventKind::Leds;
  leds.pattern = "1000";
  // Set on purpose: a field that does not belong to the kind must stay out of its line.
  leds.text = "not a field of leds";
  Observed packet;
  packet.t = 7;
  packet.node = 1;
  packet.ev = EventKind::Packet;
  packet.to = 2;
  packet.arrival = 2000007;
  // Keeps the arrival of the packet it copies, yet the expected line has none, since a lost packet
  // does not arrive.
  Observed lost = packet;
  lost.fate = Fate::Lost;
  // No node is set, and the line shows it as 0.
  Observed net;
  net.t = 30;
  net.ev = EventKind::Network;
  net.settings = "latency 2.0 ms jitter 1.0 ms loss 0% duplicate 0%, partition 1 | 2";
  Observed stim;
  stim.node = 2;
  stim.ev = EventKind::Stimulus;
  // The quote and the line break must come out escaped, or the event would break its JSON string
  // and spill over two lines.
  stim.what = "beacon \"x\"\n";
  const std::pair<Observed, std::string> cases[] = {
      {leds, R"({"t":1000000005,"node":3,"ev":"leds","pattern":"1000"})"},
      {packet, R"({"t":7,"node":1,"ev":"packet","to":2,"fate":"delivered","arrival":2000007})"},
      {lost, R"({"t":7,"node":1,"ev":"packet","to":2,"fate":"lost"})"},
      {net, R"({"t":30,"node":0,"ev":"network","settings":"latency 2.0 ms jitter 1.0 ms loss 0% duplicate 0%, partition 1 | 2"})"},
      {stim, R"({"t":0,"node":2,"ev":"stimulus","what":"beacon \"x\"\n"})"},
  };
  for (const auto &[o, line] : cases) EXPECT_EQ(trace_json(o), line);
}

}  // namespace
