// SPDX-License-Identifier: MIT
// The image core's side of a debugger (core.h, CoreDebugger): breakpoints
// and single steps as engine code hooks, stops between instructions, and
// register and memory access while stopped.
//
// A breakpoint is a code hook on its one address; a step is a code hook on
// every address of flash for as long as it lasts. Either stops the engine
// before the instruction at the hook's address runs, which may be inside a
// translated block. The block's bookkeeping is left as it stands: when the
// engine resumes there, the rest of the block is not a block of its own
// (no events fired, no exception taken, nothing charged at its start); the
// whole block is charged at its end as it would have been. So a debugged
// run is cycle for cycle the run without a debugger.
#include <algorithm>
#include <map>

#include "core.h"
#include "memory_map.h"

namespace vaivel::image {

struct ImageCore::DebugState {
  CoreDebugger *debugger = nullptr;
  bool fast_path_before = true;
  bool skip_counted_before = true;
  std::map<std::uint32_t, uc_hook> breakpoints;
  uc_hook step_hook = 0;
  bool stepping = false;
  bool step_started = false;     // the step's own instruction has been reached
  std::uint32_t step_from = 0;
  // Resuming at a breakpoint's address runs its instruction (the debugger
  // stopped there already).
  std::uint32_t resume_at = 0;
  bool resume_armed = false;
  std::uint32_t stop_at = 0;
  DebugStop why = DebugStop::Breakpoint;
  // Where the engine resumes inside the block it was stopped in.
  std::uint32_t continue_at = 0;
  bool continuing = false;
};

void ImageCore::DebugStateDeleter::operator()(DebugState *d) const { delete d; }

namespace {

// Hooks only catch code translated after they are set.
void retranslate(uc_engine *uc, std::uint32_t from, std::uint32_t to) { uc_ctl_remove_cache(uc, from, to); }

}  // namespace

void ImageCore::attach_debugger(CoreDebugger *d) {
  if (!debug_) {
    if (d == nullptr) return;
    debug_.reset(new DebugState);
  }
  if (d != nullptr) {
    if (debug_->debugger == nullptr) {
      debug_->fast_path_before = fast_path_;
      debug_->skip_counted_before = skip_counted_;
    }
    debug_->debugger = d;
    // The core's executor runs blocks, and counted loops are jumped, without
    // the engine's hooks: a breakpoint or a step there would be missed. The
    // registers go back to the engine if the executor holds them.
    set_fast_path(false);
    skip_counted_ = false;
    return;
  }
  if (debug_->debugger == nullptr) return;
  // Detached: no breakpoint or step is left. The state stays, for a block
  // the last stop cut to run on as one.
  for (auto &[addr, h] : debug_->breakpoints) uc_hook_del(uc_, h);
  debug_->breakpoints.clear();
  if (debug_->stepping) uc_hook_del(uc_, debug_->step_hook);
  debug_->stepping = false;
  retranslate(uc_, kFlash.base, kFlash.base + kFlash.size);
  set_fast_path(debug_->fast_path_before);
  skip_counted_ = debug_->skip_counted_before;
  debug_->debugger = nullptr;
}

void ImageCore::set_breakpoint(std::uint32_t addr, bool on) {
  if (!debug_ || debug_->debugger == nullptr) return;
  addr &= ~1u;
  auto it = debug_->breakpoints.find(addr);
  if (on == (it != debug_->breakpoints.end())) return;
  if (on) {
    uc_hook h = 0;
    uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&ImageCore::debug_code_hook), this, addr, addr);
    debug_->breakpoints[addr] = h;
  } else {
    uc_hook_del(uc_, it->second);
    debug_->breakpoints.erase(it);
  }
  retranslate(uc_, addr, addr + 2);
}

void ImageCore::step_once() {
  if (!debug_ || debug_->debugger == nullptr || debug_->stepping) return;
  uc_hook_add(uc_, &debug_->step_hook, UC_HOOK_CODE, reinterpret_cast<void *>(&ImageCore::debug_code_hook), this,
              kFlash.base, kFlash.base + kFlash.size - 1);
  retranslate(uc_, kFlash.base, kFlash.base + kFlash.size);
  debug_->stepping = true;
  debug_->step_started = false;
  debug_->step_from = pc_;
}

