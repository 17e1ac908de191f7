// Kernel model: tasks and the scheduler, as V7.1.0 behaves.
//
// Fixed-priority preemptive scheduling: the highest-priority ready task runs;
// tasks of equal priority take turns at every context switch (so at every
// tick, as the tick always pends a switch). Delays count from the current
// tick. A task made ready with a priority at least that of the running task
// causes a yield. With the scheduler suspended, ticks and wake-ups are held
// back and processed when it resumes.
#include <cstring>

#include "FreeRTOS.h"
#include "kernel_model.h"
#include "model.h"
#include "task.h"

using namespace vaivel::kernel;

// ---- Lists ----

void List::init() {
  index = &end;
  end.value = portMAX_DELAY;
  end.next = &end;
  end.prev = &end;
  end.owner = nullptr;
  end.container = this;
  count = 0;
}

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

void List::insert_sorted(ListItem *item) {
  ListItem *it;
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

void *List::next_owner() {
  index = index->next;
  if (index == &end) index = index->next;
  return index->owner;
}

void vaivel::kernel::remove(ListItem *item) {
  item->next->prev = item->prev;
  item->prev->next = item->next;
  List *l = item->container;
  if (l->index == item) l->index = item->prev;
  item->container = nullptr;
  --l->count;
}

// ---- Scheduler state ----

extern "C" {
// Read by the port to find the running task's context.
TCB *volatile pxCurrentTCB = nullptr;
}

namespace {

List ready[configMAX_PRIORITIES];
List delayed_a, delayed_b;
List *delayed = &delayed_a;
List *overflow_delayed = &delayed_b;
List pending_ready;
List waiting_termination;
List suspended_list;

unsigned portBASE_TYPE tasks_deleted = 0;
unsigned portBASE_TYPE current_number_of_tasks = 0;
portTickType tick_count = 0;
unsigned portBASE_TYPE top_used_priority = tskIDLE_PRIORITY;
unsigned portBASE_TYPE top_ready_priority = tskIDLE_PRIORITY;
signed portBASE_TYPE scheduler_running = pdFALSE;
unsigned portBASE_TYPE scheduler_suspended = pdFALSE;
unsigned portBASE_TYPE missed_ticks = 0;
portBASE_TYPE missed_yield = pdFALSE;
portBASE_TYPE num_overflows = 0;
unsigned portBASE_TYPE tcb_number = 0;
portTickType next_unblock_time = portMAX_DELAY;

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

void add_to_ready(TCB *t) {
  if (t->uxPriority > top_ready_priority) top_ready_priority = t->uxPriority;
  ready[t->uxPriority].insert_end(&t->generic);
}

void add_current_to_delayed(portTickType wake) {
  pxCurrentTCB->generic.value = wake;
  if (wake < tick_count) {
    overflow_delayed->insert_sorted(&pxCurrentTCB->generic);
  } else {
    delayed->insert_sorted(&pxCurrentTCB->generic);
    if (wake < next_unblock_time) next_unblock_time = wake;
  }
}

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
    if (t->event.container != nullptr) remove(&t->event);
    add_to_ready(t);
  }
}

TCB *tcb_of(xTaskHandle h) { return h == nullptr ? pxCurrentTCB : static_cast<TCB *>(h); }

void delete_tcb(TCB *t) {
  vaivel_kernel_free(t->pxStack);
  vaivel_kernel_free(t);
}

// Frees the control blocks and stacks of deleted tasks.
void check_tasks_waiting_termination() {
  if (tasks_deleted == 0) return;
  vTaskSuspendAll();
  const bool empty = waiting_termination.empty();
  xTaskResumeAll();
  if (empty) return;
  TCB *t;
  taskENTER_CRITICAL();
  {
    t = static_cast<TCB *>(waiting_termination.head_owner());
    remove(&t->generic);
    --current_number_of_tasks;
    --tasks_deleted;
  }
  taskEXIT_CRITICAL();
  delete_tcb(t);
}

void idle_task(void *) {
  for (;;) {
    check_tasks_waiting_termination();
    // Nothing else is ready: the virtual chip sleeps to its next event.
    vPortIdle();
  }
}

}  // namespace

