// SPDX-License-Identifier: MIT
// A kernel workout written against the FreeRTOS V7.1.0 API, of the kind the
// kernel's own demo applications run: a controller task takes every area
// of the API in turn (queues, each kind of semaphore, mutex inheritance,
// the alternative API, software timers, calls from a simulated interrupt,
// deletion, suspension, block times, the hooks, the registry, task tags,
// the task list and run-time statistics), with helper tasks, checks each
// result, and ends the scheduler. Built on the kernel model and on FreeRTOS V7.1.0 with the
// configuration in workout/FreeRTOSConfig.h.
//
// Prints each step with its tick and virtual time, one a line, then every
// failed check ("FAIL ...") and a last line "checks: N passed, M failed".
// workout_test runs it and, on the real kernel's build, requires the two
// kernels' outputs to be the same line for line.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "FreeRTOS.h"
#include "chip.h"
#include "kernel_model.h"
#include "lpc17xx.h"
#include "nvic.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"
#include "timers.h"

using namespace vaivel::sim;

namespace {

// Everything the tasks print collects here in memory and reaches stdout only in main, once
// run_code has returned.
std::string g_log;
int g_passed = 0;
// One line for each failed check. main counts the newlines to get the number of failures, so a
// check's text must not contain a newline of its own.
std::string g_failed;

// Stamps the line with both the kernel's tick and the chip's virtual time, so two runs give equal
// output only if their scheduling and timing agree too.
void note(const std::string &what) {
  g_log += what + " tick " + std::to_string(xTaskGetTickCount()) + " t " + std::to_string(chip().now()) + "\n";
}

void check(bool ok, const std::string &what) {
  if (ok) {
    ++g_passed;
  } else {
    g_failed += "FAIL " + what + "\n";
  }
}

// Both sides go through long long, so signed kernel results, unsigned counts and tick differences
// compare by value, without the usual signed/unsigned conversions. Evaluate an expression with
// side effects in the argument only, since the kernel call there runs exactly once.
template <typename A, typename B>
void check_eq(const A &got, const B &want, const std::string &what) {
  check(static_cast<long long>(got) == static_cast<long long>(want),
        what + ": got " + std::to_string(static_cast<long long>(got)) + ", want " +
            std::to_string(static_cast<long long>(want)));
}

// Burns virtual time by executing NOPs, with the count rounded down to whole ones. Unlike
// vTaskDelay the caller stays ready throughout, so tasks of lower priority get no turn. The
// product us * 1000 is unsigned and would wrap a little above 4.29 million; callers pass 3500 at
// most.
void spin_us(unsigned us) {
  for (unsigned i = 0; i < us * 1000 / kNopNs; ++i) __NOP();
}

const signed char *name(const char *n) { return reinterpret_cast<const signed char *>(n); }

portTickType now() { return xTaskGetTickCount(); }

// ---- Hooks ----

volatile unsigned long g_ticks_hooked = 0;
volatile unsigned long g_idle_hooked = 0;
volatile int g_malloc_failed = 0;
volatile int g_overflows = 0;
// The task named by the last overflow report, compared with the handle of the tiny task in
// phase_hooks.
xTaskHandle g_overflowed = nullptr;

// ---- The simulated interrupt (TIMER0's line, at a priority the kernel may
// be called from) and what it does on each of its runs ----

constexpr int kIrq = TIMER0_IRQn;
// Selects the one kernel call that the next run of simulated_interrupt makes. The value stays in
// place after the run, so each raise_interrupt_in sets it anew.
enum class IsrJob {
  None,
  SendQueue,
  SendQueueFront,
  GiveSemaphore,
  ResumeTask,
  ReceiveQueue,
  StartTimer,
  StopTimer,
  ChangeTimerPeriod,
  ResetTimer,
  Query
};
volatile IsrJob g_isr_job = IsrJob::None;
xQueueHandle g_isr_queue;
xSemaphoreHandle g_isr_semaphore;
xTaskHandle g_isr_resumed;
xTimerHandle g_isr_timer;
// The value -1 is neither pdTRUE nor pdFALSE. raise_interrupt_in puts it back before each
// interrupt, so a check on this variable fails if the interrupt did not run before the controller
// woke.
volatile long g_isr_woken = -1;
// Not reset between interrupts: ResumeTask and Query leave the result of an earlier job here, so
// it is checked only after jobs that write it.
volatile long g_isr_result = -1;
volatile long g_isr_received = -1;
volatile unsigned long g_isr_tick = 0;
volatile long g_isr_waiting = -1, g_isr_full = -1, g_isr_empty = -1;
volatile portTickType g_isr_new_period = 0;

// Runs one job and leaves its results in the g_isr_ variables for the controller to check after
// its sleep. woken has to start as pdFALSE, because the FromISR calls only ever set it to pdTRUE
// when they ready a task above the interrupted one.
void simulated_interrupt() {
  signed portBASE_TYPE woken = pdFALSE;
  g_isr_tick = xTaskGetTickCountFromISR();
  switch (g_isr_job) {
    case IsrJob::SendQueue: {
      const int v = 77;
      g_isr_result = xQueueSendToBackFromISR(g_isr_queue, &v, &woken);
      break;
    }
    case IsrJob::SendQueueFront: {
      const int v = 78;
      g_isr_result = xQueueSendToFrontFromISR(g_isr_queue, &v, &woken);
      break;
    }
    case IsrJob::GiveSemaphore: g_isr_result = xSemaphoreGiveFromISR(g_isr_semaphore, &woken); break;
    // This call has no woken parameter; its return value itself says whether a switch is needed,
    // so it goes to woken and not to g_isr_result.
    case IsrJob::ResumeTask: woken = xTaskResumeFromISR(g_isr_resumed); break;
    case IsrJob::ReceiveQueue: {
      int v = 0;
      g_isr_result = xQueueReceiveFromISR(g_isr_queue, &v, &woken);
      g_isr_received = v;
      break;
    }
    case IsrJob::StartTimer: g_isr_result = xTimerStartFromISR(g_isr_timer, &woken); break;
    case IsrJob::StopTimer: g_isr_result = xTimerStopFromISR(g_isr_timer, &woken); break;
    case IsrJob::ChangeTimerPeriod:
      g_isr_result = xTimerChangePeriodFromISR(g_isr_timer, g_isr_new_period, &woken);
      break;
    case IsrJob::ResetTimer: g_isr_result = xTimerResetFromISR(g_isr_timer, &woken); break;
    // Pure queries ready no task, so woken stays pdFALSE.
    case IsrJob::Query:
      g_isr_waiting = static_cast<long>(uxQueueMessagesWaitingFromISR(g_isr_queue));
      g_isr_full = xQueueIsQueueFullFromISR(g_isr_queue);
      g_isr_empty = xQueueIsQueueEmptyFromISR(g_isr_queue);
      break;
    case IsrJob::None: break;
  }
  g_isr_woken = woken;
  // Comes last, when all results are stored: with woken set it requests a context switch, and the
  // woken task runs as soon as the interrupt returns, instead of at the next tick.
  portEND_SWITCHING_ISR(woken);
}

// A device event in `delay` of virtual time raises the interrupt.
Alarm *g_irq_timer = nullptr;
// The job and the cleared flag are written before the alarm is armed, since the handler reads them
// when it fires. There is a single job slot and a single alarm, so the caller has to sleep past
// the delay before raising the next interrupt. main must have set g_irq_timer first.
void raise_interrupt_in(Time delay, IsrJob job) {
  g_isr_job = job;
  g_isr_woken = -1;
  g_irq_timer->arm_in(delay);
}

// ---- Helpers of the phases ----

xQueueHandle g_queue;
xSemaphoreHandle g_mutex, g_recursive, g_binary, g_counting;
xTaskHandle g_controller;
// Set to 1 by mutex_low once it owns the mutex, which phase_mutex_inheritance checks before it
// tries to take the mutex itself.
volatile int g_step = 0;
volatile unsigned long g_helper_priority = 0;

// Runs at priority 3, below the controller at 4, so it advances only while the controller blocks.
// Its first three sends use a block time of 0 and just fill the queue, leaving the order 0, 1, 2.
void queue_sender(void *) {
  // One variable serves all four sends because a queue copies the item at the send.
  int v = 1;
  xQueueSendToBack(g_queue, &v, 0);
  v = 2;
  xQueueSendToBack(g_queue, &v, 0);
  v = 0;
  xQueueSendToFront(g_queue, &v, 0);
  note("sender posted 1 2 and 0 in front");
  // The queue (3 long) is full: this one waits until the receiver takes.
  v = 3;
  // Waits up to 50 ticks for room. The 3 goes in when the controller, having emptied the queue,
  // blocks in its fourth receive; that send wakes the controller, so the note below is written
  // only at the controller's next delay.
  const signed portBASE_TYPE r = xQueueSend(g_queue, &v, 50);
  note(std::string("sender posted 3: ") + (r == pdPASS ? "pass" : "full"));
  vTaskDelete(nullptr);
}

// The holder in the inheritance phase, created at priority 1. While the controller waits for the
// mutex at 4, this task runs at 4 and records that in g_helper_priority; the give takes it back to
// 1 and hands the processor to the controller. Its last note therefore appears only when the
// controller sleeps again.
void mutex_low(void *) {
  xSemaphoreTake(g_mutex, portMAX_DELAY);
  note("low holds the mutex");
  g_step = 1;
  // 3.5 ticks of work outlast the controller's one-tick delay, so the mutex is still held when the
  // controller asks for it.
  spin_us(3500);  // the high task blocks on the mutex meanwhile
  g_helper_priority = uxTaskPriorityGet(nullptr);
  note("low gives at priority " + std::to_string(g_helper_priority));
  xSemaphoreGive(g_mutex);
  note("low after giving, priority " + std::to_string(uxTaskPriorityGet(nullptr)));
  vTaskDelete(nullptr);
}

// Competes for a mutex that the controller holds three deep. The first take expires after 4 ticks,
// inside the controller's delay of 6. The second has no time limit and succeeds only after the
// controller's third give.
void recursive_other(void *) {
  const portTickType before = now();
  const portBASE_TYPE first = xSemaphoreTakeRecursive(g_recursive, 4);
  note(std::string("other's first try: ") + (first == pdPASS ? "taken" : "timed out") + " after " +
       std::to_string(now() - before));
  check_eq(first, pdFAIL, "a recursive mutex held by another task is not taken");
  check_eq(now() - before, 4, "the take waits its 4 ticks");
  // The failed take left the controller as the holder, so this give must be refused and must not
  // lower the nesting count.
  check_eq(xSemaphoreGiveRecursive(g_recursive), pdFAIL, "only the holder gives a recursive mutex");
  const portBASE_TYPE second = xSemaphoreTakeRecursive(g_recursive, portMAX_DELAY);
  note(std::string("other's second try: ") + (second == pdPASS ? "taken" : "failed"));
  xSemaphoreGiveRecursive(g_recursive);
  vTaskDelete(nullptr);
}

// Never returns, as a FreeRTOS task must not; phase_interrupts deletes it through its handle. The
// same holds for queue_waiter and suspended_helper.
void binary_waiter(void *) {
  for (;;) {
    if (xSemaphoreTake(g_isr_semaphore, portMAX_DELAY) == pdPASS) note("waiter took the semaphore given by the ISR");
  }
}

void queue_waiter(void *) {
  for (;;) {
    int v = 0;
    if (xQueueReceive(g_isr_queue, &v, portMAX_DELAY) == pdPASS) note("waiter received " + std::to_string(v));
  }
}

// Suspends itself after each note, so every resume shows up as exactly one more "helper runs" in
// the log.
void suspended_helper(void *) {
  for (;;) {
    note("helper runs");
    vTaskSuspend(nullptr);
  }
}

void short_lived(void *) {
  note("short-lived task runs and deletes itself");
  vTaskDelete(nullptr);
}

void tiny_stack(void *) {
  note("tiny task runs");
  // The delay forces a switch away from this task, and the kernel checks a task's stack at such a
  // switch.
  vTaskDelay(1);
  vTaskDelete(nullptr);
}

// Works for three rounds of 1.5 ms, 4.5 ms in all, without ever blocking, so a task of lower
// priority cannot get in between the rounds. The parameter is the name to log.
void busy_equal(void *p) {
  const char *who = static_cast<const char *>(p);
  for (int i = 0; i < 3; ++i) {
    note(std::string(who) + " busy");
    spin_us(1500);
  }
  vTaskDelete(nullptr);
}

// Returns its parameter plus one, so 41 gives 42 and shows that both the argument and the result
// pass through the kernel's hook call.
portBASE_TYPE tag_hook(void *p) { return static_cast<portBASE_TYPE>(reinterpret_cast<long>(p) + 1); }

// ---- Timers ----

int g_one_shot = 0, g_auto = 0, g_isr_fired = 0;
portTickType g_auto_ticks[8];
portTickType g_one_shot_tick = 0;

// Shared by all the timers, which are told apart by a small integer carried in the ID pointer: 1
// for a one-shot, 2 for an auto-reload, anything else for the one started by the interrupt. It
// runs in the timer service task, so it must not block: that would hold up the other timers and
// their commands.
void timer_callback(xTimerHandle t) {
  const long id = reinterpret_cast<long>(pvTimerGetTimerID(t));
  if (id == 1) {
    ++g_one_shot;
    g_one_shot_tick = now();
    note("one-shot timer fired");
  } else if (id == 2) {
    // Only the first 8 firings have a slot, but the count goes on, so the number of firings stays
    // right even past the end of the array.
    if (g_auto < 8) g_auto_ticks[g_auto] = now();
    ++g_auto;
    note("auto-reload timer fired");
  } else {
    ++g_isr_fired;
    note("timer started by the ISR fired");
  }
}

// ---- The phases ----

void phase_queues() {
  g_queue = xQueueCreate(3, sizeof(int));
  vQueueAddToRegistry(g_queue, const_cast<signed char *>(name("workq")));
  check(vaivel_queue_registry_name(g_queue) != nullptr && std::strcmp(vaivel_queue_registry_name(g_queue), "workq") == 0,
        "the registry names the queue");
  int v = -1;
  // The tick is read just before each call. The controller has the top priority, so it runs on the
  // very tick its timeout ends and the difference can be checked exactly.
  portTickType before = now();
  check_eq(xQueueReceive(g_queue, &v, 0), errQUEUE_EMPTY, "a polled receive from an empty queue fails");
  check_eq(now() - before, 0, "at once");
  before = now();
  check_eq(xQueueReceive(g_queue, &v, 5), errQUEUE_EMPTY, "a receive with 5 ticks times out");
  check_eq(now() - before, 5, "after exactly 5 ticks");
  note("receive timed out");

  // At priority 3 the sender does not preempt the controller here; it starts in the delay on the
  // next line.
  xTaskCreate(queue_sender, name("sender"), 128, nullptr, 3, nullptr);
  vTaskDelay(1);
  // The sender ran meanwhile and now waits for room.
  check_eq(uxQueueMessagesWaiting(g_queue), 3, "three items wait");
  check_eq(xQueuePeek(g_queue, &v, 0), pdPASS, "peek");
  check_eq(v, 0, "the item sent to the front comes first");
  check_eq(uxQueueMessagesWaiting(g_queue), 3, "a peek leaves the item");
  int order[4] = {-1, -1, -1, -1};
  // The first receive takes 0 and makes room, which readies the sender, but at priority 3 it
  // cannot run yet. 1 and 2 follow at once. The fourth receive finds the queue empty and blocks,
  // the sender then posts its 3, and the order is 0, 1, 2, 3.
  for (int &o : order) xQueueReceive(g_queue, &o, 10);
  note("received " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) +
       std::to_string(order[3]));
  check(order[0] == 0 && order[1] == 1 && order[2] == 2 && order[3] == 3, "front then back order, 0 1 2 3");
  vTaskDelay(2);  // the sender's memory goes back to the heap
  vQueueDelete(g_queue);
  check(vaivel_queue_registry_name(g_queue) == nullptr, "a deleted queue leaves the registry");
}

