// SPDX-License-Identifier: MIT
// The host build's executor: the firmware, compiled for the host, runs on
// fibers and calls into the chip at its simulation points.
//
// The firmware runs on fibers; the test or command that owns the chip runs
// on the thread's own stack and drives it with run_until(). When the run
// limit is reached the firmware is frozen where it stands and control comes
// back; the next run_until() continues it exactly there.
//
// At each simulation point whose deadline has come (Chip::advance()) the
// runner fires every device event that is due, then takes pending
// interrupts by calling their handlers inline (Nvic::take_one()), nesting by
// priority. A wait (__WFI, the idle task) or a poll the bus detected jumps
// time to the next device event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "executor.h"
#include "fiber.h"

namespace vaivel::sim {

class Chip;

class FiberRunner : public Executor {
 public:
  explicit FiberRunner(Chip &chip);
  ~FiberRunner() override;

  RunResult run_until(Time t) override;
  void service() override;
  void reschedule() override;
  void wait(WaitKind kind) override;
  void poll_hint(std::uint32_t addr) override;
  void halt() override;
  std::string where() const override;
  Time bus_access_ns() const override;

  // Start the firmware at `entry` (the reset handler's work) on a fresh stack.
  void start(std::function<void()> entry);
  // Host contexts for the kernel port: one per task.
  Fiber *new_context(std::function<void()> body);
  // Switch the firmware from the running context to `to`.
  void switch_context(Fiber *to);
  // The start-up context (null before start) and the tasks' contexts, in
  // the order they were made.
  const Fiber *main_context() const { return main_.get(); }
  const std::vector<std::unique_ptr<Fiber>> &contexts() const { return contexts_; }

 private:
  void yield_to_host();
  void sleep_until_event(WaitKind kind, std::uint32_t addr);

  Chip &chip_;
  Fiber host_;
  Fiber *resume_ = nullptr;  // where the firmware continues
  std::unique_ptr<Fiber> main_;
  std::vector<std::unique_ptr<Fiber>> contexts_;
  Time stop_at_ = 0;
  bool in_run_ = false;
  WaitKind wait_ = WaitKind::Running;
  std::uint32_t wait_addr_ = 0;
  Time wait_since_ = 0;
};

}  // namespace vaivel::sim
