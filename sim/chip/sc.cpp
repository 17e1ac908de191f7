// SPDX-License-Identifier: MIT
#include "sc.h"

#include "chip.h"
#include "nvic.h"
#include "register_table.h"

namespace vaivel::sim {

namespace {
// Models the clock and power registers and derives the core clock from them. Writes store masked
// values, and those that bear on the clocks end in recompute(), which works out the frequency and
// tells watchers and listeners. PLL0 settings take two stages: written values wait until a feed
// sequence copies them into the active pair. Two alarms delay oscillator readiness and PLL lock,
// and each calls recompute() when it fires.
constexpr std::uint32_t kFlashcfg = 0x000;
constexpr std::uint32_t kPll0con = 0x080;
constexpr std::uint32_t kPll0cfg = 0x084;
constexpr std::uint32_t kPll0stat = 0x088;
constexpr std::uint32_t kPll0feed = 0x08C;
constexpr std::uint32_t kPcon = 0x0C0;
constexpr std::uint32_t kPconp = 0x0C4;
constexpr std::uint32_t kCclkcfg = 0x104;
constexpr std::uint32_t kUsbclkcfg = 0x108;
constexpr std::uint32_t kClksrcsel = 0x10C;
constexpr std::uint32_t kRsid = 0x180;
constexpr std::uint32_t kScs = 0x1A0;
constexpr std::uint32_t kPclksel0 = 0x1A8;
constexpr std::uint32_t kPclksel1 = 0x1AC;
constexpr std::uint32_t kClkoutcfg = 0x1C8;

constexpr std::uint32_t kScsOscEn = 1u << 5;
constexpr std::uint32_t kScsOscStat = 1u << 6;
constexpr std::uint32_t kStatPlle = 1u << 24;
constexpr std::uint32_t kStatPllc = 1u << 25;
constexpr std::uint32_t kStatPlock = 1u << 26;
}  // namespace

namespace {
// Declared ahead because the constructor binds regs_ to the table before the definition appears.
const RegisterTable &registers();
}  // namespace

SystemControl::SystemControl(Chip &chip, const Block &block)
    : Peripheral(block),
      chip_(chip),
      regs_(registers()),
      osc_timer_(chip, [this] {
        osc_ready_ = (scs_ & kScsOscEn) != 0;
        recompute();
      }),
      lock_timer_(chip, [this] {
        locked_ = (active_con_ & 1u) != 0;
        recompute();
      }) {}

namespace {
// The value switches below decode by offset; the table says which
// registers exist in which direction and how they are named.
const RegisterTable &registers() {
  static const RegisterTable table = {
      {kFlashcfg, "FLASHCFG", "FLASHCFG", 0},    {kPll0con, "PLL0CON", "PLL0CON", 0},
      {kPll0cfg, "PLL0CFG", "PLL0CFG", 0},       {kPll0stat, "PLL0STAT", nullptr, 0},
      {kPll0feed, nullptr, "PLL0FEED", 0},       {kPcon, "PCON", "PCON", 0},
      {kPconp, "PCONP", "PCONP", 0},             {kCclkcfg, "CCLKCFG", "CCLKCFG", 0},
      {kUsbclkcfg, "USBCLKCFG", "USBCLKCFG", 0}, {kClksrcsel, "CLKSRCSEL", "CLKSRCSEL", 0},
      {kRsid, "RSID", "RSID", 0},                {kScs, "SCS", "SCS", 0},
      {kPclksel0, "PCLKSEL0", "PCLKSEL0", 0},    {kPclksel1, "PCLKSEL1", "PCLKSEL1", 0},
      {kClkoutcfg, "CLKOUTCFG", "CLKOUTCFG", 0},
  };
  return table;
}
}  // namespace

const char *SystemControl::reg_name(std::uint32_t offset, bool is_write) const {
  return registers().name(offset, is_write);
}

bool SystemControl::peek(std::uint32_t offset, std::uint32_t &value) const {
  if (regs_.find(offset, false) == nullptr) return false;
  switch (offset) {
    case kFlashcfg: value = flashcfg_; return true;
    case kPll0con: value = pll0con_; return true;
    case kPll0cfg: value = pll0cfg_; return true;
    case kPll0stat:
      // Shows the active pair, not the values last written, so a change stays invisible here until
      // it is fed. Active configuration 0x00050063 with both control bits set and lock reached
      // reads 0x07050063.
      value = (active_cfg_ & 0x00FF7FFFu) | ((active_con_ & 1u) ? kStatPlle : 0) |
              ((active_con_ & 2u) ? kStatPllc : 0) | (locked_ ? kStatPlock : 0);
      return true;
    case kPcon: value = pcon_; return true;
    case kPconp: value = pconp_; return true;
    case kCclkcfg: value = cclkcfg_; return true;
    case kUsbclkcfg: value = usbclkcfg_; return true;
    case kClksrcsel: value = clksrcsel_; return true;
    case kRsid: value = 1; return true;  // power-on reset
    // The ready bit is merged in on reading; write() never lets it into scs_.
    case kScs: value = scs_ | (osc_ready_ ? kScsOscStat : 0); return true;
    case kPclksel0: value = pclksel_[0]; return true;
    case kPclksel1: value = pclksel_[1]; return true;
    case kClkoutcfg: value = clkoutcfg_; return true;
    default: return false;
  }
}

bool SystemControl::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  return size == 4 && peek(offset, value);
}