void phase_alternative_api() {
  // A length of one makes the queue full after a single send, so the second send has to time out.
  xQueueHandle q = xQueueCreate(1, sizeof(int));
  int v = 5;
  check_eq(xQueueAltSendToBack(q, &v, 0), pdPASS, "alternative send");
  portTickType before = now();
  check_eq(xQueueAltSendToFront(q, &v, 3), errQUEUE_FULL, "alternative send to a full queue times out");
  check_eq(now() - before, 3, "after its 3 ticks");
  // Cleared so that the 5 checked below has to come out of the queue.
  v = 0;
  check_eq(xQueueAltPeek(q, &v, 0), pdPASS, "alternative peek");
  check_eq(xQueueAltReceive(q, &v, 0), pdPASS, "alternative receive");
  check_eq(v, 5, "the item");
  before = now();
  check_eq(xQueueAltReceive(q, &v, 2), errQUEUE_EMPTY, "alternative receive times out");
  check_eq(now() - before, 2, "after its 2 ticks");
  vQueueDelete(q);
  xSemaphoreHandle s;
  // A macro that assigns the handle to its argument. The semaphore starts out given, which is why
  // the take comes before the give.
  vSemaphoreCreateBinary(s);
  check_eq(xSemaphoreAltTake(s, 0), pdPASS, "alternative take");
  check_eq(xSemaphoreAltGive(s), pdPASS, "alternative give");
  vSemaphoreDelete(s);
  note("alternative API done");
}

