// SPDX-License-Identifier: MIT
// Cortex-M3 NVIC and system control block, and the core's exception logic
// (BASEPRI, PRIMASK, active exceptions, nesting). SysTick, on the same page,
// is a model of its own (systick.h) that pends its exception here.
//
// Registers (block base 0xE000E100; offsets below from 0xE000E000, the
// system control space, as the core's documentation gives them):
//   NVIC    0x100 ISER0..1, 0x180 ICER0..1, 0x200 ISPR0..1, 0x280 ICPR0..1,
//           0x300 IABR0..1, 0x400 IP0..IP34 (bytes)
//   SCB     0xD00 CPUID, 0xD04 ICSR, 0xD08 VTOR, 0xD18..0xD23 SHP (bytes)
// Interrupt lines: 35 LPC17xx sources, level-sensitive as the peripherals
// drive them; a line still high when its handler returns pends it again.
//
// Exception numbers follow the core: 11 SVCall, 14 PendSV, 15 SysTick,
// 16 + n for interrupt n. Priorities keep the five implemented top bits.
//
// Two ways to take an exception:
// - inline dispatch (the host build's firmware): take_one() acknowledges
//   the most urgent takable exception, calls its bound handler as a C++
//   function and completes it when the handler returns;
// - a core that does exception entry and return itself (an instruction-level
//   core): it calls acknowledge() when it enters an exception (pushing the
//   frame, setting IPSR and PC from vector()), and complete() when the
//   handler's exception return is executed. The NVIC keeps the pending,
//   active and enable state and the priorities; the core keeps the frames.
//   Such a core owns PRIMASK and BASEPRI (use_core_masks()) and loads the
//   image's vector table (load_vector_table()).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"
#include "register_table.h"

namespace vaivel::sim {

class Chip;

constexpr int kExcSVCall = 11;
constexpr int kExcPendSV = 14;
constexpr int kExcSysTick = 15;
constexpr int kExcIrq0 = 16;
constexpr int kNumIrq = 35;
constexpr int kNumExceptions = kExcIrq0 + kNumIrq;
static_assert(kNumExceptions <= 64, "pending and enable state fit one 64-bit mask");

class Nvic : public Peripheral {
 public:
  Nvic(Chip &chip, const Block &block);
  ~Nvic() override;

  const char *block_name(std::uint32_t offset) const override;
  bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  const char *reg_name(std::uint32_t offset, bool is_write) const override;
  bool peek(std::uint32_t offset, std::uint32_t &value) const override;

  // Interrupt request line of peripheral interrupt `irq` (level).
  void set_irq_line(int irq, bool level);

  void set_pending(int exc);
  void clear_pending(int exc);
  bool is_pending(int exc) const { return (pending_ & bit(exc)) != 0; }
  bool is_enabled(int irq) const { return (enabled_ & bit(kExcIrq0 + irq)) != 0; }
  bool is_active(int exc) const { return (active_mask_ & bit(exc)) != 0; }
  // Every active exception, one bit per exception number.
  std::uint64_t active_mask() const { return active_mask_; }
  std::uint8_t priority(int exc) const { return prio_[exc]; }

  // The masks as the exception logic sees them: the core's when a core owns
  // them (BASEPRI cut to the five implemented bits), else the NVIC's own.
  std::uint32_t basepri() const { return core_ != nullptr ? core_->basepri() & kPrioBits : basepri_; }
  std::uint32_t primask() const { return core_ != nullptr ? core_->primask() & 1u : primask_; }
  // The NVIC's own masks, written by the host build's intrinsics (cpsie,
  // cpsid, msr basepri). Not used while a core owns the masks.
  //
  // The kernel raises BASEPRI on every critical section, nested or not, and
  // lowers it on the way out: a write of the value already there changes
  // nothing, and takable() (kept up to date, with the chip told whenever it
  // became takable) already holds. Inline, with the update they make: they
  // are the most frequent calls into the chip after the register accesses.
  void set_basepri(std::uint32_t v) {
    v &= kPrioBits;
    if (v == basepri_) return;
    basepri_ = v;
    update();
  }
  void set_primask(std::uint32_t v) {
    v &= 1u;
    if (v == primask_) return;
    primask_ = v;
    update();
  }

  // The registers of a core that owns PRIMASK and BASEPRI; read at every
  // decision. nullptr gives the masks back to the NVIC.
  class CoreMasks {
   public:
    virtual ~CoreMasks() = default;
    virtual std::uint32_t primask() const = 0;
    virtual std::uint32_t basepri() const = 0;
  };
  void use_core_masks(const CoreMasks *core);
  // The core wrote PRIMASK or BASEPRI: an exception may have become takable.
  void masks_changed() { update(); }

  static constexpr std::uint32_t kPrioBits = 0xF8;  // five implemented priority bits

  // Priority the core runs at: the most urgent active exception, BASEPRI or
  // PRIMASK; 256 in thread mode with nothing masked.
  int execution_priority() const;
  // The most urgent pending exception that may preempt now, or -1. Asked at
  // every simulation point, so it is kept up to date as the state it
  // depends on changes; only masks a core owns are read afresh.
  int takable() const { return core_ != nullptr ? find_takable() : takable_; }
  // Whether WFI ends now: an exception is pending that would preempt were
  // PRIMASK clear. The core wakes on it even while PRIMASK holds it back
  // and goes on after the WFI; it is taken once PRIMASK is cleared.
  bool wakes_from_wfi() const;
  // Takes it: acknowledge(), the bound handler inline, complete().
  bool take_one();

