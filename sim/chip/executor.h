// SPDX-License-Identifier: MIT
// What runs the firmware on a chip.
//
// The chip models the hardware (time, device events, the bus, the
// peripheral models, the NVIC); an executor runs the firmware on it. Two
// kinds exist:
// - the fiber runner (fiber_runner.h): the host build's firmware, compiled
//   for the host, on fibers; its simulation points (register accesses,
//   __NOP, __WFI, kernel calls) call into the chip, and interrupts are taken
//   by calling their handlers inline (Nvic::take_one());
// - an instruction-level core running the board image: it counts its own
//   cycles, reaches the peripherals through Bus::read()/Bus::write(), and
//   enters and leaves exceptions itself with Nvic::acknowledge() and
//   Nvic::complete(), the masks read from its registers
//   (Nvic::use_core_masks()) and the handlers from the image's vector table
//   (Nvic::load_vector_table()).
//
// Contract with the chip:
// - Virtual time is the chip's (Chip::now(), vaivel_sim_now_ns). An
//   executor advances it as the firmware runs and never past the limit of
//   run_until(); device events due are fired with Chip::fire_due_events()
//   before anything that could observe them runs.
// - reschedule() is called by the chip whenever the next point at which the
//   executor must look again may have moved earlier (an event armed, an
//   exception became takable, a run limit set).
// - halt() is called once, from Chip::halt(), after the chip has recorded
//   the reason; the run ends (StopReason::Halted) and is never resumed.
#pragma once

#include <cstdint>
#include <string>

#include "peripheral.h"

namespace vaivel::sim {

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

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs the firmware until virtual time `t`, or an earlier stop (the
  // firmware's entry returned, a halt). The firmware is left where it
  // stands; the next call continues it there. Stimuli injected between runs
  // (device bytes, pin levels) are seen from the next run on.
  virtual RunResult run_until(Time t) = 0;

  // A simulation point reached its deadline: fire the due device events,
  // take (or make ready to take) what the NVIC says is takable, and stop at
  // the run's limit.
  virtual void service() = 0;

  // The next point at which the executor must look again may have moved
  // earlier: an event was armed, an exception became takable.
  virtual void reschedule() = 0;

  // The firmware waits for an event: __WFI, or the kernel's idle task with
  // nothing to run. Time jumps to the next device event (or the run's end);
  // a pending takable exception ends the wait at once. A pending exception
  // that the masks hold back does not keep WFI from waking when it becomes
  // pending (the core's rule); that is the executor's to honour.
  virtual void wait(WaitKind kind) = 0;

  // A hint from the bus: the firmware read the same register twice in a row
  // with the same value and nothing in between (no other access, no event,
  // no exception), so it polls a register that cannot change before the
  // next device event. The fiber runner sleeps to that event; a core may
  // run the poll (it is real code on a real image) or skip the stretch it
  // can prove changes nothing but time.
  virtual void poll_hint(std::uint32_t addr) = 0;

  // The chip has halted (Chip::halt() recorded why). The fiber runner
  // leaves the firmware for good and never returns from here; a core stops
  // after the current instruction and returns, so the caller (a bus access
  // from an MMIO callback) must return at once without touching state.
  virtual void halt() = 0;

  // Where the firmware stands, for diagnostics: "running", "waiting in
  // __WFI since 1.000000000 s", "polling ADC.ADDR0 (0x40034010) since ...",
  // or a core's program counter.
  virtual std::string where() const = 0;

  // Virtual time the bus charges for one register access. The host build's
  // firmware pays it at each access; a core that counts cycles for its
  // loads and stores returns 0.
  virtual Time bus_access_ns() const = 0;
};

}  // namespace vaivel::sim
