// SPDX-License-Identifier: MIT
// The instruction-level Cortex-M3 core: runs a board image (an ELF built for
// the LPC1769) instruction by instruction on the virtual chip.
//
// The engine is Unicorn 2 in Thumb mode with the Cortex-M3 CPU model. It
// executes the instructions; this class is the rest of the core:
// - memory: flash (programmed from the image) and both SRAM blocks are plain
//   memory; every peripheral page and the System Control Space go to the
//   chip's Bus, so the chip's own models (UARTs, ADC, GPIO, SC, PINCON,
//   NVIC, SysTick, SCB) serve the image;
// - exceptions as ARMv7-M takes them: the 8-word frame on MSP or PSP with
//   the 8-byte alignment bit (xPSR bit 9), EXC_RETURN in LR, IPSR, the
//   vector from the image's table; nesting, preemption and tail-chaining by
//   priority through the chip's NVIC (acknowledge/complete), PRIMASK and
//   BASEPRI read from the core's registers; SVC, PendSV, SysTick, the
//   interrupts; CONTROL.SPSEL reads 0 in handler mode (cleared on entry,
//   set from EXC_RETURN on return); exception return unstacks and checks
//   EXC_RETURN;
// - time: cycles from a per-instruction cost table (thumb_timing.h) at the
//   core clock the SC model derives from the PLL, flash wait states from
//   FLASHCFG; WFI sleeps to the next event; a proven wait loop jumps to it;
// - faults: an undefined instruction, an access to an unmapped or unmodelled
//   address, a bad EXC_RETURN, an SVC that cannot be taken stop the chip
//   (Chip::halt()) with the fault's name, PC, LR, xPSR and the registers;
// - stacks: RAM is painted at power-up; stack_marks() reports the main
//   stack's and every kernel task's high-water mark; a task whose stack
//   overflows is reported at the context switch that finds it.
//
// Interface for the node that runs an image:
//   auto &core = ImageCore::install(chip, image);  // before anything runs
//   chip.run_until(t);                             // lockstep steps, exact
//   core.stats(), core.stack_marks(), core.fault()
//   core.on_stack_overflow([](const StackOverflow &o) { ... });
//
// Model choices (also marked where they act):
// - Exceptions are taken, and device events fired, between translated blocks
//   (a block is straight-line code ending in a branch, at most a few dozen
//   instructions); a block's bus accesses happen at the time its first
//   instruction starts.
// - Tail-chaining and late arrival are done as a return followed by a new
//   entry (same order and frames, the full entry and return cycles).
// - WFE sleeps like WFI (nothing here sends events).
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chip.h"
#include "elf_image.h"
#include "executor.h"
#include "nvic.h"
#include "stack_marks.h"
#include "thumb_executor.h"
#include "thumb_interpreter.h"
#include "thumb_timing.h"

