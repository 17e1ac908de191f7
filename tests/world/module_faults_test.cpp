// The module-fault table is what both ends go by: the scenario language
// takes each fault with its parameter, range and one-shot rule, and the node
// applies each with the table's default.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_faults.h"
#include "node.h"
#include "scenario.h"
#include "wifly_module.h"

using vaivel::FaultParam;
using vaivel::kModuleFaults;
using vaivel::ModuleFaultInfo;
using vaivel::world::ActionKind;
using vaivel::world::parse_scenario;
using vaivel::world::ScenarioError;

namespace {

// Gives the parser's message for a scenario it rejects, or an empty string when it accepts the
// text, so a search for expected words then fails. Only ScenarioError is caught; another exception
// type ends the test as a failure.
std::string refusal(const std::string &text) {
  try {
    parse_scenario(text);
  } catch (const ScenarioError &e) {
    return e.what();
  }
  return "";
}

// Prints without decimals or exponent, so 9600.0 becomes "9600". The exact comparisons after
// parsing hold only while the table's defaults and upper limits are whole numbers.
std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", v);
  return b;
}

}  // namespace

TEST(ModuleFaults, EachIsAStatementWithItsParameterAndOneShotRule) {
  for (const ModuleFaultInfo &f : kModuleFaults) {
    const std::string stmt = std::string("at 1s module 1 ") + f.name;
    SCOPED_TRACE(stmt);
    auto s = parse_scenario(stmt);
    ASSERT_EQ(s.actions.size(), 1u);
    EXPECT_EQ(s.actions[0].kind, ActionKind::ModuleFault);
    EXPECT_EQ(s.actions[0].name, f.name);
    EXPECT_EQ(s.actions[0].param, 0) << "left out, the node takes the default";
    if (f.param == FaultParam::None) {
      EXPECT_NE(refusal(stmt + " 5").find("takes no parameter"), std::string::npos);
    } else {
      auto p = parse_scenario(stmt + " " + number(f.param_default));
      EXPECT_EQ(p.actions.at(0).param, f.param_default);
      EXPECT_EQ(parse_scenario(stmt + " " + number(f.param_most)).actions.at(0).param, f.param_most);
      // Zero has to be refused even though a left-out parameter is stored as 0; otherwise the two
      // could not be told apart.
      EXPECT_NE(refusal(stmt + " 0").find(f.param_meaning), std::string::npos);
      EXPECT_NE(refusal(stmt + " " + number(f.param_most * 2)).find(f.param_range), std::string::npos);
    }
    if (f.one_shot) {
      EXPECT_NE(refusal(stmt + " for 1s").find("happens once"), std::string::npos);
    } else {
      auto timed = parse_scenario(stmt + " for 1s");
      // A timed fault parses into two actions, the second being the one that switches it off.
      ASSERT_EQ(timed.actions.size(), 2u);
      EXPECT_FALSE(timed.actions[1].on);
    }
  }
  EXPECT_NE(refusal("at 1s module 1 melting").find("unknown module fault 'melting'"), std::string::npos);
}

TEST(ModuleFaults, TheNodeAppliesEachWithTheTablesDefault) {
  using namespace vaivel::sim;
  // What each fault says it did, on and (where it can be) off again.
  const std::map<std::string, std::vector<std::string>> said = {
      {"silent", {"module silent on", "module silent off"}},
      {"deaf", {"module deaf on", "module deaf off"}},
      {"drop-set", {"module drop-set on", "module drop-set off"}},
      {"slow", {"module slow on 2s", "module slow off"}},
      {"restart", {"module restart"}},
      {"garbage", {"module garbage 16"}},
      {"baud", {"module baud on 9600", "module baud off"}},
  };
  Node node(Node::Options{});
  std::vector<std::string> stimuli;
  node.on_event([&](const NodeEvent &e) {
    if (e.ev == EventKind::Stimulus) stimuli.push_back(e.what);
  });
  std::vector<std::string> expected;
  // Faults start one second apart from 5 s, and those that can end do so after 500 ms, so each is
  // over before the next begins.
  Time t = 5 * kSec;
  Time baud_on = 0;
  for (const ModuleFaultInfo &f : kModuleFaults) {
    if (f.fault == vaivel::ModuleFault::Baud) baud_on = t;
    node.module_fault(t, f.name, true);
    if (f.one_shot) {
      EXPECT_THROW(node.module_fault(t, f.name, false), std::invalid_argument) << f.name;
    } else {
      node.module_fault(t + 500 * kMs, f.name, false);
    }
    // A fault added to the table needs its texts in the map above, or the test stops here with its
    // name.
    ASSERT_TRUE(said.count(f.name)) << f.name;
    // Expected texts are gathered in table order, not the map's alphabetical order, because the
    // final comparison checks sequence as well as content.
    for (const auto &w : said.at(f.name)) expected.push_back(w);
    t += kSec;
  }
  EXPECT_THROW(node.module_fault(t, "melting", true), std::invalid_argument);
  // The baud fault's default reaches the module itself.
  node.run_until(baud_on + 100 * kMs);
  // Read 100 ms into the fault, before its switch-off at 500 ms.
  EXPECT_EQ(node.module().baud(), 9600);
  // By now t is one second past the last fault's start, so every switch-off time has been passed.
  node.run_until(t);
  EXPECT_EQ(node.module().baud(), WiflyModule::kDefaultBaud);
  EXPECT_EQ(stimuli, expected);
}
