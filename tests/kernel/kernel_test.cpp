// SPDX-License-Identifier: MIT
// The kernel on the virtual chip: scheduling, delays, queues, mutexes, the
// heap and the scheduler's start, observed in virtual time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "chip.h"
#include "kernel_model.h"
#include "lpc17xx.h"
#include "nvic.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

using namespace vaivel::sim;

namespace {

// What the tasks of a test did, with the tick and virtual time of each step.
struct Event {
  std::string what;
  portTickType tick;
  Time t;
};
// Tests compare the whole log with an exact list, so they count on it being empty when they start.
// Nothing in this file clears it.
std::vector<Event> g_log;

void note(const std::string &what) { g_log.push_back({what, xTaskGetTickCount(), chip().now()}); }

// Drops ticks and times, so a comparison with this list checks the order of steps alone; tests
// that care about timing look the events up with find().
std::vector<std::string> whats() {
  std::vector<std::string> w;
  for (const Event &e : g_log) w.push_back(e.what);
  return w;
}

// Gives the first event with that label, or null if the step never happened, so a label used twice
// hides its later event. The pointer goes into g_log and would dangle after another note(); the
// tests call this once the run is over.
const Event *find(const std::string &what) {
  for (const Event &e : g_log) {
    if (e.what == what) return &e;
  }
  return nullptr;
}

// Busy for about `us` microseconds of virtual time, never blocking.
void spin_us(unsigned us) {
  // Multiplying before dividing keeps the rounding loss below one NOP. With a 32-bit unsigned the
  // product wraps above about 4.29 million us; the longest spin here, 5000 us, gives 5,000,000.
  for (unsigned i = 0; i < us * 1000 / kNopNs; ++i) __NOP();
}

// Changes only the pointer type to suit the kernel's signed char names; no characters are copied.
const signed char *name(const char *n) { return reinterpret_cast<const signed char *>(n); }

// Boots the chip's clocks, lets `setup` create the test's tasks, starts the
// scheduler and runs for `duration` of virtual time.
RunResult boot(void (*setup)(), Time duration) {
  // The lambda below captures nothing, so `setup` reaches it through this static. It is assigned
  // on its own line because a static's initializer runs once, and a second boot() would otherwise
  // repeat the first setup.
  static void (*s_setup)() = nullptr;
  s_setup = setup;
  return chip().run_code(
      [] {
        SystemInit();
        s_setup();
        vTaskStartScheduler();
        // Reached only if the scheduler gives up or fails to start. In tests that compare the full
        // list, an unexpected return therefore shows up as an extra event.
        note("scheduler returned");
      },
      duration);
}

// Handles shared between setup and tasks have to be globals or statics, since the task lambdas
// capture nothing.
xQueueHandle g_queue;
xSemaphoreHandle g_mutex;
xTaskHandle g_low, g_mid, g_high;

}  // namespace

// The receiver at priority 3 runs first and blocks on the empty queue, which lets the priority 1
// task start. Its send readies the receiver, and the switch happens inside xQueueSend, so "high
// received 42" is logged before the send has returned.
TEST(Preemption, AQueueSendWakesAHigherPriorityReceiverAtOnce) {
  boot(
      [] {
        g_queue = xQueueCreate(1, sizeof(int));
        xTaskCreate(
            [](void *) {
              int v = 0;
              xQueueReceive(g_queue, &v, portMAX_DELAY);
              note("high received " + std::to_string(v));
              vTaskDelay(portMAX_DELAY);
            },
            name("high"), 128, nullptr, 3, nullptr);
        xTaskCreate(
            [](void *) {
              int v = 42;
              note("low sends");
              xQueueSend(g_queue, &v, 0);
              note("low after send");
              // A task function must not return, so the sender stays busy until the 10 ms are used
              // up.
              for (;;) spin_us(100);
            },
            name("low"), 128, nullptr, 1, nullptr);
      },
      10 * kMs);
  EXPECT_EQ(whats(), (std::vector<std::string>{"low sends", "high received 42", "low after send"}));
  EXPECT_EQ(find("high received 42")->tick, find("low sends")->tick) << "no tick passes before the switch";
}

