#pragma once
// Pure computations handed to worker threads, their results carried back to the event loop.
#include <QCoreApplication>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

}  // namespace varnel::async
