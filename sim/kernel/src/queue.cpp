// Kernel model: queues, mutexes and recursive mutexes, as V7.1.0 behaves.
//
// Items are copied by value. A blocked sender or receiver waits on the
// queue's list of waiters, highest priority first, with a timeout in ticks
// (portMAX_DELAY without limit). A mutex is a queue of one empty item: taking
// it records the holder, a higher-priority task that blocks on it lends the
// holder its priority, and giving it back returns the holder to its base
// priority. Only the holder may give a recursive mutex.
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
  void *mutex_holder;
  unsigned portBASE_TYPE recursive_count;
};

bool is_mutex(const Queue *q) { return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX; }

void copy_to_queue(Queue *q, const void *item, portBASE_TYPE position) {
  if (q->item_size == 0) {
    if (is_mutex(q)) {
      // The mutex is given back: the holder loses any lent priority.
      vTaskPriorityDisinherit(static_cast<xTaskHandle *>(q->mutex_holder));
      q->mutex_holder = nullptr;
    }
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

// Nothing in this firmware posts to a queue from an interrupt, so a locked
// queue is never modified meanwhile; the locks still take their critical
// sections where the kernel takes them.
void unlock_queue(Queue *q) {
  taskENTER_CRITICAL();
  {
    while (q->tx_lock > kLockedUnmodified) {
      if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) != pdFALSE) {
        vTaskMissedYield();
      }
      --q->tx_lock;
    }
    q->tx_lock = kUnlocked;
  }
  taskEXIT_CRITICAL();
  taskENTER_CRITICAL();
  {
    while (q->rx_lock > kLockedUnmodified) {
      if (!q->waiting_to_send.empty() && xTaskRemoveFromEventList(&q->waiting_to_send) != pdFALSE) {
        vTaskMissedYield();
      }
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
    if (dir == Direction::Receive && is_mutex(q)) {
      portENTER_CRITICAL();
      vTaskPriorityInherit(static_cast<xTaskHandle *>(q->mutex_holder));
      portEXIT_CRITICAL();
    }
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
  q->mutex_holder = nullptr;
  q->recursive_count = 0;
  q->waiting_to_send.init();
  q->waiting_to_receive.init();
}

}  // namespace

extern "C" {

xQueueHandle xQueueGenericCreate(unsigned portBASE_TYPE uxQueueLength, unsigned portBASE_TYPE uxItemSize,
                                 unsigned char ucQueueType) {
  if (uxQueueLength == 0) return nullptr;
  auto *q = static_cast<Queue *>(vaivel_kernel_alloc(VAIVEL_KERNEL_QUEUE_BYTES, sizeof(Queue)));
  if (q == nullptr) return nullptr;
  // The storage is a second allocation, one byte longer than the items.
  const std::size_t bytes = static_cast<std::size_t>(uxQueueLength * uxItemSize) + 1;
  q->head = static_cast<signed char *>(vaivel_kernel_alloc(bytes, bytes));
  if (q->head == nullptr) {
    vaivel_kernel_free(q);
    return nullptr;
  }
  init_queue(q, uxQueueLength, uxItemSize, ucQueueType);
  return q;
}

xQueueHandle xQueueCreateMutex(unsigned char ucQueueType) {
  auto *q = static_cast<Queue *>(vaivel_kernel_alloc(VAIVEL_KERNEL_QUEUE_BYTES, sizeof(Queue)));
  if (q == nullptr) return nullptr;
  q->head = nullptr;
  init_queue(q, 1, 0, ucQueueType);
  q->tail = nullptr;
  q->write_to = nullptr;
  q->read_from = nullptr;
  // Created free: one "item" is available to take.
  xQueueGenericSend(q, nullptr, 0, queueSEND_TO_BACK);
  return q;
}

void vQueueDelete(xQueueHandle xQueue) {
  auto *q = static_cast<Queue *>(xQueue);
  vaivel_kernel_free(q->head);
  vaivel_kernel_free(q);
}

signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue, const void *const pvItemToQueue, portTickType xTicksToWait,
                                       portBASE_TYPE xCopyPosition) {
  auto *q = static_cast<Queue *>(xQueue);
  bool entry_time_set = false;
  xTimeOutType timeout;
  for (;;) {
    taskENTER_CRITICAL();
    {
      if (q->messages_waiting < q->length) {
        copy_to_queue(q, pvItemToQueue, xCopyPosition);
        if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) == pdTRUE) {
          portYIELD();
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
          if (is_mutex(q)) q->mutex_holder = xTaskGetCurrentTaskHandle();
          if (!q->waiting_to_send.empty() && xTaskRemoveFromEventList(&q->waiting_to_send) == pdTRUE) {
            portYIELD();
          }
        } else {
          // A peek leaves the item; another waiting receiver may take it.
          q->read_from = original_read;
          if (!q->waiting_to_receive.empty() && xTaskRemoveFromEventList(&q->waiting_to_receive) != pdFALSE) {
            portYIELD();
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

unsigned portBASE_TYPE uxQueueMessagesWaiting(const xQueueHandle xQueue) {
  unsigned portBASE_TYPE n;
  taskENTER_CRITICAL();
  n = static_cast<const Queue *>(xQueue)->messages_waiting;
  taskEXIT_CRITICAL();
  return n;
}

portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle xMutex, portTickType xBlockTime) {
  auto *q = static_cast<Queue *>(xMutex);
  if (q->mutex_holder == xTaskGetCurrentTaskHandle()) {
    ++q->recursive_count;
    return pdPASS;
  }
  const portBASE_TYPE r = xQueueGenericReceive(q, nullptr, xBlockTime, pdFALSE);
  if (r == pdPASS) ++q->recursive_count;
  return r;
}

portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle xMutex) {
  auto *q = static_cast<Queue *>(xMutex);
  if (q->mutex_holder != xTaskGetCurrentTaskHandle()) return pdFAIL;
  --q->recursive_count;
  // Given back for real only when the outermost take is matched.
  if (q->recursive_count == 0) xQueueGenericSend(q, nullptr, 0, queueSEND_TO_BACK);
  return pdPASS;
}

}  // extern "C"
