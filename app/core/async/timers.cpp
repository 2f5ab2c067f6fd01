/*
 * Runs delayed and repeated callbacks on the Qt event loop through QTimer, or on a time line moved
 * by hand. Either way the caller owns a handle whose destruction cancels the timer. By hand,
 * entries wait in a map until advance() picks them by due time, and handles reach them by id
 * through a weak link, so handles and owner may go in either order.
 */
#include "core/async/timers.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <limits>

#include "core/clock.h"

namespace varnel::async {

namespace {

class QtTimerHandle final : public TimerHandle {
 public:
  QtTimerHandle(int64_t ms, bool repeat, std::function<void()> fn) : m_timer(new QTimer) {
    m_timer->setSingleShot(!repeat);
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer, &QTimer::timeout, m_timer, [fn = std::move(fn)] {
      // The callback may destroy this handle (and the timer with it); keep the callable alive.
      auto keep = fn;
      keep();
    });
    // QTimer takes an int: a negative delay becomes 0, one too large is cut to about 24.8 days.
    m_timer->start(static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max())));
  }
  ~QtTimerHandle() override {
    if (m_timer) {
      m_timer->stop();
      // This may run inside the timer's own timeout signal, when deleting the sender at once would
      // pull it away from under the emission.
      m_timer->deleteLater();
    }
  }
  void cancel() override {
    if (m_timer) m_timer->stop();
  }
  bool active() const override { return m_timer && m_timer->isActive(); }

 private:
  QPointer<QTimer> m_timer;
};

class QtTimers final : public Timers {
 public:
  std::unique_ptr<TimerHandle> oneShot(int64_t delayMs, std::function<void()> fire) override {
    return std::make_unique<QtTimerHandle>(delayMs, false, std::move(fire));
  }
  std::unique_ptr<TimerHandle> periodic(int64_t intervalMs, std::function<void()> tick) override {
    return std::make_unique<QtTimerHandle>(std::max<int64_t>(intervalMs, 1), true,
                                           std::move(tick));
  }
};

}  // namespace

std::shared_ptr<Timers> Timers::qt() { return std::make_shared<QtTimers>(); }

class FakeTimers::Handle final : public TimerHandle {
 public:
  Handle(std::shared_ptr<FakeTimers*> owner, uint64_t id) : m_owner(std::move(owner)), m_id(id) {}
  ~Handle() override { cancel(); }
  void cancel() override {
    if (auto owner = m_owner.lock(); owner && *owner) (*owner)->m_entries.erase(m_id);
  }
  bool active() const override {
    auto owner = m_owner.lock();
    return owner && *owner && (*owner)->m_entries.count(m_id) != 0;
  }

 private:
  std::weak_ptr<FakeTimers*> m_owner;
  uint64_t m_id;
};

FakeTimers::FakeTimers(std::shared_ptr<FakeClock> clock)
    : m_clock(std::move(clock)), m_self(std::make_shared<FakeTimers*>(this)) {}

// Callbacks destroyed with m_entries may own handles; with the cell nulled, their cancel() leaves
// the map being torn down alone.
FakeTimers::~FakeTimers() { *m_self = nullptr; }

uint64_t FakeTimers::schedule(int64_t delayMs, int64_t interval, std::function<void()> fn) {
  const uint64_t id = m_nextId++;
  m_entries[id] = Entry{m_now + std::max<int64_t>(delayMs, 0), interval, std::move(fn)};
  return id;
}

std::unique_ptr<TimerHandle> FakeTimers::oneShot(int64_t delayMs, std::function<void()> fire) {
  return std::make_unique<Handle>(m_self, schedule(delayMs, 0, std::move(fire)));
}

std::unique_ptr<TimerHandle> FakeTimers::periodic(int64_t intervalMs, std::function<void()> tick) {
  const int64_t interval = std::max<int64_t>(intervalMs, 1);
  return std::make_unique<Handle>(m_self, schedule(interval, interval, std::move(tick)));
}

int64_t FakeTimers::nextDueInMs() const {
  int64_t best = -1;
  for (const auto& [id, e] : m_entries) {
    if (best < 0 || e.due < best) best = e.due;
  }
  return best < 0 ? -1 : best - m_now;
}

void FakeTimers::advance(int64_t ms) {
  const int64_t target = m_now + std::max<int64_t>(ms, 0);
  for (;;) {
    auto next = m_entries.end();
    // The search starts afresh after each callback, which may have added or cancelled entries.
    // With a period of 10 and a one-shot at 25, advance(30) from 0 fires at 10, 20, 25 and 30.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->second.due <= target && (next == m_entries.end() || it->second.due < next->second.due))
        next = it;
    }
    if (next == m_entries.end()) break;
    const int64_t step = next->second.due - m_now;
    m_now = next->second.due;
    if (m_clock) m_clock->advanceMicros(step * 1000);
    // The callable is copied and the entry settled before the call, as the callback may cancel its
    // own handle and so erase the entry.
    auto fn = next->second.fn;
    if (next->second.interval > 0) {
      next->second.due += next->second.interval;
    } else {
      m_entries.erase(next);
    }
    fn();
  }
  if (m_clock) m_clock->advanceMicros((target - m_now) * 1000);
  m_now = target;
}

}  // namespace varnel::async
