#pragma once
// The one injectable clock: everything that checks ages takes a Clock so tests can put a
// boundary exactly where they want it.
#include <cstdint>
#include <memory>

#include "core/floor_div.h"

namespace varnel {

class Clock {
 public:
  virtual ~Clock() = default;
  // UTC now in microseconds since the Unix epoch.
  virtual int64_t nowMicros() const = 0;
  int64_t nowMillis() const { return floorDiv(nowMicros(), 1000); }
  int64_t nowSeconds() const { return floorDiv(nowMicros(), 1000000); }

  static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
 public:
  int64_t nowMicros() const override;
};

// A clock that only moves when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t micros = 1'700'000'000'000'000) : m_now(micros) {}
  int64_t nowMicros() const override { return m_now; }
  void setMicros(int64_t micros) { m_now = micros; }
  void advanceMicros(int64_t d) { m_now += d; }
  void advanceSeconds(int64_t s) { m_now += s * 1'000'000; }

 private:
  int64_t m_now;
};

}  // namespace varnel