TEST(Preemption, AMutexGiveWakesTheHigherPriorityWaiterAtOnce) {
  boot(
      [] {
        g_mutex = xSemaphoreCreateMutex();
        xTaskCreate(
            [](void *) {
              xSemaphoreTake(g_mutex, portMAX_DELAY);
              note("low holds");
              vTaskDelay(5);  // lets the high task block on the mutex
              note("low gives");
              xSemaphoreGive(g_mutex);
              note("low after give");
              for (;;) spin_us(100);
            },
            name("low"), 128, nullptr, 1, nullptr);
        xTaskCreate(
            [](void *) {
              // Without this delay the priority 3 task would run first and take the free mutex
              // itself. Sleeping until tick 2 lets the low task take it at tick 0, and the low
              // task then gives it at tick 5 with a waiter in place.
              vTaskDelay(2);
              note("high takes");
              xSemaphoreTake(g_mutex, portMAX_DELAY);
              note("high holds");
              vTaskDelay(portMAX_DELAY);
            },
            name("high"), 128, nullptr, 3, nullptr);
      },
      20 * kMs);
  EXPECT_EQ(whats(), (std::vector<std::string>{"low holds", "high takes", "low gives", "high holds", "low after give"}));
}

TEST(Preemption, ADelayExpiringPreemptsABusyLowerTaskAtItsTick) {
  boot(
      [] {
        xTaskCreate(
            [](void *) {
              note("high sleeps");
              vTaskDelay(5);
              note("high wakes");
              vTaskDelay(portMAX_DELAY);
            },
            name("high"), 128, nullptr, 3, nullptr);
        xTaskCreate(
            [](void *) {
              // This task never blocks or yields, so the high task can get the processor back only
              // through preemption by the tick.
              for (;;) spin_us(50);
            },
            name("low"), 128, nullptr, 1, nullptr);
      },
      20 * kMs);
  const Event *sleep = find("high sleeps");
  const Event *wake = find("high wakes");
  // Stops the test before a missing wake-up is dereferenced below.
  ASSERT_NE(wake, nullptr);
  EXPECT_EQ(wake->tick - sleep->tick, 5u);
  // Five tick periods, less the time from the first task's start to its call.
  EXPECT_NEAR(static_cast<double>(wake->t - sleep->t), 5e6, 20e3);
}

TEST(TimeSlicing, EqualPrioritiesShareInOneMillisecondSlicesAndLowerGetsNothing) {
  static std::vector<std::pair<char, portTickType>> runs;
  boot(
      [] {
        auto busy = [](void *p) {
          const char me = *static_cast<const char *>(p);
          for (;;) {
            // Adds an entry only when the running task changes, so an entry marks the start of a
            // slice and the tick it began at. B at tick 0, A at tick 1 and B at tick 2 give three
            // entries, however often the loop went round.
            if (runs.empty() || runs.back().first != me) runs.push_back({me, xTaskGetTickCount()});
            spin_us(10);
          }
        };
        // The tasks read these through their parameter after the setup lambda has returned, so the
        // letters need static storage. The const_casts below serve the void * parameter; the
        // letters are not written.
        static const char a = 'A', b = 'B', c = 'C';
        xTaskCreate(busy, name("A"), 128, const_cast<char *>(&a), 3, nullptr);
        xTaskCreate(busy, name("B"), 128, const_cast<char *>(&b), 3, nullptr);
        xTaskCreate(busy, name("C"), 128, const_cast<char *>(&c), 2, nullptr);
      },
      20 * kMs);
  // 20 ms hold about twenty one-tick slices; the bound allows for start-up and a cut-off end. It
  // also keeps runs[0] valid.
  ASSERT_GE(runs.size(), 18u);
  // The last created of the top priority starts; then they alternate at every tick.
  EXPECT_EQ(runs[0].first, 'B');
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_NE(runs[i].first, 'C') << "the priority-2 task ran";
    EXPECT_NE(runs[i].first, runs[i - 1].first);
    EXPECT_EQ(runs[i].second, runs[i - 1].second + 1) << "slice " << i << " is not one tick";
  }
}

TEST(Delays, ADelayOf1000TicksLastsOneSecondAndZeroOnlyYields) {
  boot(
      [] {
        xTaskCreate(
            [](void *) {
              note("A start");
              vTaskDelay(0);
              note("A after yield");
              vTaskDelay(1000);
              note("A after delay");
              vTaskDelay(portMAX_DELAY);
            },
            name("A"), 128, nullptr, 3, nullptr);
        xTaskCreate(
            [](void *) {
              note("B start");
              vTaskDelay(portMAX_DELAY);
            },
            name("B"), 128, nullptr, 3, nullptr);
      },
      2 * kSec);
  // B starts (created last); A's zero delay hands the processor on at once.
  EXPECT_EQ(whats(), (std::vector<std::string>{"B start", "A start", "A after yield", "A after delay"}));
  const Event *a = find("A after yield");
  const Event *b = find("A after delay");
  // Both steps fall in one tick: a zero delay lets B run but does not wait for the timer.
  EXPECT_EQ(find("A start")->tick, a->tick);
  EXPECT_EQ(b->tick - a->tick, 1000u);
  // A delay counts tick boundaries, so one begun part way through a tick lasts up to one tick less
  // than its nominal length. The margin of 1e6 ns is that one tick.
  EXPECT_NEAR(static_cast<double>(b->t - a->t), 1e9, 1e6);
}

