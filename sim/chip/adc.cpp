// Placeholder until the ADC model lands: every register is unmodelled.
#include "adc.h"
#include "chip.h"
namespace vaivel::sim {
Adc::Adc(Chip &) {}
Adc::~Adc() = default;
bool Adc::read(std::uint32_t, unsigned, std::uint32_t &) { return false; }
bool Adc::write(std::uint32_t, unsigned, std::uint32_t) { return false; }
const char *Adc::reg_name(std::uint32_t, bool) const { return nullptr; }
bool Adc::peek(std::uint32_t, std::uint32_t &) const { return false; }
void Adc::pins_changed() {}
}  // namespace vaivel::sim
