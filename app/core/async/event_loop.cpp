#include <QCoreApplication>
#include <QMetaObject>
#include <string>

#include "core/async/task.h"
#include "core/log_service.h"

namespace varnel::async::detail {

void post(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    // Plain unit tests without an application object: nothing else would ever run it.
    fn();
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void reportUnobservedFailure(const std::exception_ptr& error) noexcept {
  try {
    std::string what;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    LogService::instance().e("[Async] A task failed and nobody awaited it: " + what);
  } catch (...) {
    // Logging must never take the process down from a destructor.
  }
}

}  // namespace varnel::async::detail