TEST(Delays, DelayUntilKeepsAFixedPeriod) {
  boot(
      [] {
        xTaskCreate(
            [](void *) {
              // The reference for the first period. vTaskDelayUntil moves it on by 10 at each
              // call, so the wake-ups are ticks 10, 20, 30 and 40. A plain vTaskDelay(10) after
              // 2.5 ms of work would count from tick 2 and wake at 12.
              portTickType last = xTaskGetTickCount();
              for (int i = 0; i < 4; ++i) {
                spin_us(2500);  // work of varying length does not shift the period
                vTaskDelayUntil(&last, 10);
                note("period " + std::to_string(i));
              }
              vTaskDelay(portMAX_DELAY);
            },
            name("P"), 128, nullptr, 2, nullptr);
      },
      100 * kMs);
  ASSERT_EQ(g_log.size(), 4u);
  for (std::size_t i = 0; i < g_log.size(); ++i) EXPECT_EQ(g_log[i].tick, 10 * (i + 1));
}

TEST(Queues, ASecondSendToAFullQueueBlocksForItsTimeoutThenFails) {
  boot(
      [] {
        g_queue = xQueueCreate(1, sizeof(int));
        xTaskCreate(
            [](void *) {
              int v = 1;
              note(xQueueSend(g_queue, &v, 50) == pdPASS ? "first sent" : "first failed");
              // The single slot is still taken and no task receives, so this send waits its full
              // 50 ticks and is then refused.
              const signed portBASE_TYPE r = xQueueSend(g_queue, &v, 50);
              note(r == errQUEUE_FULL ? "second full" : "second sent");
              int out = 0;
              // The measured span covers creating the second queue as well as the receive. 10 us
              // is far below one tick, so a receive that blocked for even one tick would normally
              // exceed it.
              const Time before = chip().now();
              static xQueueHandle empty;
              empty = xQueueCreate(1, sizeof(int));
              const signed portBASE_TYPE e = xQueueReceive(empty, &out, 0);
              note(e == errQUEUE_EMPTY && chip().now() - before < 10 * kUs ? "empty at once" : "receive waited");
              vTaskDelay(portMAX_DELAY);
            },
            name("S"), 128, nullptr, 2, nullptr);
      },
      200 * kMs);
  EXPECT_EQ(whats(), (std::vector<std::string>{"first sent", "second full", "empty at once"}));
  EXPECT_EQ(find("second full")->tick - find("first sent")->tick, 50u);
}

TEST(Queues, TheSlotFreedByAReceiveWakesABlockedSender) {
  boot(
      [] {
        g_queue = xQueueCreate(1, sizeof(int));
        xTaskCreate(
            [](void *) {
              for (int v = 1; v <= 2; ++v) {
                note("send " + std::to_string(v));
                note(xQueueSend(g_queue, &v, 100) == pdPASS ? "sent " + std::to_string(v) : "failed");
              }
              vTaskDelay(portMAX_DELAY);
            },
            name("S"), 128, nullptr, 3, nullptr);
        xTaskCreate(
            [](void *) {
              // The sender fills the slot and blocks on its second send at tick 0. Waking at tick
              // 20 is well inside that send's 100-tick timeout, so the send ends through the freed
              // slot and not by timing out.
              vTaskDelay(20);
              int v = 0;
              xQueueReceive(g_queue, &v, 0);
              note("took " + std::to_string(v));
              vTaskDelay(portMAX_DELAY);
            },
            name("R"), 128, nullptr, 2, nullptr);
      },
      200 * kMs);
  // The woken sender outranks the receiver, so it runs before the receive returns.
  EXPECT_EQ(whats(), (std::vector<std::string>{"send 1", "sent 1", "send 2", "sent 2", "took 1"}));
  EXPECT_EQ(find("sent 2")->tick, 20u);
}

