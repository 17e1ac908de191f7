// SPDX-License-Identifier: MIT
// The node's four LEDs, LED1..LED4 on P0.6..P0.9, lit while their pin is
// high.
//
// Interface: watches the levels of P0.6..P0.9 (GPIO port 0) and reports every
// change of the four-LED pattern with its virtual time (the latest are kept). A pattern is four
// '0'/'1' characters, LED1 first: "1000" is LED1 alone.
//
// Model choice: each LED and its series resistor to ground hold their pin low
// while nothing drives it (the pin's weak pull-up cannot light the LED), so a
// pin that is not a GPIO output reads low and its LED is dark.
//
// A device lives within one chip's lifetime: destroy it before Chip::reset().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peripheral.h"
#include "window.h"

namespace vaivel::sim {

class Chip;

class LedPanel {
 public:
  static constexpr unsigned kFirstPin = 6;  // LED1 on P0.6
  static constexpr int kLeds = 4;

  struct Change {
    Time t;
    std::string pattern;
  };

  explicit LedPanel(Chip &chip);
  ~LedPanel();
  LedPanel(const LedPanel &) = delete;
  LedPanel &operator=(const LedPanel &) = delete;

  // The pattern shown now, and since when.
  const std::string &pattern() const;
  Time since() const;
  // Whether LED n (1..4) is lit now.
  bool lit(int led) const;
  // The pattern shown at time `t`, within the kept history (not before the
  // panel was attached, nor before the oldest change kept).
  const Change &at(Time t) const;
  // The latest patterns shown (by default the last kHistoryKept), oldest
  // first; until that many changes the first is the one at attachment.
  // Every change goes to the on_change() observers as it happens.
  static constexpr std::size_t kHistoryKept = 4096;
  const Window<Change> &history() const;
  // Keeps the last `n` patterns instead (at least the one shown now).
  void keep(std::size_t n);
  // Called on every change of pattern, for traces.
  void on_change(std::function<void(const Change &)> cb);

 private:
  struct State;
  Chip &chip_;
  std::shared_ptr<State> state_;  // shared with the pin observer, which outlives the panel
};

}  // namespace vaivel::sim
