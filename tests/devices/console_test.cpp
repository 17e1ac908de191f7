// SPDX-License-Identifier: MIT
// The console terminal driven directly: bytes delivered at chosen virtual
// times as UART3 would deliver them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chip.h"
#include "console.h"
#include "lpc17xx.h"
#include "system_lpc17xx.h"

using namespace vaivel::sim;

namespace {

constexpr Time kFrame = 86806;  // one 8N1 frame at 115200 baud

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    console_.on_line([this](Time t, const std::string &text) { heard_.emplace_back(t, text); });
  }
  // Returns the time of the last byte.
  Time type(const std::string &text, bool framing_error = false) {
    for (const char c : text) {
      chip().run_for(kFrame);
      console_.on_serial_byte(static_cast<std::uint8_t>(c), framing_error);
    }
    return chip().now();
  }

  Console console_{chip()};
  std::vector<std::pair<Time, std::string>> heard_;
};

TEST_F(ConsoleTest, CutsLinesAtCrLfStampedWithTheirLastByte) {
  chip().run_for(2 * kSec);
  const Time first = type("Iniciando\r\n");
  chip().run_for(5 * kMs);
  const Time empty = type("\r\n");
  const Time third = type("a\rb\nc\r\n");
  type("sin fin");

  const std::vector<std::pair<Time, std::string>> expected = {
      {first, "Iniciando"}, {empty, ""}, {third, "a\rb\nc"}};
  EXPECT_EQ(heard_, expected) << "a lone CR or LF does not end a line";
  ASSERT_EQ(console_.lines().size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(console_.lines()[i].time, expected[i].first);
    EXPECT_EQ(console_.lines()[i].text, expected[i].second);
  }
  EXPECT_EQ(console_.pending(), "sin fin");
  EXPECT_EQ(console_.framing_errors(), 0u);

  type("\r");
  EXPECT_EQ(console_.pending(), "sin fin\r") << "a CR alone waits for its LF";
  type("\n");
  EXPECT_EQ(console_.lines().back().text, "sin fin");
  EXPECT_EQ(console_.pending(), "");
}

TEST_F(ConsoleTest, KeepsBytesWithFramingErrorsAndCountsThem) {
  type("ab");
  type("\xF0\x7F", true);
  type("\r\n");
  ASSERT_EQ(console_.lines().size(), 1u);
  EXPECT_EQ(console_.lines()[0].text, "ab\xF0\x7F");
  EXPECT_EQ(console_.framing_errors(), 2u);
}

TEST_F(ConsoleTest, RecordsAndForwardsEachPortsLineConfig) {
  std::vector<std::pair<Time, int>> forwarded;
  console_.on_config([&](Time t, int port, const LineConfig &) { forwarded.emplace_back(t, port); });
  EXPECT_FALSE(console_.config(3).has_value());

  chip().run_for(kMs);
  console_.report_config(3, LineConfig{0, 1, 0, 0x10, 0x00});
  chip().run_for(kMs);
  console_.report_config(0, LineConfig{115740.7, 9, 0, 0x21, 0x03});
  console_.report_config(3, LineConfig{115740.7, 9, 0, 0x21, 0x03});

  ASSERT_EQ(console_.config_reports().size(), 3u);
  EXPECT_EQ(console_.config_reports()[0].port, 3);
  EXPECT_EQ(console_.config_reports()[0].time, kMs);
  EXPECT_EQ(console_.config_reports()[1].port, 0);
  EXPECT_EQ(console_.config_reports()[1].time, 2 * kMs);
  const auto latest = console_.config(3);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->baud, 115740.7);
  EXPECT_EQ(latest->dll, 9u);
  EXPECT_EQ(latest->fdr, 0x21u);
  EXPECT_EQ(latest->lcr, 0x03u);
  EXPECT_FALSE(console_.config(1).has_value());
  const std::vector<std::pair<Time, int>> expected = {{kMs, 3}, {2 * kMs, 0}, {2 * kMs, 3}};
  EXPECT_EQ(forwarded, expected);
}

// ---- Connected to a chip ----

// Programs a port as a driver does: divisor latch open, DLM, DLL, latch
// closed with the frame format, then the fractional divider.
void program(LPC_UART_TypeDef *uart, std::uint32_t dll, std::uint32_t fdr, std::uint32_t lcr) {
  uart->LCR = 0x80 | lcr;
  uart->DLM = 0;
  uart->DLL = dll;
  uart->LCR = lcr;
  uart->FDR = fdr;
}