namespace vaivel::image {

// Figures of one core's run so far.
struct CoreStats {
  // Instructions and blocks as the chip runs them, the turns of jumped
  // loops included: the same with the host-side shortcuts on or off.
  std::uint64_t instructions = 0;
  std::uint64_t blocks = 0;
  std::uint64_t jumped_instructions = 0;  // of `instructions`, in loops jumped, not run on the host
  // Cycles of instructions, counted loops included; asleep in WFI and
  // proven wait loops jumped (idle time) not counted.
  std::uint64_t cycles = 0;
  std::array<std::uint64_t, sim::kNumExceptions> taken{};  // exceptions entered, by number
  std::uint64_t wfi_sleeps = 0;
  sim::Time slept_ns = 0;          // virtual time spent asleep in WFI
  std::uint64_t loop_skips = 0;    // proven wait loops jumped to the next event
  sim::Time skipped_ns = 0;        // virtual time those jumps covered
  std::uint64_t fast_instructions = 0;  // of `instructions`, run by the core's own executor
  std::uint64_t engine_handovers = 0;   // times the executor left an instruction or block to the engine
  std::uint64_t counted_skips = 0;      // counted loops jumped over in closed form
  std::uint64_t counted_turns = 0;      // their turns (counted in `instructions` as if run)
  sim::Time counted_ns = 0;             // virtual time those jumps covered
  std::uint64_t poll_hints = 0;         // polls the bus saw (Executor::poll_hint)
  std::uint64_t unproven_polls = 0;     // of those, in a block that is no proven wait loop
  std::uint64_t exception_returns = 0;  // exception returns done
  // The host's traffic with the engine (what each virtual millisecond costs
  // besides the instructions): runs started (uc_emu_start), restarts inside
  // a run (a PC written from a hook: the engine leaves its translated code
  // and looks the next block up afresh), calls that read or write registers
  // and the registers they moved.
  std::uint64_t engine_runs = 0;
  std::uint64_t engine_restarts = 0;
  std::uint64_t register_calls = 0;
  std::uint64_t registers_read = 0;
  std::uint64_t registers_written = 0;
};

// A fault that stopped the core.
struct CoreFault {
  std::string name;  // "UsageFault (undefined instruction)", "BusFault (...)", ...
  std::uint32_t pc = 0, lr = 0, xpsr = 0, msp = 0, psp = 0;
  std::array<std::uint32_t, 13> r{};
  std::string report;  // the whole text, as the halt message holds it
};

class ImageCore;

// Why a debugger found the core stopped.
enum class DebugStop {
  Attach,      // before the first instruction, waiting for the debugger
  Breakpoint,  // at a breakpoint's address, before its instruction runs
  Step,        // after one instruction (or at the first of a handler taken)
  Interrupt,   // the debugger asked it to stop
};

// A debugger attached to the core (gdb_stub.h). The core calls it on its
// own thread; while a call lasts the core stands still, and virtual time
// with it.
class CoreDebugger {
 public:
  virtual ~CoreDebugger() = default;
  // At the start of every run: the debugger may stop the core here (with
  // ImageCore::debug_stop_now), e.g. for a stop asked while it ran.
  virtual void on_run(ImageCore &core) = 0;
  // The core stands before the instruction at core.debug_pc(). Returns when
  // it may go on (after step_once(), it runs one instruction and stops).
  virtual void on_stop(ImageCore &core, DebugStop why) = 0;
};

class ImageCore : public sim::Executor, public sim::Nvic::CoreMasks {
 public:
  // Programs the chip's flash with `image`, paints RAM, installs the core as
  // the chip's executor and takes reset (MSP and PC from the vector table).
  static ImageCore &install(sim::Chip &chip, const ElfImage &image);

  ImageCore(sim::Chip &chip, const ElfImage &image);
  ~ImageCore() override;
  ImageCore(const ImageCore &) = delete;
  ImageCore &operator=(const ImageCore &) = delete;

  // --- sim::Executor ---
  sim::RunResult run_until(sim::Time t) override;
  void service() override;
  void reschedule() override;
  void wait(sim::WaitKind kind) override;
  void poll_hint(std::uint32_t addr) override;
  void halt() override;
  std::string where() const override;
  sim::Time bus_access_ns() const override { return 0; }  // loads and stores are in the cycle table

  // --- sim::Nvic::CoreMasks: the registers the NVIC reads ---
  std::uint32_t primask() const override;
  std::uint32_t basepri() const override;  // as the register holds it; the NVIC keeps 5 bits

  const CoreStats &stats() const { return stats_; }
  const std::optional<CoreFault> &fault() const { return fault_; }
  const ElfImage &image() const { return image_; }

  // A register by Unicorn's number (UC_ARM_REG_R0 ...).
  std::uint32_t reg(int uc_reg) const;
  // Reads memory of the flash or RAM; false where nothing is mapped.
  bool read_memory(std::uint32_t addr, void *out, std::size_t len) const;
  std::uint32_t word(std::uint32_t addr) const;

