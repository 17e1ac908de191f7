// SPDX-License-Identifier: MIT
// Kernel model: tasks and the scheduler, as V7.1.0 behaves.
//
// Fixed-priority preemptive scheduling: the highest-priority ready task runs;
// tasks of equal priority take turns at every context switch (so at every
// tick, as the tick always pends a switch). Delays count from the current
// tick. A task made ready with a priority at least that of the running task
// causes a yield. With the scheduler suspended, ticks and wake-ups are held
// back and processed when it resumes.
//
// What FreeRTOSConfig.h switches off is not compiled, as in V7.1.0: a
// firmware that calls it fails to link.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FreeRTOS.h"
#include "chip.h"
#include "kernel_model.h"
#include "model.h"
#include "nvic.h"
#include "task.h"
#if configUSE_TIMERS == 1
#include "timers.h"
#endif

using namespace vaivel::kernel;

// ---- Lists ----

void List::init() {
  index = &end;
  // insert_sorted relies on this value: no item with a lower one can walk past the end marker, so
  // the search stops without testing for the end of the list.
  end.value = portMAX_DELAY;
  end.next = &end;
  end.prev = &end;
  // The marker belongs to no task, so next_owner on an empty list returns null.
  end.owner = nullptr;
  end.container = this;
  count = 0;
}

// Puts the item just after the walking index and moves the index onto it, so next_owner reaches it
// after all the others. With A, B listed and the index on A, adding C gives A, C, B with the index
// on C; the walk then returns B, A, C.
void List::insert_end(ListItem *item) {
  ListItem *idx = index;
  item->next = idx->next;
  item->prev = idx;
  idx->next->prev = item;
  idx->next = item;
  index = item;
  item->container = this;
  ++count;
}

// Keeps the list ascending by value. An item goes behind those of equal value, so equals leave in
// the order they came: 8 put into 5, 8, 9 lands between 8 and 9. The walking index does not move.
void List::insert_sorted(ListItem *item) {
  ListItem *it;
  // The end marker holds portMAX_DELAY too, so the search below would go round for ever with this
  // value. The item goes straight to the tail.
  if (item->value == portMAX_DELAY) {
    it = end.prev;
  } else {
    for (it = &end; it->next->value <= item->value; it = it->next) {
    }
  }
  item->next = it->next;
  item->next->prev = item;
  item->prev = it;
  it->next = item;
  item->container = this;
  ++count;
}

// Each call moves the index one place on and steps over the end marker, which gives the owners
// their turns. With a single item it returns that item's owner again and again.
void *List::next_owner() {
  index = index->next;
  if (index == &end) index = index->next;
  return index->owner;
}

// The item must be on a list, as its neighbours and container are followed without a test.
void vaivel::kernel::remove(ListItem *item) {
  item->next->prev = item->prev;
  item->prev->next = item->next;
  List *l = item->container;
  // Stepping the index back keeps the walk in order: the next call of next_owner returns the item
  // that followed the removed one.
  if (l->index == item) l->index = item->prev;
  // A null container is how the rest of the kernel tells that an item is on no list.
  item->container = nullptr;
  --l->count;
}

// ---- Contracts ----

void vaivel::kernel::contract_broken(const char *function, const char *condition) {
  vaivel::sim::chip().halt("kernel: %s called against its contract: %s does not hold (a configASSERT of V7.1.0)",
                           function, condition);
  // The model runs on the fiber runner, whose halt never returns.
  std::abort();
}

namespace {

// The highest-numbered exception the core is handling, or 0 in thread
// mode: asked at every blocking kernel call, so it is read from the NVIC's
// mask of active exceptions at once rather than exception by exception.
int active_exception() {
  // Bits 0 and 1 are masked out. The highest bit left gives the exception number: with bits 11 and
  // 15 set, bit_width is 16 and the result is 15.
  const std::uint64_t active = vaivel::sim::chip().nvic().active_mask() & ~std::uint64_t{3};
  return active == 0 ? 0 : std::bit_width(active) - 1;
}

[[noreturn]] void blocked_in_interrupt(const char *function, int exc, portTickType ticks, bool with_ticks) {
  char wait[48] = "";
  if (with_ticks) {
    if (ticks == portMAX_DELAY) {
      std::snprintf(wait, sizeof wait, " with a wait of portMAX_DELAY");
    } else {
      std::snprintf(wait, sizeof wait, " with a wait of %lu ticks", static_cast<unsigned long>(ticks));
    }
  }
  const char *what = exc == vaivel::sim::kExcSysTick ? " (SysTick: the tick hook)"
                     : exc == vaivel::sim::kExcPendSV ? " (PendSV)"
                                                       : "";
  vaivel::sim::chip().halt(
      "kernel: %s%s called from an interrupt handler (exception %d%s): a call that may block is for tasks only; "
      "an interrupt handler uses the FromISR forms",
      function, wait, exc, what);
  std::abort();
}

}  // namespace

// A wait of zero ticks cannot block, so it passes even in an interrupt handler; with a longer wait
// the simulated chip halts if an exception is active.
void vaivel::kernel::check_not_in_interrupt(const char *function, portTickType ticks_to_wait) {
  if (ticks_to_wait == 0) return;
  const int exc = active_exception();
  if (exc != 0) blocked_in_interrupt(function, exc, ticks_to_wait, true);
}

// For calls that give up the processor whatever their argument: vTaskDelay(0), for one, still
// yields.
void vaivel::kernel::check_not_in_interrupt_always(const char *function) {
  const int exc = active_exception();
  if (exc != 0) blocked_in_interrupt(function, exc, 0, false);
}

// ---- Scheduler state ----

extern "C" {
// Read by the port to find the running task's context.
TCB *volatile pxCurrentTCB = nullptr;

#if configUSE_TICK_HOOK == 1
void vApplicationTickHook(void);
#endif
#if configUSE_IDLE_HOOK == 1
void vApplicationIdleHook(void);
#endif
#if configCHECK_FOR_STACK_OVERFLOW > 0
void vApplicationStackOverflowHook(xTaskHandle *pxTask, signed char *pcTaskName);
#endif
}

