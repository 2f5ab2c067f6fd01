// How a Task hands its value to awaiters: by move to the only awaiter, by const reference to
// the awaiters of a SharedTask, never by a silent deep copy.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/async.h"
#include "core/async/task.h"
#include "support/async_test.h"

using namespace varnel::async;
using varnel::test::drainEvents;
using varnel::test::errorText;
using varnel::test::runTask;

namespace {

// Counts how often values of this type are copied and moved.
struct Counted {
  static inline int copies = 0;
  static inline int moves = 0;
  static void resetCounts() { copies = moves = 0; }

  explicit Counted(int v) : value(v), payload(64, 'x') {}
  Counted(const Counted& o) : value(o.value), payload(o.payload) { ++copies; }
  Counted(Counted&& o) noexcept : value(o.value), payload(std::move(o.payload)) { ++moves; }
  Counted& operator=(const Counted& o) {
    value = o.value;
    payload = o.payload;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&& o) noexcept {
    value = o.value;
    payload = std::move(o.payload);
    ++moves;
    return *this;
  }
  int value;
  std::string payload;
};

// Three layers of awaits in the styles callers write: a direct co_return of an await, an await
// of a named Task, and a value kept in a local before it is returned.
template <typename T, typename Make>
Task<T> innermost(Make make) {
  co_await delay(1);
  co_return make();
}
template <typename T, typename Make>
Task<T> middle(Make make) {
  co_return co_await innermost<T>(make);
}
template <typename T, typename Make>
Task<T> outer(Make make) {
  auto pending = middle<T>(make);
  T kept = co_await pending;
  co_return kept;
}

}  // namespace

TEST(TaskResult, ReachesTheOnlyAwaiterThroughThreeLayersWithoutACopy) {
  Counted::resetCounts();
  int copiesSeen = -1;
  auto top = [&]() -> Task<int> {
    Counted c = co_await outer<Counted>([] { return Counted(7); });
    copiesSeen = Counted::copies;
    co_return c.value;
  };
  EXPECT_EQ(runTask(top()), 7);
  EXPECT_EQ(copiesSeen, 0);
  EXPECT_GT(Counted::moves, 0);

  // A Task that already finished hands over the same way.
  Counted::resetCounts();
  auto ready = Task<Counted>::fromValue(Counted(3));
  auto takeReady = [&]() -> Task<int> {
    Counted c = co_await ready;
    co_return c.value + Counted::copies * 1000;
  };
  EXPECT_EQ(runTask(takeReady()), 3);
}

TEST(TaskResult, CarriesAMoveOnlyValueThroughThreeLayers) {
  auto top = []() -> Task<std::string> {
    std::unique_ptr<std::string> p = co_await outer<std::unique_ptr<std::string>>(
        [] { return std::make_unique<std::string>("only one"); });
    co_return *p;
  };
  EXPECT_EQ(runTask(top()), "only one");

  std::vector<Task<std::unique_ptr<int>>> many;
  many.push_back(Task<std::unique_ptr<int>>::fromValue(std::make_unique<int>(1)));
  many.push_back(innermost<std::unique_ptr<int>>([] { return std::make_unique<int>(2); }));
  auto all = whenAll(std::move(many));
  auto sum = [&]() -> Task<int> {
    auto values = co_await all;
    co_return *values[0] + *values[1];
  };
  EXPECT_EQ(runTask(sum()), 3);
}

TEST(TaskResult, SharedTaskGivesEveryAwaiterTheOneValue) {
  Counted::resetCounts();
  Completer<Counted> source;
  SharedTask<Counted> shared = source.task().share();
  std::vector<const Counted*> seen;
  std::vector<int> values;
  auto reader = [&]() -> Task<void> {
    const Counted& c = co_await shared;
    seen.push_back(&c);
    values.push_back(c.value);
  };
  auto a = reader();
  auto b = reader();
  auto c = reader();
  source.complete(Counted(11));
  EXPECT_TRUE(values.empty()) << "awaiters are resumed from the event loop, not inline";
  runTask(a);
  runTask(b);
  runTask(c);
  auto late = reader();  // after completion
  runTask(late);
  EXPECT_EQ(values, (std::vector<int>{11, 11, 11, 11}));
  for (const Counted* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(Counted::copies, 0);

  // A failure reaches every awaiter of the shared Task.
  Completer<Counted> failing;
  SharedTask<Counted> sharedFailure = failing.task().share();
  auto failReader = [&]() -> Task<std::string> {
    try {
      co_await sharedFailure;
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no error";
  };
  auto f1 = failReader();
  auto f2 = failReader();
  failing.fail(std::make_exception_ptr(std::runtime_error("shared failure")));
  EXPECT_EQ(runTask(f1), "shared failure");
  EXPECT_EQ(runTask(f2), "shared failure");
}

TEST(TaskResult, CopiesOfATaskHandleEachStillGetTheValue) {
  // A single-flight map hands the same Task to several callers; each of them gets the value.
  auto flight = innermost<std::string>([] { return std::string("answer"); });
  std::vector<Task<std::string>> handles{flight, flight, flight};
  auto reader = [](Task<std::string> t) -> Task<std::string> { co_return co_await t; };
  std::vector<Task<std::string>> readers;
  for (auto& h : handles) readers.push_back(reader(h));
  for (auto& r : readers) EXPECT_EQ(runTask(r), "answer");
  EXPECT_EQ(runTask(flight), "answer");
}

TEST(TaskResult, ReadingAValueThatWentToAnAwaiterIsALogicError) {
  auto t = innermost<std::string>([] { return std::string("once"); });
  auto first = [&]() -> Task<std::string> { co_return co_await t; };
  EXPECT_EQ(runTask(first()), "once");
  auto second = [&]() -> Task<std::string> { co_return co_await t; };
  const std::string refused =
      "Task result was already moved to an awaiter; share() a Task that several await";
  EXPECT_EQ(errorText<std::logic_error>(second()), refused);
  EXPECT_EQ(errorText<std::logic_error>(t), refused);

  // Values that copy for free (flags, counters) may be read again.
  auto flag = innermost<bool>([] { return true; });
  auto readFlag = [&]() -> Task<bool> { co_return co_await flag; };
  EXPECT_TRUE(runTask(readFlag()));
  EXPECT_TRUE(flag.result());
  drainEvents();
}
