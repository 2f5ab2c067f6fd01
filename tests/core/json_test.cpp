#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/json.h"

using namespace varnel;

namespace {
std::string nested(size_t depth, char open, char close) {
  return std::string(depth, open) + "1" + std::string(depth, close);
}
// Arrays and objects taking turns, so both kinds count toward one depth.
std::string mixed(size_t depth) {
  std::string head, tail;
  for (size_t i = 0; i < depth; ++i) {
    head += i % 2 ? "{\"k\":" : "[";
    tail.insert(0, i % 2 ? "}" : "]");
  }
  return head + "1" + tail;
}
}  // namespace

// 100,000 levels used to overflow the stack of whoever decoded them (a login body, a profile
// text, a server answer); now each decoder refuses them with a format error.
TEST(JsonDecode, RefusesNestingBeyondTheLimitAndKeepsEverythingWithin) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, '[', ']'), true},
      {"arrays one past the limit", nested(kMaxJsonDepth + 1, '[', ']'), false},
      {"100k arrays", nested(100'000, '[', ']'), false},
      {"100k objects", [] {
         std::string s;
         for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
         return s + "1" + std::string(100'000, '}');
       }(), false},
      {"unclosed 100k arrays", std::string(100'000, '['), false},
      {"brackets inside a string do not count", "[\"" + std::string(100'000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"mixed at the limit", mixed(kMaxJsonDepth), true},
      {"mixed one past the limit", mixed(kMaxJsonDepth + 1), false},
      {"a number beyond a double", R"({"n":1e400})", false},
      {"a negative number beyond a double", "[-1e99999]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tryParseJson(c.text).has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(parseJson(c.text));
    } else {
      EXPECT_THROW(parseJson(c.text), FormatError);
    }
  }
  try {
    parseJson(nested(100'000, '[', ']'));
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "JSON nested too deeply");
  }
}
