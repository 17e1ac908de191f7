// Start-up of the node: the console lines from reset to the running tasks,
// the start-up flash, the ports, and the start-up failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip.h"
#include "chip/gpio.h"
#include "chip/uart.h"
#include "config.h"
#include "kernel_model.h"
#include "led_panel.h"
#include "main.h"
#include "mma7361.h"
#include "node_fixture.h"
#include "printf.h"
#include "system_lpc17xx.h"
#include "uart.h"

using namespace vaivel::sim;
using namespace vaivel::sim::testing;

namespace {

const std::vector<std::string> kStartLines = {
    "INICIANDO SISTEMA",
    " > Iniciando Tareas y Semaforos",
    " > Iniciando LEDS",
    " > Acelerometro MMA7361 Iniciado correctamente",
    " --------------    PLANIFICADOR LANZADO   --------------",
    " ",
};

bool is_task_line(const std::string &s) {
  return s == kStartA || s == kStartL || s == kStartW || s == kLoopA || s == kLoopL || s == kLoopW;
}

}  // namespace

TEST(Startup, PrintsTheSixLinesAfterTwoSecondsThenEveryTaskStartsAndLoops) {
  NodeUnderTest n;
  // Samples the accelerometer had given when each console line arrived.
  std::vector<std::uint64_t> samples_at_line;
  n.node().on_event([&](const NodeEvent &e) {
    if (e.ev == EventKind::Console) samples_at_line.push_back(n.node().accelerometer().samples());
  });
  n.run_until(9 * kSec);

  const auto lines = n.console();
  ASSERT_GE(lines.size(), kStartLines.size() + 6);
  for (std::size_t i = 0; i < kStartLines.size(); ++i) EXPECT_EQ(lines[i].text, kStartLines[i]) << "line " << i;
  EXPECT_GE(lines[0].t, 2 * kSec) << "the first line comes after the two-second wait";
  EXPECT_LT(lines[0].t, 2 * kSec + 10 * kMs);

  // The calibration (1000 samples of each axis) is over before the line that
  // reports it, and no task line comes before the six.
  EXPECT_GE(samples_at_line[3], 3 * 1000u);
  for (std::size_t i = 0; i < kStartLines.size(); ++i) EXPECT_FALSE(is_task_line(lines[i].text)) << i;

  for (const auto *start : {&kStartA, &kStartL, &kStartW}) EXPECT_EQ(n.count_lines(*start), 1u) << *start;
  const std::pair<const std::string *, const std::string *> loops[] = {
      {&kStartA, &kLoopA}, {&kStartL, &kLoopL}, {&kStartW, &kLoopW}};
  for (const auto &[start, loop] : loops) {
    EXPECT_GE(n.count_lines(*loop), 2u) << *loop;
    EXPECT_LT(n.first_line(*start), n.first_line(*loop)) << *loop;
    EXPECT_GT(n.first_line(*start), lines[5].t);
  }
  // A loop line is opened by an empty line of its own.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].text == kLoopA || lines[i].text == kLoopL || lines[i].text == kLoopW) {
      EXPECT_EQ(lines[i - 1].text, "") << i;
    }
  }
}

TEST(Startup, OpensConsoleAndModulePortsAt115200) {
  NodeUnderTest n;
  n.run_until(3 * kSec);
  // The last setting of each port: earlier reports follow the clock
  // start-up and the power-up of the ports with their reset divisors.
  double baud[4] = {};
  for (const auto &e : n.events()) {
    if (e.ev == EventKind::UartConfig) baud[e.port] = e.baud;
  }
  EXPECT_NEAR(baud[0], 115200, 115200 * 0.03);
  EXPECT_NEAR(baud[3], 115200, 115200 * 0.03);
}

TEST(Startup, TheTiltTaskFlashesAllFourLedsForOneSecondInMaskOrder) {
  NodeUnderTest n;
  n.run_until(7 * kSec);
  const auto leds = n.leds();
  const std::vector<std::string> expected = {"1000", "1100", "1110", "1111", "0111", "0011", "0001", "0000"};
  ASSERT_EQ(n.patterns(), expected) << "no other LED change while the node lies still";
  const Time lit = leds[3].t, dark = leds[4].t;
  EXPECT_GE(dark - lit, 999 * kMs);
  EXPECT_LE(dark - lit, 1001 * kMs);
  EXPECT_GT(leds[0].t, n.first_line(kStartA)) << "after the task's start line";
  EXPECT_LT(leds[7].t, n.first_line(kLoopA)) << "before the task's first pass";
}

