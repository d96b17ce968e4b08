// The reader of the golden corpus of bad inputs (this directory; README.md describes the format).
// Used by the unit tests that check each file's status (tests/library/golden_corpus_test.cpp,
// tests/platform/golden_frames_test.cpp) and by the fuzz seed generator (fuzz/make_seeds.cpp),
// which turns every file into a seed of the matching fuzz target.
//
// Header-only; needs the platform's parcel API only for buildParcel.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace golden {

// Words with names, for readable frame and slot files. The platform tests check that they
// match the platform's own constants.
constexpr uint32_t kMagic = 0x31464842;          // a frame's magic, "BHF1"
constexpr uint32_t kTagBinder = 0x42444e42;      // an object slot holding a binder
constexpr uint32_t kTagNullBinder = 0x4c4e4442;  // the null binder slot
constexpr uint32_t kTagFd = 0x44464446;          // an object slot holding a descriptor
constexpr uint32_t kTagNullFd = 0x4c4e4446;      // the null descriptor slot
constexpr uint32_t kPing = 0x5f504e47;           // the platform's ping code

struct Item {
  enum class Kind { kBytes, kFd, kNullFd, kBinder, kNullBinder };
  Kind kind = Kind::kBytes;
  std::vector<uint8_t> bytes;  // kBytes
  std::string binder;          // kBinder: "listener", "service" or "other"
};

// What one sendmsg carries: the bytes of its items and `fds` descriptors on its first byte.
struct Chunk {
  int fds = 0;
  std::vector<Item> items;
};

struct Case {
  std::string file;         // the path below the corpus directory
  std::string description;  // the comment lines before the first directive, joined
  // "record", "service", "listener", "service-reply", "listener-reply", "frame" or "session"
  std::string layer;
  std::string record;  // record: the type read ("AiBuffer", "NativeHandle", "AiTensor[]"...)
  uint32_t code = 0;   // service, listener and their replies: the transaction code
  std::string header = "correct";  // service, listener: "correct", "none", "other" or "null"
  bool oneway = false;             // service, listener: sent with FLAG_ONEWAY
  int32_t status = 0;              // parcel layers: the status it must produce
  std::string result;              // frame: "malformed" or "closed"; session: "ended"
  // frame "malformed", session: the end reason's stable name (base/end_reason.h), and text that
  // the decoder's words or the log line hold besides (optional: empty checks nothing)
  std::string reasonName;
  std::string reason;
  std::vector<Chunk> chunks;  // parcel layers: exactly one
};

// What the log line of a session that ended for the case's reason ends with.
inline std::string reasonMark(const Case& c) { return "(reason: " + c.reasonName + ")"; }

inline bool isParcelLayer(const std::string& layer) {
  return layer == "record" || layer == "service" || layer == "listener" ||
         layer == "service-reply" || layer == "listener-reply";
}

// The status constants by name, for @expect.
inline bool statusByName(const std::string& name, int32_t* status) {
  static const std::pair<const char*, int32_t> kStatuses[] = {
      {"STATUS_OK", STATUS_OK},
      {"STATUS_UNKNOWN_ERROR", STATUS_UNKNOWN_ERROR},
      {"STATUS_NO_MEMORY", STATUS_NO_MEMORY},
      {"STATUS_INVALID_OPERATION", STATUS_INVALID_OPERATION},
      {"STATUS_BAD_VALUE", STATUS_BAD_VALUE},
      {"STATUS_BAD_TYPE", STATUS_BAD_TYPE},
      {"STATUS_NAME_NOT_FOUND", STATUS_NAME_NOT_FOUND},
      {"STATUS_DEAD_OBJECT", STATUS_DEAD_OBJECT},
      {"STATUS_FAILED_TRANSACTION", STATUS_FAILED_TRANSACTION},
      {"STATUS_NOT_ENOUGH_DATA", STATUS_NOT_ENOUGH_DATA},
      {"STATUS_UNKNOWN_TRANSACTION", STATUS_UNKNOWN_TRANSACTION},
      {"STATUS_FDS_NOT_ALLOWED", STATUS_FDS_NOT_ALLOWED},
      {"STATUS_UNEXPECTED_NULL", STATUS_UNEXPECTED_NULL},
  };
  for (const auto& entry : kStatuses) {
    if (name == entry.first) {
      *status = entry.second;
      return true;
    }
  }
  return false;
}

