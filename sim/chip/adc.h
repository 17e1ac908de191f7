// SPDX-License-Identifier: MIT
// The 12-bit ADC of the LPC1769.
//
// Registers (block base 0x40034000): 0x00 ADCR, 0x04 ADGDR, 0x0C ADINTEN,
// 0x10..0x2C ADDR0..ADDR7, 0x30 ADSTAT, 0x34 ADTRM.
// Interrupt line: ADC_IRQn (22), from ADINTEN and the DONE flags.
//
// A conversion takes 65 ADC clocks, the ADC clock being the peripheral clock
// divided by CLKDIV + 1. It needs PCONP bit 12 (set first: the registers
// take no writes without it) and ADCR.PDN. An input is seen
// only through a pin that carries its AD0.n function.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "clock_gate.h"
#include "peripheral.h"
#include "register_table.h"

namespace vaivel::sim {

class Chip;

class Adc : public Peripheral {
 public:
  static constexpr double kVref = 3.3;
  static constexpr unsigned kClocksPerConversion = 65;
  static constexpr int kChannels = 8;

  Adc(Chip &chip, const Block &block);
  ~Adc() override;

  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  // The voltage on analog input AD0.n, asked for at each conversion's
  // sampling instant. An empty function leaves the input unconnected.
  void set_input(int channel, std::function<double(Time)> volts);
  void set_voltage(int channel, double volts);
  // Pin functions changed.
  void pins_changed() override;

  std::uint64_t conversions() const;
  // Time one conversion takes with the current settings; 0 when it cannot run.
  Time conversion_ns() const;

  // The count a voltage converts to: round(V / Vref x 4095), clamped.
  static std::uint32_t count_for(double volts);
  // Whether input AD0.n reaches the converter through its pin.
  bool routed(int channel) const;

 private:
  static const RegisterTable &registers();
  // What the register found at an offset reads as (no side effect).
  std::uint32_t value_of(const RegisterTable::Hit &h) const;
  bool powered() const;      // PCONP bit 12
  bool operational() const;  // PCONP bit 12 and ADCR.PDN
  void start_conversion(int channel);
  void start_next_burst();
  void conversion_done();
  void power_changed();
  void update();  // recomputes ADINT and the interrupt line
  bool irq_level() const;
  std::uint32_t stat() const;

  Chip &chip_;
  const RegisterTable &regs_ = registers();  // looked up at every access
  // Registers
  std::uint32_t adcr_ = 0x00000001u;
  std::uint32_t gdr_ = 0;
  std::uint32_t inten_ = 0x00000100u;
  std::array<std::uint32_t, kChannels> dr_{};
  std::uint32_t adtrm_ = 0x00000F00u;
  // The conversion in progress: its input and the count sampled at its start.
  int conv_channel_ = -1;
  std::uint32_t conv_count_ = 0;
  Alarm conv_timer_;
  std::uint64_t conversions_ = 0;
  std::array<std::function<double(Time)>, kChannels> inputs_;
  ClockGate gate_;  // last: told of clock changes once the rest is built
};

}  // namespace vaivel::sim
