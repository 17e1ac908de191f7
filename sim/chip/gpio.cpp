// SPDX-License-Identifier: MIT
#include "gpio.h"

#include <bit>

#include "chip.h"
#include "register_table.h"
#include "pincon.h"
#include "sc.h"

namespace vaivel::sim {

namespace {
constexpr std::uint32_t kFiodir = 0x00;
constexpr std::uint32_t kFiomask = 0x10;
constexpr std::uint32_t kFiopin = 0x14;
constexpr std::uint32_t kFioset = 0x18;
constexpr std::uint32_t kFioclr = 0x1C;

enum : int { kRegFiodir, kRegFiomask, kRegFiopin, kRegFioset, kRegFioclr };

// Model choice: FIOCLR reads 0, so a read-modify-write of it clears only
// the new bits.
const RegisterTable &registers() {
  // The row ids are the enum values that peek() and write() switch on, so the order of the rows
  // does not matter to them.
  static const RegisterTable table = {
      {kFiodir, "FIODIR", "FIODIR", kRegFiodir},   {kFiomask, "FIOMASK", "FIOMASK", kRegFiomask},
      {kFiopin, "FIOPIN", "FIOPIN", kRegFiopin},   {kFioset, "FIOSET", "FIOSET", kRegFioset},
      {kFioclr, "FIOCLR", "FIOCLR", kRegFioclr},
  };
  return table;
}
}  // namespace

// recompute() reads chip_.pincon(), so the pin connect block must be usable before a Gpio is
// built. With first_ still set, this first pass only fills levels_ and records no change.
Gpio::Gpio(Chip &chip, const Block &block) : Peripheral(block), chip_(chip), gate_(chip.sc(), block) { recompute(); }

const char *Gpio::reg_name(std::uint32_t offset, bool is_write) const { return registers().name(offset, is_write); }

bool Gpio::gpio_function(unsigned pin) const { return chip_.pincon().function(0, pin) == 0; }

// Looks at a register without asking the clock gate; read() adds the size check and the gate. Pins
// masked by FIOMASK show as 0 in FIOPIN and FIOSET.
bool Gpio::peek(std::uint32_t offset, std::uint32_t &value) const {
  const RegisterTable::Hit *h = registers().find(offset, false);
  if (h == nullptr) return false;
  switch (h->row->id) {
    case kRegFiodir: value = dir_; break;
    case kRegFiomask: value = mask_; break;
    case kRegFiopin: value = levels_ & ~mask_; break;
    case kRegFioset: value = latch_ & ~mask_; break;
    default: value = 0; break;  // FIOCLR
  }
  return true;
}

bool Gpio::powered() const { return gate_.powered(); }

bool Gpio::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  if (size != 4 || !peek(offset, value)) return false;
  gate_.read_passes(value);
  return true;
}

bool Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const RegisterTable::Hit *h = registers().find(offset, true);
  if (size != 4 || h == nullptr) return false;
  // True means the access was decoded, so a write lost to a stopped clock is not reported as a bad
  // access.
  if (!gate_.write_passes()) return true;  // lost
  const std::uint32_t open = ~mask_;  // FIOMASK bits set are left alone
  switch (h->row->id) {
    case kRegFiodir: dir_ = value; break;
    case kRegFiomask: mask_ = value; return true;  // masks accesses only; no pin changes
    // Masked bits keep the latch, open ones take the value: with mask 0x0F, latch 0x35 and value
    // 0xA2, the latch becomes 0xA5.
    case kRegFiopin: latch_ = (latch_ & mask_) | (value & open); break;
    case kRegFioset: latch_ |= value & open; break;
    default: latch_ &= ~(value & open); break;  // FIOCLR
  }
  recompute();
  return true;
}

// The outside level is remembered even while the pin is an output, and shows once the pin stops
// being one. `pin` must be below 32 for the shift.
void Gpio::drive(unsigned pin, bool level) {
  driven_ |= 1u << pin;
  if (level) {
    driven_level_ |= 1u << pin;
  } else {
    driven_level_ &= ~(1u << pin);
  }
  recompute();
}

void Gpio::release(unsigned pin) {
  // driven_level_ may keep its old bit, since recompute() looks at it only where driven_ is set.
  driven_ &= ~(1u << pin);
  recompute();
}

void Gpio::recompute() {
  // Per pin: the latch where it is a GPIO output, else what drives it from
  // outside, else its pull resistor; all 32 at once.
  const PinConnect &pc = chip_.pincon();
  const std::uint32_t out = dir_ & pc.gpio_pins(0);
  const std::uint32_t lv =
      (out & latch_) | (~out & driven_ & driven_level_) | (~out & ~driven_ & pc.pulled_high_pins(0));
  const std::uint32_t changed = first_ ? 0 : (lv ^ levels_);
  // Stored before the observers run, so one that asks for level() gets the new state.
  levels_ = lv;
  first_ = false;
  // Observers see the changed pins in ascending order.
  for (std::uint32_t rest = changed; rest != 0; rest &= rest - 1) {
    // The loop drops the lowest set bit each round: changed = 0x14 reports pin 2, then pin 4.
    const auto pin = static_cast<unsigned>(std::countr_zero(rest));
    const PinChange c{chip_.now(), pin, ((lv >> pin) & 1u) != 0};
    changes_.push_back(c);
    for (auto &o : observers_) o(c);
  }
}

}  // namespace vaivel::sim