// ---- Start-up failures: the kernel's heap refuses one allocation ----
//
// Allocations in start-up order: 1 the print lock (first console line),
// 2 xControlIOSemaphore, 3 and 4 xCambioLedQueue and its storage, then for
// each task in creation order its control block and its stack (5, 6 the
// network task; 7, 8 the tilt task; 9, 10 the LED task).

struct ObjectFailure {
  const char *name;
  unsigned allocation;
  const char *line;
};

void PrintTo(const ObjectFailure &f, std::ostream *os) { *os << f.name; }

class StartupObjectFailure : public ::testing::TestWithParam<ObjectFailure> {};

TEST_P(StartupObjectFailure, NamesTheObjectHaltsAndTouchesNoDevice) {
  vaivel_heap_fail_allocation(GetParam().allocation);
  NodeUnderTest n;
  chip().bus().record(true);
  n.run_until(8 * kSec);

  // Neither the ADC nor a pin direction or pin function is ever touched.
  bool console_written = false;
  for (const Access &a : chip().bus().log()) {
    console_written = console_written || (a.block && std::string(a.block) == "UART3" && a.write);
    const std::string block = a.block ? a.block : "";
    const std::string reg = a.reg ? a.reg : "";
    EXPECT_NE(block, "ADC") << a.describe();
    EXPECT_FALSE(block == "GPIO0" && a.write) << a.describe();
    EXPECT_FALSE(reg.rfind("PINSEL1", 0) == 0 && a.write) << a.describe();
  }
  EXPECT_TRUE(console_written) << "the recording holds the start-up's accesses";

  std::vector<std::string> texts;
  for (const auto &l : n.console()) texts.push_back(l.text);
  const std::vector<std::string> expected = {"INICIANDO SISTEMA", " > Iniciando Tareas y Semaforos", GetParam().line,
                                             "Error al inicializar medicion acelerometro Sistema"};
  EXPECT_EQ(texts, expected);

  EXPECT_EQ(n.node().accelerometer().samples(), 0u) << "no conversion";
  for (unsigned pin = 6; pin <= 9; ++pin) EXPECT_FALSE(chip().gpio0().is_output(pin)) << "LED pin P0." << pin;
  EXPECT_FALSE(chip().gpio0().is_output(Mma7361::kGSelectPin));
  EXPECT_EQ(n.node().leds().history().size(), 1u);
  for (const auto &e : n.events()) EXPECT_FALSE(e.ev == EventKind::Uart && e.port == 0) << "module link: " << e.data;
  EXPECT_LE(vaivel_heap_allocations(), 4u) << "no task was created";
}

INSTANTIATE_TEST_SUITE_P(
    Objects, StartupObjectFailure,
    ::testing::Values(ObjectFailure{"Mutex", 2, "El semaforo de control  no se ha podido crear"},
                      ObjectFailure{"Queue", 3, "La cola xCambioLedQueue para envio de datos no se ha podido crear"},
                      ObjectFailure{"QueueStorage", 4,
                                    "La cola xCambioLedQueue para envio de datos no se ha podido crear"}),
    [](const auto &info) { return std::string(info.param.name); });

struct TaskFailure {
  const char *name;
  unsigned allocation;
  const std::string *missing_start;
  const std::string *missing_loop;
};

void PrintTo(const TaskFailure &f, std::ostream *os) { *os << f.name; }

class StartupTaskFailure : public ::testing::TestWithParam<TaskFailure> {};

