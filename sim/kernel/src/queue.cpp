// SPDX-License-Identifier: MIT
// Kernel model: queues, mutexes and recursive mutexes, as V7.1.0 behaves.
//
// Items are copied by value. A blocked sender or receiver waits on the
// queue's list of waiters, highest priority first, with a timeout in ticks
// (portMAX_DELAY without limit). A mutex is a queue of one empty item: taking
// it records the holder, a higher-priority task that blocks on it lends the
// holder its priority, and giving it back returns the holder to its base
// priority. Only the holder may give a recursive mutex.
//
// Interrupt handlers use the FromISR forms: they never block, and while a
// task holds the queue locked (between its checks and its going to wait)
// they leave the waiting lists alone and count what they did, so that the
// task unlocking the queue wakes the waiters instead.
#include <cstring>

#include "FreeRTOS.h"
#include "kernel_model.h"
#include "model.h"
#include "queue.h"
#include "task.h"

using namespace vaivel::kernel;

namespace {

constexpr signed portBASE_TYPE kUnlocked = -1;
constexpr signed portBASE_TYPE kLockedUnmodified = 0;

struct Queue {
  signed char *head;  // storage; nullptr for a mutex
  signed char *tail;
  signed char *write_to;
  signed char *read_from;
  List waiting_to_send;
  List waiting_to_receive;
  unsigned portBASE_TYPE messages_waiting;
  unsigned portBASE_TYPE length;
  unsigned portBASE_TYPE item_size;
  signed portBASE_TYPE rx_lock;
  signed portBASE_TYPE tx_lock;
  unsigned char type;
  bool mutex;  // created by xQueueCreateMutex
  void *mutex_holder;
  unsigned portBASE_TYPE recursive_count;
  unsigned char number;  // the application's, for tracing
};

bool is_mutex(const Queue *q) { return q->mutex; }

#if configQUEUE_REGISTRY_SIZE > 0
struct RegistryItem {
  signed char *name;
  xQueueHandle handle;
};
RegistryItem registry[configQUEUE_REGISTRY_SIZE];

void unregister_queue(xQueueHandle q) {
  for (auto &r : registry) {
    if (r.handle == q) {
      r.name = nullptr;
      break;
    }
  }
}
#endif

void copy_to_queue(Queue *q, const void *item, portBASE_TYPE position) {
  if (q->item_size == 0) {
#if configUSE_MUTEXES == 1
    if (is_mutex(q)) {
      // The mutex is given back: the holder loses any lent priority.
      vTaskPriorityDisinherit(static_cast<xTaskHandle *>(q->mutex_holder));
      q->mutex_holder = nullptr;
    }
#endif
  } else if (position == queueSEND_TO_BACK) {
    std::memcpy(q->write_to, item, q->item_size);
    q->write_to += q->item_size;
    if (q->write_to >= q->tail) q->write_to = q->head;
  } else {
    std::memcpy(q->read_from, item, q->item_size);
    q->read_from -= q->item_size;
    if (q->read_from < q->head) q->read_from = q->tail - q->item_size;
  }
  ++q->messages_waiting;
}

void copy_from_queue(Queue *q, void *buffer) {
  if (q->item_size == 0) return;
  q->read_from += q->item_size;
  if (q->read_from >= q->tail) q->read_from = q->head;
  std::memcpy(buffer, q->read_from, q->item_size);
}

void lock_queue(Queue *q) {
  taskENTER_CRITICAL();
  if (q->rx_lock == kUnlocked) q->rx_lock = kLockedUnmodified;
  if (q->tx_lock == kUnlocked) q->tx_lock = kLockedUnmodified;
  taskEXIT_CRITICAL();
}

// Wakes, for each item an interrupt posted (took) while the queue was
// locked, one waiting receiver (sender), as long as any waits.
void unlock_queue(Queue *q) {
  taskENTER_CRITICAL();
  {
    while (q->tx_lock > kLockedUnmodified && !q->waiting_to_receive.empty()) {
      if (xTaskRemoveFromEventList(&q->waiting_to_receive) != pdFALSE) vTaskMissedYield();
      --q->tx_lock;
    }
    q->tx_lock = kUnlocked;
  }
  taskEXIT_CRITICAL();
  taskENTER_CRITICAL();
  {
    while (q->rx_lock > kLockedUnmodified && !q->waiting_to_send.empty()) {
      if (xTaskRemoveFromEventList(&q->waiting_to_send) != pdFALSE) vTaskMissedYield();
      --q->rx_lock;
    }
    q->rx_lock = kUnlocked;
  }
  taskEXIT_CRITICAL();
}

bool is_empty(Queue *q) {
  taskENTER_CRITICAL();
  const bool r = q->messages_waiting == 0;
  taskEXIT_CRITICAL();
  return r;
}

bool is_full(Queue *q) {
  taskENTER_CRITICAL();
  const bool r = q->messages_waiting == q->length;
  taskEXIT_CRITICAL();
  return r;
}

enum class Direction { Send, Receive };

// The blocking half of a send or receive that found the queue full (empty):
// with the scheduler suspended and the queue locked, either the wait has
// timed out (false), or the task waits on the queue's list of senders
// (receivers) until it may retry (true). A task that blocks on a held mutex
// lends the holder its priority first.
bool block_until_ready(Queue *q, xTimeOutType *timeout, portTickType *ticks, Direction dir) {
  vTaskSuspendAll();
  lock_queue(q);
  if (xTaskCheckForTimeOut(timeout, ticks) != pdFALSE) {
    unlock_queue(q);
    xTaskResumeAll();
    return false;
  }
  const bool still_blocked = dir == Direction::Send ? is_full(q) : is_empty(q);
  if (still_blocked) {
#if configUSE_MUTEXES == 1
    if (dir == Direction::Receive && is_mutex(q)) {
      portENTER_CRITICAL();
      vTaskPriorityInherit(static_cast<xTaskHandle *>(q->mutex_holder));
      portEXIT_CRITICAL();
    }
#endif
    vTaskPlaceOnEventList(dir == Direction::Send ? &q->waiting_to_send : &q->waiting_to_receive, *ticks);
    unlock_queue(q);
    if (xTaskResumeAll() == pdFALSE) portYIELD();
  } else {
    unlock_queue(q);
    xTaskResumeAll();
  }
  return true;
}

void init_queue(Queue *q, unsigned portBASE_TYPE length, unsigned portBASE_TYPE item_size, unsigned char type) {
  q->tail = q->head + length * item_size;
  q->messages_waiting = 0;
  q->write_to = q->head;
  q->read_from = q->head + (length - 1) * item_size;
  q->length = length;
  q->item_size = item_size;
  q->rx_lock = kUnlocked;
  q->tx_lock = kUnlocked;
  q->type = type;
  q->mutex = false;
  q->mutex_holder = nullptr;
  q->recursive_count = 0;
  q->number = 0;
  q->waiting_to_send.init();
  q->waiting_to_receive.init();
}

}  // namespace

