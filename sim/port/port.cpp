// SPDX-License-Identifier: MIT
// Kernel port for the virtual Cortex-M3.
//
// It does what the Cortex-M3 port does, on the virtual chip's registers:
// critical sections raise BASEPRI to configMAX_SYSCALL_INTERRUPT_PRIORITY
// with a nesting count (which starts at a non-zero value, so the first
// critical section before the scheduler leaves interrupts of kernel priority
// masked until the first task runs); a yield sets PENDSVSET; the PendSV
// handler selects the next task and switches to its context; the SysTick
// handler pends PendSV and advances the tick.
//
// A task's context is a host fiber. Its handle is kept in the task's own
// stack, where the top-of-stack word of its control block points, so the
// same code serves any kernel whose control block begins with that word.
#include <cstdint>
#include <map>

#include "FreeRTOS.h"
#include "chip.h"
#include "kernel_model.h"
#include "lpc17xx.h"
#include "nvic.h"
#include "task.h"

using vaivel::sim::chip;
using vaivel::sim::Fiber;

extern "C" {
// The kernel's running task; its first word is the top of stack.
extern void *volatile pxCurrentTCB;
}

namespace {

// Starts at a non-zero value, as on the chip, so that critical sections
// before the scheduler starts never unmask interrupts.
unsigned portBASE_TYPE critical_nesting = 0xaaaaaaaa;

constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr std::uint32_t kSysTickClk = 1u << 2;
constexpr std::uint32_t kSysTickInt = 1u << 1;
constexpr std::uint32_t kSysTickEnable = 1u << 0;
constexpr std::uint32_t kPendSvPri = static_cast<std::uint32_t>(configKERNEL_INTERRUPT_PRIORITY) << 16;
constexpr std::uint32_t kSysTickPri = static_cast<std::uint32_t>(configKERNEL_INTERRUPT_PRIORITY) << 24;

// System handler priority register 3: PendSV and SysTick priority bytes.
lpc_reg32_t &shpr3() { return LPC_REG_AT(SCB, 0x20); }

// Each task context's entry function, for vaivel_port_task_entry().
std::map<const void *, pdTASK_CODE> &entries() {
  static std::map<const void *, pdTASK_CODE> e;
  return e;
}

Fiber *context_of(void *tcb) {
  auto *top = *static_cast<void **>(tcb);
  return *static_cast<Fiber **>(top);
}

}  // namespace

extern "C" {

portSTACK_TYPE *pxPortInitialiseStack(portSTACK_TYPE *pxTopOfStack, pdTASK_CODE pxCode, void *pvParameters) {
  // The first run of a task is an exception return from PendSV or SVCall
  // into the task's entry function.
  Fiber *f = chip().new_context([pxCode, pvParameters] {
    chip().nvic().return_from_exception();
    chip().advance(0);
    pxCode(pvParameters);
    chip().halt("a task's entry function returned");
  });
  entries()[f] = pxCode;
  auto slot = reinterpret_cast<std::uintptr_t>(pxTopOfStack - 2) & ~static_cast<std::uintptr_t>(7);
  *reinterpret_cast<Fiber **>(slot) = f;
  return reinterpret_cast<portSTACK_TYPE *>(slot);
}

void (*vaivel_port_task_entry(const void *context))(void *) {
  auto it = entries().find(context);
  return it == entries().end() ? nullptr : it->second;
}

void vPortSetInterruptMask(void) { __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY); }

void vPortClearInterruptMask(void) { __set_BASEPRI(0); }

void vPortEnterCritical(void) {
  portDISABLE_INTERRUPTS();
  ++critical_nesting;
}

void vPortExitCritical(void) {
  --critical_nesting;
  if (critical_nesting == 0) portENABLE_INTERRUPTS();
}

void vPortYieldFromISR(void) { SCB->ICSR = kPendSvSet; }

void vPortIdle(void) { chip().idle(); }

#if configUSE_IDLE_HOOK == 1
void vApplicationIdleHook(void);
#endif

void vPortIdleHookSlot(void) {
#if configUSE_IDLE_HOOK == 1
  vApplicationIdleHook();
#endif
  vPortIdle();
}

portBASE_TYPE xPortStartScheduler(void) {
  shpr3() |= kPendSvPri;
  shpr3() |= kSysTickPri;
  SysTick->LOAD = (configCPU_CLOCK_HZ / configTICK_RATE_HZ) - 1UL;
  SysTick->CTRL = kSysTickClk | kSysTickInt | kSysTickEnable;
  critical_nesting = 0;
  // Starts the first task through SVCall, as the chip's port does.
  chip().nvic().svc();
  return 0;
}

void vPortEndScheduler(void) { chip().halt("the scheduler was ended"); }

void vPortSVCHandler(void) {
  __set_BASEPRI(0);
  // The start-up context is left for good: the first task runs from here.
  chip().switch_context(context_of(pxCurrentTCB));
}

void xPortPendSVHandler(void) {
  void *from = pxCurrentTCB;
  __set_BASEPRI(configMAX_SYSCALL_INTERRUPT_PRIORITY);
  vTaskSwitchContext();
  __set_BASEPRI(0);
  if (pxCurrentTCB != from) chip().switch_context(context_of(pxCurrentTCB));
}

void xPortSysTickHandler(void) {
#if configUSE_PREEMPTION == 1
  SCB->ICSR = kPendSvSet;
#endif
  const unsigned long saved = portSET_INTERRUPT_MASK_FROM_ISR();
  vTaskIncrementTick();
  portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
}

}  // extern "C"
