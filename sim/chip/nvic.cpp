#include "nvic.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "chip.h"
#include "sc.h"

// The firmware binds handlers by defining functions with the vector names;
// a name nobody defines stays null and its exception stops the run.
extern "C" {
void vPortSVCHandler(void) __attribute__((weak));
void xPortPendSVHandler(void) __attribute__((weak));
void xPortSysTickHandler(void) __attribute__((weak));
void UART0_IRQHandler(void) __attribute__((weak));
void UART1_IRQHandler(void) __attribute__((weak));
void UART2_IRQHandler(void) __attribute__((weak));
void UART3_IRQHandler(void) __attribute__((weak));
}

namespace vaivel::sim {

namespace {
constexpr std::uint32_t kSysTickCtrl = 0x010;
constexpr std::uint32_t kSysTickLoad = 0x014;
constexpr std::uint32_t kSysTickVal = 0x018;
constexpr std::uint32_t kSysTickCalib = 0x01C;
constexpr std::uint32_t kIser = 0x100;
constexpr std::uint32_t kIcer = 0x180;
constexpr std::uint32_t kIspr = 0x200;
constexpr std::uint32_t kIcpr = 0x280;
constexpr std::uint32_t kIabr = 0x300;
constexpr std::uint32_t kIp = 0x400;
constexpr std::uint32_t kCpuid = 0xD00;
constexpr std::uint32_t kIcsr = 0xD04;
constexpr std::uint32_t kVtor = 0xD08;
constexpr std::uint32_t kShp = 0xD18;

constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
constexpr std::uint32_t kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26;
constexpr std::uint32_t kIcsrPendStClr = 1u << 25;

constexpr std::uint32_t kStEnable = 1u << 0;
constexpr std::uint32_t kStTickInt = 1u << 1;
constexpr std::uint32_t kStClkSource = 1u << 2;

constexpr std::uint8_t kPrioMask = Nvic::kPrioBits;
// VTOR.TBLOFF: bits 29:7 on this core (bit 29 picks the SRAM region).
constexpr std::uint32_t kVtorMask = 0x3FFFFF80u;

const char *const kIrqNames[kNumIrq] = {
    "WDT",  "TIMER0", "TIMER1", "TIMER2", "TIMER3", "UART0", "UART1", "UART2", "UART3",
    "PWM1", "I2C0",   "I2C1",   "I2C2",   "SPI",    "SSP0",  "SSP1",  "PLL0",  "RTC",
    "EINT0", "EINT1", "EINT2",  "EINT3",  "ADC",    "BOD",   "USB",   "CAN",   "DMA",
    "I2S",  "ENET",   "RIT",    "MCPWM",  "QEI",    "PLL1",  "USBActivity", "CANActivity"};

// "22 (ADC)" for an interrupt, the core's name for a system exception.
void exception_label(int exc, char *buf, std::size_t n) {
  const char *core = nullptr;
  switch (exc) {
    case 2: core = "NMI"; break;
    case 3: core = "HardFault"; break;
    case 4: core = "MemManage"; break;
    case 5: core = "BusFault"; break;
    case 6: core = "UsageFault"; break;
    case kExcSVCall: core = "SVCall"; break;
    case 12: core = "DebugMon"; break;
    case kExcPendSV: core = "PendSV"; break;
    case kExcSysTick: core = "SysTick"; break;
    default: break;
  }
  if (core != nullptr) {
    std::snprintf(buf, n, "%s", core);
  } else if (exc >= kExcIrq0 && exc < kNumExceptions) {
    std::snprintf(buf, n, "%d (%s)", exc - kExcIrq0, kIrqNames[exc - kExcIrq0]);
  } else {
    std::snprintf(buf, n, "exception %d", exc);
  }
}

// Register names of the space, built once.
struct Names {
  std::string iser[2], icer[2], ispr[2], icpr[2], iabr[2], ip[kNumIrq], shp[12];
  Names() {
    for (int i = 0; i < 2; ++i) {
      iser[i] = "ISER" + std::to_string(i);
      icer[i] = "ICER" + std::to_string(i);
      ispr[i] = "ISPR" + std::to_string(i);
      icpr[i] = "ICPR" + std::to_string(i);
      iabr[i] = "IABR" + std::to_string(i);
    }
    for (int i = 0; i < kNumIrq; ++i) ip[i] = "IP" + std::to_string(i);
    for (int i = 0; i < 12; ++i) shp[i] = "SHP" + std::to_string(i);
  }
};
const Names &names() {
  static const Names n;
  return n;
}
}  // namespace

Nvic::Nvic(Chip &chip) : chip_(chip), st_timer_(chip, [this] { on_systick(); }) {
  enabled_ = bit(kExcSVCall) | bit(kExcPendSV) | bit(kExcSysTick);
  bind_default_handlers();
}

Nvic::~Nvic() = default;

void Nvic::bind_default_handlers() {
  auto bind = [this](int exc, void (*fn)(void)) {
    if (fn != nullptr) {
      handlers_[exc] = fn;
    } else {
      handlers_[exc] = nullptr;
    }
  };
  bind(kExcSVCall, vPortSVCHandler);
  bind(kExcPendSV, xPortPendSVHandler);
  bind(kExcSysTick, xPortSysTickHandler);
  bind(kExcIrq0 + 5, UART0_IRQHandler);
  bind(kExcIrq0 + 6, UART1_IRQHandler);
  bind(kExcIrq0 + 7, UART2_IRQHandler);
  bind(kExcIrq0 + 8, UART3_IRQHandler);
}

void Nvic::set_handler(int exc, std::function<void()> handler) { handlers_[exc] = std::move(handler); }

const char *Nvic::block_name(std::uint32_t offset) const {
  if (offset >= 0x010 && offset < 0x020) return "SysTick";
  if (offset >= 0x100 && offset < 0xD00) return "NVIC";
  if (offset >= 0xD00) return "SCB";
  return "SCS";
}

const char *Nvic::reg_name(std::uint32_t offset, bool) const {
  const Names &n = names();
  switch (offset) {
    case kSysTickCtrl: return "CTRL";
    case kSysTickLoad: return "LOAD";
    case kSysTickVal: return "VAL";
    case kSysTickCalib: return "CALIB";
    case kCpuid: return "CPUID";
    case kIcsr: return "ICSR";
    case kVtor: return "VTOR";
    default: break;
  }
  for (int i = 0; i < 2; ++i) {
    if (offset == kIser + 4u * i) return n.iser[i].c_str();
    if (offset == kIcer + 4u * i) return n.icer[i].c_str();
    if (offset == kIspr + 4u * i) return n.ispr[i].c_str();
    if (offset == kIcpr + 4u * i) return n.icpr[i].c_str();
    if (offset == kIabr + 4u * i) return n.iabr[i].c_str();
  }
  if (offset >= kIp && offset < kIp + kNumIrq) return n.ip[offset - kIp].c_str();
  if (offset >= kShp && offset < kShp + 12) return n.shp[offset - kShp].c_str();
  return nullptr;
}

bool Nvic::is_active(int exc) const { return std::find(active_.begin(), active_.end(), exc) != active_.end(); }

// A word of 32 interrupt bits from a mask indexed by exception number.
static std::uint32_t bits_of(std::uint64_t flags, int word) {
  return static_cast<std::uint32_t>((flags >> kExcIrq0) >> (32 * word));
}

bool Nvic::peek(std::uint32_t offset, std::uint32_t &value) const {
  if (offset == kSysTickCtrl) {
    value = st_ctrl_ | (st_countflag_ ? 1u << 16 : 0);
    return true;
  }
  if (offset == kSysTickLoad) {
    value = st_load_;
    return true;
  }
  if (offset == kSysTickVal) {
    value = systick_val();
    return true;
  }
  if (offset >= kShp && offset < kShp + 12) {
    value = prio_[4 + (offset - kShp)];
    return true;
  }
  if (offset >= kIp && offset < kIp + kNumIrq) {
    value = prio_[kExcIrq0 + (offset - kIp)];
    return true;
  }
  return false;
}

bool Nvic::read(std::uint32_t offset, unsigned size, std::uint32_t &value) {
  // Priority bytes may be read as bytes or as words of four.
  auto prio_bytes = [&](int first_exc, std::uint32_t rel) {
    value = 0;
    const unsigned n = size;
    for (unsigned i = 0; i < n; ++i) {
      const int exc = first_exc + static_cast<int>(rel + i);
      if (exc < kNumExceptions) value |= static_cast<std::uint32_t>(prio_[exc]) << (8 * i);
    }
  };
  if (offset >= kIp && offset < kIp + 40) {
    prio_bytes(kExcIrq0, offset - kIp);
    return true;
  }
  if (offset >= kShp && offset < kShp + 12) {
    prio_bytes(4, offset - kShp);
    return true;
  }
  if (size != 4) return false;
  switch (offset) {
    case kSysTickCtrl:
      value = st_ctrl_ | (st_countflag_ ? 1u << 16 : 0);
      st_countflag_ = false;  // COUNTFLAG clears on read
      return true;
    case kSysTickLoad: value = st_load_; return true;
    case kSysTickVal: value = systick_val(); return true;
    case kSysTickCalib: value = 0; return true;  // no calibration value on this part
    case kCpuid: value = 0x412FC230u; return true;  // Cortex-M3 r2p0
    case kVtor: value = vtor_; return true;
    case kIcsr: {
      value = 0;
      if (!active_.empty()) value |= static_cast<std::uint32_t>(active_.back());
      if (is_pending(kExcPendSV)) value |= kIcsrPendSvSet;
      if (is_pending(kExcSysTick)) value |= kIcsrPendStSet;
      const int t = takable();
      if (t >= 0) value |= static_cast<std::uint32_t>(t) << 12;
      return true;
    }
    default: break;
  }
  for (int w = 0; w < 2; ++w) {
    if (offset == kIser + 4u * w || offset == kIcer + 4u * w) {
      value = bits_of(enabled_, w);
      return true;
    }
    if (offset == kIspr + 4u * w || offset == kIcpr + 4u * w) {
      value = bits_of(pending_, w);
      return true;
    }
    if (offset == kIabr + 4u * w) {
      std::uint64_t act = 0;
      for (int e : active_) act |= bit(e);
      value = bits_of(act, w);
      return true;
    }
  }
  return false;
}

bool Nvic::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  auto prio_bytes = [&](int first_exc, std::uint32_t rel) {
    for (unsigned i = 0; i < size; ++i) {
      const int exc = first_exc + static_cast<int>(rel + i);
      if (exc < kNumExceptions) prio_[exc] = static_cast<std::uint8_t>((value >> (8 * i)) & kPrioMask);
    }
    update();
  };
  if (offset >= kIp && offset < kIp + 40) {
    prio_bytes(kExcIrq0, offset - kIp);
    return true;
  }
  if (offset >= kShp && offset < kShp + 12) {
    prio_bytes(4, offset - kShp);
    return true;
  }
  if (size != 4) return false;
  switch (offset) {
    case kSysTickCtrl: {
      const std::uint32_t cur = systick_val();
      st_ctrl_ = value & (kStEnable | kStTickInt | kStClkSource);
      systick_restart(cur);
      return true;
    }
    case kSysTickLoad: {
      // A new reload value applies from the next reload on.
      const std::uint32_t cur = systick_val();
      st_load_ = value & 0x00FFFFFFu;
      systick_restart(cur);
      return true;
    }
    case kSysTickVal:
      // Any write clears the counter and COUNTFLAG.
      st_countflag_ = false;
      systick_restart(0);
      return true;
    case kSysTickCalib: return true;
    case kVtor:
      vtor_ = value & kVtorMask;
      return true;
    case kIcsr:
      if (value & kIcsrPendSvSet) set_pending(kExcPendSV);
      if (value & kIcsrPendSvClr) clear_pending(kExcPendSV);
      if (value & kIcsrPendStSet) set_pending(kExcSysTick);
      if (value & kIcsrPendStClr) clear_pending(kExcSysTick);
      return true;
    default: break;
  }
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 32; ++b) {
      const int irq = w * 32 + b;
      if (irq >= kNumIrq || (value & (1u << b)) == 0) continue;
      const int exc = kExcIrq0 + irq;
      if (offset == kIser + 4u * w) enabled_ |= bit(exc);
      if (offset == kIcer + 4u * w) enabled_ &= ~bit(exc);
      if (offset == kIspr + 4u * w) pending_ |= bit(exc);
      if (offset == kIcpr + 4u * w) pending_ &= ~bit(exc);
    }
    if (offset == kIser + 4u * w || offset == kIcer + 4u * w || offset == kIspr + 4u * w ||
        offset == kIcpr + 4u * w) {
      update();
      return true;
    }
  }
  return false;
}

