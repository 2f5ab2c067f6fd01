#pragma once
// Task-local context: an immutable chain of key/value pairs that every Task captures when it is
// created and reinstates each time it resumes. A storage or crypto transaction is found through
// it, so nested calls join the running transaction instead of queueing behind it.
#include <memory>

namespace varnel::async {

class Context;
using ContextPtr = std::shared_ptr<const Context>;

class Context {
 public:
  Context(const void* key, std::shared_ptr<void> value, ContextPtr parent)
      : m_key(key), m_value(std::move(value)), m_parent(std::move(parent)) {}

  // The value bound to key in this chain (innermost first), or nullptr.
  std::shared_ptr<void> find(const void* key) const {
    for (const Context* c = this; c; c = c->m_parent.get()) {
      if (c->m_key == key) return c->m_value;
    }
    return nullptr;
  }

 private:
  const void* m_key;
  std::shared_ptr<void> m_value;
  ContextPtr m_parent;
};

namespace detail {
// The context of the code running right now. The runtime is single-threaded (one event loop), so
// one slot per thread is enough; thread_local only keeps stray threads from sharing it.
inline ContextPtr& currentSlot() {
  static thread_local ContextPtr slot;
  return slot;
}
}  // namespace detail

inline ContextPtr currentContext() { return detail::currentSlot(); }

// A typed key; its identity is its address, so define keys as static objects.
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  // The value bound in the current context, or nullptr.
  std::shared_ptr<T> get() const {
    const ContextPtr& c = detail::currentSlot();
    return c ? std::static_pointer_cast<T>(c->find(this)) : nullptr;
  }

 private:
  const char* m_name;
};

// Makes `ctx` current for the lifetime of the guard (synchronous code only).
class ContextScope {
 public:
  explicit ContextScope(ContextPtr ctx)
      : m_saved(std::exchange(detail::currentSlot(), std::move(ctx))) {}
  ~ContextScope() { detail::currentSlot() = std::move(m_saved); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  ContextPtr m_saved;
};

}  // namespace varnel::async