void phase_semaphores() {
  vSemaphoreCreateBinary(g_binary);
  check(g_binary != nullptr, "a binary semaphore");
  check_eq(xSemaphoreTake(g_binary, 0), pdPASS, "a new binary semaphore is given");
  check_eq(xSemaphoreTake(g_binary, 0), pdFAIL, "and taken once only");
  check_eq(xSemaphoreGive(g_binary), pdPASS, "give");
  // The semaphore is a queue of length one underneath, so a second give without a take finds it
  // full and fails instead of waiting.
  check_eq(xSemaphoreGive(g_binary), pdFAIL, "a binary semaphore holds one give");
  g_counting = xSemaphoreCreateCounting(3, 1);
  // Semaphores are queues without data, so the message count of the handle is the semaphore's
  // count: 1 here, then 0 after the take and 3 after the gives.
  check_eq(uxQueueMessagesWaiting(g_counting), 1, "the counting semaphore starts at its initial count");
  check_eq(xSemaphoreTake(g_counting, 0), pdPASS, "take the one");
  check_eq(xSemaphoreTake(g_counting, 0), pdFAIL, "none left");
  for (int i = 0; i < 3; ++i) check_eq(xSemaphoreGive(g_counting), pdPASS, "give up to the maximum");
  check_eq(xSemaphoreGive(g_counting), pdFAIL, "no give beyond the maximum");
  check_eq(uxQueueMessagesWaiting(g_counting), 3, "count 3");
  note("semaphores done");
}