void Nvic::set_irq_line(int irq, bool level) {
  line_[irq] = level;
  const int exc = kExcIrq0 + irq;
  // A level-sensitive source pends while high and not already being handled.
  if (level && !is_pending(exc) && !is_active(exc)) {
    pending_ |= bit(exc);
    update();
  }
}

void Nvic::set_pending(int exc) {
  pending_ |= bit(exc);
  update();
}

void Nvic::clear_pending(int exc) { pending_ &= ~bit(exc); }

void Nvic::set_basepri(std::uint32_t v) {
  basepri_ = v & kPrioMask;
  update();
}

void Nvic::set_primask(std::uint32_t v) {
  primask_ = v & 1u;
  update();
}

void Nvic::use_core_masks(const CoreMasks *core) {
  core_ = core;
  update();
}

int Nvic::priority_ignoring_primask() const {
  int p = 256;
  for (int e : active_) p = std::min<int>(p, prio_[e]);
  const std::uint32_t bp = basepri();
  if (bp != 0) p = std::min<int>(p, static_cast<int>(bp));
  return p;
}

int Nvic::execution_priority() const {
  int p = priority_ignoring_primask();
  if (primask() != 0) p = std::min(p, 0);
  return p;
}

int Nvic::takable() const { return most_urgent_above(execution_priority()); }

