#pragma once
// Awaiting several Tasks, timers and Qt signals.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include "core/async/task.h"

namespace varnel::async {

// Waits for every task (they already run); the first exception, in list order, is rethrown after
// all have finished.
template <typename T>
Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) {
  std::vector<T> out;
  out.reserve(tasks.size());
  std::exception_ptr first;
  for (auto& t : tasks) {
    try {
      out.push_back(co_await std::move(t));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  co_return out;
}

Task<void> whenAll(std::vector<Task<void>> tasks);

// Completes after ms milliseconds of event-loop time.
Task<void> delay(int ms);

// Thrown into the awaiter when the object is destroyed before the signal came.
class SignalSourceDestroyed : public std::runtime_error {
 public:
  SignalSourceDestroyed() : std::runtime_error("signal source destroyed") {}
};

namespace detail {
template <typename... Args>
struct SignalResult {
  using type = std::tuple<std::decay_t<Args>...>;
};
template <>
struct SignalResult<> {
  using type = void;
};
template <typename A>
struct SignalResult<A> {
  using type = std::decay_t<A>;
};
}  // namespace detail

// The next emission of signal on obj: void for no arguments, the argument for one, a tuple for
// more.
template <typename Obj, typename Base, typename... Args>
auto nextSignal(Obj* obj, void (Base::*signal)(Args...))
    -> Task<typename detail::SignalResult<Args...>::type> {
  using R = typename detail::SignalResult<Args...>::type;
  Completer<R> done;
  auto conn = std::make_shared<QMetaObject::Connection>();
  auto gone = std::make_shared<QMetaObject::Connection>();
  *conn = QObject::connect(obj, signal, obj, [done, conn, gone](Args... args) mutable {
    QObject::disconnect(*conn);
    QObject::disconnect(*gone);
    if constexpr (sizeof...(Args) == 0) {
      done.complete();
    } else if constexpr (sizeof...(Args) == 1) {
      done.complete(std::decay_t<Args>(args)...);
    } else {
      done.complete(R(args...));
    }
  });
  *gone = QObject::connect(obj, &QObject::destroyed, [done, conn, gone]() mutable {
    QObject::disconnect(*conn);
    QObject::disconnect(*gone);
    done.fail(std::make_exception_ptr(SignalSourceDestroyed()));
  });
  return done.task();
}

}  // namespace varnel::async
