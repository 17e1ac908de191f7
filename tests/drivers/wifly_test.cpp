// The WiFly link on the virtual chip: the firmware's uart, printf and wifly
// modules under the kernel, UART0 opened at 115200 baud, and the Wi-Fi
// module model on UART0's lines. What the tests look at is what a peer
// would see: the bytes on the line, the module's mode and settings, the
// results and how long each operation took in virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FreeRTOS.h"
#include "chip.h"
#include "config.h"
#include "kernel_model.h"
#include "lpc17xx.h"
#include "printf.h"
#include "queue.h"
#include "semphr.h"
#include "system_lpc17xx.h"
#include "task.h"
#include "uart.h"
#include "wifly.h"
#include "wifly_module.h"

using vaivel::sim::chip;
using vaivel::sim::kMs;
using vaivel::sim::kSec;
using vaivel::sim::kUs;
using vaivel::sim::StopReason;
using vaivel::sim::Time;
using vaivel::sim::Alarm;
using vaivel::sim::WiflyMode;
using vaivel::sim::WiflyModule;
using vaivel::sim::WiflySettings;
using vaivel::sim::WiredWifly;

namespace {

// ---------------------------------------------------------------- firmware side

// The work a test hands to the firmware, run by the worker task.
std::function<void()> g_job;
volatile bool g_job_done = false;

// The worker: runs each job it is given, polling once a tick between jobs.
void worker(void *) {
  for (;;) {
    if (g_job) {
      std::function<void()> job = std::move(g_job);
      g_job = nullptr;
      job();
      g_job_done = true;
    }
    vTaskDelay(1);
  }
}

// A second task, above the worker's priority, that takes the module lock
// each time it is signalled: it runs the moment it is signalled, so the time
// it got the lock shows whether the lock was free.
xQueueHandle g_signal;
Time g_other_locked_at = 0;

void other(void *) {
  for (;;) {
    int v = 0;
    xQueueReceive(g_signal, &v, portMAX_DELAY);
    Lock_Wifly();
    g_other_locked_at = chip().now();
    UnLock_Wifly();
  }
}

// Signals the other task and returns when it was signalled.
Time signal_other() {
  const Time t = chip().now();
  const int v = 1;
  xQueueSend(g_signal, &v, 0);
  return t;
}

const signed char *task_name(const char *n) { return reinterpret_cast<const signed char *>(n); }

// One operation's result and its span in virtual time.
struct Call {
  std::int64_t result = -1;
  Time start = 0, end = 0;
  Time took() const { return end - start; }
};

Call timed(const std::function<std::int64_t()> &op) {
  Call c;
  c.start = chip().now();
  c.result = op();
  c.end = chip().now();
  return c;
}

// ---------------------------------------------------------------- fixture

WiflySettings module_settings() {
  WiflySettings s;
  s.protocol = 2;  // so that a "set ip protocol 1" shows
  return s;
}

class WiflyLink : public ::testing::Test {
 public:
  WiflyLink() : wired_(chip().uart(0), module_settings()) {
    chip().uart(0).on_tx([this](std::uint8_t b) { line_.push_back(static_cast<char>(b)); });
    wired_.on_transmit([this](const std::string &bytes) { replies_.push_back({chip().now(), bytes}); });
    chip().start([] {
      SystemInit();
      UART_Init(UART_WIFLY, BR_WF);
      g_signal = xQueueCreate(1, sizeof(int));
      xTaskCreate(worker, task_name("worker"), 512, nullptr, 2, nullptr);
      xTaskCreate(other, task_name("other"), 512, nullptr, 3, nullptr);
      vTaskStartScheduler();
    });
    const auto r = chip().run_for(5 * kMs);
    EXPECT_EQ(r.reason, StopReason::TimeLimit) << chip().halt_message();
  }

  WiflyModule &module() { return wired_.module(); }

  // Runs `job` in the worker task and returns once it has finished.
  void run(std::function<void()> job, Time limit = 60 * kSec) {
    g_job_done = false;
    g_job = std::move(job);
    const Time deadline = chip().now() + limit;
    while (!g_job_done) {
      if (chip().now() >= deadline) {
        ADD_FAILURE() << "the job did not finish within " << limit / kMs << " ms; firmware at " << chip().where();
        return;
      }
      const auto r = chip().run_for(kMs);
      if (r.reason == StopReason::Halted) {
        ADD_FAILURE() << "chip halted: " << chip().halt_message();
        return;
      }
    }
  }

  Call call(std::function<std::int64_t()> op) {
    Call c;
    run([&] { c = timed(op); });
    return c;
  }

  // The bytes the chip put on the line since the last call.
  std::string take_line() {
    std::string s = std::move(line_);
    line_.clear();
    return s;
  }

  // Lets virtual time pass with the firmware idle.
  void idle(Time d) { chip().run_for(d); }

  // With WIFLY_TRACE set in the environment, prints the dialogue as the
  // module saw it: for reading a failing case.
  ~WiflyLink() override {
    if (std::getenv("WIFLY_TRACE") == nullptr) return;
    for (const auto &c : module().commands()) std::printf("  cmd %10.3f ms  %s\n", static_cast<double>(c.time) / kMs, c.line.c_str());
    for (const auto &[t, b] : replies_) {
      std::string shown;
      for (char ch : b) shown += (ch >= 32 && ch < 127) ? std::string(1, ch) : "\\x" + std::to_string(static_cast<unsigned char>(ch));
      std::printf("  rep %10.3f ms  %s\n", static_cast<double>(t) / kMs, shown.c_str());
    }
    std::printf("  data: %s\n", module().data_bytes().c_str());
  }

  // Puts the driver in command mode through a real "$$$" exchange.
  void enter_command_mode() {
    ASSERT_EQ(call([] { return Wifly_CMD(UART_WIFLY); }).result, 1);
    ASSERT_EQ(module().mode(), WiflyMode::Command);
    take_line();
  }