// The checks every send and receive makes of its arguments.
#define VAIVEL_QUEUE_ARGUMENTS(q, item)   \
  VAIVEL_KERNEL_CONTRACT((q) != nullptr); \
  VAIVEL_KERNEL_CONTRACT(!((item) == nullptr && (q)->item_size != 0U))

extern "C" {

xQueueHandle xQueueGenericCreate(unsigned portBASE_TYPE uxQueueLength, unsigned portBASE_TYPE uxItemSize,
                                 unsigned char ucQueueType) {
  xQueueHandle q = vaivel_kernel_queue_create(uxQueueLength, uxItemSize, uxItemSize, ucQueueType);
  configASSERT(q);
  return q;
}

#if configUSE_MUTEXES == 1
xQueueHandle xQueueCreateMutex(unsigned char ucQueueType) {
  auto *q = static_cast<Queue *>(vaivel_kernel_alloc(VAIVEL_KERNEL_QUEUE_BYTES, sizeof(Queue)));
  if (q != nullptr) {
    q->head = nullptr;
    init_queue(q, 1, 0, ucQueueType);
    q->mutex = true;
    q->tail = nullptr;
    q->write_to = nullptr;
    q->read_from = nullptr;
    // Created free: one "item" is available to take.
    xQueueGenericSend(q, nullptr, 0, queueSEND_TO_BACK);
  }
  configASSERT(q);
  return q;
}
#endif

#if configUSE_COUNTING_SEMAPHORES == 1
xQueueHandle xQueueCreateCountingSemaphore(unsigned portBASE_TYPE uxCountValue, unsigned portBASE_TYPE uxInitialCount) {
  auto *q = static_cast<Queue *>(xQueueGenericCreate(uxCountValue, 0, queueQUEUE_TYPE_COUNTING_SEMAPHORE));
  if (q != nullptr) q->messages_waiting = uxInitialCount;
  configASSERT(q);
  return q;
}
#endif

void vQueueDelete(xQueueHandle xQueue) {
  VAIVEL_KERNEL_CONTRACT(xQueue != nullptr);
  auto *q = static_cast<Queue *>(xQueue);
#if configQUEUE_REGISTRY_SIZE > 0
  unregister_queue(q);
#endif
  vaivel_kernel_free(q->head);
  vaivel_kernel_free(q);
}

signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue, const void *const pvItemToQueue, portTickType xTicksToWait,
                                       portBASE_TYPE xCopyPosition) {
  auto *q = static_cast<Queue *>(xQueue);
  VAIVEL_QUEUE_ARGUMENTS(q, pvItemToQueue);
  check_not_in_interrupt("xQueueGenericSend", xTicksToWait);
  bool entry_time_set = false;
  xTimeOutType timeout;
  for (;;) {
    taskENTER_CRITICAL();
    {
      if (q->messages_waiting < q->length) {
        copy_to_queue(q, pvItemToQueue, xCopyPosition);
        if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) == pdTRUE) {
          portYIELD_WITHIN_API();
        }
        taskEXIT_CRITICAL();
        return pdPASS;
      }
      if (xTicksToWait == 0) {
        taskEXIT_CRITICAL();
        return errQUEUE_FULL;
      }
      if (!entry_time_set) {
        vTaskSetTimeOutState(&timeout);
        entry_time_set = true;
      }
    }
    taskEXIT_CRITICAL();

    if (!block_until_ready(q, &timeout, &xTicksToWait, Direction::Send)) return errQUEUE_FULL;
  }
}

