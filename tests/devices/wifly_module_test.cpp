// The Wi-Fi module model driven directly: bytes fed at chosen virtual times
// as the chip's UART would deliver them, replies captured from its transmit
// function, packets captured from its network side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chip.h"
#include "sim_reg.h"
#include "wifly_module.h"

using namespace vaivel::sim;

namespace {

// One 8N1 frame at 115200 baud: ten bit times.
constexpr Time kFrame = 86806;

// One transmit call of the module, stamped with the virtual time at which it was made, so a test
// can check when a reply left as well as what it said.
struct Sent {
  Time time;
  std::string bytes;
};

WiflySettings test_settings() {
  WiflySettings s;
  s.protocol = 2;  // so that "set ip protocol 1" shows
  return s;
}

// Owns one module on the virtual chip and records both of its outputs: serial bytes go to sent_,
// broadcast packets to broadcasts_, each with its time. Nothing moves by itself; virtual time
// advances when a test calls type() or wait(), and the module's timed events happen inside those
// calls.
class WiflyModuleTest : public ::testing::Test {
 protected:
  explicit WiflyModuleTest(WiflySettings settings = test_settings())
      : module_(chip(), [this](const std::string &bytes) { sent_.push_back({chip().now(), bytes}); }, std::move(settings)) {
    module_.set_network([this](const WiflyModule::Packet &p) { broadcasts_.push_back({chip().now(), p}); });
  }

  // Bytes from the chip, back to back from now; each is delivered when its
  // frame ends. Returns the time of the last one.
  Time type(const std::string &text, bool framing_error = false) {
    // Time runs for one frame before the byte is handed over, so a byte arrives at the end of its
    // frame. Three characters typed at time 0 arrive at about 87, 174 and 260 µs, and the returned
    // time is that of the last one.
    for (const char c : text) {
      chip().run_for(kFrame);
      module_.on_serial_byte(static_cast<std::uint8_t>(c), framing_error);
    }
    return chip().now();
  }
  void wait(Time d) { chip().run_for(d); }

  // Everything the module sent since the last call, joined.
  std::string take() {
    // Joining hides how many sends there were and when they happened. Tests that check sent_[i] or
    // its time have to do so before calling this, because it empties the record.
    std::string all;
    for (const Sent &s : sent_) all += s.bytes;
    sent_.clear();
    return all;
  }

  // Leaves the module in command mode with an empty sent_. The 300 ms of silence satisfies the
  // guard before the first '$', and the extra millisecond at the end steps past the instant at
  // which "CMD" is due. The ASSERTs leave this helper only, so a failure here is recorded but the
  // calling test goes on.
  void enter_command_mode() {
    wait(300 * kMs);
    type("$$$");
    wait(WiflyModule::kGuardTime + kMs);
    ASSERT_EQ(take(), "CMD\r\n");
    ASSERT_EQ(module_.mode(), WiflyMode::Command);
  }