void phase_mutex_inheritance() {
  g_mutex = xSemaphoreCreateMutex();
  g_step = 0;
  xTaskHandle low;
  // At 2 the controller still runs above the low task, which therefore gets the processor only in
  // the delay below.
  vTaskPrioritySet(nullptr, 2);
  xTaskCreate(mutex_low, name("low"), 128, nullptr, 1, &low);
  // The controller, now at 2, lets the low task take the mutex.
  vTaskDelay(1);
  check_eq(g_step, 1, "the low task holds the mutex");
  // Raised only once the low task holds the mutex, so that the wait below starts from priority 4
  // and there is a difference from 1 to inherit.
  vTaskPrioritySet(nullptr, 4);
  note("controller takes the held mutex");
  // Blocking here lends priority 4 to the holder. About 2.5 ms of its spin are left, well within
  // the 20 ticks.
  const portBASE_TYPE r = xSemaphoreTake(g_mutex, 20);
  note("controller holds the mutex");
  check_eq(r, pdPASS, "the mutex comes back to the waiter");
  check_eq(g_helper_priority, 4, "the holder ran at the waiter's priority");
  xSemaphoreGive(g_mutex);
  // Lets the low task, back at priority 1, write its last note and delete itself.
  vTaskDelay(1);
}

void phase_recursive_mutex() {
  g_recursive = xSemaphoreCreateRecursiveMutex();
  // Each nested take needs its own give, so the mutex becomes free only at the third
  // xSemaphoreGiveRecursive below.
  for (int i = 0; i < 3; ++i) check_eq(xSemaphoreTakeRecursive(g_recursive, 0), pdPASS, "nested take");
  xTaskCreate(recursive_other, name("other"), 128, nullptr, 3, nullptr);
  vTaskDelay(6);  // the other task tries and times out
  xSemaphoreGiveRecursive(g_recursive);
  xSemaphoreGiveRecursive(g_recursive);
  note("two of three given back");
  // Frees the mutex and readies the other task, but that one is at 3 and the controller at 4, so
  // "all given back" is logged before "other's second try".
  xSemaphoreGiveRecursive(g_recursive);
  note("all given back");
  vTaskDelay(2);
}