  // High-water marks of the main stack and of every kernel task now.
  std::vector<StackMark> stack_marks() const;
  // Called once per task whose stack overflowed, at the context switch that
  // found it (also kept in overflows()).
  void on_stack_overflow(std::function<void(const StackOverflow &)> cb) { overflow_cb_ = std::move(cb); }
  // Called at each exception return into a task (thread mode on the
  // process stack) when the kernel's current task (pxCurrentTCB) is
  // another than at the last one, with its control block's address and the
  // address returned to (the task's entry function on its first run), for
  // waveform views. An empty function removes it.
  void on_task_switch(std::function<void(std::uint32_t tcb, std::uint32_t pc)> cb) { task_cb_ = std::move(cb); }
  const std::vector<StackOverflow> &overflows() const { return overflows_; }

  // Proven wait loops jump to the next event (default on). Off, they run
  // iteration by iteration; the run is the same, only slower.
  void set_loop_skipping(bool on) { skip_loops_ = on; }
  // The core's own executor (thumb_executor.h) runs every block it has all
  // the instructions of (default on); the engine runs the rest. Off, the
  // engine runs everything; the run is the same, only slower.
  void set_fast_path(bool on);
  // Counted delay loops (counted_loop.h) are jumped over in closed form,
  // stopping in whole turns at the next event or the run's limit (default
  // on). Off, they run turn by turn; the run is the same, only slower.
  void set_counted_loop_skipping(bool on) { skip_counted_ = on; }
  // All three host-side shortcuts at once (VAIVEL_CORE_SHORTCUTS=0 turns
  // them off for a whole process, to compare runs).
  void set_shortcuts(bool on) {
    skip_loops_ = on;
    set_fast_path(on);
    skip_counted_ = on;
  }

  // The core clock in use (Hz).
  std::uint64_t clock_hz() const { return hz_; }

  // --- A debugger (core_debug.cpp) ---
  // Attaches `d` (null detaches, removing every breakpoint). While one is
  // attached the core's executor and the counted-loop jumps are off
  // (they run without the engine's hooks), and a wait loop holding a
  // breakpoint is run, not jumped over; the run is the same, only slower. A stop inside a translated block leaves the
  // block's bookkeeping as it was: the rest of it runs on as the same block
  // (same cycles, bus accesses at the same times, events and interrupts at
  // its end), so a debugged run is the run without the debugger.
  void attach_debugger(CoreDebugger *d);
  void set_breakpoint(std::uint32_t addr, bool on);
  // The next run from a stop executes one instruction and stops again.
  void step_once();
  // From CoreDebugger::on_run: stop before the next instruction now.
  void debug_stop_now(DebugStop why);
  // Where the core stands while stopped (its PC).
  std::uint32_t debug_pc() const { return pc_; }
  // While stopped: registers by Unicorn's number; memory of RAM (flash is
  // read-only; peripheral registers are read without side effects).
  void write_reg(int uc_reg, std::uint32_t v);
  bool debug_read(std::uint32_t addr, std::uint8_t *out, std::size_t len) const;
  bool debug_write(std::uint32_t addr, const std::uint8_t *data, std::size_t len);
  sim::Chip &chip() { return chip_; }

 private:
  enum class Stop { None, Horizon, Fault, Debug, Executor };

  static void block_hook(uc_engine *uc, std::uint64_t addr, std::uint32_t size, void *self);
  static void intr_hook(uc_engine *uc, std::uint32_t intno, void *self);
  static bool unmapped_hook(uc_engine *uc, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void *self);
  static std::uint64_t mmio_read(uc_engine *uc, std::uint64_t offset, unsigned size, void *page);
  static void mmio_write(uc_engine *uc, std::uint64_t offset, unsigned size, std::uint64_t value, void *page);

  void on_block(std::uint32_t addr, std::uint32_t size, BlockInfo *known = nullptr);
  void on_interrupt(std::uint32_t intno);
  std::uint32_t bus_read(std::uint32_t addr, unsigned size);
  void bus_write(std::uint32_t addr, std::uint32_t value, unsigned size);

