// SPDX-License-Identifier: MIT
// Kernel model: software timers, as V7.1.0 behaves (configUSE_TIMERS).
//
// A timer is a control block on one of two lists of active timers sorted by
// expiry tick (the second for expiry ticks past the tick count's wrap).
// Every command (start, stop, change period, delete, reset) is a message on
// the timer queue, configTIMER_QUEUE_LENGTH long; the timer service task
// ("Tmr Svc", configTIMER_TASK_PRIORITY, configTIMER_TASK_STACK_DEPTH words)
// carries the commands out and runs the callbacks. It waits on its queue
// until a command comes or the next timer expires, whichever is first.
//
// Heap: the timer control block takes 40 bytes on the Cortex-M3 (name
// pointer, list item, period, auto-reload flag, ID, callback), the queue 80
// bytes plus 12 per command and one, the task 76 bytes plus its stack.
#include "FreeRTOS.h"
#include "task.h"
#include "queue.h"
#include "timers.h"

#if configUSE_TIMERS == 1

#include "kernel_model.h"
#include "model.h"

using namespace vaivel::kernel;

namespace {

constexpr portTickType kNoDelay = 0;

struct Timer {
  const signed char *name;
  ListItem item;  // in an active list while the timer runs
  portTickType period;
  unsigned portBASE_TYPE auto_reload;
  void *id;
  tmrTIMER_CALLBACK callback;
};

// One command to the service task; 12 bytes on the Cortex-M3.
struct Message {
  portBASE_TYPE id;
  portTickType value;
  Timer *timer;
};
constexpr unsigned portBASE_TYPE kTargetMessageBytes = 12;

List active_a, active_b;
List *current_list = nullptr;
List *overflow_list = nullptr;
xQueueHandle timer_queue = nullptr;
#if INCLUDE_xTimerGetTimerDaemonTaskHandle == 1
xTaskHandle timer_task_handle = nullptr;
#endif
portTickType last_time = 0;

bool is_active(const Timer *t) { return t->item.container != nullptr; }

// Creates the lists and the queue on first use (the first timer, or the
// scheduler's start).
void check_for_valid_list_and_queue() {
  taskENTER_CRITICAL();
  {
    if (timer_queue == nullptr) {
      active_a.init();
      active_b.init();
      current_list = &active_a;
      overflow_list = &active_b;
      // The queue carries host-sized messages; its heap block is the
      // target's, 12 bytes a command.
      timer_queue = vaivel_kernel_queue_create(static_cast<unsigned portBASE_TYPE>(configTIMER_QUEUE_LENGTH),
                                               sizeof(Message), kTargetMessageBytes, queueQUEUE_TYPE_BASE);
      configASSERT(timer_queue);
    }
  }
  taskEXIT_CRITICAL();
}

// Puts a timer on the list its expiry belongs to; true when it is already
// due (the command waited longer than its period), so the caller runs it now.
bool insert_in_active_list(Timer *t, portTickType next_expiry, portTickType now, portTickType command_time) {
  t->item.value = next_expiry;
  t->item.owner = t;
  if (next_expiry <= now) {
    if (static_cast<portTickType>(now - command_time) >= t->period) return true;
    overflow_list->insert_sorted(&t->item);
  } else {
    // The tick count wrapped since the command was given, its expiry not:
    // that expiry has passed.
    if (now < command_time && next_expiry >= command_time) return true;
    current_list->insert_sorted(&t->item);
  }
  return false;
}

void restart(Timer *t, portTickType from) {
  const portBASE_TYPE r = xTimerGenericCommand(t, tmrCOMMAND_START, from, nullptr, kNoDelay);
  configASSERT(r);
  (void)r;
}

// The tick count wrapped: timers left on the current list have expired and
// run before the lists swap.
void switch_timer_lists() {
  while (!current_list->empty()) {
    const portTickType expiry = current_list->end.next->value;
    Timer *t = static_cast<Timer *>(current_list->head_owner());
    remove(&t->item);
    t->callback(t);
    if (t->auto_reload == pdTRUE) {
      const portTickType reload = expiry + t->period;
      if (reload > expiry) {
        // Still before the wrap: due again within this loop.
        t->item.value = reload;
        t->item.owner = t;
        current_list->insert_sorted(&t->item);
      } else {
        restart(t, expiry);
      }
    }
  }
  List *tmp = current_list;
  current_list = overflow_list;
  overflow_list = tmp;
}

portTickType sample_time_now(bool *switched) {
  const portTickType now = xTaskGetTickCount();
  *switched = now < last_time;
  if (*switched) switch_timer_lists();
  last_time = now;
  return now;
}

void process_expired_timer(portTickType expiry, portTickType now) {
  Timer *t = static_cast<Timer *>(current_list->head_owner());
  remove(&t->item);
  // An auto-reload timer's next expiry counts from this one, not from now.
  if (t->auto_reload == pdTRUE && insert_in_active_list(t, expiry + t->period, now, expiry)) restart(t, expiry);
  t->callback(t);
}

void process_timer_or_block(portTickType next_expiry, bool list_was_empty) {
  vTaskSuspendAll();
  bool switched;
  const portTickType now = sample_time_now(&switched);
  if (switched) {
    xTaskResumeAll();
    return;
  }
  if (!list_was_empty && next_expiry <= now) {
    xTaskResumeAll();
    process_expired_timer(next_expiry, now);
  } else {
    // Until the next expiry, or the tick count's wrap when no timer runs.
    vQueueWaitForMessageRestricted(timer_queue, next_expiry - now);
    if (xTaskResumeAll() == pdFALSE) portYIELD_WITHIN_API();
  }
}

void process_received_commands() {
  bool switched;
  const portTickType now = sample_time_now(&switched);
  Message m;
  while (xQueueReceive(timer_queue, &m, kNoDelay) != pdFAIL) {
    Timer *t = m.timer;
    if (t != nullptr && is_active(t)) remove(&t->item);
    switch (m.id) {
      case tmrCOMMAND_START:
        if (insert_in_active_list(t, m.value + t->period, now, m.value)) {
          // Due before it could be listed: run it now.
          t->callback(t);
          if (t->auto_reload == pdTRUE) restart(t, m.value + t->period);
        }
        break;
      case tmrCOMMAND_STOP:
        // Off its list already.
        break;
      case tmrCOMMAND_CHANGE_PERIOD:
        t->period = m.value;
        configASSERT(t->period > 0);
        insert_in_active_list(t, now + t->period, now, now);
        break;
      case tmrCOMMAND_DELETE:
        vaivel_kernel_free(t);
        break;
      default:
        break;
    }
  }
}

void timer_task(void *) {
  for (;;) {
    const bool empty = current_list->empty();
    const portTickType next_expiry = empty ? 0 : current_list->end.next->value;
    process_timer_or_block(next_expiry, empty);
    process_received_commands();
  }
}

}  // namespace