void phase_interrupts() {
  g_isr_queue = xQueueCreate(2, sizeof(int));
  vSemaphoreCreateBinary(g_isr_semaphore);
  // A new binary semaphore is already given. Without this take the waiter would get it at once,
  // with no interrupt involved.
  xSemaphoreTake(g_isr_semaphore, 0);
  xTaskHandle waiter_s, waiter_q;
  xTaskCreate(binary_waiter, name("semwait"), 128, nullptr, 3, &waiter_s);
  xTaskCreate(queue_waiter, name("qwait"), 128, nullptr, 3, &waiter_q);
  // Lowering the priority lets both waiters run up to their blocking calls before the first
  // interrupt is raised.
  vTaskPrioritySet(nullptr, 2);  // below the waiters

  // 2.5 ms falls inside the 4-tick sleep, so the idle task is the one interrupted and waking the
  // waiter at priority 3 must report pdTRUE.
  raise_interrupt_in(2500 * kUs, IsrJob::GiveSemaphore);
  vTaskDelay(4);
  check_eq(g_isr_result, pdPASS, "give from the ISR");
  check_eq(g_isr_woken, pdTRUE, "it woke a task of higher priority than the interrupted one");

  raise_interrupt_in(1500 * kUs, IsrJob::SendQueue);
  vTaskDelay(3);
  check_eq(g_isr_result, pdPASS, "send from the ISR");
  check_eq(g_isr_woken, pdTRUE, "it woke the receiver");

  // Without a waiter the ISR sends fill the queue.
  vTaskSuspend(waiter_q);
  check_eq(xTaskIsTaskSuspended(waiter_q), pdTRUE, "the suspended waiter is suspended");
  // The queue holds two items, so the first two sends fit and the third fails. Only the result of
  // the third is left for the check after the loop.
  for (int i = 0; i < 3; ++i) {
    raise_interrupt_in(500 * kUs, IsrJob::SendQueue);
    // The controller has just woken on a tick, so an interrupt 500 us later falls before the next
    // tick, on which this delay ends.
    vTaskDelay(1);
    check_eq(g_isr_woken, pdFALSE, "nobody to wake");
  }
  check_eq(g_isr_result, errQUEUE_FULL, "the third send finds the queue full");
  raise_interrupt_in(500 * kUs, IsrJob::Query);
  vTaskDelay(1);
  check_eq(g_isr_waiting, 2, "two items, counted from the ISR");
  check_eq(g_isr_full, pdTRUE, "full, from the ISR");
  check_eq(g_isr_empty, pdFALSE, "not empty, from the ISR");
  raise_interrupt_in(500 * kUs, IsrJob::SendQueueFront);
  vTaskDelay(1);
  check_eq(g_isr_result, errQUEUE_FULL, "a send to the front of a full queue from the ISR fails");
  raise_interrupt_in(500 * kUs, IsrJob::ReceiveQueue);
  vTaskDelay(1);
  check_eq(g_isr_result, pdPASS, "receive from the ISR");
  check_eq(g_isr_received, 77, "the item sent by the ISR");
  // The interrupt ran half a tick before the wake-up, so it read a count one lower than the
  // present one.
  check_eq(g_isr_tick, now() - 1, "the tick count read from the ISR");
  // One 77 is left; 78 goes in front of it.
  raise_interrupt_in(500 * kUs, IsrJob::SendQueueFront);
  vTaskDelay(1);
  check_eq(g_isr_result, pdPASS, "send to the front from the ISR");
  check_eq(g_isr_woken, pdFALSE, "nobody to wake");
  raise_interrupt_in(500 * kUs, IsrJob::ReceiveQueue);
  vTaskDelay(1);
  check_eq(g_isr_received, 78, "the item sent to the front comes out first");
  check_eq(uxQueueMessagesWaiting(g_isr_queue), 1, "the 77 behind it waits");
  // The waiter at 3 preempts the controller at 2, resumes its receive and takes the 77 that is
  // left, so the queue is empty again.
  vTaskResume(waiter_q);
  vTaskDelay(1);

  // A task resumed from the ISR.
  xTaskCreate(suspended_helper, name("helper"), 128, nullptr, 3, &g_isr_resumed);
  check_eq(xTaskIsTaskSuspended(g_isr_resumed), pdTRUE, "the helper suspended itself");
  raise_interrupt_in(700 * kUs, IsrJob::ResumeTask);
  vTaskDelay(2);
  check_eq(g_isr_woken, pdTRUE, "resuming a higher-priority task asks for a switch");
  // The tasks go before the queue and the semaphore, because the two waiters are blocked on these
  // and their entries in the waiting lists must not outlive them.
  vTaskDelete(g_isr_resumed);
  vTaskDelete(waiter_s);
  vTaskDelete(waiter_q);
  vTaskPrioritySet(nullptr, 4);
  // Two idle ticks let the idle task free the deleted tasks' stacks and control blocks.
  vTaskDelay(2);
  vQueueDelete(g_isr_queue);
  vSemaphoreDelete(g_isr_semaphore);
  note("interrupts done");
}

