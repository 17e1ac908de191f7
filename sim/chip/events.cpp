// SPDX-License-Identifier: MIT
#include "chip.h"

namespace vaivel::sim {

Alarm::~Alarm() { cancel(); }

void Alarm::arm_at(Time when) {
  EventQueue &q = chip_.events();
  // Leaves the heap before its time changes, because the heap's order depends on when_.
  if (armed()) q.remove(this);
  when_ = when;
  // A fresh number on each arming puts a re-armed alarm behind others due at the same time.
  seq_ = q.next_seq();
  q.push(this);
  chip_.reschedule();
}

void Alarm::arm_in(Time delay) { arm_at(chip_.now() + delay); }

void Alarm::cancel() {
  if (armed()) chip_.events().remove(this);
}

EventQueue::~EventQueue() {
  // Alarms may outlive the queue, so none keeps an index into it.
  for (Alarm *t : heap_) t->heap_index_ = Alarm::kNotQueued;
}

bool EventQueue::less(std::size_t a, std::size_t b) const {
  const Alarm *x = heap_[a];
  const Alarm *y = heap_[b];
  // Earliest time first; of two alarms due at 500, the one armed first fires first.
  return x->when_ != y->when_ ? x->when_ < y->when_ : x->seq_ < y->seq_;
}

void EventQueue::swap_at(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->heap_index_ = a;
  heap_[b]->heap_index_ = b;
}

void EventQueue::sift_up(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!less(i, parent)) break;
    swap_at(i, parent);
    i = parent;
  }
}

void EventQueue::sift_down(std::size_t i) {
  for (;;) {
    const std::size_t l = 2 * i + 1;
    const std::size_t r = l + 1;
    std::size_t m = i;
    if (l < heap_.size() && less(l, m)) m = l;
    if (r < heap_.size() && less(r, m)) m = r;
    if (m == i) break;
    swap_at(i, m);
    i = m;
  }
}

void EventQueue::push(Alarm *t) {
  t->heap_index_ = heap_.size();
  heap_.push_back(t);
  sift_up(t->heap_index_);
}

void EventQueue::remove(Alarm *t) {
  const std::size_t i = t->heap_index_;
  const std::size_t last = heap_.size() - 1;
  if (i != last) swap_at(i, last);
  heap_.pop_back();
  t->heap_index_ = Alarm::kNotQueued;
  if (i < heap_.size()) {
    // The former last alarm now fills the gap and may belong higher or lower. At most one of the
    // two calls moves anything.
    sift_up(i);
    sift_down(i);
  }
}

bool EventQueue::fire_from(Time now) {
  bool fired = false;
  while (!heap_.empty() && heap_.front()->when_ <= now) {
    Alarm *t = heap_.front();
    // Unqueued before its callback runs, so the callback can arm it again. If re-armed for a time
    // not after now, it fires again in this same loop.
    remove(t);
    fired = true;
    t->fire_();
  }
  return fired;
}

}  // namespace vaivel::sim
