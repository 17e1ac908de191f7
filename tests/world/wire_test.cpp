// SPDX-License-Identifier: MIT
// The pipe protocol's messages: each one, with every field set to a value
// other than its default, crosses a real pipe and comes back equal; frames
// that do not hold their message whole are errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <thread>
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

// What decode() throws for a frame and what decode_into() returns for it
// ("" for nothing).
template <class M>
std::pair<std::string, std::string> refusals(const Frame &f) {
  std::string thrown;
  try {
    (void)decode<M>(f);
  } catch (const WireError &e) {
    thrown = e.what();
  }
  M m;
  const char *why = decode_into(f, m);
  return {thrown, why ? why : ""};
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
  Frame flag_then_cut = flag;
  flag_then_cut.payload.resize(8 + 4 + 6 + 1 + 3);  // the flag, then the parameter cut short
  Frame negative = frame_of(msg::Hello{"VVB"});
  negative.payload[3] = static_cast<char>(0x80);  // the tag's length, its top byte
  Frame string_cut = frame_of(msg::Hello{"VVB"});
  string_cut.payload.pop_back();
  // Each refusal as decode() throws it and as decode_into() returns it:
  // the same words, the first fault in the payload.
  const struct {
    const char *what;
    std::function<std::pair<std::string, std::string>()> refuse;
    const char *why;
  } cases[] = {
      {"a byte more", [&] { return refusals<msg::Tilt>(longer); }, "is longer than its type"},
      {"a byte less", [&] { return refusals<msg::Tilt>(shorter); }, "is cut short"},
      {"a flag of 2", [&] { return refusals<msg::Fault>(flag); }, "neither 0 nor 1"},
      {"a flag of 2, then cut short", [&] { return refusals<msg::Fault>(flag_then_cut); }, "neither 0 nor 1"},
      {"an unknown event kind", [&] { return refusals<msg::Event>(kind); }, "an event of an unknown kind"},
      {"an unknown signal kind", [&] { return refusals<msg::Signal>(signal_kind); }, "a signal of an unknown kind"},
      {"a negative string length", [&] { return refusals<msg::Hello>(negative); }, "a negative length"},
      {"a string longer than the payload", [&] { return refusals<msg::Hello>(string_cut); }, "is cut short"},
  };
  for (const auto &c : cases) {
    const auto [thrown, returned] = c.refuse();
    EXPECT_NE(thrown.find(c.why), std::string::npos) << c.what << ": " << thrown;
    EXPECT_EQ(returned, thrown) << c.what;
  }
  EXPECT_THROW(decode<msg::Accel>(tilt), WireError);  // another type
  msg::Accel accel;
  EXPECT_NE(decode_into(tilt, accel), nullptr);
  EXPECT_NO_THROW(decode<msg::Tilt>(tilt));
  msg::Tilt back;
  EXPECT_EQ(decode_into(tilt, back), nullptr);
  EXPECT_TRUE(back == (msg::Tilt{1, 'x', 0.5, 2}));
}

// A message read into one kept from an earlier frame: every field is the
// new frame's, none left from the old one (its strings only keep their
// storage).
TEST(WireMessages, DecodingIntoAKeptMessageLeavesNothingOfTheLastOne) {
  msg::Event kept{full_event()};
  msg::Event small;
  small.event.t = 5;
  small.event.ev = EventKind::Leds;
  small.event.pattern = "0001";
  ASSERT_EQ(decode_into(frame_of(small), kept), nullptr);
  EXPECT_TRUE(kept == small);
  msg::Done done{7, "0100", 2, "VVL01LED2<", true, "x", 8, 9};
  ASSERT_EQ(decode_into(frame_of(msg::Done{}), done), nullptr);
  EXPECT_TRUE(done == msg::Done{});
}

