/*
 * Builds a JSON object by appending members to a string that begins as "{"; the closing brace goes
 * only on the copy that text() returns. Numbers and booleans reach raw(), which writes them
 * unquoted, while str() quotes and escapes its value straight into the same string.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace vaivel {

void append_json_escaped(std::string &out, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    // Plain char may be signed: byte 0xE9 could be negative, failing the range test and indexing
    // kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c > 0x7E) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

std::string json_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_json_escaped(out, bytes);
  return out;
}

JsonObject &JsonObject::raw(std::string_view key, std::string_view value) {
  // Length 1 means only the opening brace is there, so the first member gets no comma.
  if (out_.size() > 1) out_.push_back(',');
  out_.push_back('"');
  out_ += key;
  out_ += "\":";
  out_ += value;
  return *this;
}

JsonObject &JsonObject::str(std::string_view key, std::string_view value) {
  if (out_.size() > 1) out_.push_back(',');
  out_.push_back('"');
  out_ += key;
  out_ += "\":\"";
  append_json_escaped(out_, value);
  out_.push_back('"');
  return *this;
}

JsonObject &JsonObject::real(std::string_view key, double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) return raw(key, "null");
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", value);
  return raw(key, b);
}

JsonObject &JsonObject::boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }

}  // namespace vaivel
