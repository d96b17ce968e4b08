// A small JSON value for the client's --json output: null, booleans, numbers, strings, arrays
// and objects (members in the order they were set), written as one compact document.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace aiservice_client {

class Json {
 public:
  enum class Kind { kNull, kBool, kInteger, kReal, kString, kArray, kObject };

  Json() = default;
  Json(bool value) : kind_(Kind::kBool), bool_(value) {}  // NOLINT: implicit by design
  Json(int value) : kind_(Kind::kInteger), integer_(value) {}
  Json(int64_t value) : kind_(Kind::kInteger), integer_(value) {}
  Json(uint64_t value) : kind_(Kind::kInteger), integer_(static_cast<int64_t>(value)) {}
  // Not finite values are written as null.
  Json(double value) : kind_(Kind::kReal), real_(value) {}
  Json(const char* value) : kind_(Kind::kString), string_(value) {}
  Json(std::string value) : kind_(Kind::kString), string_(std::move(value)) {}

  static Json array() {
    Json json;
    json.kind_ = Kind::kArray;
    return json;
  }
  static Json object() {
    Json json;
    json.kind_ = Kind::kObject;
    return json;
  }

  Kind kind() const { return kind_; }
  // For an object: the member `key`, added (as null) when missing.
  Json& operator[](const std::string& key);
  // For an array: appends `value`.
  void push(Json value) { items_.push_back(std::move(value)); }

  // The compact text. Strings are escaped: quote, backslash, control characters (\u00XX) and
  // bytes that are not valid UTF-8 (as U+FFFD), so that any text from a service gives valid JSON.
  std::string dump() const;

 private:
  void write(std::string* out) const;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t integer_ = 0;
  double real_ = 0.0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace aiservice_client
