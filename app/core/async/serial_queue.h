#pragma once
// Runs enqueued asynchronous bodies one at a time, in call order. The building block for every
// chain of pending operations (crypto transactions, the outbox, per-chat queues, storage leases).
#include <exception>
#include <type_traits>

#include "core/async/task.h"

namespace varnel::async {

class SerialQueue {
 public:
  SerialQueue() : m_tail(Task<void>::done()) {}

  // body: a callable returning Task<R>, kept alive until its Task finishes. It starts once every
  // earlier body has finished (successfully or not); its result or exception is the returned
  // Task's.
  template <typename F>
  auto enqueue(F body) -> std::invoke_result_t<F&> {
    using R = typename std::invoke_result_t<F&>::value_type;
    Completer<void> gate;
    Task<void> previous = std::exchange(m_tail, gate.task());
    ++m_pending;
    return run<R>(std::move(previous), std::move(gate), std::move(body), this);
  }

  // Number of bodies enqueued and not yet finished.
  int pending() const { return m_pending; }
  bool isIdle() const { return m_pending == 0; }

 private:
  template <typename R, typename F>
  static Task<R> run(Task<void> previous, Completer<void> gate, F body, SerialQueue* self) {
    try {
      co_await previous;
    } catch (...) {
      // An earlier body's failure belongs to its own caller.
    }
    struct Release {
      Completer<void>& gate;
      SerialQueue* self;
      ~Release() {
        --self->m_pending;
        gate.complete();
      }
    } release{gate, self};
    if constexpr (std::is_void_v<R>) {
      co_await body();
    } else {
      co_return co_await body();
    }
  }

  Task<void> m_tail;
  int m_pending = 0;
};

}  // namespace varnel::async