  // Exception entry for a core: the most urgent takable exception stops
  // pending and becomes the innermost active one; its number is returned
  // (the core's new IPSR). -1, changing nothing, when nothing can preempt
  // the execution priority. A core that finds an exception takable at an
  // instruction boundary, or one that arrives during its entry (late
  // arrival), simply calls acknowledge() for the one it will run.
  int acknowledge();
  // Exception return for a core: `exc` (the core's IPSR) stops being active;
  // a level-sensitive line still high pends it again. False, changing
  // nothing, when `exc` is not the innermost active exception (an
  // exception return the core must fault on).
  bool complete(int exc);
  // The innermost active exception (what IPSR holds), 0 in thread mode.
  int current_exception() const { return active_.empty() ? 0 : active_.back(); }
  // Active exceptions, outermost first.
  const std::vector<int> &active() const { return active_; }

  // The vector table of a loaded image: `read` fetches a word of memory
  // (flash or RAM); vector() reads the table at VTOR. The host build loads
  // none: its handlers are bound by name (set_handler()).
  using WordReader = std::function<bool(std::uint32_t addr, std::uint32_t &word)>;
  void load_vector_table(WordReader read) { vector_read_ = std::move(read); }
  bool vector_table_loaded() const { return static_cast<bool>(vector_read_); }
  std::uint32_t vtor() const { return vtor_; }
  // The handler address of `exc` from the loaded table (Thumb bit as
  // stored); false without a table or where the word cannot be read.
  bool vector(int exc, std::uint32_t &address) const;

  // Returns from the innermost active exception without a handler frame:
  // for a context that begins afresh in thread mode (a kernel's first run of
  // a task entered from PendSV or SVCall). Inline dispatch only.
  void return_from_exception();
  // The SVC instruction: SVCall is taken at once.
  void svc();

  // Handler of an exception; by default the vector names the firmware binds.
  void set_handler(int exc, std::function<void()> handler);

 private:
  // After every change of pending, enable, active state, priorities or
  // masks: takable() is worked out again, and the chip is told when an
  // exception became takable (update()) or not (refresh() alone).
  void update() {
    refresh();
    if (takable() >= 0) became_takable();
  }
  void refresh() {
    if (core_ == nullptr) takable_ = find_takable();
  }
  // Tells the chip (its executor's deadline) that an exception is takable.
  void became_takable();
  // Nothing pending and enabled is the common case at a simulation point:
  // it is answered from the two masks before any priority is looked at. The
  // execution priority is worked out here, not through the accessors: this
  // runs at every change of the masks (the kernel's critical sections), and
  // with PRIMASK set or BASEPRI at the top nothing can preempt at all.
  int find_takable() const {
    if ((pending_ & enabled_ & kCandidates) == 0) return -1;
    int exec = active_prio_;
    const std::uint32_t bp = core_ != nullptr ? core_->basepri() & kPrioBits : basepri_;
    const std::uint32_t pm = core_ != nullptr ? core_->primask() & 1u : primask_;
    if (bp != 0 && static_cast<int>(bp) < exec) exec = static_cast<int>(bp);
    if (pm != 0 || exec == 0) return -1;
    return most_urgent_above(exec);
  }
  // The execution priority as active exceptions and BASEPRI set it.
  int priority_ignoring_primask() const;
  // The most urgent pending, enabled exception more urgent than `exec`, or -1.
  int most_urgent_above(int exec) const;
  void bind_default_handlers();
  // An offset of this block as an offset of the system control space.
  std::uint32_t scs_offset(std::uint32_t offset) const;

  Chip &chip_;
  const RegisterTable &regs_;  // looked up at every access
  // One bit per exception number: the core's pending and enable state. Kept
  // as masks because takable() runs at every simulation point that may
  // change what can preempt.
  static constexpr std::uint64_t bit(int exc) { return std::uint64_t{1} << exc; }
  // Exceptions that can be taken from the pending state: 2 and up (reset,
  // 1, is never pended here).
  static constexpr std::uint64_t kCandidates = ~std::uint64_t{3};
  std::uint64_t pending_ = 0;
  std::uint64_t enabled_ = 0;
  bool line_[kNumIrq] = {};
  std::uint8_t prio_[kNumExceptions] = {};
  std::vector<int> active_;
  // The active exceptions as a mask, and the most urgent priority among
  // them (256 with none active): kept as exceptions are entered and left,
  // and as priorities are written, so no decision walks the active list.
  std::uint64_t active_mask_ = 0;
  int active_prio_ = 256;
  int takable_ = -1;  // takable() while the NVIC owns the masks
  void active_changed();
  std::uint32_t basepri_ = 0;
  std::uint32_t primask_ = 0;
  const CoreMasks *core_ = nullptr;
  std::function<void()> handlers_[kNumExceptions];
  std::uint32_t vtor_ = 0;
  WordReader vector_read_;

};

}  // namespace vaivel::sim