namespace {

// xTaskGenericCreate fills a new stack with this byte. The overflow check and free_stack_words
// look for the same value to tell which bytes were never written.
constexpr unsigned char kStackFill = 0xA5;

// One list per priority. A task's generic item records its state by the list it is on (ready,
// delayed, suspended or awaiting termination); its event item is for event lists and
// pending_ready.
List ready[configMAX_PRIORITIES];
// Two lists let wake times be compared as plain numbers although the tick count wraps: one holds
// wakes before the wrap, the other those after it. They trade places through the two pointers, so
// use the pointers and not the lists themselves.
List delayed_a, delayed_b;
List *delayed = &delayed_a;
List *overflow_delayed = &delayed_b;
// Holds event items of tasks woken while the scheduler is suspended. Their generic items stay on
// the old list until xTaskResumeAll moves them.
List pending_ready;
// Deleted tasks wait here for the idle task, because a task that deletes itself is still running
// on the stack to be freed.
List waiting_termination;
List suspended_list;

unsigned portBASE_TYPE tasks_deleted = 0;
unsigned portBASE_TYPE current_number_of_tasks = 0;
portTickType tick_count = 0;
unsigned portBASE_TYPE top_used_priority = tskIDLE_PRIORITY;
// An upper bound, not an exact value: add_to_ready raises it, and vTaskSwitchContext lowers it
// past empty lists when it next chooses a task.
unsigned portBASE_TYPE top_ready_priority = tskIDLE_PRIORITY;
signed portBASE_TYPE scheduler_running = pdFALSE;
// A nesting depth, not a flag; comparing it with pdFALSE asks whether it is zero.
unsigned portBASE_TYPE scheduler_suspended = pdFALSE;
unsigned portBASE_TYPE missed_ticks = 0;
// Remembers a switch that was asked for while the scheduler was suspended, for xTaskResumeAll to
// carry out.
portBASE_TYPE missed_yield = pdFALSE;
// Counts wraps of the tick count, so that xTaskCheckForTimeOut can notice one between two
// readings.
portBASE_TYPE num_overflows = 0;
unsigned portBASE_TYPE tcb_number = 0;
// No task on the current delayed list wakes before this tick, so most ticks need not look at the
// list. It may be too early, since a task can leave the list without changing it; that costs one
// needless look. It must not be too late, or a task would oversleep.
portTickType next_unblock_time = portMAX_DELAY;
#if INCLUDE_xTaskGetIdleTaskHandle == 1
xTaskHandle idle_task_handle = nullptr;
#endif
#if configGENERATE_RUN_TIME_STATS == 1
unsigned long task_switched_in_time = 0;
#endif

void init_lists() {
  for (auto &l : ready) l.init();
  delayed_a.init();
  delayed_b.init();
  pending_ready.init();
  waiting_termination.init();
  suspended_list.init();
  delayed = &delayed_a;
  overflow_delayed = &delayed_b;
}

// The generic item must be off its former list first. The bound is raised here because
// vTaskSwitchContext searches downwards from it and would miss a task above it.
void add_to_ready(TCB *t) {
  if (t->uxPriority > top_ready_priority) top_ready_priority = t->uxPriority;
  ready[t->uxPriority].insert_end(&t->generic);
}

// The running task's generic item must already be off the ready list. A wake time below the
// current tick means the sum wrapped: with 32-bit ticks, 0xFFFFFFF0 + 0x20 gives 0x10, which goes
// on the overflow list.
void add_current_to_delayed(portTickType wake) {
  pxCurrentTCB->generic.value = wake;
  if (wake < tick_count) {
    overflow_delayed->insert_sorted(&pxCurrentTCB->generic);
  } else {
    delayed->insert_sorted(&pxCurrentTCB->generic);
    // A wake on the overflow list leaves next_unblock_time alone, as it counts only after the
    // wrap; vTaskIncrementTick works out the value anew when the lists swap.
    if (wake < next_unblock_time) next_unblock_time = wake;
  }
}

// Moves every task that is due to its ready list. The list is sorted, so the loop stops at the
// first later wake and keeps it as the next time to look. At tick 20 with wakes 18, 20 and 25, the
// first two become ready and next_unblock_time becomes 25.
void check_delayed_tasks() {
  if (tick_count < next_unblock_time) return;
  for (;;) {
    if (delayed->empty()) {
      next_unblock_time = portMAX_DELAY;
      break;
    }
    TCB *t = static_cast<TCB *>(delayed->head_owner());
    const portTickType wake = t->generic.value;
    if (tick_count < wake) {
      next_unblock_time = wake;
      break;
    }
    remove(&t->generic);
    // A task waiting for an event with a time limit is on two lists. When the time runs out it
    // must leave the event list too, or a later event would be spent on a task that no longer
    // waits.
    if (t->event.container != nullptr) remove(&t->event);
    add_to_ready(t);
  }
}

TCB *tcb_of(xTaskHandle h) { return h == nullptr ? pxCurrentTCB : static_cast<TCB *>(h); }

[[maybe_unused]] void delete_tcb(TCB *t) {
  // The stack goes first, as its address is read from the control block.
  vaivel_kernel_free(t->pxStack);
  vaivel_kernel_free(t);
}

// Frees the control blocks and stacks of deleted tasks.
void check_tasks_waiting_termination() {
#if INCLUDE_vTaskDelete == 1
  if (tasks_deleted == 0) return;
  vTaskSuspendAll();
  const bool empty = waiting_termination.empty();
  xTaskResumeAll();
  if (empty) return;
  TCB *t;
  taskENTER_CRITICAL();
  {
    // One task is taken per call; the idle loop comes back for the others. The two counters change
    // together with the list, inside the critical section.
    t = static_cast<TCB *>(waiting_termination.head_owner());
    remove(&t->generic);
    --current_number_of_tasks;
    --tasks_deleted;
  }
  taskEXIT_CRITICAL();
  // The task is off every list by now, so its memory can be given back with interrupts enabled
  // again.
  delete_tcb(t);
#endif
}

void idle_task(void *) {
  for (;;) {
    check_tasks_waiting_termination();
#if configUSE_PREEMPTION == 0
    // Without preemption a task made ready runs only when the running one gives way, so the idle
    // task offers the processor on each round.
    taskYIELD();
#endif
#if (configUSE_PREEMPTION == 1) && (configIDLE_SHOULD_YIELD == 1)
    // The idle task is itself on this list, so a count above one means that another task of its
    // priority is ready.
    if (ready[tskIDLE_PRIORITY].count > 1) taskYIELD();
#endif
#if configUSE_IDLE_HOOK == 1
    // The hook runs in the idle task and must not block: with no other task ready,
    // vTaskSwitchContext would find every ready list empty and break its contract.
    vApplicationIdleHook();
#endif
    // Nothing else is ready: the virtual chip sleeps to its next event.
    vPortIdle();
  }
}

// Stack words at the far end of a stack still holding the fill pattern.
[[maybe_unused]] unsigned short free_stack_words(const TCB *t) {
  // The stack grows down from its far end, so bytes never used lie at pxStack and above. The count
  // shows the deepest use since creation, not the present one, and a part word is dropped: 83
  // untouched bytes with 4-byte words give 20.
  const auto *bytes = reinterpret_cast<const unsigned char *>(t->pxStack);
  std::size_t n = 0;
  while (bytes[n] == kStackFill) ++n;
  return static_cast<unsigned short>(n / sizeof(portSTACK_TYPE));
}

// Checks of the stack of the task being switched out, as V7.1.0 makes them:
// method 1, its saved context reaches the start of its stack; method 2,
// the 20 bytes at the far end no longer hold the fill pattern.
void check_for_stack_overflow() {
#if configCHECK_FOR_STACK_OVERFLOW > 0
  // pxCurrentTCB still names the outgoing task here, so this must run before vTaskSwitchContext
  // chooses the next one.
  TCB *t = pxCurrentTCB;
  bool overflowed = t->pxTopOfStack <= t->pxStack;
#if configCHECK_FOR_STACK_OVERFLOW > 1
  static const unsigned char expected[20] = {kStackFill, kStackFill, kStackFill, kStackFill, kStackFill,
                                             kStackFill, kStackFill, kStackFill, kStackFill, kStackFill,
                                             kStackFill, kStackFill, kStackFill, kStackFill, kStackFill,
                                             kStackFill, kStackFill, kStackFill, kStackFill, kStackFill};
  // Method 2 makes both checks, each calling the hook.
  if (overflowed) vApplicationStackOverflowHook(static_cast<xTaskHandle *>(static_cast<void *>(t)), t->name);
  // This also finds a stack that ran deep between two switches and has shrunk again, which the
  // test of the saved stack pointer cannot see.
  overflowed = std::memcmp(t->pxStack, expected, sizeof expected) != 0;
#endif
  if (overflowed) vApplicationStackOverflowHook(static_cast<xTaskHandle *>(static_cast<void *>(t)), t->name);
#endif
}

#if configUSE_TRACE_FACILITY == 1
// vTaskList's lines for one list, walking it as the kernel does (which
// moves the list's walking index one place on, as listing does on the chip).
void list_tasks(char *out, List *l, char state) {
  // The list must not be empty, or next_owner would return null; for_each_task_list sees to that.
  // The owner read here is printed last: from A, B, C with the index on C it reads A, then prints
  // B, C, A.
  TCB *first = static_cast<TCB *>(l->next_owner());
  TCB *t;
  do {
    t = static_cast<TCB *>(l->next_owner());
    char line[50];
    std::snprintf(line, sizeof line, "%s\t\t%c\t%u\t%u\t%u\r\n", reinterpret_cast<const char *>(t->name), state,
                  static_cast<unsigned>(t->uxPriority), static_cast<unsigned>(free_stack_words(t)),
                  static_cast<unsigned>(t->uxTCBNumber));
    // The caller's buffer must have room for every task: a line adds up to 49 characters, and
    // longer ones are cut.
    std::strcat(out, line);
  } while (t != first);
}
#endif

#if configGENERATE_RUN_TIME_STATS == 1
unsigned long run_time_counter_now() {
  unsigned long v;
#ifdef portALT_GET_RUN_TIME_COUNTER_VALUE
  portALT_GET_RUN_TIME_COUNTER_VALUE(v);
#else
  v = portGET_RUN_TIME_COUNTER_VALUE();
#endif
  return v;
}

// Here total is a hundredth of the whole run time, so counter / total is a percentage. With total
// 2500, a counter of 50000 prints 20% and one of 1200 prints <1%. When total is 0 the list is
// walked but nothing is printed, which avoids a division by zero.
void run_time_stats(char *out, List *l, unsigned long total) {
  TCB *first = static_cast<TCB *>(l->next_owner());
  TCB *t;
  do {
    t = static_cast<TCB *>(l->next_owner());
    if (total > 0UL) {
      char line[50];
      const char *n = reinterpret_cast<const char *>(t->name);
      const unsigned long c = t->run_time_counter;
      if (c == 0UL) {
        std::snprintf(line, sizeof line, "%s\t\t0\t\t0%%\r\n", n);
      } else if (c / total > 0UL) {
        std::snprintf(line, sizeof line, "%s\t\t%u\t\t%u%%\r\n", n, static_cast<unsigned>(c),
                      static_cast<unsigned>(c / total));
      } else {
        std::snprintf(line, sizeof line, "%s\t\t%u\t\t<1%%\r\n", n, static_cast<unsigned>(c));
      }
      std::strcat(out, line);
    }
  } while (t != first);
}
#endif

// Each list that may hold a task, in the order vTaskList reports them.
template <typename F>
[[maybe_unused]] void for_each_task_list(F &&f) {
  // Starting one above and lowering before use lets the unsigned counter reach the idle priority
  // without going below zero.
  unsigned portBASE_TYPE p = top_used_priority + 1U;
  do {
    --p;
    if (!ready[p].empty()) f(&ready[p], 'R');
  } while (p > tskIDLE_PRIORITY);
  if (!delayed->empty()) f(delayed, 'B');
  if (!overflow_delayed->empty()) f(overflow_delayed, 'B');
#if INCLUDE_vTaskDelete == 1
  if (!waiting_termination.empty()) f(&waiting_termination, 'D');
#endif
#if INCLUDE_vTaskSuspend == 1
  // Tasks blocked on an event without a time limit are on this list as well, so they are also
  // reported as 'S'.
  if (!suspended_list.empty()) f(&suspended_list, 'S');
#endif
}

}  // namespace