  WiflyModule module_;
  std::vector<Sent> sent_;
  std::vector<std::pair<Time, WiflyModule::Packet>> broadcasts_;
};

// Copies n bytes from offset `at`, zero bytes included, so padding can be compared too. The range
// must lie inside the packet, as nothing is checked here.
std::string text_at(const WiflyModule::Packet &p, std::size_t at, std::size_t n) {
  return std::string(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// ---------------------------------------------------------------- "$$$"

TEST_F(WiflyModuleTest, EscapeIsAnsweredOnlyAfterTheGuardTimeOfSilence) {
  wait(300 * kMs);
  // The guard after the escape is measured from the arrival of the third '$', which is the time
  // type() returns.
  const Time third = type("$$$");
  // One microsecond short of the guard: the reply must still be outstanding and the mode
  // unchanged.
  wait(WiflyModule::kGuardTime - kUs);
  EXPECT_TRUE(sent_.empty()) << "nothing before the guard time has passed";
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  // The wait overshoots the deadline by almost 10 ms, which does no harm because the exact moment
  // is read from the recorded send time.
  wait(10 * kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, "CMD\r\n");
  EXPECT_EQ(sent_[0].time, third + WiflyModule::kGuardTime);
  EXPECT_EQ(module_.mode(), WiflyMode::Command);
  EXPECT_EQ(module_.data_bytes(), "") << "an accepted escape never reaches the network";
}

// Each step: the silence before a byte, then the byte.
struct EscapeCase {
  // Becomes the last part of the generated test name, so it must be unique within the suite and
  // made of letters and digits only.
  const char *name;
  std::vector<std::pair<Time, char>> steps;
  // Expected outcome: true if the last three bytes are taken as an escape, false if the whole
  // sequence ends up as network data.
  bool enters_command_mode;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in its messages
// instead of a dump of the struct.
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class WiflyEscapeTest : public WiflyModuleTest, public ::testing::WithParamInterface<EscapeCase> {};

// Plays the steps, then waits long enough for the module to decide. A sequence ends in one of two
// ways: the last three bytes are consumed as the escape, or every byte comes out as data with no
// reply.
TEST_P(WiflyEscapeTest, BytesCloseToTheEscapeMakeItData) {
  const EscapeCase &c = GetParam();
  std::string all;
  for (const auto &[gap, byte] : c.steps) {
    // type() adds a frame of its own, so two bytes arrive gap plus about 87 µs apart. A gap of
    // kGuard is therefore just over the guard time, and kGuard - 10 ms is clearly under it.
    wait(gap);
    type(std::string(1, byte));
    all.push_back(byte);
  }
  // Twice the guard time, so that an escape still waiting for its trailing silence is either
  // answered or given up before the checks.
  wait(2 * WiflyModule::kGuardTime);
  if (c.enters_command_mode) {
    EXPECT_EQ(take(), "CMD\r\n");
    EXPECT_EQ(module_.mode(), WiflyMode::Command);
    // Whatever came before the three '$' is still data: for 'x' followed by "$$$" the network gets
    // "x".
    EXPECT_EQ(module_.data_bytes(), all.substr(0, all.size() - 3));
  } else {
    EXPECT_EQ(take(), "");
    EXPECT_EQ(module_.mode(), WiflyMode::Data);
    EXPECT_EQ(module_.data_bytes(), all) << "every byte, the '$' included, is data, in order";
  }
}

constexpr Time kGuard = WiflyModule::kGuardTime;

// The cases sit on both sides of each guard: before the first '$', between the '$' and after the
// third. A fourth '$' counts as a byte inside the trailing guard, so all four become data, while
// pauses of 100 ms between the '$' are still short enough to be accepted.
INSTANTIATE_TEST_SUITE_P(
    Guard, WiflyEscapeTest,
    ::testing::Values(
        EscapeCase{"ByteJustBefore", {{300 * kMs, 'x'}, {kGuard - 10 * kMs, '$'}, {0, '$'}, {0, '$'}}, false},
        EscapeCase{"ByteAGuardTimeBefore", {{300 * kMs, 'x'}, {kGuard, '$'}, {0, '$'}, {0, '$'}}, true},
        EscapeCase{"ByteInsideTheGuardAfter", {{300 * kMs, '$'}, {0, '$'}, {0, '$'}, {kGuard - 10 * kMs, 'a'}},
                   false},
        EscapeCase{"FourthDollar", {{300 * kMs, '$'}, {0, '$'}, {0, '$'}, {0, '$'}}, false},
        EscapeCase{"ByteBetweenTheDollars", {{300 * kMs, '$'}, {0, '$'}, {0, 'a'}, {0, '$'}}, false},
        EscapeCase{"PauseBetweenTheDollars", {{300 * kMs, '$'}, {0, '$'}, {kGuard + 10 * kMs, '$'}}, false},
        EscapeCase{"SlowButInsideTheGuard", {{300 * kMs, '$'}, {100 * kMs, '$'}, {100 * kMs, '$'}}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WiflyModuleTest, EscapeWithAFramingErrorIsData) {
  wait(300 * kMs);
  type("$$");
  // The third '$' arrives flagged with a framing error. That spoils the escape, yet the byte
  // itself is kept, so all three '$' come out as data.
  type("$", true);
  wait(2 * kGuard);
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  EXPECT_EQ(module_.data_bytes(), "$$$");
}

// ---------------------------------------------------------------- commands

struct CommandCase {
  const char *name;
  std::string input;
  std::string reply;
  std::string device_id;  // afterwards
  unsigned interval;
  unsigned protocol;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class WiflyCommandTest : public WiflyModuleTest, public ::testing::WithParamInterface<CommandCase> {};

// Sends the input in one go and compares the joined replies, so several commands in one input are
// checked for order as well as content. The mode is checked too, because none of these inputs may
// end command mode.
TEST_P(WiflyCommandTest, AnswersWithTheExactBytes) {
  const CommandCase &c = GetParam();
  enter_command_mode();
  type(c.input);
  // Replies follow a processing time after each CR, so 5 ms is enough for the last line of every
  // case to be answered.
  wait(5 * kMs);
  EXPECT_EQ(take(), c.reply);
  EXPECT_EQ(module_.mode(), WiflyMode::Command);
  EXPECT_EQ(module_.device_id(), c.device_id);
  EXPECT_EQ(module_.broadcast_interval(), c.interval);
  EXPECT_EQ(module_.protocol(), c.protocol);
}

// A command that is carried out or refused answers with its result line followed by the prompt.
// The prompt has no line end, so the next reply continues straight after the space.
const std::string kAok = "AOK\r\n<4.00> ";
const std::string kBadArgs = "ERR: Bad Args\r\n<4.00> ";
const std::string kUnknown = "ERR: ?-Cmd\r\n<4.00> ";
// Exactly the longest device ID accepted. With one more character the command is refused as a
// whole, not shortened.
const std::string k32(32, 'a');

// A CR ends a line and an LF is skipped. Two line ends therefore make a second, empty line, which
// is answered by the prompt alone: "AOK", prompt, prompt. "\nset o\n d X\r\n" is read as "set o d
// X". A known setting with a missing or malformed value gives "Bad Args"; an unknown command or
// setting gives "?-Cmd".
INSTANTIATE_TEST_SUITE_P(
    Dialogue, WiflyCommandTest,
    ::testing::Values(
        // As the node sends it: the text's own line end and one more.
        CommandCase{"DeviceIdShortFormTwoLineEnds", "set o d ABC01LED3<\r\n\r\n", kAok + "<4.00> ", "ABC01LED3<", 7, 2},
        CommandCase{"DeviceIdLongForm", "set option deviceid Node-7\r\n", kAok, "Node-7", 7, 2},
        CommandCase{"DeviceIdOf32Characters", "set o d " + k32 + "\r\n", kAok, k32, 7, 2},
        CommandCase{"DeviceIdOf33CharactersIsRefused", "set o d " + k32 + "b\r\n", kBadArgs, "WiFly-GSX", 7, 2},
        CommandCase{"DeviceIdMissing", "set o d\r\n", kBadArgs, "WiFly-GSX", 7, 2},
        CommandCase{"IntervalTwoLineEnds", "set broadcast interval 10\r\n\r\n", kAok + "<4.00> ", "WiFly-GSX", 10, 2},
        CommandCase{"IntervalShortForm", "set b i 3\r\n", kAok, "WiFly-GSX", 3, 2},
        CommandCase{"IntervalZero", "set broadcast interval 0\r\n", kAok, "WiFly-GSX", 0, 2},
        CommandCase{"IntervalNotANumber", "set broadcast interval 1x\r\n", kBadArgs, "WiFly-GSX", 7, 2},
        CommandCase{"IntervalNegative", "set broadcast interval -1\r\n", kBadArgs, "WiFly-GSX", 7, 2},
        CommandCase{"IntervalMissing", "set broadcast interval\r\n", kBadArgs, "WiFly-GSX", 7, 2},
        CommandCase{"Protocol", "set ip protocol 1\r\n", kAok, "WiFly-GSX", 7, 1},
        CommandCase{"ProtocolNotANumber", "set ip protocol udp\r\n", kBadArgs, "WiFly-GSX", 7, 2},
        CommandCase{"UnknownCommand", "get everything\r\n", kUnknown, "WiFly-GSX", 7, 2},
        CommandCase{"UnknownSetting", "set wlan ssid home\r\n", kUnknown, "WiFly-GSX", 7, 2},
        CommandCase{"EmptyLineOnlyPrompts", "\r\n", "<4.00> ", "WiFly-GSX", 7, 2},
        CommandCase{"LineFeedsAreIgnored", "\nset o\n d X\r\n", kAok, "X", 7, 2},
        CommandCase{"CommandsInARow", "set o d A\r\nset b i 2\r\nfoo\r\n", kAok + kAok + kUnknown, "A", 2, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WiflyModuleTest, ReplyGoesOutOneMillisecondAfterTheCrAndTheCommandIsLogged) {
  enter_command_mode();
  // The CR is typed apart from the LF so that its own arrival time is known. Both the reply time
  // and the logged time are measured from it, not from the end of the LF.
  const Time cr = type("set o d X\r");
  type("\n");
  wait(5 * kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].time, cr + WiflyModule::kProcessingTime);
  ASSERT_EQ(module_.commands().size(), 1u);
  // The log holds the line without its CR, stamped with the time the line ended and not the time
  // of the reply.
  EXPECT_EQ(module_.commands()[0].line, "set o d X");
  EXPECT_EQ(module_.commands()[0].time, cr);
}

TEST_F(WiflyModuleTest, ExitReturnsToDataModeWhereBytesGoToTheNetwork) {
  std::string sink;
  // The sink receives data bytes one at a time as they go to the network. It is installed before
  // command mode, so command bytes leaking into it would show up in the final comparison.
  module_.set_data_sink([&](std::uint8_t b) { sink.push_back(static_cast<char>(b)); });
  enter_command_mode();
  const Time cr = type("exit\r");
  // The LF arrives one frame, about 87 µs, after the CR and so before the exit takes effect a
  // processing time later. It still falls into command mode and is dropped.
  type("\n");
  wait(5 * kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, "EXIT\r\n");
  EXPECT_EQ(sent_[0].time, cr + WiflyModule::kProcessingTime);
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  EXPECT_EQ(module_.data_bytes(), "") << "the LF behind \"exit\" still belonged to command mode";
  // Clears the "EXIT" reply, so the later empty take() speaks for data mode alone.
  take();

  type("hello\r\n");
  EXPECT_EQ(module_.data_bytes(), "hello\r\n");
  EXPECT_EQ(sink, "hello\r\n");
  EXPECT_EQ(take(), "") << "data mode sends no replies";
}

TEST_F(WiflyModuleTest, EscapeRightAfterExitIsAccepted) {
  // Only data-mode bytes count against the guard before the first '$': the
  // command-mode "exit" does not.
  enter_command_mode();
  type("exit\r\n");
  // Ten milliseconds is enough for "EXIT" to go out but far less than a guard time. If the bytes
  // of "exit" counted as recent data, the escape that follows would be refused.
  wait(10 * kMs);
  take();
  type("$$$");
  wait(kGuard + kMs);
  EXPECT_EQ(take(), "CMD\r\n");
}

// Follows a commanded reboot through its three stages: "*Reboot*" when the command is carried out,
// a deaf period of kRestartTime, then "*READY*" in data mode. Device ID and interval survive; the
// broadcast clock starts afresh.
TEST_F(WiflyModuleTest, RebootRestartsInDataModeKeepingTheSettings) {
  enter_command_mode();
  type("set o d ABC01LED2<\r\n");
  type("set broadcast interval 1\r\n");
  wait(5 * kMs);
  take();
  const Time cr = type("reboot\r");
  type("\n");
  wait(2 * kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, "*Reboot*");
  const Time reboot = sent_[0].time;
  EXPECT_EQ(reboot, cr + WiflyModule::kProcessingTime);
  EXPECT_EQ(module_.mode(), WiflyMode::Restarting);

  // While it restarts it hears nothing and passes nothing on.
  type("set o d LOST\r\n");
  // A packet from the network during the restart is counted as dropped and does not reach the
  // serial line.
  module_.receive_packet(WiflyModule::build_packet("peer"));
  // broadcasts_ collects from power-up on, so the count is noted here and compared afterwards
  // instead of being expected to be zero.
  const std::size_t broadcasts_before = broadcasts_.size();
  // "*Reboot*" went out 1 ms after the CR, and the bytes since then bring the clock to about 2.3
  // ms after it. This wait therefore ends roughly 7.7 ms before the restart is over, and the 20 ms
  // below cross that point.
  wait(WiflyModule::kRestartTime - 10 * kMs);
  EXPECT_EQ(sent_.size(), 1u);

  wait(20 * kMs);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].bytes, "*READY*\r\n");
  EXPECT_EQ(sent_[1].time, reboot + WiflyModule::kRestartTime);
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  EXPECT_EQ(module_.device_id(), "ABC01LED2<");
  EXPECT_EQ(module_.broadcast_interval(), 1u);
  EXPECT_EQ(module_.data_bytes(), "");
  EXPECT_EQ(module_.packets_passed(), 0u);
  EXPECT_EQ(module_.packets_dropped(), 1u);
  EXPECT_EQ(broadcasts_.size(), broadcasts_before) << "no broadcasts during the restart";

  // Back in service: broadcasts resume one interval after the restart, and
  // "$$$" works at once.
  wait(1 * kSec);
  // The interval of 1 s survived the restart and is counted from its end, so exactly one packet
  // falls into the second just waited.
  ASSERT_EQ(broadcasts_.size(), broadcasts_before + 1);
  EXPECT_EQ(broadcasts_.back().first, reboot + WiflyModule::kRestartTime + kSec);
  take();
  type("$$$");
  wait(kGuard + kMs);
  EXPECT_EQ(take(), "CMD\r\n");
}

// ---------------------------------------------------------------- broadcasts

TEST(WiflyPacket, HasTheModulesLayout) {
  WiflyBroadcastFields f;
  // Four different byte values, so that a wrong byte order in the packet cannot go unnoticed.
  f.rtc = 0x00012345;
  f.time_of_day = "01:02:03";
  const WiflyModule::Packet p = WiflyModule::build_packet("ABC01LED3<", f);
  ASSERT_EQ(p.size(), 110u);
  const WiflyModule::Packet head = {0x00, 0x1E, 0x58, 0x4A, 0x10, 0x22,  // access point MAC
                                    6,    58,                            // channel, RSSI
                                    0x07, 0xD0,                          // TCP port 2000
                                    0x00, 0x01, 0x23, 0x45,              // RTC, MSB first
                                    0x0C, 0xE4,                          // 3300 mV
                                    0x02, 0x10};                         // GPIO
  // The fixed head adds up to 18 bytes: 6 for the MAC, 1 each for channel and RSSI, 2 for the
  // port, 4 for the RTC, 2 for the voltage and 2 for the GPIO.
  EXPECT_EQ(WiflyModule::Packet(p.begin(), p.begin() + 18), head);
  // The length is passed explicitly because a string built from the literal alone would stop at
  // the first zero byte. Eight characters of time and five zeros fill the 13 bytes.
  EXPECT_EQ(text_at(p, 18, 13), std::string("01:02:03\0\0\0\0\0", 13));
  EXPECT_EQ(p[31], 0);
  EXPECT_EQ(text_at(p, 32, 26), std::string("WiFly Ver 4.00, 04-26-13\0\0", 26));
  EXPECT_EQ(text_at(p, 58, 2), std::string("\0\0", 2)) << "zero bytes precede the device ID";
  // The ID field is 32 bytes wide and filled up with zeros: 10 characters and 22 zeros.
  EXPECT_EQ(text_at(p, 60, 32), "ABC01LED3<" + std::string(22, '\0'));
  // Big-endian like the other numbers: 0x012C is 300.
  EXPECT_EQ(p[92], 0x01);  // boot time 300 ms
  EXPECT_EQ(p[93], 0x2C);
  const WiflyModule::Packet sensors = {0x03, 0x12, 0x02, 0xF8, 0, 0, 0, 0, 0x0A, 0x1C, 0, 0, 0, 0, 0, 0};
  // The 16 sensor bytes run from offset 94 to the end, which closes the 110 bytes.
  EXPECT_EQ(WiflyModule::Packet(p.begin() + 94, p.end()), sensors);
}

// The ID field spans offsets 60 to 91. Without the cut, a 40-character ID would run 8 bytes into
// the boot time and the sensor values.
TEST(WiflyPacket, DeviceIdIsCutTo32Characters) {
  const std::string id(40, 'z');
  const WiflyModule::Packet p = WiflyModule::build_packet(id);
  EXPECT_EQ(text_at(p, 60, 32), std::string(32, 'z'));
  EXPECT_EQ(p[92], 0x01) << "the boot time behind it is intact";
}

// Follows one schedule through four stages: the factory interval, a shorter one, the same one set
// again, and 0. The stages build on each other's times, so a changed wait in one shifts the
// expectations of the next.
TEST_F(WiflyModuleTest, BroadcastsAtTheSetIntervalCarryTheDeviceId) {
  // Factory interval until the node sets its own.
  wait(7 * kSec + kMs);
  ASSERT_EQ(broadcasts_.size(), 1u);
  EXPECT_EQ(broadcasts_[0].first, 7 * kSec);
  EXPECT_EQ(text_at(broadcasts_[0].second, 60, 9), "WiFly-GSX");

  enter_command_mode();
  type("set o d ABC01LED4<\r\n");
  type("set broadcast interval 2\r");
  // The interval takes effect a processing time after its CR. Once that has passed, the record is
  // cleared to leave only packets sent under the new setting.
  wait(kMs);
  broadcasts_.clear();
  wait(6 * kSec + 10 * kMs);
  ASSERT_EQ(broadcasts_.size(), 3u);
  for (std::size_t i = 0; i < broadcasts_.size(); ++i) {
    const auto &[t, p] = broadcasts_[i];
    // The last packet went out at 7 s, so the three expected here are at 9, 11 and 13 s, whatever
    // time the command arrived in between.
    EXPECT_EQ(t, 7 * kSec + (i + 1) * 2 * kSec) << "the new interval counts from the last broadcast";
    ASSERT_EQ(p.size(), WiflyModule::kPacketSize);
    EXPECT_EQ(text_at(p, 60, 32), "ABC01LED4<" + std::string(22, '\0'));
    // The clock fields follow virtual time since power-up.
    const std::uint32_t rtc = (std::uint32_t{p[10]} << 24) | (p[11] << 16) | (p[12] << 8) | p[13];
    EXPECT_EQ(rtc, t / kSec);
    char tod[9];
    // All times here are below one minute, so the hours and minutes can stay fixed at zero. The
    // buffer holds the eight characters and the terminator.
    std::snprintf(tod, sizeof tod, "00:00:%02u", static_cast<unsigned>(t / kSec));
    EXPECT_EQ(text_at(p, 18, 8), tod);
  }
  // The module's own counter is not affected by clearing broadcasts_: one packet at the factory
  // interval and three at 2 s.
  EXPECT_EQ(module_.packets_sent(), 4u);

  // Setting the running interval again keeps the schedule.
  const Time next = broadcasts_.back().first + 2 * kSec;
  type("set broadcast interval 2\r\n");
  // Runs to 1 ms past the expected moment. Had the repeated command restarted the interval, the
  // packet would still be missing here.
  wait(next - chip().now() + kMs);
  ASSERT_EQ(broadcasts_.size(), 4u);
  EXPECT_EQ(broadcasts_.back().first, next);

  // Interval 0 stops them.
  type("set broadcast interval 0\r\n");
  wait(5 * kMs);
  // One "AOK" for each of the four set commands since command mode was entered: the ID, interval 2
  // twice, and interval 0.
  EXPECT_EQ(take(), kAok + kAok + kAok + kAok);
  wait(20 * kSec);
  EXPECT_EQ(broadcasts_.size(), 4u);
}

// The broadcast heartbeat: interval commands (each line's CR at its time)
// against the packets that go out. The module powers up at 0 with the
// factory interval of 7 s.
struct HeartbeatCase {
  const char *name;
  std::vector<std::pair<Time, std::string>> commands;
  // End of the run. The list of broadcasts must be complete up to this time, so a surplus packet
  // fails the case just as a missing one does.
  Time until;
  std::vector<Time> broadcasts;
};

void PrintTo(const HeartbeatCase &c, std::ostream *os) { *os << c.name; }

class WiflyHeartbeatTest : public WiflyModuleTest, public ::testing::WithParamInterface<HeartbeatCase> {
 protected:
  // Runs to `t` in short steps, noting at each what the module says is the
  // soonest it can broadcast.
  void run_to(Time t) {
    // Does nothing if `t` has already passed. The last step is shortened to end exactly on `t`,
    // which the typing of commands relies on.
    while (chip().now() < t) {
      soonest_.push_back({chip().now(), module_.earliest_broadcast()});
      wait(std::min<Time>(50 * kMs, t - chip().now()));
    }
  }
  std::vector<std::pair<Time, Time>> soonest_;
};

TEST_P(WiflyHeartbeatTest, PacketsGoWhenTheIntervalInForceHasPassedSinceTheLastOne) {
  const HeartbeatCase &c = GetParam();
  enter_command_mode();
  for (const auto &[at, line] : c.commands) {
    // Starts early by the time the line needs, so that the CR ends exactly at `at`. "set broadcast
    // interval 3" has 24 characters and a CR, so typing begins 25 frames, about 2.2 ms, before.
    run_to(at - static_cast<Time>(line.size() + 1) * kFrame);
    type(line + "\r");
  }
  run_to(c.until);
  std::vector<Time> sent;
  for (const auto &b : broadcasts_) sent.push_back(b.first);
  EXPECT_EQ(sent, c.broadcasts);
  // The world's lookahead: no packet ever goes sooner than the module said
  // (one due at the very instant of asking may have gone already).
  for (const auto &[at, soonest] : soonest_) {
    // The promise may not reach further than a restart plus one second, even with a long interval
    // or with broadcasts switched off.
    EXPECT_LE(soonest, at + WiflyModule::kRestartTime + kSec) << "at " << at;
    // A packet strictly after the question and strictly before the announced time would break the
    // promise; one exactly at the announced time is allowed.
    for (Time b : sent) EXPECT_FALSE(b > at && b < soonest) << "packet at " << b << ", said " << soonest << " at " << at;
  }
}

// CR at `at`: the command takes effect a processing time later.
constexpr Time kAfterCr = WiflyModule::kProcessingTime;

// A changed interval is counted from the last packet: 3 s set at 8.5 s gives 10 and 13 s. If that
// moment has already passed, the packet goes at the next whole second: after the packet at 7 s,
// interval 1 set at 12.3 s gives 13 s. The same rule gives 21 s for interval 5 set at 20.5 s,
// followed by 26 s. After a restart, the interval counts from the end of the restart.
INSTANTIATE_TEST_SUITE_P(
    Schedule, WiflyHeartbeatTest,
    ::testing::Values(
        HeartbeatCase{"FactoryInterval", {}, 22 * kSec, {7 * kSec, 14 * kSec, 21 * kSec}},
        HeartbeatCase{"TheRunningIntervalAgainKeepsThePhase",
                      {{1500 * kMs, "set broadcast interval 7"}, {6500 * kMs, "set broadcast interval 7"}},
                      15 * kSec,
                      {7 * kSec, 14 * kSec}},
        HeartbeatCase{"ANewIntervalCountsFromTheLastPacket",
                      {{8500 * kMs, "set broadcast interval 3"}},
                      14 * kSec,
                      {7 * kSec, 10 * kSec, 13 * kSec}},
        HeartbeatCase{"ANewIntervalAlreadyPassedGoesAtTheNextTick",
                      {{9500 * kMs, "set broadcast interval 10"}, {12300 * kMs, "set broadcast interval 1"}},
                      15500 * kMs,
                      {7 * kSec, 13 * kSec, 14 * kSec, 15 * kSec}},
        // The firmware's withdrawal every 2.4 s: interval 1, then 10 at once.
        HeartbeatCase{"SwitchingToAndFroStillBroadcasts",
                      [] {
                        std::vector<std::pair<Time, std::string>> v;
                        // Pairs from 1 s up to 39.4 s, each leaving interval 1 in force for only
                        // 20 ms. No whole second falls inside such a window: the pair at 13 s, for
                        // example, takes effect just after the tick. So interval 10 alone sets the
                        // schedule, and the packets go at 10, 20, 30 and 40 s.
                        for (Time t = 1 * kSec; t < 40 * kSec; t += 2400 * kMs) {
                          v.push_back({t, "set broadcast interval 1"});
                          v.push_back({t + 20 * kMs, "set broadcast interval 10"});
                        }
                        return v;
                      }(),
                      40500 * kMs,
                      {10 * kSec, 20 * kSec, 30 * kSec, 40 * kSec}},
        HeartbeatCase{"ZeroStopsThemAndTheNextCountsFromTheLastPacket",
                      {{8500 * kMs, "set broadcast interval 0"}, {20500 * kMs, "set broadcast interval 5"}},
                      27 * kSec,
                      {7 * kSec, 21 * kSec, 26 * kSec}},
        HeartbeatCase{"ARestartStartsTheClockAgain",
                      {{7500 * kMs, "reboot"}},
                      21 * kSec,
                      {7 * kSec, 7500 * kMs + kAfterCr + WiflyModule::kRestartTime + 7 * kSec}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WiflyBroadcastSchedule, KeepsItsGridWhileTheFirmwareIsBusy) {
  // With firmware spinning, the chip notices a due event up to one NOP
  // late; the next broadcast must still be a whole interval after the due
  // time, not after the moment it was noticed.
  WiflySettings s;
  s.broadcast_interval = 1;
  WiflyModule m(chip(), [](const std::string &) {}, s);
  std::vector<std::uint32_t> rtcs;
  m.set_network([&](const WiflyModule::Packet &p) {
    rtcs.push_back((std::uint32_t{p[10]} << 24) | (p[11] << 16) | (p[12] << 8) | p[13]);
  });
  // The code runs as firmware and spins until 10.5 s of virtual time. The 20 s limit ends the run
  // if the loop does not, and the reason is checked first because the later expectations mean
  // nothing after a timeout.
  const RunResult r = chip().run_code(
      [] {
        while (chip().now() < 10 * kSec + 500 * kMs) __NOP();
      },
      20 * kSec);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  ASSERT_EQ(rtcs.size(), 10u);
  for (std::size_t i = 0; i < rtcs.size(); ++i) EXPECT_EQ(rtcs[i], i + 1);
  // The packets carry whole seconds, which would hide a drift of a few nanoseconds per broadcast.
  // The next due time has full resolution and must still be exactly 11 s.
  EXPECT_EQ(m.next_broadcast(), 11 * kSec);
}

// In data mode a packet is passed on at once as raw bytes; in command mode it is dropped and the
// observer is not called. Both kinds count as received, so received equals passed plus dropped.
TEST_F(WiflyModuleTest, ReceivedPacketsReachTheLineOnlyInDataMode) {
  std::vector<WiflyModule::Packet> to_uart;
  module_.on_packet_to_uart([&](const WiflyModule::Packet &p) { to_uart.push_back(p); });
  const WiflyModule::Packet peer = WiflyModule::build_packet("XYZ01LED3<");
  module_.receive_packet(peer);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, std::string(peer.begin(), peer.end())) << "raw bytes, zeros included";
  EXPECT_EQ(sent_[0].bytes.size(), 110u);
  ASSERT_EQ(to_uart.size(), 1u);
  EXPECT_EQ(to_uart[0], peer);
  take();

  enter_command_mode();
  module_.receive_packet(peer);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(module_.packets_received(), 2u);
  EXPECT_EQ(module_.packets_passed(), 1u);
  EXPECT_EQ(module_.packets_dropped(), 1u);
  EXPECT_EQ(to_uart.size(), 1u);
}

// Repeated commands are mixed in on purpose: the second "set o d A" and the second "set b i 1" set
// what already holds and must not call an observer. The order of the entries is checked across all
// three observers.
TEST_F(WiflyModuleTest, ObserversSeeEveryChangeOfModeIdAndInterval) {
  std::vector<std::string> seen;
  module_.on_mode_change([&](WiflyMode m) { seen.push_back(std::string("mode ") + wifly_mode_name(m)); });
  module_.on_device_id_change([&](const std::string &id) { seen.push_back("id " + id); });
  module_.on_interval_change([&](unsigned s) { seen.push_back("interval " + std::to_string(s)); });
  int broadcasts_seen = 0;
  module_.on_broadcast([&](const WiflyModule::Packet &) { ++broadcasts_seen; });
  enter_command_mode();
  type("set o d A\r\nset o d A\r\nset b i 1\r\nset b i 1\r\nset o d B\r\nreboot\r\n");
  wait(WiflyModule::kRestartTime + 10 * kMs);
  const std::vector<std::string> expected = {"mode command", "id A",          "interval 1",
                                             "id B",         "mode restarting", "mode data"};
  EXPECT_EQ(seen, expected) << "settings set to the value they hold are no change";
  // The interval of 1 s counts from the end of the restart, so two packets fall into these two
  // seconds.
  wait(2 * kSec);
  EXPECT_EQ(broadcasts_seen, 2);
}

// ---------------------------------------------------------------- faults

TEST_F(WiflyModuleTest, SilentModuleSendsNothingButKeepsWorking) {
  module_.set_silent(true);
  wait(300 * kMs);
  // The escape is typed by hand because enter_command_mode() insists on the "CMD" reply, which a
  // silent module does not send.
  type("$$$");
  wait(kGuard + kMs);
  EXPECT_EQ(module_.mode(), WiflyMode::Command);
  type("set o d QUIET\r\n");
  wait(5 * kMs);
  EXPECT_EQ(module_.device_id(), "QUIET");
  module_.receive_packet(WiflyModule::build_packet("peer"));
  module_.send_garbage(8);
  // Silence covers every kind of output: replies, packets passed on and garbage. State changes go
  // on as usual, as the mode and the ID above show.
  EXPECT_TRUE(sent_.empty());

  module_.set_silent(false);
  type("\r\n");
  wait(5 * kMs);
  EXPECT_EQ(take(), "<4.00> ");
}

TEST_F(WiflyModuleTest, DeafModuleTakesTheEscapeAsData) {
  module_.set_deaf_to_escape(true);
  wait(300 * kMs);
  type("$$$");
  wait(2 * kGuard);
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(module_.data_bytes(), "$$$");

  module_.set_deaf_to_escape(false);
  wait(kGuard);
  type("$$$");
  wait(kGuard + kMs);
  EXPECT_EQ(take(), "CMD\r\n");
}

// Two '$' are being held as a possible escape when the fault strikes. They must come out ahead of
// the third one, so none is lost and the order is kept.
TEST_F(WiflyModuleTest, DeafnessStrikingMidEscapeReleasesTheHeldDollars) {
  wait(300 * kMs);
  type("$$");
  module_.set_deaf_to_escape(true);
  type("$");
  wait(2 * kGuard);
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  EXPECT_EQ(module_.data_bytes(), "$$$");
}

TEST_F(WiflyModuleTest, OneSetCommandLeftWithoutReply) {
  enter_command_mode();
  module_.drop_next_set();
  type("\r\n");  // not a "set": answered, and the fault still waits
  type("set o d FIRST\r\n");
  wait(5 * kMs);
  EXPECT_EQ(take(), "<4.00> ");
  EXPECT_EQ(module_.device_id(), "WiFly-GSX") << "the swallowed command is not carried out";
  // The fault is used up by the one command it swallowed, so the next "set" is carried out
  // normally.
  EXPECT_FALSE(module_.drop_next_set_pending());
  type("set o d SECOND\r\n");
  wait(5 * kMs);
  EXPECT_EQ(take(), kAok);
  EXPECT_EQ(module_.device_id(), "SECOND");

  module_.drop_next_set(true);
  module_.drop_next_set(false);
  type("set o d THIRD\r\n");
  wait(5 * kMs);
  EXPECT_EQ(take(), kAok) << "disarmed before it struck";
}

TEST_F(WiflyModuleTest, SlowRepliesComeLateAndInOrder) {
  constexpr Time kSlow = 200 * kMs;
  module_.set_reply_delay(kSlow);
  wait(300 * kMs);
  const Time third = type("$$$");
  // "CMD" is held back as well: it goes out a guard time plus the delay after the third '$'.
  wait(kGuard + kSlow + kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, "CMD\r\n");
  EXPECT_EQ(sent_[0].time, third + kGuard + kSlow);
  sent_.clear();

  const Time cr = type("set o d SLOW\r");
  // Ends the first line and adds an empty one, so two replies are waiting at the same time and
  // their order can be checked.
  type("\n\r\n");
  // The first reply is due 201 ms after its CR. The three bytes above and this wait reach about
  // 199.3 ms, just short of it.
  wait(kSlow - kMs);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(module_.device_id(), "WiFly-GSX") << "the command takes effect with its reply";
  wait(10 * kMs);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].bytes, kAok);
  EXPECT_EQ(sent_[0].time, cr + WiflyModule::kProcessingTime + kSlow);
  EXPECT_EQ(sent_[1].bytes, "<4.00> ");
  EXPECT_EQ(module_.device_id(), "SLOW");
  sent_.clear();

  module_.set_reply_delay(0);
  const Time cr2 = type("\r");
  wait(5 * kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].time, cr2 + WiflyModule::kProcessingTime);
}

TEST_F(WiflyModuleTest, SlowExitKeepsCommandModeUntilItsReply) {
  module_.set_reply_delay(100 * kMs);
  wait(300 * kMs);
  type("$$$");
  wait(kGuard + 101 * kMs);
  take();
  type("exit\r\n");
  // Arrives about 1.3 ms after the CR of "exit", while that command is still waiting out its
  // delay. The line is neither carried out nor passed on as data once the exit takes effect.
  type("set o d late\r\n");  // before the exit took effect: dropped with it
  wait(50 * kMs);
  EXPECT_EQ(module_.mode(), WiflyMode::Command);
  wait(60 * kMs);
  EXPECT_EQ(take(), "EXIT\r\n");
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  EXPECT_EQ(module_.device_id(), "WiFly-GSX");
  EXPECT_EQ(module_.data_bytes(), "");
}

TEST_F(WiflyModuleTest, SpontaneousRestartComesBackReadyInDataMode) {
  enter_command_mode();
  type("set o d KEPT\r\n");
  wait(5 * kMs);
  take();
  // The unfinished line must not survive the restart. Its remainder is typed while the module is
  // restarting and goes unheard, so the ID stays "KEPT".
  type("set o d ha");  // half a line when it goes
  const Time at = chip().now();
  module_.spontaneous_restart();
  EXPECT_EQ(module_.mode(), WiflyMode::Restarting);
  EXPECT_TRUE(sent_.empty()) << "no \"*Reboot*\" when it restarts by itself";
  type("lf\r\n");
  wait(WiflyModule::kRestartTime);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, "*READY*\r\n");
  EXPECT_EQ(sent_[0].time, at + WiflyModule::kRestartTime);
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
  EXPECT_EQ(module_.device_id(), "KEPT");
  take();

  // Commands sent as if it were still in command mode are data now.
  type("set o d NEW\r\n");
  wait(5 * kMs);
  EXPECT_EQ(take(), "");
  EXPECT_EQ(module_.data_bytes(), "set o d NEW\r\n");
  EXPECT_EQ(module_.device_id(), "KEPT");
}

// Faults switched by timers at chosen virtual times, between a command's CR
// and its reply: what goes out depends only on the fault's state at the
// moment the reply is due.
TEST_F(WiflyModuleTest, FaultsSwitchedMidCommandActAtTheirVirtualTime) {
  enter_command_mode();
  Alarm mute(chip(), [this] { module_.set_silent(true); });
  Alarm unmute(chip(), [this] { module_.set_silent(false); });
  const Time cr = type("set o d ONE\r");
  // With a processing time of 1 ms, the module is muted 0.5 ms after the CR and unmuted at 2 ms.
  // The reply is due at 1 ms, in between, and is lost instead of being sent later.
  mute.arm_at(cr + WiflyModule::kProcessingTime / 2);
  unmute.arm_at(cr + 2 * WiflyModule::kProcessingTime);
  wait(5 * kMs);
  EXPECT_EQ(take(), "") << "muted when its reply was due";
  EXPECT_EQ(module_.device_id(), "ONE") << "carried out all the same";

  // A delay switched on after the CR still holds the reply back: the
  // reply's time was fixed when the line ended.
  Alarm slow(chip(), [this] { module_.set_reply_delay(100 * kMs); });
  const Time cr2 = type("set o d TWO\r");
  slow.arm_at(cr2 + WiflyModule::kProcessingTime / 2);
  wait(5 * kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].time, cr2 + WiflyModule::kProcessingTime) << "a delay counts from the lines after it";
  take();
  const Time cr3 = type("set o d THREE\r");
  wait(150 * kMs);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].time, cr3 + WiflyModule::kProcessingTime + 100 * kMs);

