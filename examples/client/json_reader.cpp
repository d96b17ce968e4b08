/*
 * Reads one strict JSON document into a tree of values and converts its numbers to range-checked
 * integers on request. parseJson() resets the caller's value and runs a Parser, which descends
 * through parseValue(), parseObject() and parseArray() over one shared position, at_. A parse step
 * that fails records a message through fail() and returns false, which its callers pass upward; an
 * empty message means success. Numbers keep their source text until wholeNumber() converts them,
 * so 64-bit integers lose no digits.
 */
#include "json_reader.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace aiservice_client {

// A linear search that gives null for a missing member. The pointer leads into `members`, so it
// holds only while that vector is unchanged.
const JsonValue* JsonValue::find(const std::string& name) const {
  for (const auto& member : members) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

const char* JsonValue::kindName() const {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "a value";
}

namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  std::string document(JsonValue* value) {
    skipSpace();
    if (!parseValue(value, 0)) return error_;
    skipSpace();
    // "{} x" fails here at byte 3: one document is read, with only white space allowed around it.
    if (at_ != text_.size()) fail("unexpected text after the document");
    return error_;
  }

 private:
  bool fail(const std::string& what) {
    // The first message wins, so the position is where the problem was met. Returning false lets
    // callers write `return fail(...)`.
    if (error_.empty()) error_ = "at byte " + std::to_string(at_) + ": " + what;
    return false;
  }

  bool atEnd() const { return at_ >= text_.size(); }
  // The '\0' at the end matches no JSON character, so most checks need no end test of their own. A
  // zero byte in the text looks the same, which is why parseString() asks atEnd().
  char peek() const { return atEnd() ? '\0' : text_[at_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++at_;
    }
  }

  bool literal(const char* word) {
    const std::string expected(word);
    // compare() stops at the end of the text, so "tru" is a mismatch and not a read past the end.
    if (text_.compare(at_, expected.size(), expected) != 0) {
      return fail("expected a value");
    }
    at_ += expected.size();
    return true;
  }

  bool parseValue(JsonValue* value, int depth) {
    if (atEnd()) return fail("the document ends where a value was expected");
    switch (peek()) {
      case '{':
        // Only objects and arrays add a level: the outermost one has depth 1.
        return parseObject(value, depth + 1);
      case '[':
        return parseArray(value, depth + 1);
      case '"':
        value->kind = JsonValue::Kind::kString;
        return parseString(&value->text);
      case 't':
        value->kind = JsonValue::Kind::kBool;
        value->boolean = true;
        return literal("true");
      case 'f':
        value->kind = JsonValue::Kind::kBool;
        value->boolean = false;
        return literal("false");
      case 'n':
        value->kind = JsonValue::Kind::kNull;
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parseNumber(value);
        return fail("expected a value");
    }
  }

  bool parseObject(JsonValue* value, int depth) {
    // Each level is a nested call, so this limit bounds the stack that a document can use. Depth
    // kMaxJsonDepth itself is still accepted.
    if (depth > kMaxJsonDepth) return fail("nested deeper than " + std::to_string(kMaxJsonDepth));
    value->kind = JsonValue::Kind::kObject;
    ++at_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    // Looked up here rather than in `members`, so that a large object costs n log n.
    std::set<std::string> names;
    for (;;) {
      skipSpace();
      if (peek() != '"') return fail("expected a member name in double quotes");
      const size_t nameAt = at_;
      std::string name;
      if (!parseString(&name)) return false;
      if (!names.insert(name).second) {
        // Goes back to the opening quote of the repeated name: {"a":1,"a":2} is reported at byte
        // 7.
        at_ = nameAt;
        return fail("member \"" + name + "\" appears twice");
      }
      skipSpace();
      if (peek() != ':') return fail("expected ':' after a member name");
      ++at_;
      skipSpace();
      JsonValue member;
      if (!parseValue(&member, depth)) return false;
      value->members.emplace_back(std::move(name), std::move(member));
      skipSpace();
      // After a comma the loop demands another name, so {"a":1,} is refused.
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() == '}') {
        ++at_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool parseArray(JsonValue* value, int depth) {
    if (depth > kMaxJsonDepth) return fail("nested deeper than " + std::to_string(kMaxJsonDepth));
    value->kind = JsonValue::Kind::kArray;
    ++at_;  // '['
    skipSpace();
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skipSpace();
      JsonValue item;
      if (!parseValue(&item, depth)) return false;
      value->items.push_back(std::move(item));
      skipSpace();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() == ']') {
        ++at_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool digits() {
    const size_t start = at_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  bool parseNumber(JsonValue* value) {
    const size_t start = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
      if (peek() >= '0' && peek() <= '9') return fail("a number cannot start with 0");
    } else if (!digits()) {
      return fail("expected digits in a number");
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return fail("expected digits after the decimal point");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return fail("expected digits in the exponent");
    }
    value->kind = JsonValue::Kind::kNumber;
    // Checked but not converted: 1e3 stays "1e3", and a number of any length is kept whole.
    value->text = text_.substr(start, at_ - start);
    return true;
  }

  bool hex4(uint32_t* out) {
    if (at_ + 4 > text_.size()) return fail("a \\u escape needs four hexadecimal digits");
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail("a \\u escape needs four hexadecimal digits");
      }
    }
    // Moves on only after four good digits, so an error points at the first of them.
    at_ += 4;
    *out = code;
    return true;
  }

  // Splits the code into 6-bit groups behind a lead byte: 0xe9 becomes c3 a9.
  static void appendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }

  // The length of the valid UTF-8 sequence at the current position, or 0.
  size_t utf8Length() const {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text_[at_ + k]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t code = 0;
    // The lead bytes c0 and c1 could only start overlong two-byte forms, and those above f4 lie
    // beyond 0x10ffff.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return 0;
    }
    // Has to come before the loop, which reads up to length - 1 bytes ahead.
    if (at_ + length > text_.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
      if ((byte(k) & 0xc0u) != 0x80u) return 0;
      code = (code << 6) | (byte(k) & 0x3fu);
    }
    // Refuses what the lead byte alone lets through: overlong forms such as e0 80 80, surrogates
    // such as ed a0 80 (0xd800), and f4 90 80 80, which is 0x110000.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return 0;
    }
    return length;
  }

  bool parseString(std::string* out) {
    ++at_;  // '"'
    for (;;) {
      if (atEnd()) return fail("the document ends inside a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fail("a control character inside a string (escape it)");
      if (c == '\\') {
        ++at_;
        if (atEnd()) return fail("the document ends inside a string");
        const char escape = peek();
        ++at_;
        switch (escape) {
          case '"':
          case '\\':
          case '/':
            out->push_back(escape);
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            uint32_t code = 0;
            if (!hex4(&code)) return false;
            if (code >= 0xdc00 && code <= 0xdfff) return fail("a lone low surrogate escape");
            if (code >= 0xd800 && code <= 0xdbff) {
              uint32_t low = 0;
              if (text_.compare(at_, 2, "\\u") != 0) return fail("a lone high surrogate escape");
              at_ += 2;
              if (!hex4(&low)) return false;
              if (low < 0xdc00 || low > 0xdfff) return fail("a lone high surrogate escape");
              code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            }
            appendUtf8(code, out);
            break;
          }
          default:
            // Back over the letter and the backslash, so the error points at the backslash.
            at_ -= 2;
            return fail("an unknown escape in a string");
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++at_;
        continue;
      }
      const size_t length = utf8Length();
      if (length == 0) return fail("bytes that are not UTF-8 inside a string");
      out->append(text_, at_, length);
      at_ += length;
    }
  }

  // A reference, not a copy: the text has to outlive the parser.
  const std::string& text_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

// Returns an empty string on success. After an error the value may hold the part read so far, so
// it should not be used.
std::string parseJson(const std::string& text, JsonValue* value) {
  *value = JsonValue();
  return Parser(text).document(value);
}

std::string wholeNumber(const JsonValue& value, int64_t low, int64_t high, int64_t* out) {
  if (value.kind != JsonValue::Kind::kNumber) {
    return std::string("expected a number, not ") + value.kindName();
  }
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  // Judged by spelling, not by value: 1.0 and 1e3 are refused too.
  if (value.text.find_first_of(".eE") != std::string::npos) {
    return "expected a whole number from " + range + ", not " + value.text;
  }
  // strtoll leaves errno alone on success, so an older ERANGE would be mistaken for its own.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value.text.c_str(), &end, 10);
  // The range test alone is not enough: for 9223372036854775808 strtoll returns the largest long
  // long, which would pass when `high` is that same number. On failure *out is left as it was.
  if (errno == ERANGE || *end != '\0' || parsed < low || parsed > high) {
    return value.text + " is out of range " + range;
  }
  *out = static_cast<int64_t>(parsed);
  return std::string();
}

}  // namespace aiservice_client
