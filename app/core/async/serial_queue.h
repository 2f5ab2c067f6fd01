#pragma once
// Runs enqueued asynchronous bodies one at a time, in call order. The building block for every
// chain of pending operations (crypto transactions, the outbox, per-chat queues, storage leases).
#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "core/async/task.h"

namespace varnel::async {

// The Task of a body that had not started when its SerialQueue was destroyed. The body never
// runs: it usually belongs to the queue's owner, which is gone as well.
class SerialQueueClosed : public std::runtime_error {
 public:
  SerialQueueClosed() : std::runtime_error("serial queue destroyed before this work started") {}
};

class SerialQueue {
 public:
  SerialQueue() : m_shared(std::make_shared<Shared>()) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // The running body (if any) finishes on its own; it no longer touches this queue.
  ~SerialQueue() { close(); }

  // body: a callable returning Task<R>, kept alive until its Task finishes. It starts once every
  // earlier body has finished (successfully or not); its result or exception is the returned
  // Task's. A body still waiting when the queue is destroyed fails with SerialQueueClosed.
  template <typename F>
  auto enqueue(F body) -> std::invoke_result_t<F&> {
    using R = typename std::invoke_result_t<F&>::value_type;
    ++m_shared->pending;
    if (!m_shared->busy) {
      m_shared->busy = true;
      return run<R>(m_shared, std::nullopt, std::move(body));
    }
    Completer<void> turn;
    m_shared->waiting.push_back(turn);
    return run<R>(m_shared, turn, std::move(body));
  }

  // Number of bodies enqueued and not yet finished.
  int pending() const { return m_shared->pending; }
  bool isIdle() const { return m_shared->pending == 0; }

 private:
  // Outlives the queue for as long as a body's frame refers to it.
  struct Shared {
    bool busy = false;
    bool closed = false;
    int pending = 0;
    std::deque<Completer<void>> waiting;  // bodies not yet started, in call order

    // The body that ran is done: wake the next one, or go idle.
    void handOn() {
      --pending;
      if (waiting.empty()) {
        busy = false;
        return;
      }
      Completer<void> next = std::move(waiting.front());
      waiting.pop_front();
      next.complete();
    }
  };

  void close() {
    if (!m_shared) return;
    m_shared->closed = true;
    auto waiting = std::move(m_shared->waiting);
    m_shared->waiting.clear();
    for (auto& w : waiting) {
      --m_shared->pending;
      w.fail(std::make_exception_ptr(SerialQueueClosed()));
    }
  }

  // A body torn down before it started gives up its place, or hands on the turn that came.
  struct Forfeit {
    Shared& shared;
    std::optional<Completer<void>> turn;
    ~Forfeit() {
      if (!turn || shared.closed) return;
      auto& w = shared.waiting;
      auto it = std::find_if(w.begin(), w.end(), [&](const auto& c) { return c.sameAs(*turn); });
      if (it != w.end()) {
        w.erase(it);
        --shared.pending;
      } else {
        shared.handOn();
      }
    }
  };

  template <typename R, typename F>
  static Task<R> run(std::shared_ptr<Shared> shared, std::optional<Completer<void>> turn, F body) {
    if (turn) {
      Forfeit forfeit{*shared, turn};
      co_await turn->task();  // throws SerialQueueClosed when the queue went first
      forfeit.turn.reset();
      // The turn came, but the queue went before this frame resumed: the body's owner is gone.
      if (shared->closed) {
        --shared->pending;
        throw SerialQueueClosed();
      }
    }
    struct Release {
      Shared& shared;
      ~Release() { shared.handOn(); }
    } release{*shared};
    if constexpr (std::is_void_v<R>) {
      co_await body();
    } else {
      co_return co_await body();
    }
  }

  std::shared_ptr<Shared> m_shared;
};

}  // namespace varnel::async
