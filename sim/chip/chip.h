// SPDX-License-Identifier: MIT
// The virtual LPC1769: virtual time, device events, the bus and its
// peripheral models, and the executor that runs the firmware on them.
//
// Time advances only at simulation points: a register access, __NOP, __WFI,
// a kernel call, the idle task (host build), or the instructions of a core.
// The chip models the hardware; what runs the firmware is its executor
// (executor.h): by default the fiber runner of the host build
// (fiber_runner.h), or an instruction-level core installed with
// set_executor().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "executor.h"
#include "fiber.h"
#include "peripheral.h"

extern "C" {
extern std::uint64_t vaivel_sim_now_ns;
extern std::uint64_t vaivel_sim_deadline_ns;
extern volatile int vaivel_sim_firmware_running;
}

namespace vaivel::sim {

class Nvic;
class SystemControl;
class PinConnect;
class Gpio;
class Uart;
class Adc;
class FiberRunner;
class SysTickTimer;

// Costs of the core's own work, in virtual time (a 100 MHz Cortex-M3).
constexpr Time kCoreInstrNs = 10;       // one core instruction (cpsie, msr basepri)
constexpr Time kRegAccessNs = 20;       // one load or store on the peripheral bus
constexpr Time kNopNs = 140;            // one iteration of a spin loop with __NOP
constexpr Time kExceptionEntryNs = 120; // stacking and vector fetch
// One basic block of firmware built for block time (VAIVEL_BLOCK_TIME).
#define VAIVEL_SIM_BLOCK_NS 40
constexpr Time kBlockNs = VAIVEL_SIM_BLOCK_NS;

class Chip {
 public:
  // The one chip of this process (the firmware's globals are per process).
  // Made at the first call; every register access asks for it.
  static Chip &get() { return instance_ != nullptr ? *instance_ : make(); }
  // Throws the chip away and powers up a fresh one at time 0. Only from the
  // host side, between runs.
  static void reset();

  ~Chip();

  Time now() const { return vaivel_sim_now_ns; }

  EventQueue &events() { return events_; }
  Bus &bus() { return bus_; }
  Nvic &nvic() { return *nvic_; }
  SystemControl &sc() { return *sc_; }
  PinConnect &pincon() { return *pincon_; }
  Gpio &gpio0() { return *gpio0_; }
  Uart &uart(int n) { return *uart_[n]; }
  Adc &adc() { return *adc_; }
  SysTickTimer &systick() { return *systick_; }

  // What runs the firmware: the fiber runner unless a core was installed.
  Executor &executor() { return *executor_; }
  // Installs another executor (an instruction-level core) before anything
  // runs; the chip keeps it for the rest of its life.
  void set_executor(std::unique_ptr<Executor> executor);
  // The fiber runner of the host build; halts the chip when another
  // executor runs the firmware.
  FiberRunner &fibers();

  // Run the firmware until virtual time `t` (or an earlier stop).
  RunResult run_until(Time t) { return executor_->run_until(t); }
  RunResult run_for(Time d) { return run_until(now() + d); }
  bool halted() const { return halted_; }
  const std::string &halt_message() const { return halt_message_; }

  // --- Host build: the fiber runner's entry points ---

  // Start the firmware at `entry` (the reset handler's work) on a fresh stack.
  void start(std::function<void()> entry);
  // Runs `code` as firmware (on a fresh firmware stack) for at most `limit`.
  RunResult run_code(std::function<void()> code, Time limit);
  // Host contexts for the kernel port: one per task.
  Fiber *new_context(std::function<void()> body);
  // Switch the firmware from the running context to `to`.
  void switch_context(Fiber *to);
  // Called with `to` at each switch_context(), just before the switch (the
  // kernel's task switch: its current task is already the one switched
  // to), for waveform views. One observer; an empty function removes it.
  void on_context_switch(std::function<void(Fiber *)> cb) { switch_observer_ = std::move(cb); }

  // --- Called from firmware context ---

  // A simulation point costing `cost` of virtual time.
  void advance(Time cost) {
    vaivel_sim_now_ns += cost;
    if (vaivel_sim_now_ns >= vaivel_sim_deadline_ns) service();
  }
  // Fires due events, takes interrupts, stops at the run limit.
  void service() { executor_->service(); }
  // Sleep until the next event (or the run limit), as __WFI does.
  void wfi() { executor_->wait(WaitKind::Wfi); }
  // The kernel's idle task has nothing to do: sleep to the next event.
  void idle() { executor_->wait(WaitKind::Idle); }
  // The bus saw a register poll that cannot change before the next event.
  void poll_hint(std::uint32_t addr) { executor_->poll_hint(addr); }
  // Stops the chip for good with a printf-style message (a fault, an
  // unmodelled access). Builds no heap object on the stopped stack. Under
  // the fiber runner it never returns; under a core it returns and the core
  // stops after the current instruction, so callers return at once.
  void halt(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  // Fires every device event due by now; true when one fired (counted in
  // activity()). Executors call it before the firmware can observe time.
  bool fire_due_events() {
    if (!events_.fire_due(now())) return false;
    ++activity_;
    return true;
  }
  // An exception was taken (counted in activity()).
  void count_exception() { ++activity_; }

  // The deadline must be recomputed (an interrupt became takable, a timer
  // moved earlier, the limit changed).
  void reschedule() { executor_->reschedule(); }

  std::string where() const { return executor_->where(); }
  // PINCON was written: every model sees its pins again, in table order.
  void pins_changed();
  // Counts device events fired and exceptions taken (the poll detector's
  // "nothing happened in between").
  std::uint64_t activity() const { return activity_; }
  // Virtual time of one register access on the bus under this executor.
  Time bus_access_ns() const { return bus_access_ns_; }

 private:
  Chip();
  static Chip &make();
  void build();

  // Lives for the whole process (a frozen firmware's stacks refer into it up
  // to the end); only reset() replaces it.
  static Chip *instance_;
  template <class Model>
  void place(std::unique_ptr<Model> m);
  void keep(SystemControl *m);
  void keep(Nvic *m);
  void keep(PinConnect *m);
  void keep(Gpio *m);
  void keep(Uart *m);
  void keep(Adc *m);
  void keep(SysTickTimer *m);

  EventQueue events_;
  Bus bus_{*this};
  // The models, one per block row, in construction order.
  std::vector<std::unique_ptr<Peripheral>> models_;
  Nvic *nvic_ = nullptr;
  SystemControl *sc_ = nullptr;
  PinConnect *pincon_ = nullptr;
  Gpio *gpio0_ = nullptr;
  Uart *uart_[4] = {};
  Adc *adc_ = nullptr;
  SysTickTimer *systick_ = nullptr;

  std::unique_ptr<Executor> executor_;
  FiberRunner *fibers_ = nullptr;  // the executor, when it is the fiber runner
  std::function<void(Fiber *)> switch_observer_;
  Time bus_access_ns_ = kRegAccessNs;
  bool halted_ = false;
  std::string halt_message_;
  std::uint64_t activity_ = 0;
};

inline Chip &chip() { return Chip::get(); }

std::string format_time(Time t);  // "12.345678 s"

}  // namespace vaivel::sim
