#include "chip.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "adc.h"
#include "fiber_runner.h"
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

Chip::Chip() {
  auto runner = std::make_unique<FiberRunner>(*this);
  fibers_ = runner.get();
  executor_ = std::move(runner);
  bus_access_ns_ = executor_->bus_access_ns();
}
Chip::~Chip() = default;

void Chip::set_executor(std::unique_ptr<Executor> executor) {
  executor_ = std::move(executor);
  fibers_ = dynamic_cast<FiberRunner *>(executor_.get());
  bus_access_ns_ = executor_->bus_access_ns();
  executor_->reschedule();
}

FiberRunner &Chip::fibers() {
  if (fibers_ == nullptr) halt("host firmware entry point called while a core runs the firmware");
  return *fibers_;
}

void Chip::start(std::function<void()> entry) { fibers().start(std::move(entry)); }

RunResult Chip::run_code(std::function<void()> code, Time limit) {
  start(std::move(code));
  return run_until(now() + limit);
}

Fiber *Chip::new_context(std::function<void()> body) { return fibers().new_context(std::move(body)); }

void Chip::switch_context(Fiber *to) { fibers().switch_context(to); }

void Chip::halt(const char *fmt, ...) {
  char why[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  halted_ = true;
  halt_message_ = format_time(now()) + ": " + why;
  executor_->halt();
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
