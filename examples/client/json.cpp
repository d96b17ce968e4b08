/*
 * Builds a tree of JSON values in place and turns it into compact text. dump() starts with an
 * empty string, and write() appends to it, calling itself for nested items and members. Member
 * names and string values share one escaping path.
 */
#include "json.h"

#include <binder_host/json_text.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace aiservice_client {

namespace {

// Strings are written by the platform's one JSON string writer (binder_host/json_text.h):
// invalid UTF-8 becomes U+FFFD, so the output is always valid JSON.
void writeString(const std::string& text, std::string* out) {
  binder_host::appendJsonString(out, text);
}

}  // namespace

Json& Json::operator[](const std::string& key) {
  // Any earlier kind is replaced, so json["a"]["b"] on a fresh value builds both levels.
  kind_ = Kind::kObject;
  for (auto& member : members_) {
    if (member.first == key) return member.second;
  }
  // Adding a member can move the others, so a reference returned earlier may no longer be valid.
  members_.emplace_back(key, Json());
  return members_.back().second;
}

std::string Json::dump() const {
  std::string out;
  write(&out);
  return out;
}

void Json::write(std::string* out) const {
  switch (kind_) {
    case Kind::kNull:
      out->append("null");
      return;
    case Kind::kBool:
      out->append(bool_ ? "true" : "false");
      return;
    case Kind::kInteger:
      out->append(std::to_string(integer_));
      return;
    case Kind::kReal: {
      if (!std::isfinite(real_)) {
        out->append("null");
        return;
      }
      char text[32];
      // Nine significant digits: 1234567890.5 becomes 1.23456789e+09.
      snprintf(text, sizeof(text), "%.9g", real_);
      out->append(text);
      return;
    }
    case Kind::kString:
      writeString(string_, out);
      return;
    case Kind::kArray: {
      out->push_back('[');
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i != 0) out->push_back(',');
        items_[i].write(out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      out->push_back('{');
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i != 0) out->push_back(',');
        writeString(members_[i].first, out);
        out->push_back(':');
        members_[i].second.write(out);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace aiservice_client