void ImageCore::debug_code_hook(uc_engine *, std::uint64_t addr, std::uint32_t, void *self) {
  static_cast<ImageCore *>(self)->debug_on_code(static_cast<std::uint32_t>(addr));
}

void ImageCore::debug_on_code(std::uint32_t addr) {
  DebugState *d = debug_.get();
  if (d == nullptr || d->debugger == nullptr || halted_ || stop_ != Stop::None) return;
  if (d->stepping) {
    // The first instruction reached is the step's own, unless an exception
    // came first: then the step ends at the handler's first instruction.
    if (!d->step_started && addr == d->step_from) {
      d->step_started = true;
      d->resume_armed = false;
      return;
    }
    d->why = DebugStop::Step;
  } else {
    if (d->resume_armed && addr == d->resume_at) {
      d->resume_armed = false;
      return;
    }
    if (d->breakpoints.count(addr) == 0) return;
    d->why = DebugStop::Breakpoint;
  }
  d->resume_armed = false;
  d->stop_at = addr;
  stop(Stop::Debug);
}

void ImageCore::debug_stopped() {
  DebugState *d = debug_.get();
  const std::uint32_t at = d->stop_at;
  // Nothing is charged: the block the stop fell in (current_) stays the
  // block running, and resumes at `at`.
  d->continuing = current_ != nullptr && current_->start <= at && at < current_->start + current_->size;
  d->continue_at = at;
  pc_ = at;
  reg_write(UC_ARM_REG_PC, pc_ | 1u);
  debug_stop_now(d->why);
}

bool ImageCore::debug_resumes(std::uint32_t addr) {
  DebugState *d = debug_.get();
  if (!d->continuing) return false;
  d->continuing = false;
  // Elsewhere (the debugger moved PC): the cut block ended there.
  return addr == d->continue_at;
}

void ImageCore::debug_on_run() {
  if (debug_->debugger != nullptr) debug_->debugger->on_run(*this);
}

void ImageCore::debug_stop_now(DebugStop why) {
  DebugState *d = debug_.get();
  if (d == nullptr || d->debugger == nullptr) return;
  if (d->stepping) {
    uc_hook_del(uc_, d->step_hook);
    d->stepping = false;
    retranslate(uc_, kFlash.base, kFlash.base + kFlash.size);
  }
  sync_chip_time();
  d->debugger->on_stop(*this, why);
  // The debugger may have detached or moved PC.
  d->resume_at = pc_;
  d->resume_armed = d->breakpoints.count(pc_) > 0;
}

bool ImageCore::debug_holds(const BlockInfo &b) const {
  if (debug_->stepping) return true;
  if (debug_->breakpoints.empty()) return false;
  auto it = debug_->breakpoints.lower_bound(b.start);
  return it != debug_->breakpoints.end() && it->first < b.start + b.size;
}

void ImageCore::write_reg(int uc_reg, std::uint32_t v) {
  if (uc_reg == UC_ARM_REG_PC) {
    pc_ = v & ~1u;
    v = pc_ | 1u;
  }
  reg_write(uc_reg, v);
}

bool ImageCore::debug_read(std::uint32_t addr, std::uint8_t *out, std::size_t len) const {
  if (read_memory(addr, out, len)) return true;
  // Peripheral registers: what each holds, read without what a read does
  // (a UART's received byte stays), a word at a time.
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    std::uint32_t w = 0;
    if (!chip_.bus().peek(a & ~3u, w)) return false;
    out[i] = static_cast<std::uint8_t>(w >> (8 * (a & 3u)));
  }
  return true;
}

bool ImageCore::debug_write(std::uint32_t addr, const std::uint8_t *data, std::size_t len) {
  return write_ram(addr, data, len);
}

}  // namespace vaivel::image
