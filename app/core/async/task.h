#pragma once
// Task<T>: an eagerly started C++20 coroutine that carries a value or an exception. Awaiters of
// an unfinished Task are resumed from the event loop, never from inside the completing code, so
// completion order cannot recurse or reorder a caller's stack. Every co_await inside a Task
// restores the Task's context when it resumes (see context.h).
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/context.h"

namespace varnel::async {

namespace detail {
// Queues fn on the Qt event loop (inline when no QCoreApplication exists).
void post(std::function<void()> fn);

template <typename T>
struct Storage {
  std::optional<T> value;
  void set(T v) { value.emplace(std::move(v)); }
};
template <>
struct Storage<void> {};

template <typename T>
struct State : Storage<T> {
  bool done = false;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;

  void finish() {
    done = true;
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto h : waiting) post([h] { h.resume(); });
  }
};
}  // namespace detail

template <typename T = void>
class Task;

template <typename T>
class Completer;

namespace detail {

template <typename T>
class TaskAwaiter {
 public:
  explicit TaskAwaiter(std::shared_ptr<State<T>> s) : m_state(std::move(s)) {}
  bool await_ready() const noexcept { return m_state->done; }
  void await_suspend(std::coroutine_handle<> h) { m_state->waiters.push_back(h); }
  T await_resume() {
    if (m_state->error) std::rethrow_exception(m_state->error);
    if constexpr (!std::is_void_v<T>) {
      if constexpr (std::is_copy_constructible_v<T>) {
        return *m_state->value;
      } else {
        return std::move(*m_state->value);
      }
    }
  }

 private:
  std::shared_ptr<State<T>> m_state;
};

template <typename A>
concept HasMemberCoAwait = requires(A&& a) {
  std::forward<A>(a).operator co_await();
};
template <typename A>
concept HasFreeCoAwait = requires(A&& a) {
  operator co_await(std::forward<A>(a));
};

template <typename A>
decltype(auto) getAwaiter(A&& a) {
  if constexpr (HasMemberCoAwait<A>) {
    return std::forward<A>(a).operator co_await();
  } else if constexpr (HasFreeCoAwait<A>) {
    return operator co_await(std::forward<A>(a));
  } else {
    return std::forward<A>(a);
  }
}

struct PromiseContext {
  ContextPtr ctx = currentContext();    // the Task's own context
  ContextPtr outer = currentContext();  // whoever resumed us last, restored when we suspend
};

// Wraps any awaiter so the awaiting Task's context is current again when it resumes, and the
// resumer's context comes back when it suspends.
template <typename Inner>
class ContextAwaiter {
 public:
  ContextAwaiter(Inner&& inner, PromiseContext* p) : m_inner(std::forward<Inner>(inner)), m_p(p) {}

  bool await_ready() { return m_inner.await_ready(); }

  template <typename H>
  auto await_suspend(H h) {
    m_suspended = true;
    currentSlot() = m_p->outer;
    return m_inner.await_suspend(h);
  }

  decltype(auto) await_resume() {
    if (m_suspended) {
      m_p->outer = currentSlot();
      currentSlot() = m_p->ctx;
    }
    return m_inner.await_resume();
  }

 private:
  Inner m_inner;
  PromiseContext* m_p;
  bool m_suspended = false;
};

template <typename T>
struct PromiseBase : PromiseContext {
  std::shared_ptr<State<T>> state = std::make_shared<State<T>>();

  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept {
    // The frame is destroyed after this returns; hand control back in the resumer's context.
    currentSlot() = outer;
    state->finish();
    return {};
  }

  void unhandled_exception() noexcept { state->error = std::current_exception(); }

