#include "gpio.h"

#include "chip.h"
#include "pincon.h"
#include "sc.h"

namespace vaivel::sim {

namespace {
constexpr std::uint32_t kFiodir = 0x00;
constexpr std::uint32_t kFiomask = 0x10;
constexpr std::uint32_t kFiopin = 0x14;
constexpr std::uint32_t kFioset = 0x18;
constexpr std::uint32_t kFioclr = 0x1C;
}  // namespace

Gpio::Gpio(Chip &chip, const Block &block) : Peripheral(block), chip_(chip), gate_(chip.sc(), block) { recompute(); }

const char *Gpio::reg_name(std::uint32_t offset, bool) const {
  switch (offset) {
    case kFiodir: return "FIODIR";
    case kFiomask: return "FIOMASK";
    case kFiopin: return "FIOPIN";
    case kFioset: return "FIOSET";
    case kFioclr: return "FIOCLR";
    default: return nullptr;
  }
}

bool Gpio::gpio_function(unsigned pin) const { return chip_.pincon().function(0, pin) == 0; }

bool Gpio::peek(std::uint32_t offset, std::uint32_t &value) const {
  switch (offset) {
    case kFiodir: value = dir_; return true;
    case kFiomask: value = mask_; return true;
    case kFiopin: value = levels_ & ~mask_; return true;
    case kFioset: value = latch_ & ~mask_; return true;
    case kFioclr: value = 0; return true;
    default: return false;
  }
}

bool Gpio::powered() const { return gate_.powered(); }

bool Gpio::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  if (size != 4 || !peek(offset, value)) return false;
  gate_.read_passes(value);
  return true;
}

bool Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size != 4) return false;
  if (!gate_.write_passes()) return reg_name(offset, true) != nullptr;  // lost
  const std::uint32_t open = ~mask_;  // FIOMASK bits set are left alone
  switch (offset) {
    case kFiodir: dir_ = value; break;
    case kFiomask: mask_ = value; return true;  // masks accesses only; no pin changes
    case kFiopin: latch_ = (latch_ & mask_) | (value & open); break;
    case kFioset: latch_ |= value & open; break;
    case kFioclr: latch_ &= ~(value & open); break;
    default: return false;
  }
  recompute();
  return true;
}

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
  driven_ &= ~(1u << pin);
  recompute();
}

void Gpio::recompute() {
  std::uint32_t lv = 0;
  for (unsigned pin = 0; pin < 32; ++pin) {
    const std::uint32_t bit = 1u << pin;
    bool level;
    if ((dir_ & bit) && gpio_function(pin)) {
      level = (latch_ & bit) != 0;
    } else if (driven_ & bit) {
      level = (driven_level_ & bit) != 0;
    } else {
      const PinMode m = chip_.pincon().mode(0, pin);
      level = m == PinMode::PullUp || m == PinMode::Repeater;
    }
    if (level) lv |= bit;
  }
  const std::uint32_t changed = first_ ? 0 : (lv ^ levels_);
  levels_ = lv;
  first_ = false;
  for (unsigned pin = 0; pin < 32 && changed != 0; ++pin) {
    if ((changed >> pin) & 1u) {
      const PinChange c{chip_.now(), pin, ((lv >> pin) & 1u) != 0};
      changes_.push_back(c);
      for (auto &o : observers_) o(c);
    }
  }
}

}  // namespace vaivel::sim