void phase_timers() {
  check(xTimerGetTimerDaemonTaskHandle() != nullptr, "the timer service task exists");
  xTimerHandle one = xTimerCreate(name("one"), 10, pdFALSE, reinterpret_cast<void *>(1), timer_callback);
  xTimerHandle rep = xTimerCreate(name("rep"), 7, pdTRUE, reinterpret_cast<void *>(2), timer_callback);
  g_isr_timer = xTimerCreate(name("isr"), 3, pdFALSE, reinterpret_cast<void *>(3), timer_callback);
  check_eq(xTimerIsTimerActive(one), pdFALSE, "a new timer is dormant");
  // Taken before the start commands, which carry the tick of the call. Expiries count from that
  // tick and not from when the service task handles the command.
  const portTickType start = now();
  check_eq(xTimerStart(one, 0), pdPASS, "start the one-shot");
  check_eq(xTimerStart(rep, 0), pdPASS, "start the auto-reload");
  // The controller (4) runs above the timer service (3): the commands wait
  // in the timer queue until it blocks.
  vTaskDelay(1);
  check_eq(xTimerIsTimerActive(one), pdTRUE, "a started timer is active");
  // This makes 26 ticks since the start: the one-shot has fired at 10, the auto-reload at 7, 14
  // and 21, and its next expiry at 28 is still ahead.
  vTaskDelay(25);
  check_eq(g_one_shot, 1, "the one-shot fired once");
  check_eq(g_one_shot_tick - start, 10, "10 ticks after its start");
  check_eq(xTimerIsTimerActive(one), pdFALSE, "and went dormant");
  check_eq(g_auto, 3, "the auto-reload fired at 7, 14 and 21");
  if (g_auto >= 3) {
    check_eq(g_auto_ticks[0] - start, 7, "first period");
    check_eq(g_auto_ticks[2] - start, 21, "third period");
  }
  // Sent at tick 26 after the start, the change replaces the expiry at 28 with 29, 32 and 35. The
  // sleep ends at 36, so the count goes from 3 to 6.
  check_eq(xTimerChangePeriod(rep, 3, 0), pdPASS, "change the period");
  vTaskDelay(10);
  check_eq(g_auto, 6, "three more at the new period of 3 ticks");
  check_eq(xTimerStop(rep, 0), pdPASS, "stop");
  vTaskDelay(10);
  check_eq(g_auto, 6, "a stopped timer does not fire");
  // A reset restarts the one-shot's period from the reset.
  xTimerStart(one, 0);
  vTaskDelay(6);
  // Six ticks into the period of 10, the reset moves the expiry from 10 to 16. The check at 12
  // must still see one firing and the one at 18 must see two.
  xTimerReset(one, 0);
  vTaskDelay(6);
  check_eq(g_one_shot, 1, "reset pushed the expiry on");
  vTaskDelay(6);
  check_eq(g_one_shot, 2, "fired 10 ticks after the reset");
  raise_interrupt_in(300 * kUs, IsrJob::StartTimer);
  vTaskDelay(6);
  check_eq(g_isr_result, pdPASS, "a timer started from the ISR");
  check_eq(g_isr_fired, 1, "fires");
  // Commands beyond the queue's four wait, then give up.
  for (int i = 0; i < 4; ++i) xTimerStop(rep, 0);
  // The controller has not blocked since the first of these stops, so the service task could not
  // take any command off the queue, and with a block time of 0 the fifth fails at once.
  check_eq(xTimerStop(rep, 0), pdFAIL, "a fifth command finds the timer queue full");
  // The queue is still full, so this needs its block time: waiting lets the service task drain the
  // stops and make room.
  xTimerDelete(one, 10);
  xTimerDelete(rep, 10);
  xTimerDelete(g_isr_timer, 10);
  vTaskDelay(2);
  note("timers done");
}

// The other FromISR forms of the timer API, each command sent by the
// interrupt while the controller sleeps (so the interrupted task is the
// idle task and the timer service task, above it, is woken).
void phase_timers_from_isr() {
  // Restarts both the count and the slots of g_auto_ticks, since the new timer uses ID 2 again and
  // the checks below index from 0.
  g_auto = 0;
  xTimerHandle rep = xTimerCreate(name("isr-rep"), 4, pdTRUE, reinterpret_cast<void *>(2), timer_callback);
  g_isr_timer = rep;
  raise_interrupt_in(300 * kUs, IsrJob::StartTimer);
  // With the interrupt at tick T, the timer fires at T+4 and T+8; the sleep ends at T+9, before
  // T+12.
  vTaskDelay(9);
  check_eq(g_isr_result, pdPASS, "an auto-reload timer started from the ISR");
  check_eq(g_isr_woken, pdTRUE, "the command woke the timer service task");
  check_eq(g_auto, 2, "it fired twice in 9 ticks at a period of 4");
  if (g_auto >= 2) {
    check_eq(g_auto_ticks[0] - g_isr_tick, 4, "4 ticks after the ISR's tick");
    check_eq(g_auto_ticks[1] - g_isr_tick, 8, "and 8");
  }

  g_isr_new_period = 2;
  raise_interrupt_in(300 * kUs, IsrJob::ChangeTimerPeriod);
  // The change is made at T+9, so the timer fires at T+11 and T+13, and the sleep ends at T+14.
  // The stop below comes 0.3 ms into that tick, ahead of the expiry at T+15.
  vTaskDelay(5);
  check_eq(g_isr_result, pdPASS, "the period changed from the ISR");
  check_eq(g_isr_woken, pdTRUE, "the command woke the timer service task");
  check_eq(g_auto, 4, "two more at the new period of 2 ticks");
  if (g_auto >= 4) check_eq(g_auto_ticks[2] - g_isr_tick, 2, "counted from the change");

  raise_interrupt_in(300 * kUs, IsrJob::StopTimer);
  vTaskDelay(6);
  check_eq(g_isr_result, pdPASS, "stop from the ISR");
  check_eq(g_auto, 4, "a timer stopped from the ISR does not fire");
  check_eq(xTimerIsTimerActive(rep), pdFALSE, "and is dormant");

  // A reset from the ISR pushes a one-shot's expiry on.
  g_one_shot = 0;
  xTimerHandle one = xTimerCreate(name("isr-one"), 5, pdFALSE, reinterpret_cast<void *>(1), timer_callback);
  g_isr_timer = one;
  xTimerStart(one, 0);
  vTaskDelay(3);
  raise_interrupt_in(300 * kUs, IsrJob::ResetTimer);
  // Started at tick U and reset at U+3, the one-shot now expires at U+8. This sleep ends at U+7,
  // past the first expiry at U+5, and the next one at U+10.
  vTaskDelay(4);
  check_eq(g_isr_result, pdPASS, "reset from the ISR");
  check_eq(g_one_shot, 0, "not yet at its first expiry");
  vTaskDelay(3);
  check_eq(g_one_shot, 1, "fired once");
  check_eq(g_one_shot_tick - g_isr_tick, 5, "5 ticks after the reset");
  // A reset from the ISR starts a dormant timer.
  raise_interrupt_in(300 * kUs, IsrJob::ResetTimer);
  vTaskDelay(7);
  check_eq(g_one_shot, 2, "a dormant timer reset from the ISR fires");
  check_eq(g_one_shot_tick - g_isr_tick, 5, "its period after the reset");
  xTimerDelete(rep, 10);
  xTimerDelete(one, 10);
  vTaskDelay(2);
  note("timers from the ISR done");
}

