#pragma once
// The values and keys a box stores: every kind the box file format can encode, plus objects of
// registered types (date-times, big integers) that travel through type adapters.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/encoding.h"

namespace varnel::kest {

// A box key: an integer (0 to 4294967295 when written) or a text of at most 255 UTF-8 bytes.
using Key = std::variant<int64_t, std::string>;

std::string keyToString(const Key& key);

// The engine's key order: integers first, numerically; then texts by their UTF-16 code units,
// a proper prefix first. Returns negative, zero or positive.
int defaultKeyComparator(const Key& a, const Key& b);

// For sorting many text keys that all start with the same `from` bytes: the next eight bytes
// as a number whose order is the key order (missing bytes count as zeros). Keys whose numbers
// differ compare as the numbers do; equal numbers need defaultKeyComparator.
uint64_t textKeyOrderWord(std::string_view text, size_t from);
// defaultKeyComparator of two text keys.
int compareTextKeys(std::string_view a, std::string_view b);
// The number of leading bytes `a` and `b` share.
size_t commonPrefixLength(std::string_view a, std::string_view b);

struct KeyHash {
  size_t operator()(const Key& key) const;
};

// A value of a type outside the built-in encodings; written and read by the type adapter that is
// registered for its type.
class ValueObject {
 public:
  virtual ~ValueObject() = default;
  // The name used in diagnostics and in the "unknown type" error.
  virtual std::string typeName() const = 0;
  virtual bool equals(const ValueObject& other) const = 0;
  virtual size_t hash() const = 0;
  virtual std::string toString() const = 0;
};

class KestListImpl;
class Value;

// An insertion-ordered map whose keys are values; setting an existing key keeps its place.
class ValueMap {
 public:
  using Entry = std::pair<Value, Value>;

  ValueMap();
  ValueMap(std::initializer_list<Entry> entries);
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  void set(Value key, Value value);
  const Value* find(const Value& key) const;
  size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const;

  // Same keys with equal values, in any order.
  bool operator==(const ValueMap& other) const;

 private:
  friend class BinaryReaderImpl;  // appends entries it has already de-duplicated
  std::vector<Entry> m_entries;
};

class Value {
 public:
  using List = std::vector<Value>;
  using ObjectPtr = std::shared_ptr<const ValueObject>;
  using KestListPtr = std::shared_ptr<KestListImpl>;
  // The alternatives follow the value type bytes: a typed list keeps its element type, which
  // decides its encoding; `List` is the list of any values.
  using Storage = std::variant<std::monostate, int64_t, double, bool, std::string, Bytes,
                               std::vector<int64_t>, std::vector<double>, std::vector<bool>,
                               std::vector<std::string>, List, ValueMap, KestListPtr, ObjectPtr>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : m_storage(int64_t{v}) {}
  Value(long v) : m_storage(static_cast<int64_t>(v)) {}
  Value(long long v) : m_storage(static_cast<int64_t>(v)) {}
  Value(double v) : m_storage(v) {}
  Value(bool v) : m_storage(v) {}
  Value(std::string v) : m_storage(std::move(v)) {}
  Value(std::string_view v) : m_storage(std::string(v)) {}
  Value(const char* v) : m_storage(std::string(v)) {}
  Value(Bytes v) : m_storage(std::move(v)) {}
  Value(std::vector<int64_t> v) : m_storage(std::move(v)) {}
  Value(std::vector<double> v) : m_storage(std::move(v)) {}
  Value(std::vector<bool> v) : m_storage(std::move(v)) {}
  Value(std::vector<std::string> v) : m_storage(std::move(v)) {}
  Value(List v) : m_storage(std::move(v)) {}
  Value(ValueMap v) : m_storage(std::move(v)) {}
  Value(KestListPtr v) : m_storage(std::move(v)) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<ValueObject, T>>>
  Value(std::shared_ptr<T> v) : m_storage(ObjectPtr(std::move(v))) {}

  const Storage& storage() const { return m_storage; }
  bool isNull() const { return std::holds_alternative<std::monostate>(m_storage); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(m_storage);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(m_storage);
  }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&m_storage);
  }
  // The object of a registered type, or null.
  const ValueObject* object() const;
  // The text of a String value; none for a value of another kind.
  std::optional<std::string_view> text() const {
    if (const auto* s = std::get_if<std::string>(&m_storage)) return std::string_view(*s);
    return std::nullopt;
  }

  // Deep equality; NaN equals NaN so that maps and frames compare sanely. Object lists compare
  // by identity.
  bool operator==(const Value& other) const;

  // Diagnostic text: null, numbers, texts as they are, [a, b] for lists, {k: v} for maps.
  std::string toString() const;

 private:
  Storage m_storage;
};

inline size_t ValueMap::size() const { return m_entries.size(); }
inline bool ValueMap::empty() const { return m_entries.empty(); }
inline const std::vector<ValueMap::Entry>& ValueMap::entries() const { return m_entries; }

struct ValueHash {
  size_t operator()(const Value& value) const;
};

// Exact type names for the value kinds a box can be opened for ("Box<String>").
template <class E>
struct ValueTraits;

template <>
struct ValueTraits<Value> {
  static constexpr const char* kName = "dynamic";
  static Value toValue(const Value& v) { return v; }
  static Value fromValue(const Value& v) { return v; }
};
template <>
struct ValueTraits<std::string> {
  static constexpr const char* kName = "String";
  static Value toValue(const std::string& v) { return Value(v); }
  static std::string fromValue(const Value& v);
};
template <>
struct ValueTraits<int64_t> {
  static constexpr const char* kName = "int";
  static Value toValue(int64_t v) { return Value(v); }
  static int64_t fromValue(const Value& v);
};
template <>
struct ValueTraits<double> {
  static constexpr const char* kName = "double";
  static Value toValue(double v) { return Value(v); }
  static double fromValue(const Value& v);
};
template <>
struct ValueTraits<bool> {
  static constexpr const char* kName = "bool";
  static Value toValue(bool v) { return Value(v); }
  static bool fromValue(const Value& v);
};

// Name of a value's runtime kind, as the type errors show it.
std::string valueTypeName(const Value& value);

}  // namespace varnel::kest
