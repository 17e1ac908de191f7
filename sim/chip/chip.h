// The virtual LPC1769: virtual time, device events, the bus and its
// peripheral models, and the firmware's execution.
//
// Time advances only at simulation points: a register access, __NOP, __WFI,
// a kernel call, the idle task. At each point the chip fires every device
// event that is due, then takes pending interrupts by calling their handlers
// inline, nesting by priority as the NVIC does.
//
// The firmware runs on fibers; the test or command that owns the chip runs on
// the thread's own stack and drives it with run_until(). When the run limit is
// reached the firmware is frozen where it stands and control comes back; the
// next run_until() continues it exactly there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "fiber.h"
#include "peripheral.h"

extern "C" {
extern std::uint64_t vaivel_sim_now_ns;
extern std::uint64_t vaivel_sim_deadline_ns;
}

namespace vaivel::sim {

class Nvic;
class SystemControl;
class PinConnect;
class Gpio;
class Uart;
class Adc;

// Costs of the core's own work, in virtual time (a 100 MHz Cortex-M3).
constexpr Time kCoreInstrNs = 10;       // one core instruction (cpsie, msr basepri)
constexpr Time kRegAccessNs = 20;       // one load or store on the peripheral bus
constexpr Time kNopNs = 140;            // one iteration of a spin loop with __NOP
constexpr Time kExceptionEntryNs = 120; // stacking and vector fetch

enum class StopReason {
  TimeLimit,         // reached the time asked for
  FirmwareReturned,  // the firmware's entry function returned
  Halted,            // a fault stopped the chip for good (see halt_message)
};

// What the firmware was doing when a run stopped.
enum class WaitKind { Running, Wfi, Poll, Idle };

struct RunResult {
  StopReason reason;
  Time time;
  std::string where;  // a diagnostic of where the firmware was waiting
};

class Chip {
 public:
  // The one chip of this process (the firmware's globals are per process).
  static Chip &get();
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

  // Start the firmware at `entry` (the reset handler's work) on a fresh stack.
  void start(std::function<void()> entry);
  // Run the firmware until virtual time `t` (or an earlier stop).
  RunResult run_until(Time t);
  RunResult run_for(Time d) { return run_until(now() + d); }
  // Runs `code` as firmware (on a fresh firmware stack) for at most `limit`.
  RunResult run_code(std::function<void()> code, Time limit);
  bool halted() const { return halted_; }
  const std::string &halt_message() const { return halt_message_; }

  // --- Called from firmware context ---

  // A simulation point costing `cost` of virtual time.
  void advance(Time cost) {
    vaivel_sim_now_ns += cost;
    if (vaivel_sim_now_ns >= vaivel_sim_deadline_ns) service();
  }
  // Fires due events, takes interrupts, stops at the run limit.
  void service();
  // Sleep until the next event (or the run limit), as __WFI does.
  void wfi();
  // The kernel's idle task has nothing to do: sleep to the next event.
  void idle();
  // A register poll that cannot change before the next event.
  void stall_on_poll(std::uint32_t addr);
  // Stops the chip for good with a printf-style message (a fault, an
  // unmodelled access). Builds no heap object on the stopped stack.
  [[noreturn]] void halt(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  // Host contexts for the kernel port: one per task.
  Fiber *new_context(std::function<void()> body);
  // Switch the firmware from the running context to `to`.
  void switch_context(Fiber *to);

  // The deadline must be recomputed (an interrupt became takable, a timer
  // moved earlier, the limit changed).
  void reschedule();

  std::string where() const;
  // Counts device events fired and exceptions taken (the poll detector's
  // "nothing happened in between").
  std::uint64_t activity() const { return activity_; }

 private:
  Chip();
  void yield_to_host();
  void sleep_until_event(WaitKind kind, std::uint32_t addr);

  EventQueue events_;
  Bus bus_;
  std::unique_ptr<Nvic> nvic_;
  std::unique_ptr<SystemControl> sc_;
  std::unique_ptr<PinConnect> pincon_;
  std::unique_ptr<Gpio> gpio0_;
  std::unique_ptr<Uart> uart_[4];
  std::unique_ptr<Adc> adc_;

  Fiber host_;
  Fiber *resume_ = nullptr;  // where the firmware continues
  std::unique_ptr<Fiber> main_;
  std::vector<std::unique_ptr<Fiber>> contexts_;
  Time stop_at_ = 0;
  bool in_run_ = false;
  bool halted_ = false;
  std::string halt_message_;
  WaitKind wait_ = WaitKind::Running;
  std::uint32_t wait_addr_ = 0;
  Time wait_since_ = 0;
  std::uint64_t activity_ = 0;
};

inline Chip &chip() { return Chip::get(); }

std::string format_time(Time t);  // "12.345678 s"

}  // namespace vaivel::sim
