// SPDX-License-Identifier: MIT
// Fuzz target: the escaping of texts in the trace's JSON strings. The
// escaped text must be printable ASCII without a bare quote or a lone
// backslash, and a JSON reader must get the original bytes back from it.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "json.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON string's body read back into bytes, each \u00XX one byte (the
// trace escapes bytes, not characters); fails on anything JSON refuses.
// The result is kept from run to run (no allocation per run).
const std::string &unescape(const std::string &s) {
  static std::string out;
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E) vaivel::fuzz::fail("a byte outside printable ASCII in the escaped text", s);
    if (c == '"') vaivel::fuzz::fail("a bare quote in the escaped text", s);
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= s.size()) vaivel::fuzz::fail("a lone backslash at the end", s);
    switch (s[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        if (i + 4 >= s.size()) vaivel::fuzz::fail("a short \\u escape", s);
        int v = 0;
        for (int k = 1; k <= 4; ++k) {
          const int h = hex(s[i + k]);
          if (h < 0) vaivel::fuzz::fail("a \\u escape without four hex digits", s);
          v = v * 16 + h;
        }
        if (v > 0xFF) vaivel::fuzz::fail("a \\u escape above one byte", s);
        out.push_back(static_cast<char>(v));
        i += 4;
        break;
      }
      default:
        vaivel::fuzz::fail("an escape JSON does not have", s);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string escaped = vaivel::json_escape(bytes);
  if (unescape(escaped) != bytes) vaivel::fuzz::fail("the escaped text does not read back as the original", escaped);
  return 0;
}
