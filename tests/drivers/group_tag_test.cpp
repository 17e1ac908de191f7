// SPDX-License-Identifier: MIT
// The group tag as the firmware sees it: CLAVEB from the build's
// VAIVEL_GROUP_TAG, or a CLAVEB the compile defines itself. This file is
// built once per case with the expected character codes in EXPECTED_CODES.
#include <gtest/gtest.h>

#include <cstring>

#include "config.h"

namespace {

constexpr unsigned char kExpected[] = {EXPECTED_CODES};

TEST(GroupTag, ReachesTheFirmwareAsTheCharactersConfigured) {
  ASSERT_EQ(std::strlen(CLAVEB), sizeof kExpected);
  for (std::size_t i = 0; i < sizeof kExpected; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(CLAVEB[i]), kExpected[i]) << "character " << i;
  }
}

}  // namespace