extern "C" {

// Memory is obtained and the control block filled in before the critical section; only the linking
// into the kernel's lists happens inside it. If either allocation fails, nothing has been linked
// or counted and the error code is returned.
signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pxTaskCode, const signed char *const pcName,
                                        unsigned short usStackDepth, void *pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle *pxCreatedTask,
                                        portSTACK_TYPE *puxStackBuffer, const xMemoryRegion *const xRegions) {
  (void)xRegions;
  VAIVEL_KERNEL_CONTRACT(pxTaskCode != nullptr);
  VAIVEL_KERNEL_CONTRACT(uxPriority < configMAX_PRIORITIES);

  // Control block first, then the stack (unless the caller gives one), as
  // the kernel allocates them.
  auto *t = static_cast<TCB *>(vaivel_kernel_alloc(VAIVEL_KERNEL_TCB_BYTES, sizeof(TCB)));
  if (t != nullptr) {
    const std::size_t stack_bytes = static_cast<std::size_t>(usStackDepth) * VAIVEL_KERNEL_STACK_WORD_BYTES;
    t->pxStack = puxStackBuffer != nullptr
                     ? puxStackBuffer
                     : static_cast<portSTACK_TYPE *>(vaivel_kernel_alloc(stack_bytes, stack_bytes + 32));
    if (t->pxStack == nullptr) {
      // Without a stack the control block is of no use; freeing it here leaves no half-made task
      // behind.
      vaivel_kernel_free(t);
      t = nullptr;
    } else {
      std::memset(t->pxStack, kStackFill, stack_bytes);
    }
  }
  if (t == nullptr) return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;

  // The stack grows down from its last word, rounded down to the port's alignment. With a mask of
  // 7, 0x200003FC becomes 0x200003F8.
  portSTACK_TYPE *top = t->pxStack + (usStackDepth - 1);
  top = reinterpret_cast<portSTACK_TYPE *>(reinterpret_cast<std::uintptr_t>(top) &
                                           ~static_cast<std::uintptr_t>(portBYTE_ALIGNMENT_MASK));
  std::memset(t->name, 0, sizeof t->name);
  // At most configMAX_TASK_NAME_LEN - 1 characters are copied, and the zeroed array supplies the
  // terminator. A null name gives an empty one.
  for (int i = 0; i < configMAX_TASK_NAME_LEN - 1 && pcName != nullptr && pcName[i] != 0; ++i) t->name[i] = pcName[i];
  t->uxPriority = uxPriority;
  // The priority to return to after one inherited through a mutex.
  t->uxBasePriority = uxPriority;
  t->stack_depth = usStackDepth;
  t->uxTaskNumber = 0;
  t->tag = nullptr;
  t->run_time_counter = 0;
  t->generic = ListItem{};
  t->generic.owner = t;
  t->event = ListItem{};
  t->event.owner = t;
  // Event lists are sorted in ascending order, so the priority is turned round to bring the most
  // urgent waiter to the head. With 5 priorities, priority 4 gets 1 and priority 0 gets 5.
  t->event.value = configMAX_PRIORITIES - static_cast<portTickType>(uxPriority);
  t->pxTopOfStack = pxPortInitialiseStack(top, pxTaskCode, pvParameters);
  // The handle is stored before the task is made ready, so a new task that runs at once already
  // finds it there.
  if (pxCreatedTask != nullptr) *pxCreatedTask = t;

  taskENTER_CRITICAL();
  {
    ++current_number_of_tasks;
    // There is no current task before the first creation, nor after every task was suspended
    // before the start. Just the first case sets up the lists; doing so in the second would lose
    // the tasks already on them.
    if (pxCurrentTCB == nullptr) {
      pxCurrentTCB = t;
      if (current_number_of_tasks == 1) init_lists();
    } else if (scheduler_running == pdFALSE && pxCurrentTCB->uxPriority <= uxPriority) {
      // Before the scheduler runs, the last created of the highest priority
      // is the one that starts.
      pxCurrentTCB = t;
    }
    if (t->uxPriority > top_used_priority) top_used_priority = t->uxPriority;
    t->uxTCBNumber = tcb_number++;
    add_to_ready(t);
  }
  taskEXIT_CRITICAL();

  // Only a strictly higher priority takes over at once; a new task of equal priority waits for its
  // turn.
  if (scheduler_running != pdFALSE && pxCurrentTCB->uxPriority < uxPriority) portYIELD_WITHIN_API();
  return pdPASS;
}