  // The mode the driver believes the module to be in, found from outside:
  // with the module muted, Wifly_CMD sends "$$$" only from NORMAL (and then
  // fails, leaving NORMAL) and nothing from COMMAND. Disturbs the module,
  // so it is a test's last look.
  std::uint32_t estat() {
    take_line();
    module().set_silent(true);
    call([] { return Wifly_CMD(UART_WIFLY); });
    const std::string sent = take_line();
    return sent.empty() ? COMMAND : NORMAL;
  }

  // Whether another task could take the module lock at once.
  bool lock_free_now() {
    Time signalled = 0;
    g_other_locked_at = 0;
    run([&] { signalled = signal_other(); });
    return g_other_locked_at != 0 && g_other_locked_at - signalled < 50 * kUs;
  }

  // The module's bytes to the line at a chosen time from now, as if it sent
  // them: for replies and beacons the model would not give.
  void inject_at(Time from_now, std::string bytes) {
    injections_.push_back(std::make_unique<Alarm>(chip(), [this, bytes] { wired_.uart().device_send(bytes); }));
    injections_.back()->arm_in(from_now);
  }

  // Garbage from the module: `count` bytes every `period` until stopped.
  void garbage_every(Time period, std::size_t count) {
    garbage_period_ = period;
    garbage_count_ = count;
    garbage_timer_.arm_in(period);
  }
  void stop_garbage() { garbage_timer_.cancel(); }

  // A peer's module broadcasting `id` every `period` from now on.
  void peer_every(Time period, std::string id) {
    peer_period_ = period;
    peer_packet_ = WiflyModule::build_packet(id);
    peer_timer_.arm_in(period);
  }

