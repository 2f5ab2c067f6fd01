#include <QCoreApplication>
#include <QMetaObject>

#include "core/async/task.h"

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

}  // namespace varnel::async::detail
