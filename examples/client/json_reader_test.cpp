// The strict JSON reader of `aiservice-client call`: every document RFC 8259 allows is read with
// its exact values, and each thing it does not allow is refused with where it stopped.
#include "json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using aiservice_client::JsonValue;
using aiservice_client::parseJson;
using aiservice_client::wholeNumber;

// One document holds a value of every Kind, white space at both ends, a non-ASCII member name and
// the nine escape forms. The ASSERT checks guard the lines after them: with a null a or too few
// items, the test must stop before it reads them.
TEST(ClientJsonReader, ReadsValuesExactly) {
  JsonValue value;
  ASSERT_EQ(parseJson(" {\"a\": [1, -0, 2.5e-3, true, false, null], \"b\": {\"c\": \"x\"},"
                      " \"\xc3\xa9\": \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"} \n",
                      &value),
            "");
  ASSERT_EQ(value.kind, JsonValue::Kind::kObject);
  ASSERT_EQ(value.members.size(), 3u);
  const JsonValue* a = value.find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 6u);
  EXPECT_EQ(a->items[0].text, "1");
  // The text is compared, not a converted value: as an integer -0 would lose its sign, and as a
  // double 2.5e-3 would lose its spelling.
  EXPECT_EQ(a->items[1].text, "-0");
  EXPECT_EQ(a->items[2].text, "2.5e-3");
  EXPECT_TRUE(a->items[3].boolean);
  EXPECT_EQ(a->items[4].kind, JsonValue::Kind::kBool);
  EXPECT_FALSE(a->items[4].boolean);
  EXPECT_EQ(a->items[5].kind, JsonValue::Kind::kNull);
  EXPECT_EQ(value.find("b")->find("c")->text, "x");
  EXPECT_EQ(value.find("\xc3\xa9")->text, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(value.find("d"), nullptr);
}

TEST(ClientJsonReader, RefusesWhatJsonDoesNotAllow) {
  struct Case {
    const char* why;
    // Owned text, because the nesting case joins strings at run time and has no literal to point
    // at.
    std::string text;
    const char* error;
  };
  // Offsets count bytes from 0: in {"a": 1,} the brace that stops the reader is byte 8. A repeated
  // member is reported at the opening quote of the second name, a misspelt literal at its first
  // letter, and a lone high surrogate just past its escape.
  const Case cases[] = {
      {"empty", "", "at byte 0: the document ends where a value was expected"},
      {"a trailing comma in an object", "{\"a\": 1,}",
       "at byte 8: expected a member name in double quotes"},
      {"a trailing comma in an array", "[1,]", "at byte 3: expected a value"},
      {"a missing comma", "[1 2]", "at byte 3: expected ',' or ']'"},
      {"a single-quoted string", "['a']", "at byte 1: expected a value"},
      {"an unquoted name", "{a: 1}", "at byte 1: expected a member name in double quotes"},
      {"a comment", "[1] // x", "at byte 4: unexpected text after the document"},
      {"two documents", "{} {}", "at byte 3: unexpected text after the document"},
      {"a leading zero", "[01]", "at byte 2: a number cannot start with 0"},
      {"a plus sign", "[+1]", "at byte 1: expected a value"},
      {"a bare decimal point", "[1.]", "at byte 3: expected digits after the decimal point"},
      {"an empty exponent", "[1e]", "at byte 3: expected digits in the exponent"},
      {"NaN", "[NaN]", "at byte 1: expected a value"},
      {"a misspelt literal", "[tru]", "at byte 1: expected a value"},
      {"a raw newline in a string", "[\"a\nb\"]",
       "at byte 3: a control character inside a string (escape it)"},
      {"an unknown escape", "[\"\\x41\"]", "at byte 2: an unknown escape in a string"},
      {"a short \\u escape", "[\"\\u12\"]",
       "at byte 4: a \\u escape needs four hexadecimal digits"},
      {"a lone high surrogate", "[\"\\ud83d\"]", "at byte 8: a lone high surrogate escape"},
      {"a lone low surrogate", "[\"\\ude00\"]", "at byte 8: a lone low surrogate escape"},
      {"bytes that are not UTF-8", "[\"\xff\"]",
       "at byte 2: bytes that are not UTF-8 inside a string"},
      {"an encoded surrogate", "[\"\xed\xa0\x80\"]",
       "at byte 2: bytes that are not UTF-8 inside a string"},
      {"an unterminated string", "[\"abc", "at byte 5: the document ends inside a string"},
      {"an unclosed object", "{\"a\": 1", "at byte 7: expected ',' or '}'"},
      {"a repeated member", "{\"a\": 1, \"a\": 2}", "at byte 9: member \"a\" appears twice"},
      {"nested too deep", std::string(65, '[') + std::string(65, ']'),
       "at byte 64: nested deeper than 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    JsonValue value;
    // The whole message is compared, so a change of wording or of the offset fails the case.
    EXPECT_EQ(parseJson(c.text, &value), c.error);
  }
  // 64 levels are allowed.
  JsonValue value;
  // The refused text above has 65 opening brackets and stops at the last of them, byte 64.
  // Together the two cases fix the limit from both sides.
  EXPECT_EQ(parseJson(std::string(64, '[') + std::string(64, ']'), &value), "");
}

TEST(ClientJsonReader, WholeNumbersInRange) {
  struct Case {
    const char* text;
    int64_t low;
    int64_t high;
    const char* error;  // "" when accepted
    int64_t value;
  };
  // Rows sit on a limit or one past it. The lowest int64 has a magnitude one above INT64_MAX, so
  // reading its digits as a positive int64 and then negating would fail there.
  const Case cases[] = {
      {"2147483647", INT32_MIN, INT32_MAX, "", INT32_MAX},
      {"-2147483648", INT32_MIN, INT32_MAX, "", INT32_MIN},
      {"2147483648", INT32_MIN, INT32_MAX, "2147483648 is out of range -2147483648 to 2147483647",
       0},
      {"9223372036854775807", INT64_MIN, INT64_MAX, "", INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, "", INT64_MIN},
      // Past int64: refused, not clamped.
      {"9223372036854775808", INT64_MIN, INT64_MAX,
       "9223372036854775808 is out of range -9223372036854775808 to 9223372036854775807", 0},
      {"1.5", 0, 10, "expected a whole number from 0 to 10, not 1.5", 0},
      // A whole value written with an exponent is still not an integer literal.
      {"1e2", 0, 1000, "expected a whole number from 0 to 1000, not 1e2", 0},
      {"\"5\"", 0, 10, "expected a number, not a string", 0},
      {"null", 0, 10, "expected a number, not null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonValue value;
    // A failed parse leaves the value unspecified, so the case stops here instead of passing it to
    // wholeNumber.
    ASSERT_EQ(parseJson(c.text, &value), "");
    int64_t out = 0;
    EXPECT_EQ(wholeNumber(value, c.low, c.high, &out), c.error);
    // The 0 in the refused rows is a filler and is not compared.
    if (*c.error == '\0') {
      EXPECT_EQ(out, c.value);
    }
  }
}

}  // namespace
