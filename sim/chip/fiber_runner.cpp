// SPDX-License-Identifier: MIT
#include "fiber_runner.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "chip.h"
#include "nvic.h"

extern "C" {
// 1 while the fiber runner runs the firmware (inside run_until), for the
// block-time charge below and the no-simulation-point watchdog of the node
// process (sim/watchdog), which reads it from its own thread.
volatile int vaivel_sim_firmware_running = 0;

// The block-time build (VAIVEL_BLOCK_TIME): firmware compiled with
// -fsanitize-coverage=trace-pc calls this at every basic block. Each block
// costs a fixed slice of virtual time, so a loop without a simulation point
// still advances time, and the tick and the interrupts due reach it at the
// deadline as at any simulation point. Model choice: 40 ns, about four
// instructions of the 100 MHz core. Code of the host outside a run (set-up,
// tests) is not charged.
//
// Inline functions of the chip's headers may be instrumented too (the
// linker keeps one copy of each, perhaps a firmware source's), so the
// chip's own work can come back here: while a fiber is inside the service
// this call started, its further blocks only count time. Only plain calls
// to out-of-line functions are made on the way in.
namespace {
constexpr int kMaxServicing = 64;
void *g_servicing[kMaxServicing];
int g_servicing_count = 0;
}  // namespace

void __sanitizer_cov_trace_pc(void) {
  if (vaivel_sim_firmware_running == 0) return;
  vaivel_sim_now_ns += VAIVEL_SIM_BLOCK_NS;
  if (vaivel_sim_now_ns < vaivel_sim_deadline_ns) return;
  void *self = vaivel::sim::Fiber::current();
  for (int i = 0; i < g_servicing_count; ++i) {
    if (g_servicing[i] == self) return;
  }
  if (g_servicing_count == kMaxServicing) return;
  g_servicing[g_servicing_count++] = self;
  vaivel::sim::Chip::get().service();
  for (int i = 0; i < g_servicing_count; ++i) {
    if (g_servicing[i] == self) {
      g_servicing[i] = g_servicing[--g_servicing_count];
      break;
    }
  }
}
}