// A channel over a byte buffer cuts the same frames from a line as one
// over a pipe, and stops the same way at its end: cleanly after a whole
// frame, broken inside one or at a bad length.
TEST(WireChannel, ALineOverBytesCutsTheSameFramesAsAPipe) {
  const std::string run = encode(msg::Run{kNever});
  const std::string hello = encode(msg::Hello{"VVB"});
  std::string too_long = run;
  too_long[3] = 0x7F;  // a length past the frame limit
  const struct {
    const char *what;
    std::string line;
    std::size_t frames;
    const char *broken;  // nullptr: a clean end
  } cases[] = {
      {"nothing", "", 0, nullptr},
      {"two whole frames", run + hello, 2, nullptr},
      {"cut inside a length", run + hello.substr(0, 3), 1, "in the middle of a message"},
      {"cut inside a payload", run + hello.substr(0, hello.size() - 1), 1, "in the middle of a message"},
      {"a length of 0", hello + std::string(4, '\0') + "x", 1, "a bad length"},
      {"a length past the limit", too_long, 0, "a bad length"},
  };
  for (const auto &c : cases) {
    // Over a pipe, with the throwing receive().
    Pipe pipe;
    pipe.channel->send_encoded(c.line);
    pipe.channel->flush();
    pipe.channel->close_write();
    std::vector<Frame> piped;
    std::string piped_error;
    try {
      while (auto f = pipe.channel->receive()) piped.push_back(*f);
    } catch (const WireError &e) {
      piped_error = e.what();
    }
    // Over the bytes, with receive(Frame &), one frame kept for all.
    Channel bytes(std::string_view{c.line});
    std::vector<Frame> read;
    Frame f;
    while (bytes.receive(f)) read.push_back(f);
    ASSERT_EQ(read.size(), c.frames) << c.what;
    ASSERT_EQ(piped.size(), c.frames) << c.what;
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].type, piped[i].type) << c.what;
      EXPECT_EQ(read[i].payload, piped[i].payload) << c.what;
      EXPECT_EQ(frame_bytes(read[i]), i == 0 ? c.line.substr(0, frame_bytes(read[i]).size()) : hello) << c.what;
    }
    if (c.broken) {
      ASSERT_NE(bytes.broken(), nullptr) << c.what;
      EXPECT_NE(std::string(bytes.broken()).find(c.broken), std::string::npos) << c.what << ": " << bytes.broken();
      EXPECT_EQ(piped_error, bytes.broken()) << c.what;
      // The throwing receive() says the same of the same line.
      Channel again(std::string_view{c.line});
      for (std::size_t i = 0; i < c.frames; ++i) ASSERT_TRUE(again.receive()) << c.what;
      EXPECT_THROW(again.receive(), WireError) << c.what;
    } else {
      EXPECT_EQ(bytes.broken(), nullptr) << c.what << ": " << bytes.broken();
      EXPECT_EQ(piped_error, "") << c.what;
      EXPECT_FALSE(bytes.receive(f)) << c.what << ": the end stays the end";
    }
  }
}

// Frames a great deal larger than one read (64 KiB) arrive whole over a
// pipe, read in many pieces by a writer that sends them a little at a time.
TEST(WireChannel, AFrameLargerThanOneReadArrivesWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Channel reader(p[0], -1);
  msg::Packet big{42, std::vector<std::uint8_t>(300000)};
  for (std::size_t i = 0; i < big.bytes.size(); ++i) big.bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string line = encode(big) + encode(msg::Quit{});
  std::thread writer([&] {
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t n = std::min<std::size_t>(40000, line.size() - at);
      if (::write(p[1], line.data() + at, n) != static_cast<ssize_t>(n)) break;
      at += n;
    }
    ::close(p[1]);
  });
  auto first = reader.receive();
  auto second = reader.receive();
  auto end = reader.receive();
  writer.join();
  ASSERT_TRUE(first);
  EXPECT_TRUE(decode<msg::Packet>(*first) == big);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, Msg::Quit);
  EXPECT_FALSE(end);
}
