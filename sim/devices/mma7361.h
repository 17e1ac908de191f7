// SPDX-License-Identifier: MIT
// MMA7361 three-axis analog accelerometer, as wired on the node.
//
// Interface: outputs X, Y, Z on ADC inputs AD0.0, AD0.1, AD0.2 (P0.23..P0.25);
// g-select input from P0.18 (low: +-1.5 g at 800 mV/g, high: +-6 g at
// 206 mV/g). Supply 3.3 V, zero-g output 1.65 V on every axis.
//
// The stimulus is the acceleration along each axis, in g, as a function of
// virtual time: set now, held from a given time, or ramped linearly between
// two times. At rest the part lies flat, face up: (0, 0, +1 g).
//
// Each output, at the converter's sampling instant, is
//   1.65 V + a x sensitivity + noise, clamped to the rails 0..3.3 V,
// the noise Gaussian from a seeded generator of its own.
// Model choices: the board keeps the part awake (sleep input high), and the
// output follows the stimulus at once, without the part's low-pass of a
// few hundred hertz: stimuli are steps and ramps far slower than it, and
// the node samples far more slowly still.
//
// A device lives within one chip's lifetime: destroy it before Chip::reset().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace vaivel::sim {

class Chip;

// Acceleration along the sensor's axes, in g.
struct Acceleration {
  double x = 0, y = 0, z = 0;
  bool operator==(const Acceleration &) const = default;

  // Lying flat, face up.
  static constexpr Acceleration rest() { return {0, 0, 1}; }
  // The rest position tilted by `about_y_deg` about the Y axis (X takes
  // sin of the angle), then by `about_x_deg` about the X axis.
  static Acceleration tilted(double about_x_deg, double about_y_deg);
};

class Mma7361 {
 public:
  static constexpr double kSupplyV = 3.3;
  static constexpr double kZeroGV = 1.65;
  static constexpr double kSensLowVPerG = 0.800;   // g-select low
  static constexpr double kSensHighVPerG = 0.206;  // g-select high
  static constexpr double kDefaultNoiseRmsV = 0.003;
  static constexpr unsigned kGSelectPin = 18;      // P0.18
  static constexpr int kChannelX = 0;              // AD0.0..AD0.2
  static constexpr int kChannelY = 1;
  static constexpr int kChannelZ = 2;

  // Attaches the outputs to the chip's ADC. `noise_rms_v` 0 gives exact,
  // noise-free outputs.
  Mma7361(Chip &chip, std::uint64_t seed, double noise_rms_v = kDefaultNoiseRmsV);
  ~Mma7361();
  Mma7361(const Mma7361 &) = delete;
  Mma7361 &operator=(const Mma7361 &) = delete;

  // The acceleration from now on. A command replaces whatever was planned
  // from its own time on.
  void set(Acceleration a);
  // The acceleration from time `at` on (at >= now).
  void hold(Time at, Acceleration a);
  // From `from` to `to`, linearly from the acceleration in force at `from`
  // to `target`, which then holds.
  void ramp(Time from, Time to, Acceleration target);

  // The acceleration the part feels at time `t`: any time from the latest
  // stimulus already in force on (what came before it is no longer kept).
  Acceleration acceleration_at(Time t) const;
  // Whether the part sees g-select high (+-6 g) now.
  bool high_range() const;
  double sensitivity() const { return high_range() ? kSensHighVPerG : kSensLowVPerG; }
  // Output voltage of `axis` (0 X, 1 Y, 2 Z) at `t` without noise.
  double ideal_output(int axis, Time t) const;

  std::uint64_t samples() const { return samples_; }
  // Called with each output the converter samples (axis, time, volts), for
  // waveform views. One observer; an empty function removes it.
  void on_sample(std::function<void(int, Time, double)> cb) { sample_observer_ = std::move(cb); }

 private:
  struct Key {
    Time t;
    Acceleration a;
    bool ramp_to;  // reached linearly from the key before it
  };

  void add_key(Key k);
  double signal(int axis, Time t) const;  // unclipped, noise-free output
  double output(int axis, Time t);  // one sampled output, with noise
  double gaussian();
  std::uint64_t next_random();

  Chip &chip_;
  double noise_rms_v_;
  std::uint64_t rng_state_;
  std::vector<Key> keys_;  // in time order; the first at or before now
  std::uint64_t samples_ = 0;
  std::function<void(int, Time, double)> sample_observer_;
};

}  // namespace vaivel::sim
