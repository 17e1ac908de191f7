// SPDX-License-Identifier: MIT
// Host-side controls of control/kernel_model.h for FreeRTOS V7.1.0 on the
// sim port (the heap's are in sim/port/heap_control.cpp): the running task's
// name and the queue registry's names, read from the kernel's own data for
// diagnostics. The control block's leading members are those of V7.1.0
// without the MPU and with a downward stack: the top of stack, two list
// items, the priority, the stack, then the name.
#include "FreeRTOS.h"
#include "kernel_model.h"
#include "list.h"
#include "queue.h"
#include "task.h"

namespace {

struct TcbPrefix {
  volatile portSTACK_TYPE *pxTopOfStack;
  xListItem xGenericListItem;
  xListItem xEventListItem;
  unsigned portBASE_TYPE uxPriority;
  portSTACK_TYPE *pxStack;
  signed char pcTaskName[configMAX_TASK_NAME_LEN];
};

}  // namespace

extern "C" {

extern TcbPrefix *volatile pxCurrentTCB;

#if configQUEUE_REGISTRY_SIZE > 0
struct QueueRegistryItem {
  signed char *pcQueueName;
  xQueueHandle xHandle;
};
extern QueueRegistryItem xQueueRegistry[configQUEUE_REGISTRY_SIZE];
#endif

const char *vaivel_kernel_current_task_name(void) {
  return pxCurrentTCB != nullptr ? reinterpret_cast<const char *>(pxCurrentTCB->pcTaskName) : nullptr;
}

const char *vaivel_queue_registry_name(const void *queue) {
#if configQUEUE_REGISTRY_SIZE > 0
  for (const auto &r : xQueueRegistry) {
    if (r.pcQueueName != nullptr && r.xHandle == queue) return reinterpret_cast<const char *>(r.pcQueueName);
  }
#endif
  (void)queue;
  return nullptr;
}

}  // extern "C"
