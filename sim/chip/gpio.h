// SPDX-License-Identifier: MIT
// GPIO port 0, fast registers.
//
// Registers (block base 0x2009C000): 0x00 FIODIR, 0x10 FIOMASK, 0x14 FIOPIN,
// 0x18 FIOSET (reads the output latch), 0x1C FIOCLR (write-only; model
// choice: reads 0, so a read-modify-write of it clears only the new bits).
// A pin's level is the latch while it is a GPIO output; otherwise whatever
// drives it from outside, else its pull resistor (pull-up at reset; model
// choice: a pin with neither resistor and no driver reads low).
// PCONP bit 15 clocks the block. Model choice: while it is clear the
// registers read 0 and writes are lost (as for the UARTs and the ADC); the
// pins keep the levels they had.
// Observers see every change of a pin's level with its time; the latest
// changes are kept for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "clock_gate.h"
#include "peripheral.h"
#include "window.h"

namespace vaivel::sim {

class Chip;

struct PinChange {
  Time t;
  unsigned pin;
  bool level;
};

class Gpio : public Peripheral {
 public:
  using Observer = std::function<void(const PinChange &)>;

  Gpio(Chip &chip, const Block &block);

  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  bool level(unsigned pin) const { return (levels_ >> pin) & 1u; }
  std::uint32_t levels() const { return levels_; }
  bool is_output(unsigned pin) const { return ((dir_ >> pin) & 1u) && gpio_function(pin); }
  // An outside device drives an input pin (or stops driving it).
  void drive(unsigned pin, bool level);
  void release(unsigned pin);

  void observe(Observer cb) { observers_.push_back(std::move(cb)); }
  // The latest pin changes (by default the last kChangesKept), oldest first;
  // keep_changes(n) keeps n.
  static constexpr std::size_t kChangesKept = 4096;
  const Window<PinChange> &changes() const { return changes_; }
  void keep_changes(std::size_t n) { changes_.set_capacity(n); }

  // Pin functions or pull modes changed: levels are derived again.
  void pins_changed() override { recompute(); }

 private:
  bool gpio_function(unsigned pin) const;
  bool powered() const;
  void recompute();

  Chip &chip_;
  std::uint32_t dir_ = 0, mask_ = 0, latch_ = 0;
  std::uint32_t driven_ = 0, driven_level_ = 0;
  std::uint32_t levels_ = 0;
  bool first_ = true;
  std::vector<Observer> observers_;
  Window<PinChange> changes_{kChangesKept};
  ClockGate gate_;
};

}  // namespace vaivel::sim