  WiredWifly wired_;
  std::string line_;
  std::vector<std::pair<Time, std::string>> replies_;
  std::vector<std::unique_ptr<Alarm>> injections_;
  Time garbage_period_ = 0;
  std::size_t garbage_count_ = 0;
  Time peer_period_ = 0;
  WiflyModule::Packet peer_packet_;
  Alarm peer_timer_{chip(), [this] {
    module().receive_packet(peer_packet_);
    peer_timer_.arm_in(peer_period_);
  }};
  Alarm garbage_timer_{chip(), [this] {
    module().send_garbage(garbage_count_);
    garbage_timer_.arm_in(garbage_period_);
  }};
};

std::string beacon_command(const char *state) { return std::string("set o d ") + CLAVEB + DISPOSITIVO + "LED" + state + "<"; }

// ---------------------------------------------------------------- command mode

enum class Op { Cmd, Exit, SetOk, SetCheck };

struct DialogueRow {
  const char *name;
  std::uint32_t from;  // Estat before
  Op op;
  const char *command;  // Wifly_Set_OK, Wifly_Set_Check
  const char *check;    // Wifly_Set_Check
  bool silent;          // the module answers nothing
  std::string sent;     // bytes on the line
  std::uint32_t result;
  std::uint32_t after;  // Estat afterwards
};

void PrintTo(const DialogueRow &r, std::ostream *os) { *os << r.name; }

class WiflyDialogue : public WiflyLink, public ::testing::WithParamInterface<DialogueRow> {};

TEST_P(WiflyDialogue, SendsTheRowsBytesAndEndsInTheRowsState) {
  const DialogueRow &r = GetParam();
  if (r.from == COMMAND) enter_command_mode();
  module().set_silent(r.silent);
  const Call c = call([&r]() -> std::int64_t {
    switch (r.op) {
      case Op::Cmd: return Wifly_CMD(UART_WIFLY);
      case Op::Exit: return Wifly_Exit(UART_WIFLY);
      case Op::SetOk: return Wifly_Set_OK(UART_WIFLY, r.command, 500);
      case Op::SetCheck: return Wifly_Set_Check(UART_WIFLY, r.command, r.check, 500);
    }
    return -1;
  });
  EXPECT_EQ(take_line(), r.sent);
  EXPECT_EQ(c.result, r.result);
  EXPECT_TRUE(lock_free_now()) << "the lock is given back on every way out";
  if (r.sent.empty()) {
    EXPECT_LT(c.took(), 10 * kUs) << "a short path waits for nothing";
  }
  module().set_silent(false);
  EXPECT_EQ(estat(), r.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WiflyDialogue,
    ::testing::Values(
        DialogueRow{"CmdInCommandSendsNothing", COMMAND, Op::Cmd, nullptr, nullptr, false, "", 1, COMMAND},
        DialogueRow{"CmdFromNormal", NORMAL, Op::Cmd, nullptr, nullptr, false, "$$$", 1, COMMAND},
        DialogueRow{"CmdFromNormalUnanswered", NORMAL, Op::Cmd, nullptr, nullptr, true, "$$$", 0, NORMAL},
        DialogueRow{"ExitInNormalSendsNothing", NORMAL, Op::Exit, nullptr, nullptr, false, "", 1, NORMAL},
        DialogueRow{"ExitFromCommand", COMMAND, Op::Exit, nullptr, nullptr, false, "exit\r\n", 1, NORMAL},
        DialogueRow{"ExitFromCommandUnanswered", COMMAND, Op::Exit, nullptr, nullptr, true, "exit\r\n", 0, COMMAND},
        DialogueRow{"SetOk", COMMAND, Op::SetOk, "set b i 4", nullptr, false, "set b i 4\r\n", 1, COMMAND},
        DialogueRow{"SetOkBadArgs", COMMAND, Op::SetOk, "set b i x", nullptr, false, "set b i x\r\n", 0, COMMAND},
        DialogueRow{"SetOkInDataModeIsData", NORMAL, Op::SetOk, "set b i 4", nullptr, false, "set b i 4\r\n", 0,
                    NORMAL},
        DialogueRow{"SetCheckOtherReply", COMMAND, Op::SetCheck, "get all", "ERR: ?-Cmd", false, "get all\r\n", 1,
                    COMMAND},
        DialogueRow{"SetCheckUnanswered", COMMAND, Op::SetCheck, "get all", "ERR", true, "get all\r\n", 0, COMMAND}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WiflyLink, TheModuleHearsEachCommandAsOneLine) {
  enter_command_mode();
  EXPECT_EQ(call([] { return Wifly_Set_OK(UART_WIFLY, "set broadcast interval 3", 500); }).result, 1);
  EXPECT_EQ(module().broadcast_interval(), 3u);
  EXPECT_EQ(call([] { return Wifly_Exit(UART_WIFLY); }).result, 1);
  ASSERT_EQ(module().commands().size(), 2u);
  EXPECT_EQ(module().commands()[0].line, "set broadcast interval 3");
  EXPECT_EQ(module().commands()[1].line, "exit");
  EXPECT_EQ(module().mode(), WiflyMode::Data);
}

TEST_F(WiflyLink, CmdWaitsForTheModulesGuardTimeThenTenPolls) {
  const Call c = call([] { return Wifly_CMD(UART_WIFLY); });
  ASSERT_EQ(c.result, 1);
  ASSERT_FALSE(replies_.empty());
  EXPECT_EQ(replies_[0].second, "CMD\r\n");
  const Time cmd_at = replies_[0].first - c.start;
  std::printf("[ figure ] $$$ -> CMD sent by the module after %.3f ms; Wifly_CMD took %.3f ms\n",
              static_cast<double>(cmd_at) / kMs, static_cast<double>(c.took()) / kMs);
  EXPECT_GE(cmd_at, WiflyModule::kGuardTime);
  // The reply's five bytes, then nine polls without data.
  EXPECT_GT(c.took(), cmd_at + 9 * kMs);
  EXPECT_LT(c.took(), cmd_at + 12 * kMs);
}

// A silent module: each wait runs out its whole limit, one poll a tick.
TEST_F(WiflyLink, SilentModuleFailsCmdAfterAbout300Ms) {
  module().set_silent(true);
  const Call c = call([] { return Wifly_CMD(UART_WIFLY); });
  EXPECT_EQ(c.result, 0);
  std::printf("[ figure ] silent module: Wifly_CMD failed after %.3f ms\n", static_cast<double>(c.took()) / kMs);
  EXPECT_GE(c.took(), 299 * kMs);
  EXPECT_LE(c.took(), 301 * kMs);
}

TEST_F(WiflyLink, SilentModuleFailsExitAfterAbout1000Ms) {
  enter_command_mode();
  module().set_silent(true);
  const Call c = call([] { return Wifly_Exit(UART_WIFLY); });
  EXPECT_EQ(c.result, 0);
  std::printf("[ figure ] silent module: Wifly_Exit failed after %.3f ms\n", static_cast<double>(c.took()) / kMs);
  EXPECT_GE(c.took(), 999 * kMs);
  EXPECT_LE(c.took(), 1001 * kMs);
}

TEST_F(WiflyLink, StaleAokReceivedBeforeTheCommandDoesNotSatisfyIt) {
  enter_command_mode();
  inject_at(0, "AOK\r\n");
  idle(5 * kMs);
  module().drop_next_set();
  std::uint32_t waiting = 0;
  const Call c = call([&] {
    waiting = UART0Count;
    return Wifly_Set_OK(UART_WIFLY, "set o d X", 500);
  });
  EXPECT_EQ(waiting, 5u) << "the stale reply was in the receive buffer when the command began";
  EXPECT_EQ(take_line(), "set o d X\r\n");
  EXPECT_EQ(c.result, 0);
  EXPECT_GE(c.took(), 499 * kMs);
}

// Replies the model would not give: text arriving in pieces at chosen times
// after "$$$", with the module itself deaf to the escape.
struct ReplyCase {
  const char *name;
  std::vector<std::pair<Time, std::string>> pieces;
  std::uint32_t result;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class WiflyReplyPieces : public WiflyLink, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(WiflyReplyPieces, AreJoinedBeforeMatching) {
  const ReplyCase &rc = GetParam();
  module().set_deaf_to_escape(true);
  for (const auto &[at, text] : rc.pieces) inject_at(at, text);
  const Call c = call([] { return Wifly_CMD(UART_WIFLY); });
  EXPECT_EQ(c.result, rc.result);
  EXPECT_EQ(take_line(), "$$$");
  module().set_deaf_to_escape(false);
  EXPECT_EQ(estat(), rc.result ? COMMAND : NORMAL);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WiflyReplyPieces,
    ::testing::Values(ReplyCase{"CmThenDInTwoPolls", {{50 * kMs, "CM"}, {60 * kMs, "D\r\n"}}, 1},
                      ReplyCase{"InThreePieces", {{50 * kMs, "C"}, {53 * kMs, "M"}, {58 * kMs, "D\r\n"}}, 1},
                      ReplyCase{"AfterOtherTextOnTheLine", {{40 * kMs, "*READY*\r\nxyCMD\r\n"}}, 1},
                      ReplyCase{"OnlyPartOfIt", {{50 * kMs, "CM\r\n"}}, 0},
                      ReplyCase{"TooLate", {{305 * kMs, "CMD\r\n"}}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Each operation's awaited reply, byte for byte: with the module mute, a
// reply injected on the line that lacks the awaited text's last character
// fails the operation, and the whole text, behind other bytes, satisfies it.
struct AwaitedCase {
  const char *name;
  bool in_command_mode;  // the driver's mode before the operation
  std::int64_t (*op)();
  std::string partial, whole;
};

void PrintTo(const AwaitedCase &c, std::ostream *os) { *os << c.name; }

class WiflyAwaitedReply : public WiflyLink,
                          public ::testing::WithParamInterface<std::tuple<AwaitedCase, bool>> {};

TEST_P(WiflyAwaitedReply, IsMatchedWhole) {
  const auto &[ac, whole] = GetParam();
  if (ac.in_command_mode) enter_command_mode();
  module().set_silent(true);
  inject_at(20 * kMs, (whole ? "xy" + ac.whole : ac.partial) + "\r\n");
  const Call c = call(ac.op);
  EXPECT_EQ(c.result, whole ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WiflyAwaitedReply,
    ::testing::Combine(
        ::testing::Values(
            AwaitedCase{"Exit", true, [] { return static_cast<std::int64_t>(Wifly_Exit(UART_WIFLY)); }, "EXI",
                        "EXIT"},
            AwaitedCase{"SetOk", true,
                        [] { return static_cast<std::int64_t>(Wifly_Set_OK(UART_WIFLY, "set o d X", 300)); }, "AO",
                        "AOK"},
            AwaitedCase{"Interval", true, [] { return static_cast<std::int64_t>(Wifly_SW_Broadcast(UART_WIFLY, 3)); },
                        "AO", "AOK"},
            AwaitedCase{"Reboot", true, [] { return static_cast<std::int64_t>(Wifly_Reboot(UART_WIFLY)); },
                        "*READY", "*READY*"}),
        ::testing::Bool()),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Whole" : "Partial");
    });

// ---------------------------------------------------------------- reboot

TEST_F(WiflyLink, RebootFromNormalEntersCommandModeThenRestartsTheModule) {
  const Call c = call([] { return Wifly_Reboot(UART_WIFLY); });
  EXPECT_EQ(take_line(), "$$$reboot\r\n");
  EXPECT_EQ(c.result, 1);
  ASSERT_EQ(module().commands().size(), 1u);
  EXPECT_EQ(module().commands()[0].line, "reboot");
  EXPECT_EQ(module().mode(), WiflyMode::Data);
  std::printf("[ figure ] Wifly_Reboot from NORMAL took %.3f ms\n", static_cast<double>(c.took()) / kMs);
  // "$$$" about 260 ms, the restart 300 ms, then ten polls.
  EXPECT_GT(c.took(), WiflyModule::kGuardTime + WiflyModule::kRestartTime);
  EXPECT_LT(c.took(), WiflyModule::kGuardTime + WiflyModule::kRestartTime + 40 * kMs);
  EXPECT_TRUE(lock_free_now());
  EXPECT_EQ(estat(), NORMAL);
}

TEST_F(WiflyLink, RebootWithoutReadyLeavesCommandModeAsTheEscapeLeftIt) {
  // The module goes mute as soon as it restarts: "*Reboot*" and "*READY*"
  // never reach the line.
  module().on_mode_change([this](WiflyMode m) {
    if (m == WiflyMode::Restarting) module().set_silent(true);
  });
  const Call c = call([] { return Wifly_Reboot(UART_WIFLY); });
  EXPECT_EQ(take_line(), "$$$reboot\r\n");
  EXPECT_EQ(c.result, 0);
  EXPECT_GE(c.took(), WiflyModule::kGuardTime + 2000 * kMs);
  module().set_silent(false);
  EXPECT_EQ(estat(), COMMAND) << "\"CMD\" was seen, \"*READY*\" was not";
}

TEST_F(WiflyLink, RebootWithoutEscapeOrReadyStaysNormal) {
  module().set_deaf_to_escape(true);
  const Call c = call([] { return Wifly_Reboot(UART_WIFLY); });
  EXPECT_EQ(take_line(), "$$$reboot\r\n") << "the reboot goes out although \"$$$\" was not answered";
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(module().data_bytes(), "$$$reboot\r\n") << "a deaf module took it all as data";
  module().set_deaf_to_escape(false);
  EXPECT_EQ(estat(), NORMAL);
}

TEST_F(WiflyLink, OperationsNestedUnderTheHeldLockDoNotBlock) {
  Call inner;
  const Call outer = call([&] {
    Lock_Wifly();
    Lock_Wifly();
    inner = timed([] { return Wifly_Reboot(UART_WIFLY); });
    const std::uint32_t cmd = Wifly_CMD(UART_WIFLY);
    const std::uint32_t set = Wifly_Set_OK(UART_WIFLY, "set b i 2", 500);
    UnLock_Wifly();
    UnLock_Wifly();
    return static_cast<std::int64_t>(cmd && set);
  });
  EXPECT_EQ(inner.result, 1);
  EXPECT_EQ(outer.result, 1);
  EXPECT_EQ(take_line(), "$$$reboot\r\n$$$set b i 2\r\n");
  EXPECT_EQ(module().broadcast_interval(), 2u);
  EXPECT_TRUE(lock_free_now()) << "every take was given back";
}

// ---------------------------------------------------------------- publishing

TEST_F(WiflyLink, PublishingState3SetsTheIdentifierThenTheInterval) {
  const Call c = call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 3); });
  EXPECT_EQ(c.result, 1);
  const std::string id = std::string(CLAVEB) + "01LED3<";
  const std::string set_id = "set o d " + id + "\r\n\r\n";
  const std::string set_interval = "set broadcast interval 1\r\n\r\n";
  EXPECT_EQ(take_line(), "$$$" + set_id + set_interval);
  EXPECT_EQ(module().device_id(), id);
  EXPECT_EQ(module().broadcast_interval(), 1u);
  EXPECT_EQ(module().mode(), WiflyMode::Command) << "publishing leaves command mode";

  // The interval command went out only after the identifier's "AOK".
  ASSERT_EQ(module().commands().size(), 2u);
  Time aok_at = 0;
  for (const auto &[t, bytes] : replies_) {
    if (bytes.starts_with("AOK") && aok_at == 0) aok_at = t;
  }
  ASSERT_NE(aok_at, 0u);
  EXPECT_GT(module().commands()[1].time, aok_at);
  std::printf("[ figure ] publishing from NORMAL took %.3f ms\n", static_cast<double>(c.took()) / kMs);
  EXPECT_TRUE(lock_free_now());
  EXPECT_EQ(estat(), COMMAND);
}

TEST_F(WiflyLink, PublishedIdentifierTravelsInTheBroadcastsAtTheNewInterval) {
  std::vector<std::pair<Time, WiflyModule::Packet>> sent;
  module().set_network([&](const WiflyModule::Packet &p) { sent.push_back({chip().now(), p}); });
  ASSERT_EQ(call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 4); }).result, 1);
  const Time set_at = module().commands().back().time;
  sent.clear();
  idle(3 * kSec + 10 * kMs);
  ASSERT_EQ(sent.size(), 3u);
  // More than a second has passed since the module's last packet, so the
  // first goes at the next tick of its clock, then one a second.
  EXPECT_GT(sent[0].first, set_at);
  EXPECT_LE(sent[0].first, set_at + kSec);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, sent[0].first + i * kSec);
    ASSERT_EQ(sent[i].second.size(), BroadcastSIZE);
    const std::string id(sent[i].second.begin() + WiflyModule::kOffDeviceId,
                         sent[i].second.begin() + WiflyModule::kOffDeviceId + 10);
    EXPECT_EQ(id, std::string(CLAVEB) + "01LED4<");
  }
}