// The low task takes the mutex while the other two sleep. At tick 1 the high task blocks on it and
// lifts the holder from 1 to 3; at tick 2 the middle task becomes ready but is outranked. The give
// after 5 ms drops the holder back to 1 and lets the high task in, and the middle task runs once
// that one sleeps.
TEST(Mutexes, TheLowPriorityHolderRunsAtTheHighPriorityUntilItGives) {
  static unsigned portBASE_TYPE low_prio_while_blocking = 0, low_prio_after_give = 0;
  boot(
      [] {
        g_mutex = xSemaphoreCreateMutex();
        xTaskCreate(
            [](void *) {
              xSemaphoreTake(g_mutex, portMAX_DELAY);
              note("low holds");
              spin_us(5000);  // the high task blocks meanwhile; the middle one must not run
              // Has to be read before the give, which takes the inherited priority away again.
              low_prio_while_blocking = uxTaskPriorityGet(nullptr);
              note("low gives");
              xSemaphoreGive(g_mutex);
              // Missing from the expected list on purpose: after the give the middle task spins at
              // priority 2 for the rest of the run, so this priority 1 task does not get back
              // here.
              note("low after give");
              for (;;) spin_us(100);
            },
            name("low"), 128, nullptr, 1, &g_low);
        xTaskCreate(
            [](void *) {
              vTaskDelay(2);
              note("middle runs");
              for (;;) spin_us(100);
            },
            name("mid"), 128, nullptr, 2, &g_mid);
        xTaskCreate(
            [](void *) {
              vTaskDelay(1);
              note("high takes");
              xSemaphoreTake(g_mutex, portMAX_DELAY);
              note("high holds");
              // Read by the high task because the low one gets no processor time after its give.
              low_prio_after_give = uxTaskPriorityGet(g_low);
              xSemaphoreGive(g_mutex);
              vTaskDelay(portMAX_DELAY);
            },
            name("high"), 128, nullptr, 3, &g_high);
      },
      50 * kMs);
  EXPECT_EQ(whats(),
            (std::vector<std::string>{"low holds", "high takes", "low gives", "high holds", "middle runs"}));
  EXPECT_EQ(low_prio_while_blocking, 3u);
  EXPECT_EQ(low_prio_after_give, 1u);
}

// A nests two takes at tick 0 and sleeps. At tick 1 B is refused both the give and a take without
// waiting, then blocks. A's give at tick 5 lowers the nesting count to one and wakes nobody; the
// give at tick 10 brings it to zero. A outranks B, so "A give 2" is logged before "B takes".
TEST(Mutexes, ARecursiveMutexNestsAndOnlyItsHolderMayGiveIt) {
  static xSemaphoreHandle rec;
  boot(
      [] {
        rec = xSemaphoreCreateRecursiveMutex();
        xTaskCreate(
            [](void *) {
              note(xSemaphoreTakeRecursive(rec, 0) == pdPASS ? "A take 1" : "A take 1 failed");
              note(xSemaphoreTakeRecursive(rec, 0) == pdPASS ? "A take 2" : "A take 2 failed");
              vTaskDelay(5);
              note(xSemaphoreGiveRecursive(rec) == pdPASS ? "A give 1" : "A give 1 failed");
              vTaskDelay(5);
              note(xSemaphoreGiveRecursive(rec) == pdPASS ? "A give 2" : "A give 2 failed");
              vTaskDelay(portMAX_DELAY);
            },
            name("A"), 128, nullptr, 2, nullptr);
        xTaskCreate(
            [](void *) {
              vTaskDelay(1);
              note(xSemaphoreGiveRecursive(rec) == pdFAIL ? "B give refused" : "B gave");
              note(xSemaphoreTakeRecursive(rec, 0) == pdPASS ? "B took early" : "B busy");
              note(xSemaphoreTakeRecursive(rec, portMAX_DELAY) == pdPASS ? "B takes" : "B failed");
              vTaskDelay(portMAX_DELAY);
            },
            name("B"), 128, nullptr, 1, nullptr);
      },
      50 * kMs);
  EXPECT_EQ(whats(), (std::vector<std::string>{"A take 1", "A take 2", "B give refused", "B busy", "A give 1",
                                               "A give 2", "B takes"}));
  ASSERT_NE(find("B takes"), nullptr) << "the outermost give never released the mutex";
  EXPECT_EQ(find("B takes")->tick, 10u) << "only the second give frees it";
}

