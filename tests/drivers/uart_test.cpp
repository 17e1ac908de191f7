// SPDX-License-Identifier: MIT
// The UART driver on the virtual chip: the divisor search as seen in the
// registers it programs, the initialisation's register effects and its
// failures, and the interrupt handler's receive buffer and line status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

// The firmware's driver header is "uart.h"; the chip's model of the same
// name is reached by its directory.
#include "bus_access.h"
#include "chip.h"
#include "chip/uart.h"
#include "lpc17xx.h"
#include "system_lpc17xx.h"
#include "uart.h"

using vaivel::sim::Access;
using vaivel::sim::chip;
using vaivel::sim::kMs;
using vaivel::sim::kUs;
using vaivel::sim::RunResult;
using vaivel::sim::SerialDevice;
using vaivel::sim::StopReason;
using vaivel::sim::Time;
using vaivel::sim::Uart;

using vaivel::test::peek;
using vaivel::test::show;

namespace {

constexpr Time kFrame115200 = 86806;  // one 8N1 frame at 115200 baud

// The writes among the accesses of the log in [from, to), as text.
std::vector<std::string> writes(std::size_t from = 0, std::size_t to = ~std::size_t{0}) {
  std::vector<std::string> out;
  const auto &log = chip().bus().log();
  for (std::size_t i = from; i < log.size() && i < to; ++i) {
    if (log[i].write) out.push_back(show(log[i]));
  }
  return out;
}

// The last value written to `reg` of `block` in the log, or -1.
long long last_write(const char *block, const char *reg) {
  long long v = -1;
  for (const Access &a : chip().bus().log()) {
    if (a.write && a.reg != nullptr && std::string(a.block) == block && std::string(a.reg) == reg) v = a.value;
  }
  return v;
}

// Runs SystemInit, then `body`, as firmware; then the firmware sleeps so
// interrupts go on being taken until `limit`.
RunResult run_firmware(const std::function<void()> &body, Time limit = 10 * kMs) {
  return chip().run_code(
      [&] {
        SystemInit();
        body();
        for (;;) __WFI();
      },
      limit);
}

// The far end of a port: sends what the test asks, records what it hears.
class Peer : public SerialDevice {
 public:
  Peer(Uart &uart, double baud) : uart_(uart) { uart.attach(this, baud); }
  void on_serial_byte(std::uint8_t byte, bool) override { heard += static_cast<char>(byte); }
  void send(const std::string &bytes) { uart_.device_send(bytes); }
  std::string heard;

 private:
  Uart &uart_;
};

}  // namespace

// ---- The divisor search ----

struct DivisorCase {
  std::uint32_t pclk_field;  // UART3's PCLKSEL1 field: 0 = CCLK/4, 1 = CCLK, 2 = CCLK/2, 3 = CCLK/8
  std::uint32_t baud;
  std::uint32_t dll, dlm, fdr;
  std::uint32_t recalcbaud;
};

// The peripheral clock a PCLKSEL field value gives at the 100 MHz core clock.
std::uint32_t pclk_of_field(std::uint32_t field) {
  static constexpr std::uint32_t kPclk[4] = {25000000u, 100000000u, 50000000u, 12500000u};
  return kPclk[field & 3];
}

std::string pclk_name(std::uint32_t field) {
  static const char *const kName[4] = {"", "_at100MHz", "_at50MHz", "_at12500kHz"};
  return kName[field & 3];
}

void PrintTo(const DivisorCase &c, std::ostream *os) {
  *os << c.baud << " baud at " << pclk_of_field(c.pclk_field) << " Hz";
}

class Divisors : public ::testing::TestWithParam<DivisorCase> {};

TEST_P(Divisors, ProgramsTheNearestFractionalDivisor) {
  const DivisorCase &c = GetParam();
  std::uint32_t result = 0;
  chip().bus().record(true);
  run_firmware([&] {
    LPC_SC->PCLKSEL1 = c.pclk_field << 18;
    result = UART_Init(UART3, c.baud);
  });
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(last_write("UART3", "DLL"), c.dll);
  EXPECT_EQ(last_write("UART3", "DLM"), c.dlm);
  EXPECT_EQ(last_write("UART3", "FDR"), c.fdr);
  EXPECT_EQ(last_write("UART3", "LCR"), 0x03);

  // The rate the registers give, computed as the search computes it.
  const std::uint32_t pclk = pclk_of_field(c.pclk_field);
  const std::uint32_t m = c.fdr >> 4, d = c.fdr & 0xF;
  const std::uint64_t recalc = static_cast<std::uint64_t>((pclk >> 4) * m) / ((256u * c.dlm + c.dll) * (m + d));
  EXPECT_EQ(recalc, c.recalcbaud);
  // And the line really runs at the rate the registers give.
  const double line = static_cast<double>(pclk) * m / (16.0 * (256 * c.dlm + c.dll) * (m + d));
  EXPECT_NEAR(chip().uart(3).baud(), line, 1e-6);
  EXPECT_LT(std::abs(line - c.baud) / c.baud, 0.03);
}