bool SystemControl::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size != 4 || regs_.find(offset, true) == nullptr) return false;
  switch (offset) {
    case kFlashcfg: flashcfg_ = value & 0xF03Fu; return true;
    case kPll0con: pll0con_ = value & 3u; return true;
    case kPll0cfg: pll0cfg_ = value & 0x00FF7FFFu; return true;
    case kPll0feed:
      // 0xAA then 0x55 with no other bus access between them.
      if ((value & 0xFF) == 0xAA) {
        // Zero means no sequence is open. With the mark at 40, a 0x55 counted as access 41
        // completes the feed; one more access in between makes it 42, and the sequence must start
        // over from 0xAA.
        feed_mark_ = chip_.bus().access_count();
      } else if ((value & 0xFF) == 0x55 && feed_mark_ != 0 && chip_.bus().access_count() == feed_mark_ + 1) {
        feed_mark_ = 0;
        feed_complete();
      } else {
        feed_mark_ = 0;
      }
      return true;
    case kPcon: pcon_ = value; return true;
    case kPconp:
      pconp_ = value;
      recompute();
      return true;
    case kCclkcfg:
      cclkcfg_ = value & 0xFFu;
      recompute();
      return true;
    case kUsbclkcfg: usbclkcfg_ = value & 0xFu; return true;
    case kClksrcsel:
      clksrcsel_ = value & 3u;
      recompute();
      return true;
    // Accepted so that the run goes on, but dropped: peek() reports a constant.
    case kRsid: return true;
    case kScs: {
      const bool was_on = (scs_ & kScsOscEn) != 0;
      scs_ = value & (kScsOscEn | (1u << 4));
      const bool on = (scs_ & kScsOscEn) != 0;
      // Only the off-to-on edge starts the delay. Writing the register again with the enable bit
      // still set neither restarts the alarm nor clears readiness.
      if (on && !was_on) {
        osc_timer_.arm_in(kOscStartNs);
      } else if (!on) {
        osc_timer_.cancel();
        osc_ready_ = false;
        recompute();
      }
      return true;
    }
    case kPclksel0:
      pclksel_[0] = value;
      recompute();
      return true;
    case kPclksel1:
      pclksel_[1] = value;
      recompute();
      return true;
    case kClkoutcfg: clkoutcfg_ = value; return true;
    default: return false;
  }
}

// Makes the written control and configuration values active. A feed that keeps the PLL enabled
// with the same configuration leaves the lock, or a lock delay still running, untouched, so
// control bit 1 can change without locking again.
void SystemControl::feed_complete() {
  const bool was_enabled = (active_con_ & 1u) != 0;
  const std::uint32_t old_cfg = active_cfg_;
  active_con_ = pll0con_;
  active_cfg_ = pll0cfg_;
  const bool enabled = (active_con_ & 1u) != 0;
  if (!enabled) {
    locked_ = false;
    lock_timer_.cancel();
  } else if (!was_enabled || old_cfg != active_cfg_) {
    // A new configuration must lock again.
    locked_ = false;
    lock_timer_.arm_in(kPllLockNs);
  }
  recompute();
}

// `sel` picks the PCLKSEL word and `shift` the lowest bit of a two-bit field in it. At a 100 MHz
// core clock, fields 0 to 3 give 25, 100, 50 and 12.5 MHz.
std::uint64_t SystemControl::pclk_hz(int sel, int shift) const {
  switch ((pclksel_[sel] >> shift) & 3u) {
    case 0: return cclk_hz_ / 4;
    case 1: return cclk_hz_;
    case 2: return cclk_hz_ / 2;
    default: return cclk_hz_ / 8;
  }
}

void SystemControl::recompute() {
  std::uint64_t src = kIrcHz;
  // A crystal that is not ready counts as 0 Hz, which carries through to the fallback below.
  // Selector value 3 matches neither test and stays on the IRC.
  if (clksrcsel_ == 1) src = osc_ready_ ? kXtalHz : 0;
  if (clksrcsel_ == 2) src = kRtcHz;
  std::uint64_t f = src;
  if (pll0_connected()) {
    // Both fields hold the factor minus one. Fields 99 and 5 with a 12 MHz source give 2 * 100 *
    // 12 / 6 = 400 MHz, and a CCLKCFG of 3 then makes 100 MHz. The product can exceed 32 bits,
    // hence the 64-bit operands.
    const std::uint64_t m = (active_cfg_ & 0x7FFFu) + 1;
    const std::uint64_t n = ((active_cfg_ >> 16) & 0xFFu) + 1;
    f = 2 * m * src / n;  // FCCO
  }
  std::uint64_t cclk = f / (cclkcfg_ + 1);
  if (cclk == 0) cclk = kIrcHz;  // model choice: a dead clock source leaves the core on the IRC
  if (cclk != cclk_hz_) {
    // The before() calls run while cclk_hz_ still holds the old frequency, the after() calls once
    // it holds the new one.
    for (auto &w : core_clock_watchers_) w.before();
    cclk_hz_ = cclk;
    for (auto &w : core_clock_watchers_) w.after();
  }
  // Power and peripheral divider changes can leave the core clock as it was, so listeners are
  // driven by this wider snapshot instead.
  const ClockState now{cclk_hz_, pconp_, pclksel_[0], pclksel_[1]};
  if (now == told_) return;
  // Recorded before the callbacks run, so a listener that leads back here with nothing changed
  // returns at the comparison instead of looping.
  told_ = now;
  for (auto &cb : listeners_) cb();
}

}  // namespace vaivel::sim
