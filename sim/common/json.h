// The one JSON writer of the project: every trace line (the node's events,
// the world's) is written with it.
//
// Strings are bytes, escaped so that any byte reaches a reader unchanged:
// `"` and `\` as \" and \\, CR, LF and TAB as \r, \n and \t, and every other
// byte below 0x20 or above 0x7E as \u00XX (the byte's value, lower-case hex).
// The output is plain ASCII whatever the input holds.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace vaivel {

// `bytes` escaped as the contents of a JSON string (no quotes around it).
std::string json_escape(std::string_view bytes);
// The same, appended to `out`.
void append_json_escaped(std::string &out, std::string_view bytes);

// One JSON object on one line, its members in the order they are added.
// Keys are written as given (they are the program's own names).
class JsonObject {
 public:
  JsonObject() : out_("{") {}

  JsonObject &str(std::string_view key, std::string_view value);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonObject &num(std::string_view key, I value) {
    return raw(key, std::to_string(value));
  }
  // Six significant digits ("115385" for 115384.6); null when not finite.
  JsonObject &real(std::string_view key, double value);
  JsonObject &boolean(std::string_view key, bool value);

  // The object, closed.
  std::string text() const { return out_ + "}"; }

 private:
  JsonObject &raw(std::string_view key, std::string_view value);
  std::string out_;
};

}  // namespace vaivel