INSTANTIATE_TEST_SUITE_P(ConfiguredRates, Divisors,
                         ::testing::Values(DivisorCase{0, 9600, 92, 0, 0xDA, 9599},
                                           DivisorCase{0, 19200, 46, 0, 0xDA, 19198},
                                           DivisorCase{0, 38400, 23, 0, 0xDA, 38397},
                                           DivisorCase{0, 57600, 19, 0, 0x73, 57565},
                                           DivisorCase{0, 115200, 10, 0, 0xE5, 115131},
                                           DivisorCase{1, 115200, 31, 0, 0x43, 115207},
                                           // The other two clock selects: CCLK/2 and CCLK/8.
                                           DivisorCase{2, 115200, 19, 0, 0x73, 115131},
                                           DivisorCase{3, 9600, 46, 0, 0xDA, 9599},
                                           // A divisor above 255 fills DLM.
                                           DivisorCase{0, 1200, 0xB3, 0x03, 0x83, 1199},
                                           // Exact with MULVAL 15, the last of the search
                                           // (26513 = 0x6791, 15 + 11).
                                           DivisorCase{0, 34, 0x91, 0x67, 0xFB, 34},
                                           // Exact with DIVADDVAL 0, the first (15625 = 0x3D09):
                                           // no fractional part at all.
                                           DivisorCase{0, 100, 0x09, 0x3D, 0x10, 100},
                                           // Exact first at 7 + 6; DIVADDVAL equal to MULVAL
                                           // (1 + 1, divisor 12207) is outside the search.
                                           DivisorCase{0, 64, 0x5A, 0x33, 0x76, 64}),
                         [](const auto &info) { return std::to_string(info.param.baud) + pclk_name(info.param.pclk_field); });

// Each port reads its own peripheral-clock field: with that field at CCLK
// (100 MHz) and every other field at CCLK/8, 115200 baud needs divisor 31
// and FDR 0x43.
TEST(UARTInit, EachPortTakesItsClockFromItsOwnPclkselField) {
  struct Port {
    std::uint8_t num;
    std::uint32_t pclksel0, pclksel1;  // the port's field at 1, all others at 3
  };
  const std::vector<Port> ports = {
      {UART0, 0xFFFFFF7Fu, 0xFFFFFFFFu},
      {UART1, 0xFFFFFDFFu, 0xFFFFFFFFu},
      {UART2, 0xFFFFFFFFu, 0xFFFDFFFFu},
      {UART3, 0xFFFFFFFFu, 0xFFF7FFFFu},
  };
  for (const Port &p : ports) {
    SCOPED_TRACE(p.num);
    vaivel::sim::Chip::reset();
    std::uint32_t result = 0;
    chip().bus().record(true);
    run_firmware([&] {
      LPC_SC->PCLKSEL0 = p.pclksel0;
      LPC_SC->PCLKSEL1 = p.pclksel1;
      result = UART_Init(p.num, BR_1152);
    });
    const std::string name = "UART" + std::to_string(p.num);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(last_write(name.c_str(), "DLL"), 31);
    EXPECT_EQ(last_write(name.c_str(), "DLM"), 0);
    EXPECT_EQ(last_write(name.c_str(), "FDR"), 0x43);
  }
}

// ---- UART_Init ----

