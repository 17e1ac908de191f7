// SPDX-License-Identifier: MIT
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>

namespace vaivel::fuzz {

void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) {
    std::fputs("  ", stderr);
    // Unsigned, so byte 0x80 prints as \x80; a negative char would print as \xffffff80.
    for (unsigned char c : detail) {
      // A backslash becomes \x5c, so a literal "\x00" in the text stays distinct from an escaped
      // NUL.
      if (c >= 0x20 && c < 0x7F && c != '\\') std::fputc(c, stderr);
      else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

}  // namespace vaivel::fuzz