signed portBASE_TYPE xQueueGenericReceive(xQueueHandle xQueue, void *const pvBuffer, portTickType xTicksToWait,
                                          portBASE_TYPE xJustPeeking) {
  auto *q = static_cast<Queue *>(xQueue);
  VAIVEL_QUEUE_ARGUMENTS(q, pvBuffer);
  if (is_mutex(q)) {
    check_not_in_interrupt_always("xSemaphoreTake of a mutex");
  } else {
    check_not_in_interrupt(xJustPeeking ? "xQueuePeek" : "xQueueGenericReceive", xTicksToWait);
  }
  bool entry_time_set = false;
  xTimeOutType timeout;
  for (;;) {
    taskENTER_CRITICAL();
    {
      if (q->messages_waiting > 0) {
        signed char *original_read = q->read_from;
        copy_from_queue(q, pvBuffer);
        if (xJustPeeking == pdFALSE) {
          --q->messages_waiting;
#if configUSE_MUTEXES == 1
          if (is_mutex(q)) q->mutex_holder = xTaskGetCurrentTaskHandle();
#endif
          if (!q->waiting_to_send.empty() && xTaskRemoveFromEventList(&q->waiting_to_send) == pdTRUE) {
            portYIELD_WITHIN_API();
          }
        } else {
          // A peek leaves the item; another waiting receiver may take it.
          q->read_from = original_read;
          if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) != pdFALSE) {
            portYIELD_WITHIN_API();
          }
        }
        taskEXIT_CRITICAL();
        return pdPASS;
      }
      if (xTicksToWait == 0) {
        taskEXIT_CRITICAL();
        return errQUEUE_EMPTY;
      }
      if (!entry_time_set) {
        vTaskSetTimeOutState(&timeout);
        entry_time_set = true;
      }
    }
    taskEXIT_CRITICAL();

    if (!block_until_ready(q, &timeout, &xTicksToWait, Direction::Receive)) return errQUEUE_EMPTY;
  }
}

