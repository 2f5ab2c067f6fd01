/*
 * Exercises the coroutine runtime on a Qt event loop: eager start, results and exceptions, task
 * contexts, the serial queue, whenAll and signal waits. Tests start tasks by plain calls, may
 * check what ran before the first suspension, then let runTask drive them to the end, where it
 * returns the value or rethrows the failure. Bodies record their order in locals captured by
 * reference, which must outlive the tasks.
 */
#include <QTimer>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/async.h"
#include "core/async/serial_queue.h"
#include "core/async/task.h"
#include "support/async_test.h"

using namespace varnel::async;
using varnel::test::drainEvents;
using varnel::test::runTask;

namespace {

const ContextKey<std::string> kName("name");

std::string nameNow() {
  auto v = kName.get();
  return v ? *v : "<none>";
}

Task<int> immediate(std::vector<std::string>& log) {
  log.push_back("body");
  co_return 7;
}

Task<int> afterDelay(int ms, int value) {
  co_await delay(ms);
  co_return value;
}

}  // namespace

TEST(Task, StartsEagerlyAndRunsToItsFirstSuspension) {
  std::vector<std::string> log;
  auto t = immediate(log);
  log.push_back("after call");
  EXPECT_EQ(log, (std::vector<std::string>{"body", "after call"}));
  ASSERT_TRUE(t.isReady());
  EXPECT_EQ(t.result(), 7);

  bool reachedDelay = false, finished = false;
  // The lambda needs a name: its coroutine reaches the captures through the lambda object, and a
  // temporary would be gone when the delay resumes it.
  auto waits = [&]() -> Task<void> {
    reachedDelay = true;
    co_await delay(1);
    finished = true;
  };
  auto w = waits();
  EXPECT_TRUE(reachedDelay);
  EXPECT_FALSE(finished);
  runTask(w);
  EXPECT_TRUE(finished);
}

TEST(Task, ExceptionCrossesTwoAwaits) {
  auto inner = []() -> Task<int> {
    co_await delay(1);
    throw std::runtime_error("deep failure");
  };
  // co_await binds tighter than +, so 1 is added to inner's result; when inner throws, the
  // addition is skipped and the exception passes on to the awaiter.
  auto middle = [&]() -> Task<int> { co_return co_await inner() + 1; };
  auto outer = [&]() -> Task<std::string> {
    try {
      co_await middle();
    } catch (const std::runtime_error& e) {
      co_return std::string("caught: ") + e.what();
    }
    co_return "not thrown";
  };
  EXPECT_EQ(runTask(outer()), "caught: deep failure");

  auto unhandled = middle();
  EXPECT_THROW(runTask(unhandled), std::runtime_error);
}

TEST(Task, ManyAwaitersOfOneTaskAllGetTheValue) {
  // Awaiting does not use the result up: both awaiters read 41 from the same task, giving 42 and
  // 43.
  auto shared = afterDelay(2, 41);
  auto a = [&]() -> Task<int> { co_return co_await shared + 1; };
  auto b = [&]() -> Task<int> { co_return co_await shared + 2; };
  auto ta = a();
  auto tb = b();
  EXPECT_EQ(runTask(ta), 42);
  EXPECT_EQ(runTask(tb), 43);
}

TEST(Task, CompleterHandsValueAndErrorToAwaiter) {
  Completer<int> c;
  auto doubled = [&]() -> Task<int> { co_return co_await c.task() * 2; };
  auto t = doubled();
  EXPECT_FALSE(t.isReady());
  c.complete(21);
  c.complete(99);  // a second completion is ignored
  EXPECT_EQ(runTask(t), 42);

  Completer<void> f;
  auto awaitF = [&]() -> Task<void> { co_await f.task(); };
  auto failed = awaitF();
  f.fail(std::make_exception_ptr(std::logic_error("refused")));
  EXPECT_THROW(runTask(failed), std::logic_error);
}

TEST(TaskContext, IsRestoredAfterATimerAndAfterANestedTask) {
  std::vector<std::string> seen;
  auto nested = [&]() -> Task<void> {
    seen.push_back("nested start " + nameNow());
    co_await delay(2);
    seen.push_back("nested resumed " + nameNow());
  };
  auto body = [&]() -> Task<void> {
    seen.push_back("start " + nameNow());
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await nextSignal(&timer, &QTimer::timeout);
    seen.push_back("after timer " + nameNow());
    co_await nested();
    seen.push_back("after nested " + nameNow());
  };
  auto t = runInContext(kName, std::make_shared<std::string>("tx"), body);
  // The body has logged its start and now waits on the timer; the caller must not see its value
  // although the task is unfinished.
  EXPECT_EQ(nameNow(), "<none>");
  runTask(t);
  EXPECT_EQ(nameNow(), "<none>");
  EXPECT_EQ(seen, (std::vector<std::string>{"start tx", "after timer tx", "nested start tx",
                                            "nested resumed tx", "after nested tx"}));
}

