#pragma once
// Timers as a service, so every periodic or delayed piece of work (idle lock, reconnect backoff,
// polls, ringing time-outs) can be driven by tests with a manual clock instead of waiting.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace varnel {
class FakeClock;
}  // namespace varnel

namespace varnel::async {

// A scheduled timer. Destroying the handle cancels it, so an owner that forgets a timer also
// stops it.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
  virtual bool active() const = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // fire runs once, delayMs of event-loop time from now (0: at the next turn of the loop).
  virtual std::unique_ptr<TimerHandle> oneShot(int64_t delayMs, std::function<void()> fire) = 0;
  // tick runs every intervalMs until the handle is cancelled or destroyed.
  virtual std::unique_ptr<TimerHandle> periodic(int64_t intervalMs,
                                                std::function<void()> tick) = 0;

  // Timers on the Qt event loop.
  static std::shared_ptr<Timers> qt();
};

// Time moves only when advance() is called; due timers fire in due order (ties in the order they
// were scheduled), each at its own moment, so a timer scheduled by a firing one is honoured
// within the same advance. An attached FakeClock moves along.
class FakeTimers final : public Timers {
 public:
  explicit FakeTimers(std::shared_ptr<FakeClock> clock = nullptr);
  ~FakeTimers() override;

  std::unique_ptr<TimerHandle> oneShot(int64_t delayMs, std::function<void()> fire) override;
  std::unique_ptr<TimerHandle> periodic(int64_t intervalMs, std::function<void()> tick) override;

  void advance(int64_t ms);
  int64_t nowMs() const { return m_now; }
  // Timers that will still fire.
  size_t pending() const { return m_entries.size(); }
  // Delay until the next due timer, or -1 when none is pending.
  int64_t nextDueInMs() const;

 private:
  struct Entry {
    int64_t due = 0;
    int64_t interval = 0;  // 0: one-shot
    std::function<void()> fn;
  };
  class Handle;
  uint64_t schedule(int64_t delayMs, int64_t interval, std::function<void()> fn);

  std::shared_ptr<FakeClock> m_clock;
  int64_t m_now = 0;
  uint64_t m_nextId = 1;
  std::map<uint64_t, Entry> m_entries;
  std::shared_ptr<FakeTimers*> m_self;
};

}  // namespace varnel::async