void phase_tasks() {
  // Dynamic priorities.
  xTaskHandle a, b;
  xTaskCreate(busy_equal, name("equal-a"), 128, const_cast<char *>("a"), 1, &a);
  xTaskCreate(busy_equal, name("equal-b"), 128, const_cast<char *>("b"), 1, &b);
  check_eq(uxTaskPriorityGet(a), 1, "priority of a");
  // Both tasks are below the controller, so neither has run yet when b is raised above a.
  vTaskPrioritySet(b, 2);
  check_eq(uxTaskPriorityGet(b), 2, "b raised");
  // b needs 4.5 ms and a the same after it, 9 ms together, which fits in the 12 ticks.
  vTaskDelay(12);  // b first, then a: no sharing across priorities
  vTaskDelay(2);

  // Suspension of the scheduler.
  vTaskSuspendAll();
  check_eq(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED, "scheduler suspended");
  const portTickType held = now();
  // Starting just after a tick, 2.5 ms crosses two tick interrupts. The kernel keeps them pending
  // and adds them to the count in xTaskResumeAll.
  spin_us(2500);  // two ticks are held back
  check_eq(now(), held, "the tick count waits");
  xTaskResumeAll();
  check_eq(now() - held, 2, "the held-back ticks are counted at the resume");
  check_eq(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING, "running");

  // Deletion, and the idle task's clean-up.
  const unsigned portBASE_TYPE count = uxTaskGetNumberOfTasks();
  xTaskCreate(short_lived, name("short"), 128, nullptr, 4, nullptr);
  // The controller has not blocked since the creation, so the idle task cannot have freed
  // anything, and the count is one higher whether or not the new task has had its turn.
  check_eq(uxTaskGetNumberOfTasks(), count + 1, "a deleted task counts until the idle task frees it");
  vTaskDelay(2);
  check_eq(uxTaskGetNumberOfTasks(), count, "freed");

  // Block-time accuracy.
  portTickType last = now();
  for (int i = 0; i < 3; ++i) {
    spin_us(1200);  // part of the period goes on work
    // The wake-up tick is reckoned from last, which the call moves on by 4, and not from now. From
    // 100 it wakes at 104, 108 and 112 despite the work; vTaskDelay(4) after 1.2 ms of work would
    // wake at 105.
    vTaskDelayUntil(&last, 4);
    check_eq(now() % 4, last % 4, "delay until keeps the period's phase");
  }
  const portTickType before = now();
  vTaskDelay(7);
  check_eq(now() - before, 7, "a delay of 7 ticks");

  // Names, handles, tags, stacks.
  check(std::strcmp(reinterpret_cast<char *>(pcTaskGetTaskName(nullptr)), "controller") == 0, "own name");
  check(std::strcmp(reinterpret_cast<char *>(pcTaskGetTaskName(xTaskGetIdleTaskHandle())), "IDLE") == 0, "idle name");
  check(xTaskGetCurrentTaskHandle() == g_controller, "current handle");
  vTaskSetApplicationTaskTag(nullptr, tag_hook);
  check(xTaskGetApplicationTaskTag(nullptr) == tag_hook, "tag");
  check_eq(xTaskCallApplicationTaskHook(nullptr, reinterpret_cast<void *>(41)), 42, "tag hook called");
  check_eq(xTaskCallApplicationTaskHook(xTaskGetIdleTaskHandle(), nullptr), pdFAIL, "no tag, no call");
  vTaskSetTaskNumber(g_controller, 9);
  // Here a null handle does not stand for the calling task, as it does in most of the calls above;
  // it yields 0.
  check_eq(uxTaskGetTaskNumber(nullptr), 0, "task number of no task");
  check_eq(uxTaskGetTaskNumber(g_controller), 9, "task number");
  const unsigned portBASE_TYPE free_words = uxTaskGetStackHighWaterMark(nullptr);
  // The bound of 256 is the stack depth in words that main gives the controller, so the two have
  // to change together.
  check(free_words > 0 && free_words < 256, "a stack high-water mark within the stack");
  note("stack words never used " + std::to_string(free_words));
  note("tasks done");
}

void phase_hooks() {
  // Both counts start at 0. They stay equal only if the hook also ran once, and not twice, for the
  // ticks held back while phase_tasks had the scheduler suspended.
  check_eq(g_ticks_hooked, now(), "the tick hook ran at every tick");
  check(g_idle_hooked > 0, "the idle hook ran");
  // A heap that runs out calls the malloc-failed hook.
  vaivel_heap_fail_allocation(1);
  check_eq(xTaskCreate(short_lived, name("none"), 128, nullptr, 1, nullptr), errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY,
           "a task the heap cannot hold");
  // The counter is never reset, so exactly 1 also shows that no earlier phase ran out of heap.
  check_eq(g_malloc_failed, 1, "the malloc-failed hook ran");
  // A task whose stack cannot hold its saved context.
  g_overflows = 0;
  xTaskHandle tiny;
  // Eight words are fewer than the 16 registers a Cortex-M3 task saves at a switch. The task has
  // the controller's priority and runs in the delay below, and the check takes place as it is
  // switched out.
  xTaskCreate(tiny_stack, name("tiny"), 8, nullptr, 4, &tiny);
  vTaskDelay(3);
  check(g_overflows > 0, "the stack-overflow hook ran");
  check(g_overflowed == tiny, "naming the task");
  note("hooks done");
}

