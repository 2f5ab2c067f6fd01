// Lifetimes around the async runtime: a queue destroyed with work pending, failures that nobody
// awaits, and tasks whose owner goes while they wait.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/async/serial_queue.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/log_service.h"
#include "support/async_test.h"

using namespace varnel;
using namespace varnel::async;
using varnel::test::drainEvents;
using varnel::test::errorOf;
using varnel::test::runTask;

namespace {

// An owner whose queued bodies use its own members, the way services use their queues.
struct Owner {
  SerialQueue queue;
  std::vector<std::string> log;
};

}  // namespace

TEST(SerialQueueLifetime, DestroyedWithWorkPendingFailsTheWaitingAndLetsTheRunningOneFinish) {
  auto owner = std::make_unique<Owner>();
  Completer<void> gate;
  std::vector<std::string> outside;  // outlives the owner
  auto running = owner->queue.enqueue([&outside, gate]() -> Task<std::string> {
    outside.push_back("running start");
    co_await gate.task();
    outside.push_back("running end");
    co_return "first";
  });
  Owner* raw = owner.get();
  auto waiting = owner->queue.enqueue([raw]() -> Task<std::string> {
    raw->log.push_back("must never run");  // the owner is gone by then
    co_return "second";
  });
  auto waitingVoid = owner->queue.enqueue([raw]() -> Task<void> {
    raw->log.push_back("must never run");
    co_return;
  });
  EXPECT_EQ(owner->queue.pending(), 3);

  owner.reset();
  // The waiting bodies answer at once, without the running one finishing.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runTask(waiting, 2000); }),
            "serial queue destroyed before this work started");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runTask(waitingVoid, 2000); }),
            "serial queue destroyed before this work started");
  EXPECT_FALSE(running.isReady());

  // The running body ends normally and touches nothing of the queue that is gone.
  gate.complete();
  EXPECT_EQ(runTask(running), "first");
  EXPECT_EQ(outside, (std::vector<std::string>{"running start", "running end"}));
  drainEvents();
}

TEST(SerialQueueLifetime, DestroyedWhileIdleOrAfterItsLastBodyIsHarmless) {
  auto q = std::make_unique<SerialQueue>();
  auto quick = q->enqueue([]() -> Task<int> {
    co_await delay(1);
    co_return 5;
  });
  EXPECT_EQ(runTask(quick), 5);
  EXPECT_TRUE(q->isIdle());
  // Idle again: the next body starts at once.
  bool started = false;
  auto again = q->enqueue([&]() -> Task<void> {
    started = true;
    co_return;
  });
  EXPECT_TRUE(started);
  runTask(again);
  q.reset();
  drainEvents();
}

namespace {

Task<int> failsLater(std::string why) {
  co_await delay(1);
  throw std::runtime_error(why);
}

int asyncErrorsMentioning(const std::string& text) {
  int n = 0;
  for (const auto& e : LogService::instance().logs()) {
    if (e.level == LogLevel::error && e.message.rfind("[Async] ", 0) == 0 &&
        e.message.find(text) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

}  // namespace

TEST(UnobservedFailure, IsLoggedOnceWhenNobodyAwaitsIt) {
  LogService::instance().clear();
  {
    auto dropped = failsLater("lost failure");
    // Timers under load fire late and out of step with each other: wait for the task itself.
    for (int i = 0; i < 5000 && !dropped.isReady(); ++i) runTask(delay(1));
    ASSERT_TRUE(dropped.isReady());
  }
  {
    // A fire-and-forget task: its handle is gone before it fails.
    { auto forgotten = failsLater("forgotten failure"); }
    for (int i = 0; i < 5000 && asyncErrorsMentioning("forgotten failure") == 0; ++i) {
      runTask(delay(1));
    }
    drainEvents();
  }
  {
    Completer<int> c;
    { auto t = c.task(); }
    c.fail(std::make_exception_ptr(std::runtime_error("completer failure")));
  }
  EXPECT_EQ(asyncErrorsMentioning("lost failure"), 1);
  EXPECT_EQ(asyncErrorsMentioning("forgotten failure"), 1);
  EXPECT_EQ(asyncErrorsMentioning("completer failure"), 1);
  for (const auto& e : LogService::instance().logs()) {
    if (e.message.find("lost failure") != std::string::npos) {
      EXPECT_EQ(e.message, "[Async] A task failed and nobody awaited it: lost failure");
    }
  }
}

TEST(UnobservedFailure, AFailureSomeoneSawIsNotLogged) {
  LogService::instance().clear();
  {
    auto awaited = failsLater("awaited failure");
    auto awaiter = [&]() -> Task<std::string> {
      try {
        co_await awaited;
      } catch (const std::exception& e) {
        co_return e.what();
      }
      co_return "no error";
    };
    EXPECT_EQ(runTask(awaiter()), "awaited failure");
  }
  {
    auto driven = failsLater("driven failure");
    EXPECT_THROW(runTask(driven), std::runtime_error);
  }
  {
    auto checked = failsLater("checked failure");
    runTask(delay(5));
    EXPECT_TRUE(checked.error() != nullptr);
  }
  {
    auto fine = []() -> Task<int> { co_return 1; };
    auto unawaitedSuccess = fine();
  }
  drainEvents();
  EXPECT_EQ(asyncErrorsMentioning("failure"), 0);
}

TEST(SerialQueueLifetime, ABodyWhoseTurnCameJustBeforeTheQueueWentDoesNotStart) {
  auto owner = std::make_unique<Owner>();
  Owner* raw = owner.get();
  Completer<void> gate;
  auto first = owner->queue.enqueue([gate]() -> Task<void> { co_await gate.task(); });
  auto second = owner->queue.enqueue([raw]() -> Task<void> {
    raw->log.push_back("must never run");
    co_return;
  });
  // Let the first body finish: the second one's turn is queued on the event loop ...
  gate.complete();
  while (!first.isReady()) QCoreApplication::processEvents(QEventLoop::AllEvents);
  // ... and the owner goes before it runs.
  owner.reset();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runTask(second, 2000); }),
            "serial queue destroyed before this work started");
}

