#include "core/async/task.h"

namespace varnel::async::detail {

namespace {
int& teardownDepth() {
  static thread_local int depth = 0;
  return depth;
}
}  // namespace

bool tearingDown() noexcept { return teardownDepth() > 0; }

void destroyFrame(PromiseContext& p) noexcept {
  if (p.running) {
    p.stopRequested = true;
    return;
  }
  const std::shared_ptr<StateBase> outcome = p.outcome;
  outcome->frame = nullptr;
  ++teardownDepth();
  // Runs the locals' destructors; awaiters leave what they waited on (see StateAwaiter).
  p.handle.destroy();
  if (!outcome->done) {
    // Nobody gets an answer from this frame any more: whoever holds its Task sees it cancelled,
    // and every frame waiting for it would wait forever, so it goes too.
    outcome->error = std::make_exception_ptr(TaskCancelled());
    outcome->observed = true;
    outcome->done = true;
    auto waiting = std::move(outcome->waiters);
    outcome->waiters.clear();
    for (auto& w : waiting) {
      if (!std::exchange(w->handle, {})) continue;
      if (w->frame) destroyFrame(*w->frame);
    }
  }
  --teardownDepth();
}

void dropInterest(StateBase& s) noexcept {
  if (!tearingDown() || s.done || s.handles > 0 || !s.waiters.empty()) return;
  if (!s.frame) {
    // A completer's outcome that nobody can look at any more: its failure is not news.
    s.observed = true;
    return;
  }
  if (!s.frame->bornInTeardown) destroyFrame(*s.frame);
}

}  // namespace varnel::async::detail