extern "C" {

portBASE_TYPE xTimerCreateTimerTask(void) {
  portBASE_TYPE r = pdFAIL;
  check_for_valid_list_and_queue();
  if (timer_queue != nullptr) {
#if INCLUDE_xTimerGetTimerDaemonTaskHandle == 1
    xTaskHandle *handle = &timer_task_handle;
#else
    xTaskHandle *handle = nullptr;
#endif
    r = xTaskCreate(timer_task, reinterpret_cast<const signed char *>("Tmr Svc"),
                    static_cast<unsigned short>(configTIMER_TASK_STACK_DEPTH), nullptr,
                    static_cast<unsigned portBASE_TYPE>(configTIMER_TASK_PRIORITY), handle);
  }
  configASSERT(r);
  return r;
}

xTimerHandle xTimerCreate(const signed char *pcTimerName, portTickType xTimerPeriodInTicks,
                          unsigned portBASE_TYPE uxAutoReload, void *pvTimerID, tmrTIMER_CALLBACK pxCallbackFunction) {
  VAIVEL_KERNEL_CONTRACT(xTimerPeriodInTicks > 0);
  auto *t = static_cast<Timer *>(vaivel_kernel_alloc(VAIVEL_KERNEL_TIMER_BYTES, sizeof(Timer)));
  if (t != nullptr) {
    check_for_valid_list_and_queue();
    t->name = pcTimerName;
    t->period = xTimerPeriodInTicks;
    t->auto_reload = uxAutoReload;
    t->id = pvTimerID;
    t->callback = pxCallbackFunction;
    t->item = ListItem{};
  }
  return t;
}

portBASE_TYPE xTimerGenericCommand(xTimerHandle xTimer, portBASE_TYPE xCommandID, portTickType xOptionalValue,
                                   signed portBASE_TYPE *pxHigherPriorityTaskWoken, portTickType xBlockTime) {
  portBASE_TYPE r = pdFAIL;
  if (timer_queue != nullptr) {
    Message m{xCommandID, xOptionalValue, static_cast<Timer *>(xTimer)};
    if (pxHigherPriorityTaskWoken == nullptr) {
      // Before the scheduler runs nobody could wake a waiting sender.
      r = xQueueSendToBack(timer_queue, &m,
                           xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? xBlockTime : kNoDelay);
    } else {
      r = xQueueSendToBackFromISR(timer_queue, &m, pxHigherPriorityTaskWoken);
    }
  }
  return r;
}

#if INCLUDE_xTimerGetTimerDaemonTaskHandle == 1
xTaskHandle xTimerGetTimerDaemonTaskHandle(void) {
  VAIVEL_KERNEL_CONTRACT(timer_task_handle != nullptr);
  return timer_task_handle;
}
#endif

portBASE_TYPE xTimerIsTimerActive(xTimerHandle xTimer) {
  taskENTER_CRITICAL();
  const bool active = is_active(static_cast<const Timer *>(xTimer));
  taskEXIT_CRITICAL();
  return active ? pdTRUE : pdFALSE;
}

void *pvTimerGetTimerID(xTimerHandle xTimer) { return static_cast<Timer *>(xTimer)->id; }

}  // extern "C"

#endif  // configUSE_TIMERS
