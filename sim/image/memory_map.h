// The LPC1769's memory regions as the image sees them, placed as the
// linker script (platform/lpc1769.ld) declares them.
#pragma once

#include <cstdint>

namespace vaivel::image {

struct Region {
  const char *name;
  std::uint32_t base;
  std::uint32_t size;
  bool contains(std::uint32_t addr, std::uint32_t len = 1) const {
    return addr >= base && len <= size && addr - base <= size - len;
  }
  std::uint32_t end() const { return base + size; }
};

constexpr Region kFlash{"flash", 0x00000000u, 512u * 1024u};
constexpr Region kLocalRam{"local SRAM", 0x10000000u, 32u * 1024u};
// The two AHB SRAM banks of 16 KB lie back to back.
constexpr Region kAhbRam{"AHB SRAM", 0x2007C000u, 32u * 1024u};

constexpr Region kRam[] = {kLocalRam, kAhbRam};

// Words of the vector table the core reads: the initial stack pointer, the 15
// system vectors; the LPC17xx interrupt vectors follow.
constexpr unsigned kCoreVectors = 16;
constexpr unsigned kChipVectors = kCoreVectors + 35;

}  // namespace vaivel::image
