#pragma once
// Drives a Task to completion by spinning the event loop (tests only; production never blocks).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <stdexcept>

#include "core/async/task.h"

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

// Lets every event already queued (and those they queue) run.
inline void drainEvents(int rounds = 10) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace varnel::test
