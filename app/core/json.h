#pragma once
// JSON helpers. `OrderedJson` keeps insertion order wherever order is part of a format (signed
// inputs, stored records, request bodies); dump() without an indent is the compact form.
// nlohmann keeps integers and doubles apart, so a stored 3 stays 3 and never becomes 3.0.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace varnel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text, UTF-8 passed through unescaped; invalid UTF-8 is replaced rather than thrown.
template <typename J>
std::string compactJson(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Deepest nesting of arrays and objects that a decode accepts. Outside data (server answers,
// request bodies, peers' payloads) goes through these decoders, and a value nested deeper would
// make every later recursive walk (copy, dump, compare) a stack overflow waiting to happen.
inline constexpr size_t kMaxJsonDepth = 256;

// Parses text to JSON; FormatError on malformed input or nesting deeper than kMaxJsonDepth.
OrderedJson parseJson(std::string_view text);
std::optional<OrderedJson> tryParseJson(std::string_view text);

// Typed field access that mirrors the records' rules: a key of the wrong JSON type is a
// TypeError naming the key; `require…` also fails (TypeError) when the key is absent or null.
std::string requireString(const OrderedJson& obj, const char* key);
std::optional<std::string> optString(const OrderedJson& obj, const char* key);
std::string stringOr(const OrderedJson& obj, const char* key, std::string fallback);
int64_t requireInt(const OrderedJson& obj, const char* key);
std::optional<int64_t> optInt(const OrderedJson& obj, const char* key);
std::optional<bool> optBool(const OrderedJson& obj, const char* key);
const OrderedJson& requireObject(const OrderedJson& value, const char* what);

}  // namespace varnel