TEST_F(WiflyLink, IntervalCommandFromCommandModeSendsOnlyTheSetting) {
  enter_command_mode();
  const Call c = call([] { return Wifly_SW_Broadcast(UART_WIFLY, 10); });
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(take_line(), "set broadcast interval 10\r\n\r\n");
  EXPECT_EQ(module().broadcast_interval(), 10u);
  module().drop_next_set();
  EXPECT_EQ(call([] { return Wifly_SW_Broadcast(UART_WIFLY, 3); }).result, 0);
  EXPECT_EQ(take_line(), "set broadcast interval 3\r\n\r\n") << "no recovery for the interval";
  EXPECT_EQ(module().broadcast_interval(), 10u);
}

// The identifier command left without "AOK" from command mode, and what
// follows, with and without the module's "*READY*".
TEST_F(WiflyLink, RecoveryAfterAnUnansweredIdentifierWithReady) {
  enter_command_mode();
  module().drop_next_set();
  const Call c = call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 2); });
  const std::string set_id = beacon_command("2") + "\r\n\r\n";
  EXPECT_EQ(take_line(), set_id + "reboot\r\n" + "$$$" + "set ip protocol 1\r\n" + set_id +
                             "set broadcast interval 1\r\n\r\n");
  EXPECT_EQ(c.result, 1) << "the interval command's result";
  EXPECT_EQ(module().device_id(), std::string(CLAVEB) + "01LED2<");
  EXPECT_EQ(module().protocol(), 1u);
  EXPECT_EQ(module().broadcast_interval(), 1u);
  std::printf("[ figure ] publish with one identifier command unanswered (recovered): %.3f ms\n",
              static_cast<double>(c.took()) / kMs);
  EXPECT_EQ(estat(), COMMAND);
}

