// The 12-bit ADC of the LPC1769.
//
// Registers (block base 0x40034000): 0x00 ADCR, 0x04 ADGDR, 0x0C ADINTEN,
// 0x10..0x2C ADDR0..ADDR7, 0x30 ADSTAT, 0x34 ADTRM.
// Interrupt line: ADC_IRQn (22), from ADINTEN and the DONE flags.
//
// A conversion takes 65 ADC clocks, the ADC clock being the peripheral clock
// divided by CLKDIV + 1. It needs PCONP bit 12 and ADCR.PDN. An input is seen
// only through a pin that carries its AD0.n function.
#pragma once

#include <cstdint>
#include <functional>

#include "peripheral.h"

namespace vaivel::sim {

class Chip;

class Adc : public Peripheral {
 public:
  static constexpr double kVref = 3.3;
  static constexpr unsigned kClocksPerConversion = 65;

  explicit Adc(Chip &chip);
  ~Adc() override;

  const char *name() const override { return "ADC"; }
  std::uint32_t base() const override { return 0x40034000u; }
  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  // The voltage on analog input AD0.n, asked for at each conversion's
  // sampling instant.
  void set_input(int channel, std::function<double(Time)> volts);
  void set_voltage(int channel, double volts);
  // Pin functions changed.
  void pins_changed();

  std::uint64_t conversions() const;
  // Time one conversion takes with the current settings; 0 when it cannot run.
  Time conversion_ns() const;
};

}  // namespace vaivel::sim
