// The client's JSON documents: any text a service sends (its dump, its messages) must come out as
// valid JSON, and numbers that JSON cannot hold as null.
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using aiservice_client::Json;

TEST(ClientJson, StringsAreEscapedIntoValidJson) {
  struct Case {
    const char* what;
    // Strings that carry their length, so that the zero-byte row is not cut at its \0 as a C
    // string would be.
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "handles: 0", R"("handles: 0")"},
      {"quote and backslash", R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"newline and tab", "a\nb\tc", R"("a\nb\tc")"},
      {"other control characters", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"a zero byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"valid UTF-8 passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"a cut sequence at the end", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"an overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Json(c.text).dump(), c.written);
  }
}

TEST(ClientJson, NumbersObjectsAndArrays) {
  Json document = Json::object();
  document["command"] = "bench";
  document["ok"] = false;
  document["completed"] = int64_t{-3};
  document["p50"] = 12.5;
  // JSON has no spelling for NaN or infinity, so both are expected as null, like an empty Json.
  document["nan"] = std::nan("");
  document["infinite"] = std::numeric_limits<double>::infinity();
  document["none"] = Json();
  Json values = Json::array();
  values.push(1);
  values.push(Json::object());
  values.push(Json::array());
  document["values"] = std::move(values);
  // Setting a member again replaces it in its place.
  document["ok"] = true;
  // Comparing the whole text also checks the order of members: ok stays second although it was set
  // last. 12.5 has an exact binary form, so its digits do not depend on rounding.
  EXPECT_EQ(document.dump(), R"({"command":"bench","ok":true,"completed":-3,"p50":12.5,"nan":null,)"
                             R"("infinite":null,"none":null,"values":[1,{},[]]})");
}

}  // namespace
