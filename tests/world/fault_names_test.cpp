// The module faults a scenario can name are exactly those the node knows.
#include <gtest/gtest.h>

#include "node.h"
#include "scenario.h"

TEST(FaultNames, ScenarioLanguageAndNodeAgree) {
  EXPECT_EQ(vaivel::world::module_fault_names(), vaivel::sim::Node::module_faults());
}
