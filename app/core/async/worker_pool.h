#pragma once
// Pure computations handed to worker threads, their results carried back to the event loop.
#include <QCoreApplication>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/task.h"

namespace varnel::async {

// Runs fn() on one of pool's threads; the Task completes on the event loop with fn's value or
// failure. fn must touch nothing the event loop owns. Without an application object nothing
// would carry the result back, so fn then runs at once on the calling thread.
template <typename F>
Task<std::invoke_result_t<F&>> onPool(QThreadPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "onPool carries a value back");
  Completer<R> done;
  Task<R> result = done.task();
  if (!QCoreApplication::instance()) {
    try {
      done.complete(fn());
    } catch (...) {
      done.fail(std::current_exception());
    }
    return result;
  }
  pool.start([done, fn = std::move(fn)]() mutable {
    // One box carries the result across: the posted closure may be copied, and the result may
    // be a secret (a stretched key), of which no copy should stay behind.
    auto value = std::make_shared<std::optional<R>>();
    std::exception_ptr failure;
    try {
      value->emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    // The Completer's state belongs to the event loop's thread: only the loop completes it.
    detail::post([done, value, failure]() mutable {
      if (failure) {
        done.fail(failure);
      } else {
        done.complete(std::move(**value));
      }
    });
  });
  return result;
}

// fn(i) for every i below count, computed on at most `parallel` threads of pool, lowest index
// first, and taken by the event loop one by one. A result that is done when the loop asks for it
// is taken at once, with no round trip through the event loop; only for one still running does
// the loop wait, and only then does its worker post its completion. fn must touch nothing the
// event loop owns. Once the batch is destroyed, items not started yet are skipped unless the loop
// already waits for them. Without an application object every item runs at once, in the
// constructor, on the calling thread.
template <typename R>
class PoolBatch {
 public:
  template <typename F>
  PoolBatch(QThreadPool& pool, size_t count, size_t parallel, F fn)
      : m_state(std::make_shared<State>(count)) {
    auto run = [state = m_state, fn = std::move(fn)]() mutable { state->work(fn, state); };
    if (!QCoreApplication::instance()) {
      run();
      return;
    }
    const size_t workers = std::min(count, std::max<size_t>(parallel, 1));
    for (size_t w = 0; w < workers; ++w) pool.start(run);
  }
  ~PoolBatch() { m_state->abandoned.store(true, std::memory_order_release); }
  PoolBatch(const PoolBatch&) = delete;
  PoolBatch& operator=(const PoolBatch&) = delete;

  size_t size() const { return m_state->items.size(); }

  // Item i's value or failure, on the event loop; each item is taken at most once.
  Task<R> take(size_t i) {
    const std::shared_ptr<State> state = m_state;
    Slot& slot = state->items[i];
    if (slot.phase.load(std::memory_order_acquire) != kDone) {
      Completer<void> wake;
      slot.waiter = wake;
      int expected = kRunning;
      // Lost the race to the worker: the result is there already.
      if (slot.phase.compare_exchange_strong(expected, kAwaited, std::memory_order_acq_rel)) {
        co_await wake.task();
      }
    }
    if (slot.failure) std::rethrow_exception(slot.failure);
    co_return std::move(*slot.value);
  }

 private:
  static constexpr int kRunning = 0;  // not done, nobody waits
  static constexpr int kAwaited = 1;  // not done, the loop waits
  static constexpr int kDone = 2;

  struct Slot {
    std::atomic<int> phase{kRunning};
    std::optional<R> value;
    std::exception_ptr failure;
    std::optional<Completer<void>> waiter;  // touched on the event loop's thread only
  };
  struct State {
    explicit State(size_t count) : items(count) {}
    std::vector<Slot> items;
    std::atomic<size_t> next{0};
    std::atomic<bool> abandoned{false};

    // keep: this state, handed on with a wake-up, as the batch may be gone by then.
    template <typename F>
    void work(F& fn, const std::shared_ptr<State>& keep) {
      for (;;) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= items.size()) return;
        Slot& slot = items[i];
        // Once the batch is gone nobody can ask for an item any more: only those already asked
        // for are still wanted.
        if (abandoned.load(std::memory_order_acquire) &&
            slot.phase.load(std::memory_order_acquire) != kAwaited) {
          continue;
        }
        try {
          slot.value.emplace(fn(i));
        } catch (...) {
          slot.failure = std::current_exception();
        }
        if (slot.phase.exchange(kDone, std::memory_order_acq_rel) == kAwaited) {
          detail::post([keep, i] { keep->items[i].waiter->complete(); });
        }
      }
    }
  };

  std::shared_ptr<State> m_state;
};

}  // namespace varnel::async
