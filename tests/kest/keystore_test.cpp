/*
 * Checks the in-memory index of frames and how it takes back writes whose append failed. Frames
 * made by put and del go into a Keystore, which is then observed through look-ups, counters and
 * the events it sends. beginTransaction makes a write visible at once and leaves it pending; each
 * commitTransaction or cancelTransaction then settles the oldest pending write, so the order of
 * these calls decides which write a test is talking about. The last tests cover the compaction
 * threshold and the text and equality of frames.
 */
#include "kest/keystore.h"

#include <gtest/gtest.h>

#include "kest_test_util.h"

namespace varnel::kest {
namespace {

// Every frame gets the same length, 10, because length takes part in frame equality. The offset
// stays -1 unless a test wants the frame to look as if it already had a place in the file.
FramePtr put(const std::string& key, Value value, int64_t offset = -1) {
  auto f = std::make_shared<Frame>(Frame::live(Key(key), std::move(value)));
  f->offset = offset;
  f->length = 10;
  return f;
}
FramePtr del(const std::string& key) { return std::make_shared<Frame>(Frame::deletion(Key(key))); }

// The listener is attached before each test and records events in the order they arrive. Tests
// that care only about a later step clear the list first or insert with false, which sends no
// event.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.notifier().listen([this](const BoxEvent& e) { events.push_back(e); });
  }
  // An absent key gives nullopt, which is different from a present key whose Value is null.
  std::optional<Value> valueOf(const std::string& key) {
    const Frame* f = store.get(Key(key));
    return f ? std::optional<Value>(f->value) : std::nullopt;
  }
  Keystore store{std::make_shared<ChangeNotifier>(), 42};
  std::vector<BoxEvent> events;
};

TEST_F(KeystoreTest, InsertCountsSupersededFramesAndNotifies) {
  // insert returns the frame it displaced, or null when the key was not there.
  EXPECT_EQ(store.insert(put("a", 1), false), nullptr);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(store.deletedEntries(), 0);
  EXPECT_NE(store.insert(put("a", 2)), nullptr);
  EXPECT_EQ(store.deletedEntries(), 1);
  EXPECT_EQ(store.insert(del("missing")), nullptr);  // nothing removed: no event, no count
  // Deleting a live key returns the removed frame and raises the count just as replacing it does,
  // here from 1 to 2.
  EXPECT_NE(store.insert(del("a")), nullptr);
  EXPECT_EQ(store.deletedEntries(), 2);
  // The very first insert is missing because it was silent. A deletion is reported as its key with
  // no value.
  EXPECT_EQ(events, (std::vector<BoxEvent>{{Key(std::string("a")), Value(2)},
                                           {Key(std::string("a")), std::nullopt}}));
  // A null value is a live entry, not a deletion.
  store.insert(put("n", Value()));
  ASSERT_TRUE(valueOf("n"));
  EXPECT_TRUE(valueOf("n")->isNull());
}

TEST_F(KeystoreTest, WriteThatChangesNothingIsNoTransaction) {
  EXPECT_FALSE(store.beginTransaction({}));
  // False means that nothing was queued, so there is nothing to commit or cancel afterwards.
  // Deleting an absent key counts as no change.
  EXPECT_FALSE(store.beginTransaction({del("absent")}));
  EXPECT_EQ(store.pendingTransactions(), 0u);
  EXPECT_TRUE(store.beginTransaction({put("a", 1)}));
  EXPECT_EQ(store.pendingTransactions(), 1u);
  store.commitTransaction();
  EXPECT_EQ(store.pendingTransactions(), 0u);
}

TEST_F(KeystoreTest, CancelRestoresWhatTheWriteDisplaced) {
  store.insert(put("a", "old", 0), false);
  ASSERT_TRUE(store.beginTransaction({put("a", "new"), put("b", "fresh")}));
  EXPECT_EQ(valueOf("a"), Value("new"));  // visible at once
  // Drops the events of the write itself, so that the comparison below sees only what canceling
  // reports.
  events.clear();
  store.cancelTransaction();
  EXPECT_EQ(valueOf("a"), Value("old"));
  EXPECT_FALSE(valueOf("b"));
  EXPECT_EQ(store.length(), 1u);
  // Canceling reports its effect like a normal change: the restored key with its old value, the
  // added key as deleted.
  EXPECT_EQ(events, (std::vector<BoxEvent>{{Key(std::string("a")), Value("old")},
                                           {Key(std::string("b")), std::nullopt}}));
}

