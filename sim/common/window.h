// SPDX-License-Identifier: MIT
// The latest entries of a record that a model keeps for tests and
// diagnostics (console lines, LED patterns, pin changes, module commands):
// at most `capacity` of them, the oldest dropped as new ones come, so a run
// of any length holds the same memory. What a run must keep whole goes to
// the listeners and the trace as it happens; this is only the recent past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

namespace vaivel::sim {

template <class T>
class Window {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  explicit Window(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push_back(T item) {
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(item));
    ++total_;
  }

  // The entries kept, oldest first.
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T &operator[](std::size_t i) const { return items_[i]; }
  const T &front() const { return items_.front(); }
  const T &back() const { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  std::size_t capacity() const { return capacity_; }
  // Keeps at most `n` from now on (at least one), the oldest dropped first.
  void set_capacity(std::size_t n) {
    capacity_ = n == 0 ? 1 : n;
    while (items_.size() > capacity_) items_.pop_front();
  }
  // Every entry ever recorded, and those no longer kept.
  std::uint64_t total() const { return total_; }
  std::uint64_t dropped() const { return total_ - items_.size(); }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
  std::uint64_t total_ = 0;
};

// The latest bytes of a byte stream, at most `capacity`, as one string.
class TextWindow {
 public:
  explicit TextWindow(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push_back(char c) {
    // Cut back to half when full, so a long stream moves its bytes rarely.
    if (text_.size() == capacity_) text_.erase(0, capacity_ / 2);
    text_.push_back(c);
    ++total_;
  }
  const std::string &str() const { return text_; }
  std::uint64_t total() const { return total_; }
  std::size_t capacity() const { return capacity_; }
  // Keeps at most `n` bytes from now on (at least one), the oldest dropped.
  void set_capacity(std::size_t n) {
    capacity_ = n == 0 ? 1 : n;
    if (text_.size() > capacity_) text_.erase(0, text_.size() - capacity_);
  }

 private:
  std::size_t capacity_;
  std::string text_;
  std::uint64_t total_ = 0;
};

}  // namespace vaivel::sim
