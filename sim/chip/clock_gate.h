// A block's place on the clock tree: whether PCONP powers it, and the
// changes of its clocks and power told to its model.
//
// One rule for every gated model (UART, ADC, GPIO): while its PCONP bit is
// clear the block has no clock, so its registers keep their values but read
// as 0 and writes to them are lost. An access to a register the block does
// not model still stops the run: the model decides that first and asks the
// gate only about registers it has.
#pragma once

#include <cstdint>
#include <functional>

#include "peripheral.h"
#include "sc.h"

namespace vaivel::sim {

class ClockGate {
 public:
  // Told after every change of the core or peripheral clocks or of PCONP;
  // `power_edge` when this block's power went on or off with it.
  using Listener = std::function<void(bool power_edge)>;

  ClockGate(SystemControl &sc, const Block &block, Listener on_change = {})
      : sc_(sc), mask_(block.pconp_mask()), was_powered_(powered()), on_change_(std::move(on_change)) {
    if (on_change_) {
      sc_.on_clock_change([this] {
        const bool p = powered();
        const bool edge = p != was_powered_;
        was_powered_ = p;
        on_change_(edge);
      });
    }
  }
  ClockGate(const ClockGate &) = delete;
  ClockGate &operator=(const ClockGate &) = delete;

  // A block without a power bit is always powered.
  bool powered() const { return mask_ == 0 || sc_.powered(mask_); }

  // A read of a modelled register: true when it reaches the registers;
  // false when the block is unpowered, `value` then 0.
  bool read_passes(std::uint32_t &value) const {
    if (powered()) return true;
    value = 0;
    return false;
  }
  // A write of a modelled register: false when it is lost.
  bool write_passes() const { return powered(); }

 private:
  SystemControl &sc_;
  std::uint32_t mask_;
  bool was_powered_;
  Listener on_change_;
};

}  // namespace vaivel::sim