bool Nvic::wakes_from_wfi() const { return most_urgent_above(priority_ignoring_primask()) >= 0; }

int Nvic::most_urgent_above(int exec) const {
  // Reset (1) is never pended here; candidates are exceptions 2 and up.
  std::uint64_t ready = pending_ & enabled_ & ~(bit(0) | bit(1));
  if (ready == 0) return -1;
  int best = -1;
  int best_prio = 256;
  // Ascending exception numbers: among equal priorities the lowest wins.
  for (; ready != 0; ready &= ready - 1) {
    const int e = std::countr_zero(ready);
    if (prio_[e] < exec && prio_[e] < best_prio) {
      best = e;
      best_prio = prio_[e];
    }
  }
  return best;
}

void Nvic::update() {
  if (takable() >= 0) chip_.reschedule();
}

int Nvic::acknowledge() {
  const int exc = takable();
  if (exc < 0) return -1;
  pending_ &= ~bit(exc);
  active_.push_back(exc);
  return exc;
}

bool Nvic::complete(int exc) {
  if (active_.empty() || active_.back() != exc) return false;
  active_.pop_back();
  if (exc >= kExcIrq0 && line_[exc - kExcIrq0]) pending_ |= bit(exc);
  update();
  return true;
}

bool Nvic::vector(int exc, std::uint32_t &address) const {
  if (!vector_read_ || exc < 0 || exc >= kNumExceptions) return false;
  return vector_read_(vtor_ + 4u * static_cast<std::uint32_t>(exc), address);
}

