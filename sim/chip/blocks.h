// The chip's block table (sim_blocks.h) as C++ data, and the checks that
// keep its rows consistent with each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "peripheral.h"
#include "sim_blocks.h"

namespace vaivel::sim {

// Blocks by row, in construction order.
enum class BlockId : int {
#define VAIVEL_BLOCK_ID(name, ...) name,
  VAIVEL_SIM_BLOCKS(VAIVEL_BLOCK_ID)
#undef VAIVEL_BLOCK_ID
};

inline constexpr Block kBlocks[] = {
#define VAIVEL_BLOCK_ROW(name, base, size, page, exc, pconp, vector, model, instance) \
  {#name, base, size, page, exc, pconp, instance},
    VAIVEL_SIM_BLOCKS(VAIVEL_BLOCK_ROW)
#undef VAIVEL_BLOCK_ROW
};
inline constexpr std::size_t kBlockCount = sizeof kBlocks / sizeof kBlocks[0];

constexpr const Block &block(BlockId id) { return kBlocks[static_cast<int>(id)]; }

constexpr int kPageCount = VAIVEL_SIM_PAGES;  // with the trap page
constexpr int kTrapPage = VAIVEL_SIM_TRAP_PAGE;

constexpr std::uint32_t chip_page(std::uint32_t addr) { return addr & ~0xFFFu; }

// The chip page of each host page (the trap page's is 0: it has none).
inline constexpr std::array<std::uint32_t, kPageCount> kPageBases = [] {
  std::array<std::uint32_t, kPageCount> bases{};
  for (const Block &b : kBlocks) bases[static_cast<std::size_t>(b.page)] = chip_page(b.base);
  return bases;
}();

// Whether the rows agree with each other: each block inside one chip page,
// no two blocks overlapping, blocks share a host page exactly when they
// share a chip page, every block page used, exceptions and power bits in range.
constexpr bool blocks_consistent() {
  bool page_used[VAIVEL_SIM_BLOCK_PAGES] = {};
  for (std::size_t i = 0; i < kBlockCount; ++i) {
    const Block &a = kBlocks[i];
    if (a.size == 0 || a.page < 0 || a.page >= VAIVEL_SIM_BLOCK_PAGES) return false;
    if ((a.base & 0xFFFu) + a.size > 0x1000u) return false;
    if (a.exc < 0 || a.exc >= 16 + 35 || (a.exc != 0 && a.exc < 15)) return false;
    if (a.pconp < -1 || a.pconp > 31) return false;
    page_used[a.page] = true;
    for (std::size_t j = i + 1; j < kBlockCount; ++j) {
      const Block &b = kBlocks[j];
      if ((chip_page(a.base) == chip_page(b.base)) != (a.page == b.page)) return false;
      if (a.base < b.base + b.size && b.base < a.base + a.size) return false;
    }
  }
  for (bool used : page_used) {
    if (!used) return false;
  }
  return true;
}
static_assert(blocks_consistent(), "the block table's rows agree (sim_blocks.h)");

}  // namespace vaivel::sim
