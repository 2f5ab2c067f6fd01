#pragma once
// A box: one named key-value store whose values are all held in memory. Reads never touch the
// file; a write changes the index at once inside a key transaction, then appends its frames,
// and is undone when the append fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kest/box_base.h"
#include "kest/keystore.h"
#include "kest/storage_backend.h"
#include "kest/value.h"

namespace varnel::kest {

class KestImpl;

class BoxBaseImpl : public BoxBase {
 public:
  using CompactionStrategy = std::function<bool(int64_t entries, int64_t deletedEntries)>;

  BoxBaseImpl(KestImpl& engine, std::string name, std::shared_ptr<StorageBackend> backend,
              CompactionStrategy strategy = defaultCompactionStrategy);
  BoxBaseImpl(const BoxBaseImpl&) = delete;
  BoxBaseImpl& operator=(const BoxBaseImpl&) = delete;

  const std::string& name() const override { return m_name; }
  bool isOpen() const override { return m_isOpen; }
  bool lazy() const override { return false; }
  std::optional<Value> getValue(const Key& key) const override;

  // All keys in key order, a live view. KestError "Box has already been closed." when closed.
  Keystore::Index::KeyView keys() const;

  // One deletion frame for each given key that is present; absent keys write nothing.
  void deleteKey(const Key& key);
  void deleteAll(const std::vector<Key>& keys);
  // Empties the file and the index; returns the number of keys removed.
  size_t clear();
  // Forces the file to the device. No open check: a closed box gives the file's own error.
  void flush();
  // Rewrites the file with the live frames only.
  void compact();
  // A second call does nothing.
  void close();
  // Closes the box and deletes its files.
  void deleteFromDisk();
  // Reads the file into the index.
  void initialize();

  virtual const std::type_info& valueType() const = 0;
  virtual std::string valueTypeName() const = 0;

  Keystore& keystore() { return m_keystore; }
  StorageBackend& backend() { return *m_backend; }

 protected:
  // The key's frame in the index, or null; checks that the box is open.
  const Frame* frameOf(const Key& key) const;
  void putEntries(std::vector<std::pair<Key, Value>> entries);
  // The same for one entry, without a list of entries around it.
  void putEntry(Key key, Value value);

 private:
  void checkOpen() const;
  void write(std::vector<FramePtr> frames);
  // Applies the frames to the index and appends them, undoing them when the append fails;
  // false when they change nothing.
  bool store(std::span<const FramePtr> frames);
  // Compacts when the strategy asks for it; a failed compaction is logged, not thrown.
  void compactIfDue();
  void markClosed();

  KestImpl& m_engine;
  std::string m_name;
  CompactionStrategy m_strategy;
  std::shared_ptr<StorageBackend> m_backend;
  bool m_isOpen = true;
  Keystore m_keystore;
};

// A box of values of type E (ValueTraits<E> names the supported types).
template <class E>
class BoxImpl final : public BoxBaseImpl {
 public:
  using BoxBaseImpl::BoxBaseImpl;

  // The value under `key`; none when absent (and, in a box of a concrete type, when null).
  std::optional<E> get(const Key& key) const {
    const Frame* f = frameOf(key);
    if (!f) return std::nullopt;
    if constexpr (std::is_same_v<E, Value>) {
      return f->value;
    } else {
      if (f->value.isNull()) return std::nullopt;
      return ValueTraits<E>::fromValue(f->value);
    }
  }

  void put(Key key, E value) {
    if constexpr (std::is_same_v<E, std::string>) {
      putEntry(std::move(key), Value(std::move(value)));  // no second copy
    } else {
      putEntry(std::move(key), ValueTraits<E>::toValue(value));
    }
  }

  // One frame per entry, in order, written as one batch.
  void putAll(std::vector<std::pair<Key, E>> entries) {
    std::vector<std::pair<Key, Value>> values;
    values.reserve(entries.size());
    for (auto& [k, v] : entries) values.emplace_back(std::move(k), ValueTraits<E>::toValue(v));
    putEntries(std::move(values));
  }

  const std::type_info& valueType() const override { return typeid(E); }
  std::string valueTypeName() const override { return ValueTraits<E>::kName; }
};

template <class E>
using Box = BoxImpl<E>;

}  // namespace varnel::kest
