/* Kernel model: queues, and the queue primitives the semaphores use. */
#ifndef QUEUE_H
#define QUEUE_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *xQueueHandle;

#define queueSEND_TO_BACK (0)
#define queueSEND_TO_FRONT (1)

#define queueQUEUE_TYPE_BASE (0U)
#define queueQUEUE_TYPE_MUTEX (1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE (2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE (3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX (4U)

/* A queue of uxQueueLength items of uxItemSize bytes, copied by value; NULL
 * when the heap cannot hold it. */
xQueueHandle xQueueGenericCreate(unsigned portBASE_TYPE uxQueueLength, unsigned portBASE_TYPE uxItemSize,
                                 unsigned char ucQueueType);
#define xQueueCreate(uxQueueLength, uxItemSize) xQueueGenericCreate((uxQueueLength), (uxItemSize), queueQUEUE_TYPE_BASE)

/* Posts an item, waiting up to xTicksToWait for room (portMAX_DELAY: no
 * limit); pdPASS or errQUEUE_FULL. */
signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue, const void *const pvItemToQueue, portTickType xTicksToWait,
                                       portBASE_TYPE xCopyPosition);
#define xQueueSend(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToBack(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToFront(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_FRONT)

/* Takes (or peeks at) the oldest item, waiting up to xTicksToWait for one;
 * pdPASS or errQUEUE_EMPTY. */
signed portBASE_TYPE xQueueGenericReceive(xQueueHandle xQueue, void *const pvBuffer, portTickType xTicksToWait,
                                          portBASE_TYPE xJustPeeking);
#define xQueueReceive(xQueue, pvBuffer, xTicksToWait) xQueueGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdFALSE)
#define xQueuePeek(xQueue, pvBuffer, xTicksToWait) xQueueGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdTRUE)

unsigned portBASE_TYPE uxQueueMessagesWaiting(const xQueueHandle xQueue);
void vQueueDelete(xQueueHandle xQueue);

xQueueHandle xQueueCreateMutex(unsigned char ucQueueType);
portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle xMutex, portTickType xBlockTime);
portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle xMutex);

#ifdef __cplusplus
}
#endif

#endif