TEST(Heap, TasksRunOutWhereTheTargetHeapWould) {
#if VAIVEL_KERNEL_FREERTOS
  GTEST_SKIP() << "FreeRTOS built for the host allocates host-sized control blocks (8-byte pointers, "
                  "24-byte heap_2 headers); the target's sizes are checked on the Cortex-M3 build";
#endif
  static std::vector<size_t> free_after;
  static int created = 0;
  chip().run_code(
      [] {
        free_after.push_back(xPortGetFreeHeapSize());
        // The scheduler is never started here, so the empty task bodies do not run and nothing is
        // freed. The loop ends at the first refused creation, and free_after then holds the
        // starting figure plus one for each created task: ten entries for nine tasks.
        while (xTaskCreate([](void *) {}, name("T"), 512, nullptr, 1, nullptr) == pdPASS) {
          ++created;
          free_after.push_back(xPortGetFreeHeapSize());
        }
      },
      10 * kMs);
  // A 512-word task costs its control block (76 + 16 bytes, rounded to 96)
  // and its stack (2048 + 16): 2160 bytes of the 19456.
  const size_t per_task = vaivel_heap_block_size(VAIVEL_KERNEL_TCB_BYTES) + vaivel_heap_block_size(2048);
  EXPECT_EQ(per_task, 2160u);
  EXPECT_EQ(created, 9);
  ASSERT_EQ(free_after.size(), 10u);
  EXPECT_EQ(free_after.front(), 19456u);
  // The ninth stack takes the whole 2080-byte remainder: heap_2 does not
  // split off a rest of 16 bytes, smaller than two block headers.
  EXPECT_EQ(free_after[8], 19456u - 8 * per_task);
  // Eight tasks use 17280 bytes and leave 2176. The ninth control block takes 96 of them, and the
  // remaining 2080 all go to a stack that needs 2064.
  EXPECT_EQ(free_after.back(), 0u);
}

// What holds on either kernel, whatever its object sizes: every task of one
// stack depth costs the same, carved from the one free block, until the rest
// cannot hold another; the refused creation takes nothing.
TEST(Heap, CreationsFailOnlyWhenTheRestCannotHoldAnotherTask) {
  static std::vector<size_t> free_after;
  static signed portBASE_TYPE refused = 0;
  chip().run_code(
      [] {
        free_after.push_back(xPortGetFreeHeapSize());
        for (;;) {
          const signed portBASE_TYPE r = xTaskCreate([](void *) {}, name("T"), 256, nullptr, 1, nullptr);
          // Recorded before the result is checked, so the refused creation has an entry too and
          // the last two entries show the heap on either side of the refusal.
          free_after.push_back(xPortGetFreeHeapSize());
          if (r != pdPASS) {
            refused = r;
            break;
          }
        }
      },
      10 * kMs);
  // The start, two creations and the refusal are the least that the indexing below needs to be
  // meaningful.
  ASSERT_GE(free_after.size(), 4u);
  EXPECT_EQ(free_after.front(), static_cast<size_t>(configTOTAL_HEAP_SIZE));
  EXPECT_EQ(refused, errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY);
  const size_t n = free_after.size();
  EXPECT_EQ(free_after[n - 1], free_after[n - 2]) << "the refused creation kept memory";
  // The first creation sets the measure for the others. With n = 6, entries 1 to 4 follow
  // successful creations and entry 5 the refusal; the loop below compares 1 with 2 and 2 with 3,
  // and leaves out the step from 3 to 4, which is the last task's.
  const size_t per_task = free_after[0] - free_after[1];
  // Stack depth is counted in words, here 256 of four bytes. Costing strictly more than that block
  // shows that the control block comes from the same heap.
  EXPECT_GT(per_task, vaivel_heap_block_size(256 * 4)) << "a task costs its stack and its control block";
  // Every task but possibly the last costs the same; the last may take the
  // whole remainder when too little would be left over to split off.
  for (size_t i = 1; i + 2 < n - 1; ++i) EXPECT_EQ(free_after[i] - free_after[i + 1], per_task) << "task " << i;
  EXPECT_LT(free_after[n - 1], per_task) << "the heap still had room for another task";
}

TEST(Heap, ACreationThatFailsHalfWayGivesItsControlBlockBack) {
  static size_t before = 0, after = 0;
  static signed portBASE_TYPE result = 0;
  chip().run_code(
      [] {
        before = xPortGetFreeHeapSize();
        vaivel_heap_fail_allocation(2);  // the stack, after the control block
        result = xTaskCreate([](void *) {}, name("T"), 512, nullptr, 1, nullptr);
        after = xPortGetFreeHeapSize();
      },
      10 * kMs);
  EXPECT_EQ(result, errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY);
  EXPECT_EQ(before, after);
}