TEST_F(WiflyLink, RecoveryAfterAnUnansweredIdentifierWithoutReady) {
  enter_command_mode();
  module().drop_next_set();
  // Mute from the restart until well after its "*READY*" would have gone.
  Alarm unmute(chip(), [this] { module().set_silent(false); });
  module().on_mode_change([&](WiflyMode m) {
    if (m == WiflyMode::Restarting) {
      module().set_silent(true);
      unmute.arm_in(WiflyModule::kRestartTime + 100 * kMs);
    }
  });
  const Call c = call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 2); });
  const std::string set_id = beacon_command("2") + "\r\n\r\n";
  EXPECT_EQ(take_line(), set_id + "reboot\r\n" + "set ip protocol 1\r\n" + set_id)
      << "no \"$$$\" and no interval command";
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(module().device_id(), "WiFly-GSX") << "the module came back in data mode and took the rest as data";
  EXPECT_EQ(module().broadcast_interval(), 7u);
  EXPECT_EQ(module().data_bytes(), "set ip protocol 1\r\n" + set_id);
  EXPECT_EQ(estat(), COMMAND);
}

// A silent module: the publication runs out every limit on its path, in
// order. From COMMAND: the identifier (500 ms), "reboot" (2000 ms), "set ip
// protocol 1" (1000 ms), the identifier again (500 ms). From NORMAL each
// command-mode entry adds a "$$$" of 300 ms.
struct SilentPathCase {
  const char *name;
  bool from_command;
  std::vector<std::pair<std::string, Time>> steps;  // line sent, its limit
};

void PrintTo(const SilentPathCase &c, std::ostream *os) { *os << c.name; }

class WiflySilentPublication : public WiflyLink, public ::testing::WithParamInterface<SilentPathCase> {};