TEST(ConsoleConnected, ReportsEachPortsSettingsOnceTheyHaveSettled) {
  Console console(chip());
  console.connect();
  std::vector<ConsoleConfigReport> heard;
  console.on_config([&](Time t, int port, const LineConfig &c) { heard.push_back({t, port, c}); });
  Time programmed3 = 0, programmed0 = 0;
  chip().run_code(
      [&] {
        SystemInit();
        LPC_SC->PCONP |= 1u << 25;
        program(LPC_UART3, 10, 0xE5, 0x03);
        programmed3 = chip().now();
        for (int i = 0; i < 200; ++i) __NOP();  // 28 us
        program(LPC_UART0, 92, 0xDA, 0x03);
        programmed0 = chip().now();
        for (int i = 0; i < 200; ++i) __NOP();
        program(LPC_UART0, 92, 0xDA, 0x03);  // the same again: no news
        for (int i = 0; i < 200; ++i) __NOP();
      },
      100 * kMs);

  // SystemInit moves the clocks of UART0 and UART1 (powered from reset;
  // UART3 is not yet): reports for them, then one per programming of a port.
  const std::size_t n = console.config_reports().size();
  ASSERT_GE(n, 3u);
  const ConsoleConfigReport &uart3 = console.config_reports()[n - 2];
  const ConsoleConfigReport &uart0 = console.config_reports()[n - 1];
  EXPECT_EQ(uart3.port, 3);
  EXPECT_NEAR(uart3.config.baud, 25e6 * 14 / (16.0 * 10 * 19), 1e-6) << "the rate the divisors give";
  EXPECT_EQ(uart3.config.dll, 10u);
  EXPECT_EQ(uart3.config.dlm, 0u);
  EXPECT_EQ(uart3.config.fdr, 0xE5u);
  EXPECT_EQ(uart3.config.lcr, 0x03u);
  EXPECT_GE(uart3.time, programmed3);
  // The settle time runs from the FDR write; the report comes at the first
  // simulation point after it.
  EXPECT_LE(uart3.time, programmed3 + Console::kConfigSettle + kUs);
  EXPECT_EQ(uart0.port, 0);
  EXPECT_NEAR(uart0.config.baud, 25e6 * 13 / (16.0 * 92 * 23), 1e-6);
  EXPECT_EQ(uart0.config.dll, 92u);
  EXPECT_EQ(uart0.config.fdr, 0xDAu);
  EXPECT_LE(uart0.time, programmed0 + Console::kConfigSettle + kUs);
  for (std::size_t i = 0; i + 2 < n; ++i) {
    EXPECT_LE(console.config_reports()[i].port, 1) << "before the programming only the clock moves of UART0, UART1";
  }
  EXPECT_EQ(heard.size(), n) << "every report reaches the listeners";
  EXPECT_EQ(console.config(3)->fdr, 0xE5u);
}

TEST(ConsoleConnected, HearsUart3AsLinesStampedInVirtualTime) {
  Console console(chip());
  console.connect();
  Time wrote = 0;
  chip().run_code(
      [&] {
        SystemInit();
        LPC_SC->PCONP |= 1u << 25;
        LPC_PINCON->PINSEL0 = (LPC_PINCON->PINSEL0 & ~0x0Fu) | 0x0Au;  // TXD3, RXD3
        program(LPC_UART3, 10, 0xE5, 0x03);
        LPC_UART3->FCR = 0x07;
        wrote = chip().now();
        for (const char c : std::string("ok\r\n")) LPC_UART3->THR = static_cast<std::uint8_t>(c);
        for (;;) __WFI();
      },
      10 * kMs);
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].text, "ok");
  EXPECT_EQ(console.framing_errors(), 0u);
  // The LF's frame starts three UART frames after the first; the terminal
  // has it at its own stop-bit sample, 9.5 of its bit times in.
  const Time frame = chip().uart(3).frame_ns();
  const Time stop_sample = 82465;
  EXPECT_GE(console.lines()[0].time, wrote + 3 * frame + stop_sample);
  EXPECT_LT(console.lines()[0].time, wrote + 3 * frame + stop_sample + kUs);
}

}  // namespace
