#pragma once
// The ordered index of a box: a skip list whose level cap grows with its length (12 levels up to
// 2,048 keys, then one more per doubling), so every operation stays logarithmic however large
// the box gets. A new key's level is drawn from an ordinary (not cryptographic) generator; the
// list never rises more than one level above its current height at a time.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "kest/block_arena.h"

namespace varnel::kest {

// The default: a node keeps its own copy of the key.
struct SkipListOwnKey {};

// Spreads every bit of `h` over all 64: the finaliser that the look-up table's hashes end with.
inline uint64_t mixHashBits(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The default hash of a key for the look-up table: std::hash, mixed, since std::hash of an
// integer is the integer and strided keys would crowd a few slots.
template <class K>
struct SkipListHash {
  uint32_t operator()(const K& key) const {
    return static_cast<uint32_t>(mixHashBits(static_cast<uint64_t>(std::hash<K>{}(key))));
  }
};

// K, V: key and value; Compare returns negative, zero or positive. KeyOf, when given, reads the
// key out of the value (`const K& operator()(const V&)`), so that a node holds the value alone:
// every value inserted under a key must then carry that very key. Hash gives a key's 32-bit hash
// for the look-up table; equal keys must hash alike.
template <class K, class V, class Compare, class KeyOf = SkipListOwnKey,
          class Hash = SkipListHash<K>>
class IndexableSkipList {
  static constexpr bool kOwnKey = std::is_same_v<KeyOf, SkipListOwnKey>;
  struct KeyAndValue {
    K key;
    V value;
  };
  struct ValueOnly {
    V value;
  };
  using Payload = std::conditional_t<kOwnKey, KeyAndValue, ValueOnly>;

  // One allocation per node: the links follow the node itself, so a step along a level touches
  // one block of memory, not two.
  struct Node {
    Payload payload;
    int levels;
    uint32_t hash;  // of the key, for the look-up table
    Node** next() { return reinterpret_cast<Node**>(this + 1); }
    Node* const* next() const { return reinterpret_cast<Node* const*>(this + 1); }
    const K& key() const {
      if constexpr (kOwnKey) {
        return payload.key;
      } else {
        return KeyOf{}(payload.value);
      }
    }
    V& value() { return payload.value; }
    const V& value() const { return payload.value; }
  };
  static_assert(sizeof(Node) % alignof(Node*) == 0);

  static size_t nodeBytes(int levels) {
    return sizeof(Node) + sizeof(Node*) * static_cast<size_t>(levels);
  }
  Node* newNode(K* ownKey, V&& value, int levels, uint32_t hash) {
    const size_t bytes = nodeBytes(levels);
    void* block = m_arena ? m_arena->allocate(bytes) : ::operator new(bytes);
    Node* n;
    try {
      if constexpr (kOwnKey) {
        n = new (block) Node{{std::move(*ownKey), std::move(value)}, levels, hash};
      } else {
        n = new (block) Node{{std::move(value)}, levels, hash};
      }
    } catch (...) {
      releaseBlock(block, bytes);
      throw;
    }
    for (int l = 0; l < levels; ++l) n->next()[l] = nullptr;
    return n;
  }
  void releaseBlock(void* block, size_t bytes) {
    if (m_arena) {
      m_arena->deallocate(block, bytes);
    } else {
      ::operator delete(block);
    }
  }
  void deleteNode(Node* n) {
    const size_t bytes = nodeBytes(n->levels);
    n->~Node();
    releaseBlock(n, bytes);
  }

 public:
  // The level cap of a small list; larger lists may grow one level more per doubling.
  static constexpr int kBaseMaxHeight = 12;
  // Room for any length a size_t can count.
  static constexpr int kMaxHeight = 64;

  explicit IndexableSkipList(Compare compare = Compare(),
                             std::optional<uint32_t> seed = std::nullopt)
      : m_compare(std::move(compare)), m_random(seed ? *seed : std::random_device{}()) {
    m_head.fill(nullptr);
    m_last.fill(nullptr);
  }
  ~IndexableSkipList() { freeNodes(); }

  // Nodes come from `arena` from here on (which must outlive the list), instead of the heap.
  // Only while the list is empty.
  void useArena(std::shared_ptr<BlockArena> arena) {
    if (m_length == 0) m_arena = std::move(arena);
  }
  IndexableSkipList(const IndexableSkipList&) = delete;
  IndexableSkipList& operator=(const IndexableSkipList&) = delete;

  size_t length() const { return m_length; }
  int height() const { return m_height; }

  // The most levels a node may get while the list holds `length` keys: 12 up to 2,048 keys,
  // then about log2(length) + 1, which keeps the expected top level short.
  static int maxLevelsFor(size_t length) {
    return std::max(kBaseMaxHeight, static_cast<int>(std::bit_width(length)) + 1);
  }

  // The value under `key`, or null.
  const V* get(const K& key) const {
    const Node* n = getNode(key);
    return n ? &n->value() : nullptr;
  }

  // Asks for the look-up table's slot of `key` ahead of an insert or a look-up of it, so that
  // the work done before that overlaps with the cache miss the slot is in a large table.
  void prefetch(const K& key) const {
    if (!m_loading) m_table.prefetch(hashOf(key));
  }

  // Inserts or replaces; returns the value replaced.
  std::optional<V> insert(K key, V value) requires kOwnKey {
    return place(key, value, &key, hashOf(key));
  }
  // The same for a list that reads keys out of values.
  std::optional<V> insert(V value) requires(!kOwnKey) {
    const K& key = KeyOf{}(value);
    return place(key, value, nullptr, hashOf(key));
  }
  // The same with the key's hash already at hand (hashOf of the key): a caller that reads many
  // keys in one pass hashes them while they are in the cache.
  std::optional<V> insert(V value, uint32_t hash) requires(!kOwnKey) {
    const K& key = KeyOf{}(value);
    return place(key, value, nullptr, hash);
  }
  static uint32_t hashOf(const K& key) { return Hash{}(key); }
  // Removes `key`; returns the value it held.
  std::optional<V> remove(const K& key) {
    const uint32_t hash = hashOf(key);
    if (!m_loading && !m_table.find(key, hash, m_compare)) return std::nullopt;
    std::array<Node**, kMaxHeight> update;
    std::array<Node*, kMaxHeight> before;  // the node owning update[l]; null for the head
    Node** at = m_head.data();
    Node* owner = nullptr;
    for (int l = m_height - 1; l >= 0; --l) {
      while (at[l] && m_compare(at[l]->key(), key) < 0) {
        owner = at[l];
        at = owner->next();
      }
      update[l] = at;
      before[l] = owner;
    }
    Node* node = at[0];
    if (!node || m_compare(node->key(), key) != 0) return std::nullopt;
    const int top = node->levels - 1;
    for (int l = 0; l <= top; ++l) {
      update[l][l] = node->next()[l];
      if (m_last[l] == node) m_last[l] = before[l];
    }
    if (top == m_height - 1 && m_height > 1 && !m_head[top]) {
      --m_height;
      m_last[top] = nullptr;
    }
    if (!m_loading || m_tableFilled) {
      flushPending();  // the node may be one of them
      m_table.remove(node, hash);
    }
    --m_length;
    std::optional<V> value(std::move(node->value()));
    deleteNode(node);
    return value;
  }

  void clear() {
    freeNodes();
    m_head.fill(nullptr);
    m_last.fill(nullptr);
    m_height = 1;
    m_length = 0;
    m_table.clear();
    m_pending.fill(nullptr);
    m_tableFilled = false;
  }

  // While a box file is read in, the look-up table is not searched: frames arrive mostly in
  // key order and mostly as new keys, which the list takes at its end without a search; other
  // frames are placed by walking the levels. Given the number of keys to expect, the table is
  // made at that size up front and every new node joins it a few nodes later, its slot asked
  // for in the meantime, so that the slots' cache misses overlap with the reading. Without an
  // expectation, or when more keys come than expected, endLoad() builds the table at its final
  // size by walking every node again.
  void beginLoad(size_t expectedKeys = 0) {
    m_loading = true;
    m_table.clear();
    m_pending.fill(nullptr);
    m_tableFilled = expectedKeys > 0;
    if (m_tableFilled) m_table.reserve(expectedKeys, nullptr, true);
  }
  void endLoad() {
    if (!m_loading) return;
    m_loading = false;
    if (m_tableFilled) {
      flushPending();
      m_tableFilled = false;
      // Far more slots than keys (a file of many overwrites): made again at the right size.
      if (m_table.hasRoomFor(8 * m_length)) m_table.reserve(m_length, m_head[0], true);
    } else {
      m_table.reserve(m_length, m_head[0], true);
    }
  }

  // Live views over the bottom level, in key order. Changing the list while iterating is not
  // allowed; a view taken earlier shows the current content whenever it is iterated.
  template <bool kKeys>
  class View {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::conditional_t<kKeys, K, V>;
      using difference_type = std::ptrdiff_t;
      using pointer = const value_type*;
      using reference = const value_type&;
      explicit iterator(const Node* n = nullptr) : m_node(n) {}
      reference operator*() const {
        if constexpr (kKeys) {
          return m_node->key();
        } else {
          return m_node->value();
        }
      }
      pointer operator->() const { return &**this; }
      iterator& operator++() {
        m_node = m_node->next()[0];
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& o) const { return m_node == o.m_node; }

     private:
      const Node* m_node;
    };
    explicit View(const IndexableSkipList* list) : m_list(list) {}
    iterator begin() const { return iterator(m_list->m_head[0]); }
    iterator end() const { return iterator(nullptr); }
    size_t size() const { return m_list->length(); }
    bool empty() const { return m_list->length() == 0; }

   private:
    const IndexableSkipList* m_list;
  };
  using KeyView = View<true>;
  using ValueView = View<false>;

  KeyView keys() const { return KeyView(this); }
  ValueView values() const { return ValueView(this); }

 private:
  // One walk from the top finds both the key and, when it is new, the link on every level that
  // the new node goes behind. `key` must stay valid while `value` moves (it is either `*ownKey`
  // or lies behind the value's pointer).
  std::optional<V> place(const K& key, V& value, K* ownKey, uint32_t hash) {
    if (!m_loading) {
      if (Node* existing = m_table.find(key, hash, m_compare)) {
        std::optional<V> old(std::move(existing->value()));
        existing->value() = std::move(value);
        return old;
      }
      m_table.reserve(m_length + 1, m_head[0]);
    }
    std::array<Node**, kMaxHeight> update;
    // Past the last key, as when a file written in key order is read back or keys are put in
    // order: the node goes behind the last node of each of its levels, no walk needed.
    const bool append = m_length > 0 && m_compare(m_last[0]->key(), key) < 0;
    if (!append) {
      Node** at = m_head.data();
      for (int l = m_height - 1; l >= 0; --l) {
        while (at[l] && m_compare(at[l]->key(), key) < 0) at = at[l]->next();
        update[l] = at;
      }
      Node* candidate = at[0];
      if (m_loading && candidate && m_compare(candidate->key(), key) == 0) {
        std::optional<V> old(std::move(candidate->value()));
        candidate->value() = std::move(value);
        return old;
      }
    }
    int level = randomLevel();
    if (level >= m_height) {
      level = m_height;
      update[level] = m_head.data();
      ++m_height;
    }
    Node* node = newNode(ownKey, std::move(value), level + 1, hash);
    if (append) {
      // Only the node's own levels are touched; nothing follows the last node on any of them.
      for (int l = 0; l <= level; ++l) {
        Node** link = m_last[l] ? m_last[l]->next() : m_head.data();
        link[l] = node;
        m_last[l] = node;
      }
    } else {
      for (int l = 0; l <= level; ++l) {
        node->next()[l] = update[l][l];
        update[l][l] = node;
        if (!node->next()[l]) m_last[l] = node;
      }
    }
    if (!m_loading) {
      m_table.add(node, hash);
    } else if (m_tableFilled) {
      fillTable(node, hash);
    }
    ++m_length;
    return std::nullopt;
  }

  // While loading: `node` joins the table a few nodes later (see beginLoad).
  void fillTable(Node* node, uint32_t hash) {
    if (!m_table.hasRoomFor(m_length + 1)) {
      m_table.clear();  // more keys than expected: endLoad() builds it
      m_pending.fill(nullptr);
      m_tableFilled = false;
      return;
    }
    m_table.prefetch(hash);
    Node*& slot = m_pending[m_pendingAt];
    if (slot) m_table.add(slot, slot->hash);
    slot = node;
    m_pendingAt = (m_pendingAt + 1) % m_pending.size();
  }
  void flushPending() {
    for (Node*& n : m_pending) {
      if (n) m_table.add(n, n->hash);
      n = nullptr;
    }
  }

  Node* getNode(const K& key) const {
    if (!m_loading) return m_table.find(key, hashOf(key), m_compare);
    Node* const* at = m_head.data();
    for (int l = m_height - 1; l >= 0; --l) {
      while (at[l] && m_compare(at[l]->key(), key) < 0) at = at[l]->next();
    }
    Node* candidate = at[0];
    return candidate && m_compare(candidate->key(), key) == 0 ? candidate : nullptr;
  }

  // Open addressing with linear probing, at most half full. A slot holds a node's address; a
  // probe compares the node's stored hash before its key. Removal shifts the entries behind
  // back, so there are no tombstones.
  class Table {
   public:
    Node* find(const K& key, uint32_t hash, const Compare& compare) const {
      if (!m_slots) return nullptr;
      for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
        const uintptr_t s = m_slots[i];
        if (!s) return nullptr;
        Node* n = nodeOf(s);
        if (n->hash == hash && compare(n->key(), key) == 0) return n;
      }
    }
    // Room for `count` nodes; when the table grows, it is rebuilt from `first` on.
    void reserve(size_t count, const Node* first, bool force = false) {
      if (m_slots && count * 2 <= m_mask + 1 && !force) return;
      size_t size = 16;
      while (size < count * 2) size *= 2;
      rebuild(size, first);
    }
    void prefetch(uint32_t hash) const {
      if (m_slots) __builtin_prefetch(m_slots.get() + (hash & m_mask), 1);
    }
    bool hasRoomFor(size_t count) const { return m_slots && count * 2 <= m_mask + 1; }
    void add(Node* node, uint32_t hash) {
      for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
        if (!m_slots[i]) {
          m_slots[i] = reinterpret_cast<uintptr_t>(node);
          return;
        }
      }
    }
    void remove(const Node* node, uint32_t hash) {
      size_t i = hash & m_mask;
      while (nodeOf(m_slots[i]) != node) i = (i + 1) & m_mask;
      m_slots[i] = 0;
      for (size_t j = (i + 1) & m_mask; m_slots[j]; j = (j + 1) & m_mask) {
        const size_t home = nodeOf(m_slots[j])->hash & m_mask;
        // The entry at j may move to the hole at i unless its home lies cyclically in (i, j].
        const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (stays) continue;
        m_slots[i] = m_slots[j];
        m_slots[j] = 0;
        i = j;
      }
    }
    void clear() {
      m_slots.reset();
      m_mask = 0;
    }

