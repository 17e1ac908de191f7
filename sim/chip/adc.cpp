// SPDX-License-Identifier: MIT
// The 12-bit ADC of the LPC1769: software-started and burst conversions,
// per-input data registers with DONE and OVERRUN, the global data register,
// status and interrupt enable, and the ADC interrupt line.
//
// Model choices, beyond what the chip documents:
// - A write of ADCR whose START field is 001 (and BURST clear) starts a
//   conversion of the lowest selected input at once; a conversion already
//   running is abandoned and started afresh. With no input selected nothing
//   starts. START values 010..111 wait for timer and pin edges that are not
//   modelled, so they start nothing.
// - Starting a conversion leaves the input's unread DONE flag as it is: only
//   a read of the data register takes it, so a poll started after an unread
//   result sees that old result at once.
// - The input is sampled at the start of a conversion; the result appears
//   65 ADC clocks later. The clock divider in force at the start sets the time.
// - An input whose pin does not carry its AD0.n function, or that nothing is
//   connected to, converts as 0 V.
// - While PCONP bit 12 is clear the block has no clock: its registers keep
//   their values but read as 0, and writes to them are lost (as for the
//   UARTs), so PDN written before the power bit does not take. No
//   conversion runs without PCONP bit 12 and PDN; losing either abandons
//   the conversion in progress (no DONE).
// - An ADC clock above the chip's 13 MHz limit still converts accurately.
// - Burst mode converts the selected inputs in ascending order, one after
//   another, until BURST is cleared; the conversion running then completes.
#include "adc.h"

#include <bit>
#include <cmath>

#include "chip.h"
#include "nvic.h"
#include "pincon.h"
#include "sc.h"

namespace vaivel::sim {

namespace {
// Register offsets
constexpr std::uint32_t kAdcr = 0x00;
constexpr std::uint32_t kAdgdr = 0x04;
constexpr std::uint32_t kAdinten = 0x0C;
constexpr std::uint32_t kAddr0 = 0x10;
constexpr std::uint32_t kAdstat = 0x30;
constexpr std::uint32_t kAdtrm = 0x34;

// ADCR fields
constexpr std::uint32_t kCrSelMask = 0xFFu;
constexpr unsigned kCrClkdivShift = 8;
constexpr std::uint32_t kCrClkdivMask = 0xFFu;
constexpr std::uint32_t kCrBurst = 1u << 16;
constexpr std::uint32_t kCrPdn = 1u << 21;
constexpr unsigned kCrStartShift = 24;
constexpr std::uint32_t kCrStartMask = 7u;
constexpr std::uint32_t kStartNow = 1u;

// Data register fields (ADDRn and ADGDR)
constexpr unsigned kDrResultShift = 4;
constexpr std::uint32_t kDrResultMask = 0xFFFu;
constexpr unsigned kGdrChnShift = 24;
constexpr std::uint32_t kDrOverrun = 1u << 30;
constexpr std::uint32_t kDrDone = 1u << 31;

// ADINTEN: one enable per input, and bit 8 for the global DONE flag alone.
constexpr std::uint32_t kIntenChannels = 0xFFu;
constexpr std::uint32_t kIntenGlobal = 1u << 8;

// ADSTAT: DONE flags 7:0, OVERRUN flags 15:8, ADINT 16.
constexpr unsigned kStatOverrunShift = 8;
constexpr std::uint32_t kStatAdint = 1u << 16;

enum : int { kRegAdcr, kRegAdgdr, kRegAdinten, kRegAddr, kRegAdstat, kRegAdtrm };

// The pin that carries AD0.n, and the function that routes it there.
struct AdPin {
  unsigned port, pin, function;
};
constexpr AdPin kAdPins[Adc::kChannels] = {
    {0, 23, 1}, {0, 24, 1}, {0, 25, 1}, {0, 26, 1},  // AD0.0..AD0.3
    {1, 30, 3}, {1, 31, 3},                          // AD0.4, AD0.5
    {0, 3, 2},  {0, 2, 2},                           // AD0.6, AD0.7
};

}  // namespace

Adc::Adc(Chip &chip, const Block &block)
    : Peripheral(block),
      chip_(chip),
      conv_timer_(chip, [this] { conversion_done(); }),
      gate_(chip.sc(), block, [this](bool) { power_changed(); }) {}

Adc::~Adc() = default;

const RegisterTable &Adc::registers() {
  static const RegisterTable table = {
      {kAdcr, "ADCR", "ADCR", kRegAdcr},
      {kAdgdr, "ADGDR", nullptr, kRegAdgdr},
      {kAdinten, "ADINTEN", "ADINTEN", kRegAdinten},
      {kAddr0, "ADDR", nullptr, kRegAddr, 0, kChannels},
      {kAdstat, "ADSTAT", nullptr, kRegAdstat},
      {kAdtrm, "ADTRM", "ADTRM", kRegAdtrm},
  };
  return table;
}

const char *Adc::reg_name(std::uint32_t offset, bool is_write) const { return registers().name(offset, is_write); }

std::uint32_t Adc::value_of(const RegisterTable::Hit &h) const {
  switch (h.row->id) {
    case kRegAdcr: return adcr_;
    case kRegAdgdr: return gdr_;
    case kRegAdinten: return inten_;
    case kRegAddr: return dr_[h.index];
    case kRegAdstat: return stat();
    default: return adtrm_;
  }
}

bool Adc::peek(std::uint32_t offset, std::uint32_t &value) const {
  const RegisterTable::Hit *h = regs_.find(offset, false);
  if (h == nullptr) return false;
  value = value_of(*h);
  return true;
}

bool Adc::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  const RegisterTable::Hit *h = regs_.find(offset, false);
  if (size != 4 || h == nullptr) return false;
  if (!gate_.read_passes(value)) return true;
  value = value_of(*h);
  // Reading a data register takes its result: DONE and OVERRUN clear.
  if (h->row->id == kRegAddr) {
    dr_[h->index] &= ~(kDrDone | kDrOverrun);
    update();
  } else if (h->row->id == kRegAdgdr) {
    gdr_ &= ~(kDrDone | kDrOverrun);
    update();
  }
  return true;
}