TEST(UARTInit, ConsolePortPoweredWiredProgrammedAndInterruptsOn) {
  std::uint32_t result = 0;
  std::size_t mark = 0;
  chip().bus().record(true);
  run_firmware([&] {
    LPC_PINCON->PINSEL0 = 0x00000005;  // P0.0 and P0.1 on another function
    mark = chip().bus().log().size();
    result = UART_Init(UART3, BR_1152);
  });
  EXPECT_EQ(result, 1u);
  const std::vector<std::string> expected = {
      "W NVIC.ICER0=0x100",     "W PINCON.PINSEL0=0x0",  "W PINCON.PINSEL0=0xA", "W SC.PCONP=0x62887DE",
      "W UART3.LCR=0x83",       "W UART3.DLM=0x0",       "W UART3.DLL=0xA",      "W UART3.LCR=0x3",
      "W UART3.FDR=0xE5",       "W UART3.FCR=0x7",       "W NVIC.ISER0=0x100",   "W UART3.IER=0x7",
  };
  EXPECT_EQ(writes(mark), expected);
  EXPECT_NE(peek(LPC_SC_BASE + 0xC4) & (1u << 25), 0u);
  EXPECT_TRUE(chip().uart(3).txd_routed());
  EXPECT_TRUE(chip().uart(3).rxd_routed());
  EXPECT_EQ(peek(LPC_UART3_BASE + 0x0C), 0x03u);
  EXPECT_EQ(peek(LPC_UART3_BASE + 0x04), 0x07u);
  EXPECT_EQ(peek(LPC_UART3_BASE + 0x28), 0xE5u);
}

TEST(UARTInit, EachPortTouchesOnlyItsOwnPinsPowerAndInterrupt) {
  struct Port {
    std::uint8_t num;
    std::string pinsel, pinsel_value, pconp, irq;
  };
  // PINSEL values start from all ones, so the clear mask shows.
  const std::vector<Port> ports = {
      {UART0, "PINSEL0", "0xFFFFFF5F", "", "0x20"},
      {UART1, "PINSEL4", "0xFFFFFFFA", "", "0x40"},
      {UART2, "PINSEL0", "0xFF5FFFFF", "0x52887DE", "0x80"},
      {UART3, "PINSEL0", "0xFFFFFFFA", "0x62887DE", "0x100"},
  };
  for (const Port &p : ports) {
    SCOPED_TRACE(p.num);
    vaivel::sim::Chip::reset();
    std::size_t mark = 0;
    std::uint32_t result = 0;
    chip().bus().record(true);
    run_firmware([&] {
      LPC_PINCON->PINSEL0 = 0xFFFFFFFF;
      LPC_PINCON->PINSEL4 = 0xFFFFFFFF;
      mark = chip().bus().log().size();
      result = UART_Init(p.num, BR_96);
    });
    EXPECT_EQ(result, 1u);
    const std::string name = "UART" + std::to_string(p.num);
    std::vector<std::string> expected = {"W NVIC.ICER0=" + p.irq, "W PINCON." + p.pinsel + "=" +
                                                                       (p.pinsel == "PINSEL4" ? "0xFFFFFFF0"
                                                                        : p.num == UART2     ? "0xFF0FFFFF"
                                                                        : p.num == UART0     ? "0xFFFFFF0F"
                                                                                             : "0xFFFFFFF0"),
                                         "W PINCON." + p.pinsel + "=" + p.pinsel_value};
    if (!p.pconp.empty()) expected.push_back("W SC.PCONP=" + p.pconp);
    for (const char *w : {"LCR=0x83", "DLM=0x0", "DLL=0x5C", "LCR=0x3", "FDR=0xDA", "FCR=0x7"}) {
      expected.push_back("W " + name + "." + w);
    }
    expected.push_back("W NVIC.ISER0=" + p.irq);
    expected.push_back("W " + name + ".IER=0x7");
    EXPECT_EQ(writes(mark), expected);
  }
}

TEST(UARTInit, PortNumberAboveThreeTouchesNoRegister) {
  std::uint32_t init = 1, divisors = 1;
  std::size_t mark = 0, after = 0;
  chip().bus().record(true);
  run_firmware([&] {
    mark = chip().bus().log().size();
    init = UART_Init(4, BR_1152);
    divisors = UART_Set_Divisors(4, BR_1152);
    UART_Write(4, 'x');
    UART_Send(4, "abc");
    UART_Flush(4);
    after = chip().bus().log().size();
  });
  EXPECT_EQ(init, 0u);
  EXPECT_EQ(divisors, 0u);
  EXPECT_EQ(after, mark) << "no register read or written";
}

