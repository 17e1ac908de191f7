// SPDX-License-Identifier: MIT
// Text output, the print lock, the delays and the reply matching on the
// virtual chip, under the kernel: the console on UART3 and a scripted peer
// on UART0 (the module's port) at the far ends of the lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "chip.h"
#include "chip/uart.h"
#include "console.h"
#include "wifly_module.h"
#include "kernel_model.h"
#include "lpc17xx.h"
#include "printf.h"
#include "system_lpc17xx.h"
#include "task.h"
#include "uart.h"

using vaivel::sim::Access;
using vaivel::sim::chip;
using vaivel::sim::Console;
using vaivel::sim::kMs;
using vaivel::sim::kSec;
using vaivel::sim::kUs;
using vaivel::sim::RunResult;
using vaivel::sim::SerialDevice;
using vaivel::sim::Time;
using vaivel::sim::Alarm;

namespace {

constexpr Time kDeviceFrame = 86806;  // one 8N1 frame at 115200 baud

// The far end of UART0: what it heard, and bytes it sends at set times.
class Peer : public SerialDevice {
 public:
  Peer() { chip().uart(0).attach(this, 115200); }
  void on_serial_byte(std::uint8_t byte, bool) override { heard += static_cast<char>(byte); }
  // Starts sending `bytes` `delay` from now.
  void send_in(Time delay, const std::string &bytes) {
    auto t = std::make_unique<Alarm>(chip(), [bytes] { chip().uart(0).device_send(bytes); });
    t->arm_in(delay);
    timers_.push_back(std::move(t));
  }
  std::string heard;

 private:
  std::vector<std::unique_ptr<Alarm>> timers_;
};

const signed char *task_name(const char *n) { return reinterpret_cast<const signed char *>(n); }

// A node with its two serial ports open, as start-up leaves them.
class Serial : public ::testing::Test {
 protected:
  Serial() { console_.connect(); }

  // Adds a task to start with the scheduler.
  void task(std::function<void()> body, unsigned priority = 2) {
    bodies_.push_back(std::make_unique<std::function<void()>>(std::move(body)));
    priorities_.push_back(priority);
  }

  // SystemInit, both ports opened, `before_scheduler` (start-up code), then
  // the tasks and the scheduler; runs until `limit`.
  RunResult boot(Time limit, const std::function<void()> &before_scheduler = [] {}) {
    return chip().run_code(
        [&, before_scheduler] {
          SystemInit();
          UART_Init(UART_CON, BR_DBG);
          UART_Flush(UART_CON);
          UART_Init(UART_WIFLY, BR_WF);
          before_scheduler();
          for (std::size_t i = 0; i < bodies_.size(); ++i) {
            xTaskCreate(
                [](void *p) {
                  (*static_cast<std::function<void()> *>(p))();
                  for (;;) vTaskDelay(1000);
                },
                task_name("test"), 512, bodies_[i].get(), priorities_[i], nullptr);
          }
          vTaskStartScheduler();
        },
        limit);
  }

  // The console's lines, as text.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto &l : console_.lines()) out.push_back(l.text);
    return out;
  }

  Console console_{chip()};
  Peer peer_;
  std::vector<std::unique_ptr<std::function<void()>>> bodies_;
  std::vector<unsigned> priorities_;
};

// ---- Text output ----
TEST_F(Serial, TheConsoleReportsBothOpenedPortsAtTheRateProgrammed) {
  boot(20 * kMs);
  for (const int port : {UART_CON, UART_WIFLY}) {
    SCOPED_TRACE(port);
    const auto c = console_.config(port);
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(c->baud, 25e6 * 14 / (16.0 * 10 * 19), 1e-6) << "115131.6 baud";
    EXPECT_EQ(c->dll, 10u);
    EXPECT_EQ(c->dlm, 0u);
    EXPECT_EQ(c->fdr, 0xE5u);
    EXPECT_EQ(c->lcr, 0x03u);
  }
  EXPECT_FALSE(console_.config(UART2).has_value()) << "never opened";
  // UART3 is reported once: when UART_Init programmed it.
  int uart3 = 0;
  for (const auto &r : console_.config_reports()) uart3 += r.port == UART_CON;
  EXPECT_EQ(uart3, 1);
}


