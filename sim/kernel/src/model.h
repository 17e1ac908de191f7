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
};

}  // namespace vaivel::kernel

// Heap allocation with the target's size accounted and host memory returned.
void *vaivel_kernel_alloc(std::size_t target_bytes, std::size_t host_bytes);
void vaivel_kernel_free(void *p);
