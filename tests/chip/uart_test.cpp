// SPDX-License-Identifier: MIT
// UART model: rate and frame timing from the registers, the exchange with an
// outside device at its own rate, FIFOs, line status, interrupt
// identification, and what an unpowered or unrouted port does.
//
// The firmware side is driver-style register code on UART3 (the console
// port) after SystemInit: every peripheral clock at 25 MHz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "chip.h"
#include "lpc17xx.h"
#include "nvic.h"
#include "sc.h"
#include "system_lpc17xx.h"
#include "uart.h"

using namespace vaivel::sim;

namespace {

constexpr std::uint32_t kPcUart3 = 1u << 25;  // PCONP.PCUART3

constexpr std::uint32_t kRdr = 0x01, kOe = 0x02, kFe = 0x08, kBi = 0x10, kThre = 0x20, kTemt = 0x40, kRxfe = 0x80;
constexpr std::uint32_t kLineErrors = 0x1E;

// 25 MHz / (16 x 10 x (1 + 5/14)): the driver's settings for 115200.
constexpr double kUartBaud = 25e6 * 14 / (16.0 * 10 * 19);
constexpr double kUartBitNs = 1e9 / kUartBaud;             // 8685.71 ns
constexpr Time kUartFrameNs = 86857;                        // 10 bit times
constexpr Time kUartStopSampleNs = 82514;                   // 9.5 UART bit times
constexpr Time kDeviceFrameNs = 86806;                      // 10 bit times at 115200
constexpr Time kDeviceStopSampleNs = 82465;                 // 9.5 bit times at 115200
constexpr Time kPollSlackNs = 100;                          // a few register accesses

// The far end of the line: records each byte with its arrival time, and
// sends it back when it echoes.
class LineRecorder : public SerialDevice {
 public:
  struct Byte {
    Time t;
    std::uint8_t value;
    bool framing_error;
  };

  LineRecorder(Uart &uart, double baud, bool echo = false) : uart_(uart), echo_(echo) { uart.attach(this, baud); }

  void on_serial_byte(std::uint8_t byte, bool framing_error) override {
    got.push_back({chip().now(), byte, framing_error});
    if (echo_) uart_.device_send(byte);
  }

  std::string text() const {
    std::string s;
    for (const Byte &b : got) s += static_cast<char>(b.value);
    return s;
  }
  std::size_t framing_errors() const {
    std::size_t n = 0;
    for (const Byte &b : got) n += b.framing_error ? 1 : 0;
    return n;
  }

  std::vector<Byte> got;