void phase_listing() {
  // Static because 1024 bytes would fill the controller's whole stack of 256 four-byte words.
  // vTaskList and vTaskGetRunTimeStats take no size, so the buffer has to be large enough for a
  // line on every task.
  static signed char buffer[1024];
  vTaskList(buffer);
  g_log += "task list:" + std::string(reinterpret_cast<char *>(buffer));
  check(std::strstr(reinterpret_cast<char *>(buffer), "controller\t\tR\t4\t") != nullptr, "the list shows the controller running");
  // A task blocked with a timeout is listed as B, one waiting without a limit as S; either is
  // accepted for the service task.
  check(std::strstr(reinterpret_cast<char *>(buffer), "Tmr Svc\t\tB\t3\t") != nullptr ||
            std::strstr(reinterpret_cast<char *>(buffer), "Tmr Svc\t\tS\t3\t") != nullptr,
        "the list shows the waiting timer service");
  // Overwrites the task list, which is why that was copied to g_log first.
  vTaskGetRunTimeStats(buffer);
  g_log += "run time:" + std::string(reinterpret_cast<char *>(buffer));
  check(std::strstr(reinterpret_cast<char *>(buffer), "IDLE\t\t") != nullptr, "the statistics count the idle task");
}

// Runs the phases in sequence at priority 4. The phases that lower the priority bring it back to 4
// before they end, and the later ones count on that for their order of events.
void controller(void *) {
  note("controller starts, tasks " + std::to_string(uxTaskGetNumberOfTasks()));
  check_eq(uxTaskGetNumberOfTasks(), 3, "controller, idle and timer service tasks");
  check_eq(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING, "running");
  phase_queues();
  phase_alternative_api();
  phase_semaphores();
  phase_mutex_inheritance();
  phase_recursive_mutex();
  phase_interrupts();
  phase_timers();
  phase_timers_from_isr();
  phase_tasks();
  phase_hooks();
  phase_listing();
  note("workout done");
  // The end: on the sim port the chip stops here, naming it.
  vTaskEndScheduler();
  // Reached only if the call above comes back, which then counts as a failure.
  check(false, "vTaskEndScheduler returned");
}

}  // namespace

extern "C" {

void vApplicationTickHook(void) { g_ticks_hooked = g_ticks_hooked + 1; }
void vApplicationIdleHook(void) { g_idle_hooked = g_idle_hooked + 1; }
void vApplicationMallocFailedHook(void) { g_malloc_failed = g_malloc_failed + 1; }
// The argument is kept as the task's handle itself and is not dereferenced.
void vApplicationStackOverflowHook(xTaskHandle *pxTask, signed char *) {
  g_overflows = g_overflows + 1;
  g_overflowed = pxTask;
}

// Turns the chip's nanoseconds into microseconds, rounding down: 2,500,999 gives 2500.
unsigned long vaivel_workout_run_time(void) { return static_cast<unsigned long>(chip().now() / 1000); }

// Stops the run on the spot. The log then lacks "workout done", so main reports the workout as not
// finished.
void vaivel_workout_assert_failed(const char *file, int line) {
  chip().halt("configASSERT failed at %s:%d", file, line);
}

}  // extern "C"

int main() {
  // The alarm only marks the interrupt pending; the handler runs when the interrupt controller
  // takes it. The object lives in main's frame, which outlasts run_code, so g_irq_timer stays
  // valid for the whole run.
  Alarm irq_timer(chip(), [] { chip().nvic().set_pending(kExcIrq0 + kIrq); });
  g_irq_timer = &irq_timer;
  chip().nvic().set_handler(kExcIrq0 + kIrq, simulated_interrupt);
  const RunResult r = chip().run_code(
      [] {
        SystemInit();
        // On Cortex-M a larger number is less urgent. The kernel's limit is 5, so at 6 the
        // interrupt is held off during critical sections and may call the FromISR functions; a
        // number below 5 would not be held off.
        NVIC_SetPriority(static_cast<IRQn_Type>(kIrq), 6);  // below configMAX_SYSCALL_INTERRUPT_PRIORITY
        NVIC_EnableIRQ(static_cast<IRQn_Type>(kIrq));
        // 4 is the highest priority with configMAX_PRIORITIES at 5, so no helper ever preempts the
        // controller unless it lowers itself.
        xTaskCreate(controller, name("controller"), 256, nullptr, 4, &g_controller);
        vTaskStartScheduler();
        note("scheduler returned");
      },
      2 * kSec);
  // vTaskEndScheduler leaves the kernel as before its start.
  check_eq(xTaskGetSchedulerState(), taskSCHEDULER_NOT_STARTED, "the ended scheduler reads not started");
  std::fputs(g_log.c_str(), stdout);
  std::fputs(g_failed.c_str(), stdout);
  // All three conditions are needed: a run that reaches the 2-second limit, halts for another
  // reason or ends before the last phase counts as unfinished, even with no failed check.
  const bool finished = r.reason == StopReason::Halted && r.where.find("the scheduler was ended") != std::string::npos &&
                        g_log.find("workout done") != std::string::npos;
  if (!finished) std::printf("FAIL the workout did not finish: %s\n", r.where.c_str());
  // An unfinished run adds one failure, so two failed checks and an early stop give 3 and a
  // nonzero exit code.
  const int failed = static_cast<int>(std::count(g_failed.begin(), g_failed.end(), '\n')) + (finished ? 0 : 1);
  std::printf("checks: %d passed, %d failed\n", g_passed, failed);
  return failed == 0 ? 0 : 1;
}
