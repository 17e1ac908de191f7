#include "systick.h"

#include "chip.h"
#include "nvic.h"
#include "register_table.h"
#include "sc.h"

namespace vaivel::sim {

namespace {
constexpr std::uint32_t kCtrl = 0x0;
constexpr std::uint32_t kLoad = 0x4;
constexpr std::uint32_t kVal = 0x8;
constexpr std::uint32_t kCalib = 0xC;

constexpr std::uint32_t kEnable = 1u << 0;
constexpr std::uint32_t kTickInt = 1u << 1;
constexpr std::uint32_t kClkSource = 1u << 2;
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kLoadMask = 0x00FFFFFFu;
}  // namespace

SysTickTimer::SysTickTimer(Chip &chip, const Block &block)
    : Peripheral(block), chip_(chip), wrap_(chip, [this] { wrapped(); }) {
  // The counter keeps its value across a change of the core clock: held
  // just before it, counting on at the new rate from just after.
  chip_.sc().on_core_clock_change(
      [this] {
        ref_val_ = val();
        ref_time_ = chip_.now();
      },
      [this] { restart(ref_val_); });
}

namespace {
const RegisterTable &registers() {
  static const RegisterTable table = {
      {kCtrl, "CTRL", "CTRL", 0},
      {kLoad, "LOAD", "LOAD", 0},
      {kVal, "VAL", "VAL", 0},
      {kCalib, "CALIB", "CALIB", 0},
  };
  return table;
}
}  // namespace

const char *SysTickTimer::reg_name(std::uint32_t offset, bool is_write) const {
  return registers().name(offset, is_write);
}

bool SysTickTimer::peek(std::uint32_t offset, std::uint32_t &value) const {
  if (registers().find(offset, false) == nullptr) return false;
  switch (offset) {
    case kCtrl: value = ctrl_ | (countflag_ ? kCountFlag : 0); return true;
    case kLoad: value = load_; return true;
    case kVal: value = val(); return true;
    case kCalib: value = 0; return true;
    default: return false;
  }
}

bool SysTickTimer::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  if (size != 4 || !peek(offset, value)) return false;
  if (offset == kCtrl) countflag_ = false;  // COUNTFLAG clears on read
  return true;
}

bool SysTickTimer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (size != 4 || registers().find(offset, true) == nullptr) return false;
  switch (offset) {
    case kCtrl: {
      const std::uint32_t cur = val();
      ctrl_ = value & (kEnable | kTickInt | kClkSource);
      restart(cur);
      return true;
    }
    case kLoad: {
      // A new reload value applies from the next reload on.
      const std::uint32_t cur = val();
      load_ = value & kLoadMask;
      restart(cur);
      return true;
    }
    case kVal:
      // Any write clears the counter and COUNTFLAG.
      countflag_ = false;
      restart(0);
      return true;
    case kCalib: return true;
    default: return false;
  }
}

Time SysTickTimer::cycles_to_ns(std::uint64_t cycles) const {
  const std::uint64_t hz = chip_.sc().cclk_hz();
  return static_cast<Time>((static_cast<unsigned __int128>(cycles) * 1000000000u + hz - 1) / hz);
}

bool SysTickTimer::counting() const {
  return (ctrl_ & (kEnable | kClkSource)) == (kEnable | kClkSource) && load_ != 0;
}

std::uint32_t SysTickTimer::val() const {
  if (!counting()) return ref_val_;
  const std::uint64_t hz = chip_.sc().cclk_hz();
  const std::uint64_t c =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(chip_.now() - ref_time_) * hz / 1000000000u);
  const std::uint64_t v0 = ref_val_;
  if (c <= v0) return static_cast<std::uint32_t>(v0 - c);
  const std::uint64_t period = static_cast<std::uint64_t>(load_) + 1;
  return static_cast<std::uint32_t>(load_ - (c - v0 - 1) % period);
}

void SysTickTimer::restart(std::uint32_t from_val) {
  ref_val_ = from_val;
  ref_time_ = chip_.now();
  wrap_.cancel();
  if (!counting()) return;
  // The counter reaches 0 after `from_val` cycles, or after a reload and a
  // full count when it stands at 0 already.
  const std::uint64_t first = from_val > 0 ? from_val : static_cast<std::uint64_t>(load_) + 1;
  wrap_.arm_at(chip_.now() + cycles_to_ns(first));
}

void SysTickTimer::wrapped() {
  ++wraps_;
  countflag_ = true;
  // Re-anchored at each wrap, so whole-cycle periods stay exact. The anchor
  // is the time the wrap was due, not the simulation point that noticed it
  // (up to one NOP or exception entry later): a busy core must not make the
  // tick drift.
  const Time wrapped_at = wrap_.when();
  ref_val_ = 0;
  ref_time_ = wrapped_at;
  wrap_.arm_at(wrapped_at + cycles_to_ns(static_cast<std::uint64_t>(load_) + 1));
  if (ctrl_ & kTickInt) chip_.nvic().set_pending(block().exc);
}

}  // namespace vaivel::sim
