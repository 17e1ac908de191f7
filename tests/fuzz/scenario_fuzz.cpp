// SPDX-License-Identifier: MIT
// Fuzz target: the scenario parser. Any text either parses or is refused
// with a ScenarioError naming a line of the text; nothing else may come out
// of it (no other exception, no crash, no sanitizer report).
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "scenario.h"

using vaivel::world::ScenarioError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  try {
    (void)vaivel::world::parse_scenario(text);
  } catch (const ScenarioError &e) {
    int lines = 1;
    for (char c : text) lines += c == '\n';
    if (e.line() < 0 || e.line() > lines) vaivel::fuzz::fail("a refusal names a line the text does not have", e.what());
  }
  return 0;
}
