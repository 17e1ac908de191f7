// SPDX-License-Identifier: MIT
// Internals of the kernel model shared by its task, queue and heap parts.
//
// The scheduler's lists behave as the kernel's own: circular lists with an
// end marker and a walking index, so that round-robin order among tasks of
// one priority, the order of waiters of equal priority and the wake order of
// delayed tasks are those of V7.1.0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FreeRTOS.h"
#include "task.h"
#include "queue.h"

namespace vaivel::kernel {

struct List;

struct ListItem {
  portTickType value = 0;
  ListItem *next = nullptr;
  ListItem *prev = nullptr;
  void *owner = nullptr;
  List *container = nullptr;
};

struct List {
  unsigned count = 0;
  ListItem *index = nullptr;
  ListItem end;  // marker, value portMAX_DELAY

  void init();
  bool empty() const { return count == 0; }
  // Makes `item` the last one the walking index reaches.
  void insert_end(ListItem *item);
  // Sorted by value; after the items of equal value.
  void insert_sorted(ListItem *item);
  void *head_owner() const { return end.next->owner; }
  // Advances the walking index past the marker and returns its owner.
  void *next_owner();
};

void remove(ListItem *item);
inline bool contains(const List *l, const ListItem *item) { return item->container == l; }

// Task control block. The first member is what the port reads as the
// task's context (the sim port keeps its host context there).
struct TCB {
  volatile portSTACK_TYPE *pxTopOfStack;
  ListItem generic;  // ready, delayed or suspended list
  ListItem event;    // a queue's waiting list, ordered by priority
  unsigned portBASE_TYPE uxPriority;
  portSTACK_TYPE *pxStack;
  signed char name[configMAX_TASK_NAME_LEN];
  unsigned portBASE_TYPE uxTCBNumber;
  unsigned portBASE_TYPE uxBasePriority;
  unsigned short stack_depth;
  unsigned portBASE_TYPE uxTaskNumber;  // the application's, for tracing
  pdTASK_HOOK_CODE tag;
  unsigned long run_time_counter;
};

// Kernel contracts. V7.1.0 states them with configASSERT; with the empty
// configASSERT of most builds the kernel then carries on (clamping a
// priority, dereferencing a null handle) and the fault shows far away, if
// ever. The model checks each one: the application's configASSERT sees the
// condition first, as on the chip; if it returns, the run halts naming the
// call and the condition.
[[noreturn]] void contract_broken(const char *function, const char *condition);
#define VAIVEL_KERNEL_CONTRACT(cond)                                \
  do {                                                              \
    if (!(cond)) {                                                  \
      configASSERT(cond);                                           \
      ::vaivel::kernel::contract_broken(__func__, #cond);           \
    }                                                               \
  } while (0)

// A call that may block (a wait of some ticks, a delay, a mutex) made from an
// interrupt handler: on the chip it would switch the interrupted task's
// context away from under the handler. The run halts naming the call.
void check_not_in_interrupt(const char *function, portTickType ticks_to_wait);
void check_not_in_interrupt_always(const char *function);

}  // namespace vaivel::kernel

// A queue whose items are host objects of item_size bytes, accounted in the
// heap as the target's items of target_item_size bytes.
xQueueHandle vaivel_kernel_queue_create(unsigned portBASE_TYPE length, unsigned portBASE_TYPE item_size,
                                        unsigned portBASE_TYPE target_item_size, unsigned char type);

// Heap allocation with the target's size accounted and host memory returned.
void *vaivel_kernel_alloc(std::size_t target_bytes, std::size_t host_bytes);
void vaivel_kernel_free(void *p);
