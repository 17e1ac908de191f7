// SPDX-License-Identifier: MIT
/* Kernel model: semaphores and mutexes, built on the queue primitives
 * (V7.1.0 semphr.h). */
#ifndef SEMAPHORE_H
#define SEMAPHORE_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h" must appear in source files before "include semphr.h"
#endif

#include "queue.h"

typedef xQueueHandle xSemaphoreHandle;

#define semBINARY_SEMAPHORE_QUEUE_LENGTH ((unsigned char)1U)
#define semSEMAPHORE_QUEUE_ITEM_LENGTH ((unsigned char)0U)
#define semGIVE_BLOCK_TIME ((portTickType)0U)

/* A binary semaphore, created given (available); NULL when the heap cannot
 * hold it. A macro: pass the variable itself. */
#define vSemaphoreCreateBinary(xSemaphore)                                                                           \
  {                                                                                                                  \
    (xSemaphore) = xQueueGenericCreate((unsigned portBASE_TYPE)1, semSEMAPHORE_QUEUE_ITEM_LENGTH,                   \
                                       queueQUEUE_TYPE_BINARY_SEMAPHORE);                                           \
    if ((xSemaphore) != NULL) {                                                                                      \
      xSemaphoreGive((xSemaphore));                                                                                  \
    }                                                                                                                \
  }

#define xSemaphoreTake(xSemaphore, xBlockTime) \
  xQueueGenericReceive((xQueueHandle)(xSemaphore), NULL, (xBlockTime), pdFALSE)
#define xSemaphoreTakeRecursive(xMutex, xBlockTime) xQueueTakeMutexRecursive((xMutex), (xBlockTime))
#define xSemaphoreAltTake(xSemaphore, xBlockTime) \
  xQueueAltGenericReceive((xQueueHandle)(xSemaphore), NULL, (xBlockTime), pdFALSE)
#define xSemaphoreGive(xSemaphore) \
  xQueueGenericSend((xQueueHandle)(xSemaphore), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
#define xSemaphoreGiveRecursive(xMutex) xQueueGiveMutexRecursive((xMutex))
#define xSemaphoreAltGive(xSemaphore) \
  xQueueAltGenericSend((xQueueHandle)(xSemaphore), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
#define xSemaphoreGiveFromISR(xSemaphore, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((xQueueHandle)(xSemaphore), NULL, (pxHigherPriorityTaskWoken), queueSEND_TO_BACK)

/* A mutex with priority inheritance, created free. */
#define xSemaphoreCreateMutex() xQueueCreateMutex(queueQUEUE_TYPE_MUTEX)
/* A mutex its holder may take again; given back as often as taken. */
#define xSemaphoreCreateRecursiveMutex() xQueueCreateMutex(queueQUEUE_TYPE_RECURSIVE_MUTEX)
/* A semaphore counting up to uxMaxCount, starting at uxInitialCount. */
#define xSemaphoreCreateCounting(uxMaxCount, uxInitialCount) \
  xQueueCreateCountingSemaphore((uxMaxCount), (uxInitialCount))
#define vSemaphoreDelete(xSemaphore) vQueueDelete((xQueueHandle)(xSemaphore))

#endif