TEST_F(Serial, PrintsWholeTextsWithAndWithoutTheLineEnd) {
  task([] {
    Print_T_CRLF(UART_CON, "");
    Print_Text(UART_WIFLY, "$$$");
    Print_T_CRLF(UART_CON, "Hola");
    Print_Text(UART_CON, "sin fin");
    Print_T_CRLF(4, "a ninguna parte");  // no such port: nothing, and no hang
    Print_Text(UART_CON, "!");
  });
  boot(50 * kMs);
  EXPECT_EQ(lines(), (std::vector<std::string>{"", "Hola"})) << "the empty line is exactly CR LF";
  EXPECT_EQ(console_.pending(), "sin fin!");
  EXPECT_EQ(peer_.heard, "$$$") << "no line end after Print_Text";
  EXPECT_EQ(console_.framing_errors(), 0u);
}

TEST_F(Serial, PrintsFromStartUpCodeBeforeTheScheduler) {
  boot(50 * kMs, [] { Print_T_CRLF(UART_CON, "Iniciando"); });
  EXPECT_EQ(lines(), std::vector<std::string>{"Iniciando"});
}

TEST_F(Serial, ASixtyCharacterLineTakesSixtyTwoCharacterTimes) {
  Time start = 0, returned = 0;
  task([&] {
    vTaskDelay(2);
    start = chip().now();
    Print_T_CRLF(UART_CON, std::string(60, '=').c_str());
    returned = chip().now();
  });
  boot(50 * kMs);
  ASSERT_EQ(console_.lines().size(), 1u);
  const Time frame = chip().uart(3).frame_ns();  // 10 bits at 115131 baud
  const Time on_line = console_.lines()[0].time - start;
  std::printf("60-character line: %.4f ms from the call to its LF at the console (%.4f ms in the call)\n",
              on_line / 1e6, (returned - start) / 1e6);
  // 62 frames, less the terminal's half stop bit.
  EXPECT_GE(on_line, 61 * frame + 82465);
  EXPECT_LT(on_line, 62 * frame);
  EXPECT_NEAR(static_cast<double>(on_line), 5.4e6, 0.05e6);
  // The call returns once the last byte is in the FIFO, one in the shifter.
  EXPECT_GE(returned - start, 60 * frame);
  EXPECT_LT(returned - start, 60 * frame + 20 * kUs);
}

TEST_F(Serial, TwoTasksPrintingAtOnceNeverMixWithinALine) {
  // Equal priorities, a tick's pause after each line: each task wakes and
  // wants to print while the other is in the middle of a line (3.6 ms).
  const std::string a(40, 'a'), b(40, 'b');
  for (const std::string *text : {&a, &b}) {
    task([text] {
      for (int i = 0; i < 6; ++i) {
        Print_T_CRLF(UART_CON, text->c_str());
        vTaskDelay(1);
      }
    });
  }
  boot(200 * kMs);
  const std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 12u);
  int as = 0, bs = 0, switches = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i] == a || got[i] == b) << "line " << i << ": " << got[i];
    as += got[i] == a;
    bs += got[i] == b;
    if (i > 0 && got[i] != got[i - 1]) ++switches;
  }
  EXPECT_EQ(as, 6);
  EXPECT_EQ(bs, 6);
  EXPECT_GE(switches, 6) << "the tasks really took turns";
}

TEST_F(Serial, WithoutHeapForTheLockPrintsUnlockedAndCreatesItLater) {
  unsigned before = 0, after_first = 0, after_second = 0;
  boot(50 * kMs, [&] {
    before = vaivel_heap_allocations();
    vaivel_heap_fail_allocation(1);  // the lock's creation fails
    Print_T_CRLF(UART_CON, "sin cerrojo");
    after_first = vaivel_heap_allocations();
    Print_T_CRLF(UART_CON, "con cerrojo");
    after_second = vaivel_heap_allocations();
    Print_Text(UART_CON, "ya creado\r\n");
  });
  EXPECT_EQ(lines(), (std::vector<std::string>{"sin cerrojo", "con cerrojo", "ya creado"}));
  EXPECT_EQ(after_second, after_first + 1) << "the second print created the lock";
  EXPECT_LE(after_first, before + 1);
}

TEST_F(Serial, TheLockIsCreatedOnceAndLastsTheRun) {
  unsigned before = 0, after = 0;
  boot(50 * kMs, [&] {
    before = vaivel_heap_allocations();
    Print_T_CRLF(UART_CON, "uno");
    Print_T_CRLF(UART_CON, "dos");
    Lock_Print();
    UnLock_Print();
    after = vaivel_heap_allocations();
  });
  EXPECT_EQ(after, before + 1);
}

