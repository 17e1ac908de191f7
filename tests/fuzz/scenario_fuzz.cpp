// SPDX-License-Identifier: MIT
// Fuzz target: the scenario parser. Any text either parses or is refused
// naming a line of the text, with a message that shows no control byte as
// it is; nothing else may come out of it (no exception, no crash, no
// sanitizer report). The parser is called as
// parse_scenario(text, out, why), which refuses without throwing: the
// throwing parse_scenario(text) only turns the same refusal into a
// ScenarioError (tests/world/scenario_test.cpp holds the two to each other).
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "scenario.h"

using vaivel::world::Scenario;
using vaivel::world::ScenarioRefusal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  // Made and freed within the input: memory that outlived it would have
  // libFuzzer run the input again to look for a leak.
  Scenario scenario;
  ScenarioRefusal why;
  if (vaivel::world::parse_scenario(text, scenario, why)) return 0;
  int lines = 1;
  for (char c : text) lines += c == '\n';
  if (why.line < 1 || why.line > lines) vaivel::fuzz::fail("a refusal names a line the text does not have", why.message);
  if (why.message.empty()) vaivel::fuzz::fail("a refusal says nothing");
  // The refusal as vaivel-sim prints it (the error it would throw, built
  // but not thrown): the scenario's own control bytes shown escaped, never
  // sent to the terminal as they are.
  const vaivel::world::ScenarioError error(why.line, why.message);
  for (const char *p = error.what(); *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) vaivel::fuzz::fail("a refusal's message holds a control byte", error.what());
  }
  return 0;
}