TEST_F(KeystoreTest, CancelLeavesNewerPendingWritesInPlace) {
  // One row per history of the key "k". `expected` is what a look-up must give once both writes
  // are settled, nullopt when the key has to be gone.
  struct Case {
    const char* name;
    bool existing;       // "k" has a stored frame before both writes
    bool firstDeletes;   // the first write deletes "k" instead of putting it
    bool secondFails;    // after the first is canceled, the second fails too
    std::optional<Value> expected;
  };
  const std::vector<Case> cases = {
      {"put over a value, second succeeds", true, false, false, Value("second")},
      {"put over a value, both fail", true, false, true, Value("stored")},
      {"new key, second succeeds", false, false, false, Value("second")},
      {"new key, both fail", false, false, true, std::nullopt},
      {"delete, then put; second succeeds", true, true, false, Value("second")},
      {"delete, then put; both fail", true, true, true, Value("stored")},
  };
  for (const auto& c : cases) {
    Keystore ks(std::make_shared<ChangeNotifier>(), 1);
    if (c.existing) ks.insert(put("k", "stored", 0), false);
    ASSERT_TRUE(ks.beginTransaction({c.firstDeletes ? del("k") : put("k", "first")})) << c.name;
    ASSERT_TRUE(ks.beginTransaction({put("k", "second")})) << c.name;
    // The older write is canceled while "second" lies on top of it, so "second" has to stay
    // visible. What it would fall back to changes, though: from the canceled write to whatever was
    // there before that.
    ks.cancelTransaction();  // the first write's append failed
    if (c.secondFails) {
      // Must not bring back "first", whose write has already failed. With a stored frame the key
      // returns to "stored"; without one it disappears.
      ks.cancelTransaction();
    } else {
      ks.commitTransaction();
    }
    const Frame* f = ks.get(Key(std::string("k")));
    EXPECT_EQ(f ? std::optional<Value>(f->value) : std::nullopt, c.expected) << c.name;
    EXPECT_EQ(ks.pendingTransactions(), 0u);
  }
}

TEST_F(KeystoreTest, AKeyTwiceInOneWriteRestoresTheStoredFrame) {
  store.insert(put("a", "stored", 0), false);
  // "y" displaces "x", which belongs to the same write. Canceling must go past it to the frame
  // from before the write.
  ASSERT_TRUE(store.beginTransaction({put("a", "x"), put("a", "y")}));
  EXPECT_EQ(valueOf("a"), Value("y"));
  store.cancelTransaction();
  EXPECT_EQ(valueOf("a"), Value("stored"));

  // The same with no stored frame: neither "x" nor "y" may remain.
  ASSERT_TRUE(store.beginTransaction({put("n", "x"), put("n", "y")}));
  store.cancelTransaction();
  EXPECT_FALSE(valueOf("n"));
}

// A write that a listener begins while a single frame goes in stays pending and is the older of
// the two: the next commit is its, and canceling then undoes the outer frame only.
TEST_F(KeystoreTest, AWriteBegunByAListenerIsOlderThanTheFrameThatNotifiedIt) {
  store.insert(put("k", "stored", 0), false);
  bool nested = false;
  store.notifier().listen([&](const BoxEvent& e) {
    // The key check skips the event of the inner write, which is about "other". The flag skips
    // later events for "k", such as the one that canceling the outer write sends; without it that
    // event would begin another write.
    if (nested || e.key != Key(std::string("k"))) return;
    nested = true;
    ASSERT_TRUE(store.beginTransaction({put("other", "inner")}));
  });
  ASSERT_TRUE(store.beginTransaction({put("k", "outer")}));
  // Shows that the listener really ran; the checks below mean nothing if it did not.
  ASSERT_TRUE(nested);
  EXPECT_EQ(store.pendingTransactions(), 2u);
  // The stored frame that the outer write displaced stays for a compaction.
  EXPECT_EQ(store.framesForCompaction().size(), 3u);
  store.commitTransaction();  // the inner write's append succeeded
  store.cancelTransaction();  // the outer one's failed
  EXPECT_EQ(valueOf("k"), Value("stored"));
  EXPECT_EQ(valueOf("other"), Value("inner"));
  EXPECT_EQ(store.pendingTransactions(), 0u);
}