#if INCLUDE_vTaskDelete == 1
// Takes the task off its lists and leaves its memory to the idle task. Until that has run, the
// memory stays in use and uxTaskGetNumberOfTasks still counts the task.
void vTaskDelete(xTaskHandle pxTaskToDelete) {
  TCB *t;
  taskENTER_CRITICAL();
  {
    // A task may name itself by its handle or by null. Both become null here, so the test after
    // the critical section recognises a task deleting itself.
    if (pxTaskToDelete == pxCurrentTCB) pxTaskToDelete = nullptr;
    t = tcb_of(pxTaskToDelete);
    remove(&t->generic);
    if (t->event.container != nullptr) remove(&t->event);
    waiting_termination.insert_end(&t->generic);
    ++tasks_deleted;
    ++tcb_number;
  }
  taskEXIT_CRITICAL();
  if (scheduler_running != pdFALSE && pxTaskToDelete == nullptr) portYIELD_WITHIN_API();
}
#endif

#if INCLUDE_vTaskDelay == 1
void vTaskDelay(portTickType xTicksToDelay) {
  check_not_in_interrupt_always("vTaskDelay");
  signed portBASE_TYPE already_yielded = pdFALSE;
  // A delay of zero skips the lists and only yields, giving ready tasks of equal priority a turn.
  if (xTicksToDelay > 0) {
    // While the scheduler is suspended, ticks are held back and no switch happens, so the tick
    // count stands still between working out the wake time and listing the task.
    vTaskSuspendAll();
    {
      const portTickType wake = tick_count + xTicksToDelay;
      remove(&pxCurrentTCB->generic);
      add_current_to_delayed(wake);
    }
    already_yielded = xTaskResumeAll();
  }
  // The task is off the ready list, so it must not run on. If xTaskResumeAll has already asked for
  // a switch, a second request is not needed.
  if (already_yielded == pdFALSE) portYIELD_WITHIN_API();
}
#endif

