// SPDX-License-Identifier: MIT
// System control block: main oscillator, PLL0 with its feed sequence, CPU
// clock divider, peripheral clock selection and peripheral power.
//
// Registers (block base 0x400FC000): 0x000 FLASHCFG, 0x080 PLL0CON,
// 0x084 PLL0CFG, 0x088 PLL0STAT, 0x08C PLL0FEED, 0x0C0 PCON, 0x0C4 PCONP,
// 0x104 CCLKCFG, 0x108 USBCLKCFG, 0x10C CLKSRCSEL, 0x180 RSID, 0x1A0 SCS,
// 0x1A8 PCLKSEL0, 0x1AC PCLKSEL1, 0x1C8 CLKOUTCFG.
//
// The CPU clock is derived from the PLL state, never assumed: the internal
// 4 MHz oscillator until PLL0 is enabled, locked and connected through valid
// feed sequences. Model choices: the oscillator is stable 300 us after it is
// enabled; PLL0 locks 500 us after it is enabled with a configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace vaivel::sim {

class RegisterTable;

class Chip;

class SystemControl : public Peripheral {
 public:
  static constexpr std::uint64_t kIrcHz = 4000000;
  static constexpr std::uint64_t kXtalHz = 12000000;
  static constexpr std::uint64_t kRtcHz = 32768;
  static constexpr Time kOscStartNs = 300 * kUs;
  static constexpr Time kPllLockNs = 500 * kUs;

  SystemControl(Chip &chip, const Block &block);

  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  std::uint64_t cclk_hz() const { return cclk_hz_; }
  // Peripheral clock of the 2-bit field at `shift` of PCLKSEL0 (sel 0) or
  // PCLKSEL1 (sel 1).
  std::uint64_t pclk_hz(int sel, int shift) const;
  bool powered(std::uint32_t pconp_bit) const { return (pconp_ & pconp_bit) != 0; }
  std::uint32_t pconp() const { return pconp_; }

  bool pll0_locked() const { return locked_; }
  bool pll0_connected() const { return active_con_ == 3 && locked_; }

  // Called whenever the CPU or a peripheral clock, or PCONP, changes (not
  // for a write that leaves all of them as they were).
  void on_clock_change(std::function<void()> cb) { listeners_.push_back(std::move(cb)); }
  // Called around a change of the core clock: `before` while the old rate
  // still holds, `after` once the new one does (ahead of on_clock_change).
  void on_core_clock_change(std::function<void()> before, std::function<void()> after) {
    core_clock_watchers_.push_back({std::move(before), std::move(after)});
  }

 private:
  void feed_complete();
  void recompute();

  Chip &chip_;
  const RegisterTable &regs_;  // looked up at every access
  std::uint32_t flashcfg_ = 0x303A;
  std::uint32_t pll0con_ = 0, pll0cfg_ = 0;          // written, not yet fed
  std::uint32_t active_con_ = 0, active_cfg_ = 0;    // in force
  bool locked_ = false;
  std::uint32_t pcon_ = 0;
  std::uint32_t pconp_ = 0x042887DE;
  std::uint32_t cclkcfg_ = 0, usbclkcfg_ = 0, clksrcsel_ = 0, clkoutcfg_ = 0;
  std::uint32_t scs_ = 0;
  bool osc_ready_ = false;
  std::uint32_t pclksel_[2] = {0, 0};
  std::uint64_t cclk_hz_ = kIrcHz;
  // Feed sequence: the bus access count at the 0xAA write, 0 when none.
  std::uint64_t feed_mark_ = 0;
  Alarm osc_timer_;
  Alarm lock_timer_;
  std::vector<std::function<void()>> listeners_;
  // What the listeners were last told about: a write that leaves the core
  // clock, both PCLKSEL words and PCONP as they are tells no one (the ADC
  // driver sets its PCONP bit again before every sample).
  struct ClockState {
    std::uint64_t cclk_hz;
    std::uint32_t pconp, pclksel0, pclksel1;
    bool operator==(const ClockState &) const = default;
  };
  ClockState told_{kIrcHz, 0x042887DE, 0, 0};
  struct CoreClockWatcher {
    std::function<void()> before, after;
  };
  std::vector<CoreClockWatcher> core_clock_watchers_;
};

}  // namespace vaivel::sim