TEST_P(WiflySilentPublication, RunsOutEachLimitOnThePathInOrder) {
  const SilentPathCase &pc = GetParam();
  if (pc.from_command) enter_command_mode();
  module().set_silent(true);
  // The time each command's first byte goes out.
  std::vector<std::pair<std::string, Time>> sent;
  bool line_start = true;
  chip().uart(0).on_tx([&](std::uint8_t b) {
    if (line_start) sent.push_back({"", chip().now()});
    sent.back().first += static_cast<char>(b);
    // "$$$" has no line end; every other command ends in "\n".
    line_start = b == '\n' || sent.back().first == "$$$";
  });
  const Call c = call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 2); });
  EXPECT_EQ(c.result, 0);
  // The identifier command's two line ends come out as two "lines".
  std::vector<std::pair<std::string, Time>> commands;
  for (const auto &s : sent) {
    if (s.first == "\r\n" && !commands.empty()) continue;
    commands.push_back(s);
  }
  ASSERT_EQ(commands.size(), pc.steps.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string expected = pc.steps[i].first == "id" ? beacon_command("2") + "\r\n" : pc.steps[i].first;
    EXPECT_EQ(commands[i].first, expected);
    const Time next = i + 1 < commands.size() ? commands[i + 1].second : c.end;
    const Time gap = next - commands[i].second;
    // The limit in one-tick polls (the first one may end short of a whole
    // tick), plus the command's own time on the line.
    EXPECT_GT(gap, pc.steps[i].second - kMs) << expected;
    EXPECT_LT(gap, pc.steps[i].second + 5 * kMs) << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WiflySilentPublication,
    ::testing::Values(SilentPathCase{"FromCommand",
                                     true,
                                     {{"id", 500 * kMs},
                                      {"reboot\r\n", 2000 * kMs},
                                      {"set ip protocol 1\r\n", 1000 * kMs},
                                      {"id", 500 * kMs}}},
                      SilentPathCase{"FromNormal",
                                     false,
                                     {{"$$$", 300 * kMs},
                                      {"id", 500 * kMs},
                                      {"$$$", 300 * kMs},
                                      {"reboot\r\n", 2000 * kMs},
                                      {"$$$", 300 * kMs},
                                      {"set ip protocol 1\r\n", 1000 * kMs},
                                      {"id", 500 * kMs}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WiflyLink, SilentModuleFailsTheIntervalCommandAfterAbout500Ms) {
  enter_command_mode();
  module().set_silent(true);
  const Call c = call([] { return Wifly_SW_Broadcast(UART_WIFLY, 10); });
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(take_line(), "set broadcast interval 10\r\n\r\n");
  EXPECT_GE(c.took(), 500 * kMs);
  EXPECT_LT(c.took(), 505 * kMs);
}

// ---------------------------------------------------------------- reading

struct BeaconCase {
  const char *name;
  std::string text;  // passed on by the module as one packet
  std::int32_t state;
  const char *key = CLAVEB;  // the group tag the read looks for
};

void PrintTo(const BeaconCase &c, std::ostream *os) { *os << c.name; }

class WiflyBeaconRead : public WiflyLink, public ::testing::WithParamInterface<BeaconCase> {};

TEST_P(WiflyBeaconRead, GivesTheStateOfThisGroupsBeacon) {
  const BeaconCase &bc = GetParam();
  Alarm deliver(chip(), [&] { module().receive_packet(WiflyModule::Packet(bc.text.begin(), bc.text.end())); });
  deliver.arm_in(100 * kMs);
  const char *key = bc.key;
  const Call c = call([key] { return Wifly_Udp_Read(UART_WIFLY, key); });
  EXPECT_EQ(c.result, bc.state);
  EXPECT_EQ(take_line(), "") << "nothing is sent from data mode";
  EXPECT_EQ(module().packets_passed(), 1u);
}

const std::string kTag = CLAVEB;

INSTANTIATE_TEST_SUITE_P(
    Beacons, WiflyBeaconRead,
    ::testing::Values(BeaconCase{"State3", kTag + "07LED3<", 3}, BeaconCase{"State0", kTag + "07LED0<", 0},
                      BeaconCase{"OwnDeviceNumber", kTag + DISPOSITIVO + "LED5<", 5},
                      BeaconCase{"OtherGroupAheadOfOurs", "Q" + kTag.substr(1) + "01LED4<" + kTag + "07LED2<", 2},
                      BeaconCase{"OtherGroupOnly", "Q" + kTag.substr(1) + "01LED4<", 0},
                      BeaconCase{"LedBeforeTheTagIsNotOurs", "LED4<" + kTag + "07LED1<", 1},
                      BeaconCase{"TagWithoutLed", kTag + "07xyz<", 0},
                      // Text ahead of the beacon (the packet's other fields) does not matter.
                      BeaconCase{"AfterOtherText", "WiFly Ver 4.00" + kTag + "07LED4<", 4},
                      BeaconCase{"FirstOfTwo", kTag + "07LED4<" + kTag + "03LED2<", 4}),
    [](const auto &info) { return std::string(info.param.name); });

// Another group's beacon must never set this node's state, even where this
// group's tag turns up inside it: the beacon of group "ZZA" holds "A01".
INSTANTIATE_TEST_SUITE_P(
    ForeignTags, WiflyBeaconRead,
    ::testing::Values(BeaconCase{"TagInsideAnotherGroupsBeacon", "ZZA01LED2<", 0, "A01"},
                      BeaconCase{"TagAtTheEndOfAnotherGroupsTag", "ZA001LED2<", 0, "A00"},
                      BeaconCase{"OwnBeaconBehindTheForeignOne", "ZZA01LED2<A0107LED3<", 3, "A01"},
                      BeaconCase{"ForeignGroupOfTheSameLength", "VVB01LED2<", 0, "VVL"}),
    [](const auto &info) { return std::string(info.param.name); });

// A beacon counts only as the whole identifier: tag, two digits, "LED",
// one state digit, "<". Anything else is ignored, and a whole beacon after a
// malformed one is still found.
INSTANTIATE_TEST_SUITE_P(
    Malformed, WiflyBeaconRead,
    ::testing::Values(BeaconCase{"StateThatWrapsAnInteger", kTag + "01LED4294967297<", 0},
                      BeaconCase{"TwoStateDigits", kTag + "07LED12<", 0},
                      BeaconCase{"NoTerminator", kTag + "07LED4", 0},
                      BeaconCase{"LetterBeforeTheTerminator", kTag + "07LED3D<", 0},
                      BeaconCase{"RunOfMarkerLetters", kTag + "07LEDDEL7<", 0},
                      BeaconCase{"NoStateDigit", kTag + "07LED<", 0},
                      BeaconCase{"SignedState", kTag + "07LED-3<", 0},
                      BeaconCase{"PlusSign", kTag + "07LED+3<", 0},
                      BeaconCase{"BlankBeforeTheState", kTag + "07LED 3<", 0},
                      BeaconCase{"OneDigitDeviceNumber", kTag + "7LED3<", 0},
                      BeaconCase{"LetterInTheDeviceNumber", kTag + "0xLED3<", 0},
                      BeaconCase{"NoDeviceNumber", kTag + "LED3<", 0},
                      BeaconCase{"MarkerMisspelt", kTag + "07LEX3<", 0},
                      BeaconCase{"LowerCaseMarker", kTag + "07led3<", 0},
                      BeaconCase{"WholeBeaconAfterAMalformedOne", kTag + "07LED12<" + kTag + "07LED3<", 3}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WiflyLink, ATagThatHoldsTheMarkerIsNotTakenForIt) {
  inject_at(100 * kMs, "LED01LED3<");
  EXPECT_EQ(call([] { return Wifly_Udp_Read(UART_WIFLY, "LED"); }).result, 3);
}

TEST_F(WiflyLink, ReadWithNothingReceivedGivesZeroAfterItsLimit) {
  const Call c = call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); });
  EXPECT_EQ(c.result, 0);
  std::printf("[ figure ] beacon read with nothing received (NORMAL): %.3f ms\n", static_cast<double>(c.took()) / kMs);
  EXPECT_GE(c.took(), 999 * kMs);
  EXPECT_LE(c.took(), 1001 * kMs);
}

TEST_F(WiflyLink, BeaconSplitOverSeveralPollsIsJoined) {
  const std::string text = kTag + "07LED5<";
  inject_at(100 * kMs, text.substr(0, 2));
  inject_at(104 * kMs, text.substr(2, 4));
  inject_at(109 * kMs, text.substr(6));
  const Call c = call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); });
  EXPECT_EQ(c.result, 5);
  EXPECT_LT(c.took(), 130 * kMs) << "ends ten polls after the tag";
}

