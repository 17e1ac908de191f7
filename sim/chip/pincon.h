// SPDX-License-Identifier: MIT
// Pin connect block: the function and pull mode of every pin.
//
// Registers (block base 0x4002C000): 0x00..0x28 PINSEL0..PINSEL10,
// 0x40..0x64 PINMODE0..PINMODE9, 0x68..0x78 PINMODE_OD0..4, 0x7C I2CPADCFG.
// Two bits a pin: PINSEL 00 is GPIO, PINMODE 00 pull-up (reset), 01
// repeater, 10 neither, 11 pull-down. Port p pin n is PINSEL(2p + n/16).
#pragma once

#include <cstdint>
#include <functional>

#include "peripheral.h"

namespace vaivel::sim {

enum class PinMode { PullUp = 0, Repeater = 1, None = 2, PullDown = 3 };

class Chip;
class RegisterTable;

class PinConnect : public Peripheral {
 public:
  PinConnect(Chip &chip, const Block &block);

  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  // Function 0..3 of pin P<port>.<pin>.
  unsigned function(unsigned port, unsigned pin) const {
    return (pinsel_[2 * port + pin / 16] >> (2 * (pin % 16))) & 3u;
  }
  PinMode mode(unsigned port, unsigned pin) const {
    return static_cast<PinMode>((pinmode_[2 * port + pin / 16] >> (2 * (pin % 16))) & 3u);
  }
  // One bit a pin of `port` (0..4): the pins whose function is 0 (GPIO),
  // and the pins whose resistor pulls them high (pull-up or repeater mode).
  std::uint32_t gpio_pins(unsigned port) const {
    return pins_where_zero(pinsel_[2 * port], 3u) | pins_where_zero(pinsel_[2 * port + 1], 3u) << 16;
  }
  std::uint32_t pulled_high_pins(unsigned port) const {
    return pins_where_zero(pinmode_[2 * port], 2u) | pins_where_zero(pinmode_[2 * port + 1], 2u) << 16;
  }

 private:
  // The 16 pins of one two-bits-a-pin word whose field has no bit of
  // `bits` (3: the field is 0; 2: its upper bit is clear), one bit a pin.
  static std::uint32_t pins_where_zero(std::uint32_t word, std::uint32_t bits) {
    std::uint32_t x = word & (0x55555555u * bits);
    x = ~(x | (x >> 1)) & 0x55555555u;  // bit 2k: field k has none of `bits`
    x = (x | (x >> 1)) & 0x33333333u;
    x = (x | (x >> 2)) & 0x0F0F0F0Fu;
    x = (x | (x >> 4)) & 0x00FF00FFu;
    return (x | (x >> 8)) & 0x0000FFFFu;
  }
  // The storage word behind register `index` of row `id`.
  std::uint32_t &word(int id, unsigned index);

  Chip &chip_;
  const RegisterTable &regs_;  // looked up at every access
  std::uint32_t pinsel_[11] = {};
  std::uint32_t pinmode_[10] = {};
  std::uint32_t pinmode_od_[5] = {};
  std::uint32_t i2cpadcfg_ = 0;
};

}  // namespace vaivel::sim
