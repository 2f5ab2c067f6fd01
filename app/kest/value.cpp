/*
 * Orders, compares, hashes and prints the keys and values of a box. Text key order rests on one
 * byte ranking, shared by the full comparison and the eight-byte sort word, so both stay
 * consistent when it changes. Value equality and ValueHash branch over the same variant
 * alternatives and have to agree: values that compare equal must hash equal, NaN and signed zero
 * included. Nested lists and maps recurse through the same functions. The typed reads at the end
 * accept only the exact kind and throw TypeError otherwise.
 */
#include "kest/value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>

#include "core/errors.h"
#include "kest/kest_error.h"

namespace varnel::kest {
namespace {

// UTF-8 byte order is code point order. UTF-16 code unit order differs from it only where a
// character above U+FFFF (lead bytes F0 to F4, a surrogate pair from D800) meets one from U+E000
// to U+FFFF (lead bytes EE and EF): ranking the lead bytes [00..ED] < [F0..FF] < [EE, EF] at the
// first differing byte gives the UTF-16 order. On any bytes this is still a total order.
int byteRank(uint8_t b) {
  // The ranks stay distinct and fit in one byte: ED keeps 237, F0 becomes 238, FF 253, EE 254 and
  // EF 255. textKeyOrderWord depends on this when it packs eight ranks into a word.
  if (b < 0xEE) return b;
  if (b >= 0xF0) return b - 2;
  return b + 0x10;
}

// Index of the first byte where a and b differ within their first n bytes, or n. Keys of one
// box share long prefixes (a user and chat path), so the common part is skipped eight bytes at
// a time.
size_t firstDifference(const char* a, const char* b, size_t n) {
  size_t i = 0;
  // The bound keeps both eight-byte loads inside the first n bytes; the last seven or fewer are
  // compared singly after the loop.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      const uint64_t diff = x ^ y;
      if constexpr (std::endian::native == std::endian::little) {
        // The first byte in memory is the lowest one of the word here, so the lowest set bit marks
        // the first difference: bit 17 gives 17 / 8 = byte 2.
        return i + static_cast<size_t>(std::countr_zero(diff) / 8);
      } else {
        return i + static_cast<size_t>(std::countl_zero(diff) / 8);
      }
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

int compareUtf16(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const size_t i = firstDifference(a.data(), b.data(), n);
  if (i < n) {
    return byteRank(static_cast<uint8_t>(a[i])) < byteRank(static_cast<uint8_t>(b[i])) ? -1 : 1;
  }
  // One text is a prefix of the other: ab against abc reaches i = n = 2 and gives -1.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string doubleText(double d) {
  // NaN and the infinities must leave before to_chars, whose nan and inf would get the suffix
  // below and become nan.0 and inf.0.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // to_chars writes 3.0 as 3, so the .0 is put back to tell it from an integer; 1e+30 has an
  // exponent and stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool sameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

size_t hashDouble(double d) {
  // sameDouble makes all NaNs equal whatever their bits, so they must share one hash.
  if (std::isnan(d)) return 0x7FF8;
  if (d == 0) d = 0;  // -0.0 equals 0.0
  return std::hash<double>{}(d);
}

size_t combine(size_t seed, size_t h) {
  // Seed and hash are not interchangeable, so folding the same elements in another order generally
  // gives another result.
  return seed ^ (h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

template <class T>
std::string joinList(const std::vector<T>& items, auto&& text) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += text(items[k]);
  }
  return out + "]";
}

}  // namespace

std::string keyToString(const Key& key) {
  if (const auto* i = std::get_if<int64_t>(&key)) return std::to_string(*i);
  return std::get<std::string>(key);
}

int defaultKeyComparator(const Key& a, const Key& b) {
  if (const auto* ia = std::get_if<int64_t>(&a)) {
    const auto* ib = std::get_if<int64_t>(&b);
    if (!ib) return -1;
    // Compared rather than subtracted, because the difference of two int64_t values can overflow.
    return *ia < *ib ? -1 : (*ia > *ib ? 1 : 0);
  }
  const auto* sb = std::get_if<std::string>(&b);
  if (!sb) return 1;
  return compareUtf16(std::get<std::string>(a), *sb);
}

// The first byte lands in the highest place, so comparing two words compares the ranks from left
// to right. The text ab from 0 gives 0x6162000000000000, and a start at or past the end gives 0. A
// real zero byte also ranks 0, so equal words do not prove equal texts.
uint64_t textKeyOrderWord(std::string_view text, size_t from) {
  uint64_t word = 0;
  for (size_t k = 0; k < 8; ++k) {
    const size_t at = from + k;
    const uint64_t rank =
        at < text.size() ? static_cast<uint64_t>(byteRank(static_cast<uint8_t>(text[at]))) : 0;
    word = word << 8 | rank;
  }
  return word;
}

int compareTextKeys(std::string_view a, std::string_view b) { return compareUtf16(a, b); }

// Counts bytes, not characters, so the prefix can end inside a UTF-8 sequence: C3 A9 and C3 A8
// share one byte. The order word can still start there, since the ranking works on single bytes.
size_t commonPrefixLength(std::string_view a, std::string_view b) {
  return firstDifference(a.data(), b.data(), std::min(a.size(), b.size()));
}

size_t KeyHash::operator()(const Key& key) const {
  if (const auto* i = std::get_if<int64_t>(&key)) return std::hash<int64_t>{}(*i);
  return combine(1, std::hash<std::string>{}(std::get<std::string>(key)));
}

// The special members are defaulted here because Value is still incomplete where the header
// declares ValueMap, and the entry vector needs the complete type to be copied or destroyed.
ValueMap::ValueMap() = default;
ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}
ValueMap::ValueMap(const ValueMap&) = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap&) = default;
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

// Scans all entries with deep equality, so filling a map takes quadratic time. Setting a, b and
// then a again leaves a first, with its new value. Keeping keys unique here is what lets
// operator== check one direction only.
void ValueMap::set(Value key, Value value) {
  for (auto& e : m_entries) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  m_entries.emplace_back(std::move(key), std::move(value));
}

// The pointer goes into the entry vector and may dangle after the next set.
const Value* ValueMap::find(const Value& key) const {
  for (const auto& e : m_entries) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

bool ValueMap::operator==(const ValueMap& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : m_entries) {
    // With equal sizes and unique keys, finding each entry of this map in the other one is enough;
    // no reverse pass is needed.
    const Value* v = other.find(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

const ValueObject* Value::object() const {
  const auto* p = std::get_if<ObjectPtr>(&m_storage);
  return p ? p->get() : nullptr;
}

bool Value::operator==(const Value& other) const {
  // Different kinds are never equal, even with the same content: the integer 1 is not 1.0, and an
  // empty List is not an empty list of integers. Past this check std::get<T> cannot throw.
  if (m_storage.index() != other.m_storage.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const auto& b = std::get<T>(other.m_storage);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          return sameDouble(a, b);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          if (a.size() != b.size()) return false;
          for (size_t k = 0; k < a.size(); ++k) {
            if (!sameDouble(a[k], b[k])) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, KestListPtr>) {
          return a == b;
        } else if constexpr (std::is_same_v<T, ObjectPtr>) {
          // Two empty pointers are equal and an empty one differs from any object; equals needs
          // both to be present.
          if (!a || !b) return a == b;
          return a->equals(*b);
        } else {
          return a == b;
        }
      },
      m_storage);
}

// Texts are not quoted, so the text null prints just like a null value and the result cannot be
// parsed back.
std::string Value::toString() const {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(a);
        } else if constexpr (std::is_same_v<T, double>) {
          return doubleText(a);
        } else if constexpr (std::is_same_v<T, bool>) {
          return a ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return a;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return joinList(a, [](uint8_t x) { return std::to_string(x); });
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          return joinList(a, [](int64_t x) { return std::to_string(x); });
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return joinList(a, [](double x) { return doubleText(x); });
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          std::string out = "[";
          for (size_t k = 0; k < a.size(); ++k) out += std::string(k ? ", " : "") + (a[k] ? "true" : "false");
          return out + "]";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return joinList(a, [](const std::string& x) { return x; });
        } else if constexpr (std::is_same_v<T, List>) {
          return joinList(a, [](const Value& x) { return x.toString(); });
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          std::string out = "{";
          bool first = true;
          for (const auto& [k, v] : a.entries()) {
            if (!first) out += ", ";
            first = false;
            out += k.toString() + ": " + v.toString();
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, KestListPtr>) {
          return "KestList";
        } else {
          return a ? a->toString() : "null";
        }
      },
      m_storage);
}

// Starts from the index of the alternative, because equality never crosses kinds. Any change to
// Value::operator== that makes more values equal has to be matched here.
size_t ValueHash::operator()(const Value& value) const {
  const auto& s = value.storage();
  const size_t seed = s.index();
  return std::visit(
      [&](const auto& a) -> size_t {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return seed;
        } else if constexpr (std::is_same_v<T, double>) {
          return combine(seed, hashDouble(a));
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool> ||
                             std::is_same_v<T, std::string>) {
          return combine(seed, std::hash<T>{}(a));
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          size_t h = combine(seed, a.size());
          for (double d : a) h = combine(h, hashDouble(d));
          return h;
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          return combine(seed, std::hash<std::vector<bool>>{}(a));
        } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<std::string>>) {
          size_t h = combine(seed, a.size());
          for (const auto& x : a) h = combine(h, std::hash<std::decay_t<decltype(x)>>{}(x));
          return h;
        } else if constexpr (std::is_same_v<T, Value::List>) {
          size_t h = combine(seed, a.size());
          for (const auto& x : a) h = combine(h, (*this)(x));
          return h;
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          // Order-independent, as map equality is.
          size_t h = 0;
          // A sum gives the same result in any entry order. Combining key and value first ties
          // them together, so {1: 2} and {2: 1} generally hash differently.
          for (const auto& [k, v] : a.entries()) h += combine((*this)(k), (*this)(v));
          return combine(seed, h);
        } else if constexpr (std::is_same_v<T, Value::KestListPtr>) {
          // Hashes the address, since equality compares these lists by identity; changing the
          // contents leaves the hash alone.
          return combine(seed, std::hash<const void*>{}(a.get()));
        } else {
          // Requires that objects which are equal by equals also return the same hash.
          return combine(seed, a ? a->hash() : 0);
        }
      },
      s);
}

