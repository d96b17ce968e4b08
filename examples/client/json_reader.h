// A strict JSON reader for the arguments of `aiservice-client call`: one document of RFC 8259,
// nothing before or after it but white space.
//
// Refused, each with the byte offset where reading stopped: trailing commas, comments, single
// quotes, leading zeros, a '+' sign, bare NaN or Infinity, control characters inside strings,
// unknown escapes, lone surrogates (also as \u escapes), bytes that are not UTF-8, a member name
// that appears twice in one object, and nesting deeper than kMaxJsonDepth (so that a hostile
// document cannot exhaust the stack).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace aiservice_client {

inline constexpr int kMaxJsonDepth = 64;

// A parsed value. Numbers keep their text, so that integers of any size are read exactly and a
// fraction or an exponent can be refused where a whole number is expected.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // A string's UTF-8 bytes, or a number as written.
  std::string text;
  std::vector<JsonValue> items;
  // In document order; names are unique.
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member `name` of an object, or null when there is none.
  const JsonValue* find(const std::string& name) const;
  // "a number", "a string", "an object", ...: for messages.
  const char* kindName() const;
};

// Parses `text` into *value. "" on success, else what is wrong and where ("at byte 12: expected
// ',' or '}'"); *value is then unspecified.
std::string parseJson(const std::string& text, JsonValue* value);

// A number that is a whole number in [low, high] into *out. "" on success, else the reason
// ("expected a number", "expected a whole number, not 1.5", "3000000000 is out of range
// -2147483648 to 2147483647").
std::string wholeNumber(const JsonValue& value, int64_t low, int64_t high, int64_t* out);

}  // namespace aiservice_client
