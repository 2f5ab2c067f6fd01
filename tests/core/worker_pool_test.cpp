#include <QThreadPool>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/async/worker_pool.h"
#include "support/async_test.h"

using namespace varnel::async;
using varnel::test::drainEvents;
using varnel::test::runTask;

namespace {

// Item 0 waits for the test to let it go; every other item is done at once. Odd items fail.
struct HeldFirst {
  std::shared_future<void> go;
  std::shared_ptr<std::atomic<int>> ran = std::make_shared<std::atomic<int>>(0);

  int operator()(size_t i) const {
    if (i == 0) go.wait();
    ++*ran;
    if (i % 2 == 1) throw std::runtime_error("item " + std::to_string(i));
    return static_cast<int>(i) * 10;
  }
};

}  // namespace

// The loop may ask for an item before or after its worker finished it: either way it gets that
// item's value or failure, and an item asked for early completes once the worker is done.
TEST(PoolBatch, TakesEachItemsValueOrFailureWhetherDoneOrStillRunning) {
  QThreadPool pool;
  std::promise<void> release;
  HeldFirst fn{release.get_future().share()};
  PoolBatch<int> batch(pool, 4, 2, fn);

  Task<int> first = batch.take(0);
  drainEvents();
  EXPECT_FALSE(first.isReady()) << "item 0 is still held on its worker";
  release.set_value();
  EXPECT_EQ(runTask(first), 0);

  pool.waitForDone();
  drainEvents();
  const Task<int> done = batch.take(2);
  EXPECT_TRUE(done.isReady()) << "a finished item is taken without a trip through the loop";
  EXPECT_EQ(runTask(done), 20);
  EXPECT_EQ(varnel::test::errorText<std::runtime_error>(batch.take(1)), "item 1");
  EXPECT_EQ(varnel::test::errorText<std::runtime_error>(batch.take(3)), "item 3");
}

// A batch dropped while its first item runs: that item still completes whoever waits for it,
// and nothing after it starts.
TEST(PoolBatch, ItemsNotStartedWhenTheBatchGoesAreSkipped) {
  QThreadPool pool;
  std::promise<void> release;
  HeldFirst fn{release.get_future().share()};
  std::optional<Task<int>> first;
  {
    PoolBatch<int> batch(pool, 50, 1, fn);
    first.emplace(batch.take(0));
  }
  release.set_value();
  EXPECT_EQ(runTask(*first), 0);
  pool.waitForDone();
  EXPECT_EQ(fn.ran->load(), 1);
}
