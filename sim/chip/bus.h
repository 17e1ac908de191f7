// SPDX-License-Identifier: MIT
// The chip's bus: maps chip addresses to peripheral models and records every
// access for tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks.h"
#include "peripheral.h"
#include "sim_blocks.h"
#include "sim_reg.h"

namespace vaivel::sim {

struct Access {
  Time t;
  std::uint32_t addr;
  std::uint32_t value;
  std::uint8_t size;  // 1 or 4 bytes
  bool write;
  const char *block;
  const char *reg;  // nullptr where unmodelled

  std::string describe() const;  // "12.000340 ms W UART3.LCR = 0x00000083"
};

class Chip;

class Bus {
 public:
  explicit Bus(Chip &chip) : chip_(chip) {}

  // The chip pages that hold blocks (from the block table), for a core that
  // maps them onto the bus; every other address is in no block.
  static constexpr std::array<std::uint32_t, VAIVEL_SIM_BLOCK_PAGES> kPages = [] {
    std::array<std::uint32_t, VAIVEL_SIM_BLOCK_PAGES> pages{};
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i] = kPageBases[i];
    return pages;
  }();

  void attach(Peripheral *p);
  Peripheral *find(std::uint32_t addr) const { return find_in(page_of(addr), addr); }

  // Chip address of a register object in the host register space.
  static std::uint32_t chip_address(const volatile void *host) {
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(host) - space_start();
    const auto page = static_cast<std::size_t>(off >> 12);
    const std::uint32_t base = page == static_cast<std::size_t>(kTrapPage) ? trap_base() : kPageBases[page];
    return base | static_cast<std::uint32_t>(off & 0xFFFu);
  }
  static void *host_address(std::uint32_t chip_addr);

  // Accesses from the firmware: performed, recorded, counted. An address of
  // no block, or a register its block does not model, halts the chip.
  std::uint32_t read(std::uint32_t addr, unsigned size) { return read_in(page_of(addr), addr, size); }
  void write(std::uint32_t addr, std::uint32_t value, unsigned size) { write_in(page_of(addr), addr, value, size); }
  // The same, for an access whose host page is known (the register space's).
  std::uint32_t read_in(int page, std::uint32_t addr, unsigned size);
  void write_in(int page, std::uint32_t addr, std::uint32_t value, unsigned size);
  // Host page of a chip address: its block's, or the trap page.
  static int page_of(std::uint32_t addr);
  // Host page of a register object in the register space.
  static int page_of_host(const volatile void *host) {
    return static_cast<int>((reinterpret_cast<std::uintptr_t>(host) - space_start()) >> 12);
  }
  // Side-effect free read for tests; false where nothing answers.
  bool peek(std::uint32_t addr, std::uint32_t &value) const;

  void record(bool on) { recording_ = on; }
  bool recording() const { return recording_; }
  const std::vector<Access> &log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Accesses of the log to one block, or one register, in order.
  std::vector<Access> log_for(std::uint32_t base, std::uint32_t size) const;

  // Counts every access; the PLL feed and the poll detector use it to tell
  // whether anything came between two accesses.
  std::uint64_t access_count() const { return access_count_; }
  // The previous access (address, direction, value), for the poll detector.
  std::uint32_t last_addr() const { return last_addr_; }

 private:
  // The block of a host page that holds `addr`: each page lists its blocks
  // with their windows, so an access looks at its own page's one or two
  // blocks and nothing else.
  Peripheral *find_in(int page, std::uint32_t addr) const {
    const Page &pg = pages_[static_cast<std::size_t>(page)];
    for (int i = 0; i < pg.count; ++i) {
      const Slot &s = pg.slots[i];
      if (addr - s.base < s.size) return s.model;
    }
    return nullptr;
  }
  static std::uintptr_t space_start() { return reinterpret_cast<std::uintptr_t>(&vaivel_sim_space[0][0]); }
  // The chip page of the address of no block that reached the trap page last.
  static std::uint32_t trap_base();

  Chip &chip_;
  // The blocks of each host page (the system control space holds several).
  static constexpr int kMaxBlocksPerPage = 4;
  struct Slot {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    Peripheral *model = nullptr;
  };
  struct Page {
    Slot slots[kMaxBlocksPerPage] = {};
    int count = 0;
  };
  std::array<Page, VAIVEL_SIM_PAGES> pages_{};
  std::vector<Peripheral *> all_;
  bool recording_ = false;
  std::vector<Access> log_;
  std::uint64_t access_count_ = 0;
  std::uint32_t last_addr_ = 0;
  std::uint32_t last_value_ = 0;
  bool last_was_read_ = false;
  std::uint64_t last_read_mark_ = 0;
  unsigned repeats_ = 0;
};

}  // namespace vaivel::sim