TEST(Scheduler, StartReturnsWhenTheIdleTaskCannotBeCreated) {
  boot(
      [] {
        xTaskCreate([](void *) { note("task ran"); }, name("T"), 128, nullptr, 2, nullptr);
        // Armed after the test's own task exists, so the allocation that fails is the next one,
        // made inside vTaskStartScheduler. Armed earlier, it would hit xTaskCreate instead and the
        // idle task would be created normally.
        vaivel_heap_fail_allocation(1);
      },
      10 * kMs);
  EXPECT_EQ(whats(), (std::vector<std::string>{"scheduler returned"}));
}

TEST(Scheduler, StartingWritesThePortPrioritiesAndTheTickTimer) {
  // Recording has to be on before the boot, as the register writes checked here happen while the
  // scheduler starts.
  chip().bus().record(true);
  boot([] { xTaskCreate([](void *) { vTaskDelay(portMAX_DELAY); }, name("T"), 128, nullptr, 2, nullptr); }, 5 * kMs);
  std::vector<std::string> seq;
  for (const Access &a : chip().bus().log()) {
    // Copied to a string so that the comparison below is by text and not by pointer.
    const std::string b = a.block;
    if (b != "SysTick" && b != "SCB") continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%c %s.%s 0x%X", a.write ? 'W' : 'R', a.block, a.reg, a.value);
    seq.push_back(buf);
    // Six accesses cover the start sequence; later ones to the same blocks are of no interest
    // here.
    if (seq.size() == 6) break;
  }
  // Two read-modify-write steps on one priority word: PendSV has bits 16 to 23 and SysTick bits 24
  // to 31, so 0xF8 appears first as 0xF80000 and then in both bytes. The reload value 0x1869F is
  // 99999, one less than the 100000 clocks of a 1 ms tick at 100 MHz. Control value 7 turns on the
  // counter, its interrupt and the core clock source, and comes last so that the timer starts
  // fully set up.
  EXPECT_EQ(seq, (std::vector<std::string>{"R SCB.SHP8 0x0", "W SCB.SHP8 0xF80000", "R SCB.SHP8 0xF80000",
                                           "W SCB.SHP8 0xF8F80000", "W SysTick.LOAD 0x1869F",
                                           "W SysTick.CTRL 0x7"}));
  EXPECT_EQ(chip().nvic().priority(kExcPendSV), 0xF8);
  EXPECT_EQ(chip().nvic().priority(kExcSysTick), 0xF8);
}

TEST(Scheduler, ATickDueBeforeTheFirstTaskStaysPendingUntilItRuns) {
  static std::uint32_t basepri_during_wait = 0;
  static bool pending_before_start = false;
  // 99 is a count this 10 ms run cannot reach, so a task that never ran cannot pass the checks
  // below.
  static portTickType tick_at_first_instruction = 99, tick_after_first_point = 99;
  chip().run_code(
      [] {
        SystemInit();
        // The kernel's first critical section (creating a mutex) before the
        // scheduler leaves kernel priorities masked.
        xSemaphoreCreateMutex();
        SysTick->LOAD = 99999;
        // Gives SysTick a priority value of 0xF8, numerically above the BASEPRI of 0x28, so its
        // exception is held pending. Left at its reset priority of 0 it would not be masked.
        SCB->SHP[11] = 0xF8;
        // A write to VAL clears the counter, so the first period starts from the full reload
        // value.
        SysTick->VAL = 0;
        SysTick->CTRL = 7;
        spin_us(3500);  // three ticks come due meanwhile
        // Sampled here, before the scheduler starts, because starting the first task lifts the
        // mask and lets the pending tick in.
        basepri_during_wait = __get_BASEPRI();
        pending_before_start = chip().nvic().is_pending(kExcSysTick);
        xTaskCreate(
            [](void *) {
              tick_at_first_instruction = xTaskGetTickCount();
              __NOP();
              tick_after_first_point = xTaskGetTickCount();
              vTaskDelay(portMAX_DELAY);
            },
            name("T"), 128, nullptr, 2, nullptr);
        vTaskStartScheduler();
      },
      10 * kMs);
  EXPECT_EQ(basepri_during_wait, 0x28u);
  EXPECT_TRUE(pending_before_start);
  // Taken once, as soon as the first task is running: the missed ticks of
  // the wait are one pending exception, not three.
  EXPECT_EQ(tick_at_first_instruction, 1u);
  EXPECT_EQ(tick_after_first_point, 1u);
}

