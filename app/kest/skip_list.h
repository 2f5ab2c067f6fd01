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
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnel::kest {

// The default: a node keeps its own copy of the key.
struct SkipListOwnKey {};

// K, V: key and value; Compare returns negative, zero or positive. KeyOf, when given, reads the
// key out of the value (`const K& operator()(const V&)`), so that a node holds the value alone:
// every value inserted under a key must then carry that very key.
template <class K, class V, class Compare, class KeyOf = SkipListOwnKey>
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

  static Node* newNode(K* ownKey, V&& value, int levels) {
    void* block = ::operator new(sizeof(Node) + sizeof(Node*) * static_cast<size_t>(levels));
    Node* n;
    if constexpr (kOwnKey) {
      n = new (block) Node{{std::move(*ownKey), std::move(value)}, levels};
    } else {
      n = new (block) Node{{std::move(value)}, levels};
    }
    for (int l = 0; l < levels; ++l) n->next()[l] = nullptr;
    return n;
  }
  static void deleteNode(Node* n) {
    n->~Node();
    ::operator delete(n);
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

  // Inserts or replaces; returns the value replaced.
  std::optional<V> insert(K key, V value) requires kOwnKey { return place(key, value, &key); }
  // The same for a list that reads keys out of values.
  std::optional<V> insert(V value) requires(!kOwnKey) {
    const K& key = KeyOf{}(value);
    return place(key, value, nullptr);
  }
  // Removes `key`; returns the value it held.
  std::optional<V> remove(const K& key) {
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
  std::optional<V> place(const K& key, V& value, K* ownKey) {
    std::array<Node**, kMaxHeight> update;
    if (m_length > 0 && m_compare(m_last[0]->key(), key) < 0) {
      // Past the last key, as when a file written in key order is read back: the node goes
      // behind the last node of each level, no walk needed.
      for (int l = 0; l < m_height; ++l) update[l] = m_last[l] ? m_last[l]->next() : m_head.data();
    } else {
      Node** at = m_head.data();
      for (int l = m_height - 1; l >= 0; --l) {
        while (at[l] && m_compare(at[l]->key(), key) < 0) at = at[l]->next();
        update[l] = at;
      }
      Node* candidate = at[0];
      if (candidate && m_compare(candidate->key(), key) == 0) {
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
    Node* node = newNode(ownKey, std::move(value), level + 1);
    for (int l = 0; l <= level; ++l) {
      node->next()[l] = update[l][l];
      update[l][l] = node;
      if (!node->next()[l]) m_last[l] = node;
    }
    ++m_length;
    return std::nullopt;
  }

  Node* getNode(const K& key) const {
    Node* const* at = m_head.data();
    for (int l = m_height - 1; l >= 0; --l) {
      while (at[l] && m_compare(at[l]->key(), key) < 0) at = at[l]->next();
    }
    Node* candidate = at[0];
    return candidate && m_compare(candidate->key(), key) == 0 ? candidate : nullptr;
  }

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
  std::mt19937 m_random;
  std::array<Node*, kMaxHeight> m_head;  // the head's links
  std::array<Node*, kMaxHeight> m_last;  // the last node of each level in use; null for the head
  int m_height = 1;
  size_t m_length = 0;
};

}  // namespace varnel::kest