  template <typename A>
  auto await_transform(A&& a) {
    using Inner = decltype(getAwaiter(std::forward<A>(a)));
    return ContextAwaiter<Inner>(getAwaiter(std::forward<A>(a)), this);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using value_type = T;

  struct promise_type : detail::PromiseBase<T> {
    Task get_return_object() { return Task(this->state); }
    template <typename U>
    void return_value(U&& v) {
      this->state->value.emplace(std::forward<U>(v));
    }
  };

  bool isReady() const { return m_state->done; }
  bool hasError() const { return m_state->done && m_state->error; }
  std::exception_ptr error() const { return m_state->error; }
  // The value of a finished Task; rethrows its exception. Misuse (not finished) is a logic_error.
  T result() const {
    if (!m_state->done) throw std::logic_error("Task is not finished");
    return detail::TaskAwaiter<T>(m_state).await_resume();
  }

  auto operator co_await() const { return detail::TaskAwaiter<T>(m_state); }

  static Task fromValue(T v) {
    auto s = std::make_shared<detail::State<T>>();
    s->set(std::move(v));
    s->done = true;
    return Task(s);
  }
  static Task fromError(std::exception_ptr e) {
    auto s = std::make_shared<detail::State<T>>();
    s->error = std::move(e);
    s->done = true;
    return Task(s);
  }

 private:
  friend class Completer<T>;
  explicit Task(std::shared_ptr<detail::State<T>> s) : m_state(std::move(s)) {}
  std::shared_ptr<detail::State<T>> m_state;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  using value_type = void;

  struct promise_type : detail::PromiseBase<void> {
    Task get_return_object() { return Task(this->state); }
    void return_void() {}
  };

  bool isReady() const { return m_state->done; }
  bool hasError() const { return m_state->done && m_state->error; }
  std::exception_ptr error() const { return m_state->error; }
  void result() const {
    if (!m_state->done) throw std::logic_error("Task is not finished");
    if (m_state->error) std::rethrow_exception(m_state->error);
  }

  auto operator co_await() const { return detail::TaskAwaiter<void>(m_state); }

  static Task done() {
    auto s = std::make_shared<detail::State<void>>();
    s->done = true;
    return Task(s);
  }
  static Task fromError(std::exception_ptr e) {
    auto s = std::make_shared<detail::State<void>>();
    s->error = std::move(e);
    s->done = true;
    return Task(s);
  }

 private:
  friend class Completer<void>;
  explicit Task(std::shared_ptr<detail::State<void>> s) : m_state(std::move(s)) {}
  std::shared_ptr<detail::State<void>> m_state;
};

// Completes a Task from callback-style code (timers, signals, queues).
template <typename T>
class Completer {
 public:
  Completer() : m_state(std::make_shared<detail::State<T>>()) {}
  Task<T> task() const { return Task<T>(m_state); }
  bool isCompleted() const { return m_state->done; }

  template <typename U = T>
  requires(!std::is_void_v<U>) void complete(U v) {
    if (m_state->done) return;
    m_state->set(std::move(v));
    m_state->finish();
  }
  void complete() requires std::is_void_v<T> {
    if (m_state->done) return;
    m_state->finish();
  }
  void fail(std::exception_ptr e) {
    if (m_state->done) return;
    m_state->error = std::move(e);
    m_state->finish();
  }

 private:
  std::shared_ptr<detail::State<T>> m_state;
};

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<Task<T>> : std::true_type {};

namespace detail {
// Keeps the callable alive in the coroutine frame until its Task finishes: a coroutine lambda's
// captures live in the closure, and a temporary closure would otherwise die at the first
// suspension.
template <typename F>
auto invokeOwned(F body) -> std::invoke_result_t<F&> {
  using R = typename std::invoke_result_t<F&>::value_type;
  if constexpr (std::is_void_v<R>) {
    co_await body();
  } else {
    co_return co_await body();
  }
}
}  // namespace detail

// Runs body (a callable returning Task<R>) in a child of the current context in which key is
// bound to value. The child is seen by body and everything it awaits or starts, never by the
// caller.
template <typename T, typename F>
auto runInContext(const ContextKey<T>& key, std::shared_ptr<T> value, F body)
    -> std::invoke_result_t<F&> {
  auto child = std::make_shared<const Context>(
      &key, std::static_pointer_cast<void>(std::move(value)), currentContext());
  ContextScope scope(std::move(child));
  return detail::invokeOwned(std::move(body));
}

}  // namespace varnel::async

namespace varnel {
using async::Task;
}
