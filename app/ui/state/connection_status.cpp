/*
 * Keeps a connection status up to date by polling a health check, with one interval after success
 * and another after failure. Each poll sets the status to connecting, awaits the check and then
 * the healthy callback, and arms the timer for the next poll. A shared alive flag lets suspended
 * polls and timer callbacks notice that the notifier is gone.
 */
#include "ui/state/connection_status.h"

#include <QTimer>

#include "server/api_service.h"

namespace varnel::ui {

namespace {

class QtPollTimer final : public PollTimer {
 public:
  QtPollTimer() { m_timer.setSingleShot(true); }
  void start(int delayMs, std::function<void()> fire) override {
    m_timer.stop();
    // Drops the previous callback; otherwise connections would pile up and one time-out would run
    // several of them.
    QObject::disconnect(m_connection);
    m_connection =
        QObject::connect(&m_timer, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
    m_timer.start(delayMs);
  }
  void cancel() override {
    m_timer.stop();
    QObject::disconnect(m_connection);
  }

 private:
  QTimer m_timer;
  QMetaObject::Connection m_connection;
};

}  // namespace

std::unique_ptr<PollTimer> makeQtPollTimer() { return std::make_unique<QtPollTimer>(); }

ConnectionStatusNotifier::ConnectionStatusNotifier(std::shared_ptr<ApiService> api,
                                                   OnHealthy onHealthy,
                                                   std::unique_ptr<PollTimer> timer)
    : ConnectionStatusNotifier([api = std::move(api)] { return api->get(kHealthPath); },
                               std::move(onHealthy), std::move(timer)) {}

ConnectionStatusNotifier::ConnectionStatusNotifier(HealthCheck check, OnHealthy onHealthy,
                                                   std::unique_ptr<PollTimer> timer)
    : StateNotifier<ConnectionStatus>(ConnectionStatus::connecting),
      m_check(std::move(check)),
      m_onHealthy(std::move(onHealthy)),
      m_timer(std::move(timer)) {
  // The first poll goes through the timer as well, so it does not run inside the constructor.
  schedulePoll(0);
}

ConnectionStatusNotifier::~ConnectionStatusNotifier() {
  *m_alive = false;
  if (m_timer) m_timer->cancel();
}

void ConnectionStatusNotifier::schedulePoll(int delayMs) {
  if (!mounted()) return;
  m_timer->cancel();
  std::weak_ptr<bool> alive = m_alive;
  m_timer->start(delayMs, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    // Nobody awaits a timed poll; it never fails.
    Task<void> run = poll();
    (void)run;
  });
}

void ConnectionStatusNotifier::onDispose() { m_timer->cancel(); }

Task<void> ConnectionStatusNotifier::poll() {
  // The frame holds its own reference to the flag, because the notifier may be destroyed during an
  // await. ended() reads the flag first and touches the object only if it is still set.
  const std::shared_ptr<bool> alive = m_alive;
  auto ended = [&] { return !*alive || !mounted(); };
  if (ended()) co_return;
  setState(ConnectionStatus::connecting);
  bool healthy = false;
  try {
    const ApiResult<OrderedJson> answer = co_await m_check();
    if (ended()) co_return;
    if (answer.isOk()) {
      // Connected is reported only after this callback has finished; if it throws, the poll counts
      // as failed.
      co_await m_onHealthy();
      if (ended()) co_return;
      healthy = true;
    }
  } catch (...) {
    if (ended()) co_return;
  }
  if (healthy) {
    setState(ConnectionStatus::connected);
    // Armed at the end of the poll, so the interval runs from its end and a slow check is not
    // overtaken by the next timed one.
    schedulePoll(kHealthyIntervalMs);
  } else {
    setState(ConnectionStatus::disconnected);
    schedulePoll(kFailureIntervalMs);
  }
}

}  // namespace varnel::ui
