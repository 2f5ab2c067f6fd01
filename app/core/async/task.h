#pragma once
// Task<T>: an eagerly started C++20 coroutine that carries a value or an exception. Awaiters of
// an unfinished Task are resumed from the event loop, never from inside the completing code, so
// completion order cannot recurse or reorder a caller's stack. Every co_await inside a Task
// restores the Task's context when it resumes (see context.h).
//
// A Task's frame lives until its body ends, or until it is torn down where it waits: by the
// TaskScope of the object that started it (task_scope.h), or along with the tasks it waits for or
// that wait for it (see destroyFrame).
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/context.h"

namespace varnel::async {

// What a Task object holds once the task was torn down before it finished (its owner went, or
// what it waited for did).
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("task cancelled: its owner is gone") {}
};

namespace detail {
// Queues fn on the Qt event loop (inline when no QCoreApplication exists).
void post(std::function<void()> fn);
// Logs the failure of a Task whose error nobody looked at (its last handle is gone).
void reportUnobservedFailure(const std::exception_ptr& error) noexcept;

struct PromiseContext;
struct StateBase;

// Tears down the suspended frame p, running the destructors of its locals and nothing after its
// current co_await. What it alone awaited or held goes with it; what awaits it goes too (it can
// never get an answer), and the Task objects still held see TaskCancelled. A frame that is running
// right now stops at its next co_await instead.
void destroyFrame(PromiseContext& p) noexcept;
// One interest in s went (a Task handle or an awaiter). While frames are being torn down, a task
// nobody holds or awaits any more is torn down as well.
void dropInterest(StateBase& s) noexcept;
// True while destroyFrame runs.
bool tearingDown() noexcept;

// An awaiter suspended on a state. The handle is cleared when the awaiter is resumed or its frame
// is torn down, so a resumption already queued on the loop then finds nothing to resume.
struct Waiter {
  std::coroutine_handle<> handle;
  PromiseContext* frame = nullptr;  // the awaiting Task's promise
};

// Copying a trivially copyable value costs what moving it does, so such results stay in place
// and every reader gets a copy; any other value is handed over once.
template <typename T>
inline constexpr bool kCopiesFreely = std::is_trivially_copyable_v<T>;

// std::vector<std::unique_ptr<X>> claims a copy constructor that does not compile; look inside
// the containers results use so such values take the move-only path.
template <typename T>
struct Copyable : std::is_copy_constructible<T> {};
template <typename T, typename A>
struct Copyable<std::vector<T, A>> : Copyable<T> {};
template <typename T>
struct Copyable<std::optional<T>> : Copyable<T> {};
template <typename A, typename B>
struct Copyable<std::pair<A, B>> : std::conjunction<Copyable<A>, Copyable<B>> {};
template <typename T>
inline constexpr bool kCopyable = Copyable<T>::value;

template <typename T>
struct Storage {
  std::optional<T> value;
  void set(T v) { value.emplace(std::move(v)); }
};
template <>
struct Storage<void> {};

struct StateBase {
  bool done = false;
  std::exception_ptr error;
  std::vector<std::shared_ptr<Waiter>> waiters;
  int handles = 0;                  // Task and SharedTask objects that refer to this state
  bool shared = false;              // share() was called: every reader gets a const reference
  bool taken = false;               // the value was moved to an awaiter
  bool observed = false;            // someone looked at the outcome (awaited, result(), error())
  PromiseContext* frame = nullptr;  // the coroutine computing the outcome, until it ends

  StateBase() = default;
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;
  ~StateBase() {
    if (error && !observed) reportUnobservedFailure(error);
  }

  void finish() {
    done = true;
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& w : waiting) {
      post([w] {
        if (auto h = std::exchange(w->handle, {})) h.resume();
      });
    }
  }
  void removeWaiter(const Waiter* w) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->get() == w) {
        waiters.erase(it);
        return;
      }
    }
  }

  void rethrowIfFailed() {
    observed = true;
    if (error) std::rethrow_exception(error);
  }
  void requireValue() {
    if (taken) {
      throw std::logic_error(
          "Task result was already moved to an awaiter; share() a Task that several await");
    }
  }
};

template <typename T>
struct State : StateBase, Storage<T> {
  // The value for a reader that holds the only handle (or owns it): moved out unless copying
  // is free or other readers may still come.
  template <typename U = T>
  requires(!std::is_void_v<U>) U handOver(bool soleHandle) {
    rethrowIfFailed();
    requireValue();
    if constexpr (kCopiesFreely<U>) {
      return *this->value;
    } else if constexpr (!kCopyable<U>) {
      if (shared) throw std::logic_error("a shared Task of a move-only value hands out references");
      taken = true;
      return std::move(*this->value);
    } else {
      if (soleHandle && !shared) {
        taken = true;
        return std::move(*this->value);
      }
      return *this->value;
    }
  }
};