#if configUSE_ALTERNATIVE_API == 1
// The alternative API: the full/empty test, the timeout and the going to
// wait in one critical section, the queue never locked.
signed portBASE_TYPE xQueueAltGenericSend(xQueueHandle pxQueue, const void *const pvItemToQueue,
                                          portTickType xTicksToWait, portBASE_TYPE xCopyPosition) {
  auto *q = static_cast<Queue *>(pxQueue);
  VAIVEL_QUEUE_ARGUMENTS(q, pvItemToQueue);
  check_not_in_interrupt("xQueueAltGenericSend", xTicksToWait);
  bool entry_time_set = false;
  xTimeOutType timeout;
  for (;;) {
    taskENTER_CRITICAL();
    {
      if (q->messages_waiting < q->length) {
        copy_to_queue(q, pvItemToQueue, xCopyPosition);
        if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) == pdTRUE) {
          portYIELD_WITHIN_API();
        }
        taskEXIT_CRITICAL();
        return pdPASS;
      }
      if (xTicksToWait == 0) {
        taskEXIT_CRITICAL();
        return errQUEUE_FULL;
      }
      if (!entry_time_set) {
        vTaskSetTimeOutState(&timeout);
        entry_time_set = true;
      }
    }
    taskEXIT_CRITICAL();

    taskENTER_CRITICAL();
    {
      if (xTaskCheckForTimeOut(&timeout, &xTicksToWait) != pdFALSE) {
        taskEXIT_CRITICAL();
        return errQUEUE_FULL;
      }
      if (is_full(q)) {
        vTaskPlaceOnEventList(&q->waiting_to_send, xTicksToWait);
        portYIELD_WITHIN_API();
      }
    }
    taskEXIT_CRITICAL();
  }
}

signed portBASE_TYPE xQueueAltGenericReceive(xQueueHandle pxQueue, void *const pvBuffer, portTickType xTicksToWait,
                                             portBASE_TYPE xJustPeeking) {
  auto *q = static_cast<Queue *>(pxQueue);
  VAIVEL_QUEUE_ARGUMENTS(q, pvBuffer);
  if (is_mutex(q)) {
    check_not_in_interrupt_always("xSemaphoreAltTake of a mutex");
  } else {
    check_not_in_interrupt("xQueueAltGenericReceive", xTicksToWait);
  }
  bool entry_time_set = false;
  xTimeOutType timeout;
  for (;;) {
    taskENTER_CRITICAL();
    {
      if (q->messages_waiting > 0) {
        signed char *original_read = q->read_from;
        copy_from_queue(q, pvBuffer);
        if (xJustPeeking == pdFALSE) {
          --q->messages_waiting;
#if configUSE_MUTEXES == 1
          if (is_mutex(q)) q->mutex_holder = xTaskGetCurrentTaskHandle();
#endif
          if (!q->waiting_to_send.empty() && xTaskRemoveFromEventList(&q->waiting_to_send) == pdTRUE) {
            portYIELD_WITHIN_API();
          }
        } else {
          q->read_from = original_read;
          if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) != pdFALSE) {
            portYIELD_WITHIN_API();
          }
        }
        taskEXIT_CRITICAL();
        return pdPASS;
      }
      if (xTicksToWait == 0) {
        taskEXIT_CRITICAL();
        return errQUEUE_EMPTY;
      }
      if (!entry_time_set) {
        vTaskSetTimeOutState(&timeout);
        entry_time_set = true;
      }
    }
    taskEXIT_CRITICAL();

    taskENTER_CRITICAL();
    {
      if (xTaskCheckForTimeOut(&timeout, &xTicksToWait) != pdFALSE) {
        taskEXIT_CRITICAL();
        return errQUEUE_EMPTY;
      }
      if (is_empty(q)) {
#if configUSE_MUTEXES == 1
        if (is_mutex(q)) {
          portENTER_CRITICAL();
          vTaskPriorityInherit(static_cast<xTaskHandle *>(q->mutex_holder));
          portEXIT_CRITICAL();
        }
#endif
        vTaskPlaceOnEventList(&q->waiting_to_receive, xTicksToWait);
        portYIELD_WITHIN_API();
      }
    }
    taskEXIT_CRITICAL();
  }
}
#endif