  // A restart on its own between the CR and the reply: the command is lost.
  module_.set_reply_delay(0);
  take();
  Alarm restart(chip(), [this] { module_.spontaneous_restart(); });
  const Time cr4 = type("set o d FOUR\r");
  // The restart falls halfway between the CR and the moment the command would be carried out. The
  // waiting line is discarded, so neither its reply nor its new ID appears.
  restart.arm_at(cr4 + WiflyModule::kProcessingTime / 2);
  wait(WiflyModule::kRestartTime + 10 * kMs);
  EXPECT_EQ(take(), "*READY*\r\n");
  EXPECT_EQ(module_.device_id(), "THREE");
  EXPECT_EQ(module_.mode(), WiflyMode::Data);
}

TEST(WiflyGarbage, IsDeterministicPerSeed) {
  // Each call builds a new module with the given seed, so the result depends on nothing left over
  // from an earlier call. Two bursts are joined to show that the sequence continues across them.
  const auto garbage = [](std::uint32_t seed) {
    std::string out;
    WiflySettings s;
    s.seed = seed;
    WiflyModule m(chip(), [&](const std::string &b) { out += b; }, s);
    m.send_garbage(16);
    m.send_garbage(16);
    return out;
  };
  const std::string a = garbage(7);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, garbage(7));
  EXPECT_NE(a, garbage(8));
  EXPECT_NE(a.substr(0, 16), a.substr(16)) << "the generator moves on between bursts";
}

TEST_F(WiflyModuleTest, GarbageGoesOutInCommandModeWithoutChangingIt) {
  enter_command_mode();
  module_.send_garbage(3);
  EXPECT_EQ(take().size(), 3u);
  EXPECT_EQ(module_.mode(), WiflyMode::Command);
  // An empty line gets the bare prompt, which shows that the garbage was sent out only and did not
  // end up in the command line being collected.
  type("\r\n");
  wait(5 * kMs);
  EXPECT_EQ(take(), "<4.00> ");
}

TEST_F(WiflyModuleTest, WrongBaudRateIsReportedAndRepaired) {
  std::vector<double> reported;
  module_.on_baud_change([&](double b) { reported.push_back(b); });
  EXPECT_EQ(module_.baud(), 115200);
  module_.set_baud(9600);
  EXPECT_EQ(module_.baud(), 9600);
  // Setting the rate already in force is not reported, which is why the list below has two entries
  // for three calls.
  module_.set_baud(9600);
  module_.set_baud(WiflyModule::kDefaultBaud);
  EXPECT_EQ(module_.baud(), 115200);
  EXPECT_EQ(reported, (std::vector<double>{9600, 115200}));
}

}  // namespace