TEST_P(StartupTaskFailure, LeavesTheOtherTasksRunning) {
  vaivel_heap_fail_allocation(GetParam().allocation);
  NodeUnderTest n;
  n.run_until(9 * kSec);

  const auto lines = n.console();
  ASSERT_GE(lines.size(), kStartLines.size());
  for (std::size_t i = 0; i < kStartLines.size(); ++i) EXPECT_EQ(lines[i].text, kStartLines[i]);
  const std::pair<const std::string *, const std::string *> tasks[] = {
      {&kStartA, &kLoopA}, {&kStartL, &kLoopL}, {&kStartW, &kLoopW}};
  for (const auto &[start, loop] : tasks) {
    if (start == GetParam().missing_start) {
      EXPECT_EQ(n.count_lines(*start), 0u) << *start;
      EXPECT_EQ(n.count_lines(*loop), 0u) << *loop;
    } else {
      EXPECT_EQ(n.count_lines(*start), 1u) << *start;
      EXPECT_GE(n.count_lines(*loop), 2u) << *loop;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tasks, StartupTaskFailure,
                         ::testing::Values(TaskFailure{"NetworkControlBlock", 5, &kStartW, &kLoopW},
                                           TaskFailure{"NetworkStack", 6, &kStartW, &kLoopW},
                                           TaskFailure{"TiltControlBlock", 7, &kStartA, &kLoopA},
                                           TaskFailure{"TiltStack", 8, &kStartA, &kLoopA},
                                           TaskFailure{"LedControlBlock", 9, &kStartL, &kLoopL},
                                           TaskFailure{"LedStack", 10, &kStartL, &kLoopL}),
                         [](const auto &info) { return std::string(info.param.name); });

// Allocations 11 and 12 are the kernel's idle task: without it the scheduler
// does not start and the node stops after its start-up lines.
TEST(StartupSchedulerFailure, StopsAfterTheStartLinesWithNoTaskRunning) {
  vaivel_heap_fail_allocation(11);
  NodeUnderTest n;
  n.run_until(9 * kSec);
  std::vector<std::string> texts;
  for (const auto &l : n.console()) texts.push_back(l.text);
  EXPECT_EQ(texts, kStartLines);
  EXPECT_EQ(n.node().leds().history().size(), 1u) << "no start-up flash";
}

// The tick timer is programmed once the first line (and with it the print
// lock and the kernel's first critical section) is out: LOAD, the SysTick
// priority byte, VAL, CTRL, in this order.
TEST(Startup, ProgramsTheTickTimerAfterTheFirstLine) {
  NodeUnderTest n;
  chip().bus().record(true);
  n.run_until(2500 * kMs);
  constexpr std::uint32_t kLoad = 0xE000E014, kVal = 0xE000E018, kCtrl = 0xE000E010, kShp11 = 0xE000ED23;
  std::vector<std::string> writes;
  bool line_out = false;  // the first line's LF was written to UART3's THR
  for (const Access &a : chip().bus().log()) {
    if (a.write && a.addr == 0x4009C000 && a.value == '\n') line_out = true;
    if (!a.write || (a.addr != kLoad && a.addr != kVal && a.addr != kCtrl && a.addr != kShp11)) continue;
    EXPECT_TRUE(line_out) << a.describe();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08X=%u", a.addr, a.value);
    writes.push_back(buf);
  }
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 4),
            (std::vector<std::string>{"E000E014=99999", "E000ED23=248", "E000E018=0", "E000E010=7"}));
}

