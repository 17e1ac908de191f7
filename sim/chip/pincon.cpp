#include "pincon.h"

#include "chip.h"

namespace vaivel::sim {

namespace {
const char *const kSelNames[11] = {"PINSEL0", "PINSEL1", "PINSEL2", "PINSEL3", "PINSEL4", "PINSEL5",
                                   "PINSEL6", "PINSEL7", "PINSEL8", "PINSEL9", "PINSEL10"};
const char *const kModeNames[10] = {"PINMODE0", "PINMODE1", "PINMODE2", "PINMODE3", "PINMODE4",
                                    "PINMODE5", "PINMODE6", "PINMODE7", "PINMODE8", "PINMODE9"};
const char *const kOdNames[5] = {"PINMODE_OD0", "PINMODE_OD1", "PINMODE_OD2", "PINMODE_OD3", "PINMODE_OD4"};

// The storage word behind an offset, or nullptr.
template <typename Self, typename Word>
Word *word_at(Self &self, std::uint32_t offset, Word *sel, Word *mode, Word *od, Word *pad) {
  (void)self;
  if (offset % 4 != 0) return nullptr;
  if (offset <= 0x28) return &sel[offset / 4];
  if (offset >= 0x40 && offset <= 0x64) return &mode[(offset - 0x40) / 4];
  if (offset >= 0x68 && offset <= 0x78) return &od[(offset - 0x68) / 4];
  if (offset == 0x7C) return pad;
  return nullptr;
}
}  // namespace

const char *PinConnect::reg_name(std::uint32_t offset, bool) const {
  if (offset % 4 != 0) return nullptr;
  if (offset <= 0x28) return kSelNames[offset / 4];
  if (offset >= 0x40 && offset <= 0x64) return kModeNames[(offset - 0x40) / 4];
  if (offset >= 0x68 && offset <= 0x78) return kOdNames[(offset - 0x68) / 4];
  if (offset == 0x7C) return "I2CPADCFG";
  return nullptr;
}

bool PinConnect::peek(std::uint32_t offset, std::uint32_t &value) const {
  const std::uint32_t *w = word_at(*this, offset, pinsel_, pinmode_, pinmode_od_, &i2cpadcfg_);
  if (w == nullptr) return false;
  value = *w;
  return true;
}

bool PinConnect::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  return size == 4 && peek(offset, value);
}

bool PinConnect::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size != 4) return false;
  std::uint32_t *w = word_at(*this, offset, pinsel_, pinmode_, pinmode_od_, &i2cpadcfg_);
  if (w == nullptr) return false;
  *w = value;
  // Pin levels and the peripherals' routing follow every write.
  chip_.pins_changed();
  return true;
}

}  // namespace vaivel::sim
