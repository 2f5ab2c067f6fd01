// The chat view's bounded wait for a signal: whichever way it ends, nothing of it is left waiting.
#include <gtest/gtest.h>

#include <memory>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "support/async_test.h"
#include "ui/state/chat_view_support.h"

namespace varnel::ui {
namespace {

using async::Completer;
using test::drainEvents;
using test::runTask;

// A signal from a frame of its own, so the test can count whether its frame is still waiting.
Task<void> signalAfter(Completer<void> gate, int& live) {
  struct Probe {
    int& live;
    explicit Probe(int& l) : live(l) { ++live; }
    ~Probe() { --live; }
  } probe(live);
  co_await gate.task();
}

TEST(ChatViewWaitTest, NoWatchOfTheSignalOutlivesTheWaitHoweverItEnds) {
  {
    Completer<void> gate;
    int live = 0;
    auto waited = chat_view::waitAtMost(signalAfter(gate, live), 5000);
    gate.complete();
    EXPECT_TRUE(runTask(waited));
    EXPECT_EQ(live, 0);
  }
  {
    // Too late: the wait answers false and stops watching the signal.
    Completer<void> gate;
    int live = 0;
    auto waited = chat_view::waitAtMost(signalAfter(gate, live), 1);
    EXPECT_FALSE(runTask(waited));
    EXPECT_EQ(live, 0) << "the watch of a signal that never came is still waiting";
  }
  {
    // Torn down with its owner before either came.
    Completer<void> gate;
    int live = 0;
    auto owner = std::make_unique<async::TaskScope>();
    owner->add(chat_view::waitAtMost(signalAfter(gate, live), 60000));
    EXPECT_EQ(live, 1);
    owner.reset();
    EXPECT_EQ(live, 0);
    gate.complete();
    drainEvents();
  }
}

}  // namespace
}  // namespace varnel::ui
