// SPDX-License-Identifier: MIT
// Waveforms of a run (--vcd): the writer on small fixtures of signals, and
// the dump of the demonstration read back with the reader here, converted
// by GTKWave's vcd2fst and decoded by sigrok-cli's UART decoder, against
// the run's own events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "report.h"
#include "uart.h"
#include "vcd.h"
#include "vcd_reader.h"
#include "world_fixture.h"

namespace vaivel::world {
namespace {

using sim::SerialLine;
using sim::SignalKind;
using testing::decode_uart;
using testing::read_vcd;
using testing::UartFormat;

bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a command (its words quoted here) and returns its standard output;
// `status` gets its exit status.
std::string run(const std::string &cmd, int &status) {
  std::string out;
  FILE *p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::filesystem::path fresh_dir(const std::string &name) {
  auto d = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

ObservedSignal pin(int node, Time t, unsigned p, bool level) {
  ObservedSignal s;
  s.node = node;
  s.t = t;
  s.kind = SignalKind::Pin;
  s.index = static_cast<std::uint8_t>(p);
  s.level = level;
  return s;
}

// The frames of `bytes` sent back to back from `t` in the format of `lcr`
// at `baud`, as the chip's UART puts them on its line.
std::vector<ObservedSignal> frames(int node, Time t, SerialLine line, const std::string &bytes, double baud,
                                   std::uint32_t lcr) {
  std::vector<ObservedSignal> out;
  const double bit = 1e9 / baud;
  for (char c : bytes) {
    ObservedSignal s;
    s.node = node;
    s.t = t;
    s.kind = SignalKind::Frame;
    s.index = static_cast<std::uint8_t>(line);
    s.bit_ns = bit;
    s.levels = sim::SerialWire::frame_levels(static_cast<std::uint8_t>(c), lcr);
    s.end = t + static_cast<Time>(std::llround(sim::SerialWire::frame_bits(lcr) * bit));
    out.push_back(s);
    t = s.end;
  }
  return out;
}

// sigrok-cli 0.7 (libsigrok 0.5) stops reading a dump at its first
// multi-bit value and names lines without their scope, so it is given the
// one line it decodes, as a logic analyser's export would hold it.
std::string one_line_vcd(const testing::VcdVar &line, Time end, const std::filesystem::path &path) {
  std::ofstream out(path);
  out << "$timescale 1ns $end\n$var wire 1 ! line $end\n$enddefinitions $end\n";
  for (const auto &c : line.changes) out << "#" << c.t << "\n" << c.value << "!\n";
  out << "#" << end << "\n";
  return path.string();
}

// sigrok-cli's UART decoder on `line` with `options` (baudrate=...): the
// bytes it reads.
std::vector<testing::UartByte> sigrok_bytes(const testing::VcdVar &line, Time end, const std::filesystem::path &path,
                                            const std::string &input, const std::string &options) {
  int status = 0;
  const std::string out = run("sigrok-cli -I " + input + " -i " + quoted(one_line_vcd(line, end, path)) +
                                  " -P uart:rx=line:format=hex:" + options + " -A uart=rx-data 2>&1",
                              status);
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  std::vector<testing::UartByte> bytes;
  std::istringstream lines(out);
  std::string l;
  while (std::getline(lines, l)) {
    EXPECT_EQ(l.rfind("uart-1: ", 0), 0u) << l;
    if (l.rfind("uart-1: ", 0) != 0) break;
    bytes.push_back({0, static_cast<std::uint8_t>(std::stoul(l.substr(8), nullptr, 16))});
  }
  return bytes;
}

std::vector<NodeSetup> two_nodes() {
  NodeSetup a, b;
  a.id = 1;
  b.id = 2;
  return {a, b};
}

// ------------------------------------------------------ the writer alone

struct FrameFormat {
  const char *name;
  double baud;
  std::uint32_t lcr;
  UartFormat format;
  const char *sigrok;  // the decoder's options for the same format
};

const FrameFormat kFormats[] = {
    {"8N1_115200", 115200, 0x03, {115200, 8, 'N', 1}, "baudrate=115200"},
    {"7E1_9600", 9600, 0x1A, {9600, 7, 'E', 1}, "baudrate=9600:data_bits=7:parity=even"},
    {"8O2_57600", 57600, 0x0F, {57600, 8, 'O', 2}, "baudrate=57600:parity=odd:stop_bits=2"},
    {"5N1_5_19200", 19200, 0x04, {19200, 5, 'N', 1.5}, "baudrate=19200:data_bits=5:stop_bits=1.5"},
};

void PrintTo(const FrameFormat &f, std::ostream *out) { *out << f.name; }

class VcdFrames : public ::testing::TestWithParam<FrameFormat> {};

// Bytes drawn in each frame format read back as the same bytes, by the
// reader here and by sigrok-cli, with their start edges where they were
// sent; a step boundary inside a frame does not disturb the order.
TEST_P(VcdFrames, ReadBackAsTheBytesSent) {
  const FrameFormat &f = GetParam();
  const auto dir = fresh_dir(std::string("vaivel-vcd-frames-") + f.name);
  const std::string path = (dir / "w.vcd").string();
  const std::string text = std::string("Hola\r\n") + '\x00' + '\x15' + '\x7f';
  const auto sent = frames(1, 1 * kMs, SerialLine::ConsoleTxd, text, f.baud, f.lcr);
  {
    VcdWriter w(path, two_nodes(), "a test");
    ASSERT_EQ(w.error(), "");
    w.signal(pin(1, 0, 6, false));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      w.signal(sent[i]);
      // A step ends in the middle of every frame.
      w.advance(sent[i].t + (sent[i].end - sent[i].t) / 2);
    }
    ASSERT_TRUE(w.close(20 * kMs)) << w.error();
  }
  const testing::VcdFile vcd = read_vcd(path);
  EXPECT_EQ(vcd.timescale, "1ns");
  EXPECT_EQ(vcd.end, 20 * kMs);
  const auto got = decode_uart(vcd.var("node1.console_txd"), f.format);
  const unsigned mask = (1u << f.format.data_bits) - 1;
  ASSERT_EQ(got.size(), text.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].byte, static_cast<unsigned char>(text[i]) & mask) << i;
    EXPECT_EQ(got[i].t, sent[i].t) << "start edge of byte " << i;
    EXPECT_FALSE(got[i].framing_error) << i;
    EXPECT_FALSE(got[i].parity_error) << i;
  }
  EXPECT_EQ(vcd.at("node2.console_txd", 15 * kMs), "x") << "node 2 never powered up";

