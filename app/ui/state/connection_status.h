#pragma once
// Whether the server answers: the health endpoint is polled for as long as the holder lives, and
// after each healthy answer the periodic pre-key maintenance gets its turn.
#include <functional>
#include <memory>

#include "core/async/task.h"
#include "core/json.h"
#include "server/api_result.h"
#include "ui/models/shell_values.h"
#include "ui/provider_container.h"

namespace varnel {
class ApiService;
}  // namespace varnel

namespace varnel::ui {

// A one-shot timer the holder schedules its next poll on; tests drive a manual one.
class PollTimer {
 public:
  virtual ~PollTimer() = default;
  // Replaces a pending shot by one that calls fire after delayMs of event-loop time.
  virtual void start(int delayMs, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

// A PollTimer on the Qt event loop.
std::unique_ptr<PollTimer> makeQtPollTimer();

class ConnectionStatusNotifier : public StateNotifier<ConnectionStatus> {
 public:
  static constexpr const char* kHealthPath = "/api/v1/health";
  static constexpr int kHealthyIntervalMs = 10'000;
  static constexpr int kFailureIntervalMs = 5'000;

  // One health check: success or failure as an ApiResult.
  using HealthCheck = std::function<Task<ApiResult<OrderedJson>>()>;
  using OnHealthy = std::function<Task<void>()>;

  // State connecting; the first poll is scheduled with no delay.
  ConnectionStatusNotifier(std::shared_ptr<ApiService> api, OnHealthy onHealthy,
                           std::unique_ptr<PollTimer> timer = makeQtPollTimer());
  ConnectionStatusNotifier(HealthCheck check, OnHealthy onHealthy,
                           std::unique_ptr<PollTimer> timer = makeQtPollTimer());
  ~ConnectionStatusNotifier() override;

  // Cancels a pending poll and schedules one after delayMs.
  void schedulePoll(int delayMs = 0);
  // One health check: connecting while it runs, then connected (after onHealthy) or
  // disconnected, and the next poll 10 s or 5 s later. A result that arrives after dispose is
  // dropped.
  Task<void> poll();
  // Cancels the pending poll and ends the holder.
  void dispose() { disposeHolder(); }

 protected:
  void onDispose() override;

 private:
  void start();

  HealthCheck m_check;
  OnHealthy m_onHealthy;
  std::unique_ptr<PollTimer> m_timer;
  // Cleared by the destructor: a poll still waiting for its answer then touches nothing.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace varnel::ui
