// SPDX-License-Identifier: MIT
// Test helpers on the virtual chip's bus: the value of a register without
// touching it, and a recorded access as one line ("W SC.PCONP=0x1000").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "chip.h"

namespace vaivel::test {

inline std::uint32_t peek(std::uint32_t addr) {
  std::uint32_t v = 0;
  EXPECT_TRUE(sim::chip().bus().peek(addr, v)) << std::hex << addr;
  return v;
}

inline std::string show(const sim::Access &a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%c %s.%s=0x%X", a.write ? 'W' : 'R', a.block, a.reg ? a.reg : "?", a.value);
  return buf;
}

}  // namespace vaivel::test
