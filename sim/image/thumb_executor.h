// SPDX-License-Identifier: MIT
// The core's own executor of the ARMv7-M Thumb instruction set (the 16-bit
// and the 32-bit integer instructions, IT blocks, the special registers),
// the image core's main path: the engine's memory path is slow (every RAM
// access of the engine goes through an I/O callback, or, as engine RAM,
// through its slow store path), while here RAM and flash are plain memory
// and only peripheral accesses go to the bus.
//
// It executes one instruction at a time on a CpuState. What it does not
// execute (exclusive access, SVC, BKPT, WFE, UDF, DSP and coprocessor
// instructions, an unaligned or faulting access, a peripheral access of a
// multiple load or store, a division by zero) it leaves untouched and
// reports: the engine runs that instruction, with its own rules for faults.
#pragma once

#include <cstdint>

namespace vaivel::image {

// The registers of the core as the architecture has them.
struct CpuState {
  std::uint32_t r[16] = {};  // r[13]: the stack pointer in use; r[15]: this instruction's address
  bool n = false, z = false, c = false, v = false, q = false;
  std::uint8_t it = 0;       // ITSTATE
  std::uint32_t ipsr = 0;    // exception number, 0 in thread mode
  std::uint32_t other_sp = 0;  // the banked stack pointer not in use
  std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;

  bool using_psp() const { return ipsr == 0 && (control & 2u) != 0; }
  std::uint32_t msp() const { return using_psp() ? other_sp : r[13]; }
  std::uint32_t psp() const { return using_psp() ? r[13] : other_sp; }
  void set_msp(std::uint32_t v) { (using_psp() ? other_sp : r[13]) = v; }
  void set_psp(std::uint32_t v) { (using_psp() ? r[13] : other_sp) = v; }
  std::uint32_t xpsr() const;
  // Flags, IT state and exception number; the stack pointer in use follows
  // the mode.
  void set_xpsr(std::uint32_t v);
  void set_ipsr(std::uint32_t exc);
  // CONTROL as MSR writes it: SPSEL only in thread mode.
  void set_control(std::uint32_t v);
};

// Memory as the executor reaches it: RAM and flash directly, peripheral
// pages through the bus.
class ExecMemory {
 public:
  struct Span {
    std::uint32_t base = 0, size = 0;
    std::uint8_t *bytes = nullptr;
  };
  Span ram[2];
  const std::uint8_t *flash = nullptr;
  std::uint32_t flash_size = 0;

  // A peripheral register access; false where no peripheral page is (the
  // engine then faults on it). A bus access may stop the core (halted()).
  virtual bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t &value) = 0;
  virtual bool bus_write(std::uint32_t addr, std::uint32_t value, unsigned size) = 0;
  virtual bool is_bus(std::uint32_t addr) const = 0;

  std::uint8_t *ram_at(std::uint32_t addr, unsigned len) const {
    for (const Span &s : ram) {
      if (addr - s.base < s.size && len <= s.size - (addr - s.base)) return s.bytes + (addr - s.base);
    }
    return nullptr;
  }
  const std::uint8_t *readable_at(std::uint32_t addr, unsigned len) const {
    if (std::uint8_t *p = ram_at(addr, len)) return p;
    if (addr < flash_size && len <= flash_size - addr) return flash + addr;
    return nullptr;
  }

 protected:
  ~ExecMemory() = default;
};

enum class ExecStep : std::uint8_t {
  Done,             // executed; r[15] is the next instruction
  Unsupported,      // not executed, nothing changed: the engine runs it
  ExceptionReturn,  // executed a branch to an EXC_RETURN value in handler mode; r[15] holds it (bit 0 clear)
  Wfi,              // WFI executed; r[15] is the next instruction
};

// Executes the instruction at s.r[15].
ExecStep execute(CpuState &s, ExecMemory &mem);

// Whether the instruction (first halfword `hw1`, next `hw2`) is one the
// executor runs (a memory access of it may still be left to the engine).
bool executable(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace vaivel::image