// Awaits a Task's state. A plain awaiter hands the value over by move when the awaited Task is
// the only handle to it (so nobody can read it again); a shared awaiter hands out a const
// reference that lives as long as the SharedTask.
template <typename T, bool kShared>
class StateAwaiter {
 public:
  StateAwaiter(std::shared_ptr<State<T>> s, bool ownsHandle)
      : m_state(std::move(s)), m_ownsHandle(ownsHandle) {}
  StateAwaiter(StateAwaiter&& o) noexcept
      : m_state(std::move(o.m_state)), m_ownsHandle(std::exchange(o.m_ownsHandle, false)) {}
  StateAwaiter(const StateAwaiter&) = delete;
  StateAwaiter& operator=(const StateAwaiter&) = delete;
  StateAwaiter& operator=(StateAwaiter&&) = delete;
  // Destroyed while still suspended only when its frame is torn down.
  ~StateAwaiter() {
    if (!m_state) return;
    const bool waiting = m_waiter && m_waiter->handle;
    if (waiting) {
      m_waiter->handle = {};
      m_state->removeWaiter(m_waiter.get());
    }
    if (m_ownsHandle) --m_state->handles;
    if (waiting || m_ownsHandle) dropInterest(*m_state);
  }

  bool await_ready() const noexcept { return m_state->done; }
  void await_suspend(std::coroutine_handle<> h, PromiseContext* frame = nullptr) {
    m_waiter = std::make_shared<Waiter>(Waiter{h, frame});
    m_state->waiters.push_back(m_waiter);
  }
  decltype(auto) await_resume() {
    m_waiter.reset();
    if constexpr (std::is_void_v<T>) {
      m_state->rethrowIfFailed();
    } else if constexpr (kShared) {
      m_state->rethrowIfFailed();
      m_state->requireValue();
      return static_cast<const T&>(*m_state->value);
    } else {
      return m_state->handOver(m_state->handles <= 1);
    }
  }

 private:
  std::shared_ptr<State<T>> m_state;
  bool m_ownsHandle;
  std::shared_ptr<Waiter> m_waiter;
};

// Counts the Task objects of one state, so an awaiter knows whether it is the only reader.
template <typename T>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<State<T>> s) : m_state(std::move(s)) { acquire(); }
  Handle(const Handle& o) : m_state(o.m_state) { acquire(); }
  Handle(Handle&& o) noexcept : m_state(std::move(o.m_state)) {}
  Handle& operator=(const Handle& o) {
    if (this != &o) {
      release();
      m_state = o.m_state;
      acquire();
    }
    return *this;
  }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      release();
      m_state = std::move(o.m_state);
    }
    return *this;
  }
  ~Handle() { release(); }

  State<T>& operator*() const { return *m_state; }
  State<T>* operator->() const { return m_state.get(); }
  const std::shared_ptr<State<T>>& ptr() const { return m_state; }
  // Gives the counted reference to the caller (an awaiter that takes the Task over).
  std::shared_ptr<State<T>> releaseCounted() { return std::move(m_state); }

 private:
  void acquire() {
    if (m_state) ++m_state->handles;
  }
  void release() {
    if (!m_state) return;
    const std::shared_ptr<State<T>> s = std::move(m_state);
    if (--s->handles == 0) dropInterest(*s);
  }
  std::shared_ptr<State<T>> m_state;
};

}  // namespace detail

template <typename T = void>
class Task;

template <typename T = void>
class SharedTask;

template <typename T>
class Completer;

namespace detail {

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
  std::coroutine_handle<> handle;       // this frame
  std::shared_ptr<StateBase> outcome;   // the state this frame completes
  bool running = true;                  // on the stack now (it starts eagerly)
  bool stopRequested = false;           // torn down while running: stop at the next co_await
  // Started by a destructor while frames were torn down: that teardown does not take it along.
  bool bornInTeardown = tearingDown();
};

// Wraps any awaiter so the awaiting Task's context is current again when it resumes, and the
// resumer's context comes back when it suspends.
template <typename Inner>
class ContextAwaiter {
 public:
  ContextAwaiter(Inner&& inner, PromiseContext* p) : m_inner(std::forward<Inner>(inner)), m_p(p) {}

  bool await_ready() { return m_inner.await_ready(); }

  bool await_suspend(std::coroutine_handle<> h) {
    m_suspended = true;
    m_p->running = false;
    currentSlot() = m_p->outer;
    if (m_p->stopRequested) {
      // Torn down while it ran: it waits for nothing and is destroyed from the loop, before
      // anything could resume it.
      std::weak_ptr<StateBase> outcome = m_p->outcome;
      post([outcome] {
        if (auto s = outcome.lock(); s && s->frame) destroyFrame(*s->frame);
      });
      return true;
    }
    if constexpr (requires { m_inner.await_suspend(h, m_p); }) {
      m_inner.await_suspend(h, m_p);
      return true;
    } else if constexpr (std::is_void_v<decltype(m_inner.await_suspend(h))>) {
      m_inner.await_suspend(h);
      return true;
    } else {
      return m_inner.await_suspend(h);
    }
  }

