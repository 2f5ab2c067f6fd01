/*
 * Turns a stored box name and key list into objects on first use and answers list queries from
 * them. The queries go through delegate(), which on its first successful call gets the open box
 * from box(), reads each key's value and keeps the pairs. box() likewise remembers the box it
 * found. Keys later added to or removed from the box therefore do not alter a list already built.
 */
#include "kest/kest_list.h"

#include <algorithm>

#include "core/errors.h"
#include "kest/box_base.h"
#include "kest/kest_error.h"
#include "kest/type_registry.h"

namespace varnel::kest {

KestListImpl::KestListImpl(TypeRegistryImpl& engine, std::string boxName, std::vector<Key> keys)
    : m_engine(engine), m_boxName(std::move(boxName)), m_keys(std::move(keys)) {}

BoxBase& KestListImpl::box() {
  if (!m_box) {
    auto found = m_engine.getBoxWithoutCheckInternal(m_boxName);
    if (!found) {
      throw KestError("To use this list, you have to open the box \"" + m_boxName + "\" first.");
    }
    if (found->lazy()) {
      throw KestError("The box \"" + m_boxName +
                      "\" is a lazy box. You can only use KestLists with normal boxes.");
    }
    // Remembered only after both checks pass, so a call that threw can succeed later, once the box
    // is open.
    m_box = std::move(found);
  }
  return *m_box;
}

const std::vector<KestObject>& KestListImpl::delegate() {
  if (!m_delegate) {
    // Resolved even when there are no keys, so an empty list also throws while its box is closed.
    BoxBase& b = box();
    std::vector<KestObject> objects;
    for (const Key& key : m_keys) {
      // Absent keys are skipped, so positions can differ from keys(): with keys 1, 2, 3 and 2
      // missing, index 1 holds key 3.
      if (auto value = b.getValue(key)) objects.push_back({key, std::move(*value)});
    }
    // Set only once complete; if a read throws, the next call starts over.
    m_delegate = std::move(objects);
  }
  return *m_delegate;
}

const KestObject& KestListImpl::first() {
  if (delegate().empty()) throw StateError("No element");
  return delegate().front();
}

const KestObject& KestListImpl::last() {
  if (delegate().empty()) throw StateError("No element");
  return delegate().back();
}

const KestObject& KestListImpl::elementAt(size_t index) {
  const auto& d = delegate();
  if (index >= d.size()) {
    throw RangeError("Index out of range", "index", static_cast<int64_t>(index));
  }
  return d[index];
}

void KestListImpl::forEach(const std::function<void(const KestObject&)>& action) {
  for (const auto& o : delegate()) action(o);
}

bool KestListImpl::contains(const KestObject& object) {
  const auto& d = delegate();
  // Equality covers key and value, so the same key with another value does not match.
  return std::find(d.begin(), d.end(), object) != d.end();
}

bool KestListImpl::any(const std::function<bool(const KestObject&)>& test) {
  const auto& d = delegate();
  return std::any_of(d.begin(), d.end(), test);
}

std::vector<KestObject> KestListImpl::where(const std::function<bool(const KestObject&)>& test) {
  std::vector<KestObject> out;
  for (const auto& o : delegate()) {
    if (test(o)) out.push_back(o);
  }
  return out;
}

std::vector<KestObject> KestListImpl::skip(size_t count) {
  const auto& d = delegate();
  // Clamped so the iterator stays within the list: skipping 5 of 3 objects gives an empty result.
  return {d.begin() + static_cast<ptrdiff_t>(std::min(count, d.size())), d.end()};
}

std::vector<KestObject> KestListImpl::take(size_t count) {
  const auto& d = delegate();
  return {d.begin(), d.begin() + static_cast<ptrdiff_t>(std::min(count, d.size()))};
}

std::vector<KestObject> KestListImpl::sublist(size_t start, std::optional<size_t> end) {
  const auto& d = delegate();
  const size_t stop = end.value_or(d.size());
  if (stop > d.size()) throw RangeError("Invalid value", "end", static_cast<int64_t>(stop));
  // With `stop` already within the length, this bounds `start` too: of 3 objects, sublist(3) is
  // empty and sublist(4) throws.
  if (start > stop) throw RangeError("Invalid value", "start", static_cast<int64_t>(start));
  return {d.begin() + static_cast<ptrdiff_t>(start), d.begin() + static_cast<ptrdiff_t>(stop)};
}

std::vector<KestObject> KestListImpl::reversed() {
  const auto& d = delegate();
  return {d.rbegin(), d.rend()};
}

int64_t KestListImpl::indexWhere(const std::function<bool(const KestObject&)>& test, size_t start) {
  const auto& d = delegate();
  // A `start` at or past the length gives -1 without calling `test`.
  for (size_t k = start; k < d.size(); ++k) {
    if (test(d[k])) return static_cast<int64_t>(k);
  }
  return -1;
}

std::vector<KestObject> KestListImpl::operator+(const std::vector<KestObject>& other) {
  // A copy, so appending leaves the cached objects unchanged.
  std::vector<KestObject> out = delegate();
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

}  // namespace varnel::kest
