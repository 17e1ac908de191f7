// SPDX-License-Identifier: MIT
#include "chip.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "adc.h"
#include "blocks.h"
#include "fiber_runner.h"
#include "gpio.h"
#include "nvic.h"
#include "sim_reg.h"
#include "pincon.h"
#include "sc.h"
#include "systick.h"
#include "uart.h"

extern "C" {
// Virtual time and the next time at which Chip::advance() calls the executor's service(). While
// the deadline is 0, any advance() reaches it.
std::uint64_t vaivel_sim_now_ns = 0;
std::uint64_t vaivel_sim_deadline_ns = 0;
}

namespace vaivel::sim {

// The firmware's inline __NOP and the chip's own spin cost are one figure.
static_assert(kNopNs == VAIVEL_SIM_NOP_NS, "__NOP and kNopNs charge the same time");

Chip *Chip::instance_ = nullptr;

Chip &Chip::make() {
  instance_ = new Chip();
  // The pointer is set before the models are built, so code that calls Chip::get() during build()
  // finds this chip instead of making a second one.
  instance_->build();
  return *instance_;
}

void Chip::reset() {
  if (instance_) {
    delete instance_;
    instance_ = nullptr;
  }
  // The clock goes back to 0 after the old chip is gone and before get() builds the next, so new
  // models start at time 0. References to the old chip or its models are dangling by now.
  vaivel_sim_now_ns = 0;
  vaivel_sim_deadline_ns = 0;
  get();
}

// One model per row of the block table, in the table's order.
void Chip::build() {
#define VAIVEL_BUILD_BLOCK(name, base, size, page, exc, pconp, vector, model, instance) \
  place(std::make_unique<model>(*this, block(BlockId::name)));
  VAIVEL_SIM_BLOCKS(VAIVEL_BUILD_BLOCK)
#undef VAIVEL_BUILD_BLOCK
}

// Needs the concrete model type: keep() is chosen by overload, which a Peripheral pointer could
// not do. The raw pointers handed out stay valid after the move, since only ownership moves.
template <class Model>
void Chip::place(std::unique_ptr<Model> m) {
  keep(m.get());
  bus_.attach(m.get());
  models_.push_back(std::move(m));
}

void Chip::keep(SystemControl *m) { sc_ = m; }
void Chip::keep(Nvic *m) { nvic_ = m; }
void Chip::keep(PinConnect *m) { pincon_ = m; }
void Chip::keep(Gpio *m) { gpio0_ = m; }
// The block's instance number indexes uart_ directly, so it must be 0 to 3.
void Chip::keep(Uart *m) { uart_[m->block().instance] = m; }
void Chip::keep(Adc *m) { adc_ = m; }
void Chip::keep(SysTickTimer *m) { systick_ = m; }

void Chip::pins_changed() {
  for (auto &m : models_) m->pins_changed();
}

Chip::Chip() {
  auto runner = std::make_unique<FiberRunner>(*this);
  // A borrowed view of the executor, taken before ownership moves to executor_.
  fibers_ = runner.get();
  executor_ = std::move(runner);
  bus_access_ns_ = executor_->bus_access_ns();
}
Chip::~Chip() {
  // Models go in the reverse of their construction, each cancelling its
  // alarms; the event queue goes last.
  while (!models_.empty()) models_.pop_back();
}

void Chip::set_executor(std::unique_ptr<Executor> executor) {
  executor_ = std::move(executor);
  // Null for an executor of another kind, which is how fibers() knows to halt.
  fibers_ = dynamic_cast<FiberRunner *>(executor_.get());
  bus_access_ns_ = executor_->bus_access_ns();
  // Alarms may have been armed under the previous executor, so the new one has to work out its
  // deadline afresh.
  executor_->reschedule();
}

FiberRunner &Chip::fibers() {
  if (fibers_ == nullptr) halt("host firmware entry point called while a core runs the firmware");
  return *fibers_;
}

void Chip::start(std::function<void()> entry) { fibers().start(std::move(entry)); }

RunResult Chip::run_code(std::function<void()> code, Time limit) {
  start(std::move(code));
  // The limit counts from now: code started at 5 ms with a limit of 2 ms stops at 7 ms at the
  // latest.
  return run_until(now() + limit);
}

Fiber *Chip::new_context(std::function<void()> body) { return fibers().new_context(std::move(body)); }

void Chip::switch_context(Fiber *to) {
  if (switch_observer_) switch_observer_(to);
  fibers().switch_context(to);
}

void Chip::halt(const char *fmt, ...) {
  char why[256];
  va_list ap;
  va_start(ap, fmt);
  // A message longer than 255 characters is cut to fit.
  std::vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  halted_ = true;
  halt_message_ = format_time(now()) + ": " + why;
  // Comes last because the fiber runner does not return from it: the flag and message must already
  // be stored, and the temporary strings destroyed.
  executor_->halt();
}

}  // namespace vaivel::sim

// ---- The firmware-facing entry points of the register interface ----

using vaivel::sim::Bus;
using vaivel::sim::chip;

extern "C" {

void vaivel_sim_service(void) { chip().service(); }

std::uint32_t vaivel_sim_read(const volatile void *host, unsigned size) {
  return chip().bus().read_in(Bus::page_of_host(host), Bus::chip_address(host), size);
}

void vaivel_sim_write(volatile void *host, std::uint32_t value, unsigned size) {
  chip().bus().write_in(Bus::page_of_host(host), Bus::chip_address(host), value, size);
}

void vaivel_sim_wfi(void) { chip().wfi(); }

void vaivel_sim_set_primask(std::uint32_t value) {
  // cpsie/cpsid: an interrupt unmasked here is taken right after the instruction.
  chip().nvic().set_primask(value);
  chip().advance(vaivel::sim::kCoreInstrNs);
}

void vaivel_sim_set_basepri(std::uint32_t value) {
  // The mask changes before time is charged, so a service() reached from advance() already works
  // with the new level.
  chip().nvic().set_basepri(value);
  chip().advance(vaivel::sim::kCoreInstrNs);
}

std::uint32_t vaivel_sim_get_basepri(void) { return chip().nvic().basepri(); }
}