bool Nvic::take_one() {
  const int exc = acknowledge();
  if (exc < 0) return false;
  chip_.advance(kExceptionEntryNs);
  if (handlers_[exc]) {
    handlers_[exc]();
  } else {
    char label[48];
    exception_label(exc, label, sizeof label);
    chip_.halt("unexpected interrupt %s", label);
  }
  return_from_exception();
  return true;
}

void Nvic::return_from_exception() {
  if (!active_.empty()) complete(active_.back());
}

void Nvic::svc() {
  // SVC is synchronous: taken at once if its priority allows, as on the core.
  pending_ |= bit(kExcSVCall);
  if (takable() == kExcSVCall) {
    take_one();
  } else {
    chip_.halt("SVC executed where SVCall cannot be taken (HardFault)");
  }
}

// ---- SysTick ----

Time Nvic::cycles_to_ns(std::uint64_t cycles) const {
  const std::uint64_t hz = chip_.sc().cclk_hz();
  return static_cast<Time>((static_cast<unsigned __int128>(cycles) * 1000000000u + hz - 1) / hz);
}

// Model choice: with CLKSOURCE clear SysTick would count the external
// reference clock (STCLK), which nothing on this board drives; the counter
// then stands still.
std::uint32_t Nvic::systick_val() const {
  const bool counting = (st_ctrl_ & (kStEnable | kStClkSource)) == (kStEnable | kStClkSource);
  if (!counting || st_load_ == 0) return st_ref_val_;
  const std::uint64_t hz = chip_.sc().cclk_hz();
  const std::uint64_t c =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(chip_.now() - st_ref_time_) * hz / 1000000000u);
  const std::uint64_t v0 = st_ref_val_;
  if (c <= v0) return static_cast<std::uint32_t>(v0 - c);
  const std::uint64_t period = static_cast<std::uint64_t>(st_load_) + 1;
  return static_cast<std::uint32_t>(st_load_ - (c - v0 - 1) % period);
}

