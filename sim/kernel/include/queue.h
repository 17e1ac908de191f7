// SPDX-License-Identifier: MIT
/* Kernel model: queues, and the queue primitives the semaphores use
 * (V7.1.0 queue.h). */
#ifndef QUEUE_H
#define QUEUE_H

#ifndef INC_FREERTOS_H
#error "include FreeRTOS.h" must appear in source files before "include queue.h"
#endif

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
 * when the length is 0 or the heap cannot hold it. */
xQueueHandle xQueueGenericCreate(unsigned portBASE_TYPE uxQueueLength, unsigned portBASE_TYPE uxItemSize,
                                 unsigned char ucQueueType);
#define xQueueCreate(uxQueueLength, uxItemSize) xQueueGenericCreate((uxQueueLength), (uxItemSize), queueQUEUE_TYPE_BASE)

/* Posts an item, waiting up to xTicksToWait for room (portMAX_DELAY: no
 * limit); pdPASS or errQUEUE_FULL. Not from an interrupt handler. */
signed portBASE_TYPE xQueueGenericSend(xQueueHandle xQueue, const void *const pvItemToQueue, portTickType xTicksToWait,
                                       portBASE_TYPE xCopyPosition);
#define xQueueSend(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToBack(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueSendToFront(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_FRONT)

/* Takes (or peeks at) the oldest item, waiting up to xTicksToWait for one;
 * pdPASS or errQUEUE_EMPTY. Not from an interrupt handler. */
signed portBASE_TYPE xQueueGenericReceive(xQueueHandle xQueue, void *const pvBuffer, portTickType xTicksToWait,
                                          portBASE_TYPE xJustPeeking);
#define xQueueReceive(xQueue, pvBuffer, xTicksToWait) xQueueGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdFALSE)
#define xQueuePeek(xQueue, pvBuffer, xTicksToWait) xQueueGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdTRUE)

unsigned portBASE_TYPE uxQueueMessagesWaiting(const xQueueHandle xQueue);
void vQueueDelete(xQueueHandle xQueue);

/* Interrupt-side forms: never block; *pxHigherPriorityTaskWoken is set to
 * pdTRUE when a task of at least the interrupted task's priority was woken
 * (the handler then ends with portEND_SWITCHING_ISR). */
signed portBASE_TYPE xQueueGenericSendFromISR(xQueueHandle pxQueue, const void *const pvItemToQueue,
                                              signed portBASE_TYPE *pxHigherPriorityTaskWoken,
                                              portBASE_TYPE xCopyPosition);
#define xQueueSendToFrontFromISR(pxQueue, pvItemToQueue, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((pxQueue), (pvItemToQueue), (pxHigherPriorityTaskWoken), queueSEND_TO_FRONT)
#define xQueueSendToBackFromISR(pxQueue, pvItemToQueue, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((pxQueue), (pvItemToQueue), (pxHigherPriorityTaskWoken), queueSEND_TO_BACK)
#define xQueueSendFromISR(pxQueue, pvItemToQueue, pxHigherPriorityTaskWoken) \
  xQueueGenericSendFromISR((pxQueue), (pvItemToQueue), (pxHigherPriorityTaskWoken), queueSEND_TO_BACK)
signed portBASE_TYPE xQueueReceiveFromISR(xQueueHandle pxQueue, void *const pvBuffer,
                                          signed portBASE_TYPE *pxTaskWoken);
signed portBASE_TYPE xQueueIsQueueEmptyFromISR(const xQueueHandle pxQueue);
signed portBASE_TYPE xQueueIsQueueFullFromISR(const xQueueHandle pxQueue);
unsigned portBASE_TYPE uxQueueMessagesWaitingFromISR(const xQueueHandle pxQueue);

/* The alternative API (configUSE_ALTERNATIVE_API): the same results, with
 * the whole blocking step in one critical section. */
signed portBASE_TYPE xQueueAltGenericSend(xQueueHandle pxQueue, const void *const pvItemToQueue,
                                          portTickType xTicksToWait, portBASE_TYPE xCopyPosition);
signed portBASE_TYPE xQueueAltGenericReceive(xQueueHandle pxQueue, void *const pvBuffer, portTickType xTicksToWait,
                                             portBASE_TYPE xJustPeeking);
#define xQueueAltSendToFront(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueAltGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_FRONT)
#define xQueueAltSendToBack(xQueue, pvItemToQueue, xTicksToWait) \
  xQueueAltGenericSend((xQueue), (pvItemToQueue), (xTicksToWait), queueSEND_TO_BACK)
#define xQueueAltReceive(xQueue, pvBuffer, xTicksToWait) \
  xQueueAltGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdFALSE)
#define xQueueAltPeek(xQueue, pvBuffer, xTicksToWait) xQueueAltGenericReceive((xQueue), (pvBuffer), (xTicksToWait), pdTRUE)

/* configUSE_MUTEXES; configUSE_COUNTING_SEMAPHORES; configUSE_RECURSIVE_MUTEXES. */
xQueueHandle xQueueCreateMutex(unsigned char ucQueueType);
xQueueHandle xQueueCreateCountingSemaphore(unsigned portBASE_TYPE uxCountValue, unsigned portBASE_TYPE uxInitialCount);
portBASE_TYPE xQueueTakeMutexRecursive(xQueueHandle pxMutex, portTickType xBlockTime);
portBASE_TYPE xQueueGiveMutexRecursive(xQueueHandle pxMutex);

/* The queue registry (configQUEUE_REGISTRY_SIZE above 0): names for kernel
 * aware debuggers. A deleted queue leaves it. */
#if configQUEUE_REGISTRY_SIZE > 0U
void vQueueAddToRegistry(xQueueHandle xQueue, signed char *pcName);
#endif

/* For the timer service task (configUSE_TIMERS). */
void vQueueWaitForMessageRestricted(xQueueHandle pxQueue, portTickType xTicksToWait);

#ifdef __cplusplus
}
#endif

#endif