#if INCLUDE_vTaskDelayUntil == 1
void vTaskDelayUntil(portTickType *const pxPreviousWakeTime, portTickType xTimeIncrement) {
  VAIVEL_KERNEL_CONTRACT(pxPreviousWakeTime != nullptr);
  VAIVEL_KERNEL_CONTRACT(xTimeIncrement > 0U);
  check_not_in_interrupt_always("vTaskDelayUntil");
  bool should_delay = false;
  vTaskSuspendAll();
  {
    // The wake counts from the previous wake and not from now, so the time the task spent working
    // does not shift its period.
    const portTickType wake = *pxPreviousWakeTime + xTimeIncrement;
    if (tick_count < *pxPreviousWakeTime) {
      // The tick count wrapped since the previous wake.
      should_delay = wake < *pxPreviousWakeTime && wake > tick_count;
    } else {
      // A wake below the previous one has wrapped while the tick count has not, so it lies ahead.
      // Otherwise plain comparison serves: previous 100, increment 50, tick 120 waits until 150,
      // while at tick 160 there is no wait. In the wrapped case above, with 16-bit ticks, previous
      // 65500 plus 100 gives 64, and tick 10 waits.
      should_delay = wake < *pxPreviousWakeTime || wake > tick_count;
    }
    *pxPreviousWakeTime = wake;
    // The stored time has moved on even if the wake was missed, so a late task catches up one
    // period per call.
    if (should_delay) {
      remove(&pxCurrentTCB->generic);
      add_current_to_delayed(wake);
    }
  }
  if (xTaskResumeAll() == pdFALSE) portYIELD_WITHIN_API();
}
#endif

#if INCLUDE_uxTaskPriorityGet == 1
// Returns the priority in force, including one inherited through a mutex.
unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle pxTask) {
  unsigned portBASE_TYPE p;
  taskENTER_CRITICAL();
  p = tcb_of(pxTask)->uxPriority;
  taskEXIT_CRITICAL();
  return p;
}
#endif

#if INCLUDE_vTaskPrioritySet == 1
void vTaskPrioritySet(xTaskHandle pxTask, unsigned portBASE_TYPE uxNewPriority) {
  VAIVEL_KERNEL_CONTRACT(uxNewPriority < configMAX_PRIORITIES);
  bool yield = false;
  taskENTER_CRITICAL();
  {
    if (pxTask == pxCurrentTCB) pxTask = nullptr;
    TCB *t = tcb_of(pxTask);
#if configUSE_MUTEXES == 1
    // The base priority is compared, since uxPriority may hold an inherited value.
    const unsigned portBASE_TYPE current = t->uxBasePriority;
#else
    const unsigned portBASE_TYPE current = t->uxPriority;
#endif
    if (current != uxNewPriority) {
      if (uxNewPriority > current) {
        // Raising another task asks for a switch without comparing priorities; vTaskSwitchContext
        // then picks the highest anyway. Lowering matters just for the running task, which another
        // ready task may now outrank.
        yield = pxTask != nullptr;
      } else {
        yield = pxTask == nullptr;
      }
#if configUSE_MUTEXES == 1
      // An inherited priority stays until the mutex is given back.
      if (t->uxBasePriority == t->uxPriority) t->uxPriority = uxNewPriority;
      t->uxBasePriority = uxNewPriority;
#else
      t->uxPriority = uxNewPriority;
#endif
      t->event.value = configMAX_PRIORITIES - static_cast<portTickType>(uxNewPriority);
      // The ready lists are indexed by priority, so a ready task must move. With an inherited
      // priority the task is on a higher list than this one; its uxPriority has not changed, so it
      // rightly stays there.
      if (contains(&ready[current], &t->generic)) {
        remove(&t->generic);
        add_to_ready(t);
      }
      if (yield) portYIELD_WITHIN_API();
    }
  }
  taskEXIT_CRITICAL();
}
#endif

#if INCLUDE_vTaskSuspend == 1
void vTaskSuspend(xTaskHandle pxTaskToSuspend) {
  taskENTER_CRITICAL();
  {
    if (pxTaskToSuspend == pxCurrentTCB) pxTaskToSuspend = nullptr;
    TCB *t = tcb_of(pxTaskToSuspend);
    remove(&t->generic);
    // Suspending a task that waits for an event ends its place in that wait too.
    if (t->event.container != nullptr) remove(&t->event);
    suspended_list.insert_end(&t->generic);
  }
  taskEXIT_CRITICAL();
  if (pxTaskToSuspend == nullptr) {
    // Before the start there is nothing to switch, but pxCurrentTCB must name a task that can
    // start. If all are suspended it becomes null, and the next task created takes the place;
    // otherwise vTaskSwitchContext chooses among the ready ones.
    if (scheduler_running != pdFALSE) {
      portYIELD_WITHIN_API();
    } else if (suspended_list.count == current_number_of_tasks) {
      pxCurrentTCB = nullptr;
    } else {
      vTaskSwitchContext();
    }
  }
}

signed portBASE_TYPE xTaskIsTaskSuspended(xTaskHandle xTask) {
  VAIVEL_KERNEL_CONTRACT(xTask != nullptr);
  const TCB *t = static_cast<const TCB *>(xTask);
  // In the suspended list for itself, not for a wait without a limit, and
  // not woken while the scheduler was suspended.
  return contains(&suspended_list, &t->generic) && !contains(&pending_ready, &t->event) &&
                 t->event.container == nullptr
             ? pdTRUE
             : pdFALSE;
}