TEST_F(WiflyLink, ReadInCommandModeSendsExitFirst) {
  enter_command_mode();
  // Sent while the module is still in command mode: dropped by it.
  module().receive_packet(WiflyModule::build_packet(kTag + "07LED1<"));
  Alarm deliver(chip(), [&] { module().receive_packet(WiflyModule::build_packet(kTag + "07LED3<")); });
  deliver.arm_in(100 * kMs);
  const Call c = call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); });
  EXPECT_EQ(take_line(), "exit\r\n");
  EXPECT_EQ(c.result, 3);
  EXPECT_EQ(module().mode(), WiflyMode::Data);
  EXPECT_EQ(module().packets_received(), 2u);
  EXPECT_EQ(module().packets_dropped(), 1u);
  EXPECT_EQ(estat(), NORMAL);
}

// A whole broadcast packet as the module passes it on: binary fields with
// zero bytes around the identifier, arriving at every phase of the tick.
TEST_F(WiflyLink, RealisticPacketsAreReadAtEveryPhaseOfTheTick) {
  int read = 0;
  constexpr int kPhases = 12;
  for (int i = 0; i < kPhases; ++i) {
    const std::int32_t state = 1 + i % 5;
    Alarm deliver(chip(), [&] { module().receive_packet(WiflyModule::build_packet(kTag + "07LED" + std::to_string(state) + "<")); });
    deliver.arm_in(50 * kMs + static_cast<Time>(i) * kMs / kPhases);
    const Call c = call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); });
    EXPECT_EQ(c.result, state) << "phase " << i << "/" << kPhases;
    if (c.result == state) ++read;
  }
  std::printf("[ figure ] realistic packets read: %d of %d tick phases\n", read, kPhases);
}

// ---------------------------------------------------------------- mends

TEST_F(WiflyLink, CommandsThatDoNotFitTheirBufferAreNotSent) {
  // 128 characters hold "set o d ", the identifier, "\r\n" and the NUL:
  // key and device number together at most 110 characters with a
  // three-digit state.
  static const std::string longest(108, 'k');
  const Call fits = call([] { return Wifly_Udp_Send(UART_WIFLY, longest.c_str(), "01", 255); });
  const std::string sent = take_line();
  EXPECT_NE(sent.find("set o d " + longest + "01LED255<\r\n\r\n"), std::string::npos) << "the longest command goes out whole";
  EXPECT_EQ(fits.result, 0) << "the module refuses an identifier above 32 characters";

  static const std::string too_long(109, 'k');
  enter_command_mode();
  const Call refused = call([] { return Wifly_Udp_Send(UART_WIFLY, too_long.c_str(), "01", 255); });
  EXPECT_EQ(refused.result, 0);
  EXPECT_EQ(take_line(), "") << "nothing at all goes out";
  EXPECT_LT(refused.took(), 10 * kUs);
  EXPECT_TRUE(lock_free_now());
}

TEST_F(WiflyLink, WithoutTheModuleLockNothingIsSent) {
  struct Op {
    const char *name;
    std::function<std::int64_t()> run;
  };
  const std::vector<Op> ops = {
      {"Wifly_CMD", [] { return Wifly_CMD(UART_WIFLY); }},
      {"Wifly_Exit", [] { return Wifly_Exit(UART_WIFLY); }},
      {"Wifly_Set_OK", [] { return Wifly_Set_OK(UART_WIFLY, "set b i 2", 500); }},
      {"Wifly_Set_Check", [] { return Wifly_Set_Check(UART_WIFLY, "set b i 2", "AOK", 500); }},
      {"Wifly_Reboot", [] { return Wifly_Reboot(UART_WIFLY); }},
      {"Wifly_Udp_Send", [] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 3); }},
      {"Wifly_SW_Broadcast", [] { return Wifly_SW_Broadcast(UART_WIFLY, 10); }},
      {"Wifly_Udp_Read", [] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); }},
  };
  inject_at(0, kTag + "07LED3<");  // a beacon waiting, so a read would find it
  idle(5 * kMs);
  for (const Op &op : ops) {
    Call c;
    run([&] {
      vaivel_heap_fail_allocation(1);
      c = timed(op.run);
      vaivel_heap_fail_allocation(0);
    });
    EXPECT_EQ(c.result, 0) << op.name;
    EXPECT_EQ(take_line(), "") << op.name;
    EXPECT_LT(c.took(), 10 * kUs) << op.name;
  }
  EXPECT_EQ(UART0Count, kTag.size() + 7) << "the waiting beacon is still unread";
  // With the heap back, the lock is created on the next call.
  EXPECT_EQ(call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); }).result, 3);
}

// ---------------------------------------------------------------- line faults

// More bytes than the buffers hold arrive ahead of the awaited text: the
// reads stop gathering at their buffers' ends (the sanitizer build checks
// that nothing is written past them) and report the reply as not seen.
TEST_F(WiflyLink, FloodAheadOfAReplyOverflowsNothing) {
  inject_at(20 * kMs, std::string(300, 'x'));
  inject_at(100 * kMs, "CMD\r\n");
  module().set_deaf_to_escape(true);
  EXPECT_EQ(call([] { return Wifly_CMD(UART_WIFLY); }).result, 0) << "the reply came after 255 characters";
  module().set_deaf_to_escape(false);
  idle(300 * kMs);

  inject_at(20 * kMs, std::string(120, 'y'));
  inject_at(100 * kMs, kTag + "07LED3<");
  EXPECT_EQ(call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); }).result, 0) << "the beacon came after 109 characters";

  inject_at(20 * kMs, std::string(90, 'y'));
  inject_at(100 * kMs, kTag + "07LED3<");
  EXPECT_EQ(call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); }).result, 3) << "the beacon fits behind 90";
}

