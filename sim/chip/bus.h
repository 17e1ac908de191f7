// The chip's bus: maps chip addresses to peripheral models and records every
// access for tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "peripheral.h"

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

  // The host register space: one 4 KB page per chip page that holds a block.
  static constexpr std::array<std::uint32_t, 9> kPages = {
      0x2009C000u,  // GPIO
      0x4000C000u,  // UART0
      0x40010000u,  // UART1
      0x4002C000u,  // PINCON
      0x40034000u,  // ADC
      0x40098000u,  // UART2
      0x4009C000u,  // UART3
      0x400FC000u,  // SC
      0xE000E000u,  // system control space: SysTick, NVIC, SCB
  };

  void attach(Peripheral *p);
  Peripheral *find(std::uint32_t addr) const;

  // Chip address of a register object in the host register space.
  static std::uint32_t chip_address(const volatile void *host);
  static void *host_address(std::uint32_t chip_addr);

  // Accesses from the firmware: performed, recorded, counted.
  std::uint32_t read(std::uint32_t addr, unsigned size);
  void write(std::uint32_t addr, std::uint32_t value, unsigned size);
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
  Chip &chip_;
  Peripheral *pages_[kPages.size()] = {};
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