// ---- Delays ----

struct DelayCase {
  const char *name;
  std::uint8_t base;
  std::uint32_t ms;
  Time min, max;             // virtual duration
  portTickType ticks;        // ticks that passed (Task), ~0 for not checked
};

void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.name; }

class Delays : public Serial, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Delays, LastAsLongAsAsked) {
  const DelayCase &c = GetParam();
  Time start = 0, end = 0;
  portTickType t0 = 0, t1 = 0;
  task([&] {
    vTaskDelay(1);
    t0 = xTaskGetTickCount();
    start = chip().now();
    Delay_Ms(c.base, c.ms);
    end = chip().now();
    t1 = xTaskGetTickCount();
  });
  boot(3 * kSec);
  ASSERT_NE(end, 0u) << "the delay returned";
  std::printf("Delay_Ms(%u, %u): %.6f ms of virtual time, %lu ticks\n", c.base, c.ms, (end - start) / 1e6,
              static_cast<unsigned long>(t1 - t0));
  EXPECT_GE(end - start, c.min);
  EXPECT_LE(end - start, c.max);
  if (c.ticks != static_cast<portTickType>(~0u)) {
    EXPECT_EQ(t1 - t0, c.ticks);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bases, Delays,
    ::testing::Values(
        // 7140 spins of about 140 ns each per millisecond: 0.9996 ms.
        DelayCase{"Brute2000", Brute, 2000, 1995 * kMs, 2005 * kMs, static_cast<portTickType>(~0u)},
        DelayCase{"Brute1", Brute, 1, 990 * kUs, 1010 * kUs, static_cast<portTickType>(~0u)},
        DelayCase{"Task10", Task, 10, 9 * kMs, 10 * kMs, 10},
        DelayCase{"Brute0", Brute, 0, 0, 1 * kUs, 0}, DelayCase{"OtherBase", 2, 100, 0, 1 * kUs, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Serial, BruteDelayWorksBeforeTheScheduler) {
  Time start = 0, end = 0;
  boot(3 * kSec, [&] {
    start = chip().now();
    Delay_Ms(Brute, 2000);
    end = chip().now();
  });
  std::printf("Delay_Ms(Brute, 2000) at start-up: %.6f ms of virtual time\n", (end - start) / 1e6);
  EXPECT_NEAR(static_cast<double>(end - start), 2e9, 5e6);
}

// ---- Reply matching ----

struct Arrival {
  Time at;  // after the read starts
  std::string bytes;
};

struct ReadCase {
  const char *name;
  std::string before;             // arrived in full before the read starts
  std::vector<Arrival> during;
  const char *value;
  std::uint32_t time;
  std::uint32_t size;             // capacity of the caller's buffer
  std::uint32_t result;           // of UART_Read
  std::uint32_t check;            // of Check_Read
  std::string text;               // the caller's buffer afterwards; "*" for not checked
  long ticks;                     // the read's length in ticks; -1 for not checked
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// What a read left behind.
struct ReadOutcome {
  std::uint32_t result = 0;
  std::string text;
  bool guard_intact = false;
  long ticks = 0;
  std::uint32_t count_after = 1;
  bool buffer_zeroed = false;
};

class ReplyMatching : public Serial, public ::testing::WithParamInterface<ReadCase> {
 protected:
  // One read of the case with UART_Read (check false) or Check_Read.
  ReadOutcome read(const ReadCase &c, bool check) {
    static constexpr std::size_t kGuard = 32;
    std::vector<char> buf(c.size + kGuard, '\x5A');
    if (c.size > 0) std::strcpy(buf.data(), c.size > 4 ? "old" : "");
    Print_Flush(UART_WIFLY);
    if (!c.before.empty()) {
      chip().uart(0).device_send(c.before);
      vTaskDelay(static_cast<portTickType>(c.before.size() * kDeviceFrame / kMs + 2));
    }
    for (const Arrival &a : c.during) peer_.send_in(a.at, a.bytes);
    ReadOutcome o;
    const portTickType t0 = xTaskGetTickCount();
    o.result = check ? Check_Read(UART_WIFLY, buf.data(), c.size, c.value, c.time)
                     : UART_Read(UART_WIFLY, buf.data(), c.size, c.value, c.time);
    o.ticks = static_cast<long>(xTaskGetTickCount() - t0);
    o.text = c.size > 0 ? std::string(buf.data()) : std::string();
    o.guard_intact = true;
    for (std::size_t i = c.size; i < buf.size(); ++i) o.guard_intact &= buf[i] == '\x5A';
    o.count_after = UART0Count;
    o.buffer_zeroed = true;
    for (int i = 0; i < BUFSIZE; ++i) o.buffer_zeroed &= UART0Buffer[i] == 0;
    return o;
  }
};

TEST_P(ReplyMatching, GathersPollByPollAndEndsAsTheAwaitedTextSays) {
  const ReadCase &c = GetParam();
  ReadOutcome by_read, by_check;
  bool done = false;
  task([&] {
    vTaskDelay(2);
    by_read = read(c, false);
    vTaskDelay(50);  // whatever was still on its way is over
    by_check = read(c, true);
    done = true;
  });
  boot(2 * kSec);
  ASSERT_TRUE(done);
  for (const ReadOutcome *o : {&by_read, &by_check}) {
    SCOPED_TRACE(o == &by_read ? "UART_Read" : "Check_Read");
    if (c.text != "*") {
      EXPECT_EQ(o->text, c.text);
    }
    EXPECT_TRUE(o->guard_intact) << "nothing written past the buffer's capacity";
    EXPECT_LE(o->text.size() + 1, std::max<std::size_t>(c.size, 1));
    if (c.ticks >= 0) {
      EXPECT_EQ(o->ticks, c.ticks);
    }
    EXPECT_EQ(o->count_after, 0u);
    EXPECT_TRUE(o->buffer_zeroed) << "the port is flushed at the end";
  }
  EXPECT_EQ(by_read.result, c.result);
  EXPECT_EQ(by_check.result, c.check);
  EXPECT_EQ(by_read.ticks, by_check.ticks);
}

const std::string kLong(300, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyMatching,
    ::testing::Values(
        // No poll at all; the port is still flushed.
        ReadCase{"TimeZero", "CMD\r\n", {}, "CMD", 0, 256, 0, 0, "", 0},
        // Found in the first poll; nine idle polls follow.
        ReadCase{"FoundInTheFirstPoll", "CMD\r\n", {}, "CMD", 300, 256, 5, 1, "CMD\r\n", 10},
        // "C" in the second poll, "MD" in the fifth: joined, found there.
        ReadCase{"SplitOverPolls", "", {{500 * kUs, "C"}, {3500 * kUs, "MD"}}, "CMD", 300, 256, 3, 1, "CMD", 14},
        // A reply that keeps coming keeps the read going.
        ReadCase{"LaterChunksExtendTheRead", "", {{500 * kUs, "AOK\r\n"}, {5500 * kUs, "<4.00> "}}, "AOK", 300,
                 256, 12, 1, "AOK\r\n<4.00> ", 17},
        // Arriving during the last poll's tick: not seen, then flushed.
        ReadCase{"ArrivesAfterTheLastPoll", "", {{4300 * kUs, "AOK\r\n"}}, "AOK", 5, 256, 0, 0, "", 5},
        // The empty text is awaited in vain when nothing comes.
        ReadCase{"EmptyValueNoData", "", {}, "", 20, 256, 0, 0, "", 20},
        // Something else comes: the whole wait, and what came.
        ReadCase{"OtherReply", "", {{200 * kUs, "ERR: ?-Cmd\r\n"}}, "AOK", 30, 256, 12, 0, "ERR: ?-Cmd\r\n", 30},
        // A NUL inside a chunk is skipped.
        ReadCase{"NulInsideAChunk", std::string("AB\0CD\r\n", 7), {}, "CD", 300, 256, 6, 1, "ABCD\r\n", 10},
        // More than the capacity before the awaited text: overflow; the
        // buffer keeps what came before, within its capacity.
        ReadCase{"OverflowBeforeValue", "", {{0, kLong + "CMD\r\n"}}, "CMD", 100, 256, 23, 0, "*", 100},
        // The beacon read's 110 bytes: never exceeded.
        ReadCase{"OverflowOfA110ByteBuffer", "", {{0, std::string(200, 'y')}}, "AOK", 50, 110, 23, 0, "*", 50},
        // Text up to the capacity exactly fits.
        ReadCase{"FillsTheCapacityExactly", "", {{0, std::string(109, 'z')}}, "zzz", 100, 110, 109, 1,
                 std::string(109, 'z'), -1},
        // The awaited text before the overflow: Check_Read still finds it.
        // The read goes on while the chunks bring it again; from the
        // overflow on they are matched against the overflow text, which
        // does not hold it, so the read ends ten polls after the last chunk
        // that fitted: 253 bytes by the poll at 22 ms, 264 by the next,
        // so the read ends at 32 ms (it would run to 37 were the chunks
        // matched against the caller's buffer).
        ReadCase{"ValueBeforeOverflow", "", {{0, "CMD\r\n" + kLong}}, "CMD", 100, 256, 23, 1, "*", 32},
        // After an overflow nothing more is added, not even a chunk that
        // would still have fitted.
        ReadCase{"NothingAddedAfterAnOverflow", "",
                 {{0, std::string(250, 'x')}, {40 * kMs, std::string(20, 'y')}, {60 * kMs, "zz"}}, "AOK", 100,
                 256, 23, 0, std::string(250, 'x'), 100}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Serial, AnOverflowKeepsWhatCameBeforeIt) {
  std::uint32_t result = 0;
  std::string text;
  task([&] {
    vTaskDelay(2);
    Print_Flush(UART_WIFLY);
    static char buf[256];
    peer_.send_in(0, kLong);
    result = UART_Read(UART_WIFLY, buf, sizeof buf, "CMD", 60);
    text = buf;
  });
  boot(500 * kMs);
  EXPECT_EQ(result, std::strlen(Overflow));
  EXPECT_EQ(result, 23u);
  EXPECT_FALSE(text.empty());
  EXPECT_LE(text.size(), 255u);
  EXPECT_EQ(text, std::string(text.size(), 'x')) << "a prefix of what came, nothing else";
  EXPECT_GT(text.size(), 255u - 2 * 12) << "the chunk that overflowed is about one tick's worth";
}

TEST_F(Serial, TheReceiveInterruptIsHeldOffWhileAChunkIsCopied) {
  std::uint32_t result = 0;
  task([&] {
    vTaskDelay(2);
    Print_Flush(UART_WIFLY);
    static char buf[256];
    peer_.send_in(600 * kUs, "*READY*\r\n");  // across a tick
    chip().bus().record(true);
    result = Check_Read(UART_WIFLY, buf, sizeof buf, "*READY*", 300);
    chip().bus().record(false);
  });
  boot(500 * kMs);
  EXPECT_EQ(result, 1u);
  // Between each IER = 0x06 and the IER = 0x07 after it, UART0's handler
  // takes no byte; the port ends with its receive interrupt on.
  const auto &log = chip().bus().log();
  bool held = false;
  int chunks = 0;
  long long last_ier = -1;
  for (const Access &a : log) {
    if (std::string(a.block) != "UART0" || a.reg == nullptr) continue;
    const std::string reg = a.reg;
    if (a.write && reg == "IER") {
      if (a.value == 0x06) {
        EXPECT_FALSE(held) << "held off twice in a row";
        held = true;
        ++chunks;
      } else {
        EXPECT_EQ(a.value, 0x07u);
        EXPECT_TRUE(held);
        held = false;
      }
      last_ier = a.value;
    }
    if (!a.write && reg == "RBR") {
      EXPECT_FALSE(held) << "a byte was stored while the copy was under way";
    }
  }
  EXPECT_GE(chunks, 2) << "9 bytes at 115200 span two polls or more";
  EXPECT_EQ(last_ier, 0x07);
  std::uint32_t ier = 0;
  ASSERT_TRUE(chip().bus().peek(LPC_UART0_BASE + 0x04, ier));
  EXPECT_EQ(ier, 0x07u);
}

TEST_F(Serial, AnInvalidPortWaitsItsPollsAndFindsNothing) {
  std::uint32_t read = 1, check = 1;
  long ticks = 0;
  task([&] {
    vTaskDelay(2);
    static char buf[256];
    const portTickType t0 = xTaskGetTickCount();
    read = UART_Read(4, buf, sizeof buf, "", 7);
    ticks = static_cast<long>(xTaskGetTickCount() - t0);
    check = Check_Read(4, buf, sizeof buf, "", 3);
  });
  boot(100 * kMs);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(check, 0u);
  EXPECT_EQ(ticks, 7);
}

// ---- A broadcast packet from the module ----

// The module's 110-byte broadcast packet is binary: zero bytes in its
// numeric fields and padding, two of them just before the device
// identifier. At 115200 baud it spans ten polls; wherever the poll
// boundaries fall, the identifier is gathered whole.
class BroadcastPacket : public Serial, public ::testing::WithParamInterface<Time> {};

TEST_P(BroadcastPacket, TheIdentifierIsFoundWhereverThePollsCutThePacket) {
  const std::string id = "Vx701LED3<";
  const vaivel::sim::WiflyModule::Packet packet = vaivel::sim::WiflyModule::build_packet(id);
  ASSERT_EQ(packet.size(), 110u);
  ASSERT_EQ(packet[58], 0);
  ASSERT_EQ(packet[59], 0);
  const std::string bytes(packet.begin(), packet.end());
  const Time phase = GetParam();

  std::uint32_t result = 0, found = 0;
  std::string text;
  bool guard_intact = true;
  int chunks = 0;
  Time start = 0, end = 0;
  task([&] {
    vTaskDelay(2);
    Print_Flush(UART_WIFLY);
    static char buf[110 + 8];
    std::memset(buf, 0x5A, sizeof buf);
    peer_.send_in(2 * kMs + phase, bytes);
    start = chip().now();
    chip().bus().record(true);
    result = UART_Read(UART_WIFLY, buf, 110, "Vx7", 1000);
    chip().bus().record(false);
    end = chip().now();
    text = buf;
    for (std::size_t i = 110; i < sizeof buf; ++i) guard_intact &= buf[i] == 0x5A;
    found = std::strstr(buf, id.c_str()) != nullptr;
  });
  boot(2 * kSec);
  for (const Access &a : chip().bus().log()) {
    chunks += a.write && std::string(a.block) == "UART0" && a.reg != nullptr && std::string(a.reg) == "IER" &&
              a.value == 0x06;
  }
  EXPECT_EQ(found, 1u) << "gathered: " << text;
  EXPECT_GE(chunks, 9) << "the packet came over several polls";
  EXPECT_TRUE(guard_intact);
  // Every byte but the zeros, in order.
  std::string expected;
  for (const std::uint8_t b : packet) {
    if (b != 0) expected += static_cast<char>(b);
  }
  EXPECT_EQ(text, expected);
  EXPECT_EQ(result, expected.size());
  // Ended ten polls after the packet's last chunk, not after 1000.
  const Time last_byte = start + 2 * kMs + phase + 110 * kDeviceFrame;
  EXPECT_GT(end, last_byte + 9 * kMs);
  EXPECT_LT(end, last_byte + 12 * kMs);
}

INSTANTIATE_TEST_SUITE_P(StartTimes, BroadcastPacket,
                         ::testing::Values(0, 43 * kUs, 87 * kUs, 250 * kUs, 333 * kUs, 500 * kUs, 640 * kUs,
                                           777 * kUs, 910 * kUs, 999 * kUs),
                         [](const auto &info) { return std::to_string(info.param / kUs) + "us"; });

}  // namespace

// The reply matching's own substring search, against the C library's on
// the same texts: the first occurrence, byte for byte.
struct FindCase {
  const char *name;
  const char *text;
  const char *value;
};

void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

class TextFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(TextFind, FindsWhatStrstrFinds) {
  const FindCase &c = GetParam();
  const char *want = std::strstr(c.text, c.value);
  const char *got = Text_Find(c.text, c.value);
  if (want == nullptr) {
    EXPECT_EQ(got, nullptr);
  } else {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got - c.text, want - c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextFind,
    ::testing::Values(FindCase{"AtTheStart", "CMD\r\n", "CMD"}, FindCase{"AtTheEnd", "\r\n<4.00> AOK", "AOK"},
                      FindCase{"Absent", "ERR: Bad Args\r\n", "AOK"}, FindCase{"EmptyValue", "AOK", ""},
                      FindCase{"EmptyText", "", "AOK"}, FindCase{"BothEmpty", "", ""},
                      FindCase{"LongerThanTheText", "AO", "AOK"}, FindCase{"CutAtTheTextsEnd", "xxAO", "AOK"},
                      FindCase{"AfterAFalseStart", "AAOAAOK", "AOK"}, FindCase{"FirstOfTwo", "VVL VVL01", "VVL"},
                      FindCase{"CaseMatters", "aok AOK", "AOK"},
                      FindCase{"LongValue", "*Reboot*\r\n*READY*\r\n", "*READY*\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });
