#pragma once
// An object list: objects of one box, stored as that box's name and the objects' keys. It
// resolves against the open box when it is first used, not when it is read from the file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kest/value.h"

namespace varnel::kest {

class BoxBase;
class TypeRegistryImpl;

// An object of a box: the value stored under its key.
struct KestObject {
  Key key;
  Value value;
  bool operator==(const KestObject& other) const {
    return key == other.key && value == other.value;
  }
};

// Read-only: the lists the engine reads are never changed in place.
class KestListImpl {
 public:
  using const_iterator = std::vector<KestObject>::const_iterator;

  KestListImpl(TypeRegistryImpl& engine, std::string boxName, std::vector<Key> keys);

  const std::string& boxName() const { return m_boxName; }
  const std::vector<Key>& keys() const { return m_keys; }

  // The open box of that name, remembered after the first call; KestError when it is not open
  // or is a lazy box.
  BoxBase& box();
  // The objects of the keys still present in the box, in list order; built once.
  const std::vector<KestObject>& delegate();

  size_t length() { return delegate().size(); }
  bool isEmpty() { return delegate().empty(); }
  bool isNotEmpty() { return !delegate().empty(); }
  const KestObject& first();
  const KestObject& last();
  const KestObject& operator[](size_t index) { return elementAt(index); }
  const KestObject& elementAt(size_t index);
  const_iterator begin() { return delegate().begin(); }
  const_iterator end() { return delegate().end(); }
  void forEach(const std::function<void(const KestObject&)>& action);
  bool contains(const KestObject& object);
  bool any(const std::function<bool(const KestObject&)>& test);
  std::vector<KestObject> where(const std::function<bool(const KestObject&)>& test);
  template <class F>
  auto map(F&& f) -> std::vector<decltype(f(std::declval<const KestObject&>()))> {
    std::vector<decltype(f(std::declval<const KestObject&>()))> out;
    for (const auto& o : delegate()) out.push_back(f(o));
    return out;
  }
  std::vector<KestObject> skip(size_t count);
  std::vector<KestObject> take(size_t count);
  // Elements from `start` to `end` (the length when none); RangeError outside the list.
  std::vector<KestObject> sublist(size_t start, std::optional<size_t> end = std::nullopt);
  std::vector<KestObject> reversed();
  // Index of the first element from `start` on that passes, or -1.
  int64_t indexWhere(const std::function<bool(const KestObject&)>& test, size_t start = 0);
  std::vector<KestObject> operator+(const std::vector<KestObject>& other);

 private:
  TypeRegistryImpl& m_engine;
  std::string m_boxName;
  std::vector<Key> m_keys;
  std::shared_ptr<BoxBase> m_box;
  std::optional<std::vector<KestObject>> m_delegate;
};

}  // namespace varnel::kest