void Nvic::systick_restart(std::uint32_t from_val) {
  st_ref_val_ = from_val;
  st_ref_time_ = chip_.now();
  st_timer_.cancel();
  const bool counting = (st_ctrl_ & (kStEnable | kStClkSource)) == (kStEnable | kStClkSource);
  if (!counting || st_load_ == 0) return;
  // The counter reaches 0 after `from_val` cycles, or after a reload and a
  // full count when it stands at 0 already.
  const std::uint64_t first = from_val > 0 ? from_val : static_cast<std::uint64_t>(st_load_) + 1;
  st_timer_.arm_at(chip_.now() + cycles_to_ns(first));
}

void Nvic::on_systick() {
  ++systick_wraps_;
  st_countflag_ = true;
  // Re-anchored at each wrap, so whole-cycle periods stay exact. The anchor
  // is the time the wrap was due, not the simulation point that noticed it
  // (up to one NOP or exception entry later): a busy core must not make the
  // tick drift.
  const Time wrapped_at = st_timer_.when();
  st_ref_val_ = 0;
  st_ref_time_ = wrapped_at;
  st_timer_.arm_at(wrapped_at + cycles_to_ns(static_cast<std::uint64_t>(st_load_) + 1));
  if (st_ctrl_ & kStTickInt) set_pending(kExcSysTick);
}

void Nvic::systick_before_clock_change() {
  st_ref_val_ = systick_val();
  st_ref_time_ = chip_.now();
}

void Nvic::systick_after_clock_change() { systick_restart(st_ref_val_); }

}  // namespace vaivel::sim
