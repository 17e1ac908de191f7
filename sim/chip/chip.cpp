#include "chip.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "adc.h"
#include "gpio.h"
#include "nvic.h"
#include "sim_reg.h"
#include "pincon.h"
#include "sc.h"
#include "uart.h"

extern "C" {
std::uint64_t vaivel_sim_now_ns = 0;
std::uint64_t vaivel_sim_deadline_ns = 0;
}

namespace vaivel::sim {

// The firmware's inline __NOP and the chip's own spin cost are one figure.
static_assert(kNopNs == VAIVEL_SIM_NOP_NS, "__NOP and kNopNs charge the same time");

namespace {
// Lives for the whole process (a frozen firmware's stacks refer into it up to
// the end); only reset() replaces it.
Chip *g_chip = nullptr;
// Host stack of every firmware context: room for the host C library and,
// under the sanitizers, their larger frames.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kContextStack = 1024 * 1024;
#else
constexpr std::size_t kContextStack = 256 * 1024;
#endif
}  // namespace

Chip &Chip::get() {
  if (g_chip == nullptr) {
    g_chip = new Chip();
    g_chip->nvic_ = std::make_unique<Nvic>(*g_chip);
    g_chip->sc_ = std::make_unique<SystemControl>(*g_chip);
    g_chip->pincon_ = std::make_unique<PinConnect>();
    g_chip->gpio0_ = std::make_unique<Gpio>(*g_chip);
    for (int n = 0; n < 4; ++n) g_chip->uart_[n] = std::make_unique<Uart>(*g_chip, n);
    g_chip->adc_ = std::make_unique<Adc>(*g_chip);
    Chip &c = *g_chip;
    c.pincon_->on_change([&c] {
      c.gpio0_->refresh();
      for (auto &u : c.uart_) u->pins_changed();
      c.adc_->pins_changed();
    });
    c.bus_.attach(c.nvic_.get());
    c.bus_.attach(c.sc_.get());
    c.bus_.attach(c.pincon_.get());
    c.bus_.attach(c.gpio0_.get());
    for (auto &u : c.uart_) c.bus_.attach(u.get());
    c.bus_.attach(c.adc_.get());
  }
  return *g_chip;
}

void Chip::reset() {
  // Models unregister their timers as they go; the queue goes last.
  if (g_chip) {
    g_chip->adc_.reset();
    for (auto &u : g_chip->uart_) u.reset();
    g_chip->gpio0_.reset();
    g_chip->pincon_.reset();
    g_chip->sc_.reset();
    g_chip->nvic_.reset();
    delete g_chip;
    g_chip = nullptr;
  }
  vaivel_sim_now_ns = 0;
  vaivel_sim_deadline_ns = 0;
  get();
}

Chip::Chip() = default;
Chip::~Chip() = default;

void Chip::start(std::function<void()> entry) {
  main_ = std::make_unique<Fiber>(std::move(entry), kContextStack);
  main_->set_exit_target(&host_);
  resume_ = main_.get();
}

RunResult Chip::run_code(std::function<void()> code, Time limit) {
  start(std::move(code));
  return run_until(now() + limit);
}

RunResult Chip::run_until(Time t) {
  RunResult r{StopReason::TimeLimit, now(), {}};
  if (halted_) {
    r.reason = StopReason::Halted;
    r.where = halt_message_;
    return r;
  }
  if (resume_ == nullptr || resume_->finished()) {
    // Nothing runs: time passes for the devices alone.
    while (events_.next_time() <= t) {
      vaivel_sim_now_ns = std::max(now(), events_.next_time());
      events_.fire_due(now());
    }
    if (now() < t) vaivel_sim_now_ns = t;
    r.reason = resume_ != nullptr ? StopReason::FirmwareReturned : StopReason::TimeLimit;
    r.time = now();
    r.where = resume_ != nullptr ? "the firmware's entry returned" : "no firmware started";
    return r;
  }
  stop_at_ = t;
  in_run_ = true;
  reschedule();
  resume_->resume();
  in_run_ = false;
  r.time = now();
  if (halted_) {
    r.reason = StopReason::Halted;
    r.where = halt_message_;
  } else if (resume_->finished()) {
    r.reason = StopReason::FirmwareReturned;
    r.where = "the firmware's entry returned";
  } else {
    r.where = where();
  }
  return r;
}

void Chip::reschedule() {
  Time d = std::min(events_.next_time(), stop_at_);
  if (nvic_ && nvic_->takable() >= 0) d = 0;
  vaivel_sim_deadline_ns = d;
}

void Chip::service() {
  for (;;) {
    if (events_.fire_due(now())) ++activity_;
    if (nvic_->takable() >= 0) {
      ++activity_;
      nvic_->take_one();
      continue;
    }
    break;
  }
  if (in_run_ && now() >= stop_at_) {
    yield_to_host();
    // Continued by a later run: anything may have been injected meanwhile.
    service();
    return;
  }
  reschedule();
}

void Chip::yield_to_host() {
  resume_ = Fiber::current();
  host_.resume();
}

void Chip::sleep_until_event(WaitKind kind, std::uint32_t addr) {
  if (nvic_->takable() >= 0) {
    service();
    return;
  }
  if (wait_ != kind || wait_addr_ != addr) {
    wait_ = kind;
    wait_addr_ = addr;
    wait_since_ = now();
  }
  const Time next = events_.next_time();
  const Time target = std::min(next, stop_at_);
  if (target > now()) vaivel_sim_now_ns = target;
  service();
  wait_ = WaitKind::Running;
}

void Chip::wfi() {
  advance(kNopNs);
  sleep_until_event(WaitKind::Wfi, 0);
}

void Chip::idle() { sleep_until_event(WaitKind::Idle, 0); }

void Chip::stall_on_poll(std::uint32_t addr) { sleep_until_event(WaitKind::Poll, addr); }

void Chip::halt(const char *fmt, ...) {
  char why[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  halted_ = true;
  halt_message_ = format_time(now()) + ": " + why;
  if (Fiber::current() == &host_) throw std::runtime_error(halt_message_);
  resume_ = Fiber::current();
  host_.resume();
  // A halted chip is never resumed.
  std::abort();
}

Fiber *Chip::new_context(std::function<void()> body) {
  contexts_.push_back(std::make_unique<Fiber>(std::move(body), kContextStack));
  contexts_.back()->set_exit_target(&host_);
  return contexts_.back().get();
}

void Chip::switch_context(Fiber *to) {
  resume_ = to;
  to->resume();
}

std::string Chip::where() const {
  std::string s;
  switch (wait_) {
    case WaitKind::Running: s = "running"; break;
    case WaitKind::Wfi: s = "waiting in __WFI"; break;
    case WaitKind::Idle: s = "idle (no task ready)"; break;
    case WaitKind::Poll: {
      s = "polling ";
      const Peripheral *p = bus_.find(wait_addr_);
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
  if (events_.empty() && wait_ != WaitKind::Running) s += "; no device event is pending, so it can never end";
  return s;
}

}  // namespace vaivel::sim

// ---- The firmware-facing entry points of the register interface ----

using vaivel::sim::Bus;
using vaivel::sim::chip;

extern "C" {

void vaivel_sim_service(void) { chip().service(); }

std::uint32_t vaivel_sim_read(const volatile void *host, unsigned size) {
  return chip().bus().read(Bus::chip_address(host), size);
}

void vaivel_sim_write(volatile void *host, std::uint32_t value, unsigned size) {
  chip().bus().write(Bus::chip_address(host), value, size);
}

void vaivel_sim_wfi(void) { chip().wfi(); }

void vaivel_sim_set_primask(std::uint32_t value) {
  // cpsie/cpsid: an interrupt unmasked here is taken right after the instruction.
  chip().nvic().set_primask(value);
  chip().advance(vaivel::sim::kCoreInstrNs);
}

void vaivel_sim_set_basepri(std::uint32_t value) {
  chip().nvic().set_basepri(value);
  chip().advance(vaivel::sim::kCoreInstrNs);
}

std::uint32_t vaivel_sim_get_basepri(void) { return chip().nvic().basepri(); }
}
