// Placeholder until the UART model lands: every register is unmodelled.
#include "uart.h"
#include "chip.h"
namespace vaivel::sim {
Uart::Uart(Chip &chip, int index) : chip_(chip), index_(index), tx_timer_([] {}), timeout_timer_([] {}), dev_timer_([] {}) {
  name_ = "UART" + std::to_string(index);
}
Uart::~Uart() = default;
const char *Uart::name() const { return name_.c_str(); }
std::uint32_t Uart::base() const {
  static const std::uint32_t b[4] = {0x4000C000u, 0x40010000u, 0x40098000u, 0x4009C000u};
  return b[index_];
}
bool Uart::read(std::uint32_t, unsigned, std::uint32_t &) { return false; }
bool Uart::write(std::uint32_t, unsigned, std::uint32_t) { return false; }
const char *Uart::reg_name(std::uint32_t, bool) const { return nullptr; }
bool Uart::peek(std::uint32_t, std::uint32_t &) const { return false; }
void Uart::pins_changed() {}
}  // namespace vaivel::sim