namespace detail {

inline bool failWith(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

inline void appendWord(std::vector<uint8_t>* bytes, uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// An integer token: decimal (signed) or 0x hexadecimal, within [min, max].
inline bool parseInteger(const std::string& text, long long min, unsigned long long max,
                         long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const unsigned long long parsed = std::strtoull(text.c_str() + 2, &end, 16);
    if (errno != 0 || *end != '\0' || parsed > max) return false;
    *value = static_cast<long long>(parsed);
    return true;
  }
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min) return false;
  if (parsed > 0 && static_cast<unsigned long long>(parsed) > max) return false;
  *value = parsed;
  return true;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a line into tokens: quoted tokens (s"..." and x"...") keep their spaces; a # outside
// quotes starts a comment.
inline bool tokenize(const std::string& line, std::vector<std::string>* tokens,
                     std::string* error) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string token;
    bool quoted = false;
    while (i < line.size()) {
      const char d = line[i];
      if (!quoted && (d == ' ' || d == '\t' || d == '\r' || d == '#')) break;
      if (d == '"') quoted = !quoted;
      if (quoted && d == '\\' && i + 1 < line.size()) {
        token += d;
        ++i;
      }
      token += line[i];
      ++i;
    }
    if (quoted) {
      *error = "unterminated quote";
      return false;
    }
    tokens->push_back(token);
  }
  return true;
}

// The text between the quotes of `token` (which starts with `prefix` and a quote), escapes
// resolved.
inline bool unquote(const std::string& token, size_t prefix, std::string* out, std::string* error) {
  if (token.size() < prefix + 2 || token[prefix] != '"' || token.back() != '"') {
    *error = "bad quoted token " + token;
    return false;
  }
  for (size_t i = prefix + 1; i + 1 < token.size(); ++i) {
    char c = token[i];
    if (c == '\\') {
      if (i + 2 >= token.size()) {
        *error = "dangling escape in " + token;
        return false;
      }
      const char next = token[++i];
      if (next == 'x') {
        const int high = i + 2 < token.size() ? hexDigit(token[i + 1]) : -1;
        const int low = i + 2 < token.size() ? hexDigit(token[i + 2]) : -1;
        if (high < 0 || low < 0) {
          *error = "bad \\x escape in " + token;
          return false;
        }
        c = static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        c = next;
      }
    }
    *out += c;
  }
  return true;
}