// While a write is pending, canceling it can bring the displaced frame back, so a compaction must
// still carry that frame along. After the commit it is no longer needed.
TEST_F(KeystoreTest, CompactionKeepsFramesThatPendingWritesDisplaced) {
  auto stored = put("a", "stored", 100);
  store.insert(stored, false);
  store.insert(put("b", "other", 200), false);
  ASSERT_TRUE(store.beginTransaction({put("a", "pending")}));
  const auto frames = store.framesForCompaction();
  // The pending frame for "a", the frame for "b" and the stored frame that "a" had before.
  EXPECT_EQ(frames.size(), 3u);
  // This compares pointers: the very frame object that was inserted has to be in the list, not an
  // equal copy.
  EXPECT_NE(std::find(frames.begin(), frames.end(), stored), frames.end());
  store.commitTransaction();
  EXPECT_EQ(store.framesForCompaction().size(), 2u);
}

TEST_F(KeystoreTest, ClearEmptiesAndReportsEveryKey) {
  for (const char* k : {"c", "a", "b"}) store.insert(put(k, 1), false);
  // Replacing "a" makes the count of deleted entries nonzero, so the check for 0 after clear
  // proves a reset. It also shows that clear returns the number of keys, 3, not of the 4 frames
  // inserted.
  store.insert(put("a", 2), false);
  events.clear();
  EXPECT_EQ(store.clear(), 3u);
  EXPECT_EQ(store.length(), 0u);
  EXPECT_EQ(store.deletedEntries(), 0);
  // Stops the test here if the number is wrong, since the lines below index into the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].key, Key(std::string("a")));  // key order
  EXPECT_EQ(events[2].key, Key(std::string("c")));
}

// Both limits have to be exceeded, not just reached. 75 of 500 is more than sixty but exactly 15%,
// so it does not compact, while 76 of 500 is 15.2% and does. 60 deleted against 10 entries is far
// over the share but not over sixty. With no entries at all, the count alone decides.
TEST(CompactionStrategy, ThresholdIsSixtyFramesAndFifteenPercent) {
  struct Case {
    int64_t entries, deleted;
    bool compacts;
  };
  for (const auto& c : std::vector<Case>{{400, 60, false},
                                         {400, 61, true},
                                         {500, 75, false},
                                         {500, 76, true},
                                         {10, 60, false},
                                         {0, 61, true},
                                         {0, 60, false}}) {
    EXPECT_EQ(defaultCompactionStrategy(c.entries, c.deleted), c.compacts)
        << c.entries << "/" << c.deleted;
  }
}

TEST(FrameText, NamesItsFields) {
  auto f = Frame::live(Key(std::string("k")), Value(3));
  f.length = 20;
  f.offset = 7;
  EXPECT_EQ(f.toString(), "Frame(key: k, value: 3, length: 20, offset: 7)");
  auto d = Frame::deletion(Key(int64_t{5}));
  // A deletion prints neither value nor offset, and a length that was not set prints as null.
  EXPECT_EQ(d.toString(), "Frame.deleted(key: 5, length: null)");
  // Equality leaves the offset out.
  auto g = f;
  g.offset = 99;
  EXPECT_EQ(f, g);
  // Length does count: 21 against 20 makes the frames unequal.
  g.length = 21;
  EXPECT_FALSE(f == g);
}

}  // namespace
}  // namespace varnel::kest