signed portBASE_TYPE xQueueGenericSendFromISR(xQueueHandle pxQueue, const void *const pvItemToQueue,
                                              signed portBASE_TYPE *pxHigherPriorityTaskWoken,
                                              portBASE_TYPE xCopyPosition) {
  auto *q = static_cast<Queue *>(pxQueue);
  VAIVEL_KERNEL_CONTRACT(q != nullptr);
  VAIVEL_KERNEL_CONTRACT(pxHigherPriorityTaskWoken != nullptr);
  VAIVEL_KERNEL_CONTRACT(!(pvItemToQueue == nullptr && q->item_size != 0U));
  signed portBASE_TYPE r;
  const unsigned portBASE_TYPE saved = portSET_INTERRUPT_MASK_FROM_ISR();
  {
    if (q->messages_waiting < q->length) {
      copy_to_queue(q, pvItemToQueue, xCopyPosition);
      if (q->tx_lock == kUnlocked) {
        if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) != pdFALSE) {
          *pxHigherPriorityTaskWoken = pdTRUE;
        }
      } else {
        // The task that holds the queue locked wakes the receiver.
        ++q->tx_lock;
      }
      r = pdPASS;
    } else {
      r = errQUEUE_FULL;
    }
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
  return r;
}

signed portBASE_TYPE xQueueReceiveFromISR(xQueueHandle pxQueue, void *const pvBuffer,
                                          signed portBASE_TYPE *pxTaskWoken) {
  auto *q = static_cast<Queue *>(pxQueue);
  VAIVEL_KERNEL_CONTRACT(q != nullptr);
  VAIVEL_KERNEL_CONTRACT(pxTaskWoken != nullptr);
  VAIVEL_KERNEL_CONTRACT(!(pvBuffer == nullptr && q->item_size != 0U));
  signed portBASE_TYPE r;
  const unsigned portBASE_TYPE saved = portSET_INTERRUPT_MASK_FROM_ISR();
  {
    if (q->messages_waiting > 0) {
      copy_from_queue(q, pvBuffer);
      --q->messages_waiting;
      if (q->rx_lock == kUnlocked) {
        if (!q->waiting_to_send.empty() && xTaskRemoveFromEventList(&q->waiting_to_send) != pdFALSE) {
          *pxTaskWoken = pdTRUE;
        }
      } else {
        ++q->rx_lock;
      }
      r = pdPASS;
    } else {
      r = pdFAIL;
    }
  }
  portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
  return r;
}

unsigned portBASE_TYPE uxQueueMessagesWaiting(const xQueueHandle xQueue) {
  VAIVEL_KERNEL_CONTRACT(xQueue != nullptr);
  unsigned portBASE_TYPE n;
  taskENTER_CRITICAL();
  n = static_cast<const Queue *>(xQueue)->messages_waiting;
  taskEXIT_CRITICAL();
  return n;
}

unsigned portBASE_TYPE uxQueueMessagesWaitingFromISR(const xQueueHandle xQueue) {
  VAIVEL_KERNEL_CONTRACT(xQueue != nullptr);
  return static_cast<const Queue *>(xQueue)->messages_waiting;
}

signed portBASE_TYPE xQueueIsQueueEmptyFromISR(const xQueueHandle pxQueue) {
  VAIVEL_KERNEL_CONTRACT(pxQueue != nullptr);
  return static_cast<const Queue *>(pxQueue)->messages_waiting == 0 ? pdTRUE : pdFALSE;
}

signed portBASE_TYPE xQueueIsQueueFullFromISR(const xQueueHandle pxQueue) {
  VAIVEL_KERNEL_CONTRACT(pxQueue != nullptr);
  const auto *q = static_cast<const Queue *>(pxQueue);
  return q->messages_waiting == q->length ? pdTRUE : pdFALSE;
}