TEST(TaskContext, ChildContextDoesNotLeakToTheParent) {
  std::vector<std::string> seen;
  auto parent = [&]() -> Task<void> {
    seen.push_back("parent " + nameNow());
    // The child runs up to its delay inside this call. On return the parent must read outer again,
    // though the child is still pending.
    auto child = runInContext(kName, std::make_shared<std::string>("child"), [&]() -> Task<void> {
      seen.push_back("child " + nameNow());
      // Far enough behind the parent's timer that a loaded machine cannot swap the two.
      co_await delay(30);
      seen.push_back("child resumed " + nameNow());
    });
    seen.push_back("parent after start " + nameNow());
    co_await delay(1);
    seen.push_back("parent resumed " + nameNow());
    co_await child;
    seen.push_back("parent end " + nameNow());
  };
  auto t = runInContext(kName, std::make_shared<std::string>("outer"), parent);
  runTask(t);
  EXPECT_EQ(seen, (std::vector<std::string>{"parent outer", "child child",
                                            "parent after start outer", "parent resumed outer",
                                            "child resumed child", "parent end outer"}));
}

TEST(TaskContext, EventLoopCallbacksSeeNoContextAfterATaskSuspends) {
  auto t = runInContext(kName, std::make_shared<std::string>("tx"), []() -> Task<void> {
    co_await delay(5);
  });
  // Stays empty unless the callback runs, so the check below also fails if the timer never fired.
  std::string inCallback;
  QTimer::singleShot(0, [&] { inCallback = nameNow(); });
  runTask(t);
  EXPECT_EQ(inCallback, "<none>");
}

TEST(SerialQueue, RunsBodiesOneAtATimeInCallOrder) {
  SerialQueue q;
  std::vector<std::string> log;
  auto job = [&](std::string name, int ms) {
    // name and ms are copied because job has returned before a queued body starts; log outlives
    // the queued work and is held by reference.
    return [&log, name, ms]() -> Task<std::string> {
      log.push_back(name + " start");
      co_await delay(ms);
      log.push_back(name + " end");
      co_return name;
    };
  };
  // a takes 15 ms and b 1 ms, so if the two overlapped, b would end first and the log would
  // differ.
  auto a = q.enqueue(job("a", 15));
  auto b = q.enqueue(job("b", 1));
  // Interleave: a failing body and a late caller that enqueues while others run.
  auto c = q.enqueue([&]() -> Task<std::string> {
    log.push_back("c start");
    co_await delay(1);
    throw std::runtime_error("c failed");
  });
  auto enqueueLate = [&]() -> Task<std::string> {
    co_await delay(2);
    co_return co_await q.enqueue(job("d", 1));
  };
  auto late = enqueueLate();
  // The running a counts along with the waiting b and c; d is not enqueued until its 2 ms delay
  // has passed.
  EXPECT_EQ(q.pending(), 3);
  EXPECT_EQ(runTask(a), "a");
  EXPECT_EQ(runTask(b), "b");
  EXPECT_THROW(runTask(c), std::runtime_error);
  EXPECT_EQ(runTask(late), "d");
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b start", "b end", "c start",
                                           "d start", "d end"}));
  EXPECT_TRUE(q.isIdle());
}

TEST(SerialQueue, IdleQueueStartsTheBodyAtOnce) {
  SerialQueue q;
  bool started = false;
  auto t = q.enqueue([&]() -> Task<void> {
    started = true;
    co_return;
  });
  EXPECT_TRUE(started);
  EXPECT_TRUE(t.isReady());
}

TEST(WhenAll, CollectsInOrderAndRethrowsTheFirstFailureAfterAll) {
  std::vector<Task<int>> tasks;
  // The third task is ready from the start and this one is due before the first, yet results
  // follow the position in the vector.
  tasks.push_back(afterDelay(5, 1));
  tasks.push_back(afterDelay(1, 2));
  tasks.push_back(Task<int>::fromValue(3));
  EXPECT_EQ(runTask(whenAll(std::move(tasks))), (std::vector<int>{1, 2, 3}));

  bool slowFinished = false;
  auto failing = []() -> Task<void> {
    co_await delay(1);
    throw std::runtime_error("first");
  };
  auto slow = [&]() -> Task<void> {
    co_await delay(5);
    slowFinished = true;
  };
  std::vector<Task<void>> mixed;
  // Both tasks start here, before whenAll gets them. The failure is due at 1 ms and the slow task
  // at 5, so slowFinished shows that whenAll waited for the rest before rethrowing.
  mixed.push_back(failing());
  mixed.push_back(slow());
  EXPECT_THROW(runTask(whenAll(std::move(mixed))), std::runtime_error);
  EXPECT_TRUE(slowFinished);
}

TEST(NextSignal, FailsWhenTheSourceIsDestroyed) {
  auto* timer = new QTimer;
  // The timer is never started, so its deletion is the one thing that can end this wait.
  auto t = nextSignal(timer, &QTimer::timeout);
  delete timer;
  EXPECT_THROW(runTask(t), SignalSourceDestroyed);
  drainEvents();
}
