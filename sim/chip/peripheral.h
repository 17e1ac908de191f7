// SPDX-License-Identifier: MIT
// Base of every peripheral model and the alarm the models schedule events with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "virtual_time.h"

namespace vaivel::sim {

class Chip;
class EventQueue;

// One pending device event on one chip: armed for a time, fired once when
// the chip's time reaches it. Re-arming moves it; a model owns its alarms.
// An alarm belongs to the chip it was made for and must not be armed after
// that chip is gone (one still queued then is left unarmed).
class Alarm {
 public:
  Alarm(Chip &chip, std::function<void()> fire) : chip_(chip), fire_(std::move(fire)) {}
  ~Alarm();
  Alarm(const Alarm &) = delete;
  Alarm &operator=(const Alarm &) = delete;

  void arm_at(Time when);
  void arm_in(Time delay);
  void cancel();
  bool armed() const { return heap_index_ != kNotQueued; }
  Time when() const { return when_; }

 private:
  friend class EventQueue;
  static constexpr std::size_t kNotQueued = ~std::size_t{0};
  Chip &chip_;
  std::function<void()> fire_;
  Time when_ = 0;
  std::uint64_t seq_ = 0;
  std::size_t heap_index_ = kNotQueued;
};

// Alarms in time order; equal times fire in the order they were armed, so a
// run is the same on every host.
class EventQueue {
 public:
  EventQueue() = default;
  // Alarms still queued when their chip goes are left unarmed, so a device
  // that outlives Chip::reset() does not reach into the next chip's queue.
  ~EventQueue();
  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  void push(Alarm *t);
  void remove(Alarm *t);
  bool empty() const { return heap_.empty(); }
  Time next_time() const { return heap_.empty() ? kNever : heap_.front()->when_; }
  // Fires every alarm due at or before `now`, earliest first. Asked at
  // every simulation point that reached its deadline, most often with
  // nothing due: that answer is inline.
  bool fire_due(Time now) { return next_time() <= now && fire_from(now); }
  std::uint64_t next_seq() { return seq_++; }

 private:
  bool fire_from(Time now);
  bool less(std::size_t a, std::size_t b) const;
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void swap_at(std::size_t a, std::size_t b);
  std::vector<Alarm *> heap_;
  std::uint64_t seq_ = 0;
};

// One row of the chip's block table (sim_blocks.h, blocks.h).
struct Block {
  const char *name;
  std::uint32_t base;
  std::uint32_t size;
  int page;      // host page of the register space
  int exc;       // exception raised: 16 + interrupt, 15 SysTick, 0 none
  int pconp;     // PCONP bit, -1 when always powered
  int instance;  // which block of its model (UART0..UART3)

  constexpr int irq() const { return exc - 16; }
  constexpr std::uint32_t pconp_mask() const { return pconp < 0 ? 0u : 1u << pconp; }
};

// A memory-mapped block. Reads and writes are decoded by offset; an offset
// the model does not implement returns false and stops the run.
class Peripheral {
 public:
  explicit Peripheral(const Block &block) : block_(block) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral &) = delete;
  Peripheral &operator=(const Peripheral &) = delete;

  const Block &block() const { return block_; }
  const char *name() const { return block_.name; }
  std::uint32_t base() const { return block_.base; }
  std::uint32_t size() const { return block_.size; }
  // The block an offset belongs to, where one model serves several blocks.
  virtual const char *block_name(std::uint32_t offset) const {
    (void)offset;
    return name();
  }
  virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t &value) = 0;
  virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // The register's name at this offset, for traces and diagnostics; nullptr
  // where nothing is modelled.
  virtual const char *reg_name(std::uint32_t offset, bool is_write) const = 0;
  // The register's value without side effects, for tests and traces.
  virtual bool peek(std::uint32_t offset, std::uint32_t &value) const {
    (void)offset;
    (void)value;
    return false;
  }
  // The pin functions or pull modes changed (PINCON was written).
  virtual void pins_changed() {}

 private:
  const Block &block_;
};

}  // namespace vaivel::sim
