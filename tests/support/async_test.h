#pragma once
// Drives a Task to completion by spinning the event loop (tests only; production never blocks).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <stdexcept>
#include <string>

#include "core/async/task.h"
#include "support/errors.h"

namespace varnel::test {

template <typename T>
T runTask(const async::Task<T>& task, int timeoutMs = 30000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!task.isReady()) {
    if (deadline.hasExpired()) throw std::runtime_error("task did not finish in time");
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return task.result();
}

// errorOf for a task driven to completion: what() of the E it fails with, "<no error>" when it
// succeeds.
template <typename E, typename T>
std::string errorText(const async::Task<T>& task) {
  return errorOf<E>([&] { runTask(task); });
}

// Lets every event already queued (and those they queue) run.
inline void drainEvents(int rounds = 10) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A step held until the test opens it; reached tells that the code under test got there.
class Gate {
 public:
  async::Task<void> wait() {
    reached = true;
    co_await m_open.task();
  }
  void open() {
    if (!m_open.isCompleted()) m_open.complete();
  }
  bool reached = false;

 private:
  async::Completer<void> m_open;
};

}  // namespace varnel::test