// A rate the 25 MHz clock cannot give within 3 percent: too fast (the best
// divisor, 1, is 47 percent off), too slow (no divisor fits 16 bits), and
// exactly 3 percent off (33 baud: the best pair gives 32, and 3 is not
// below the accepted error), and 2^31 baud, whose product with MULVAL +
// DIVADDVAL wraps to 0 in 32 bits for every even sum (no division by it).
class UnmeetableRate : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UnmeetableRate, LeavesThePortAsItWasAndIsReportedAsFailure) {
  const std::uint32_t baud = GetParam();
  std::uint32_t set = 1, init = 1;
  std::size_t mark = 0, mid = 0;
  std::uint32_t lcr = 0, fdr = 0, ier = 0, dll = 0, dlm = 0;
  chip().bus().record(true);
  run_firmware([&] {
    LPC_SC->PCONP |= 1u << 25;
    // A port set up before: 9600 baud, 7 data bits, interrupts off.
    LPC_UART3->LCR = 0x82;
    LPC_UART3->DLL = 92;
    LPC_UART3->DLM = 0;
    LPC_UART3->LCR = 0x02;
    LPC_UART3->FDR = 0xDA;
    LPC_UART3->IER = 0;
    mark = chip().bus().log().size();
    set = UART_Set_Divisors(UART3, baud);
    mid = chip().bus().log().size();
    init = UART_Init(UART3, baud);
    lcr = LPC_UART3->LCR;
    fdr = LPC_UART3->FDR;
    ier = LPC_UART3->IER;
    LPC_UART3->LCR = 0x82;
    dll = LPC_UART3->DLL;
    dlm = LPC_UART3->DLM;
    LPC_UART3->LCR = 0x02;
  });
  EXPECT_EQ(set, 0u);
  EXPECT_EQ(writes(mark, mid), std::vector<std::string>{})       << "UART_Set_Divisors writes nothing";
  EXPECT_EQ(init, 0u) << "a port that could not be programmed is not reported as set up";
  const std::vector<std::string> init_writes = {"W NVIC.ICER0=0x100", "W PINCON.PINSEL0=0x0",
                                                "W PINCON.PINSEL0=0xA", "W SC.PCONP=0x62887DE",
                                                "W NVIC.ISER0=0x100",  "W UART3.IER=0x7"};
  std::vector<std::string> got = writes(mid);
  got.resize(init_writes.size());  // what follows is the test's own read-back
  EXPECT_EQ(got, init_writes) << "only wiring, power and the interrupts";
  EXPECT_EQ(lcr, 0x02u);
  EXPECT_EQ(fdr, 0xDAu);
  EXPECT_EQ(dll, 92u);
  EXPECT_EQ(dlm, 0u);
  EXPECT_EQ(ier, 0x07u);
}

INSTANTIATE_TEST_SUITE_P(Rates, UnmeetableRate, ::testing::Values(3000000u, 10u, 33u, 0x80000000u),
                         [](const auto &info) { return std::to_string(info.param); });

// ---- The handler ----

// A full buffer keeps the 64 bytes it holds and drops what does not fit,
// recording the loss as an overrun; once the reader has taken the bytes
// (count back to 0) the next byte lands at index 0 again. A buffer that
// wrapped instead would hold byte 65 ahead of bytes 2..64, which a reader
// would join as if they had come in that order.
TEST(UARTHandler, AFullBufferKeepsItsBytesAndDropsTheRestAsAnOverrun) {
  Peer peer(chip().uart(0), 115200);
  std::string sent;
  for (int i = 0; i < 70; ++i) sent += static_cast<char>('!' + i);
  run_firmware([] { UART_Init(UART0, BR_1152); }, 2 * kMs);
  peer.send(sent.substr(0, 64));
  chip().run_for(64 * kFrame115200 + 20 * kUs);
  EXPECT_EQ(UART0Count, 64u) << "64 bytes held";
  EXPECT_EQ(UART0Status, 0u) << "nothing lost yet";
  peer.send(sent.substr(64));
  chip().run_for(6 * kFrame115200 + 20 * kUs);
  EXPECT_EQ(UART0Count, 64u) << "the count stays at the buffer's size";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(const_cast<const std::uint8_t *>(UART0Buffer)), 64),
            sent.substr(0, 64))
      << "the first 64 bytes, none overwritten";
  EXPECT_EQ(UART0Status & LSR_OE, static_cast<std::uint32_t>(LSR_OE)) << "the loss is recorded as an overrun";
  EXPECT_EQ(chip().uart(0).rx_fifo_level(), 0u) << "the dropped bytes were taken from the FIFO";

  UART0Count = 0;  // what the reader does once it has copied the bytes
  peer.send("Z");
  chip().run_for(kFrame115200 + 20 * kUs);
  EXPECT_EQ(UART0Count, 1u);
  EXPECT_EQ(UART0Buffer[0], 'Z');
  EXPECT_EQ(UART0Status & LSR_OE, static_cast<std::uint32_t>(LSR_OE)) << "the record stays for callers";
}