  BlockInfo &block_info(std::uint32_t addr, std::uint32_t size);
  void charge_previous(std::uint32_t next_start);
  unsigned refill_cycles(std::uint32_t target);
  void note_fetch_lines(const BlockInfo &b);
  sim::Time time_now() const;
  void sync_chip_time();
  void rebase_clock();
  std::uint64_t cycles_until(sim::Time t) const;
  void fire_events();
  void recompute_deadline();

  // The registers an exception entry stacks and looks at.
  struct EntryState {
    std::uint32_t xpsr = 0, control = 0, sp = 0;
    std::array<std::uint32_t, 6> r{};  // R0-R3, R12, LR
  };
  bool take_exception(std::uint32_t return_addr);
  bool enter_exception(int exc, std::uint32_t return_addr, const EntryState *known = nullptr);
  // `xpsr`, `control`, `msp`, `psp`: the registers as the return finds them.
  void exception_return(std::uint32_t exc_return, std::uint32_t xpsr, std::uint32_t control, std::uint32_t msp,
                        std::uint32_t psp);
  bool wake_pending() const;
  void sleep();
  bool try_skip_wait_loop(const BlockInfo &b);
  bool try_skip_counted_loop(BlockInfo &b);
  bool counted_head_at(std::uint32_t addr) const;
  ThumbState thumb_state() const;
  ThumbMemory thumb_memory();
  void write_thumb_state(const ThumbState &st, std::uint32_t xpsr);
  void check_task_stack_at_switch(std::uint32_t psp);
  void check_main_stack(std::uint32_t msp);

  // The executor's side: while the executor runs, the registers are its
  // own (cpu_) and reg()/reg_write() reach them there.
  enum class ExecExit { Engine, Stopped, Slept };
  class ExecBus;
  ExecExit run_executor();
  void to_engine();     // the executor's registers to the engine; the engine runs from pc_
  bool from_engine();   // the engine's registers to the executor (false: it stays with the engine)
  std::uint32_t cpu_reg(int uc_reg) const;
  void cpu_reg_write(int uc_reg, std::uint32_t v);
  CpuState cpu_;
  bool cpu_owned_ = false;
  bool in_block_ = false;        // the executor is inside a block: PC reads as its start, as the engine's does
  std::uint32_t block_pc_ = 0;
  bool block_ready_ = false;     // the block at cpu_.r[15] has had its start's bookkeeping (current_)
  bool resume_armed_ = false;    // the engine resumes inside the block current_: its first block start is none
  std::uint32_t resume_at_ = 0;
  std::optional<std::uint32_t> resumed_start_;  // the start of the block the engine runs the rest of
  std::uint32_t engine_block_pc() const;        // the PC a data fault of the engine's block names
  std::unique_ptr<ExecBus> exec_bus_;

  // PRIMASK and BASEPRI read once while the core holds them (MaskHold):
  // between instructions, where nothing can change them.
  struct HeldMasks {
    bool held = false, read = false;
    std::uint32_t primask = 0, basepri = 0;
  };
  mutable HeldMasks masks_;
  const HeldMasks &held_masks() const;
  class MaskHold {
   public:
    explicit MaskHold(const ImageCore &core);
    ~MaskHold();
    MaskHold(const MaskHold &) = delete;
    MaskHold &operator=(const MaskHold &) = delete;

   private:
    const ImageCore &core_;
    bool outer_;
  };

  CoreFault capture_fault(const std::string &name, std::uint32_t pc, const char *at) const;
  void raise_fault(const std::string &name, std::uint32_t pc);
  void stop(Stop why);
  void reg_write(int uc_reg, std::uint32_t v);
  // Several registers in one call to the engine (in the order given: a
  // write of PC, which restarts the engine, goes last).
  void reg_read_n(const int *ids, std::uint32_t *vals, int n) const;
  void reg_write_n(const int *ids, const std::uint32_t *vals, int n);

