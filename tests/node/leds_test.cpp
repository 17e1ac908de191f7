// SPDX-License-Identifier: MIT
// The LED task: the pattern of each state and the order the LEDs are
// switched in, what is published and what is not, and the withdrawal of the
// announcement after idle passes.
//
// The whole node shows the passes on its console; the LED task on its own
// (a rig with the module and the LED panel, no other task) is given changes
// the node's other tasks never post.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip.h"
#include "chip/uart.h"
#include "config.h"
#include "led.h"
#include "led_panel.h"
#include "main.h"
#include "node_fixture.h"
#include "printf.h"
#include "system_lpc17xx.h"
#include "uart.h"
#include "wifly_module.h"

using namespace vaivel::sim;
using namespace vaivel::sim::testing;

namespace {

// The commands the firmware sent to the module during each pass of the LED
// task: entry k for pass k + 1. A pass begins with the empty line that opens
// its loop line and ends where the next one begins.
std::vector<std::vector<std::string>> commands_by_pass(const std::vector<Stamped> &console,
                                                       const std::vector<Stamped> &commands) {
  std::vector<Time> starts;
  for (std::size_t i = 1; i < console.size(); ++i) {
    if (console[i].text == kLoopL && console[i - 1].text.empty()) starts.push_back(console[i - 1].t);
  }
  std::vector<std::vector<std::string>> out(starts.size());
  for (const auto &c : commands) {
    std::size_t k = 0;
    while (k + 1 < starts.size() && starts[k + 1] <= c.t) ++k;
    if (!starts.empty() && c.t >= starts[0]) out[k].push_back(c.text);
  }
  return out;
}

const std::string kTag = Node::group_tag();
const std::vector<std::string> kWithdrawal = {"$$$", "set o d " + kTag + "01LED0<", "set broadcast interval 1",
                                              "set broadcast interval 10", "exit"};

std::vector<std::string> publication(int state) {
  return {"$$$", "set o d " + kTag + "01LED" + std::to_string(state) + "<", "set broadcast interval 1", "exit"};
}

}  // namespace

TEST(LedTask, WithNothingArrivingWithdrawsOnEverySixthPass) {
  NodeUnderTest n;
  n.run_until(16 * kSec);
  const auto passes = commands_by_pass(n.console(), n.module_commands());
  ASSERT_GE(passes.size(), 19u);
  for (std::size_t k = 0; k + 1 < passes.size(); ++k) {
    if ((k + 1) % 6 == 0) {
      EXPECT_EQ(passes[k], kWithdrawal) << "pass " << k + 1;
    } else {
      EXPECT_TRUE(passes[k].empty()) << "pass " << k + 1 << ": " << ::testing::PrintToString(passes[k]);
    }
  }
}

TEST(LedTask, APublishedStateIsWithdrawnFivePassesLater) {
  NodeUnderTest n;
  n.node().tilt(5 * kSec, Axis::X, 0.5, 1500 * kMs);
  n.run_until(14 * kSec);
  const auto passes = commands_by_pass(n.console(), n.module_commands());
  std::size_t shown = passes.size();
  for (std::size_t k = 0; k < passes.size(); ++k) {
    if (passes[k] == publication(1)) shown = k;
  }
  ASSERT_LT(shown + 6, passes.size()) << "the tilt is published";
  for (std::size_t k = shown + 1; k < shown + 5; ++k) EXPECT_TRUE(passes[k].empty()) << "pass " << k - shown;
  EXPECT_EQ(passes[shown + 5], kWithdrawal);
  for (std::size_t k = shown + 6; k < shown + 11 && k + 1 < passes.size(); ++k) EXPECT_TRUE(passes[k].empty());
}

// ---- The LED task alone ----
//
// The rig: the clocks, both ports, the LED pins as outputs preset to a
// pattern, the shared objects with one change waiting, and the LED task as
// the only task. The console's bytes are taken from UART3's line.

// The LED task's passes as the console shows them: a pass begins with its
// loop line, and its switching and publishing follow the line.
struct LedPasses {
  std::string console;
  std::vector<Time> starts;

  explicit LedPasses(Chip &c) {
    c.uart(UART_CON).on_tx([this](std::uint8_t b) {
      console += static_cast<char>(b);
      const std::string loop = "\r\n (L)";
      if (console.size() >= loop.size() && console.compare(console.size() - loop.size(), loop.size(), loop) == 0)
        starts.push_back(chip().now());
    });
  }