 private:
  Uart &uart_;
  bool echo_;
};

// ---- Firmware-side code, as a driver writes it ----

// Powers UART3, routes its pins and programs 115200 baud with FIFOs, in the
// driver's order. `pinsel` is the low nibble of PINSEL0 (P0.0 and P0.1).
void open_console(std::uint32_t pinsel = 0x0A, bool power = true, std::uint32_t fcr = 0x07, std::uint32_t lcr = 0x03) {
  SystemInit();
  if (power) LPC_SC->PCONP |= kPcUart3;
  LPC_PINCON->PINSEL0 = (LPC_PINCON->PINSEL0 & ~0x0Fu) | pinsel;
  LPC_UART3->LCR = 0x80 | lcr;
  LPC_UART3->DLM = 0;
  LPC_UART3->DLL = 10;
  LPC_UART3->LCR = lcr;
  LPC_UART3->FDR = 0xE5;
  LPC_UART3->FCR = fcr;
}

void put_byte(std::uint8_t b) {
  while ((LPC_UART3->LSR & kThre) == 0) {
  }
  LPC_UART3->THR = b;
}

void put_text(const std::string &s) {
  for (const char ch : s) put_byte(static_cast<std::uint8_t>(ch));
}

// Waits for a byte; `lsr` is the status read that showed it, with the
// errors of that byte.
struct Received {
  std::uint8_t byte;
  std::uint32_t lsr;
};
Received get_byte() {
  std::uint32_t lsr;
  do {
    lsr = LPC_UART3->LSR;
  } while ((lsr & kRdr) == 0);
  return {static_cast<std::uint8_t>(LPC_UART3->RBR), lsr};
}

// Busy wait in virtual time, touching no UART register.
void spin_until(Time t) {
  while (chip().now() < t) __NOP();
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

}  // namespace

// ---- Rate and frame timing ----

TEST(UartTiming, DividersGive115131BaudAndEveryByteTakesTenBitTimes) {
  Chip &c = chip();
  Uart &u = c.uart(3);
  LineRecorder dev(u, 115200);
  std::vector<LineConfig> configs;
  u.on_config([&](const LineConfig &cfg) { configs.push_back(cfg); });
  std::vector<Time> thr_at;
  Time temt_at = 0, sent_at = 0, rdr_at = 0;
  c.bus().record(true);
  const RunResult r = c.run_code(
      [&] {
        open_console();
        for (const char ch : std::string("ABC")) {
          while ((LPC_UART3->LSR & kThre) == 0) {
          }
          thr_at.push_back(chip().now());
          LPC_UART3->THR = static_cast<std::uint8_t>(ch);
        }
        while ((LPC_UART3->LSR & kTemt) == 0) {
        }
        temt_at = chip().now();
        // The device answers; its byte is in the FIFO once its stop bit is sampled.
        sent_at = chip().now();
        chip().uart(3).device_send('k');
        while ((LPC_UART3->LSR & kRdr) == 0) {
        }
        rdr_at = chip().now();
      },
      20 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;

  EXPECT_NEAR(u.baud(), kUartBaud, 1e-6);
  EXPECT_EQ(static_cast<int>(u.baud()), 115131);
  EXPECT_EQ(u.frame_ns(), kUartFrameNs);
  // Observers see each effective change: power brings the reset divisor
  // (1 at 25 MHz); the divisor writes count only once the latch is closed
  // (LCR = 0x03, FDR still at reset); then the FDR write.
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_DOUBLE_EQ(configs[0].baud, 25e6 / 16);
  EXPECT_EQ(configs[0].dll, 1u);
  EXPECT_DOUBLE_EQ(configs[1].baud, 25e6 / 160);
  EXPECT_EQ(configs[1].dll, 10u);
  EXPECT_NEAR(configs[2].baud, kUartBaud, 1e-6);
  EXPECT_EQ(configs[2].dll, 10u);
  EXPECT_EQ(configs[2].dlm, 0u);
  EXPECT_EQ(configs[2].fdr, 0xE5u);
  EXPECT_EQ(configs[2].lcr, 0x03u);

  // The first byte goes straight to the shifter, the second waits in the
  // FIFO, the third is written when the first frame ends.
  ASSERT_EQ(thr_at.size(), 3u);
  EXPECT_LT(thr_at[1] - thr_at[0], kPollSlackNs);
  EXPECT_NEAR(static_cast<double>(thr_at[2] - thr_at[0]), kUartFrameNs, kPollSlackNs);
  EXPECT_NEAR(static_cast<double>(temt_at - thr_at[0]), 3.0 * kUartFrameNs, kPollSlackNs);

  // The device has each byte at its stop-bit sample, one frame apart.
  ASSERT_EQ(dev.got.size(), 3u);
  EXPECT_EQ(dev.text(), "ABC");
  EXPECT_EQ(dev.got[0].t - thr_at[0], kDeviceStopSampleNs);
  EXPECT_EQ(dev.got[1].t - dev.got[0].t, kUartFrameNs);
  EXPECT_EQ(dev.got[2].t - dev.got[1].t, kUartFrameNs);
  EXPECT_NEAR(static_cast<double>(rdr_at - sent_at), kUartStopSampleNs, kPollSlackNs);

  // Register names follow DLAB and direction.
  std::vector<std::string> writes;
  for (const Access &a : c.bus().log_for(LPC_UART3_BASE, 0x1000)) {
    if (a.write) writes.push_back(std::string(a.reg) + "=" + hex(a.value));
  }
  const std::vector<std::string> expected = {"LCR=0x83", "DLM=0x00", "DLL=0x0A", "LCR=0x03", "FDR=0xE5",
                                             "FCR=0x07", "THR=0x41", "THR=0x42", "THR=0x43"};
  EXPECT_EQ(writes, expected);
  const std::vector<Access> uart_log = c.bus().log_for(LPC_UART3_BASE, 0x1000);
  EXPECT_STREQ(uart_log.back().reg, "LSR");
}

struct FrameCase {
  const char *name;
  std::uint32_t lcr;
  double bits;
};
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }


class UartFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(UartFrame, FrameTimeFollowsTheLineControl) {
  const FrameCase &fc = GetParam();
  Time first = 0, temt = 0;
  const RunResult r = chip().run_code(
      [&] {
        open_console(0x0A, true, 0x07, fc.lcr);
        first = chip().now();
        LPC_UART3->THR = 0x5A;
        LPC_UART3->THR = 0xA5;
        while ((LPC_UART3->LSR & kTemt) == 0) {
        }
        temt = chip().now();
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(chip().uart(3).frame_ns(), static_cast<Time>(std::llround(fc.bits * kUartBitNs)));
  EXPECT_NEAR(static_cast<double>(temt - first), 2.0 * fc.bits * kUartBitNs, kPollSlackNs);
}

INSTANTIATE_TEST_SUITE_P(Formats, UartFrame,
                         ::testing::Values(FrameCase{"8N1", 0x03, 10}, FrameCase{"8N2", 0x07, 11},
                                           FrameCase{"8E1", 0x1B, 11}, FrameCase{"7O1", 0x0A, 10},
                                           FrameCase{"5N1", 0x00, 7}, FrameCase{"5N1_5", 0x04, 7.5}),
                         [](const auto &info) { return std::string(info.param.name); });

// The UART keeps its rate between changes: every change of the peripheral
// clock or of power must reach it, or the next frame keeps the old timing.
TEST(UartTiming, TheRateFollowsEveryChangeOfThePeripheralClockAndOfPower) {
  Chip &c = chip();
  Uart &u = c.uart(3);
  std::vector<LineFrame> frames;
  u.on_line_frame([&](const LineFrame &f) { frames.push_back(f); });
  double rate_at_100mhz = -1, rate_unpowered = -1;
  const RunResult r = c.run_code(
      [&] {
        open_console();
        put_byte('a');
        // PCLKSEL1 bits 19:18, UART3: 01 runs it at the core clock, 100 MHz.
        LPC_SC->PCLKSEL1 = (LPC_SC->PCLKSEL1 & ~(3u << 18)) | (1u << 18);
        rate_at_100mhz = chip().uart(3).baud();
        put_byte('b');
        spin_until(chip().now() + kMs);
        LPC_SC->PCONP &= ~kPcUart3;
        rate_unpowered = chip().uart(3).baud();
        LPC_SC->PCONP |= kPcUart3;
        put_byte('c');
        spin_until(chip().now() + kMs);
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_DOUBLE_EQ(rate_at_100mhz, 4 * kUartBaud);
  EXPECT_EQ(rate_unpowered, 0.0);
  EXPECT_DOUBLE_EQ(u.baud(), 4 * kUartBaud);
  ASSERT_EQ(frames.size(), 3u);
  const Time fast_frame = static_cast<Time>(std::llround(10 * 1e9 / (4 * kUartBaud)));
  EXPECT_EQ(frames[0].end - frames[0].start, kUartFrameNs);
  EXPECT_EQ(frames[1].end - frames[1].start, fast_frame);
  EXPECT_EQ(frames[2].end - frames[2].start, fast_frame);
  EXPECT_DOUBLE_EQ(frames[2].bit_ns, 1e9 / (4 * kUartBaud));
}

// Frame ends and bit samples are rounded to the nanosecond without the
// library call; the result must be the library's at every value, halves
// and the last fractions below them included.
TEST(UartTiming, NearestNanosecondRoundsAsTheLibraryDoes) {
  const double edges[] = {0.0,
                          0.49999999999999994,
                          0.5,
                          1.5,
                          2.5,
                          86856.5,
                          std::nextafter(86856.5, 0.0),
                          4503599627370495.5,  // 2^52 - 0.5
                          4503599627370496.0,  // 2^52
                          9007199254740994.0,  // 2^53 + 2
                          1e18,
                          -0.5,
                          -2.5};
  for (double v : edges) {
    EXPECT_EQ(nearest_ns(v), static_cast<Time>(std::llround(v))) << std::hexfloat << v;
  }
  // Every sample point of every bit of a run of frames at the rates a line
  // uses, and the halves between them.
  const double bits[] = {1e9 / kUartBaud, 1e9 / 115200, 1e9 / 9600, 1e9 / (4 * kUartBaud), 1e9 / 57600.5};
  int mismatches = 0;
  for (double bit : bits) {
    for (int k = 0; k < 20000; ++k) {
      const double t = (k + 0.5) * bit;
      if (nearest_ns(t) != static_cast<Time>(std::llround(t))) ++mismatches;
      const double half = std::floor(t) + 0.5;
      if (nearest_ns(half) != static_cast<Time>(std::llround(half))) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UartTiming, ADivisorOfZeroCountsAsOne) {
  // DLM:DLL = 0 cannot divide: the chip takes it as 1.
  double baud = 0;
  const RunResult r = chip().run_code(
      [&] {
        SystemInit();
        LPC_SC->PCONP |= kPcUart3;
        LPC_UART3->LCR = 0x83;
        LPC_UART3->DLM = 0;
        LPC_UART3->DLL = 0;
        LPC_UART3->LCR = 0x03;
        baud = chip().uart(3).baud();
      },
      kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_DOUBLE_EQ(baud, 25e6 / 16);
}

// ---- Exchange with a device at its own rate ----

struct LinkCase {
  const char *name;
  double device_baud;
  bool clean;
};
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }


class UartLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(UartLink, BytesCrossCleanlyOnlyAtAMatchingRate) {
  const LinkCase &lc = GetParam();
  Chip &c = chip();
  Uart &u = c.uart(3);
  LineRecorder dev(u, lc.device_baud);
  const std::string out = "SENSOR 42 TILT OK\r\n";
  const std::string in = "ping\r\n";
  std::vector<Received> got;
  const RunResult r = c.run_code(
      [&] {
        open_console();
        put_text(out);
        while ((LPC_UART3->LSR & kTemt) == 0) {
        }
        spin_until(chip().now() + 2 * kMs);  // the slowest reader is done
        chip().uart(3).device_send(in);
        for (std::size_t i = 0; i < in.size(); ++i) got.push_back(get_byte());
      },
      50 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;

  // One byte per frame either way, whatever the rates.
  ASSERT_EQ(dev.got.size(), out.size());
  ASSERT_EQ(got.size(), in.size());
  std::string in_seen;
  std::size_t uart_framing_errors = 0;
  for (const Received &g : got) {
    in_seen += static_cast<char>(g.byte);
    uart_framing_errors += (g.lsr & kFe) ? 1 : 0;
  }
  if (lc.clean) {
    EXPECT_EQ(dev.text(), out);
    EXPECT_EQ(dev.framing_errors(), 0u);
    EXPECT_EQ(in_seen, in);
    for (const Received &g : got) EXPECT_EQ(g.lsr & kLineErrors, 0u) << hex(g.lsr);
  } else {
    EXPECT_NE(dev.text(), out);
    EXPECT_GT(dev.framing_errors(), 0u);
    EXPECT_NE(in_seen, in);
    // The UART's whole frame falls inside the slow start bit: each byte reads
    // low throughout, a framing error (and a break).
    EXPECT_EQ(uart_framing_errors, in.size());
    for (const Received &g : got) EXPECT_EQ(g.lsr & (kFe | kBi), kFe | kBi) << hex(g.lsr);
  }
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, UartLink,
                         ::testing::Values(LinkCase{"matching_115200", 115200, true},
                                           LinkCase{"slow_9600", 9600, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UartRateError, AReceiverToleratesAFewPercentAndNoMore) {
  struct Case {
    double ratio;  // the device's rate against 115200
    bool clean;
  };
  const std::vector<Case> cases = {{0.97, true}, {1.03, true}, {0.90, false}, {1.10, false}};
  const std::string out = "Hola, mundo";
  for (const Case &k : cases) {
    Chip::reset();
    Chip &c = chip();
    LineRecorder dev(c.uart(3), 115200 * k.ratio);
    const RunResult r = c.run_code(
        [&] {
          open_console();
          put_text(out);
          while ((LPC_UART3->LSR & kTemt) == 0) {
          }
          spin_until(chip().now() + 2 * kUartFrameNs);
        },
        10 * kMs);
    ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
    ASSERT_EQ(dev.got.size(), out.size()) << k.ratio << ": one reading per frame";
    if (k.clean) {
      EXPECT_EQ(dev.text(), out) << k.ratio;
      EXPECT_EQ(dev.framing_errors(), 0u) << k.ratio;
    } else {
      EXPECT_NE(dev.text(), out) << k.ratio;
      EXPECT_GT(dev.framing_errors(), 0u) << k.ratio;
    }
  }
}

// ---- Interrupt identification ----

TEST(UartInterrupts, IirNamesTheHighestPendingSourceInPriorityOrder) {
  Chip &c = chip();
  Uart &u = c.uart(3);
  LineRecorder dev(u, 115200);
  std::vector<std::uint32_t> iir;
  std::uint32_t lsr = 0;
  std::vector<std::uint8_t> bytes;
  const RunResult r = c.run_code(
      [&] {
        open_console(0x0A, true, 0x47);  // trigger level 4
        Uart &uart = chip().uart(3);
        // One garbled byte (at 9600) then four clean ones, then silence
        // beyond the time-out: error at the head, level 5, time-out pending.
        uart.set_device_baud(9600);
        uart.device_send('U');
        spin_until(uart.device_idle_at());
        uart.set_device_baud(115200);
        uart.device_send("abcd");
        spin_until(uart.device_idle_at() + 5 * kUartFrameNs);
        LPC_UART3->IER = 0x07;  // THRE pends as well: the TX FIFO is empty

        iir.push_back(LPC_UART3->IIR);  // line status
        lsr = LPC_UART3->LSR;           // consumes the head byte's errors
        iir.push_back(LPC_UART3->IIR);  // data available (time-out also pending)
        bytes.push_back(static_cast<std::uint8_t>(LPC_UART3->RBR));
        iir.push_back(LPC_UART3->IIR);  // still 4 bytes: data available
        bytes.push_back(static_cast<std::uint8_t>(LPC_UART3->RBR));
        spin_until(chip().now() + 5 * kUartFrameNs);
        iir.push_back(LPC_UART3->IIR);  // 3 bytes, below the trigger: time-out
        bytes.push_back(static_cast<std::uint8_t>(LPC_UART3->RBR));
        iir.push_back(LPC_UART3->IIR);  // THRE, acknowledged by this read
        iir.push_back(LPC_UART3->IIR);  // nothing
        LPC_UART3->FCR = 0x06;          // FIFOs off
        iir.push_back(LPC_UART3->IIR);
      },
      20 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  const std::vector<std::uint32_t> expected = {0xC6, 0xC4, 0xC4, 0xCC, 0xC2, 0xC1, 0x01};
  EXPECT_EQ(iir, expected);
  EXPECT_EQ(lsr, kRdr | kFe | kBi | kThre | kTemt | kRxfe);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 'a', 'b'}));
}

TEST(UartInterrupts, ThreIsRaisedWhenTheFifoEmptiesAndClearedByIirOrThr) {
  Chip &c = chip();
  LineRecorder dev(c.uart(3), 115200);
  std::vector<std::uint32_t> iir;
  std::uint32_t lsr_with_b = 0;
  Time a_at = 0, thre_again_at = 0;
  const RunResult r = c.run_code(
      [&] {
        open_console();
        LPC_UART3->IER = 0x02;          // enabled with the FIFO empty: raised
        iir.push_back(LPC_UART3->IIR);  // THRE, and this read acknowledges it
        iir.push_back(LPC_UART3->IIR);
        a_at = chip().now();
        LPC_UART3->THR = 'a';           // moves to the shifter: the FIFO is empty again
        iir.push_back(LPC_UART3->IIR);
        LPC_UART3->THR = 'b';           // waits in the FIFO
        iir.push_back(LPC_UART3->IIR);
        LPC_UART3->IER = 0x00;
        LPC_UART3->IER = 0x02;          // enabling again with 'b' waiting raises nothing
        iir.push_back(LPC_UART3->IIR);
        lsr_with_b = LPC_UART3->LSR;
        std::uint32_t v;
        do {
          v = LPC_UART3->IIR;
        } while (v == 0xC1);
        thre_again_at = chip().now();  // 'b' moved to the shifter when 'a' ended
        iir.push_back(v);
        LPC_UART3->IER = 0x00;
        LPC_UART3->IER = 0x02;
        LPC_UART3->THR = 'c';           // clears it; 'c' waits behind 'b'
        iir.push_back(LPC_UART3->IIR);
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  const std::vector<std::uint32_t> expected = {0xC2, 0xC1, 0xC2, 0xC1, 0xC1, 0xC2, 0xC1};
  EXPECT_EQ(iir, expected);
  EXPECT_EQ(lsr_with_b, 0u) << "neither THRE nor TEMT while a byte waits behind the shifter";
  EXPECT_NEAR(static_cast<double>(thre_again_at - a_at), kUartFrameNs, kPollSlackNs);
}

TEST(UartInterrupts, ThreInterruptPacesADriverOneByteAtATime) {
  Chip &c = chip();
  LineRecorder dev(c.uart(3), 115200);
  // A driver's handler: identify, and on THRE mark the port free.
  volatile bool tx_empty = true;
  int handled = 0;
  c.nvic().set_handler(kExcIrq0 + UART3_IRQn, [&] {
    ++handled;
    const std::uint32_t id = (LPC_UART3->IIR >> 1) & 0x7;
    if (id == 0x1) tx_empty = (LPC_UART3->LSR & kThre) != 0;
  });
  const RunResult r = c.run_code(
      [&] {
        open_console();
        NVIC_EnableIRQ(UART3_IRQn);
        LPC_UART3->IER = 0x07;
        for (const char ch : std::string("hey")) {
          while (!tx_empty) __WFI();
          tx_empty = false;
          LPC_UART3->THR = static_cast<std::uint8_t>(ch);
        }
        while ((LPC_UART3->LSR & kTemt) == 0) {
        }
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(dev.text(), "hey");
  // At enabling, then as each byte moved into the shifter.
  EXPECT_EQ(handled, 4);
  ASSERT_EQ(dev.got.size(), 3u);
  EXPECT_EQ(dev.got[1].t - dev.got[0].t, kUartFrameNs) << "bytes go out back to back";
  EXPECT_EQ(dev.got[2].t - dev.got[1].t, kUartFrameNs);
}

// ---- Receive FIFO, line status ----

TEST(UartLineStatus, ReadingLsrConsumesTheHeadByteErrors) {
  Chip &c = chip();
  LineRecorder dev(c.uart(3), 115200);
  std::vector<std::uint32_t> lsr;
  std::vector<std::uint8_t> bytes;
  const RunResult r = c.run_code(
      [&] {
        open_console();
        Uart &uart = chip().uart(3);
        uart.set_device_baud(9600);
        uart.device_send("\x01\x02");  // two garbled bytes
        spin_until(uart.device_idle_at());
        uart.set_device_baud(115200);
        uart.device_send('z');
        spin_until(uart.device_idle_at() + kUartFrameNs);
        lsr.push_back(LPC_UART3->LSR);  // head in error, another error behind it
        lsr.push_back(LPC_UART3->LSR);  // head consumed, RXFE stays for the second
        bytes.push_back(static_cast<std::uint8_t>(LPC_UART3->RBR));
        lsr.push_back(LPC_UART3->LSR);  // the second error byte at the head
        lsr.push_back(LPC_UART3->LSR);  // no error left anywhere
        bytes.push_back(static_cast<std::uint8_t>(LPC_UART3->RBR));
        bytes.push_back(static_cast<std::uint8_t>(LPC_UART3->RBR));
        lsr.push_back(LPC_UART3->LSR);
      },
      20 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  const std::uint32_t idle = kThre | kTemt;
  const std::vector<std::uint32_t> expected = {idle | kRdr | kFe | kBi | kRxfe, idle | kRdr | kRxfe,
                                               idle | kRdr | kFe | kBi | kRxfe, idle | kRdr, idle};
  EXPECT_EQ(lsr, expected);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 'z'}));
}

TEST(UartLineStatus, ASeventeenthUnreadByteIsLostWithAnOverrun) {
  Chip &c = chip();
  Uart &u = c.uart(3);
  LineRecorder dev(u, 115200);
  RunResult r = c.run_code([] { open_console(); }, 10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;

  const Time t0 = c.now();
  u.device_send("ABCDEFGHIJKLMNOPQ");
  const Time seventeenth = t0 + 16 * kDeviceFrameNs + kUartStopSampleNs;
  std::uint32_t lsr = 0;
  c.run_until(seventeenth - kUs);
  ASSERT_TRUE(c.bus().peek(LPC_UART3_BASE + 0x14, lsr));
  EXPECT_EQ(lsr, kRdr | kThre | kTemt) << "16 bytes fill the FIFO without loss";
  EXPECT_EQ(u.rx_fifo_level(), 16u);
  c.run_until(seventeenth + kUs);
  ASSERT_TRUE(c.bus().peek(LPC_UART3_BASE + 0x14, lsr));
  EXPECT_EQ(lsr, kRdr | kOe | kThre | kTemt);
  EXPECT_EQ(u.rx_fifo_level(), 16u);

  std::vector<std::uint32_t> seen;
  std::string bytes;
  r = c.run_code(
      [&] {
        LPC_UART3->IER = 0x04;
        seen.push_back(LPC_UART3->IIR);  // line status: the overrun
        seen.push_back(LPC_UART3->LSR);
        seen.push_back(LPC_UART3->LSR);
        seen.push_back(LPC_UART3->IIR);
        while (LPC_UART3->LSR & kRdr) bytes += static_cast<char>(LPC_UART3->RBR);
      },
      1 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0xC6, kRdr | kOe | kThre | kTemt, kRdr | kThre | kTemt, 0xC1}));
  EXPECT_EQ(bytes, "ABCDEFGHIJKLMNOP");
}

struct TimeoutCase {
  const char *name;
  std::uint32_t fcr;
  unsigned trigger;
};
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }


class UartTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(UartTimeout, BytesBelowTheTriggerRaiseTheTimeOutAfterFourCharacters) {
  const TimeoutCase &tc = GetParam();
  Chip &c = chip();
  LineRecorder dev(c.uart(3), 115200);
  Time sent = 0, cti_at = 0, more_at = 0, rda_at = 0;
  std::uint32_t cti = 0, after_read = 0, rda = 0;
  auto wait_iir = [](Time &at) {
    std::uint32_t v;
    do {
      v = LPC_UART3->IIR;
    } while (v == 0xC1);
    at = chip().now();
    return v;
  };
  const RunResult r = c.run_code(
      [&] {
        open_console(0x0A, true, tc.fcr);
        LPC_UART3->IER = 0x01;
        sent = chip().now();
        chip().uart(3).device_send(std::string(tc.trigger - 1, 'x'));
        cti = wait_iir(cti_at);
        const std::uint32_t b = LPC_UART3->RBR;  // a read clears the time-out
        (void)b;
        after_read = LPC_UART3->IIR;
        more_at = chip().now();
        chip().uart(3).device_send("yz");  // reaches the trigger with the second
        rda = wait_iir(rda_at);
      },
      20 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(cti, 0xCCu);
  const Time last_in = sent + (tc.trigger - 2) * kDeviceFrameNs + kUartStopSampleNs;
  EXPECT_NEAR(static_cast<double>(cti_at - last_in), 4.0 * kUartFrameNs, kPollSlackNs);
  EXPECT_EQ(after_read, 0xC1u);
  EXPECT_EQ(rda, 0xC4u);
  EXPECT_NEAR(static_cast<double>(rda_at - more_at), kDeviceFrameNs + kUartStopSampleNs, kPollSlackNs);
  EXPECT_EQ(c.uart(3).rx_fifo_level(), tc.trigger);
}

INSTANTIATE_TEST_SUITE_P(TriggerLevels, UartTimeout,
                         ::testing::Values(TimeoutCase{"trigger_4", 0x47, 4}, TimeoutCase{"trigger_8", 0x87, 8},
                                           TimeoutCase{"trigger_14", 0xC7, 14}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Power and pins ----

struct GatingCase {
  const char *name;
  bool power;
  std::uint32_t pinsel;  // low nibble of PINSEL0: P0.0 TXD3 = 0x2, P0.1 RXD3 = 0x8
  std::size_t device_bytes;
  std::uint32_t lsr_after;
};
void PrintTo(const GatingCase &c, std::ostream *os) { *os << c.name; }


class UartGating : public ::testing::TestWithParam<GatingCase> {};

TEST_P(UartGating, AnEchoNeverArrivesAndThePollStopsAtTheLimit) {
  const GatingCase &gc = GetParam();
  Chip &c = chip();
  Uart &u = c.uart(3);
  LineRecorder dev(u, 115200, /*echo=*/true);
  const RunResult r = c.run_code(
      [&] {
        open_console(gc.pinsel, gc.power);
        LPC_UART3->THR = 'x';
        get_byte();  // waits for the echo
      },
      50 * kMs);
  EXPECT_EQ(r.reason, StopReason::TimeLimit);
  EXPECT_EQ(r.time, 50 * kMs);
  EXPECT_NE(r.where.find("polling UART3.LSR (0x4009C014)"), std::string::npos) << r.where;
  EXPECT_NE(r.where.find("can never end"), std::string::npos) << r.where;
  EXPECT_EQ(dev.got.size(), gc.device_bytes);
  std::uint32_t lsr = 0xFFFF;
  ASSERT_TRUE(c.bus().peek(LPC_UART3_BASE + 0x14, lsr));
  EXPECT_EQ(lsr, gc.lsr_after);
  EXPECT_EQ(u.rx_fifo_level(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartGating,
    ::testing::Values(GatingCase{"unpowered", false, 0x0A, 0, 0x00},      // reads 0, writes lost
                      GatingCase{"txd_unrouted", true, 0x08, 0, 0x60},    // sent, but not on the line
                      GatingCase{"rxd_unrouted", true, 0x02, 1, 0x60}),   // echoed, but not seen
    [](const auto &info) { return std::string(info.param.name); });

TEST(UartLines, ALineNobodyReadsKeepsNoFrames) {
  // Bytes sent with no device on TXD, and a device sending to a port whose
  // RXD pin is not routed: no reading ever comes, so the lines must not keep
  // the frames they carried.
  Chip &c = chip();
  Uart &u = c.uart(3);
  const RunResult r = c.run_code(
      [&] {
        open_console(0x0A);
        for (int i = 0; i < 500; ++i) put_byte('a');
      },
      kSec);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_LE(u.frames_held(), 2u);

  LineRecorder dev(u, 115200);
  LPC_PINCON->PINSEL0 = 0x02;  // TXD3 only
  for (int i = 0; i < 500; ++i) u.device_send('b');
  c.run_for(500 * kDeviceFrameNs + kMs);
  EXPECT_LE(u.frames_held(), 2u);
  EXPECT_EQ(u.rx_fifo_level(), 0u);
}

TEST(UartGating, AnUnpoweredPortKeepsNoSettingsAndHasNoRate) {
  Chip &c = chip();
  std::uint32_t lcr = 0xFF, fdr = 0xFF;
  const RunResult r = c.run_code(
      [&] {
        open_console(0x0A, /*power=*/false);
        lcr = LPC_UART3->LCR;
        fdr = LPC_UART3->FDR;
      },
      10 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(lcr, 0u);
  EXPECT_EQ(fdr, 0u);
  EXPECT_EQ(c.uart(3).baud(), 0.0);
  // Powered later, it has its reset settings.
  c.run_code([] { LPC_SC->PCONP |= kPcUart3; }, 1 * kMs);
  const LineConfig cfg = c.uart(3).line_config();
  EXPECT_EQ(cfg.lcr, 0u);
  EXPECT_EQ(cfg.fdr, 0x10u);
  EXPECT_EQ(cfg.dll, 1u);
  EXPECT_DOUBLE_EQ(cfg.baud, 25e6 / 16);
}

// ---- Register map ----

// A halt is final: the firmware's stack is never unwound, so the diagnostic
// the bus built for the halt is never freed. Only the halting test below is
// exempt from the leak check of the sanitizer build.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:UartRegisters_AnUnmodelledRegisterStopsTheRun_Test\n";
}

struct UnmodelledCase {
  const char *name;
  int uart;
  std::uint32_t offset;
  bool write;
};
void PrintTo(const UnmodelledCase &c, std::ostream *os) { *os << c.name; }


class UartRegisters : public ::testing::TestWithParam<UnmodelledCase> {};

TEST_P(UartRegisters, AnUnmodelledRegisterStopsTheRun) {
  const UnmodelledCase &uc = GetParam();
  static const std::uint32_t kBases[4] = {LPC_UART0_BASE, LPC_UART1_BASE, LPC_UART2_BASE, LPC_UART3_BASE};
  const std::uint32_t addr = kBases[uc.uart] + uc.offset;
  const RunResult r = chip().run_code(
      [&] {
        auto *block = reinterpret_cast<LPC_UART_TypeDef *>(Bus::host_address(kBases[uc.uart]));
        if (uc.write) {
          LPC_REG_AT(block, uc.offset) = 1;
        } else {
          const std::uint32_t v = LPC_REG_AT(block, uc.offset);
          (void)v;
        }
      },
      1 * kMs);
  EXPECT_EQ(r.reason, StopReason::Halted);
  char want[96];
  std::snprintf(want, sizeof want, "unmodelled register 0x%08X in block UART%d", addr, uc.uart);
  EXPECT_NE(r.where.find(want), std::string::npos) << r.where;
}

INSTANTIATE_TEST_SUITE_P(Offsets, UartRegisters,
                         ::testing::Values(UnmodelledCase{"uart3_mcr", 3, 0x10, false},
                                           UnmodelledCase{"uart0_msr", 0, 0x18, false},
                                           UnmodelledCase{"uart0_acr", 0, 0x20, true},
                                           UnmodelledCase{"uart2_ter", 2, 0x30, true},
                                           UnmodelledCase{"uart3_lsr_write", 3, 0x14, true},
                                           UnmodelledCase{"uart1_msr_write", 1, 0x18, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UartRegisterMap, ResetValuesAndTheModemRegistersOfUart1) {
  Chip &c = chip();
  std::uint32_t dll = 0, dlm = 9, ier = 9, iir = 0, lsr = 0, fdr = 0, scr = 0, mcr = 0, msr = 9;
  const RunResult r = c.run_code(
      [&] {
        // UART1 is powered from reset.
        LPC_UART1->LCR = 0x83;
        dll = LPC_UART1->DLL;
        dlm = LPC_UART1->DLM;
        LPC_UART1->LCR = 0x03;
        ier = LPC_UART1->IER;
        iir = LPC_UART1->IIR;
        lsr = LPC_UART1->LSR;
        fdr = LPC_UART1->FDR;
        LPC_UART1->SCR = 0x5A;
        scr = LPC_UART1->SCR;
        LPC_UART1->MCR = 0x03;
        mcr = LPC_UART1->MCR;
        msr = LPC_UART1->MSR;
      },
      1 * kMs);
  ASSERT_EQ(r.reason, StopReason::FirmwareReturned) << r.where;
  EXPECT_EQ(dll, 1u);
  EXPECT_EQ(dlm, 0u);
  EXPECT_EQ(ier, 0u);
  EXPECT_EQ(iir, 0x01u);
  EXPECT_EQ(lsr, kThre | kTemt);
  EXPECT_EQ(fdr, 0x10u);
  EXPECT_EQ(scr, 0x5Au);
  EXPECT_EQ(mcr, 0x03u);
  EXPECT_EQ(msr, 0u);
  EXPECT_STREQ(c.uart(1).name(), "UART1");
  EXPECT_EQ(c.uart(2).base(), 0x40098000u);
}