namespace {

// Counts the frames alive: one lives in each frame of the chains below.
struct FrameProbe {
  int& live;
  explicit FrameProbe(int& l) : live(l) { ++live; }
  ~FrameProbe() { --live; }
  FrameProbe(const FrameProbe&) = delete;
  FrameProbe& operator=(const FrameProbe&) = delete;
};

// The network at the bottom of a request: the reply comes when the test says, or never.
struct Wire {
  Completer<std::string> reply;
  Task<std::string> exchange(int& live) {
    FrameProbe probe(live);
    co_return co_await reply.task();
  }
};

Task<std::string> request(Wire& wire, int& live) {
  FrameProbe probe(live);
  co_return "[" + co_await wire.exchange(live) + "]";
}

// A screen that starts a load and shows what came back.
struct Screen {
  int& live;
  std::vector<std::string> shown;
  TaskScope tasks;  // last, so it goes first

  explicit Screen(int& l) : live(l) {}
  Task<void> load(Wire& wire) {
    FrameProbe probe(live);
    shown.push_back(co_await request(wire, live));
  }
};

}  // namespace

TEST(TaskScopeLifetime, AnOwnerGoneWhileItsTaskWaitsForAReplyThatNeverComesLeavesNoFrame) {
  int live = 0;
  Wire wire;
  auto screen = std::make_unique<Screen>(live);
  screen->tasks.add(screen->load(wire));
  EXPECT_EQ(live, 3);
  EXPECT_EQ(screen->tasks.active(), 1);

  screen.reset();
  EXPECT_EQ(live, 0) << "a frame of the load outlived the screen that started it";

  // An answer after all reaches nobody.
  wire.reply.complete("late");
  drainEvents();
  EXPECT_EQ(live, 0);
}

TEST(TaskScopeLifetime, WhatWaitsForATornDownRequestGoesWithItAndAHolderSeesItCancelled) {
  int live = 0;
  // The wire's owner (a service) keeps its exchanges in a scope of its own.
  auto wire = std::make_unique<Wire>();
  auto exchanges = std::make_unique<TaskScope>();
  auto exchangeInScope = [&]() -> Task<std::string> {
    auto t = wire->exchange(live);
    exchanges->add(t);
    return t;
  };
  auto load = [&live](Task<std::string> answer) -> Task<std::string> {
    FrameProbe probe(live);
    co_return "shown " + co_await std::move(answer);
  };
  Task<std::string> held = load(exchangeInScope());
  EXPECT_EQ(live, 2);

  exchanges.reset();
  wire.reset();
  EXPECT_EQ(live, 0);
  ASSERT_TRUE(held.isReady());
  EXPECT_EQ(errorOf<TaskCancelled>([&] { held.result(); }), "task cancelled: its owner is gone");
}

TEST(TaskScopeLifetime, ARequestSomeoneElseStillHoldsKeepsRunning) {
  int live = 0;
  Wire wire;
  Task<std::string> other = request(wire, live);
  {
    Screen screen(live);
    auto show = [&screen](Task<std::string> t) -> Task<void> {
      FrameProbe probe(screen.live);
      screen.shown.push_back(co_await t);
    };
    screen.tasks.add(show(other));
    EXPECT_EQ(live, 3);
  }
  EXPECT_EQ(live, 2) << "only the screen's own frame goes";
  wire.reply.complete("answer");
  EXPECT_EQ(runTask(other), "[answer]");
  drainEvents();
  EXPECT_EQ(live, 0);
}

TEST(TaskScopeLifetime, AnOwnerDestroyedFromInsideItsTaskStopsItAtItsNextWait) {
  int live = 0;
  Wire wire;
  std::vector<std::string> log;
  auto screen = std::make_unique<Screen>(live);
  Completer<void> click;
  auto closeThenWait = [&]() -> Task<void> {
    FrameProbe probe(live);
    co_await click.task();
    screen.reset();  // the screen closes itself while this task runs
    log.push_back("before the wait");
    co_await wire.exchange(live);
    log.push_back("must never run");
  };
  screen->tasks.add(closeThenWait());
  click.complete();
  drainEvents();
  EXPECT_EQ(live, 0);
  wire.reply.complete("late");
  drainEvents();
  EXPECT_EQ(log, std::vector<std::string>{"before the wait"});
}

TEST(SerialQueueLifetime, ABodyTornDownBeforeItsTurnGivesUpItsPlace) {
  SerialQueue queue;
  Completer<void> gate;
  std::vector<std::string> ran;
  auto first = queue.enqueue([&]() -> Task<void> {
    co_await gate.task();
    ran.push_back("first");
  });
  {
    TaskScope owner;
    auto waitForTurn = [&]() -> Task<void> {
      co_await queue.enqueue([&]() -> Task<void> {
        ran.push_back("must never run");
        co_return;
      });
    };
    owner.add(waitForTurn());
  }
  auto third = queue.enqueue([&]() -> Task<void> {
    ran.push_back("third");
    co_return;
  });
  EXPECT_EQ(queue.pending(), 2);
  gate.complete();
  runTask(third);
  runTask(first);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(queue.isIdle());
}