  // The command lines the module took during pass k + 1.
  template <class Commands>
  std::vector<std::string> commands_in(const Commands &commands, std::size_t k) const {
    std::vector<std::string> out;
    for (const auto &cmd : commands)
      if (cmd.time >= starts[k] && cmd.time < starts[k + 1]) out.push_back(cmd.line);
    return out;
  }
};

// Start of the rig, on the chip: clocks, both ports, the LED pins as
// outputs, and the shared objects the LED task uses.
void boot_rig() {
  SystemInit();
  UART_Init(UART_CON, BR_DBG);
  UART_Init(UART_WIFLY, BR_WF);
  LED_Initialize(LED_1_MASK | LED_2_MASK | LED_3_MASK | LED_4_MASK);
  xControlIOSemaphore = xSemaphoreCreateMutex();
  xCambioLedQueue = xQueueCreate(mainQUEUE_LENGTH, sizeof(Led_Reg));
}

struct Given {
  const char *name;
  int32_t origen, led;
  const char *preset;                 // LED1..LED4 before the task starts
  std::vector<std::string> patterns;  // the LED changes that follow
  int published;                      // state published in pass 1, -1 none
};

void PrintTo(const Given &g, std::ostream *os) { *os << g.name; }

class LedTaskAlone : public ::testing::TestWithParam<Given> {};

Given g_given;

TEST_P(LedTaskAlone, ShowsAndPublishesTheWaitingChange) {
  g_given = GetParam();
  Chip &c = chip();
  LedPanel panel(c);
  WiredWifly wifly(c.uart(UART_WIFLY));
  LedPasses passes(c);
  const std::vector<Time> &pass_starts = passes.starts;

  const RunResult r = c.run_code(
      [] {
        boot_rig();
        const uint16_t masks[] = {LED_1_MASK, LED_2_MASK, LED_3_MASK, LED_4_MASK};
        for (int i = 0; i < 4; ++i) LED_Switch(masks[i], g_given.preset[i] == '1');
        Led_Reg change = {g_given.origen, g_given.led};
        xQueueSend(xCambioLedQueue, &change, 0);
        xTaskCreate(vGestionLeds, (const signed char *)"Tarea gestion leds", 512, NULL, 2, &xHandle_Leds);
        vTaskStartScheduler();
      },
      8 * kSec);
  ASSERT_EQ(r.reason, StopReason::TimeLimit) << r.where;
  ASSERT_GE(pass_starts.size(), 7u);

  std::vector<std::string> after;
  for (const auto &ch : panel.history())
    if (ch.t > 0 && ch.t >= pass_starts[0]) after.push_back(ch.pattern);
  EXPECT_EQ(after, g_given.patterns);
  EXPECT_EQ(panel.pattern(), g_given.patterns.empty() ? g_given.preset : g_given.patterns.back());

  // Commands the module took in command mode in each pass ("$$$" is no
  // command line, and "exit" leaves command mode).
  auto in_pass = [&](std::size_t k) { return passes.commands_in(wifly.module().commands(), k); };
  if (g_given.published >= 0) {
    EXPECT_EQ(in_pass(0),
              (std::vector<std::string>{"set o d " + kTag + "01LED" + std::to_string(g_given.published) + "<",
                                        "set broadcast interval 1"}));
  } else {
    EXPECT_TRUE(in_pass(0).empty());
  }
  for (std::size_t k = 1; k < 5; ++k) EXPECT_TRUE(in_pass(k).empty()) << "pass " << k + 1;
  // Handled or not, the sixth pass withdraws the announcement.
  EXPECT_EQ(in_pass(5), (std::vector<std::string>{"set o d " + kTag + "01LED0<", "set broadcast interval 1",
                                                  "set broadcast interval 10"}));
}