inline bool parseDataToken(const std::string& token, std::vector<Item>* items, std::string* error) {
  auto bytesItem = [&]() -> std::vector<uint8_t>& {
    if (items->empty() || items->back().kind != Item::Kind::kBytes) items->push_back(Item());
    return items->back().bytes;
  };
  auto object = [&](Item::Kind kind, const std::string& binder = std::string()) {
    Item item;
    item.kind = kind;
    item.binder = binder;
    items->push_back(item);
    return true;
  };
  static const std::pair<const char*, uint32_t> kNamed[] = {
      {"MAGIC", kMagic},  {"TAG_BINDER", kTagBinder},  {"TAG_NULL_BINDER", kTagNullBinder},
      {"TAG_FD", kTagFd}, {"TAG_NULL_FD", kTagNullFd}, {"PING", kPing},
  };
  for (const auto& named : kNamed) {
    if (token == named.first) {
      appendWord(&bytesItem(), named.second);
      return true;
    }
  }
  if (token == "fd") return object(Item::Kind::kFd);
  if (token == "nullfd") return object(Item::Kind::kNullFd);
  if (token == "nullbinder") return object(Item::Kind::kNullBinder);
  if (token.rfind("binder:", 0) == 0) {
    const std::string which = token.substr(7);
    if (which != "listener" && which != "service" && which != "other") {
      *error = "unknown binder " + token;
      return false;
    }
    return object(Item::Kind::kBinder, which);
  }
  if (token.rfind("s\"", 0) == 0) {
    std::string text;
    if (!unquote(token, 1, &text, error)) return false;
    std::vector<uint8_t>& bytes = bytesItem();
    appendWord(&bytes, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    return true;
  }
  if (token.rfind("x\"", 0) == 0) {
    std::string text;
    if (!unquote(token, 1, &text, error)) return false;
    std::string digits;
    for (char c : text) {
      if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) {
      *error = "odd number of hex digits in " + token;
      return false;
    }
    std::vector<uint8_t>& bytes = bytesItem();
    for (size_t i = 0; i < digits.size(); i += 2) {
      const int high = hexDigit(digits[i]);
      const int low = hexDigit(digits[i + 1]);
      if (high < 0 || low < 0) {
        *error = "bad hex digit in " + token;
        return false;
      }
      bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
  }
  long long value = 0;
  if (token.rfind("i64:", 0) == 0) {
    if (!parseInteger(token.substr(4), INT64_MIN, INT64_MAX, &value)) {
      *error = "bad int64 " + token;
      return false;
    }
    const uint64_t bits = static_cast<uint64_t>(value);
    appendWord(&bytesItem(), static_cast<uint32_t>(bits));
    appendWord(&bytesItem(), static_cast<uint32_t>(bits >> 32));
    return true;
  }
  if (!parseInteger(token, INT32_MIN, UINT32_MAX, &value)) {
    *error = "not a data token: " + token;
    return false;
  }
  appendWord(&bytesItem(), static_cast<uint32_t>(value));
  return true;
}

}  // namespace detail

// Parses one file's text. False with a reason for anything the format does not allow.
inline bool parse(const std::string& text, Case* out, std::string* error) {
  Case parsed;
  parsed.chunks.push_back(Chunk());
  bool haveExpect = false;
  bool inHeader = true;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    auto failAt = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#' && inHeader) {
      std::string comment = line.substr(first + 1);
      if (!comment.empty() && comment[0] == ' ') comment.erase(0, 1);
      if (!parsed.description.empty()) parsed.description += ' ';
      parsed.description += comment;
      continue;
    }
    std::vector<std::string> tokens;
    if (!detail::tokenize(line, &tokens, error)) return failAt(*error);
    if (tokens.empty()) continue;
    inHeader = false;
    const std::string& head = tokens[0];
    if (head[0] != '@') {
      for (const std::string& token : tokens) {
        if (!detail::parseDataToken(token, &parsed.chunks.back().items, error)) {
          return failAt(*error);
        }
      }
      continue;
    }
    if (head == "@target") {
      if (tokens.size() < 2) return failAt("@target needs a layer");
      parsed.layer = tokens[1];
      if (isParcelLayer(parsed.layer)) {
        if (tokens.size() != 3) return failAt("@target " + parsed.layer + " needs one argument");
        if (parsed.layer == "record") {
          parsed.record = tokens[2];
        } else {
          long long code = 0;
          if (!detail::parseInteger(tokens[2], 0, UINT32_MAX, &code)) return failAt("bad code");
          parsed.code = static_cast<uint32_t>(code);
        }
      } else if (parsed.layer == "frame" || parsed.layer == "session") {
        if (tokens.size() != 2) return failAt("@target " + parsed.layer + " takes no argument");
      } else {
        return failAt("unknown layer " + parsed.layer);
      }
    } else if (head == "@expect") {
      if (tokens.size() < 2) return failAt("@expect needs a value");
      haveExpect = true;
      long long value = 0;
      if (detail::parseInteger(tokens[1], INT32_MIN, INT32_MAX, &value)) {
        parsed.status = static_cast<int32_t>(value);
      } else if (!statusByName(tokens[1], &parsed.status)) {
        parsed.result = tokens[1];
        parsed.reasonName.clear();
        parsed.reason.clear();
        if (tokens.size() >= 3) {
          if (tokens[2].empty() || tokens[2][0] == '"') {
            return failAt("@expect " + tokens[1] + " takes a reason's name before its text");
          }
          parsed.reasonName = tokens[2];
        }
        if (tokens.size() == 4) {
          if (!detail::unquote(tokens[3], 0, &parsed.reason, error)) return failAt(*error);
        } else if (tokens.size() > 4) {
          return failAt("@expect takes a result, a reason's name and one quoted text");
        }
      }
    } else if (head == "@header") {
      if (tokens.size() != 2) return failAt("@header needs one value");
      parsed.header = tokens[1];
      if (parsed.header != "correct" && parsed.header != "none" && parsed.header != "other" &&
          parsed.header != "null") {
        return failAt("unknown header " + parsed.header);
      }
    } else if (head == "@oneway") {
      parsed.oneway = true;
    } else if (head == "@chunk") {
      long long fds = 0;
      if (tokens.size() != 2 || tokens[1].rfind("fds=", 0) != 0 ||
          !detail::parseInteger(tokens[1].substr(4), 0, 3, &fds)) {
        return failAt("@chunk needs fds=0..3");
      }
      if (!parsed.chunks.back().items.empty() || parsed.chunks.back().fds != 0) {
        parsed.chunks.push_back(Chunk());
      }
      parsed.chunks.back().fds = static_cast<int>(fds);
    } else {
      return failAt("unknown directive " + head);
    }
  }

  if (parsed.layer.empty()) return detail::failWith(error, "no @target");
  if (!haveExpect) return detail::failWith(error, "no @expect");
  if (isParcelLayer(parsed.layer)) {
    if (!parsed.result.empty()) return detail::failWith(error, "a parcel layer expects a status");
    if (parsed.chunks.size() != 1) return detail::failWith(error, "@chunk is for frames");
    size_t offset = 0;
    for (const Item& item : parsed.chunks[0].items) {
      if (item.kind == Item::Kind::kBytes) {
        offset += item.bytes.size();
      } else if (offset % 4 != 0) {
        return detail::failWith(error, "an object slot at an unaligned offset");
      }
    }
    if (offset % 4 != 0) return detail::failWith(error, "parcel data is not a multiple of 4 bytes");
  } else {
    const bool frame = parsed.layer == "frame";
    if (frame ? parsed.result != "malformed" && parsed.result != "closed"
              : parsed.result != "ended") {
      return detail::failWith(error, "bad @expect for " + parsed.layer);
    }
    if ((parsed.result == "closed") != parsed.reasonName.empty()) {
      return detail::failWith(error, parsed.result == "closed"
                                         ? "@expect closed takes no reason"
                                         : "@expect " + parsed.result + " needs a reason's name");
    }
    for (const Chunk& chunk : parsed.chunks) {
      for (const Item& item : chunk.items) {
        if (item.kind != Item::Kind::kBytes)
          return detail::failWith(error, "objects are for parcels");
      }
    }
  }
  if ((parsed.header != "correct" || parsed.oneway) && parsed.layer != "service" &&
      parsed.layer != "listener") {
    return detail::failWith(error, "@header and @oneway are for dispatchers");
  }
  *out = std::move(parsed);
  return true;
}

