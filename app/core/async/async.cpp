/*
 * Joins a list of tasks and turns a one-shot Qt timer into a task.
 */
#include "core/async/async.h"

namespace varnel::async {

Task<void> whenAll(std::vector<Task<void>> tasks) {
  std::exception_ptr first;
  for (auto& t : tasks) {
    try {
      co_await std::move(t);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

Task<void> delay(int ms) {
  Completer<void> done;
  // A negative wait counts as 0.
  QTimer::singleShot(ms < 0 ? 0 : ms, [done]() mutable { done.complete(); });
  return done.task();
}

}  // namespace varnel::async