TEST(UARTHandler, FramingErrorRecordsTheLineStatusAndStoresNothing) {
  // A peer at half the rate: the UART samples its stop bit in the peer's
  // data bit 3, which is low in 0x01.
  Peer peer(chip().uart(0), 57600);
  chip().bus().record(true);
  run_firmware([&] {
    UART_Init(UART0, BR_1152);
    UART0Buffer[0] = 0xEE;
    UART0Status = 0x100;  // a time-out seen before: replaced, not kept
  }, 2 * kMs);
  // 0x01 at half the rate: its stop bit is sampled in data bit 3, low.
  peer.send(std::string(1, '\x01'));
  chip().run_for(kMs);
  // The LSR value the handler read after identifying a line-status
  // interrupt.
  long long lsr = -1;
  const auto &log = chip().bus().log();
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    if (!log[i].write && std::string(log[i].block) == "UART0" && log[i].reg != nullptr &&
        std::string(log[i].reg) == "IIR" && (log[i].value & 0xF) == 0x6) {
      ASSERT_EQ(std::string(log[i + 1].reg), "LSR");
      lsr = log[i + 1].value;
      break;
    }
  }
  ASSERT_NE(lsr, -1) << "the handler read LSR";
  EXPECT_EQ(lsr & 0x1F, 0x09) << "data ready and framing error, no break";
  // Besides: the idle transmitter (THRE, TEMT) and the erroneous byte in
  // the FIFO (RXFE), as the chip reports them.
  EXPECT_EQ(lsr, 0xE9);
  EXPECT_EQ(UART0Status, static_cast<std::uint32_t>(lsr));
  EXPECT_EQ(UART0Count, 0u);
  EXPECT_EQ(UART0Buffer[0], 0xEE) << "the byte was dropped";
  EXPECT_EQ(chip().uart(0).rx_fifo_level(), 0u) << "and taken from the FIFO";

  // The next good byte is stored as usual, and the status is kept.
  chip().uart(0).set_device_baud(115200);
  chip().uart(0).device_send('K');
  chip().run_for(kMs);
  EXPECT_EQ(UART0Count, 1u);
  EXPECT_EQ(UART0Buffer[0], 'K');
  EXPECT_EQ(UART0Status, static_cast<std::uint32_t>(lsr));
}

TEST(UARTHandler, CharacterTimeOutSetsItsStatusBitAndTakesTheBytes) {
  Peer peer(chip().uart(0), 115200);
  run_firmware([&] {
    UART_Init(UART0, BR_1152);
    UART0Status = 0x08;                 // an earlier framing error stays recorded
    LPC_UART0->FCR = 0x41;              // receive trigger at 4 characters
  }, 2 * kMs);
  peer.send("ab");
  chip().run_for(2 * kFrame115200 + 20 * kUs);
  EXPECT_EQ(UART0Count, 0u) << "below the trigger: no data interrupt yet";
  chip().run_for(5 * kFrame115200);
  EXPECT_EQ(UART0Status, 0x108u);
  EXPECT_EQ(UART0Count, 2u);
  EXPECT_EQ(UART0Buffer[0], 'a');
  EXPECT_EQ(UART0Buffer[1], 'b');
  EXPECT_EQ(chip().uart(0).rx_fifo_level(), 0u);
}

// ---- Transmission ----

// The THRE interrupt for a byte written to an idle transmitter comes at
// once, at the THR write itself: a flag cleared after the write would wipe
// out that report and the next write would wait for ever.
TEST(UARTWrite, BytesGoOutBackToBackOneCharacterTimeApart) {
  Peer peer(chip().uart(3), 115200);
  Time first = 0, done = 0, empty_start = 0, empty_done = 0;
  const RunResult r = run_firmware([&] {
    UART_Init(UART3, BR_1152);
    empty_start = chip().now();
    UART_Send(UART3, "");
    empty_done = chip().now();
    first = chip().now();
    UART_Write(UART3, 'h');
    EXPECT_LT(chip().now() - first, 5 * kUs) << "the first byte does not wait";
    UART_Send(UART3, "ola");
    done = chip().now();
  }, 5 * kMs);
  EXPECT_EQ(r.reason, StopReason::TimeLimit);
  EXPECT_EQ(empty_done - empty_start, 0u) << "an empty text sends nothing and does not wait";
  EXPECT_EQ(peer.heard, "hola");
  // "h" goes straight to the shifter and is reported at once; "o" waits in
  // the FIFO and is reported when it moves on, one frame later, and so on:
  // "a" is written two frames after "h".
  const Time frame = chip().uart(3).frame_ns();
  EXPECT_GE(done - first, 2 * frame);
  EXPECT_LT(done - first, 2 * frame + 10 * kUs);
  EXPECT_EQ(UART3TxEmpty, 1u);
}

