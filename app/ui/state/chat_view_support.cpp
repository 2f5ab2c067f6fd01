#include "ui/state/chat_view_support.h"

#include <memory>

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
  auto watchClock = [](int wait, std::shared_ptr<async::Completer<bool>> o) -> Task<void> {
    co_await async::delay(wait);
    o->complete(false);
  };
  (void)watchSignal(std::move(signal), outcome);
  (void)watchClock(ms, outcome);
  co_return co_await outcome->task();
}

}  // namespace varnel::ui::chat_view