void vTaskResume(xTaskHandle pxTaskToResume) {
  VAIVEL_KERNEL_CONTRACT(pxTaskToResume != nullptr);
  TCB *t = static_cast<TCB *>(pxTaskToResume);
  if (t == nullptr || t == pxCurrentTCB) return;
  taskENTER_CRITICAL();
  // Suspensions do not nest: one resume undoes any number of vTaskSuspend calls, and resuming a
  // task that is not suspended does nothing.
  if (xTaskIsTaskSuspended(t) == pdTRUE) {
    remove(&t->generic);
    add_to_ready(t);
    if (t->uxPriority >= pxCurrentTCB->uxPriority) portYIELD_WITHIN_API();
  }
  taskEXIT_CRITICAL();
}
#endif

#if (INCLUDE_xTaskResumeFromISR == 1) && (INCLUDE_vTaskSuspend == 1)
// Does not switch itself: pdTRUE tells the handler to ask for a switch. With the scheduler
// suspended it returns pdFALSE, and xTaskResumeAll compares the priorities later.
portBASE_TYPE xTaskResumeFromISR(xTaskHandle pxTaskToResume) {
  VAIVEL_KERNEL_CONTRACT(pxTaskToResume != nullptr);
  portBASE_TYPE yield = pdFALSE;
  TCB *t = static_cast<TCB *>(pxTaskToResume);
  const unsigned portBASE_TYPE saved = portSET_INTERRUPT_MASK_FROM_ISR();
  {
    if (xTaskIsTaskSuspended(t) == pdTRUE) {
      if (scheduler_suspended == pdFALSE) {
        yield = t->uxPriority >= pxCurrentTCB->uxPriority ? pdTRUE : pdFALSE;
        remove(&t->generic);
        add_to_ready(t);
      } else {
        // The ready lists are the scheduler's until it resumes.
        pending_ready.insert_end(&t->event);
      }
    }
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
  return yield;
}
#endif

void vTaskStartScheduler(void) {
#if INCLUDE_xTaskGetIdleTaskHandle == 1
  // This task keeps the lowest ready list from running empty, which vTaskSwitchContext depends on.
  signed portBASE_TYPE r = xTaskCreate(idle_task, reinterpret_cast<const signed char *>("IDLE"),
                                       configMINIMAL_STACK_SIZE, nullptr, tskIDLE_PRIORITY, &idle_task_handle);
#else
  signed portBASE_TYPE r = xTaskCreate(idle_task, reinterpret_cast<const signed char *>("IDLE"),
                                       configMINIMAL_STACK_SIZE, nullptr, tskIDLE_PRIORITY, nullptr);
#endif
#if configUSE_TIMERS == 1
  if (r == pdPASS) r = xTimerCreateTimerTask();
#endif
  if (r == pdPASS) {
    // Keeps a tick from arriving between marking the scheduler as running and starting the first
    // task.
    portDISABLE_INTERRUPTS();
    scheduler_running = pdTRUE;
    tick_count = 0;
    portCONFIGURE_TIMER_FOR_RUN_TIME_STATS();
    xPortStartScheduler();
  }
  configASSERT(r);
}

void vTaskEndScheduler(void) {
  portDISABLE_INTERRUPTS();
  scheduler_running = pdFALSE;
  vPortEndScheduler();
}

// Calls nest, each needing its own xTaskResumeAll. Interrupts stay enabled; what is held back is
// task switches, the tick count and changes to the ready lists by wake-ups.
void vTaskSuspendAll(void) { ++scheduler_suspended; }

// Returns pdTRUE when it has asked for a switch itself, so that a blocking caller knows whether it
// still has to yield.
signed portBASE_TYPE xTaskResumeAll(void) {
  VAIVEL_KERNEL_CONTRACT(scheduler_suspended != 0);
  signed portBASE_TYPE already_yielded = pdFALSE;
  taskENTER_CRITICAL();
  {
    --scheduler_suspended;
    // Just the outermost resume does the held-back work; inner ones merely lower the depth.
    if (scheduler_suspended == pdFALSE && current_number_of_tasks > 0) {
      bool yield = false;
      // Tasks woken while the scheduler was suspended join their ready lists.
      while (!pending_ready.empty()) {
        TCB *t = static_cast<TCB *>(pending_ready.head_owner());
        // The task came here by its event item while its generic item stayed on the delayed or
        // suspended list, so both are unlinked before it is made ready.
        remove(&t->event);
        remove(&t->generic);
        add_to_ready(t);
        if (t->uxPriority >= pxCurrentTCB->uxPriority) yield = true;
      }
      // Ticks that came while suspended are counted now, so none is lost.
      if (missed_ticks > 0) {
        while (missed_ticks > 0) {
          // The depth is zero by now, so each call really counts a tick. missed_ticks is lowered
          // after the call and is thus still above zero inside it, which keeps the tick hook from
          // running a second time for the same tick.
          vTaskIncrementTick();
          --missed_ticks;
        }
#if configUSE_PREEMPTION == 1
        yield = true;
#endif
      }
      if (yield || missed_yield == pdTRUE) {
        already_yielded = pdTRUE;
        missed_yield = pdFALSE;
        portYIELD_WITHIN_API();
      }
    }
  }
  taskEXIT_CRITICAL();
  return already_yielded;
}

portTickType xTaskGetTickCount(void) {
  portTickType t;
  taskENTER_CRITICAL();
  t = tick_count;
  taskEXIT_CRITICAL();
  return t;
}

portTickType xTaskGetTickCountFromISR(void) {
  const unsigned portBASE_TYPE saved = portSET_INTERRUPT_MASK_FROM_ISR();
  const portTickType t = tick_count;
  portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
  return t;
}

// Deleted tasks are included until the idle task has freed them.
unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void) { return current_number_of_tasks; }

#if INCLUDE_pcTaskGetTaskName == 1
signed char *pcTaskGetTaskName(xTaskHandle xTaskToQuery) {
  TCB *t = tcb_of(xTaskToQuery);
  VAIVEL_KERNEL_CONTRACT(t != nullptr);
  // Points into the control block, so it is valid no longer than the task itself.
  return t->name;
}
#endif

