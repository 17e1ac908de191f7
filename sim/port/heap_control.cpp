// SPDX-License-Identifier: MIT
// Test controls over the FreeRTOS kernel's own heap scheme 2, for the
// simulator built on the real kernel (see kernel_model.h for the interface).
//
// heap_2.c is compiled with its allocator renamed to
// vaivel_heap2_pvPortMalloc; the kernel's pvPortMalloc is this thin layer,
// which counts the allocations and can make the n-th one fail as an
// exhausted heap would. Everything else (best fit, splitting, the free
// list, xPortGetFreeHeapSize) is heap_2's own.
#include <cstddef>
#include <vector>

#include "FreeRTOS.h"
#include "kernel_model.h"

extern "C" void *vaivel_heap2_pvPortMalloc(size_t xWantedSize);
#if configUSE_MALLOC_FAILED_HOOK == 1
extern "C" void vApplicationMallocFailedHook(void);
#endif

namespace {

unsigned allocations = 0;
unsigned fail_at = 0;  // allocation number that fails, 0 none
unsigned refusals = 0;
std::vector<size_t> blocks;  // per allocation, 0 when refused

// heap_2's block header: its free-list link, padded up to the next multiple
// of the alignment (a whole extra unit when already a multiple).
struct BlockLink {
  BlockLink *next;
  size_t size;
};
constexpr size_t kHeader = sizeof(BlockLink) + portBYTE_ALIGNMENT - (sizeof(BlockLink) % portBYTE_ALIGNMENT);

}  // namespace

extern "C" {

void *pvPortMalloc(size_t xSize) {
  ++allocations;
  if (fail_at != 0 && allocations == fail_at) {
    // As an exhausted heap_2 answers, the hook included.
    blocks.push_back(0);
#if configUSE_MALLOC_FAILED_HOOK == 1
    vApplicationMallocFailedHook();
#endif
    return nullptr;
  }
  const size_t before = xPortGetFreeHeapSize();
  void *p = vaivel_heap2_pvPortMalloc(xSize);
  if (p == nullptr) ++refusals;
  blocks.push_back(before - xPortGetFreeHeapSize());
  return p;
}

unsigned vaivel_heap_refusals(void) { return refusals; }

size_t vaivel_heap_allocation_block(unsigned i) { return i < blocks.size() ? blocks[i] : 0; }

void vaivel_heap_fail_allocation(unsigned n) { fail_at = n == 0 ? 0 : allocations + n; }

unsigned vaivel_heap_allocations(void) { return allocations; }

size_t vaivel_heap_block_size(size_t n) {
  size_t wanted = n + kHeader;
  if (wanted & portBYTE_ALIGNMENT_MASK) wanted += portBYTE_ALIGNMENT - (wanted & portBYTE_ALIGNMENT_MASK);
  return wanted;
}

}  // extern "C"
