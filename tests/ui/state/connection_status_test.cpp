// Health polling on a hand-driven timer: the states of a poll, the intervals after a healthy
// and a failed answer, the maintenance hook before "connected", and a poll whose answer comes
// after the holder was disposed.
#include "ui/state/connection_status.h"

#include <gtest/gtest.h>

#include "crypto/signer.h"
#include "e2ee/e2ee_service.h"
#include "support/async_test.h"
#include "ui/auth_fake_backend.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::Gate;
using test::runTask;

class ManualTimer final : public PollTimer {
 public:
  struct Shared {
    std::vector<int> starts;  // every delay a poll was scheduled with
    std::function<void()> pending;
  };
  explicit ManualTimer(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
  void start(int delayMs, std::function<void()> fire) override {
    m_s->starts.push_back(delayMs);
    m_s->pending = std::move(fire);
  }
  void cancel() override { m_s->pending = nullptr; }

 private:
  std::shared_ptr<Shared> m_s;
};

class ConnectionStatusTest : public ::testing::Test {
 protected:
  void make() {
    holder.reset();
    holder = std::make_unique<ConnectionStatusNotifier>(
        [this]() -> Task<ApiResult<OrderedJson>> {
          ++checks;
          return answerTask();
        },
        [this]() -> Task<void> {
          ++healthyCalls;
          return healthyTask();
        },
        std::make_unique<ManualTimer>(timer));
  }
  Task<ApiResult<OrderedJson>> answerTask() {
    if (auto gate = answerGate) co_await gate->wait();
    if (throwOnCheck) throw std::runtime_error("socket gone");
    co_return answer;
  }
  Task<void> healthyTask() {
    if (auto gate = healthyGate) co_await gate->wait();
    if (failHealthy) throw std::runtime_error("maintenance failed");
  }
  // Fires the pending timer and lets the poll run to its end.
  void fire() {
    ASSERT_TRUE(timer->pending) << "no poll scheduled";
    auto f = std::move(timer->pending);
    timer->pending = nullptr;
    f();
    test::drainEvents();
  }

