#include "core/json.h"

namespace varnel {

OrderedJson parseJson(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error&) {
    throw FormatError("Invalid JSON");
  }
}

std::optional<OrderedJson> tryParseJson(std::string_view text) {
  auto j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {
const OrderedJson* field(const OrderedJson& obj, const char* key) {
  if (!obj.is_object()) throw TypeError("expected a JSON object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
[[noreturn]] void wrongType(const char* key, const char* type) {
  throw TypeError(std::string("\"") + key + "\" is not " + type);
}
}  // namespace

std::string requireString(const OrderedJson& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v || !v->is_string()) wrongType(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> optString(const OrderedJson& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongType(key, "a string");
  return v->get<std::string>();
}

std::string stringOr(const OrderedJson& obj, const char* key, std::string fallback) {
  auto v = optString(obj, key);
  return v ? *v : std::move(fallback);
}

int64_t requireInt(const OrderedJson& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v || !v->is_number_integer()) wrongType(key, "an integer");
  return v->get<int64_t>();
}

std::optional<int64_t> optInt(const OrderedJson& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) wrongType(key, "an integer");
  return v->get<int64_t>();
}

std::optional<bool> optBool(const OrderedJson& obj, const char* key) {
  const auto* v = field(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrongType(key, "a bool");
  return v->get<bool>();
}

const OrderedJson& requireObject(const OrderedJson& value, const char* what) {
  if (!value.is_object()) throw TypeError(std::string(what) + " is not a JSON object");
  return value;
}

}  // namespace varnel
