#pragma once
// The ordered index of a box: a skip list of at most 12 levels. A new key's level is drawn
// from an ordinary (not cryptographic) generator; the list never rises more than one level
// above its current height at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace varnel::kest {

template <class K, class V, class Compare>
class IndexableSkipList {
  // One allocation per node: the links follow the node itself, so a step along a level touches
  // one block of memory, not two.
  struct Node {
    K key;
    V value;
    int levels;
    Node** next() { return reinterpret_cast<Node**>(this + 1); }
    Node* const* next() const { return reinterpret_cast<Node* const*>(this + 1); }
  };
  static_assert(sizeof(Node) % alignof(Node*) == 0);

  static Node* newNode(K key, V value, int levels) {
    void* block = ::operator new(sizeof(Node) + sizeof(Node*) * static_cast<size_t>(levels));
    Node* n = new (block) Node{std::move(key), std::move(value), levels};
    for (int l = 0; l < levels; ++l) n->next()[l] = nullptr;
    return n;
  }
  static void deleteNode(Node* n) {
    n->~Node();
    ::operator delete(n);
  }

 public:
  static constexpr int kMaxHeight = 12;

  explicit IndexableSkipList(Compare compare = Compare(),
                             std::optional<uint32_t> seed = std::nullopt)
      : m_compare(std::move(compare)), m_random(seed ? *seed : std::random_device{}()) {
    m_head.fill(nullptr);
  }
  ~IndexableSkipList() { freeNodes(); }
  IndexableSkipList(const IndexableSkipList&) = delete;
  IndexableSkipList& operator=(const IndexableSkipList&) = delete;

  size_t length() const { return m_length; }
  int height() const { return m_height; }

  // The value under `key`, or null.
  const V* get(const K& key) const {
    const Node* n = getNode(key);
    return n ? &n->value : nullptr;
  }

  // Inserts or replaces; returns the value replaced.
  std::optional<V> insert(K key, V value) {
    if (Node* existing = getNode(key)) {
      std::optional<V> old(std::move(existing->value));
      existing->value = std::move(value);
      return old;
    }
    int level = randomLevel();
    if (level >= m_height) {
      level = m_height;
      ++m_height;
    }
    Node* node = newNode(std::move(key), std::move(value), level + 1);
    Node** at = m_head.data();
    for (int l = m_height - 1; l >= 0; --l) {
      while (at[l] && m_compare(at[l]->key, node->key) <= 0) at = at[l]->next();
      if (l <= level) {
        node->next()[l] = at[l];
        at[l] = node;
      }
    }
    ++m_length;
    return std::nullopt;
  }

  // Removes `key`; returns the value it held.
  std::optional<V> remove(const K& key) {
    Node* node = getNode(key);
    if (!node) return std::nullopt;
    const int top = node->levels - 1;
    Node** at = m_head.data();
    for (int l = m_height - 1; l >= 0; --l) {
      while (at[l] && m_compare(at[l]->key, key) < 0) at = at[l]->next();
      if (l <= top && at[l] == node) at[l] = node->next()[l];
    }
    if (top == m_height - 1 && m_height > 1 && !m_head[top]) --m_height;
    --m_length;
    std::optional<V> value(std::move(node->value));
    deleteNode(node);
    return value;
  }

  void clear() {
    freeNodes();
    m_head.fill(nullptr);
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
          return m_node->key;
        } else {
          return m_node->value;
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
  Node* getNode(const K& key) const {
    Node* const* at = m_head.data();
    for (int l = m_height - 1; l >= 0; --l) {
      while (at[l] && m_compare(at[l]->key, key) < 0) at = at[l]->next();
    }
    Node* candidate = at[0];
    return candidate && m_compare(candidate->key, key) == 0 ? candidate : nullptr;
  }

  int randomLevel() {
    int level = 0;
    for (;;) {
      if (std::uniform_int_distribution<int>(0, 1)(m_random) == 1) break;
      if (level == kMaxHeight - 1) break;
      ++level;
    }
    return level;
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
  int m_height = 1;
  size_t m_length = 0;
};

}  // namespace varnel::kest