extern "C" {

signed portBASE_TYPE xTaskGenericCreate(pdTASK_CODE pxTaskCode, const signed char *const pcName,
                                        unsigned short usStackDepth, void *pvParameters,
                                        unsigned portBASE_TYPE uxPriority, xTaskHandle *pxCreatedTask,
                                        portSTACK_TYPE *puxStackBuffer, const void *const xRegions) {
  (void)puxStackBuffer;
  (void)xRegions;
  if (uxPriority >= configMAX_PRIORITIES) uxPriority = configMAX_PRIORITIES - 1;

  // Control block first, then the stack, as the kernel allocates them.
  auto *t = static_cast<TCB *>(vaivel_kernel_alloc(VAIVEL_KERNEL_TCB_BYTES, sizeof(TCB)));
  if (t != nullptr) {
    const std::size_t stack_bytes = static_cast<std::size_t>(usStackDepth) * VAIVEL_KERNEL_STACK_WORD_BYTES;
    t->pxStack = static_cast<portSTACK_TYPE *>(vaivel_kernel_alloc(stack_bytes, stack_bytes + 16));
    if (t->pxStack == nullptr) {
      vaivel_kernel_free(t);
      t = nullptr;
    } else {
      std::memset(t->pxStack, 0xA5, stack_bytes);
    }
  }
  if (t == nullptr) return errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY;

  portSTACK_TYPE *top = t->pxStack + (usStackDepth - 1);
  top = reinterpret_cast<portSTACK_TYPE *>(reinterpret_cast<std::uintptr_t>(top) &
                                           ~static_cast<std::uintptr_t>(portBYTE_ALIGNMENT_MASK));
  std::memset(t->name, 0, sizeof t->name);
  for (int i = 0; i < configMAX_TASK_NAME_LEN - 1 && pcName != nullptr && pcName[i] != 0; ++i) t->name[i] = pcName[i];
  t->uxPriority = uxPriority;
  t->uxBasePriority = uxPriority;
  t->stack_depth = usStackDepth;
  t->generic = ListItem{};
  t->generic.owner = t;
  t->event = ListItem{};
  t->event.owner = t;
  t->event.value = configMAX_PRIORITIES - static_cast<portTickType>(uxPriority);
  t->pxTopOfStack = pxPortInitialiseStack(top, pxTaskCode, pvParameters);
  if (pxCreatedTask != nullptr) *pxCreatedTask = t;

  taskENTER_CRITICAL();
  {
    ++current_number_of_tasks;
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

  if (scheduler_running != pdFALSE && pxCurrentTCB->uxPriority < uxPriority) portYIELD();
  return pdPASS;
}

void vTaskDelete(xTaskHandle pxTaskToDelete) {
  TCB *t;
  taskENTER_CRITICAL();
  {
    if (pxTaskToDelete == pxCurrentTCB) pxTaskToDelete = nullptr;
    t = tcb_of(pxTaskToDelete);
    remove(&t->generic);
    if (t->event.container != nullptr) remove(&t->event);
    waiting_termination.insert_end(&t->generic);
    ++tasks_deleted;
    ++tcb_number;
  }
  taskEXIT_CRITICAL();
  if (scheduler_running != pdFALSE && pxTaskToDelete == nullptr) portYIELD();
}

void vTaskDelay(portTickType xTicksToDelay) {
  signed portBASE_TYPE already_yielded = pdFALSE;
  if (xTicksToDelay > 0) {
    vTaskSuspendAll();
    {
      const portTickType wake = tick_count + xTicksToDelay;
      remove(&pxCurrentTCB->generic);
      add_current_to_delayed(wake);
    }
    already_yielded = xTaskResumeAll();
  }
  if (already_yielded == pdFALSE) portYIELD();
}

void vTaskDelayUntil(portTickType *const pxPreviousWakeTime, portTickType xTimeIncrement) {
  bool should_delay = false;
  vTaskSuspendAll();
  {
    const portTickType wake = *pxPreviousWakeTime + xTimeIncrement;
    if (tick_count < *pxPreviousWakeTime) {
      // The tick count wrapped since the previous wake.
      should_delay = wake < *pxPreviousWakeTime && wake > tick_count;
    } else {
      should_delay = wake < *pxPreviousWakeTime || wake > tick_count;
    }
    *pxPreviousWakeTime = wake;
    if (should_delay) {
      remove(&pxCurrentTCB->generic);
      add_current_to_delayed(wake);
    }
  }
  if (xTaskResumeAll() == pdFALSE) portYIELD();
}

unsigned portBASE_TYPE uxTaskPriorityGet(xTaskHandle pxTask) {
  unsigned portBASE_TYPE p;
  taskENTER_CRITICAL();
  p = tcb_of(pxTask)->uxPriority;
  taskEXIT_CRITICAL();
  return p;
}

void vTaskPrioritySet(xTaskHandle pxTask, unsigned portBASE_TYPE uxNewPriority) {
  if (uxNewPriority >= configMAX_PRIORITIES) uxNewPriority = configMAX_PRIORITIES - 1;
  bool yield = false;
  taskENTER_CRITICAL();
  {
    if (pxTask == pxCurrentTCB) pxTask = nullptr;
    TCB *t = tcb_of(pxTask);
    const unsigned portBASE_TYPE current = t->uxBasePriority;
    if (current != uxNewPriority) {
      if (uxNewPriority > current) {
        yield = pxTask != nullptr;
      } else {
        yield = pxTask == nullptr;
      }
      // An inherited priority stays until the mutex is given back.
      if (t->uxBasePriority == t->uxPriority) t->uxPriority = uxNewPriority;
      t->uxBasePriority = uxNewPriority;
      t->event.value = configMAX_PRIORITIES - static_cast<portTickType>(uxNewPriority);
      if (contains(&ready[current], &t->generic)) {
        remove(&t->generic);
        add_to_ready(t);
      }
      if (yield) portYIELD();
    }
  }
  taskEXIT_CRITICAL();
}

static bool is_suspended(const TCB *t) {
  return contains(&suspended_list, &t->generic) && !contains(&pending_ready, &t->event) && t->event.container == nullptr;
}

void vTaskSuspend(xTaskHandle pxTaskToSuspend) {
  taskENTER_CRITICAL();
  {
    if (pxTaskToSuspend == pxCurrentTCB) pxTaskToSuspend = nullptr;
    TCB *t = tcb_of(pxTaskToSuspend);
    remove(&t->generic);
    if (t->event.container != nullptr) remove(&t->event);
    suspended_list.insert_end(&t->generic);
  }
  taskEXIT_CRITICAL();
  if (pxTaskToSuspend == nullptr) {
    if (scheduler_running != pdFALSE) {
      portYIELD();
    } else if (suspended_list.count == current_number_of_tasks) {
      pxCurrentTCB = nullptr;
    } else {
      vTaskSwitchContext();
    }
  }
}

void vTaskResume(xTaskHandle pxTaskToResume) {
  TCB *t = static_cast<TCB *>(pxTaskToResume);
  if (t == nullptr || t == pxCurrentTCB) return;
  taskENTER_CRITICAL();
  if (is_suspended(t)) {
    remove(&t->generic);
    add_to_ready(t);
    if (t->uxPriority >= pxCurrentTCB->uxPriority) portYIELD();
  }
  taskEXIT_CRITICAL();
}

void vTaskStartScheduler(void) {
  const signed portBASE_TYPE r = xTaskCreate(idle_task, reinterpret_cast<const signed char *>("IDLE"),
                                             configMINIMAL_STACK_SIZE, nullptr, tskIDLE_PRIORITY, nullptr);
  if (r == pdPASS) {
    portDISABLE_INTERRUPTS();
    scheduler_running = pdTRUE;
    tick_count = 0;
    xPortStartScheduler();
  }
}

void vTaskEndScheduler(void) {
  portDISABLE_INTERRUPTS();
  scheduler_running = pdFALSE;
  vPortEndScheduler();
}

void vTaskSuspendAll(void) { ++scheduler_suspended; }

signed portBASE_TYPE xTaskResumeAll(void) {
  signed portBASE_TYPE already_yielded = pdFALSE;
  taskENTER_CRITICAL();
  {
    --scheduler_suspended;
    if (scheduler_suspended == pdFALSE && current_number_of_tasks > 0) {
      bool yield = false;
      // Tasks woken while the scheduler was suspended join their ready lists.
      while (!pending_ready.empty()) {
        TCB *t = static_cast<TCB *>(pending_ready.head_owner());
        remove(&t->event);
        remove(&t->generic);
        add_to_ready(t);
        if (t->uxPriority >= pxCurrentTCB->uxPriority) yield = true;
      }
      // Ticks that came while suspended are counted now, so none is lost.
      if (missed_ticks > 0) {
        while (missed_ticks > 0) {
          vTaskIncrementTick();
          --missed_ticks;
        }
        yield = true;
      }
      if (yield || missed_yield == pdTRUE) {
        already_yielded = pdTRUE;
        missed_yield = pdFALSE;
        portYIELD();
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

unsigned portBASE_TYPE uxTaskGetNumberOfTasks(void) { return current_number_of_tasks; }

signed char *pcTaskGetTaskName(xTaskHandle xTaskToQuery) { return tcb_of(xTaskToQuery)->name; }

xTaskHandle xTaskGetCurrentTaskHandle(void) { return pxCurrentTCB; }

portBASE_TYPE xTaskGetSchedulerState(void) {
  return scheduler_running == pdFALSE ? taskSCHEDULER_NOT_STARTED : taskSCHEDULER_RUNNING;
}

unsigned portBASE_TYPE uxTaskGetStackHighWaterMark(xTaskHandle xTask) {
  // Words at the far end of the stack still holding the fill pattern.
  const TCB *t = tcb_of(xTask);
  const auto *bytes = reinterpret_cast<const unsigned char *>(t->pxStack);
  std::size_t n = 0;
  while (n < t->stack_depth * VAIVEL_KERNEL_STACK_WORD_BYTES && bytes[n] == 0xA5) ++n;
  return n / VAIVEL_KERNEL_STACK_WORD_BYTES;
}

void vTaskIncrementTick(void) {
  if (scheduler_suspended == pdFALSE) {
    ++tick_count;
    if (tick_count == 0) {
      // The tick count wrapped: the overflow list becomes the current one.
      List *tmp = delayed;
      delayed = overflow_delayed;
      overflow_delayed = tmp;
      ++num_overflows;
      next_unblock_time =
          delayed->empty() ? portMAX_DELAY : static_cast<TCB *>(delayed->head_owner())->generic.value;
    }
    check_delayed_tasks();
  } else {
    ++missed_ticks;
  }
}

void vTaskSwitchContext(void) {
  if (scheduler_suspended != pdFALSE) {
    missed_yield = pdTRUE;
    return;
  }
  while (ready[top_ready_priority].empty()) --top_ready_priority;
  pxCurrentTCB = static_cast<TCB *>(ready[top_ready_priority].next_owner());
}

void vTaskPlaceOnEventList(const void *const pxEventList, portTickType xTicksToWait) {
  List *l = const_cast<List *>(static_cast<const List *>(pxEventList));
  l->insert_sorted(&pxCurrentTCB->event);
  remove(&pxCurrentTCB->generic);
  if (xTicksToWait == portMAX_DELAY) {
    suspended_list.insert_end(&pxCurrentTCB->generic);
  } else {
    add_current_to_delayed(tick_count + xTicksToWait);
  }
}

signed portBASE_TYPE xTaskRemoveFromEventList(const void *const pxEventList) {
  const List *l = static_cast<const List *>(pxEventList);
  TCB *t = static_cast<TCB *>(l->head_owner());
  remove(&t->event);
  if (scheduler_suspended == pdFALSE) {
    remove(&t->generic);
    add_to_ready(t);
  } else {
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
    if (*pxTicksToWait == portMAX_DELAY) {
      r = pdFALSE;
    } else if (num_overflows != pxTimeOut->xOverflowCount && tick_count >= pxTimeOut->xTimeOnEntering) {
      r = pdTRUE;
    } else if (static_cast<portTickType>(tick_count - pxTimeOut->xTimeOnEntering) < *pxTicksToWait) {
      *pxTicksToWait -= tick_count - pxTimeOut->xTimeOnEntering;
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

void vTaskPriorityInherit(xTaskHandle *const pxMutexHolder) {
  TCB *holder = reinterpret_cast<TCB *>(pxMutexHolder);
  if (holder->uxPriority < pxCurrentTCB->uxPriority) {
    holder->event.value = configMAX_PRIORITIES - static_cast<portTickType>(pxCurrentTCB->uxPriority);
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
  if (holder != nullptr && holder->uxPriority != holder->uxBasePriority) {
    // Back to the base priority at the first give, whatever else it holds.
    remove(&holder->generic);
    holder->uxPriority = holder->uxBasePriority;
    holder->event.value = configMAX_PRIORITIES - static_cast<portTickType>(holder->uxPriority);
    add_to_ready(holder);
  }
}

}  // extern "C"