INSTANTIATE_TEST_SUITE_P(Changes, LedTaskAlone,
                         ::testing::Values(
                             // LED1, LED2, LED3, LED4 are switched in this order: from all lit,
                             // state 3 darkens LED1, then LED2, keeps LED3 and darkens LED4.
                             Given{"Local3", O_LOCAL, 3, "1111", {"0111", "0011", "0010"}, 3},
                             Given{"Remote2", O_REMOTO, 2, "1111", {"0111", "0101", "0100"}, -1},
                             Given{"Local5", O_LOCAL, 5, "1111", {"0111", "0011", "0001", "0000"}, 5},
                             Given{"Remote4", O_REMOTO, 4, "0000", {"0001"}, -1},
                             Given{"Local1", O_LOCAL, 1, "0000", {"1000"}, 1},
                             // Not a state: consumed, nothing shown, nothing published.
                             Given{"Local7", O_LOCAL, 7, "0110", {}, -1},
                             Given{"RemoteMinus1", O_REMOTO, -1, "0110", {}, -1},
                             Given{"Local0", O_LOCAL, 0, "0110", {}, -1}, Given{"Local6", O_LOCAL, 6, "1001", {}, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A second change, in the pass after a handled one ----
//
// The rig again, with the first change {O_LOCAL, 3} waiting and a poster
// task above the LED task that blocks on the full slot with a second change:
// as soon as pass 1 takes the first, the second takes the slot, so pass 2
// takes it. A state handled in pass 2 moves the withdrawal to pass 7; a
// change that is no state leaves it in pass 6, five passes after the first.

struct Second {
  const char *name;
  int32_t origen, led;
  const char *pattern;          // the LEDs at the end
  int published;                // state published in pass 2, -1 none
  std::size_t withdrawal_pass;  // the first pass that publishes 0
};

void PrintTo(const Second &s, std::ostream *os) { *os << s.name; }

class LedTaskSecondChange : public ::testing::TestWithParam<Second> {};

Second g_second;

// The poster: waits for the slot, posts the second change, then sleeps.
void post_second(void *) {
  const Led_Reg second = {g_second.origen, g_second.led};
  xQueueSend(xCambioLedQueue, &second, portMAX_DELAY);
  for (;;) vTaskDelay(1000);
}

TEST_P(LedTaskSecondChange, CountsTheIdlePassesFromTheLastHandledState) {
  g_second = GetParam();
  Chip &c = chip();
  LedPanel panel(c);
  WiredWifly wifly(c.uart(UART_WIFLY));
  LedPasses passes(c);
  const std::vector<Time> &pass_starts = passes.starts;

  const RunResult r = c.run_code(
      [] {
        boot_rig();
        const Led_Reg first = {O_LOCAL, 3};
        xQueueSend(xCambioLedQueue, &first, 0);
        xTaskCreate(post_second, (const signed char *)"poster", 256, NULL, 3, NULL);
        xTaskCreate(vGestionLeds, (const signed char *)"Tarea gestion leds", 512, NULL, 2, &xHandle_Leds);
        vTaskStartScheduler();
      },
      10 * kSec);
  ASSERT_EQ(r.reason, StopReason::TimeLimit) << r.where;
  ASSERT_GE(pass_starts.size(), 9u);

  auto in_pass = [&](std::size_t k) { return passes.commands_in(wifly.module().commands(), k); };  // pass k + 1
  auto publication = [&](int state) {
    std::vector<std::string> p = {"set o d " + kTag + "01LED" + std::to_string(state) + "<", "set broadcast interval 1"};
    if (state == 0) p.push_back("set broadcast interval 10");
    return p;
  };
  EXPECT_EQ(in_pass(0), publication(3));
  if (g_second.published >= 0) {
    EXPECT_EQ(in_pass(1), publication(g_second.published));
  } else {
    EXPECT_TRUE(in_pass(1).empty()) << ::testing::PrintToString(in_pass(1));
  }
  for (std::size_t k = 2; k < 8; ++k) {
    if (k + 1 == g_second.withdrawal_pass) {
      EXPECT_EQ(in_pass(k), publication(0)) << "pass " << k + 1;
    } else {
      EXPECT_TRUE(in_pass(k).empty()) << "pass " << k + 1 << ": " << ::testing::PrintToString(in_pass(k));
    }
  }
  EXPECT_EQ(panel.pattern(), g_second.pattern);
}

INSTANTIATE_TEST_SUITE_P(Changes, LedTaskSecondChange,
                         ::testing::Values(Second{"Local2", O_LOCAL, 2, "0100", 2, 7},
                                           Second{"Remote4", O_REMOTO, 4, "0001", -1, 7},
                                           Second{"Local7", O_LOCAL, 7, "0010", -1, 6},
                                           Second{"RemoteMinus1", O_REMOTO, -1, "0010", -1, 6}),
                         [](const auto &info) { return std::string(info.param.name); });