#if configUSE_TRACE_FACILITY == 1
void vTaskList(signed char *pcWriteBuffer) {
  char *out = reinterpret_cast<char *>(pcWriteBuffer);
  // Holds the lists still during the walk. Interrupts may still wake tasks, but these go to
  // pending_ready, which is not listed.
  vTaskSuspendAll();
  {
    out[0] = 0;
    std::strcat(out, "\r\n");
    for_each_task_list([out](List *l, char state) { list_tasks(out, l, state); });
  }
  xTaskResumeAll();
}

// A number set by vTaskSetTaskNumber, 0 until then; it is separate from the uxTCBNumber that
// vTaskList prints.
unsigned portBASE_TYPE uxTaskGetTaskNumber(xTaskHandle xTask) {
  return xTask != nullptr ? static_cast<TCB *>(xTask)->uxTaskNumber : 0U;
}

void vTaskSetTaskNumber(xTaskHandle xTask, unsigned portBASE_TYPE uxHandle) {
  if (xTask != nullptr) static_cast<TCB *>(xTask)->uxTaskNumber = uxHandle;
}
#endif

#if configGENERATE_RUN_TIME_STATS == 1
void vTaskGetRunTimeStats(signed char *pcWriteBuffer) {
  char *out = reinterpret_cast<char *>(pcWriteBuffer);
  // The counters are brought up to date at task switches, so the calling task's figure lacks the
  // time since it was last switched in.
  vTaskSuspendAll();
  {
    // Percentages against a hundredth of the total, rounded down.
    const unsigned long total = run_time_counter_now() / 100UL;
    out[0] = 0;
    std::strcat(out, "\r\n");
    for_each_task_list([out, total](List *l, char) { run_time_stats(out, l, total); });
  }
  xTaskResumeAll();
}
#endif

#if INCLUDE_xTaskGetIdleTaskHandle == 1
xTaskHandle xTaskGetIdleTaskHandle(void) {
  VAIVEL_KERNEL_CONTRACT(idle_task_handle != nullptr);
  return idle_task_handle;
}
#endif

#if INCLUDE_uxTaskGetStackHighWaterMark == 1
// The smallest number of free words the stack has had since creation; null asks about the calling
// task.
unsigned portBASE_TYPE uxTaskGetStackHighWaterMark(xTaskHandle xTask) { return free_stack_words(tcb_of(xTask)); }
#endif

#if configUSE_APPLICATION_TASK_TAG == 1
void vTaskSetApplicationTaskTag(xTaskHandle xTask, pdTASK_HOOK_CODE pxHookFunction) {
  TCB *t = tcb_of(xTask);
  taskENTER_CRITICAL();
  t->tag = pxHookFunction;
  taskEXIT_CRITICAL();
}

pdTASK_HOOK_CODE xTaskGetApplicationTaskTag(xTaskHandle xTask) {
  TCB *t = tcb_of(xTask);
  taskENTER_CRITICAL();
  const pdTASK_HOOK_CODE tag = t->tag;
  taskEXIT_CRITICAL();
  return tag;
}

// The hook runs in the context of the caller, not of the task it is attached to. Without a hook
// the result is pdFAIL.
portBASE_TYPE xTaskCallApplicationTaskHook(xTaskHandle xTask, void *pvParameter) {
  TCB *t = tcb_of(xTask);
  return t->tag != nullptr ? t->tag(pvParameter) : pdFAIL;
}
#endif

void vTaskIncrementTick(void) {
  if (scheduler_suspended == pdFALSE) {
    ++tick_count;
    if (tick_count == 0) {
      // The tick count wrapped: the overflow list becomes the current one.
      VAIVEL_KERNEL_CONTRACT(delayed->empty());
      // Every wake on the old list came before the wrap and has been served, so the empty list can
      // take the wakes after the next wrap.
      List *tmp = delayed;
      delayed = overflow_delayed;
      overflow_delayed = tmp;
      ++num_overflows;
      next_unblock_time =
          delayed->empty() ? portMAX_DELAY : static_cast<TCB *>(delayed->head_owner())->generic.value;
    }
    check_delayed_tasks();
  } else {
    // The tick is only noted; xTaskResumeAll counts it later. As missed_ticks is now above zero,
    // the test at the end does not run the hook a second time.
    ++missed_ticks;
#if configUSE_TICK_HOOK == 1
    // The hook runs at every tick, the scheduler suspended or not.
    vApplicationTickHook();
#endif
  }
#if configUSE_TICK_HOOK == 1
  // Not again while held-back ticks are counted.
  if (missed_ticks == 0) vApplicationTickHook();
#endif
}

void vTaskSwitchContext(void) {
  if (scheduler_suspended != pdFALSE) {
    missed_yield = pdTRUE;
    return;
  }
#if configGENERATE_RUN_TIME_STATS == 1
  {
    // The time the outgoing task ran, from the application's counter.
    const unsigned long now = run_time_counter_now();
    // Unsigned subtraction gives the right time even if the counter wrapped once since the task
    // was switched in.
    pxCurrentTCB->run_time_counter += now - task_switched_in_time;
    task_switched_in_time = now;
  }
#endif
  check_for_stack_overflow();
  // Lowers the bound to the highest priority with a ready task. The contract fails if even the
  // lowest list is empty, before the index could drop below zero.
  while (ready[top_ready_priority].empty()) {
    VAIVEL_KERNEL_CONTRACT(top_ready_priority != 0);
    --top_ready_priority;
  }
  // next_owner moves on by one at every switch, which gives tasks of equal priority their turns.
  pxCurrentTCB = static_cast<TCB *>(ready[top_ready_priority].next_owner());
}