// The transmit wait as it would be without the mask: the flag tested, then
// __WFI. A THRE interrupt taken between the two leaves the core asleep
// until the next device event.
void unmasked_write(std::uint8_t send) {
  while ((UART3TxEmpty & 0x01) == 0) __WFI();
  UART3TxEmpty = 0;
  LPC_UART3->THR = send;
}

struct RaceRun {
  Time thre;      // the simulation point that took the THRE interrupt of "b" (calibration only)
  Time called;    // when the write of "c" began
  Time returned;  // when it returned
  std::string heard;
};

// Writes "ab" on UART3, then spins with simulation points 20 ns apart until
// `at` (0: until the THRE interrupt of "b" has set the flag), then writes
// "c" with `write`.
RaceRun write_after(Time at, void (*write)(std::uint8_t)) {
  vaivel::sim::Chip::reset();
  Peer peer(chip().uart(3), 115200);
  RaceRun run{};
  const RunResult r = run_firmware(
      [&] {
        UART_Init(UART3, BR_1152);
        UART_Write(UART3, 'a');
        UART_Write(UART3, 'b');
        // Two registers in turn: a read that repeats the one before would
        // be taken for a poll and sleep to the next event.
        std::uint32_t sink = 0;
        for (unsigned i = 0; at != 0 ? chip().now() < at : (UART3TxEmpty & 0x01) == 0; ++i) {
          const std::uint32_t v = (i & 1) != 0 ? LPC_GPIO0->FIOPIN : LPC_GPIO0->FIOMASK;
          sink += v;
        }
        (void)sink;
        run.thre = chip().now();
        run.called = chip().now();
        write('c');
        run.returned = chip().now();
      },
      5 * kMs);
  EXPECT_EQ(r.reason, StopReason::TimeLimit) << r.where;
  run.heard = peer.heard;
  return run;
}

// The write of "c" begun at every 20 ns step around the THRE interrupt of
// "b": the masked wait never sleeps past that interrupt, while the unmasked
// one, at the phase where the interrupt lands between its test and its
// WFI, sleeps on until the frame of "b" ends.
TEST(UARTWrite, AnInterruptBetweenTheTestAndTheSleepDoesNotStallTheWrite) {
  const Time thre = write_after(0, [](std::uint8_t c) { UART_Write(UART3, c); }).thre;
  const Time frame = chip().uart(3).frame_ns();
  Time worst_masked = 0, worst_unmasked = 0;
  for (Time at = thre - 600; at <= thre + 100; at += 20) {
    SCOPED_TRACE(at);
    const RaceRun masked = write_after(at, [](std::uint8_t c) { UART_Write(UART3, c); });
    EXPECT_EQ(masked.heard, "abc");
    worst_masked = std::max(worst_masked, masked.returned - std::max(masked.called, thre));
    const RaceRun unmasked = write_after(at, unmasked_write);
    EXPECT_EQ(unmasked.heard, "abc");
    worst_unmasked = std::max(worst_unmasked, unmasked.returned - std::max(unmasked.called, thre));
  }
  EXPECT_LT(worst_masked, 2 * kUs) << "the masked wait ends right after the interrupt";
  EXPECT_GT(worst_unmasked, frame / 2) << "the sweep met the phase where the unmasked wait sleeps on";
}

TEST(UARTFlush, ZeroesTheBufferAndCount) {
  Peer peer(chip().uart(0), 115200);
  run_firmware([] { UART_Init(UART0, BR_1152); }, 2 * kMs);
  peer.send("hello");
  chip().run_for(kMs);
  ASSERT_EQ(UART0Count, 5u);
  chip().run_code([] { UART_Flush(UART0); }, kMs);
  EXPECT_EQ(UART0Count, 0u);
  for (int i = 0; i < BUFSIZE; ++i) EXPECT_EQ(UART0Buffer[i], 0) << i;
}