namespace {
// One run of a scenario with three tasks sharing a queue and a mutex, in a
// child process (the kernel's state is per process); its event log.
std::string run_child_scenario() {
  int fd[2];
  if (pipe(fd) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // The child only writes, so it closes the read end.
    close(fd[0]);
    boot(
        [] {
          g_queue = xQueueCreate(1, sizeof(int));
          g_mutex = xSemaphoreCreateMutex();
          for (int i = 0; i < 3; ++i) {
            // Static because the tasks read their number through this pointer after the setup
            // lambda has returned.
            static int ids[3] = {0, 1, 2};
            xTaskCreate(
                [](void *p) {
                  const int me = *static_cast<int *>(p);
                  for (int n = 0; n < 20; ++n) {
                    int v = me * 100 + n;
                    xSemaphoreTake(g_mutex, portMAX_DELAY);
                    note("T" + std::to_string(me) + " holds");
                    spin_us(300 + 100 * me);
                    xSemaphoreGive(g_mutex);
                    // The wait equals the task's number, so T0 does not wait at all while T1 and
                    // T2 wait up to one and two ticks. With the uneven spins and delays this mixes
                    // successes, timeouts and contention in one run.
                    if (xQueueSend(g_queue, &v, me) == pdPASS) note("T" + std::to_string(me) + " sent");
                    if (xQueueReceive(g_queue, &v, 2) == pdPASS) note("T" + std::to_string(me) + " got " + std::to_string(v));
                    vTaskDelay(static_cast<portTickType>(me + 1));
                  }
                  vTaskDelay(portMAX_DELAY);
                },
                name("T"), 128, &ids[i], static_cast<unsigned portBASE_TYPE>(1 + i % 2), nullptr);
          }
        },
        200 * kMs);
    std::string out;
    // Includes the virtual time, so two runs with the same order of steps but different timing
    // still compare as different.
    for (const Event &e : g_log) out += e.what + " @" + std::to_string(e.t) + "\n";
    // The log goes out in one write, which may block on a full pipe until the parent reads. A
    // short write ends the child with status 2.
    if (write(fd[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(2);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, so the child does
    // not repeat test output or run the rest of the suite.
    _exit(0);
  }
  // While the parent kept this end open, the read loop would never see end of file and would hang
  // after the child had exited.
  close(fd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd[0]);
  int status = 0;
  // Done after the pipe is drained: waiting first could deadlock with a child blocked on a full
  // pipe. It also reaps the child.
  waitpid(pid, &status, 0);
  return out;
}
}  // namespace

TEST(Determinism, TheSameMultiTaskRunGivesTheSameEventsTwice) {
  const std::string first = run_child_scenario();
  const std::string second = run_child_scenario();
  // Two runs that both failed early would give equal, nearly empty logs; this rules that out.
  EXPECT_GT(first.size(), 1000u);
  EXPECT_EQ(first, second);
}

// ---- Contracts the model enforces (FreeRTOS V7.1.0 itself checks none of
// them with the node's empty configASSERT) ----

namespace {

// What the interrupt handler of a contract case calls.
[[maybe_unused]] void (*g_in_handler)() = nullptr;  // the model's cases alone
// TIMER0 is interrupt 1, and external interrupts follow the 16 system exceptions, which is why a
// halt message below names exception 17.
constexpr int kContractIrq = TIMER0_IRQn;

// A case sets one of the two calls and leaves the other null. The name becomes part of the test's
// name, so it has to be unique and made of letters and digits. halt_says is searched for inside
// the halt message, so a fragment is enough.
struct ContractCase {
  const char *name;
  void (*in_task)();      // called by a task, or null
  void (*in_handler)();   // called by the interrupt handler at 2 ms, or null
  const char *halt_says;  // what the halt names
};

xQueueHandle g_contract_queue;
xSemaphoreHandle g_contract_mutex;

// Valid priorities run from 0 to configMAX_PRIORITIES - 1, which makes the first case the smallest
// value that is refused. The cases reach the queue and mutex through globals that the test fills
// before the scheduler starts.
const ContractCase kContractCases[] = {
    {"PriorityAtTheLimit", [] { xTaskCreate([](void *) {}, name("P"), 128, nullptr, configMAX_PRIORITIES, nullptr); },
     nullptr, "xTaskGenericCreate called against its contract: uxPriority < configMAX_PRIORITIES"},
    {"PrioritySetAboveTheLimit", [] { vTaskPrioritySet(nullptr, configMAX_PRIORITIES + 2); }, nullptr,
     "vTaskPrioritySet called against its contract: uxNewPriority < configMAX_PRIORITIES"},
    {"ReceiveIntoNoBuffer",
     [] {
       // The queue's items are sizeof(int) bytes, so a receive needs somewhere to copy one to,
       // whether or not an item is waiting.
       int *none = nullptr;
       xQueueReceive(g_contract_queue, none, 0);
     },
     nullptr, "xQueueGenericReceive called against its contract: !((pvBuffer) == nullptr"},
    {"SendFromAHandlerWithAWait", nullptr,
     [] {
       int v = 1;
       xQueueSend(g_contract_queue, &v, 10);
     },
     "xQueueGenericSend with a wait of 10 ticks called from an interrupt handler (exception 17)"},
    {"ReceiveFromAHandlerWithoutLimit", nullptr,
     [] {
       int v = 0;
       xQueueReceive(g_contract_queue, &v, portMAX_DELAY);
     },
     "xQueueGenericReceive with a wait of portMAX_DELAY called from an interrupt handler"},
    {"DelayInAHandler", nullptr, [] { vTaskDelay(1); }, "vTaskDelay called from an interrupt handler"},
    {"MutexTakenInAHandler", nullptr, [] { xSemaphoreTake(g_contract_mutex, 0); },
     "xSemaphoreTake of a mutex called from an interrupt handler"},
    {"FromISRWithoutItsFlag", nullptr,
     [] {
       int v = 1;
       xQueueSendFromISR(g_contract_queue, &v, nullptr);
     },
     "xQueueGenericSendFromISR called against its contract: pxHigherPriorityTaskWoken != nullptr"},
};

class Contract : public ::testing::TestWithParam<ContractCase> {};

}  // namespace

TEST_P(Contract, HaltsTheRunNamingTheCall) {
#ifdef VAIVEL_KERNEL_FREERTOS
  GTEST_SKIP() << "the kernel model's own checks; FreeRTOS V7.1.0 with an empty configASSERT makes none";
#else
  // Static because the task lambda below captures nothing and still has to find the current case.
  static const ContractCase *c;
  c = &GetParam();
  g_in_handler = c->in_handler;
  // When it fires, this only marks the interrupt pending; the handler runs once the NVIC has it
  // enabled and nothing masks it. The alarm is a local that has to outlive the boot() call below.
  Alarm irq(chip(), [] { chip().nvic().set_pending(kExcIrq0 + kContractIrq); });
  chip().nvic().set_handler(kExcIrq0 + kContractIrq, [] {
    if (g_in_handler != nullptr) g_in_handler();
  });
  // By 2 ms the scheduler is running and the task has had its turn at tick 1, so a handler case
  // interrupts a live kernel.
  irq.arm_at(2 * kMs);
  const RunResult r = boot(
      [] {
        g_contract_queue = xQueueCreate(2, sizeof(int));
        g_contract_mutex = xSemaphoreCreateMutex();
        // Priority 6 is less urgent than the kernel's mask level (0x28 is level 5 in the upper
        // five bits), so critical sections hold this interrupt off, as is required of a handler
        // that calls the kernel.
        NVIC_SetPriority(static_cast<IRQn_Type>(kContractIrq), 6);
        NVIC_EnableIRQ(static_cast<IRQn_Type>(kContractIrq));
        xTaskCreate(
            [](void *) {
              vTaskDelay(1);
              if (c->in_task != nullptr) {
                c->in_task();
                // Logged only if the forbidden call came back to the task.
                note("went on");
              }
              for (;;) vTaskDelay(portMAX_DELAY);
            },
            name("T"), 128, nullptr, 2, nullptr);
      },
      10 * kMs);
  EXPECT_EQ(r.reason, StopReason::Halted) << r.where;
  EXPECT_NE(r.where.find(c->halt_says), std::string::npos) << r.where;
  // Has weight for the task cases; a handler case never logs this label, and there the halt reason
  // and message are the proof.
  EXPECT_EQ(find("went on"), nullptr) << "the call did not go on as if allowed";
#endif
}

INSTANTIATE_TEST_SUITE_P(Kernel, Contract, ::testing::ValuesIn(kContractCases),
                         [](const ::testing::TestParamInfo<ContractCase> &info) { return std::string(info.param.name); });