void vTaskPlaceOnEventList(const void *const pxEventList, portTickType xTicksToWait) {
  List *l = const_cast<List *>(static_cast<const List *>(pxEventList));
  // Sorted by the turned-round priority, so xTaskRemoveFromEventList finds the most urgent waiter
  // at the head, and among equals the one that has waited longest.
  l->insert_sorted(&pxCurrentTCB->event);
  remove(&pxCurrentTCB->generic);
#if INCLUDE_vTaskSuspend == 1
  // No tick can end a wait without a limit, so the task goes on the suspended list. Its event item
  // being on a list is what distinguishes it from a task suspended by vTaskSuspend.
  if (xTicksToWait == portMAX_DELAY) {
    suspended_list.insert_end(&pxCurrentTCB->generic);
    return;
  }
#endif
  add_current_to_delayed(tick_count + xTicksToWait);
}

#if configUSE_TIMERS == 1
void vTaskPlaceOnEventListRestricted(const void *const pxEventList, portTickType xTicksToWait) {
  // Only the timer service task waits on this list: no priority order.
  List *l = const_cast<List *>(static_cast<const List *>(pxEventList));
  l->insert_end(&pxCurrentTCB->event);
  remove(&pxCurrentTCB->generic);
  // portMAX_DELAY has no special meaning here: it is added to the tick count like any other wait.
  add_current_to_delayed(tick_count + xTicksToWait);
}
#endif

// The event list must have a waiter, as the head is used without a test. The result says whether
// the woken task has at least the running one's priority, so that the caller can ask for a switch.
signed portBASE_TYPE xTaskRemoveFromEventList(const void *const pxEventList) {
  const List *l = static_cast<const List *>(pxEventList);
  TCB *t = static_cast<TCB *>(l->head_owner());
  remove(&t->event);
  if (scheduler_suspended == pdFALSE) {
    remove(&t->generic);
    add_to_ready(t);
  } else {
    // The event item, just freed from the event list, serves as the link; the generic item stays
    // where it is until xTaskResumeAll.
    pending_ready.insert_end(&t->event);
  }
  return t->uxPriority >= pxCurrentTCB->uxPriority ? pdTRUE : pdFALSE;
}

void vTaskSetTimeOutState(xTimeOutType *const pxTimeOut) {
  pxTimeOut->xOverflowCount = num_overflows;
  pxTimeOut->xTimeOnEntering = tick_count;
}

portBASE_TYPE xTaskCheckForTimeOut(xTimeOutType *const pxTimeOut, portTickType *const pxTicksToWait) {
  portBASE_TYPE r;
  taskENTER_CRITICAL();
  {
#if INCLUDE_vTaskSuspend == 1
    if (*pxTicksToWait == portMAX_DELAY) {
      r = pdFALSE;
    } else
#endif
        if (num_overflows != pxTimeOut->xOverflowCount && tick_count >= pxTimeOut->xTimeOnEntering) {
      // The count has wrapped and also come back to the starting tick or beyond, so at least its
      // whole range has passed, longer than any limited wait.
      r = pdTRUE;
    } else if (static_cast<portTickType>(tick_count - pxTimeOut->xTimeOnEntering) < *pxTicksToWait) {
      *pxTicksToWait -= tick_count - pxTimeOut->xTimeOnEntering;
      // Starting afresh from now keeps the reduced wait consistent for the next call. Entered at
      // 1000 with a wait of 50, a check at 1020 leaves 30 ticks counted from 1020.
      vTaskSetTimeOutState(pxTimeOut);
      r = pdFALSE;
    } else {
      r = pdTRUE;
    }
  }
  taskEXIT_CRITICAL();
  return r;
}

void vTaskMissedYield(void) { missed_yield = pdTRUE; }

#if (INCLUDE_xTaskGetCurrentTaskHandle == 1) || (configUSE_MUTEXES == 1)
xTaskHandle xTaskGetCurrentTaskHandle(void) { return pxCurrentTCB; }
#endif

#if (INCLUDE_xTaskGetSchedulerState == 1) || (configUSE_TIMERS == 1)
portBASE_TYPE xTaskGetSchedulerState(void) {
  if (scheduler_running == pdFALSE) return taskSCHEDULER_NOT_STARTED;
  return scheduler_suspended == pdFALSE ? taskSCHEDULER_RUNNING : taskSCHEDULER_SUSPENDED;
}
#endif

#if configUSE_MUTEXES == 1
// Lends the running task's priority to a holder of lower priority, so that tasks in between cannot
// keep it from giving the mutex back. uxBasePriority is untouched and marks where to return.
void vTaskPriorityInherit(xTaskHandle *const pxMutexHolder) {
  TCB *holder = reinterpret_cast<TCB *>(pxMutexHolder);
  VAIVEL_KERNEL_CONTRACT(holder != nullptr);
  if (holder->uxPriority < pxCurrentTCB->uxPriority) {
    holder->event.value = configMAX_PRIORITIES - static_cast<portTickType>(pxCurrentTCB->uxPriority);
    // The test uses the old priority, which names the list the holder is on, so it comes before
    // the change. A holder that is not ready just gets the new value; add_to_ready files it by
    // that when it wakes.
    if (contains(&ready[holder->uxPriority], &holder->generic)) {
      remove(&holder->generic);
      holder->uxPriority = pxCurrentTCB->uxPriority;
      add_to_ready(holder);
    } else {
      holder->uxPriority = pxCurrentTCB->uxPriority;
    }
  }
}

void vTaskPriorityDisinherit(xTaskHandle *const pxMutexHolder) {
  TCB *holder = reinterpret_cast<TCB *>(pxMutexHolder);
  // Nothing to do without a holder, or when no priority was inherited.
  if (holder != nullptr && holder->uxPriority != holder->uxBasePriority) {
    // Back to the base priority at the first give, whatever else it holds.
    remove(&holder->generic);
    // The priority must change before add_to_ready, which chooses the list by it.
    holder->uxPriority = holder->uxBasePriority;
    holder->event.value = configMAX_PRIORITIES - static_cast<portTickType>(holder->uxPriority);
    add_to_ready(holder);
  }
}
#endif

}  // extern "C"

// ---- Host-side controls ----

extern "C" const char *vaivel_kernel_current_task_name(void) {
  // Null before the first task is created, and when every task was suspended before the start.
  return pxCurrentTCB != nullptr ? reinterpret_cast<const char *>(pxCurrentTCB->name) : nullptr;
}
