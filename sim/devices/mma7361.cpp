// SPDX-License-Identifier: MIT
#include "mma7361.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "adc.h"
#include "chip.h"
#include "gpio.h"

namespace vaivel::sim {

Acceleration Acceleration::tilted(double about_x_deg, double about_y_deg) {
  const double a = about_x_deg * std::numbers::pi / 180.0;
  const double b = about_y_deg * std::numbers::pi / 180.0;
  return {std::sin(b), -std::cos(b) * std::sin(a), std::cos(b) * std::cos(a)};
}

Mma7361::Mma7361(Chip &chip, std::uint64_t seed, double noise_rms_v)
    : chip_(chip), noise_rms_v_(noise_rms_v), rng_state_(seed) {
  keys_.push_back({0, Acceleration::rest(), false});
  const int channels[3] = {kChannelX, kChannelY, kChannelZ};
  for (int axis = 0; axis < 3; ++axis) {
    chip_.adc().set_input(channels[axis], [this, axis](Time t) { return output(axis, t); });
  }
}

Mma7361::~Mma7361() {
  chip_.adc().set_input(kChannelX, {});
  chip_.adc().set_input(kChannelY, {});
  chip_.adc().set_input(kChannelZ, {});
}

void Mma7361::add_key(Key k) {
  if (k.t < chip_.now()) throw std::invalid_argument("MMA7361: a stimulus cannot start in the past");
  // Keys wholly in the past are of no more use: only the last one at or
  // before now still says what the output is (and where a ramp starts), so
  // a long run with many stimuli keeps a few keys, not all of them.
  const Time now = chip_.now();
  std::size_t current = 0;
  while (current + 1 < keys_.size() && keys_[current + 1].t <= now) ++current;
  keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(current));
  // A command replaces whatever was planned from its own time on; the key at
  // time 0 only changes its value.
  while (keys_.size() > 1 && keys_.back().t >= k.t) keys_.pop_back();
  if (keys_.back().t >= k.t) {
    keys_.back().a = k.a;
    return;
  }
  keys_.push_back(k);
}

void Mma7361::set(Acceleration a) { hold(chip_.now(), a); }

void Mma7361::hold(Time at, Acceleration a) { add_key({at, a, false}); }

void Mma7361::ramp(Time from, Time to, Acceleration target) {
  if (to < from) throw std::invalid_argument("MMA7361: a ramp must end after it starts");
  const Acceleration start = acceleration_at(from);
  add_key({from, start, false});
  if (to == from) {
    add_key({to, target, false});
  } else {
    add_key({to, target, true});
  }
}

Acceleration Mma7361::acceleration_at(Time t) const {
  // The last key at or before t, and the one after it.
  auto next = std::upper_bound(keys_.begin(), keys_.end(), t, [](Time v, const Key &k) { return v < k.t; });
  // Before the oldest key kept: its value (nothing older is known).
  if (next == keys_.begin()) return keys_.front().a;
  const Key &cur = *(next - 1);
  if (next == keys_.end() || !next->ramp_to) return cur.a;
  const double f = static_cast<double>(t - cur.t) / static_cast<double>(next->t - cur.t);
  return {cur.a.x + (next->a.x - cur.a.x) * f, cur.a.y + (next->a.y - cur.a.y) * f,
          cur.a.z + (next->a.z - cur.a.z) * f};
}

bool Mma7361::high_range() const {
  // Model choice: with P0.18 not driven as an output the part sees g-select
  // low (its internal pull-down), the +-1.5 g range.
  const Gpio &g = chip_.gpio0();
  return g.is_output(kGSelectPin) && g.level(kGSelectPin);
}

double Mma7361::signal(int axis, Time t) const {
  const Acceleration a = acceleration_at(t);
  const double g = axis == 0 ? a.x : axis == 1 ? a.y : a.z;
  return kZeroGV + g * sensitivity();
}

double Mma7361::ideal_output(int axis, Time t) const { return std::clamp(signal(axis, t), 0.0, kSupplyV); }

double Mma7361::output(int axis, Time t) {
  ++samples_;
  double v = signal(axis, t);
  if (noise_rms_v_ > 0) v += noise_rms_v_ * gaussian();
  // Model choice: the noise rides on the signal and the output stage clips
  // the sum at the rails.
  v = std::clamp(v, 0.0, kSupplyV);
  if (sample_observer_) sample_observer_(axis, t, v);
  return v;
}

// splitmix64: small, fast, and the same sequence on every host.
std::uint64_t Mma7361::next_random() {
  std::uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A standard normal deviate (Marsaglia's polar method, one of the pair used).
double Mma7361::gaussian() {
  for (;;) {
    const double u = 2.0 * static_cast<double>(next_random() >> 11) * 0x1.0p-53 - 1.0;
    const double v = 2.0 * static_cast<double>(next_random() >> 11) * 0x1.0p-53 - 1.0;
    const double s = u * u + v * v;
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
  }
}

}  // namespace vaivel::sim