  decltype(auto) await_resume() {
    if (m_suspended) {
      m_p->running = true;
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

  // Called from get_return_object, once the frame exists.
  void bindFrame(std::coroutine_handle<> h) {
    handle = h;
    outcome = state;
    state->frame = this;
  }

  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept {
    // The frame is destroyed after this returns; hand control back in the resumer's context.
    currentSlot() = outer;
    running = false;
    state->frame = nullptr;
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

// The result goes to one awaiter by move: `co_await f()`, `co_await std::move(t)`, or
// `co_await t` while t is the only copy of the Task. While other copies of the Task exist each
// awaiter gets a copy; for several awaiters without copies, share() the Task. A failure nobody
// looks at is logged when the last handle goes.
template <typename T>
class [[nodiscard]] Task {
 public:
  using value_type = T;

  struct promise_type : detail::PromiseBase<T> {
    Task get_return_object() {
      this->bindFrame(std::coroutine_handle<promise_type>::from_promise(*this));
      return Task(this->state);
    }
    template <typename U>
    void return_value(U&& v) {
      this->state->value.emplace(std::forward<U>(v));
    }
  };

  bool isReady() const { return m_state->done; }
  bool hasError() const {
    if (m_state->done && m_state->error) m_state->observed = true;
    return m_state->done && m_state->error;
  }
  std::exception_ptr error() const {
    m_state->observed = true;
    return m_state->error;
  }
  // The value of a finished Task (a copy, unless T is move-only); rethrows its exception.
  // Misuse (not finished, or the value went to an awaiter) is a logic_error.
  T result() const {
    if (!m_state->done) throw std::logic_error("Task is not finished");
    return m_state->handOver(!detail::kCopyable<T>);
  }

  auto operator co_await() const& { return detail::StateAwaiter<T, false>(m_state.ptr(), false); }
  auto operator co_await() && {
    return detail::StateAwaiter<T, false>(m_state.releaseCounted(), true);
  }

  // A handle that several may await; each gets a const reference to the one value.
  SharedTask<T> share() const;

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
  friend class TaskScope;
  explicit Task(std::shared_ptr<detail::State<T>> s) : m_state(std::move(s)) {}
  detail::Handle<T> m_state;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  using value_type = void;

  struct promise_type : detail::PromiseBase<void> {
    Task get_return_object() {
      this->bindFrame(std::coroutine_handle<promise_type>::from_promise(*this));
      return Task(this->state);
    }
    void return_void() {}
  };

  bool isReady() const { return m_state->done; }
  bool hasError() const {
    if (m_state->done && m_state->error) m_state->observed = true;
    return m_state->done && m_state->error;
  }
  std::exception_ptr error() const {
    m_state->observed = true;
    return m_state->error;
  }
  void result() const {
    if (!m_state->done) throw std::logic_error("Task is not finished");
    m_state->rethrowIfFailed();
  }

  auto operator co_await() const& {
    return detail::StateAwaiter<void, false>(m_state.ptr(), false);
  }
  auto operator co_await() && {
    return detail::StateAwaiter<void, false>(m_state.releaseCounted(), true);
  }

  SharedTask<void> share() const;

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
  friend class TaskScope;
  explicit Task(std::shared_ptr<detail::State<void>> s) : m_state(std::move(s)) {}
  detail::Handle<void> m_state;
};

// One Task's outcome for several awaiters: `co_await shared` yields a const reference to the
// value, valid while this SharedTask (or a copy) lives. Copy the value out to keep it longer.
template <typename T>
class SharedTask {
 public:
  using value_type = T;
  SharedTask() = default;

  bool isReady() const { return m_state->done; }
  auto operator co_await() const { return detail::StateAwaiter<T, true>(m_state.ptr(), false); }

 private:
  friend class Task<T>;
  explicit SharedTask(std::shared_ptr<detail::State<T>> s) : m_state(std::move(s)) {
    m_state->shared = true;
  }
  detail::Handle<T> m_state;
};

template <typename T>
SharedTask<T> Task<T>::share() const {
  return SharedTask<T>(m_state.ptr());
}
inline SharedTask<void> Task<void>::share() const { return SharedTask<void>(m_state.ptr()); }

// Completes a Task from callback-style code (timers, signals, queues).
template <typename T>
class Completer {
 public:
  Completer() : m_state(std::make_shared<detail::State<T>>()) {}
  Task<T> task() const { return Task<T>(m_state); }
  bool isCompleted() const { return m_state->done; }
  bool sameAs(const Completer& other) const { return m_state == other.m_state; }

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