#if configUSE_RECURSIVE_MUTEXES == 1
portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle pxMutex, portTickType xBlockTime) {
  auto *q = static_cast<Queue *>(pxMutex);
  VAIVEL_KERNEL_CONTRACT(q != nullptr);
  check_not_in_interrupt_always("xSemaphoreTakeRecursive");
  if (q->mutex_holder == xTaskGetCurrentTaskHandle()) {
    ++q->recursive_count;
    return pdPASS;
  }
  const portBASE_TYPE r = xQueueGenericReceive(q, nullptr, xBlockTime, pdFALSE);
  if (r == pdPASS) ++q->recursive_count;
  return r;
}

portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle pxMutex) {
  auto *q = static_cast<Queue *>(pxMutex);
  VAIVEL_KERNEL_CONTRACT(q != nullptr);
  check_not_in_interrupt_always("xSemaphoreGiveRecursive");
  if (q->mutex_holder != xTaskGetCurrentTaskHandle()) return pdFAIL;
  --q->recursive_count;
  // Given back for real only when the outermost take is matched.
  if (q->recursive_count == 0) xQueueGenericSend(q, nullptr, 0, queueSEND_TO_BACK);
  return pdPASS;
}
#endif

#if configQUEUE_REGISTRY_SIZE > 0
void vQueueAddToRegistry(xQueueHandle xQueue, signed char *pcName) {
  // The first free slot; a full registry keeps the queue nameless.
  for (auto &r : registry) {
    if (r.name == nullptr) {
      r.name = pcName;
      r.handle = xQueue;
      break;
    }
  }
}
#endif

#if configUSE_TIMERS == 1
void vQueueWaitForMessageRestricted(xQueueHandle pxQueue, portTickType xTicksToWait) {
  // With the scheduler suspended: waits (from the next yield) only while
  // the queue is empty.
  auto *q = static_cast<Queue *>(pxQueue);
  lock_queue(q);
  if (q->messages_waiting == 0U) vTaskPlaceOnEventListRestricted(&q->waiting_to_receive, xTicksToWait);
  unlock_queue(q);
}
#endif

#if configUSE_TRACE_FACILITY == 1
// For trace tools, which declare them themselves (V7.1.0's queue.h does not).
unsigned char ucQueueGetQueueNumber(xQueueHandle pxQueue);
void vQueueSetQueueNumber(xQueueHandle pxQueue, unsigned char ucQueueNumber);
unsigned char ucQueueGetQueueType(xQueueHandle pxQueue);

unsigned char ucQueueGetQueueNumber(xQueueHandle pxQueue) { return static_cast<Queue *>(pxQueue)->number; }

void vQueueSetQueueNumber(xQueueHandle pxQueue, unsigned char ucQueueNumber) {
  static_cast<Queue *>(pxQueue)->number = ucQueueNumber;
}

unsigned char ucQueueGetQueueType(xQueueHandle pxQueue) { return static_cast<Queue *>(pxQueue)->type; }
#endif

}  // extern "C"

xQueueHandle vaivel_kernel_queue_create(unsigned portBASE_TYPE length, unsigned portBASE_TYPE item_size,
                                        unsigned portBASE_TYPE target_item_size, unsigned char type) {
  if (length == 0) return nullptr;
  auto *q = static_cast<Queue *>(vaivel_kernel_alloc(VAIVEL_KERNEL_QUEUE_BYTES, sizeof(Queue)));
  if (q == nullptr) return nullptr;
  // The storage is a second allocation, one byte longer than the items.
  const std::size_t host_bytes = static_cast<std::size_t>(length * item_size) + 1;
  const std::size_t target_bytes = static_cast<std::size_t>(length * target_item_size) + 1;
  q->head = static_cast<signed char *>(vaivel_kernel_alloc(target_bytes, host_bytes));
  if (q->head == nullptr) {
    vaivel_kernel_free(q);
    return nullptr;
  }
  init_queue(q, length, item_size, type);
  return q;
}

// ---- Host-side controls ----

extern "C" const char *vaivel_queue_registry_name(const void *queue) {
#if configQUEUE_REGISTRY_SIZE > 0
  for (const auto &r : registry) {
    if (r.name != nullptr && r.handle == queue) return reinterpret_cast<const char *>(r.name);
  }
#endif
  (void)queue;
  return nullptr;
}
