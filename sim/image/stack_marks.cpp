/*
 * Finds the main stack and the FreeRTOS task stacks of an image and measures how deep each has
 * been used. StackLayout::of takes the addresses from the ELF image; the other functions combine
 * that layout with a MemoryReader, which may refuse an address. read_stack_marks measures the main
 * stack, then walks the kernel's lists through kernel_tasks and hands each task control block to
 * task_stack, which gets the bounds from task_stack_bounds and scans for untouched fill.
 * format_stack_marks turns the result into text.
 */
#include "stack_marks.h"

#include <algorithm>
#include <cstdio>

#include "memory_map.h"

namespace vaivel::image {

namespace {
constexpr std::uint32_t kListSize = 20;
constexpr std::uint32_t kTcbPriority = 44;
constexpr std::uint32_t kTcbStack = 48;
constexpr std::uint32_t kTcbName = 52;
constexpr std::uint32_t kTcbNameLen = 12;
constexpr std::uint32_t kTcbNumber = 64;
constexpr std::uint32_t kHeapHeader = 16;
constexpr unsigned kMaxTasks = 64;  // a guard against a list the firmware corrupted

bool word(const MemoryReader &mem, std::uint32_t addr, std::uint32_t &v) { return mem(addr, &v, 4); }
}  // namespace

StackLayout StackLayout::of(const ElfImage &image) {
  StackLayout l;
  l.main_top = image.initial_sp();
  // The main stack may grow down to the end of what the image places in its
  // RAM block (.bss ends there), else to the block's start.
  for (const Region &r : kRam) {
    // The initial stack pointer is one past the stack's last byte, so the word below it is tested:
    // 0x10008000 lies outside local SRAM, 0x10007FFC inside.
    if (r.contains(l.main_top - 4, 4)) l.main_limit = r.base;
  }
  if (const auto ebss = image.symbol("_ebss"); ebss && *ebss <= l.main_top && *ebss >= l.main_limit) {
    l.main_limit = *ebss;
  }
  const auto &syms = image.symbols();
  auto list = [&](const char *name) {
    const auto it = syms.find(name);
    if (it == syms.end()) return;
    // An array symbol covers several lists: 100 bytes give 5. A size under 20, such as the 0 of an
    // unsized symbol, counts as one list.
    const unsigned n = std::max(1u, it->second.size / kListSize);
    l.task_lists.push_back({it->second.value, n});
  };
  for (const char *name : {"pxReadyTasksLists", "xDelayedTaskList1", "xDelayedTaskList2", "xPendingReadyList",
                           "xSuspendedTaskList", "xTasksWaitingTermination"}) {
    list(name);
  }
  if (syms.count("pxReadyTasksLists") == 0) l.task_lists.clear();  // not this kernel
  if (const auto cur = image.symbol("pxCurrentTCB")) l.current_tcb = *cur;
  return l;
}

std::vector<std::uint32_t> kernel_tasks(const StackLayout &layout, const MemoryReader &mem) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // (TCB number, TCB)
  for (const StackLayout::List &l : layout.task_lists) {
    for (unsigned i = 0; i < l.count; ++i) {
      const std::uint32_t list = l.addr + i * kListSize;
      const std::uint32_t end = list + 8;  // xListEnd
      std::uint32_t item = 0;
      if (!word(mem, end + 4, item)) continue;
      // The list is circular, so reaching xListEnd again ends the walk; the guard bounds it when
      // damaged links never lead back there.
      for (unsigned guard = 0; item != end && guard < kMaxTasks; ++guard) {
        std::uint32_t owner = 0, next = 0, number = 0;
        if (!word(mem, item + 12, owner) || !word(mem, item + 4, next)) break;
        if (owner != 0 && word(mem, owner + kTcbNumber, number)) {
          const bool known = std::any_of(found.begin(), found.end(), [&](const auto &f) { return f.second == owner; });
          if (!known) found.emplace_back(number, owner);
        }
        item = next;
      }
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::uint32_t> out;
  for (const auto &f : found) out.push_back(f.second);
  return out;
}

std::optional<StackMark> task_stack(std::uint32_t tcb, const MemoryReader &mem) {
  auto m = task_stack_bounds(tcb, mem);
  if (!m) return m;
  std::uint32_t unused = 0;
  std::uint8_t chunk[64];
  // Stacks grow down, so untouched fill lies at the base: with size 512 and 300 fill bytes the
  // scan stops in the fifth chunk and used becomes 212. A failed read also ends it and counts the
  // rest as used.
  for (std::uint32_t off = 0; off < m->size; off += sizeof chunk) {
    const std::uint32_t n = std::min<std::uint32_t>(sizeof chunk, m->size - off);
    if (!mem(m->base + off, chunk, n)) break;
    std::uint32_t i = 0;
    while (i < n && chunk[i] == kTaskFillByte) ++i;
    unused += i;
    if (i < n) break;
  }
  m->used = m->size - unused;
  return m;
}

std::optional<StackMark> task_stack_bounds(std::uint32_t tcb, const MemoryReader &mem) {
  StackMark m;
  m.task = true;
  char name[kTcbNameLen + 1] = {};
  std::uint32_t prio = 0, block_size = 0;
  // The block size is the second word of the heap header, 12 bytes below the stack.
  if (!word(mem, tcb + kTcbStack, m.base) || !mem(tcb + kTcbName, name, kTcbNameLen) ||
      !word(mem, tcb + kTcbPriority, prio) || !word(mem, m.base - kHeapHeader + 4, block_size)) {
    return std::nullopt;
  }
  // A size that leaves no stack beyond the header, or exceeds local SRAM, means that tcb does not
  // point at a usable task.
  if (block_size <= kHeapHeader || block_size > kLocalRam.size) return std::nullopt;
  m.name = name;
  m.priority = prio;
  m.size = block_size - kHeapHeader;
  return m;
}

std::vector<StackMark> read_stack_marks(const StackLayout &layout, const MemoryReader &mem) {
  std::vector<StackMark> out;
  StackMark main;
  main.name = "main";
  main.base = layout.main_limit;
  main.size = layout.main_top - layout.main_limit;
  std::uint32_t a = layout.main_limit;
  std::uint32_t w = 0;
  const std::uint32_t paint = 0x01010101u * kPaintByte;
  while (a < layout.main_top && word(mem, a, w) && w == paint) a += 4;
  main.used = layout.main_top - a;
  out.push_back(main);
  for (const std::uint32_t tcb : kernel_tasks(layout, mem)) {
    if (auto m = task_stack(tcb, mem)) out.push_back(*m);
  }
  return out;
}

std::string format_stack_marks(const std::vector<StackMark> &marks) {
  std::string out;
  for (const StackMark &m : marks) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-12s %6u of %6u bytes used (%5.1f %%)%s\n", m.name.c_str(), m.used, m.size,
                  m.size != 0 ? 100.0 * m.used / m.size : 0.0, m.used >= m.size ? "  OVERFLOWED" : "");
    out += line;
  }
  return out;
}

}  // namespace vaivel::image
