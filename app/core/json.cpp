#include "core/json.h"

namespace varnel {
namespace {

// One pass over the text before the parser sees it: brackets inside strings do not count. Only
// the depth is judged here; everything else is left to the parser.
bool nestingWithinLimit(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

OrderedJson parseJson(std::string_view text) {
  if (!nestingWithinLimit(text)) throw FormatError("JSON nested too deeply");
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    // Not only syntax errors: a number too large for a double ("1e400") is refused with an
    // out-of-range error, and callers rely on every refusal of outside text being a FormatError.
    throw FormatError("Invalid JSON");
  }
}

std::optional<OrderedJson> tryParseJson(std::string_view text) {
  if (!nestingWithinLimit(text)) return std::nullopt;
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
