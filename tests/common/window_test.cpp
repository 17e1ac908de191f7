// SPDX-License-Identifier: MIT
// The bounded records the models keep: the latest entries in order, the
// oldest dropped and counted, and a smaller capacity taking effect at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window.h"

using vaivel::sim::TextWindow;
using vaivel::sim::Window;

namespace {

std::vector<int> contents(const Window<int> &w) { return {w.begin(), w.end()}; }

}  // namespace

TEST(Window, KeepsTheLatestEntriesInOrderAndCountsTheDroppedOnes) {
  struct Case {
    std::size_t capacity;
    int pushed;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {4, 0, {}},
      {4, 3, {0, 1, 2}},
      {4, 4, {0, 1, 2, 3}},
      {4, 9, {5, 6, 7, 8}},
      {1, 5, {4}},
      {0, 2, {1}},  // no capacity at all still keeps the latest
  };
  for (const Case &c : cases) {
    Window<int> w(c.capacity);
    for (int i = 0; i < c.pushed; ++i) w.push_back(i);
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", " + std::to_string(c.pushed) + " pushed");
    EXPECT_EQ(contents(w), c.kept);
    EXPECT_EQ(w.total(), static_cast<std::uint64_t>(c.pushed));
    EXPECT_EQ(w.dropped(), static_cast<std::uint64_t>(c.pushed) - c.kept.size());
    if (!c.kept.empty()) {
      EXPECT_EQ(w.back(), c.kept.back());
    }
  }
}

TEST(Window, ASmallerCapacityDropsTheOldestAtOnce) {
  Window<int> w(8);
  for (int i = 0; i < 6; ++i) w.push_back(i);
  w.set_capacity(2);
  EXPECT_EQ(contents(w), (std::vector<int>{4, 5}));
  w.push_back(6);
  EXPECT_EQ(contents(w), (std::vector<int>{5, 6}));
  EXPECT_EQ(w.total(), 7u);
}

TEST(TextWindow, HoldsTheLatestBytesOfAStreamNoMoreThanItsCapacity) {
  TextWindow t(8);
  const std::string all = "0123456789abcdefghij";
  for (char c : all) {
    t.push_back(c);
    ASSERT_LE(t.str().size(), 8u);
    // Whatever it holds is the stream's tail.
    ASSERT_EQ(t.str(), all.substr(0, all.find(c) + 1).substr(all.find(c) + 1 - t.str().size()));
  }
  EXPECT_EQ(t.total(), all.size());
  t.set_capacity(3);
  EXPECT_EQ(t.str(), "hij");
}
