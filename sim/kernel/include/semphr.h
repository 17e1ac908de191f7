/* Kernel model: semaphores and mutexes, built on the queue primitives. */
#ifndef SEMAPHORE_H
#define SEMAPHORE_H

#include "queue.h"

typedef xQueueHandle xSemaphoreHandle;

#define semBINARY_SEMAPHORE_QUEUE_LENGTH ((unsigned char)1U)
#define semSEMAPHORE_QUEUE_ITEM_LENGTH ((unsigned char)0U)
#define semGIVE_BLOCK_TIME ((portTickType)0U)

/* A mutex with priority inheritance, created free. */
#define xSemaphoreCreateMutex() xQueueCreateMutex(queueQUEUE_TYPE_MUTEX)
/* A mutex its holder may take again; given back as often as taken. */
#define xSemaphoreCreateRecursiveMutex() xQueueCreateMutex(queueQUEUE_TYPE_RECURSIVE_MUTEX)

#define xSemaphoreTake(xSemaphore, xBlockTime) \
  xQueueGenericReceive((xQueueHandle)(xSemaphore), NULL, (xBlockTime), pdFALSE)
#define xSemaphoreGive(xSemaphore) \
  xQueueGenericSend((xQueueHandle)(xSemaphore), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
#define xSemaphoreTakeRecursive(xMutex, xBlockTime) xQueueTakeMutexRecursive((xMutex), (xBlockTime))
#define xSemaphoreGiveRecursive(xMutex) xQueueGiveMutexRecursive((xMutex))

#endif
