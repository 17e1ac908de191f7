// Stack use of a board image, read from its RAM.
//
// The main stack grows down from the initial stack pointer towards the end
// of the data the image places in that RAM block; the core paints RAM with
// kPaintByte at power-up, so the lowest word no longer painted is the main
// stack's high-water mark.
//
// Task stacks are the kernel's: FreeRTOS V7.1.0 fills each new task stack
// with 0xA5 and keeps its tasks in lists (ready lists by priority, the two
// delayed lists, the pending-ready, suspended and waiting-termination
// lists), found by their symbols. A task control block of the Cortex-M3
// build (configUSE_MUTEXES and configUSE_TRACE_FACILITY on, no MPU) holds:
//   +0 pxTopOfStack, +4 xGenericListItem (20 bytes), +24 xEventListItem,
//   +44 uxPriority, +48 pxStack, +52 pcTaskName[12], +64 uxTCBNumber,
//   +68 uxTaskNumber, +72 uxBasePriority           (76 bytes)
// A list is { uxNumberOfItems, pxIndex, xListEnd { xItemValue, pxNext,
// pxPrevious } } (20 bytes); an item is { xItemValue, pxNext, pxPrevious,
// pvOwner, pvContainer }. A stack's size is not in its TCB: heap_2 keeps the
// block's size in a 16-byte header just below the stack (block size =
// header + depth x 4 rounded up to 8).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"

namespace vaivel::image {

constexpr std::uint8_t kPaintByte = 0xCD;
constexpr std::uint8_t kTaskFillByte = 0xA5;

struct StackMark {
  std::string name;        // "main" or the task's name as the kernel keeps it
  bool task = false;
  std::uint32_t base = 0;  // lowest address of the stack
  std::uint32_t size = 0;  // bytes
  std::uint32_t used = 0;  // bytes ever written (the high-water mark)
  unsigned priority = 0;
};

struct StackOverflow {
  std::string task;
  std::uint32_t stack_base = 0;
  std::uint32_t stack_size = 0;
  std::uint32_t sp = 0;  // the stack pointer with the saved context, at the switch
  std::string text;      // "stack overflow in task 'Tarea gesti' ..."
};

using MemoryReader = std::function<bool(std::uint32_t addr, void *out, std::size_t len)>;

// Where an image keeps its stacks (from its vector table and symbols).
struct StackLayout {
  std::uint32_t main_top = 0;    // initial MSP
  std::uint32_t main_limit = 0;  // lowest address the main stack may use
  struct List {
    std::uint32_t addr;
    unsigned count;  // consecutive lists of 20 bytes
  };
  std::vector<List> task_lists;
  std::optional<std::uint32_t> current_tcb;  // address of pxCurrentTCB

  static StackLayout of(const ElfImage &image);
  bool has_kernel() const { return !task_lists.empty(); }
};

// Task control blocks in the kernel's lists, in creation order.
std::vector<std::uint32_t> kernel_tasks(const StackLayout &layout, const MemoryReader &mem);
// One task's stack, from its TCB; nullopt where the TCB does not read as one.
std::optional<StackMark> task_stack(std::uint32_t tcb, const MemoryReader &mem);
// The same without the high-water mark (`used` left 0): name, base, size.
std::optional<StackMark> task_stack_bounds(std::uint32_t tcb, const MemoryReader &mem);
// The main stack and every task.
std::vector<StackMark> read_stack_marks(const StackLayout &layout, const MemoryReader &mem);
// "main  412 of 12256 bytes (3.4 %)" lines, one a stack.
std::string format_stack_marks(const std::vector<StackMark> &marks);

}  // namespace vaivel::image
