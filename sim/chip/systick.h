// The Cortex-M3 SysTick timer: a 24-bit down-counter at the core clock that
// raises its exception (15) through the NVIC like any other source.
//
// Registers (block base 0xE000E010): 0x0 CTRL (ENABLE, TICKINT, CLKSOURCE;
// COUNTFLAG in bit 16, cleared by a read), 0x4 LOAD, 0x8 VAL (any write
// clears it and COUNTFLAG), 0xC CALIB (reads 0: no calibration value on this
// part). Word accesses only.
//
// The counter counts from VAL down to 0 at the core clock the SC derives,
// reloads from LOAD on the next cycle and sets COUNTFLAG (and pends SysTick
// with TICKINT) at each wrap. It keeps its value across a change of the core
// clock and counts on at the new rate.
//
// Model choice: with CLKSOURCE clear SysTick would count the external
// reference clock (STCLK), which nothing on this board drives; the counter
// then stands still.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace vaivel::sim {

class Chip;

class SysTickTimer : public Peripheral {
 public:
  SysTickTimer(Chip &chip, const Block &block);

  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  // Wraps of the counter since reset (tests, diagnostics).
  std::uint64_t wraps() const { return wraps_; }

 private:
  std::uint32_t val() const;
  void restart(std::uint32_t from_val);
  void wrapped();
  Time cycles_to_ns(std::uint64_t cycles) const;
  bool counting() const;

  Chip &chip_;
  std::uint32_t ctrl_ = 0;
  std::uint32_t load_ = 0;
  // Counting from `ref_val_` at `ref_time_`.
  std::uint32_t ref_val_ = 0;
  Time ref_time_ = 0;
  bool countflag_ = false;
  std::uint64_t wraps_ = 0;
  Alarm wrap_;
};

}  // namespace vaivel::sim
