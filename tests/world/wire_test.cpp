// SPDX-License-Identifier: MIT
// The pipe protocol's messages: each one, with every field set to a value
// other than its default, crosses a real pipe and comes back equal; frames
// that do not hold their message whole are errors.
#include <gtest/gtest.h>

#include <tuple>
#include <unistd.h>

#include "wire.h"

using namespace vaivel::world;
using vaivel::EventKind;
using vaivel::sim::NodeEvent;

namespace {

// A node event with every field away from its default, with the bytes a
// text may carry (NUL, CR LF, bytes above 0x7f).
NodeEvent full_event() {
  NodeEvent e;
  e.t = 0x0123456789ABCDEFull;
  e.ev = EventKind::BeaconRx;
  e.text = std::string(" (L) *\0*\r\n", 10);
  e.pattern = "1010";
  e.port = 3;
  e.dir = "rx";
  e.data = std::string("$$$\x00\xff\x80", 6);
  e.baud = 115384.615;
  e.dll = 10;
  e.dlm = 0xFFFFFFFFu;
  e.fdr = 0xE5;
  e.lcr = 3;
  e.mode = "restarting";
  e.deviceid = "VVL01LED4<";
  e.interval = 4000000000u;
  e.passed = true;
  e.what = "module slow on 2s";
  e.packet.assign(110, 0);
  e.packet[0] = 0xFF;
  e.packet[60] = 'V';
  return e;
}

vaivel::sim::NodeSignal full_signal() {
  vaivel::sim::NodeSignal s;
  s.t = 0x0123456789ABCDEFull;
  s.kind = vaivel::sim::SignalKind::TaskSwitch;
  s.index = 2;
  s.level = true;
  s.end = kNever - 3;
  s.bit_ns = 8680.555;
  s.levels = 0xFFFE;
  s.volts = 2.0512;
  s.text = "vGestionLeds";
  return s;
}

// One of every message, each field set away from its default: a field
// left out of a message's field list comes back as its default and the
// comparison fails.
auto samples() {
  std::vector<std::uint8_t> packet(110, 0);
  packet[3] = 0x80;
  packet[109] = 0xFF;
  return std::make_tuple(msg::Tilt{5 * kSec, 'y', -0.5, 1500 * kMs}, msg::Accel{kNever - 1, 0.25, -0.125, 1.5},
                         msg::Fault{10 * kSec, "drop-set", false, 2000.5}, msg::Reboot{25 * kSec},
                         msg::Packet{123456789012ull, packet}, msg::Beacon{3 * kSec, std::string("VVL\0LED4<", 9)},
                         msg::Run{kNever}, msg::Quit{}, msg::Hello{"VVB"}, msg::Event{full_event()},
                         msg::Done{7 * kSec + 3, "0100", -7, "VVL01LED2<", true, "polling ADC.ADDR0", 8 * kSec, 6 * kSec + 1},
                         msg::Error{"unknown module fault \"x\""}, msg::Signal{full_signal()});
}

struct Pipe {
  Pipe() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    channel = std::make_unique<Channel>(p[0], p[1]);
  }
  std::unique_ptr<Channel> channel;
};

template <class M>
Frame frame_of(const M &m) {
  const std::string f = encode(m);
  return {static_cast<Msg>(f.at(4)), f.substr(5)};
}

}  // namespace

TEST(WireMessages, EveryMessageCrossesAPipeAndComesBackEqual) {
  Pipe pipe;
  auto all = samples();
  std::apply([&](const auto &...m) { (pipe.channel->send(m), ...); }, all);
  pipe.channel->flush();
  std::apply(
      [&](const auto &...m) {
        auto check = [&](const auto &sent) {
          using M = std::decay_t<decltype(sent)>;
          auto f = pipe.channel->receive();
          ASSERT_TRUE(f);
          ASSERT_EQ(f->type, M::kType) << msg_name(f->type);
          EXPECT_TRUE(decode<M>(*f) == sent) << msg_name(M::kType) << " changed on the way";
        };
        (check(m), ...);
      },
      all);
}

// Frames passed on whole between the ranks of a run: what one end
// received, written out again and split, is the same frames.
TEST(WireMessages, FramesPassedOnWholeSplitBackIntoTheSameFrames) {
  std::string bytes;
  std::vector<Frame> sent;
  std::apply([&](const auto &...m) { ((sent.push_back(frame_of(m)), bytes += encode(m)), ...); }, samples());
  std::string again;
  for (const Frame &f : sent) again += frame_bytes(f);
  EXPECT_EQ(again, bytes);
  const std::vector<Frame> back = split_frames(bytes);
  ASSERT_EQ(back.size(), sent.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].type, sent[i].type);
    EXPECT_EQ(back[i].payload, sent[i].payload);
  }
  EXPECT_TRUE(split_frames("").empty());
  EXPECT_THROW(split_frames(bytes.substr(0, bytes.size() - 1)), WireError);  // the last frame cut
  EXPECT_THROW(split_frames(bytes.substr(0, 3)), WireError);                  // a length cut
  EXPECT_THROW(split_frames(std::string(4, '\0') + "x"), WireError);          // a frame of length 0
}

TEST(WireMessages, AFrameThatDoesNotHoldItsMessageWholeIsAnError) {
  const Frame tilt = frame_of(msg::Tilt{1, 'x', 0.5, 2});
  Frame longer = tilt;
  longer.payload += '\0';
  Frame shorter = tilt;
  shorter.payload.pop_back();
  Frame flag = frame_of(msg::Fault{1, "silent", true, 0});
  flag.payload[8 + 4 + 6] = 2;  // at, name's length and bytes, then the flag
  Frame kind = frame_of(msg::Event{});
  kind.payload[8] = 200;  // t, then the kind
  Frame signal_kind = frame_of(msg::Signal{});
  signal_kind.payload[8] = 4;  // t, then the kind: one past the last
  const struct {
    const char *what;
    std::function<void()> decode_it;
  } cases[] = {
      {"another type", [&] { decode<msg::Accel>(tilt); }},
      {"a byte more", [&] { decode<msg::Tilt>(longer); }},
      {"a byte less", [&] { decode<msg::Tilt>(shorter); }},
      {"a flag of 2", [&] { decode<msg::Fault>(flag); }},
      {"an unknown event kind", [&] { decode<msg::Event>(kind); }},
      {"an unknown signal kind", [&] { decode<msg::Signal>(signal_kind); }},
  };
  for (const auto &c : cases) EXPECT_THROW(c.decode_it(), WireError) << c.what;
  EXPECT_NO_THROW(decode<msg::Tilt>(tilt));
}
