// The JSON writer every trace line goes through: the escaping rules byte by
// byte, and objects written member by member.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json.h"

using vaivel::json_escape;
using vaivel::JsonObject;

namespace {

// One row of the escaping table: `in` goes to json_escape, `out` is the exact text expected, and
// `what` labels a failure. The strings are std::string so that a row can hold a NUL byte, but such
// a row must give its length, since a plain literal would end at the NUL.
struct EscapeCase {
  const char *what;
  std::string in;
  std::string out;
};

// Reads the escaped text back the way a JSON reader would, for the escapes
// the writer makes; anything else is a failure.
std::string unescape(const std::string &s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // at() throws if the text ends in a lone backslash, so a cut-off escape fails the test.
    const char e = s.at(++i);
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'u': out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16))); i += 4; break;
      default: ADD_FAILURE() << "unexpected escape \\" << e; break;
    }
  }
  return out;
}

}  // namespace

TEST(JsonEscape, FollowsTheRulesForEachKindOfByte) {
  const EscapeCase cases[] = {
      {"printable text", "VVL01LED1< set o d", "VVL01LED1< set o d"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"CR LF", "\r\n", "\\r\\n"},
      {"tab", "\t", "\\t"},
      {"NUL inside", std::string("a\0b", 3), "a\\u0000b"},
      {"other controls have no short form", "\b\f\x1f", "\\u0008\\u000c\\u001f"},
      {"space and tilde are the printable ends", " ~", " ~"},
      {"DEL", "\x7f", "\\u007f"},
      {"bytes above 0x7f, one escape each (lower-case hex)", "\x80\xab\xff", "\\u0080\\u00ab\\u00ff"},
      {"UTF-8 is escaped byte by byte", "\xe2\x97\x8f", "\\u00e2\\u0097\\u008f"},
      {"empty", "", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.what;
}

TEST(JsonEscape, EveryByteComesOutAsciiAndReadsBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string escaped = json_escape(all);
  // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
  // unsigned, they fail the upper one.
  for (char c : escaped) {
    EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
  }
  EXPECT_EQ(unescape(escaped), all);
}

TEST(JsonObject, WritesMembersInOrderWithTheirTypes) {
  EXPECT_EQ(JsonObject().text(), "{}");
  // The first number is the largest 64-bit unsigned value, which a signed or double conversion
  // would alter. In the raw string \r is two characters, the escape for the single CR passed in.
  EXPECT_EQ(JsonObject()
                .num("t", std::uint64_t{18446744073709551615u})
                .num("port", -1)
                .str("data", "$$$\r")
                .boolean("passed", false)
                .text(),
            R"({"t":18446744073709551615,"port":-1,"data":"$$$\r","passed":false})");
}

TEST(JsonObject, RealsHaveSixSignificantDigitsAndNonFiniteIsNull) {
  // 115384.6 rounds to 115385 at six digits, while 1e7 would need eight and so takes an exponent.
  // JSON has no literal for infinity or NaN, hence null.
  struct {
    double v;
    const char *json;
  } cases[] = {
      {115384.6, R"({"baud":115385})"},
      {9600, R"({"baud":9600})"},
      {0.5, R"({"baud":0.5})"},
      {1e7, R"({"baud":1e+07})"},
      {std::numeric_limits<double>::infinity(), R"({"baud":null})"},
      {std::nan(""), R"({"baud":null})"},
  };
  for (const auto &c : cases) EXPECT_EQ(JsonObject().real("baud", c.v).text(), c.json) << c.v;
}