// Each task's start and the pace of its passes, with the node at rest. The
// accelerometer's conversions (three per sample) are counted at every
// console line: only the tilt task reads once the calibration is over.
TEST(Startup, EachTaskWaitsAndReadsAsMuchAsItShouldBeforeAndBetweenItsPasses) {
  NodeUnderTest n;
  std::vector<std::uint64_t> samples;  // conversions made when each line was out
  n.node().on_event([&](const NodeEvent &e) {
    if (e.ev == EventKind::Console) samples.push_back(n.node().accelerometer().samples());
  });
  n.run_until(9 * kSec);
  const auto lines = n.console();
  ASSERT_EQ(lines.size(), samples.size());
  auto index_of = [&](const std::string &text) {
    std::size_t i = 0;
    while (i < lines.size() && lines[i].text != text) ++i;
    return i;
  };
  const std::size_t blank = index_of(" "), start_a = index_of(kStartA), first_a = index_of(kLoopA);
  ASSERT_LT(first_a, lines.size());
  ASSERT_LT(start_a, first_a);

  // The rest position: one 500-sample reading between the task's start and
  // its first pass; the flash that follows converts nothing.
  EXPECT_EQ(samples[blank], 3 * 1000u) << "the calibration's 1000 samples";
  EXPECT_EQ(samples[first_a - 1] - samples[blank], 3 * 500u);

  // The network task waits one second before its first pass; the LED task
  // two.
  EXPECT_GE(n.first_line(kLoopW) - n.first_line(kStartW), 1000 * kMs);
  EXPECT_LT(n.first_line(kLoopW) - n.first_line(kStartW), 1010 * kMs);
  EXPECT_GE(n.first_line(kLoopL) - n.first_line(kStartL), 2000 * kMs);

  // Every tilt pass: a 100-sample reading and a 500 ms pause.
  std::vector<std::size_t> passes;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text == kLoopA) passes.push_back(i);
  ASSERT_GE(passes.size(), 6u);
  for (std::size_t k = 1; k < passes.size(); ++k) {
    EXPECT_EQ(samples[passes[k] - 1] - samples[passes[k - 1] - 1], 3 * 100u) << "pass " << k;
    const Time period = lines[passes[k]].t - lines[passes[k - 1]].t;
    EXPECT_GT(period, 500 * kMs) << "pass " << k;
    EXPECT_LT(period, 550 * kMs) << "pass " << k;
  }
}

// Each task's stack is 512 words from the kernel's heap, taken in creation
// order after the task's control block; the idle task's is 80 words.
TEST(Startup, TakesEachTaskStackOf512WordsAndTheIdleStackOf80FromTheHeap) {
  NodeUnderTest n;
  n.run_until(3 * kSec);
#if VAIVEL_KERNEL_FREERTOS
  const std::size_t word = sizeof(portSTACK_TYPE);
#else
  const std::size_t word = VAIVEL_KERNEL_STACK_WORD_BYTES;
#endif
  // Allocations from 0: the print lock, the mutex, the queue and its
  // storage, then control block and stack of each task, the idle task last.
  for (unsigned stack : {5u, 7u, 9u}) EXPECT_EQ(vaivel_heap_allocation_block(stack), vaivel_heap_block_size(512 * word)) << stack;
  EXPECT_EQ(vaivel_heap_allocation_block(11), vaivel_heap_block_size(80 * word));
}

// ---- The kernel's hooks ----
//
// Called on their own, on the virtual chip with the console open: the error
// hooks print their line and stop there; the idle and tick hooks return.

extern "C" {
void vApplicationMallocFailedHook(void);
void vApplicationStackOverflowHook(xTaskHandle *pxTask, signed char *pcTaskName);
void vApplicationIdleHook(void);
void vApplicationTickHook(void);
}

struct HookCase {
  const char *name;
  void (*call)();
  const char *console;  // all that reaches the console
};

void PrintTo(const HookCase &h, std::ostream *os) { *os << h.name; }

class KernelHook : public ::testing::TestWithParam<HookCase> {};

HookCase g_hook;

TEST_P(KernelHook, PrintsItsLineAndStopsOrReturnsAtOnce) {
  g_hook = GetParam();
  std::string console;
  chip().uart(UART_CON).on_tx([&](std::uint8_t b) { console += static_cast<char>(b); });
  const RunResult r = chip().run_code(
      [] {
        SystemInit();
        UART_Init(UART_CON, BR_DBG);
        g_hook.call();
        Print_T_CRLF(UART_CON, "returned");
        for (;;) __WFI();
      },
      1 * kSec);
  EXPECT_EQ(r.reason, StopReason::TimeLimit) << r.where;
  EXPECT_EQ(console, g_hook.console);
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, KernelHook,
    ::testing::Values(HookCase{"MallocFailed", [] { vApplicationMallocFailedHook(); }, "Error de Malloc Failed\r\n"},
                      HookCase{"StackOverflow",
                               [] {
                                 signed char name[] = "Tarea gesti";
                                 vApplicationStackOverflowHook(nullptr, name);
                               },
                               "Error de Stack Overflow\r\n"},
                      HookCase{"Idle", [] { vApplicationIdleHook(); }, "returned\r\n"},
                      HookCase{"Tick", [] { vApplicationTickHook(); }, "returned\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });
