/*
 * Drives FakeTimers by hand: a test schedules callbacks, moves the time with advance() and checks
 * what ran, when and in which order. Callbacks write into locals of the test by reference, so
 * those locals must outlive the timers. A timer stays scheduled only as long as its handle lives
 * and is not cancelled.
 */
#include "core/async/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"

namespace varnel::async {
namespace {

TEST(FakeTimers, FiresInDueOrderAndMovesTheClock) {
  auto clock = std::make_shared<FakeClock>(0);
  FakeTimers timers(clock);
  std::vector<std::string> fired;
  auto late = timers.oneShot(300, [&] { fired.push_back("late@" + std::to_string(timers.nowMs())); });
  auto tick = timers.periodic(100, [&] { fired.push_back("tick@" + std::to_string(timers.nowMs())); });
  std::unique_ptr<TimerHandle> chained;
  auto early = timers.oneShot(50, [&] {
    fired.push_back("early");
    // Scheduled from inside a firing timer: still honoured within the same advance.
    chained = timers.oneShot(10, [&] { fired.push_back("chained@" + std::to_string(timers.nowMs())); });
  });
  // early runs at 50 and schedules chained for 50 + 10 = 60, ahead of the tick at 100. At 300 both
  // late and tick are due, and late goes first.
  timers.advance(300);
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "chained@60", "tick@100", "tick@200",
                                             "late@300", "tick@300"}));
  EXPECT_EQ(clock->nowMillis(), 300);
  EXPECT_FALSE(late->active());
  EXPECT_TRUE(tick->active());
  // The last tick was at 300 and the next is due at 400.
  EXPECT_EQ(timers.nextDueInMs(), 100);
}

TEST(FakeTimers, CancelAndDestroyStopTimers) {
  FakeTimers timers;
  int a = 0, b = 0;
  auto ha = timers.oneShot(10, [&] { ++a; });
  {
    auto hb = timers.periodic(5, [&] { ++b; });
  }  // destroyed: cancelled
  ha->cancel();
  timers.advance(100);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(timers.pending(), 0u);
  // With nothing pending the answer is -1, not 0.
  EXPECT_EQ(timers.nextDueInMs(), -1);
}

TEST(FakeTimers, HandleOutlivingTheTimersIsHarmless) {
  std::unique_ptr<TimerHandle> handle;
  {
    FakeTimers timers;
    handle = timers.oneShot(10, [] {});
  }
  EXPECT_FALSE(handle->active());
  handle->cancel();
}

}  // namespace
}  // namespace varnel::async