bool Adc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  // ADGDR, ADDRn and ADSTAT are read-only: not in the table for writes.
  const RegisterTable::Hit *h = regs_.find(offset, true);
  if (size != 4 || h == nullptr) return false;
  if (!gate_.write_passes()) return true;  // lost
  switch (h->row->id) {
    case kRegAdcr: {
      const bool burst_was_on = (adcr_ & kCrBurst) != 0;
      adcr_ = value;
      // Writing ADCR clears the global DONE flag, as on the chip.
      gdr_ &= ~kDrDone;
      if (!operational()) {
        conv_timer_.cancel();
      } else if (adcr_ & kCrBurst) {
        if (!burst_was_on && !conv_timer_.armed()) conv_channel_ = -1;  // a new burst begins at the lowest input
        if (!conv_timer_.armed()) start_next_burst();
      } else if (((adcr_ >> kCrStartShift) & kCrStartMask) == kStartNow && (adcr_ & kCrSelMask) != 0) {
        start_conversion(std::countr_zero(adcr_ & kCrSelMask));
      }
      update();
      return true;
    }
    case kRegAdinten:
      inten_ = value & (kIntenChannels | kIntenGlobal);
      update();
      return true;
    case kRegAdtrm:
      adtrm_ = value;
      return true;
    default:
      // ADGDR, ADDRn and ADSTAT are read-only.
      return false;
  }
}

void Adc::set_input(int channel, std::function<double(Time)> volts) { inputs_.at(channel) = std::move(volts); }

void Adc::set_voltage(int channel, double volts) {
  set_input(channel, [volts](Time) { return volts; });
}

// Routing is looked up at each sampling instant, so nothing is kept to redo.
void Adc::pins_changed() {}

std::uint64_t Adc::conversions() const { return conversions_; }

