/*
 * Exercises a key-value store whose backing box can be attached, replaced and taken away while it
 * is in use. Calls go to the current box; with none attached, reads come back empty and changes
 * fail. Swapping the box and running a caller's lease body share one queue, so a box is not
 * changed under a running lease. The tests drive tasks to their end with runTask, and use
 * drainEvents to let queued work advance as far as it can before checking what is still held back.
 */
#include <gtest/gtest.h>

#include "core/async/async.h"
#include "storage/switchable_storage_backend.h"
#include "storage/storage_backend_fakes.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::MemoryBox;
using varnel::test::runTask;

TEST(SwitchableStorageBackend, DetachedReadsNothingAndRefusesEveryChange) {
  SwitchableStorageBackend store;
  EXPECT_FALSE(store.isAttached());
  EXPECT_EQ(runTask(store.read("k")), std::nullopt);
  EXPECT_TRUE(runTask(store.listKeys("")).empty());

  // Takes the finished call's task: the refusal has to come out of the task when it is run, not as
  // a throw from the call itself.
  auto expectLocked = [](const Task<void>& t) {
    try {
      runTask(t);
      ADD_FAILURE() << "no error";
    } catch (const VaultLockedError& e) {
      EXPECT_STREQ(e.what(), "VaultLockedError: lokaler Speicher ist gesperrt");
    }
  };
  expectLocked(store.write("k", "v"));
  expectLocked(store.remove("k"));
  expectLocked(store.flush());
}

TEST(SwitchableStorageBackend, ForwardsWhileAttachedAndClosesWhatItGivesUp) {
  SwitchableStorageBackend store;
  auto first = std::make_shared<MemoryBox>();
  runTask(store.attach(first));
  runTask(store.write("a/1", "x"));
  runTask(store.write("b/1", "y"));
  runTask(store.flush());
  EXPECT_EQ(runTask(store.read("a/1")), "x");
  EXPECT_EQ(runTask(store.listKeys("a/")), (std::vector<std::string>{"a/1"}));
  EXPECT_EQ(runTask(store.listKeys("")).size(), 2u);
  runTask(store.remove("b/1"));
  EXPECT_EQ(first->live().size(), 1u);

  // Attaching the same store again keeps it open.
  runTask(store.attach(first));
  EXPECT_EQ(first->closeCount, 0);

  // A new generation replaces the old one, which is closed.
  auto second = std::make_shared<MemoryBox>();
  runTask(store.attach(second));
  EXPECT_EQ(first->closeCount, 1);
  // The second box starts empty, so the missing a/1 shows that reads now reach it and that nothing
  // was carried over from the first.
  EXPECT_EQ(runTask(store.read("a/1")), std::nullopt);

  runTask(store.detach());
  EXPECT_FALSE(store.isAttached());
  EXPECT_EQ(second->closeCount, 1);
  runTask(store.detach());  // already locked: nothing to close, no error
  EXPECT_EQ(second->closeCount, 1);
  EXPECT_THROW(runTask(store.write("k", "v")), VaultLockedError);
}

TEST(SwitchableStorageBackend, LeasesRunOneAtATimeInCallOrderAndSurviveAFailingBody) {
  SwitchableStorageBackend store;
  std::vector<std::string> log;
  async::Completer<void> release;
  auto slow = [&]() -> Task<int> {
    log.push_back("slow start");
    co_await release.task();
    log.push_back("slow end");
    co_return 1;
  };
  auto failing = [&]() -> Task<int> {
    log.push_back("failing");
    co_await async::delay(1);
    throw std::runtime_error("body failed");
  };
  auto quick = [&]() -> Task<int> {
    log.push_back("quick");
    co_return 3;
  };
  // All three are queued before one is awaited, so call order alone decides their turns.
  auto a = store.lease(slow);
  auto b = store.lease(failing);
  auto c = store.lease(quick);
  varnel::test::drainEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"slow start"}));
  release.complete();
  EXPECT_EQ(runTask(a), 1);
  try {
    runTask(b);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(runTask(c), 3);
  // "quick" comes last although b failed after a delay: the throw gave the queue free.
  EXPECT_EQ(log, (std::vector<std::string>{"slow start", "slow end", "failing", "quick"}));
}

TEST(SwitchableStorageBackend, AttachWaitsForTheRunningLease) {
  SwitchableStorageBackend store;
  async::Completer<void> release;
  auto holder = [&]() -> Task<void> { co_await release.task(); };
  auto held = store.lease(holder);
  auto box = std::make_shared<MemoryBox>();
  auto attaching = store.attach(box);
  varnel::test::drainEvents();
  EXPECT_FALSE(store.isAttached());
  release.complete();
  runTask(attaching);
  EXPECT_TRUE(store.isAttached());
  // The attach got its turn after the lease ended, so this just collects the result.
  runTask(held);
}