namespace vaivel::sim {

namespace {
// Host stack of every firmware context: room for the host C library and,
// under the sanitizers, their larger frames.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kContextStack = 1024 * 1024;
#else
constexpr std::size_t kContextStack = 256 * 1024;
#endif
}  // namespace

FiberRunner::FiberRunner(Chip &chip) : chip_(chip) {}
FiberRunner::~FiberRunner() = default;

Time FiberRunner::bus_access_ns() const { return kRegAccessNs; }

void FiberRunner::start(std::function<void()> entry) {
  main_ = std::make_unique<Fiber>(std::move(entry), kContextStack);
  main_->set_exit_target(&host_);
  resume_ = main_.get();
}

RunResult FiberRunner::run_until(Time t) {
  RunResult r{StopReason::TimeLimit, chip_.now(), {}};
  if (chip_.halted()) {
    r.reason = StopReason::Halted;
    r.where = chip_.halt_message();
    return r;
  }
  EventQueue &events = chip_.events();
  if (resume_ == nullptr || resume_->finished()) {
    // Nothing runs: time passes for the devices alone.
    while (events.next_time() <= t) {
      vaivel_sim_now_ns = std::max(chip_.now(), events.next_time());
      events.fire_due(chip_.now());
    }
    if (chip_.now() < t) vaivel_sim_now_ns = t;
    r.reason = resume_ != nullptr ? StopReason::FirmwareReturned : StopReason::TimeLimit;
    r.time = chip_.now();
    r.where = resume_ != nullptr ? "the firmware's entry returned" : "no firmware started";
    return r;
  }
  stop_at_ = t;
  in_run_ = true;
  vaivel_sim_firmware_running = 1;
  reschedule();
  resume_->resume();
  vaivel_sim_firmware_running = 0;
  in_run_ = false;
  r.time = chip_.now();
  if (chip_.halted()) {
    r.reason = StopReason::Halted;
    r.where = chip_.halt_message();
  } else if (resume_->finished()) {
    r.reason = StopReason::FirmwareReturned;
    r.where = "the firmware's entry returned";
  } else {
    r.where = where();
  }
  return r;
}

void FiberRunner::reschedule() {
  Time d = std::min(chip_.events().next_time(), stop_at_);
  if (chip_.nvic().takable() >= 0) d = 0;
  vaivel_sim_deadline_ns = d;
}

void FiberRunner::service() {
  Nvic &nvic = chip_.nvic();
  for (;;) {
    chip_.fire_due_events();
    if (nvic.takable() >= 0) {
      chip_.count_exception();
      nvic.take_one();
      continue;
    }
    break;
  }
  if (in_run_ && chip_.now() >= stop_at_) {
    yield_to_host();
    // Continued by a later run: anything may have been injected meanwhile.
    service();
    return;
  }
  reschedule();
}

void FiberRunner::yield_to_host() {
  resume_ = Fiber::current();
  host_.resume();
}

void FiberRunner::sleep_until_event(WaitKind kind, std::uint32_t addr) {
  if (chip_.nvic().takable() >= 0) {
    service();
    return;
  }
  if (wait_ != kind || wait_addr_ != addr) {
    wait_ = kind;
    wait_addr_ = addr;
    wait_since_ = chip_.now();
  }
  const Time next = chip_.events().next_time();
  const Time target = std::min(next, stop_at_);
  if (target > chip_.now()) vaivel_sim_now_ns = target;
  service();
  wait_ = WaitKind::Running;
}

void FiberRunner::wait(WaitKind kind) {
  if (kind == WaitKind::Wfi) {
    chip_.advance(kNopNs);
    // The core's rule: WFI does not sleep while an exception is pending
    // that would preempt were PRIMASK clear. With PRIMASK set the firmware
    // goes on after the WFI and the exception is taken once PRIMASK is
    // cleared (the masked test-and-sleep of a wait loop relies on it).
    if (chip_.nvic().wakes_from_wfi()) return;
  }
  sleep_until_event(kind, 0);
}

void FiberRunner::poll_hint(std::uint32_t addr) { sleep_until_event(WaitKind::Poll, addr); }

void FiberRunner::halt() {
  if (Fiber::current() == &host_) throw std::runtime_error(chip_.halt_message());
  resume_ = Fiber::current();
  host_.resume();
  // A halted chip is never resumed.
  std::abort();
}

Fiber *FiberRunner::new_context(std::function<void()> body) {
  contexts_.push_back(std::make_unique<Fiber>(std::move(body), kContextStack));
  contexts_.back()->set_exit_target(&host_);
  return contexts_.back().get();
}

void FiberRunner::switch_context(Fiber *to) {
  resume_ = to;
  to->resume();
}

std::string FiberRunner::where() const {
  std::string s;
  switch (wait_) {
    case WaitKind::Running: s = "running"; break;
    case WaitKind::Wfi: s = "waiting in __WFI"; break;
    case WaitKind::Idle: s = "idle (no task ready)"; break;
    case WaitKind::Poll: {
      s = "polling ";
      const Peripheral *p = chip_.bus().find(wait_addr_);
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%08X", wait_addr_);
      if (p != nullptr) {
        const char *r = p->reg_name(wait_addr_ - p->base(), false);
        s += std::string(p->block_name(wait_addr_ - p->base())) + "." + (r != nullptr ? r : "?") + " (" + buf + ")";
      } else {
        s += buf;
      }
      break;
    }
  }
  if (wait_ != WaitKind::Running) s += " since " + format_time(wait_since_);
  if (chip_.events().empty() && wait_ != WaitKind::Running) s += "; no device event is pending, so it can never end";
  return s;
}

}  // namespace vaivel::sim
