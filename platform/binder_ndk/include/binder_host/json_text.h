// The one JSON string writer of the platform, its tools, the conformance kit and the examples.
// Header-only, so that programs that do not link the platform (a tool's unit test) may use it.
//
// It always writes valid JSON, whatever the bytes: '"' and '\' are escaped, newline and tab
// written as \n and \t, every other control character and DEL as \u00XX; valid UTF-8 is copied
// as it is; every byte that does not begin a valid UTF-8 sequence (a stray continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF, a sequence cut short) is REPLACED by
// \ufffd, one per byte, so the text a reader gets back differs from the input only there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace binder_host {

// The length of the valid UTF-8 sequence at text[i] (i < text.size()), or 0 when there is none.
inline size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t value = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0u) != 0x80u) return 0;
    value = (value << 6) | (byte(i + k) & 0x3fu);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10ffff ||
      (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  return length;
}

// Appends `text` to `out` escaped as the inside of a JSON string (no quotes), for a string
// written in pieces.
inline void appendJsonStringBody(std::string* out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out->append("\\n");
      ++i;
    } else if (c == '\t') {
      out->append("\\t");
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out->append(escaped);
      ++i;
    } else if (const size_t length = utf8SequenceLength(text, i); length != 0) {
      out->append(text.data() + i, length);
      i += length;
    } else {
      out->append("\\ufffd");
      ++i;
    }
  }
}

// Appends `text` to `out` as a JSON string, quotes included.
inline void appendJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  appendJsonStringBody(out, text);
  out->push_back('"');
}

// `text` as a JSON string, quotes included.
inline std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(&out, text);
  return out;
}

}  // namespace binder_host
