/*
 * Holds started tasks by weak reference, so the list keeps no result alive, and destroys the
 * frames still unfinished when the scope cancels.
 */
#include "core/async/task_scope.h"

#include <algorithm>

namespace varnel::async {

namespace {
// A Completer's pending task has no frame, so it counts as finished too: there is nothing to tear
// down.
bool finished(const std::weak_ptr<detail::StateBase>& w) {
  const auto s = w.lock();
  return !s || s->done || !s->frame;
}
}  // namespace

void TaskScope::keep(std::shared_ptr<detail::StateBase> state) {
  // Pruning on each add keeps finished tasks from piling up in a long-lived owner.
  std::erase_if(m_tasks, finished);
  if (!state->done && state->frame) m_tasks.push_back(state);
}

void TaskScope::cancelAll() {
  // Tearing one down may finish or tear down others of the list.
  auto tasks = std::move(m_tasks);
  m_tasks.clear();
  for (const auto& w : tasks) {
    const auto s = w.lock();
    if (s && !s->done && s->frame) detail::destroyFrame(*s->frame);
  }
}

int TaskScope::active() const {
  return static_cast<int>(
      std::count_if(m_tasks.begin(), m_tasks.end(), [](const auto& w) { return !finished(w); }));
}

}  // namespace varnel::async
