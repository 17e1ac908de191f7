// SPDX-License-Identifier: MIT
#include "led_panel.h"

#include <algorithm>
#include <stdexcept>

#include "chip.h"
#include "gpio.h"

namespace vaivel::sim {

// The history is never empty once the constructor has run, since a Window keeps at least one
// entry; the calls to back() rely on this.
struct LedPanel::State {
  Window<Change> history{kHistoryKept};
  std::vector<std::function<void(const Change &)>> observers;
};

namespace {
// Reads all four pins afresh: P0.6 and P0.8 high with the others low give "1010".
std::string pattern_of(const Gpio &g) {
  std::string p(LedPanel::kLeds, '0');
  for (int i = 0; i < LedPanel::kLeds; ++i) {
    if (g.level(LedPanel::kFirstPin + static_cast<unsigned>(i))) p[static_cast<std::size_t>(i)] = '1';
  }
  return p;
}
}  // namespace

LedPanel::LedPanel(Chip &chip) : chip_(chip), state_(std::make_shared<State>()) {
  Gpio &g = chip_.gpio0();
  // Pulled low before the first pattern is read and before observing starts, so attachment itself
  // is not recorded as a change.
  for (int i = 0; i < kLeds; ++i) g.drive(kFirstPin + static_cast<unsigned>(i), false);
  state_->history.push_back({chip_.now(), pattern_of(g)});
  // The GPIO model keeps its observers for good; the panel's state is held
  // weakly so that an observer left behind by a destroyed panel does nothing.
  std::weak_ptr<State> weak = state_;
  // The observer captures the chip, not the panel, because it can be called after the panel is
  // gone.
  Chip *c = &chip_;
  g.observe([weak, c](const PinChange &pc) {
    if (pc.pin < kFirstPin || pc.pin >= kFirstPin + kLeds) return;
    const std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::string p = pattern_of(c->gpio0());
    if (p == s->history.back().pattern) return;
    s->history.push_back({pc.t, std::move(p)});
    for (auto &o : s->observers) o(s->history.back());
  });
}

LedPanel::~LedPanel() {
  // Dropped before the pins are released, so that level changes caused by the release find no
  // state and reach no observer.
  state_.reset();
  Gpio &g = chip_.gpio0();
  for (int i = 0; i < kLeds; ++i) g.release(kFirstPin + static_cast<unsigned>(i));
}

const std::string &LedPanel::pattern() const { return state_->history.back().pattern; }

Time LedPanel::since() const { return state_->history.back().t; }

bool LedPanel::lit(int led) const {
  if (led < 1 || led > kLeds) throw std::out_of_range("LED number 1..4");
  return pattern()[static_cast<std::size_t>(led - 1)] == '1';
}

const LedPanel::Change &LedPanel::at(Time t) const {
  const auto &h = state_->history;
  // Finds the first change later than t; the one before it was showing. With changes at 0, 100 and
  // 250, both t = 100 and t = 249 give the one at 100, and of several at the same time the last
  // wins.
  auto it = std::upper_bound(h.begin(), h.end(), t, [](Time v, const Change &c) { return v < c.t; });
  if (it == h.begin()) {
    throw std::out_of_range(h.dropped() == 0 ? "LED panel: no pattern before it was attached"
                                             : "LED panel: that time is before the oldest change kept");
  }
  return *(it - 1);
}

const Window<LedPanel::Change> &LedPanel::history() const { return state_->history; }

void LedPanel::keep(std::size_t n) { state_->history.set_capacity(n); }

void LedPanel::on_change(std::function<void(const Change &)> cb) { state_->observers.push_back(std::move(cb)); }

}  // namespace vaivel::sim