TEST_F(WiflyLink, WrongBaudRateGarblesTheLineBothWays) {
  module().set_baud(57600);
  EXPECT_EQ(call([] { return Wifly_CMD(UART_WIFLY); }).result, 0);
  EXPECT_EQ(take_line(), "$$$") << "the chip sent it right";
  EXPECT_EQ(module().mode(), WiflyMode::Data);
  EXPECT_NE(module().data_bytes(), "") << "the module read something";
  EXPECT_EQ(module().data_bytes().find("$$$"), std::string::npos) << "but not \"$$$\"";
  module().set_baud(115200);
  idle(300 * kMs);
  EXPECT_EQ(call([] { return Wifly_CMD(UART_WIFLY); }).result, 1);
}

// ---------------------------------------------------------------- back in step

// "CMD" later than its limit: the driver stays NORMAL while the module is
// in command mode, where every "$$$" would spoil the command behind it.
// The next "AOK" shows command mode.
TEST_F(WiflyLink, AnAokAfterALateCmdPutsTheDriverInCommandMode) {
  module().set_reply_delay(100 * kMs);
  EXPECT_EQ(call([] { return Wifly_CMD(UART_WIFLY); }).result, 0);
  EXPECT_EQ(module().mode(), WiflyMode::Command);
  module().set_reply_delay(0);
  idle(200 * kMs);
  EXPECT_EQ(call([] { return Wifly_Set_OK(UART_WIFLY, "set b i 2", 500); }).result, 1);
  take_line();
  EXPECT_EQ(call([] { return Wifly_SW_Broadcast(UART_WIFLY, 3); }).result, 1);
  EXPECT_EQ(take_line(), "set broadcast interval 3\r\n\r\n") << "no \"$$$\" in front of it";
  EXPECT_EQ(module().broadcast_interval(), 3u);
}

// The module restarts on its own while the driver believes it in command
// mode: "exit" finds it restarting, and its "*READY*" shows data mode.
TEST_F(WiflyLink, ReadyFromARestartOnItsOwnPutsTheDriverInDataMode) {
  enter_command_mode();
  module().spontaneous_restart();
  peer_every(300 * kMs, kTag + "07LED2<");
  const Call read = call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); });
  EXPECT_EQ(take_line(), "exit\r\n");
  EXPECT_EQ(read.result, 2) << "the wait for a beacon runs after the failed exit";
  const Call publish = call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 3); });
  EXPECT_EQ(publish.result, 1);
  EXPECT_EQ(take_line(), "$$$" + beacon_command("3") + "\r\n\r\nset broadcast interval 1\r\n\r\n");
  EXPECT_EQ(module().device_id(), kTag + "01LED3<");
}

// ---------------------------------------------------------------- faults

struct FaultCase {
  const char *name;
  std::function<void(WiflyLink &)> on;  // at the start of the publication
  std::function<void(WiflyLink &)> off;
  std::int64_t publish;  // Wifly_Udp_Send's result under the fault
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class WiflyFault : public WiflyLink, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WiflyFault, PublishGivesItsResultAndTheLinkWorksOnceTheFaultIsGone) {
  const FaultCase &fc = GetParam();
  fc.on(*this);
  const Call bad = call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 3); });
  EXPECT_EQ(bad.result, fc.publish);
  fc.off(*this);
  idle(500 * kMs);
  take_line();

  // Publishing again, then reading a peer's beacon, as the node's tasks do.
  const Call good = call([] { return Wifly_Udp_Send(UART_WIFLY, CLAVEB, DISPOSITIVO, 5); });
  EXPECT_EQ(good.result, 1);
  EXPECT_EQ(module().device_id(), kTag + "01LED5<");
  EXPECT_EQ(module().broadcast_interval(), 1u);
  peer_every(300 * kMs, kTag + "07LED4<");
  const Call read = call([] { return Wifly_Udp_Read(UART_WIFLY, CLAVEB); });
  EXPECT_EQ(read.result, 4);
  EXPECT_EQ(module().mode(), WiflyMode::Data);
  EXPECT_TRUE(lock_free_now());
  std::printf("[ figure ] fault %s: publish %lld after %.3f ms; then publish %lld after %.3f ms, read %lld after %.3f ms\n",
              fc.name, static_cast<long long>(bad.result), static_cast<double>(bad.took()) / kMs,
              static_cast<long long>(good.result), static_cast<double>(good.took()) / kMs,
              static_cast<long long>(read.result), static_cast<double>(read.took()) / kMs);
}

void no_op(WiflyLink &) {}

INSTANTIATE_TEST_SUITE_P(
    Faults, WiflyFault,
    ::testing::Values(
        FaultCase{"Silent", [](WiflyLink &t) { t.module().set_silent(true); },
                  [](WiflyLink &t) { t.module().set_silent(false); }, 0},
        FaultCase{"DeafToEscape", [](WiflyLink &t) { t.module().set_deaf_to_escape(true); },
                  [](WiflyLink &t) { t.module().set_deaf_to_escape(false); }, 0},
        FaultCase{"OneSetWithoutAok", [](WiflyLink &t) { t.module().drop_next_set(); }, no_op, 1},
        FaultCase{"SlowReplies", [](WiflyLink &t) { t.module().set_reply_delay(100 * kMs); },
                  [](WiflyLink &t) { t.module().set_reply_delay(0); }, 1},
        FaultCase{"SpontaneousRestartDuringTheEscape",
                  [](WiflyLink &t) {
                    t.injections_.push_back(std::make_unique<Alarm>(chip(), [&t] { t.module().spontaneous_restart(); }));
                    t.injections_.back()->arm_in(100 * kMs);
                  },
                  no_op, 1},
        FaultCase{"Garbage", [](WiflyLink &t) { t.garbage_every(20 * kMs, 8); },
                  [](WiflyLink &t) { t.stop_garbage(); }, 1},
        FaultCase{"WrongBaudRate", [](WiflyLink &t) { t.module().set_baud(57600); },
                  [](WiflyLink &t) { t.module().set_baud(115200); }, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