  // The debugger's side (core_debug.cpp).
  struct DebugState;
  struct DebugStateDeleter {
    void operator()(DebugState *d) const;
  };
  static void debug_code_hook(uc_engine *uc, std::uint64_t addr, std::uint32_t size, void *self);
  void debug_on_code(std::uint32_t addr);
  void debug_on_run();   // at the start of every run
  void debug_stopped();  // after the engine stopped for the debugger
  bool debug_holds(const BlockInfo &b) const;  // a breakpoint in the block
  bool debug_resumes(std::uint32_t addr);        // the rest of a cut block starts
  std::unique_ptr<DebugState, DebugStateDeleter> debug_;

  sim::Chip &chip_;
  ElfImage image_;
  uc_engine *uc_ = nullptr;
  std::vector<uc_hook> hooks_;
  struct Page {
    ImageCore *core;
    std::uint32_t base;
  };
  std::vector<std::unique_ptr<Page>> pages_;
  struct RamBlock {
    std::uint32_t base;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::unique_ptr<RamBlock>> ram_;
  static std::uint64_t ram_read(uc_engine *uc, std::uint64_t offset, unsigned size, void *block);
  static void ram_write(uc_engine *uc, std::uint64_t offset, unsigned size, std::uint64_t value, void *block);
  std::uint8_t *ram_at(std::uint32_t addr, std::size_t len) const;
  bool write_ram(std::uint32_t addr, const void *data, std::size_t len);

  // Time: executed cycles and the clock they run at.
  std::uint64_t cycles_ = 0;
  std::uint64_t hz_ = 0;
  std::uint64_t ns_per_cycle_ = 0;  // when the clock divides 1 GHz exactly, else 0
  sim::Time base_ns_ = 0;           // time at base_cycles_
  std::uint64_t base_cycles_ = 0;
  unsigned flash_clocks_ = 1;       // clocks of one flash access (FLASHCFG)
  std::array<std::uint32_t, 4> fetch_lines_{};  // recently fetched 16-byte flash lines
  unsigned fetch_next_ = 0;

  sim::Time horizon_ = 0;
  sim::Time next_event_ = sim::kNever;
  bool check_ = true;      // an exception may have become takable
  bool asleep_ = false;    // in WFI
  bool halted_ = false;
  Stop stop_ = Stop::None;
  bool in_emulation_ = false;
  std::uint32_t pc_ = 0;   // where the next emulation starts
  std::uint32_t branch_pc_ = 0;  // the last instruction of the block an engine exception came from
  sim::Time slept_since_ = 0;

  // Block bookkeeping: the block executing now (charged at the next hook).
  std::deque<BlockInfo> blocks_;  // stable addresses: current_ points into it
  std::vector<BlockInfo *> flash_index_;  // by block start / 2
  std::unordered_map<std::uint64_t, BlockInfo *> other_index_;
  const BlockInfo *current_ = nullptr;

  // Wait-loop proof: the loads of the iteration running, of the one before.
  bool skip_loops_ = true;
  bool fast_path_ = true;
  bool skip_counted_ = true;
  bool trace_ = false;  // VAIVEL_CORE_TRACE: exception entries and returns on stderr
  std::uint64_t mmio_hash_ = 0;
  std::uint64_t bus_reads_ = 0;       // peripheral reads so far
  std::uint64_t loop_bus_reads_ = 0;  // bus_reads_ as the wait loop's iteration began
  std::uint32_t loop_start_ = 0;
  unsigned loop_iterations_ = 0;
  std::uint64_t loop_hash_ = 0;
  std::uint64_t loop_activity_ = 0;

  mutable CoreStats stats_;  // mutable: reads of registers are counted from const accessors too
  std::optional<CoreFault> fault_;
  std::string pending_fault_name_;

  StackLayout stack_layout_;
  std::vector<StackOverflow> overflows_;
  std::vector<std::uint32_t> overflowed_tcbs_;
  std::vector<std::pair<std::uint32_t, StackMark>> task_bounds_;  // by TCB, read while whole
  bool main_stack_overflow_reported_ = false;
  std::function<void(const StackOverflow &)> overflow_cb_;
  std::function<void(std::uint32_t, std::uint32_t)> task_cb_;
  std::uint32_t last_task_tcb_ = 0;
};

}  // namespace vaivel::image