  if (!have("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
  const auto decoded = sigrok_bytes(vcd.var("node1.console_txd"), vcd.end, dir / "line.vcd", "vcd:downsample=100", f.sigrok);
  ASSERT_EQ(decoded.size(), text.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_EQ(decoded[i].byte, static_cast<unsigned char>(text[i]) & mask) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, VcdFrames, ::testing::ValuesIn(kFormats),
                         [](const auto &info) { return std::string(info.param.name); });

// The LED state follows the pins (x while they show no state), the task
// is numbered by name (the firmware's own fixed, others said by a comment),
// and a node's lines are x until it powers up.
TEST(VcdWriter, DerivesTheLedStateAndNumbersTheTasks) {
  const auto dir = fresh_dir("vaivel-vcd-state");
  const std::string path = (dir / "s.vcd").string();
  {
    VcdWriter w(path, two_nodes(), "a test");
    for (unsigned p = 6; p <= 9; ++p) w.signal(pin(1, 10, p, false));
    w.signal(pin(1, 10, 18, false));
    auto task = [](Time t, const char *name) {
      ObservedSignal s;
      s.node = 1;
      s.t = t;
      s.kind = SignalKind::TaskSwitch;
      s.text = name;
      return s;
    };
    w.signal(task(20, "vGestionLeds"));
    w.signal(pin(1, 100, 6, true));
    w.signal(task(150, "Tmr Svc"));
    w.signal(pin(1, 200, 7, true));
    w.signal(task(250, "IDLE"));
    w.signal(pin(1, 300, 6, false));
    ObservedSignal a;
    a.node = 1;
    a.t = 350;
    a.kind = SignalKind::Analog;
    a.index = 2;
    a.volts = 2.474;
    w.signal(a);
    w.advance(301);
    for (unsigned p = 6; p <= 9; ++p) w.signal(pin(2, 400, p, p == 9));
    w.signal(task(500, "Tmr Svc"));
    ASSERT_TRUE(w.close(1000));
  }
  const testing::VcdFile v = read_vcd(path);
  struct Case {
    const char *var;
    Time t;
    const char *value;
  } cases[] = {
      {"node1.led_state", 5, "bx"},   {"node1.led_state", 10, "b101"}, {"node1.led_state", 100, "b1"},
      {"node1.led_state", 200, "bx"}, {"node1.led_state", 300, "b10"}, {"node1.led1", 200, "1"},
      {"node1.gsel", 10, "0"},        {"node1.task", 10, "b0"},        {"node1.task", 20, "b11"},
      {"node1.task", 150, "b101"},    {"node1.task", 250, "b100"},     {"node1.task", 500, "b101"},
      {"node1.accel_z", 350, "r2.474"}, {"node1.module_rxd", 10, "1"}, {"node2.led_state", 399, "bx"},
      {"node2.led_state", 400, "b100"}, {"node2.module_txd", 399, "x"}, {"node2.module_txd", 400, "1"},
  };
  for (const Case &c : cases) EXPECT_EQ(v.at(c.var, c.t), c.value) << c.var << " at " << c.t;
  EXPECT_EQ(std::count_if(v.comments.begin(), v.comments.end(),
                          [](const std::string &c) { return c == "node1 task 5 = Tmr Svc"; }),
            1)
      << "a new name is said once";
}

TEST(VcdWriter, SaysWhenItCannotWriteTheFile) {
  VcdWriter w("/nonexistent-dir/w.vcd", two_nodes(), "");
  EXPECT_NE(w.error().find("cannot write the waveform '/nonexistent-dir/w.vcd'"), std::string::npos) << w.error();
}

// ------------------------------------------------- the demonstration run

class DemoWaveform : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(fresh_dir("vaivel-vcd-demo"));
    SessionOptions o;
    o.vcd_path = (*dir_ / "demo.vcd").string();
    std::ifstream in(std::string(VAIVEL_SCENARIOS) + "/demo.scn");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run_ = new testing::ScenarioRun(testing::run_scenario(text, o));
    vcd_ = new testing::VcdFile(read_vcd(o.vcd_path));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete vcd_;
    delete run_;
    delete dir_;
  }
  static std::vector<std::string> console_lines(int node) {
    std::vector<std::string> lines;
    for (const Observed &o : run_->of(node, EventKind::Console)) lines.push_back(o.text);
    return lines;
  }
  static std::string var(int node, const std::string &name) { return "node" + std::to_string(node) + "." + name; }
  static std::filesystem::path *dir_;
  static testing::ScenarioRun *run_;
  static testing::VcdFile *vcd_;
};
std::filesystem::path *DemoWaveform::dir_ = nullptr;
testing::ScenarioRun *DemoWaveform::run_ = nullptr;
testing::VcdFile *DemoWaveform::vcd_ = nullptr;

TEST_F(DemoWaveform, GtkwaveConvertsIt) {
  if (!have("vcd2fst")) GTEST_SKIP() << "vcd2fst is not installed (Debian package gtkwave)";
  int status = 0;
  const std::string fst = (*dir_ / "demo.fst").string();
  const std::string out = run("vcd2fst " + quoted((*dir_ / "demo.vcd").string()) + " " + quoted(fst) + " 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_GT(std::filesystem::file_size(fst), 1000u);
}

// The console text read off each node's console TXD is the run's console
// lines; the module link's bytes are those of the run's "uart" events,
// each chunk's first frame ending just before the chunk's time.
TEST_F(DemoWaveform, TheSerialLinesCarryTheRunsBytes) {
  const Time frame = static_cast<Time>(std::llround(10 * 1e9 / 115200));
  for (int n = 1; n <= 3; ++n) {
    const auto console = decode_uart(vcd_->var(var(n, "console_txd")), {});
    ASSERT_GT(console_lines(n).size(), 20u) << "node " << n;
    EXPECT_EQ(testing::text_lines(console), console_lines(n)) << "node " << n;

    const auto tx = decode_uart(vcd_->var(var(n, "module_txd")), {});
    const auto rx = decode_uart(vcd_->var(var(n, "module_rxd")), {});
    std::vector<Time> tx_times;
    const std::string link_tx = run_->link(n, "tx", &tx_times);
    ASSERT_EQ(tx.size(), link_tx.size()) << "node " << n;
    for (std::size_t i = 0; i < tx.size(); ++i) {
      ASSERT_EQ(tx[i].byte, static_cast<unsigned char>(link_tx[i])) << "node " << n << " byte " << i;
      // The chip reports a byte at the first simulation point after its
      // frame ended.
      if (i == 0 || tx_times[i] != tx_times[i - 1]) {
        EXPECT_GE(tx_times[i], tx[i].t + frame) << "node " << n << " byte " << i;
        EXPECT_LT(tx_times[i], tx[i].t + frame + kUs) << "node " << n << " byte " << i;
      }
    }
    std::string rx_bytes;
    for (const auto &b : rx) rx_bytes += static_cast<char>(b.byte);
    EXPECT_EQ(rx_bytes, run_->link(n, "rx")) << "node " << n;
    EXPECT_NE(rx_bytes.find("CMD"), std::string::npos) << "node " << n << ": the module's replies";
  }
}

// The LED pins and the state drawn from them agree with every settled LED
// change of the run; the g-select pin is driven; the tilt shows on the
// accelerometer's X input; the four tasks run.
TEST_F(DemoWaveform, PinsInputsAndTasksFollowTheRun) {
  for (int n = 1; n <= 3; ++n) {
    const auto changes = run_->leds_of(n);
    ASSERT_GE(changes.size(), 3u) << "node " << n;
    for (const LedChange &c : changes) {
      for (int led = 0; led < 4; ++led) {
        EXPECT_EQ(vcd_->at(var(n, "led" + std::to_string(led + 1)), c.t + kMs), std::string(1, c.pattern[led]))
            << "node " << n << " at " << c.t;
      }
      const int state = pattern_state(c.pattern);
      if (state == 0) continue;
      std::string b;
      for (int v = state; v; v >>= 1) b.insert(b.begin(), static_cast<char>('0' + (v & 1)));
      EXPECT_EQ(vcd_->at(var(n, "led_state"), c.t + kMs), "b" + b) << "node " << n << " at " << c.t;
    }
    const std::string gsel = vcd_->at(var(n, "gsel"), 20 * kSec);
    EXPECT_TRUE(gsel == "0" || gsel == "1") << gsel;
    std::set<std::string> tasks;
    for (const auto &c : vcd_->var(var(n, "task")).changes) tasks.insert(c.value);
    EXPECT_EQ(tasks, (std::set<std::string>{"b0", "b1", "b10", "b11", "b100"})) << "node " << n;
  }
  // Node 1 is tilted along X by 0.5 g from 6 s for 1.5 s: 0.4 V above the
  // 1.65 V of rest at 800 mV/g.
  double during = 0, at_rest = 0;
  int n_during = 0, n_rest = 0;
  for (const auto &c : vcd_->var(var(1, "accel_x")).changes) {
    const double v = std::stod(c.value.substr(1));
    if (c.t > 6100 * kMs && c.t < 7400 * kMs) {
      during += v;
      ++n_during;
    } else if (c.t > 10 * kSec) {
      at_rest += v;
      ++n_rest;
    }
  }
  ASSERT_GT(n_during, 50);
  ASSERT_GT(n_rest, 50);
  EXPECT_NEAR(during / n_during, 2.05, 0.02);
  EXPECT_NEAR(at_rest / n_rest, 1.65, 0.02);
}

// sigrok's UART decoder reads each node's console lines off the dump.
TEST_F(DemoWaveform, SigrokDecodesTheConsoleLines) {
  if (!have("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
  for (int n = 1; n <= 3; ++n) {
    const auto bytes = sigrok_bytes(vcd_->var(var(n, "console_txd")), vcd_->end, *dir_ / ("console" + std::to_string(n) + ".vcd"),
                                    "vcd:downsample=1000", "baudrate=115200");
    EXPECT_EQ(testing::text_lines(bytes), console_lines(n)) << "node " << n;
  }
}

}  // namespace
}  // namespace vaivel::world