inline bool load(const std::string& path, Case* out, std::string* error) {
  std::ifstream in(path);
  if (!in) return detail::failWith(error, "cannot open " + path);
  std::stringstream content;
  content << in.rdbuf();
  return parse(content.str(), out, error);
}

// Every *.golden file below `directory`, as paths relative to it, sorted.
inline std::vector<std::string> listFiles(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_regular_file() && it->path().extension() == ".golden") {
      files.push_back(std::filesystem::relative(it->path(), directory).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The bytes of a frame chunk.
inline std::vector<uint8_t> chunkBytes(const Chunk& chunk) {
  std::vector<uint8_t> bytes;
  for (const Item& item : chunk.items)
    bytes.insert(bytes.end(), item.bytes.begin(), item.bytes.end());
  return bytes;
}

// Appends a parcel case's data to `parcel` through the parcel API: the bytes as int32 words,
// descriptors as duplicates of `fd`, binders as `binderFor(name)`. Returns the first failing
// write's status.
inline binder_status_t buildParcel(const Case& c, AParcel* parcel, int fd,
                                   const std::function<AIBinder*(const std::string&)>& binderFor) {
  for (const Item& item : c.chunks.at(0).items) {
    binder_status_t status = STATUS_OK;
    switch (item.kind) {
      case Item::Kind::kBytes:
        for (size_t i = 0; status == STATUS_OK && i + 4 <= item.bytes.size(); i += 4) {
          int32_t word;
          std::memcpy(&word, item.bytes.data() + i, sizeof(word));
          status = AParcel_writeInt32(parcel, word);
        }
        break;
      case Item::Kind::kFd:
        status = AParcel_writeParcelFileDescriptor(parcel, fd);
        break;
      case Item::Kind::kNullFd:
        status = AParcel_writeParcelFileDescriptor(parcel, -1);
        break;
      case Item::Kind::kBinder:
        status = AParcel_writeStrongBinder(parcel, binderFor(item.binder));
        break;
      case Item::Kind::kNullBinder:
        status = AParcel_writeStrongBinder(parcel, nullptr);
        break;
    }
    if (status != STATUS_OK) return status;
  }
  return STATUS_OK;
}

}  // namespace golden
