// The console terminal driven directly: bytes delivered at chosen virtual
// times as UART3 would deliver them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chip.h"
#include "console.h"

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

  Console console_;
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

}  // namespace
