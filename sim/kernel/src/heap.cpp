// SPDX-License-Identifier: MIT
// Heap scheme 2 of the kernel, with the target's sizes.
//
// The accounting runs over a model of the 19456-byte heap: free blocks kept
// in a list sorted by size, best fit, a block split when the rest is larger
// than two headers, freed blocks never merged. Each block costs the request
// plus a 16-byte header, rounded up to 8 bytes, as the Cortex-M3 build does;
// so the heap runs out exactly where the chip's would. The memory handed out
// comes from the host (the model's objects are host-sized).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "FreeRTOS.h"
#include "kernel_model.h"
#include "model.h"
#include "task.h"

#if configUSE_MALLOC_FAILED_HOOK == 1
extern "C" void vApplicationMallocFailedHook(void);
#endif

namespace {

constexpr std::size_t kHeader = VAIVEL_HEAP_BLOCK_HEADER_BYTES;
constexpr std::size_t kMinimumBlock = 2 * kHeader;

struct FreeBlock {
  std::size_t offset;
  std::size_t size;
};

// Header in front of every host allocation: where its block sits in the
// modelled heap.
struct alignas(16) HostHeader {
  std::size_t offset;
  std::size_t size;
};

struct Heap {
  bool initialised = false;
  std::vector<FreeBlock> free;  // ascending size; equal sizes newest first
  std::size_t free_bytes = configTOTAL_HEAP_SIZE;
  unsigned allocations = 0;
  unsigned fail_at = 0;  // allocation number that fails, 0 none
  unsigned refusals = 0;
  std::vector<std::size_t> blocks;  // per allocation, 0 when refused
  // Host memory of the blocks in use: it belongs to the modelled heap, as
  // the chip's blocks belong to its heap array, whether or not the
  // firmware still holds a handle.
  std::set<HostHeader *> in_use;
};

// Never destroyed: kernel objects live until the process ends, as on the
// chip, and the blocks stay reachable for the leak checker to the end.
Heap &heap() {
  static Heap *h = new Heap;
  return *h;
}

void insert_free(Heap &h, FreeBlock b) {
  // Before the first block at least as large.
  auto it = h.free.begin();
  while (it != h.free.end() && it->size < b.size) ++it;
  h.free.insert(it, b);
}

}  // namespace

extern "C" size_t vaivel_heap_block_size(size_t n) {
  std::size_t wanted = n + kHeader;
  if (wanted & portBYTE_ALIGNMENT_MASK) wanted += portBYTE_ALIGNMENT - (wanted & portBYTE_ALIGNMENT_MASK);
  return wanted;
}

extern "C" void vaivel_heap_fail_allocation(unsigned n) {
  Heap &h = heap();
  h.fail_at = n == 0 ? 0 : h.allocations + n;
}

extern "C" unsigned vaivel_heap_allocations(void) { return heap().allocations; }

extern "C" unsigned vaivel_heap_refusals(void) { return heap().refusals; }

extern "C" size_t vaivel_heap_allocation_block(unsigned i) {
  const Heap &h = heap();
  return i < h.blocks.size() ? h.blocks[i] : 0;
}

void *vaivel_kernel_alloc(std::size_t target_bytes, std::size_t host_bytes) {
  Heap &h = heap();
  void *result = nullptr;
  ++h.allocations;
  if (h.fail_at != 0 && h.allocations == h.fail_at) {
    // A forced failure answers at once, as the real kernel's counting layer
    // in front of heap_2 does (sim/port/heap_control.cpp).
    h.blocks.push_back(0);
#if configUSE_MALLOC_FAILED_HOOK == 1
    vApplicationMallocFailedHook();
#endif
    return nullptr;
  }
  vTaskSuspendAll();
  {
    if (!h.initialised) {
      h.free.push_back({0, configTOTAL_HEAP_SIZE});
      h.initialised = true;
    }
    const std::size_t wanted = vaivel_heap_block_size(target_bytes);
    if (target_bytes > 0 && wanted < configTOTAL_HEAP_SIZE) {
      auto it = h.free.begin();
      while (it != h.free.end() && it->size < wanted) ++it;
      if (it != h.free.end()) {
        FreeBlock block = *it;
        h.free.erase(it);
        if (block.size - wanted > kMinimumBlock) {
          insert_free(h, {block.offset + wanted, block.size - wanted});
          block.size = wanted;
        }
        h.free_bytes -= block.size;
        auto *hdr = static_cast<HostHeader *>(std::calloc(1, sizeof(HostHeader) + host_bytes));
        hdr->offset = block.offset;
        hdr->size = block.size;
        h.in_use.insert(hdr);
        result = hdr + 1;
      }
    }
    if (result == nullptr) ++h.refusals;
    const auto *taken = static_cast<const HostHeader *>(result);
    h.blocks.push_back(taken == nullptr ? 0 : (taken - 1)->size);
  }
  xTaskResumeAll();
#if configUSE_MALLOC_FAILED_HOOK == 1
  if (result == nullptr) vApplicationMallocFailedHook();
#endif
  return result;
}

void vaivel_kernel_free(void *p) {
  if (p == nullptr) return;
  Heap &h = heap();
  auto *hdr = static_cast<HostHeader *>(p) - 1;
  vTaskSuspendAll();
  {
    insert_free(h, {hdr->offset, hdr->size});
    h.free_bytes += hdr->size;
    h.in_use.erase(hdr);
  }
  xTaskResumeAll();
  std::free(hdr);
}

extern "C" {

void *pvPortMalloc(size_t xSize) { return vaivel_kernel_alloc(xSize, xSize); }

void vPortFree(void *pv) { vaivel_kernel_free(pv); }

void vPortInitialiseBlocks(void) {}

size_t xPortGetFreeHeapSize(void) { return heap().free_bytes; }
}
