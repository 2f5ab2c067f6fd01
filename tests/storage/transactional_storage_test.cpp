/*
 * Checks a transactional layer over a key-value box: changes made in an atomic body are buffered,
 * then committed through a journal record that lets a restarted store finish an interrupted
 * commit. The fake box logs its calls and can fail at a chosen change or flush, while the Disk
 * behind it keeps what was flushed, so a second SecureStore over the same Disk plays the restart.
 * Transactions and outside calls take turns in one queue, and nested atomic calls join the running
 * transaction. After a failed commit or an unusable journal the store refuses further work until
 * it is built anew.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/async/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "storage/storage_backend_fakes.h"
#include "storage/transactional_storage.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::Disk;
using varnel::test::drainEvents;
using varnel::test::errorText;
using varnel::test::InjectedFailure;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

constexpr const char* kJournal = TransactionalStorage::kJournalKey;

// The running system's arrangement: the transactional store over the secure store, with a box
// attached (the vault unlocked).
struct SecureStore {
  // Without an argument each object gets its own new Disk; passing an existing one puts a new box
  // with an empty call log over the stored contents. The attach is run to its end here, so the
  // first store call already finds an unlocked vault.
  explicit SecureStore(std::shared_ptr<Disk> disk = std::make_shared<Disk>())
      : box(std::make_shared<MemoryBox>(std::move(disk))),
        secure(std::make_shared<SwitchableStorageBackend>()),
        store(secure) {
    runTask(secure->attach(box));
  }
  // Declaration order matters: members are initialised in this order, and store is built from
  // secure.
  std::shared_ptr<MemoryBox> box;
  std::shared_ptr<SwitchableStorageBackend> secure;
  TransactionalStorage store;
};

// One committed transaction: two writes and a delete, over a box that already holds b and d.
Task<void> sampleBody(TransactionalStorage& store) {
  // The coroutine holds a reference, so the store must outlive the returned task.
  co_await store.write("a", "1");
  co_await store.remove("b");
  co_await store.write("c", "3");
}

}  // namespace

TEST(TransactionalStorage, CommitWritesTheJournalFirstAndFlushesBetweenSteps) {
  SecureStore s;
  s.box->disk()->durable = {{"b", "old"}, {"d", "keep"}};
  // Built after the disk was filled, so this box starts with b and d.
  SecureStore fresh(s.box->disk());
  auto body = [&]() { return sampleBody(fresh.store); };
  runTask(fresh.store.atomic(body));
  // The leading read looks for a journal left by an earlier run. The first flush must come before
  // "write a", or a crash could leave half the changes with no record to complete them. The second
  // must come before the journal delete, or the record could vanish while changes are still
  // unflushed. The last makes the delete itself durable.
  EXPECT_EQ(fresh.box->calls,
            (std::vector<std::string>{"read messenger/_transaction/v1",
                                      "write messenger/_transaction/v1", "flush", "write a",
                                      "delete b", "write c", "flush",
                                      "delete messenger/_transaction/v1", "flush"}));
  EXPECT_EQ(fresh.box->disk()->durable,
            (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}, {"d", "keep"}}));
}

// A transaction of one change is one frame of the box, whole or cut off at the next open:
// it is written once, without a journal record around it, and still all or nothing.
TEST(TransactionalStorage, OneChangeIsWrittenOnceAndSurvivesACrashWholeOrNotAtAll) {
  // failAt counts changes and flushes but not reads: the journal read comes first in the call log,
  // yet step 1 is the change and step 2 its flush.
  struct Case {
    const char* name;
    bool remove;
    int failAt;  // 0: no crash
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"write", false, 0, "new"},          {"delete", true, 0, std::nullopt},
      {"write fails", false, 1, "old"},    {"flush after write fails", false, 2, "old"},
      {"delete fails", true, 1, "old"},    {"flush after delete fails", true, 2, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<Disk>();
    disk->durable = {{"k", "old"}};
    {
      SecureStore before(disk);
      if (c.failAt) before.box->failAtStep(c.failAt);
      // Called outside an atomic body, a single write or remove is a transaction of its own.
      auto change = c.remove ? before.store.remove("k") : before.store.write("k", "new");
      if (c.failAt) {
        EXPECT_THROW(runTask(std::move(change)), InjectedFailure);
        // The store cannot know whether the failed step reached the disk, so even a lone change
        // leaves it waiting for a restart.
        EXPECT_TRUE(before.store.needsRecovery());
      } else {
        runTask(std::move(change));
        EXPECT_EQ(before.box->calls,
                  (std::vector<std::string>{"read messenger/_transaction/v1",
                                            c.remove ? "delete k" : "write k", "flush"}));
      }
    }
    // The first store is gone with its scope. In the case "flush after write fails" the box had
    // taken "new" but the disk still holds "old", and that is what the restarted store must read.
    SecureStore after(disk);
    EXPECT_EQ(runTask(after.store.read("k")), c.after);
    EXPECT_EQ(disk->durable.count(kJournal), 0u);
  }
}

TEST(TransactionalStorage, JournalRecordIsCompactJsonInFirstChangeOrder) {
  SecureStore s;
  s.box->failAtStep(2);  // the flush after the journal write: the record stays in the box
  auto body = [&]() -> Task<void> {
    co_await s.store.write("x", "1");
    co_await s.store.write("y", "two \"quoted\"");
    co_await s.store.remove("x");  // a later change replaces the value in place
    // The box never held this key; the delete is recorded as null all the same, without a look at
    // what is stored.
    co_await s.store.remove("gone");
  };
  EXPECT_THROW(runTask(s.store.atomic(body)), InjectedFailure);
  // live() shows the box with its unflushed contents, so the record is visible although its flush
  // failed. x was written first and deleted third, and keeps the first place with the value null.
  EXPECT_EQ(s.box->live().at(kJournal),
            R"({"version":1,"changes":{"x":null,"y":"two \"quoted\"","gone":null}})");
}

// The record is written without the JSON library; it must still be the library's compact dump,
// escapes included, so that any reader of the format reads it the same.
TEST(TransactionalStorage, JournalRecordEscapesAsTheJsonLibraryDumpsIt) {
  // Collects the 31 control characters 0x01 to 0x1f, which JSON does not allow unescaped inside a
  // string. Zero is left out of the loop.
  std::string every;
  for (int c = 1; c < 0x20; ++c) every += static_cast<char>(c);
  // Inputs where a hand-written escaper could drift from the library: quotes inside a key, a
  // solidus that may stay as it is, UTF-8 sequences of two to four bytes, and an empty value,
  // which must not turn into null.
  const std::pair<std::string, std::string> changes[] = {
      {"controls", every},
      {"quote\"key", "back\\slash \"quoted\" / solidus"},
      {"utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \x7f"},
      {"empty", ""},
  };
  SecureStore s;
  s.box->failAtStep(2);  // the flush after the journal write: the record stays in the box
  auto body = [&]() -> Task<void> {
    for (const auto& [key, value] : changes) co_await s.store.write(key, value);
    co_await s.store.remove("gone");
  };
  EXPECT_THROW(runTask(s.store.atomic(body)), InjectedFailure);
  OrderedJson expected;
  expected["version"] = 1;
  expected["changes"] = OrderedJson::object();
  for (const auto& [key, value] : changes) expected["changes"][key] = value;
  expected["changes"]["gone"] = nullptr;
  // Compared as text, not as parsed JSON, so key order, spacing and the chosen form of each escape
  // all have to agree.
  EXPECT_EQ(s.box->live().at(kJournal), expected.dump());
}

TEST(TransactionalStorage, AFailedSavepointDropsOnlyItsOwnChangesAndTheRestCommitsOnce) {
  SecureStore s;
  s.box->disk()->durable = {{"b", "old"}};
  SecureStore fresh(s.box->disk());
  auto body = [&]() -> Task<void> {
    co_await fresh.store.write("a", "1");
    auto failing = [&]() -> Task<void> {
      co_await fresh.store.write("a", "overwritten");
      co_await fresh.store.remove("b");
      co_await fresh.store.write("x", "never");
      EXPECT_EQ(co_await fresh.store.read("a"), "overwritten");
      throw StateError("one item fails");
    };
    EXPECT_THROW(co_await fresh.store.savepoint(failing), StateError);
    // a already had a pending value when the savepoint began, so undoing must restore that "1" and
    // not drop the entry, which would make the read fall through to a box without a.
    EXPECT_EQ(co_await fresh.store.read("a"), "1");
    // b had no pending change before the savepoint. Its delete marker must disappear altogether,
    // so that the box's value shows through again.
    EXPECT_EQ(co_await fresh.store.read("b"), "old");
    auto kept = [&]() -> Task<void> { co_await fresh.store.write("c", "3"); };
    co_await fresh.store.savepoint(kept);
  };
  runTask(fresh.store.atomic(body));
  EXPECT_EQ(fresh.box->disk()->durable,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "old"}, {"c", "3"}}));
  // A savepoint that succeeds does not commit by itself; its changes wait for the one commit at
  // the end of the atomic body.
  EXPECT_EQ(std::count(fresh.box->calls.begin(), fresh.box->calls.end(),
                       std::string("write messenger/_transaction/v1")),
            1);
}

// Savepoints inside savepoints: a kept inner one falls with its failing outer one, a failed
// inner one takes only its own changes back, and what was taken back leaves no trace in the
// journal record's first-change order.
TEST(TransactionalStorage, NestedSavepointsUndoExactlyTheirOwnChanges) {
  SecureStore s;
  s.box->failAtStep(2);  // the flush after the journal write: the record stays in the box
  auto body = [&]() -> Task<void> {
    co_await s.store.write("a", "1");
    auto outer = [&]() -> Task<void> {
      co_await s.store.write("b", "2");
      auto keptInner = [&]() -> Task<void> {
        co_await s.store.write("a", "x");
        co_await s.store.write("c", "3");
      };
      // Pending now: a is "x", b is "2" and c is "3". A kept savepoint hands its changes to the
      // enclosing one, which must still be able to undo them.
      co_await s.store.savepoint(keptInner);
      auto failingInner = [&]() -> Task<void> {
        co_await s.store.write("c", "4");
        co_await s.store.remove("a");
        co_await s.store.write("d", "4");
        throw StateError("inner fails");
      };
      // Undoing the inner body returns to the state at its own start, not to that of the outer
      // one: a goes back to "x", c to "3", and d is gone.
      EXPECT_THROW(co_await s.store.savepoint(failingInner), StateError);
      EXPECT_EQ(co_await s.store.read("a"), "x");
      EXPECT_EQ(co_await s.store.read("c"), "3");
      EXPECT_EQ(co_await s.store.read("d"), std::nullopt);
      throw StateError("outer fails");
    };
    EXPECT_THROW(co_await s.store.savepoint(outer), StateError);
    // The failing outer savepoint also takes back what the kept inner one did: a returns from "x"
    // to the "1" written before it, while b and c lose their entries.
    EXPECT_EQ(co_await s.store.read("a"), "1");
    EXPECT_EQ(co_await s.store.read("b"), std::nullopt);
    EXPECT_EQ(co_await s.store.read("c"), std::nullopt);
    // b is written before a here, yet the record lists a first: a's entry dates from before the
    // savepoints, while b's earlier entry was undone and is now added anew behind it.
    auto kept = [&]() -> Task<void> {
      co_await s.store.write("b", "5");
      co_await s.store.write("a", "6");
    };
    co_await s.store.savepoint(kept);
  };
  EXPECT_THROW(runTask(s.store.atomic(body)), InjectedFailure);
  EXPECT_EQ(s.box->live().at(kJournal), R"({"version":1,"changes":{"a":"6","b":"5"}})");
}

TEST(TransactionalStorage, ABodyThatOnlyReadsWritesAndFlushesNothing) {
  SecureStore s;
  s.box->disk()->durable = {{"k", "v"}};
  SecureStore fresh(s.box->disk());
  auto body = [&]() -> Task<std::string> { co_return (co_await fresh.store.read("k")).value(); };
  EXPECT_EQ(runTask(fresh.store.atomic(body)), "v");
  // Reads are not counted as steps, so zero means that no journal record, change or flush reached
  // the box.
  EXPECT_EQ(fresh.box->steps(), 0);
}

// A crash at every change and flush of a commit, in turn. Until the journal record has been
// flushed the transaction is not committed and nothing of it may survive; from then on the
// restarted store must replay it completely before its first read returns.
TEST(TransactionalStorage, CrashAtEachCutPointIsReplayedAtTheNextAccess) {
  struct Cut {
    int step;
    const char* where;
    bool committed;
  };
  // The eight steps are the non-read calls of sampleBody's commit. The turning point lies between
  // 2 and 3: if the journal flush fails the record is not on disk and the old values stand; from
  // "write a" on it is there, and a restart carries the transaction through.
  const Cut cuts[] = {
      {1, "journal write", false},      {2, "flush after journal", false},
      {3, "write a", true},             {4, "delete b", true},
      {5, "write c", true},             {6, "flush after changes", true},
      {7, "journal delete", true},      {8, "final flush", true},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.where);
    auto disk = std::make_shared<Disk>();
    disk->durable = {{"b", "old"}, {"d", "keep"}};
    {
      SecureStore before(disk);
      before.box->failAtStep(cut.step);
      auto body = [&]() { return sampleBody(before.store); };
      EXPECT_THROW(runTask(before.store.atomic(body)), InjectedFailure);
      // This holds for late cuts as well: at step 8 the changes are already durable, but the
      // running store still does not go on by itself.
      EXPECT_TRUE(before.store.needsRecovery());
      // d was not part of the transaction; the refusal covers the whole store, not just the keys
      // in doubt.
      EXPECT_EQ(errorText<StorageRecoveryRequired>(before.store.read("d")),
                "Storage commit uncertain; restart and recover the vault");
      // The process dies here: whatever was not flushed is lost.
    }
    SecureStore after(disk);
    // The first access after the restart triggers the replay, so this read must already see the
    // finished result.
    const auto a = runTask(after.store.read("a"));
    const auto b = runTask(after.store.read("b"));
    const auto c = runTask(after.store.read("c"));
    if (cut.committed) {
      EXPECT_EQ(a, "1");
      EXPECT_EQ(b, std::nullopt);
      EXPECT_EQ(c, "3");
    } else {
      EXPECT_EQ(a, std::nullopt);
      EXPECT_EQ(b, "old");
      EXPECT_EQ(c, std::nullopt);
    }
    EXPECT_EQ(runTask(after.store.read("d")), "keep");
    // A replay ends by removing the record durably; for cuts 1 and 2 it never reached the disk.
    EXPECT_EQ(disk->durable.count(kJournal), 0u);
    EXPECT_FALSE(after.store.needsRecovery());
  }
}

TEST(TransactionalStorage, ReplayingTheSameRecordTwiceGivesTheSameResult) {
  auto disk = std::make_shared<Disk>();
  disk->durable = {{kJournal, R"({"version":1,"changes":{"a":"1","b":null}})"}, {"b", "x"}};
  // The copy must be taken before the first store runs, because its replay changes the original
  // disk.
  auto copy = std::make_shared<Disk>(*disk);
  SecureStore once(disk);
  // Listing counts as a first access too and replays before it answers: a is added, b is deleted,
  // and the journal key does not show up.
  EXPECT_EQ(runTask(once.store.listKeys("")), (std::vector<std::string>{"a"}));
  // The first replay was cut after its writes; the second replays it again.
  copy->durable["a"] = "1";
  // The record's delete of b now meets a key that is already gone, which must not count as an
  // error.
  copy->durable.erase("b");
  SecureStore twice(copy);
  EXPECT_EQ(runTask(twice.store.listKeys("")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(disk->durable, copy->durable);
}

TEST(TransactionalStorage, DamagedJournalStopsTheStoreAndStaysStored) {
  struct Case {
    const char* record;
    const char* error;
  };
  const Case cases[] = {
      {R"({"version":2,"changes":{"a":"1"}})", "Journal version"},
      {R"({"changes":{"a":"1"}})", "Journal version"},
      {R"({"version":1,"changes":{"messenger/_transaction/v1":null}})", "Recursive journal"},
      {R"(not json)", "Invalid JSON"},
      {R"(["version", 1])", "Journal is not a JSON object"},
      {R"({"version":1,"changes":["a"]})", "Journal changes are not a JSON object"},
      {R"({"version":1,"changes":{"a":5}})", "Journal change is neither a text nor null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto disk = std::make_shared<Disk>();
    disk->durable = {{kJournal, c.record}, {"k", "v"}};
    SecureStore s(disk);
    // The first access reports what is wrong with the record. Later calls get
    // StorageRecoveryRequired instead, without the detail.
    try {
      runTask(s.store.read("k"));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_TRUE(s.store.needsRecovery());
    EXPECT_THROW(runTask(s.store.listKeys("")), StorageRecoveryRequired);
    auto body = [&]() { return s.store.write("k", "w"); };
    EXPECT_THROW(runTask(s.store.atomic(body)), StorageRecoveryRequired);
    // A record that cannot be understood is neither deleted nor partly applied; it may be the sole
    // trace of a committed transaction.
    EXPECT_EQ(disk->durable.at(kJournal), c.record);
    EXPECT_EQ(disk->durable.at("k"), "v");
  }
}

TEST(TransactionalStorage, BodySeesItsOwnChangesAndListingMergesThem) {
  SecureStore s;
  s.box->disk()->durable = {{"p/1", "a"}, {"p/2", "b"}, {"p/3", "c"}, {"q/1", "z"}};
  SecureStore fresh(s.box->disk());
  auto& store = fresh.store;
  auto body = [&]() -> Task<void> {
    co_await store.write("p/0", "new");
    co_await store.write("p/2", "changed");
    co_await store.remove("p/3");
    co_await store.write("q/2", "other prefix");
    const auto changed = co_await store.read("p/2");
    const auto deleted = co_await store.read("p/3");  // the box still has it
    const bool hasNew = co_await store.contains("p/0");
    const bool hasDeleted = co_await store.contains("p/3");
    // The journal key is never listed, even while the box holds it.
    co_await fresh.box->write(kJournal, "{}");
    // Box keys come first in the box's order, without the deleted p/3. p/2 is changed, not new,
    // and keeps its place; p/0 is new to the box and follows at the end. q/2 is pending too but
    // fails the prefix.
    const auto listed = co_await store.listKeys("p/");
    co_await fresh.box->remove(kJournal);
    EXPECT_EQ(changed, "changed");
    EXPECT_EQ(deleted, std::nullopt);
    EXPECT_TRUE(hasNew);
    EXPECT_FALSE(hasDeleted);
    EXPECT_EQ(listed, (std::vector<std::string>{"p/1", "p/2", "p/0"}));
  };
  runTask(store.atomic(body));
  // After the commit the order is the box's own, so p/0 now moves to the front.
  EXPECT_EQ(runTask(store.listKeys("p/")), (std::vector<std::string>{"p/0", "p/1", "p/2"}));
  EXPECT_EQ(runTask(store.read("p/2")), "changed");
}

TEST(TransactionalStorage, ReservedAndOverlongKeysAreRefusedBeforeAnythingIsQueued) {
  SecureStore s;
  for (const auto& t : {s.store.write(kJournal, "x"), s.store.remove(kJournal)}) {
    EXPECT_EQ(errorText<ArgumentError>(t), "Reserved storage key");
  }
  EXPECT_EQ(errorText<ArgumentError>(s.store.read(kJournal)), "Reserved storage key");

  // Exactly at the limit: 255 one-byte characters are still accepted.
  const std::string longest(255, 'k');
  runTask(s.store.write(longest, "fits"));
  // The prefix has 19 bytes, and 19 + 237 = 256, one more than allowed.
  const std::string tooLong = "messenger/u/drafts/" + std::string(237, 'x');  // 256 bytes
  const int stepsBefore = s.box->steps();
  EXPECT_EQ(errorText<ArgumentError>(s.store.write(tooLong, "x")),
            "Storage key is longer than 255 bytes of UTF-8 (256 bytes)");
  EXPECT_EQ(errorText<ArgumentError>(s.store.read(tooLong)),
            "Storage key is longer than 255 bytes of UTF-8 (256 bytes)");
  EXPECT_EQ(errorText<ArgumentError>(s.store.write("bad \xff key", "x")),
            "Storage key is not valid UTF-8");

  // Inside a transaction the refusal fails the body: nothing is journaled.
  auto body = [&]() -> Task<void> {
    co_await s.store.write("before", "1");
    co_await s.store.write(tooLong, "x");
  };
  EXPECT_THROW(runTask(s.store.atomic(body)), ArgumentError);
  // The valid write of "before" was still only buffered when the second key was refused, so the
  // box saw no step for it either.
  EXPECT_EQ(s.box->steps(), stepsBefore);
  EXPECT_FALSE(s.store.needsRecovery());
  EXPECT_EQ(runTask(s.store.read("before")), std::nullopt);
}

TEST(TransactionalStorage, AValueTheJournalCannotCarryFailsOnlyItsTransaction) {
  SecureStore s;
  // A lone change is written without a journal record, but its value has to meet the same UTF-8
  // rule.
  EXPECT_EQ(errorText<ArgumentError>(s.store.write("k", "bad \xc3")),
            "Storage value is not valid UTF-8");
  EXPECT_EQ(s.box->steps(), 0);
  EXPECT_FALSE(s.store.needsRecovery());
  // Among several changes the journal record is refused before anything is written.
  auto body = [&]() -> Task<void> {
    co_await s.store.write("a", "fine");
    co_await s.store.write("b", "\xff\xfe");
  };
  EXPECT_EQ(errorText<ArgumentError>(s.store.atomic(body)), "Storage value is not valid UTF-8");
  EXPECT_EQ(s.box->steps(), 0);
  // The refusal comes before the first step on the box, so the outcome is certain and the store
  // stays usable.
  EXPECT_FALSE(s.store.needsRecovery());
  runTask(s.store.write("k", "ok"));
  EXPECT_EQ(runTask(s.store.read("k")), "ok");
}

TEST(TransactionalStorage, NestedAtomicFromAContinuationJoinsTheOuterTransaction) {
  SecureStore s;
  auto& store = s.store;
  auto inner = [&]() -> Task<void> { co_await store.write("inner", "1"); };
  auto delayedInner = [&](std::string key) -> Task<void> {
    // After the delay the coroutine is resumed by the event loop and not from the body's call
    // stack, so belonging to the transaction has to follow the coroutine across suspensions.
    co_await async::delay(2);
    auto write = [&store, key]() { return store.write(key, "2"); };
    co_await store.atomic(write);
  };
  auto body = [&]() -> Task<int> {
    co_await store.write("outer", "1");
    co_await async::delay(1);
    // Joining is essential: if this call queued as a transaction of its own, it would wait for the
    // outer one, which is itself waiting here.
    co_await store.atomic(inner);
    // Work the body started and awaits before it ends is inside the transaction as well.
    std::vector<Task<void>> started;
    started.push_back(delayedInner("started/1"));
    started.push_back(delayedInner("started/2"));
    co_await async::whenAll(std::move(started));
    const auto innerValue = co_await store.read("inner");
    EXPECT_EQ(innerValue, "1");
    EXPECT_TRUE(s.box->live().empty());  // nothing committed by the nested calls
    co_return 42;
  };
  EXPECT_EQ(runTask(store.atomic(body)), 42);
  EXPECT_EQ(s.box->disk()->durable,
            (std::map<std::string, std::string>{
                {"inner", "1"}, {"outer", "1"}, {"started/1", "2"}, {"started/2", "2"}}));
  // One journal write for the whole transaction.
  EXPECT_EQ(std::count(s.box->calls.begin(), s.box->calls.end(),
                       "write messenger/_transaction/v1"),
            1);
}

TEST(TransactionalStorage, WorkThatOutlivesItsBodyFailsWithTheDetachedWorkError) {
  SecureStore s;
  auto& store = s.store;
  // Declared outside the body so that the tasks outlive it and their errors can be collected
  // afterwards.
  std::optional<Task<void>> lateWrite, lateRead, lateAtomic;
  auto writeLater = [&]() -> Task<void> {
    co_await async::delay(3);
    co_await store.write("late", "x");
  };
  auto readLater = [&]() -> Task<void> {
    co_await async::delay(3);
    co_await store.read("k");
  };
  auto atomicLater = [&]() -> Task<void> {
    co_await async::delay(3);
    auto nothing = []() -> Task<void> { co_return; };
    co_await store.atomic(nothing);
  };
  auto body = [&]() -> Task<void> {
    co_await store.write("k", "v");
    // Started inside the body but not awaited: the body returns at once, and each task wakes from
    // its delay when its transaction has already ended.
    lateWrite.emplace(writeLater());
    lateRead.emplace(readLater());
    lateAtomic.emplace(atomicLater());
  };
  runTask(store.atomic(body));
  // The late read fails as well. It is not quietly served as an outside read, and the late atomic
  // call does not open a new transaction.
  for (auto* late : {&lateWrite, &lateRead, &lateAtomic}) {
    EXPECT_EQ(errorText<StateError>(**late), "Detached work escaped its storage transaction");
  }
  EXPECT_EQ(runTask(store.read("late")), std::nullopt);
  EXPECT_EQ(runTask(store.read("k")), "v");
}

TEST(TransactionalStorage, AFailedBodyDiscardsAllItsWrites) {
  SecureStore s;
  auto& store = s.store;
  runTask(store.write("kept", "old"));
  const int steps = s.box->steps();
  auto nested = [&]() -> Task<void> { co_await store.write("nested", "1"); };
  auto body = [&]() -> Task<void> {
    co_await store.write("kept", "new");
    co_await store.remove("kept");
    // The nested call succeeds, but its change belongs to the outer transaction and falls with it.
    co_await store.atomic(nested);
    co_await async::delay(1);
    throw std::runtime_error("body failed");
  };
  EXPECT_EQ(errorText<std::runtime_error>(store.atomic(body)), "body failed");
  // Nothing had reached the box when the body threw, so there is nothing to undo there and no
  // recovery is needed.
  EXPECT_EQ(s.box->steps(), steps);
  EXPECT_FALSE(store.needsRecovery());
  EXPECT_EQ(runTask(store.read("kept")), "old");
  EXPECT_EQ(runTask(store.read("nested")), std::nullopt);
  runTask(store.write("after", "1"));  // the queue goes on
  EXPECT_EQ(runTask(store.read("after")), "1");
}

TEST(TransactionalStorage, LockedVaultRefusesTransactionsBeforeTheBodyRuns) {
  auto secure = std::make_shared<SwitchableStorageBackend>();
  TransactionalStorage store(secure);
  bool ran = false;
  auto body = [&]() -> Task<void> {
    ran = true;
    co_return;
  };
  EXPECT_THROW(runTask(store.atomic(body)), VaultLockedError);
  EXPECT_FALSE(ran);
  EXPECT_THROW(runTask(store.write("k", "v")), VaultLockedError);
  EXPECT_THROW(runTask(store.remove("k")), VaultLockedError);
  EXPECT_EQ(runTask(store.read("k")), std::nullopt);
  EXPECT_TRUE(runTask(store.listKeys("")).empty());
  // A locked vault is a plain refusal, not an uncertain commit, so the store is not barred.
  EXPECT_FALSE(store.needsRecovery());
}

TEST(TransactionalStorage, ALeaseWaitsForTheRunningTransaction) {
  SecureStore s;
  async::Completer<void> release;
  auto body = [&]() -> Task<void> {
    co_await s.store.write("k", "v");
    co_await release.task();
  };
  auto tx = s.store.atomic(body);
  // The transaction holds a lease on the secure store from start to commit, so the detach queues
  // behind it and cannot close the box in between.
  auto detach = s.secure->detach();
  drainEvents();
  EXPECT_FALSE(detach.isReady());
  EXPECT_TRUE(s.secure->isAttached());
  // Plain calls on the secure store itself are not held back.
  EXPECT_EQ(runTask(s.secure->read("k")), std::nullopt);

  release.complete();
  runTask(detach);
  // Not run explicitly: the detach could get its turn only once the transaction had finished.
  EXPECT_TRUE(tx.isReady());
  EXPECT_EQ(s.box->disk()->durable.at("k"), "v");  // committed before the box was closed
  EXPECT_EQ(s.box->closeCount, 1);
  EXPECT_FALSE(s.secure->isAttached());
}

TEST(TransactionalStorage, OutsideReadsQueueBehindTheRunningTransaction) {
  SecureStore s;
  async::Completer<void> release;
  auto body = [&]() -> Task<void> {
    co_await s.store.write("k", "v");
    co_await release.task();
  };
  auto tx = s.store.atomic(body);
  auto read = s.store.read("k");
  auto list = s.store.listKeys("");
  drainEvents();
  EXPECT_FALSE(read.isReady());
  EXPECT_FALSE(list.isReady());
  release.complete();
  // Called while the write was pending, the read shows neither an empty result nor an uncommitted
  // value; it waits its turn and gets the committed one.
  EXPECT_EQ(runTask(read), "v");
  EXPECT_EQ(runTask(list), (std::vector<std::string>{"k"}));
  runTask(tx);
}

TEST(TransactionalStorage, WorksOverAPlainBackendWithoutFlushing) {
  // Any backend that is neither the secure store nor a box store is never flushed.
  class Plain final : public StorageBackend {
   public:
    // These four overrides are all the backend offers; it has no flush of its own.
    Task<std::optional<std::string>> read(std::string key) override {
      auto it = values.find(key);
      co_return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    Task<void> write(std::string key, std::string value) override {
      values[key] = value;
      co_return;
    }
    Task<void> remove(std::string key) override {
      values.erase(key);
      co_return;
    }
    Task<std::vector<std::string>> listKeys(std::string) override {
      co_return std::vector<std::string>{};
    }
    std::map<std::string, std::string> values;
  };
  auto plain = std::make_shared<Plain>();
  TransactionalStorage store(plain);
  runTask(store.write("k", "v"));
  // The map holds k alone, so no journal entry is left behind.
  EXPECT_EQ(plain->values, (std::map<std::string, std::string>{{"k", "v"}}));
}
