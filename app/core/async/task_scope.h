#pragma once
// Ties tasks to the object that starts them. A task started and left to run (a load, a refresh)
// otherwise outlives its owner for as long as what it waits for takes, and for ever when no
// answer comes, keeping everything its frame holds.
#include <memory>
#include <vector>

#include "core/async/task.h"

namespace varnel::async {

// Make it the owner's last member, so it goes first: when it is destroyed, every task added to
// it that has not finished is torn down where it waits and never resumed, so no code after its
// co_await runs against the dead owner. Only the destructors of the frame's locals run. The tasks
// it alone waited for go with it; a task others still await or hold keeps running. A task running
// right now (the owner is destroyed from inside it) stops at its next co_await.
class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { cancelAll(); }

  // Adds a started task; the scope does not keep its result or count as an interest in it.
  template <typename T>
  void add(const Task<T>& task) {
    keep(task.m_state.ptr());
  }
  // Tears down every unfinished task added so far.
  void cancelAll();
  // Tasks added and not finished yet.
  int active() const;

 private:
  void keep(std::shared_ptr<detail::StateBase> state);
  std::vector<std::weak_ptr<detail::StateBase>> m_tasks;
};

}  // namespace varnel::async
