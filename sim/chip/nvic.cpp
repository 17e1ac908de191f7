// SPDX-License-Identifier: MIT
#include "nvic.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "chip.h"
#include "register_table.h"
#include "sim_blocks.h"
#include "sc.h"

// The firmware binds handlers by defining functions with the vector names
// of the block table; a name nobody defines stays null and its exception
// stops the run.
extern "C" {
// bind_default_handlers() expands the same two lists again, so one entry there gives a vector both
// its weak declaration and its binding.
#define VAIVEL_WEAK_BLOCK_VECTOR(name, base, size, page, exc, pconp, vector, ...) \
  void vector(void) __attribute__((weak));
#define VAIVEL_WEAK_CORE_VECTOR(exc, vector) void vector(void) __attribute__((weak));
VAIVEL_SIM_BLOCKS(VAIVEL_WEAK_BLOCK_VECTOR)
VAIVEL_SIM_CORE_VECTORS(VAIVEL_WEAK_CORE_VECTOR)
#undef VAIVEL_WEAK_BLOCK_VECTOR
#undef VAIVEL_WEAK_CORE_VECTOR
}

namespace vaivel::sim {

namespace {
// Offsets from the system control space's base (0xE000E000); the block's
// own offsets are from 0xE000E100.
constexpr std::uint32_t kScsBase = 0xE000E000u;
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

// Priority writes keep only these bits, so the firmware reads back the masked value.
constexpr std::uint8_t kPrioMask = Nvic::kPrioBits;
// VTOR.TBLOFF: bits 29:7 on this core (bit 29 picks the SRAM region).
constexpr std::uint32_t kVtorMask = 0x3FFFFF80u;

// Indexed by interrupt number, so the order must follow the chip's numbering: entry 22 is the ADC,
// as exception_label() prints it.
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

// The block's registers (offsets from its base, 0xE000E100). The value
// code decodes system-control-space offsets; the table says which
// registers exist in which direction and how they are named. The priority
// bytes take byte and word accesses (IPR0..IPR9 cover 40 bytes).
const RegisterTable &registers() {
  static const RegisterTable table = {
      {kIser - 0x100, "ISER", "ISER", 0, 0, 2},       {kIcer - 0x100, "ICER", "ICER", 0, 0, 2},
      {kIspr - 0x100, "ISPR", "ISPR", 0, 0, 2},       {kIcpr - 0x100, "ICPR", "ICPR", 0, 0, 2},
      {kIabr - 0x100, "IABR", nullptr, 0, 0, 2},      {kIp - 0x100, "IP", "IP", 0, 0, 40, 1},
      {kCpuid - 0x100, "CPUID", nullptr, 0},          {kIcsr - 0x100, "ICSR", "ICSR", 0},
      {kVtor - 0x100, "VTOR", "VTOR", 0},             {kShp - 0x100, "SHP", "SHP", 0, 0, 12, 1},
  };
  return table;
}
}  // namespace

// SVCall, PendSV and SysTick have no bit in ISER or ICER. They are enabled here once, so that the
// common test of pending_ & enabled_ works for them too.
Nvic::Nvic(Chip &chip, const Block &block) : Peripheral(block), chip_(chip), regs_(registers()) {
  enabled_ = bit(kExcSVCall) | bit(kExcPendSV) | bit(kExcSysTick);
  bind_default_handlers();
}

Nvic::~Nvic() = default;

// Points each listed vector at the firmware's function, replacing what set_handler() put there. A
// vector nobody defined gets an empty handler, which take_one() turns into a halt.
void Nvic::bind_default_handlers() {
  auto bind = [this](int exc, void (*fn)(void)) {
    if (fn != nullptr) {
      handlers_[exc] = fn;
    } else {
      handlers_[exc] = nullptr;
    }
  };
// Blocks listed with exception number 0 are skipped, as they have no vector to bind.
#define VAIVEL_BIND_BLOCK_VECTOR(name, base, size, page, exc, pconp, vector, ...) \
  if ((exc) != 0) bind(exc, vector);
#define VAIVEL_BIND_CORE_VECTOR(exc, vector) bind(exc, vector);
  VAIVEL_SIM_CORE_VECTORS(VAIVEL_BIND_CORE_VECTOR)
  VAIVEL_SIM_BLOCKS(VAIVEL_BIND_BLOCK_VECTOR)
#undef VAIVEL_BIND_BLOCK_VECTOR
#undef VAIVEL_BIND_CORE_VECTOR
}

void Nvic::set_handler(int exc, std::function<void()> handler) { handlers_[exc] = std::move(handler); }

// With the block at 0xE000E100 this adds 0x100: block offset 0xC04 becomes 0xD04, the ICSR.
std::uint32_t Nvic::scs_offset(std::uint32_t offset) const { return offset + (base() - kScsBase); }

const char *Nvic::block_name(std::uint32_t offset) const { return scs_offset(offset) >= kCpuid ? "SCB" : name(); }

const char *Nvic::reg_name(std::uint32_t block_offset, bool is_write) const {
  return registers().name(block_offset, is_write);
}

// A word of 32 interrupt bits from a mask indexed by exception number.
static std::uint32_t bits_of(std::uint64_t flags, int word) {
  // The first shift drops the system exceptions, the second picks the word: interrupt 33 ends up
  // as bit 1 of word 1.
  return static_cast<std::uint32_t>((flags >> kExcIrq0) >> (32 * word));
}

// Answers for priority registers only, one byte at a time; the others return false here and are
// served by read().
bool Nvic::peek(std::uint32_t block_offset, std::uint32_t &value) const {
  if (regs_.find(block_offset, false) == nullptr) return false;
  const std::uint32_t offset = scs_offset(block_offset);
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

bool Nvic::read(std::uint32_t block_offset, unsigned size, std::uint32_t &value) {
  if (regs_.find(block_offset, false) == nullptr) return false;
  const std::uint32_t offset = scs_offset(block_offset);
  // Priority bytes may be read as bytes or as words of four.
  auto prio_bytes = [&](int first_exc, std::uint32_t rel) {
    value = 0;
    const unsigned n = size;
    for (unsigned i = 0; i < n; ++i) {
      const int exc = first_exc + static_cast<int>(rel + i);
      // The lowest exception goes in the low byte: a word read at IP + 4 gives interrupts 4 to 7,
      // with 4 in bits 7:0. Bytes past the last exception read as 0.
      if (exc < kNumExceptions) value |= static_cast<std::uint32_t>(prio_[exc]) << (8 * i);
    }
  };
  if (offset >= kIp && offset < kIp + 40) {
    prio_bytes(kExcIrq0, offset - kIp);
    return true;
  }
  if (offset >= kShp && offset < kShp + 12) {
    // SHP begins at exception 4, so PendSV, exception 14, has its byte at SHP + 10 (0xD22).
    prio_bytes(4, offset - kShp);
    return true;
  }
  if (size != 4) return false;
  switch (offset) {
    case kCpuid: value = 0x412FC230u; return true;  // Cortex-M3 r2p0
    case kVtor: value = vtor_; return true;
    case kIcsr: {
      value = 0;
      // The low bits hold the innermost active exception, the back of the stack, and stay 0 when
      // no handler runs.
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
    // The set and clear registers of a pair read the same state; they differ only when written.
    if (offset == kIser + 4u * w || offset == kIcer + 4u * w) {
      value = bits_of(enabled_, w);
      return true;
    }
    if (offset == kIspr + 4u * w || offset == kIcpr + 4u * w) {
      value = bits_of(pending_, w);
      return true;
    }
    if (offset == kIabr + 4u * w) {
      value = bits_of(active_mask_, w);
      return true;
    }
  }
  return false;
}

bool Nvic::write(std::uint32_t block_offset, unsigned size, std::uint32_t value) {
  const std::uint32_t offset = scs_offset(block_offset);
  // ICSR first: the kernel pends PendSV through it at every yield and tick.
  if (offset == kIcsr && size == 4) {
    // Bits written as 0 change nothing. If the set and clear bits of one exception come together,
    // the clear runs later and wins.
    if (value & kIcsrPendSvSet) set_pending(kExcPendSV);
    if (value & kIcsrPendSvClr) clear_pending(kExcPendSV);
    if (value & kIcsrPendStSet) set_pending(kExcSysTick);
    if (value & kIcsrPendStClr) clear_pending(kExcSysTick);
    return true;
  }
  if (regs_.find(block_offset, true) == nullptr) return false;
  auto prio_bytes = [&](int first_exc, std::uint32_t rel) {
    for (unsigned i = 0; i < size; ++i) {
      const int exc = first_exc + static_cast<int>(rel + i);
      if (exc < kNumExceptions) prio_[exc] = static_cast<std::uint8_t>((value >> (8 * i)) & kPrioMask);
    }
    // A running handler's priority may just have changed, so active_prio_ must be derived again
    // before update() compares pending exceptions with it.
    active_changed();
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
    case kVtor:
      // The low seven bits are dropped: 0x100000C5 is stored as 0x10000080.
      vtor_ = value & kVtorMask;
      return true;
    default: break;
  }
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 32; ++b) {
      const int irq = w * 32 + b;
      // Only bits written as 1 act, so firmware can set or clear one interrupt without a
      // read-modify-write. Bits beyond the last interrupt are ignored.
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
  // Kept even when nothing is pended now, because complete() looks at the line to decide whether
  // the handler must run again. A falling line does not withdraw a request that already pends.
  line_[irq] = level;
  const int exc = kExcIrq0 + irq;
  // A level-sensitive source pends while high and not already being handled.
  if (level && !is_pending(exc) && !is_active(exc)) {
    pending_ |= bit(exc);
    update();
  }
}

// A disabled or masked exception is remembered as well; it waits in pending_ until it is enabled
// and urgent enough.
void Nvic::set_pending(int exc) {
  pending_ |= bit(exc);
  update();
}

void Nvic::clear_pending(int exc) {
  pending_ &= ~bit(exc);
  // Withdrawing a request cannot make anything newly takable, so update() is not needed as it is
  // in set_pending().
  refresh();
}

// The pointer is kept, so the masks must outlive their use here. They feed the execution priority,
// hence the update().
void Nvic::use_core_masks(const CoreMasks *core) {
  core_ = core;
  update();
}

// Rebuilds the cached mask and priority from the stack of active exceptions. 256 is below the
// urgency of every priority byte, so with no handler running any of them may preempt. Active
// priorities 0x60 and 0x20 give 0x20.
void Nvic::active_changed() {
  std::uint64_t mask = 0;
  int p = 256;
  for (int e : active_) {
    mask |= bit(e);
    p = std::min<int>(p, prio_[e]);
  }
  active_mask_ = mask;
  active_prio_ = p;
}

int Nvic::priority_ignoring_primask() const {
  int p = active_prio_;
  const std::uint32_t bp = basepri();
  // BASEPRI 0 means no masking, not priority 0. With BASEPRI 0x50 and no handler active, an
  // exception at 0x50 is held back and one at 0x40 is taken.
  if (bp != 0) p = std::min<int>(p, static_cast<int>(bp));
  return p;
}

int Nvic::execution_priority() const {
  int p = priority_ignoring_primask();
  // Nothing compares below 0, so PRIMASK holds back every exception that has a priority byte.
  if (primask() != 0) p = std::min(p, 0);
  return p;
}

bool Nvic::wakes_from_wfi() const {
  if ((pending_ & enabled_ & kCandidates) == 0) return false;
  // BASEPRI and the active handlers still count; only PRIMASK is left out.
  return most_urgent_above(priority_ignoring_primask()) >= 0;
}

int Nvic::most_urgent_above(int exec) const {
  std::uint64_t ready = pending_ & enabled_ & kCandidates;
  if (ready == 0) return -1;
  int best = -1;
  int best_prio = 256;
  // Ascending exception numbers: among equal priorities the lowest wins.
  for (; ready != 0; ready &= ready - 1) {
    const int e = std::countr_zero(ready);
    // The comparison with exec is strict, so equal priority never preempts: at exec 0x60,
    // exception 21 at 0x60 is refused while 38 at 0x40 is chosen.
    if (prio_[e] < exec && prio_[e] < best_prio) {
      best = e;
      best_prio = prio_[e];
    }
  }
  return best;
}

// Under FiberRunner this sets the deadline to 0 while something is takable, so the next simulation
// point services it.
void Nvic::became_takable() { chip_.reschedule(); }

// Moves the chosen exception from pending to active without running its handler. Each success must
// be matched by a complete() in reverse order, or its priority keeps blocking others. Returns -1,
// changing nothing, if none can be taken.
int Nvic::acknowledge() {
  const int exc = takable();
  if (exc < 0) return -1;
  pending_ &= ~bit(exc);
  active_.push_back(exc);
  active_mask_ |= bit(exc);
  active_prio_ = std::min<int>(active_prio_, prio_[exc]);
  refresh();
  return exc;
}

bool Nvic::complete(int exc) {
  // Only the innermost exception can end; any other number is refused and the state stays as it
  // was.
  if (active_.empty() || active_.back() != exc) return false;
  active_.pop_back();
  active_changed();
  // A source still holding its line high pends again, since set_irq_line() did not pend it while
  // it was active.
  if (exc >= kExcIrq0 && line_[exc - kExcIrq0]) pending_ |= bit(exc);
  // The execution priority may have dropped, so exceptions held back until now may be takable.
  update();
  return true;
}

bool Nvic::vector(int exc, std::uint32_t &address) const {
  if (!vector_read_ || exc < 0 || exc >= kNumExceptions) return false;
  // Entries are four bytes each: with VTOR 0, exception 38 (the ADC) is looked up at address 0x98.
  // Without a reader installed the lookup fails.
  return vector_read_(vtor_ + 4u * static_cast<std::uint32_t>(exc), address);
}

bool Nvic::take_one() {
  // Made active before time advances or the handler runs, so anything serviced meanwhile must be
  // more urgent to nest.
  const int exc = acknowledge();
  if (exc < 0) return false;
  chip_.advance(kExceptionEntryNs);
  if (handlers_[exc]) {
    handlers_[exc]();
  } else {
    char label[48];
    exception_label(exc, label, sizeof label);
    // Under FiberRunner a halt throws on the host's stack or leaves the fiber for good, so the
    // return below is not reached.
    chip_.halt("unexpected interrupt %s", label);
  }
  return_from_exception();
  return true;
}

void Nvic::return_from_exception() {
  // Ends whichever exception is innermost, so the caller need not know its number. With none
  // active it does nothing.
  if (!active_.empty()) complete(active_.back());
}

void Nvic::svc() {
  // SVC is synchronous: taken at once if its priority allows, as on the core.
  pending_ |= bit(kExcSVCall);
  // No update() here: the exception is taken inline just below, not at a later simulation point.
  refresh();
  // SVCall must itself be the choice. With PRIMASK set, or in a handler of equal or higher
  // urgency, it is not, and the chip halts.
  if (takable() == kExcSVCall) {
    take_one();
  } else {
    chip_.halt("SVC executed where SVCall cannot be taken (HardFault)");
  }
}

}  // namespace vaivel::sim