   private:
    static Node* nodeOf(uintptr_t slot) { return reinterpret_cast<Node*>(slot); }
    void rebuild(size_t size, const Node* first) {
      m_slots = ZeroedWords(size);
      m_mask = size - 1;
      // The slots are touched in hash order, a cache miss each in a large table: a second walk
      // some nodes ahead asks for them early, so that the misses overlap.
      constexpr int kAhead = 16;
      const Node* ahead = first;
      for (int k = 0; k < kAhead && ahead; ++k) {
        __builtin_prefetch(m_slots.get() + (ahead->hash & m_mask), 1);
        ahead = ahead->next()[0];
      }
      for (const Node* n = first; n; n = n->next()[0]) {
        if (ahead) {
          __builtin_prefetch(m_slots.get() + (ahead->hash & m_mask), 1);
          ahead = ahead->next()[0];
        }
        add(const_cast<Node*>(n), n->hash);
      }
    }

    ZeroedWords m_slots;
    size_t m_mask = 0;
  };

  // Level index k (k + 1 links) with probability 2^-(k+1), the rest at the cap: one draw gives
  // 32 coin flips, its trailing one bits being the flips that said "go on".
  int randomLevel() {
    const int cap = maxLevelsFor(m_length + 1) - 1;
    int level = std::countr_one(static_cast<uint32_t>(m_random()));
    if (level == 32) level += std::countr_one(static_cast<uint32_t>(m_random()));
    return std::min(level, cap);
  }

  void freeNodes() {
    Node* n = m_head[0];
    while (n) {
      Node* next = n->next()[0];
      deleteNode(n);
      n = next;
    }
  }

  Compare m_compare;
  // SplitMix64: eight bytes of state, where a Mersenne twister keeps 2.5 KB that a put's file
  // write pushes out of the cache between two draws.
  struct LevelRandom {
    explicit LevelRandom(uint64_t seed) : state(seed) {}
    uint32_t operator()() {
      uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
    }
    uint64_t state;
  };
  LevelRandom m_random;
  std::array<Node*, kMaxHeight> m_head;  // the head's links
  std::array<Node*, kMaxHeight> m_last;  // the last node of each level in use; null for the head
  int m_height = 1;
  size_t m_length = 0;
  bool m_loading = false;
  bool m_tableFilled = false;               // while loading: the table takes every new node
  std::array<Node*, 8> m_pending{};         // new nodes whose slots were asked for, oldest next
  size_t m_pendingAt = 0;
  Table m_table;
  std::shared_ptr<BlockArena> m_arena;
};

}  // namespace varnel::kest