// An empty object pointer is reported as Null, like a real null value.
std::string valueTypeName(const Value& value) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "Null";
        else if constexpr (std::is_same_v<T, int64_t>) return "int";
        else if constexpr (std::is_same_v<T, double>) return "double";
        else if constexpr (std::is_same_v<T, bool>) return "bool";
        else if constexpr (std::is_same_v<T, std::string>) return "String";
        else if constexpr (std::is_same_v<T, Bytes>) return "Uint8List";
        else if constexpr (std::is_same_v<T, std::vector<int64_t>>) return "List<int>";
        else if constexpr (std::is_same_v<T, std::vector<double>>) return "List<double>";
        else if constexpr (std::is_same_v<T, std::vector<bool>>) return "List<bool>";
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "List<String>";
        else if constexpr (std::is_same_v<T, Value::List>) return "List<dynamic>";
        else if constexpr (std::is_same_v<T, ValueMap>) return "Map<dynamic, dynamic>";
        else if constexpr (std::is_same_v<T, Value::KestListPtr>)
          return "KestList";
        else return a ? a->typeName() : "Null";
      },
      value.storage());
}

namespace {
// Being noreturn lets the fromValue functions end with this call and no return statement.
[[noreturn]] void wrongType(const Value& v, const char* wanted) {
  throw TypeError("type '" + valueTypeName(v) + "' is not a subtype of type '" + wanted + "'");
}
}  // namespace

std::string ValueTraits<std::string>::fromValue(const Value& v) {
  if (const auto* s = v.getIf<std::string>()) return *s;
  wrongType(v, kName);
}
int64_t ValueTraits<int64_t>::fromValue(const Value& v) {
  if (const auto* i = v.getIf<int64_t>()) return *i;
  wrongType(v, kName);
}
// Integers are not converted: a stored 1 throws "type 'int' is not a subtype of type 'double'",
// and null fails in the same way.
double ValueTraits<double>::fromValue(const Value& v) {
  if (const auto* d = v.getIf<double>()) return *d;
  wrongType(v, kName);
}
bool ValueTraits<bool>::fromValue(const Value& v) {
  if (const auto* b = v.getIf<bool>()) return *b;
  wrongType(v, kName);
}

}  // namespace varnel::kest