bool Adc::powered() const { return gate_.powered(); }

bool Adc::operational() const { return powered() && (adcr_ & kCrPdn) != 0; }

Time Adc::conversion_ns() const {
  if (!operational()) return 0;
  const std::uint64_t pclk = chip_.sc().pclk_hz(0, 24);
  if (pclk == 0) return 0;
  const std::uint64_t div = ((adcr_ >> kCrClkdivShift) & kCrClkdivMask) + 1;
  // 65 ADC clocks, rounded to the nearest nanosecond.
  return (kClocksPerConversion * div * kSec + pclk / 2) / pclk;
}

std::uint32_t Adc::count_for(double volts) {
  const double x = volts / kVref * 4095.0;
  // Rounded halves away from zero, as std::round does, without the library
  // call (every conversion asks): below 4095 the whole part and the
  // fraction are exact doubles.
  if (!(x >= 0.5)) return 0;  // below one half, negative or NaN
  if (x >= 4094.5) return 4095;
  const auto whole = static_cast<std::uint32_t>(x);
  return x - static_cast<double>(whole) >= 0.5 ? whole + 1 : whole;
}

bool Adc::routed(int channel) const {
  const AdPin &p = kAdPins[channel];
  return chip_.pincon().function(p.port, p.pin) == p.function;
}

void Adc::start_conversion(int channel) {
  conv_channel_ = channel;
  const auto &in = inputs_[channel];
  const double volts = routed(channel) && in ? in(chip_.now()) : 0.0;
  conv_count_ = count_for(volts);
  conv_timer_.arm_in(conversion_ns());
}

void Adc::start_next_burst() {
  const std::uint32_t sel = adcr_ & kCrSelMask;
  if (sel == 0) return;
  // The next selected input above the last one converted, wrapping around.
  const unsigned after = conv_channel_ < 0 ? 0u : static_cast<unsigned>(conv_channel_ + 1) % kChannels;
  const std::uint32_t rotated = ((sel >> after) | (sel << (kChannels - after))) & kCrSelMask;
  start_conversion(static_cast<int>((after + std::countr_zero(rotated)) % kChannels));
}

void Adc::conversion_done() {
  if (!operational()) return;
  const int ch = conv_channel_;
  const std::uint32_t result = (conv_count_ & kDrResultMask) << kDrResultShift;
  // A result that lands on one nobody has read yet overruns it.
  const bool overrun = (dr_[ch] & kDrDone) != 0;
  dr_[ch] = kDrDone | (overrun ? kDrOverrun : 0) | result;
  const bool global_overrun = (gdr_ & kDrDone) != 0;
  gdr_ = kDrDone | (global_overrun ? kDrOverrun : 0) | (static_cast<std::uint32_t>(ch) << kGdrChnShift) | result;
  ++conversions_;
  if (adcr_ & kCrBurst) start_next_burst();
  update();
}

void Adc::power_changed() {
  if (!operational()) {
    conv_timer_.cancel();
  } else if ((adcr_ & kCrBurst) && !conv_timer_.armed()) {
    start_next_burst();
  }
}

std::uint32_t Adc::stat() const {
  std::uint32_t s = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    if (dr_[ch] & kDrDone) s |= 1u << ch;
    if (dr_[ch] & kDrOverrun) s |= 1u << (ch + kStatOverrunShift);
  }
  if (irq_level()) s |= kStatAdint;
  return s;
}

bool Adc::irq_level() const {
  // With the global enable only the global DONE flag interrupts; otherwise
  // each enabled input's DONE flag does.
  if (inten_ & kIntenGlobal) return (gdr_ & kDrDone) != 0;
  std::uint32_t done = 0;
  for (int ch = 0; ch < kChannels; ++ch) {
    if (dr_[ch] & kDrDone) done |= 1u << ch;
  }
  return (done & inten_ & kIntenChannels) != 0;
}

void Adc::update() { chip_.nvic().set_irq_line(block().irq(), irq_level()); }

}  // namespace vaivel::sim
