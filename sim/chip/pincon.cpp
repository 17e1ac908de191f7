// SPDX-License-Identifier: MIT
#include "pincon.h"

#include "chip.h"
#include "register_table.h"

namespace vaivel::sim {

namespace {
// Keeps the pin settings as plain 32-bit words. An offset is looked up in the register table, and
// the row id and index it yields pick the storage through word(), the path that peek() and write()
// share; read() is peek() limited to 32-bit accesses. Only a write that alters a word reaches the
// chip.
enum : int { kRegPinsel, kRegPinmode, kRegPinmodeOd, kRegI2cpadcfg };

const RegisterTable &registers() {
  static const RegisterTable table = {
      {0x00, "PINSEL", "PINSEL", kRegPinsel, 0, 11},
      {0x40, "PINMODE", "PINMODE", kRegPinmode, 0, 10},
      {0x68, "PINMODE_OD", "PINMODE_OD", kRegPinmodeOd, 0, 5},
      {0x7C, "I2CPADCFG", "I2CPADCFG", kRegI2cpadcfg},
  };
  return table;
}
}  // namespace

PinConnect::PinConnect(Chip &chip, const Block &block) : Peripheral(block), chip_(chip), regs_(registers()) {}

const char *PinConnect::reg_name(std::uint32_t offset, bool is_write) const {
  return registers().name(offset, is_write);
}

// The index is not checked here: the row counts 11, 10 and 5 match the array sizes, so offset 0x44
// arrives as PINMODE, index 1.
std::uint32_t &PinConnect::word(int id, unsigned index) {
  switch (id) {
    case kRegPinsel: return pinsel_[index];
    case kRegPinmode: return pinmode_[index];
    case kRegPinmodeOd: return pinmode_od_[index];
    default: return i2cpadcfg_;
  }
}

bool PinConnect::peek(std::uint32_t offset, std::uint32_t &value) const {
  const RegisterTable::Hit *h = regs_.find(offset, false);
  if (h == nullptr) return false;
  value = const_cast<PinConnect *>(this)->word(h->row->id, h->index);
  return true;
}

bool PinConnect::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  return size == 4 && peek(offset, value);
}

bool PinConnect::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const RegisterTable::Hit *h = regs_.find(offset, true);
  if (size != 4 || h == nullptr) return false;
  std::uint32_t &w = word(h->row->id, h->index);
  // Pin levels and the peripherals' routing follow every write that changes
  // a setting; one that writes the value already there changes nothing.
  if (w == value) return true;
  // Stored before the chip is told, so that function() and mode() already answer with the new
  // setting during pins_changed().
  w = value;
  chip_.pins_changed();
  return true;
}

}  // namespace vaivel::sim