  std::shared_ptr<ManualTimer::Shared> timer = std::make_shared<ManualTimer::Shared>();
  ApiResult<OrderedJson> answer = ApiOk<OrderedJson>{OrderedJson::object(), 200};
  bool throwOnCheck = false;
  bool failHealthy = false;
  std::shared_ptr<Gate> answerGate;
  std::shared_ptr<Gate> healthyGate;
  int checks = 0;
  int healthyCalls = 0;
  std::unique_ptr<ConnectionStatusNotifier> holder;
};

TEST_F(ConnectionStatusTest, RedEveryFiveSecondsUntilTheServerAnswersThenGreenEveryTen) {
  make();
  EXPECT_EQ(holder->state(), ConnectionStatus::connecting);
  EXPECT_EQ(timer->starts, std::vector<int>{0});  // the first poll at once

  answer = ApiError{"HTTP 503", 503, std::nullopt};
  fire();
  EXPECT_EQ(holder->state(), ConnectionStatus::disconnected);
  fire();
  EXPECT_EQ(holder->state(), ConnectionStatus::disconnected);
  EXPECT_EQ(healthyCalls, 0);

  answer = ApiOk<OrderedJson>{OrderedJson::object(), 200};
  fire();
  EXPECT_EQ(holder->state(), ConnectionStatus::connected);
  EXPECT_EQ(healthyCalls, 1);
  EXPECT_EQ(timer->starts, (std::vector<int>{0, 5000, 5000, 10000}));
  EXPECT_EQ(checks, 3);
}

TEST_F(ConnectionStatusTest, ConnectingWhilePollingAndConnectedOnlyAfterTheMaintenance) {
  make();
  answerGate = std::make_shared<Gate>();
  healthyGate = std::make_shared<Gate>();
  fire();
  EXPECT_EQ(holder->state(), ConnectionStatus::connecting);
  answerGate->open();
  test::drainEvents();
  EXPECT_EQ(healthyCalls, 1);
  EXPECT_EQ(holder->state(), ConnectionStatus::connecting);
  healthyGate->open();
  test::drainEvents();
  EXPECT_EQ(holder->state(), ConnectionStatus::connected);

  // Connecting again at the start of the next poll.
  answerGate = std::make_shared<Gate>();
  fire();
  EXPECT_EQ(holder->state(), ConnectionStatus::connecting);
  answerGate->open();
  test::drainEvents();
}

TEST_F(ConnectionStatusTest, AThrowingCheckOrMaintenanceShowsDisconnected) {
  make();
  throwOnCheck = true;
  fire();
  EXPECT_EQ(holder->state(), ConnectionStatus::disconnected);
  throwOnCheck = false;
  failHealthy = true;
  fire();
  EXPECT_EQ(holder->state(), ConnectionStatus::disconnected);
  EXPECT_EQ(timer->starts, (std::vector<int>{0, 5000, 5000}));
}

TEST_F(ConnectionStatusTest, AnAnswerAfterDisposeChangesNothingAndSchedulesNothing) {
  make();
  answer = ApiError{"HTTP 500", 500, std::nullopt};
  fire();
  ASSERT_EQ(holder->state(), ConnectionStatus::disconnected);
  answer = ApiOk<OrderedJson>{OrderedJson::object(), 200};
  answerGate = std::make_shared<Gate>();
  fire();
  ASSERT_EQ(holder->state(), ConnectionStatus::connecting);
  holder->dispose();
  EXPECT_FALSE(timer->pending);
  const size_t scheduled = timer->starts.size();
  answerGate->open();
  test::drainEvents();
  EXPECT_EQ(holder->state(), ConnectionStatus::connecting);
  EXPECT_EQ(healthyCalls, 0);
  EXPECT_EQ(timer->starts.size(), scheduled);

  // Also when the maintenance is still running at the dispose.
  make();
  healthyGate = std::make_shared<Gate>();
  fire();
  ASSERT_EQ(healthyCalls, 1);
  holder->dispose();
  healthyGate->open();
  test::drainEvents();
  EXPECT_EQ(holder->state(), ConnectionStatus::connecting);
  EXPECT_FALSE(timer->pending);

  // A holder destroyed while its poll waits touches nothing when the answer comes.
  make();
  answerGate = std::make_shared<Gate>();
  fire();
  holder.reset();
  answerGate->open();
  test::drainEvents();
}

TEST_F(ConnectionStatusTest, SchedulingReplacesThePendingPoll) {
  make();
  holder->schedulePoll(7000);
  holder->schedulePoll();
  EXPECT_EQ(timer->starts, (std::vector<int>{0, 7000, 0}));
  fire();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(holder->state(), ConnectionStatus::connected);
}

// The container's hook runs the pre-key maintenance only for a signed-in account with the
// vault unlocked; it reads both at each call.
TEST(ConnectionStatusHookTest, MaintenanceOnlyWhileSignedInAndUnlocked) {
  auto fake = std::make_shared<test::FakeAuthBackend>();
  ProviderContainer c{{authBackendProvider.overrideWithValue(fake)}};
  auto hook = preKeyMaintenanceOnHealthy(c);
  runTask(hook());
  EXPECT_FALSE(c.exists(e2eeServiceProvider));

  c.notifier(authProvider)
      ->setStateForTest(AuthState{AuthStatus::authenticated, "u1", "a@x", {}, {}});
  c.set(vaultLockedProvider, true);
  runTask(hook());
  EXPECT_FALSE(c.exists(e2eeServiceProvider));

  c.set(vaultLockedProvider, false);
  runTask(hook(), 60000);
  EXPECT_TRUE(c.exists(e2eeServiceProvider));
}

}  // namespace
}  // namespace varnel::ui
