#include "ui/state/chat_view_support.h"

#include <QTimer>
#include <algorithm>
#include <memory>

#include "core/async/task_scope.h"

namespace varnel::ui::chat_view {

// Waits for the signal at most ms; true when it came in time.
Task<bool> waitAtMost(Task<void> signal, int ms) {
  auto outcome = std::make_shared<async::Completer<bool>>();
  auto watchSignal = [](Task<void> s, std::shared_ptr<async::Completer<bool>> o) -> Task<void> {
    try {
      co_await std::move(s);
    } catch (...) {
    }
    o->complete(true);
  };
  // The clock and the watch of the signal belong to this frame: however it ends (in time, late,
  // or torn down with its owner), neither is left waiting for a signal or a time-out that
  // nobody wants any more.
  QTimer clock;
  clock.setSingleShot(true);
  QObject::connect(&clock, &QTimer::timeout, [outcome] { outcome->complete(false); });
  clock.start(std::max(ms, 0));
  async::TaskScope watching;
  watching.add(watchSignal(std::move(signal), outcome));
  co_return co_await outcome->task();
}

}  // namespace varnel::ui::chat_view
