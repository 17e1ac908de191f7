// SPDX-License-Identifier: MIT
// Host execution contexts for firmware code.
//
// The firmware's start-up code and each kernel task run on a fiber of their
// own: a separate host stack entered and left by an explicit switch. Only one
// fiber runs at a time, and a switch happens only where the virtual chip says
// so (a context switch in PendSV, the end of a run, a stop). The test or
// command that drives the chip runs on the thread's own stack, adopted as the
// host fiber.
#pragma once

#include <cstddef>
#include <functional>

namespace vaivel::sim {

class Fiber {
 public:
  // The calling thread's own stack, to switch back to.
  Fiber();
  // A new fiber that runs `body` when first switched to. When `body` returns
  // the fiber is finished and control goes to `on_exit`'s fiber.
  Fiber(std::function<void()> body, std::size_t stack_bytes);
  ~Fiber();
  Fiber(const Fiber &) = delete;
  Fiber &operator=(const Fiber &) = delete;

  // Suspend the running fiber and resume this one.
  void resume();
  bool finished() const { return finished_; }
  // Where a finished fiber hands control back to (set before first resume).
  void set_exit_target(Fiber *f) { exit_target_ = f; }

  // The fiber's own host stack: its size, and the deepest it has been used
  // (bytes from its top down to the lowest byte no longer zero; the stack
  // starts zeroed). 0 for the thread's own stack, which is not the fiber's.
  std::size_t stack_size() const { return stack_ != nullptr ? stack_bytes_ : 0; }
  std::size_t stack_used() const;

  static Fiber *current();
  // First code a new fiber runs (from the switch routine).
  static void entry(Fiber *self);

 private:
  static void finish_switch(void *fake_stack);

  void *sp_ = nullptr;
  void *stack_ = nullptr;
  std::size_t stack_bytes_ = 0;
  std::function<void()> body_;
  Fiber *exit_target_ = nullptr;
  bool finished_ = false;
  // Sanitizer bookkeeping: the stack this fiber runs on.
  const void *asan_bottom_ = nullptr;
  std::size_t asan_size_ = 0;
  // Under valgrind: the id of this stack, registered so that memcheck
  // takes a switch onto it for a switch of stacks, not a huge frame.
  unsigned valgrind_stack_ = 0;
};

}  // namespace vaivel::sim
