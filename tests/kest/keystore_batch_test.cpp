#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/keystore.h"

namespace varnel::kest {
namespace {

FramePtr live(const std::string& key, const std::string& value) {
  return std::make_shared<Frame>(Frame::live(Key(key), Value(value)));
}

std::optional<Value> valueOf(const Keystore& store, const std::string& key) {
  const Frame* f = store.get(Key(key));
  return f ? std::optional<Value>(f->value) : std::nullopt;
}

// A write of many frames (looked up through a set rather than a scan) undoes exactly like a
// small one: a key met twice gets back the frame that was stored before the write, keys the
// write added go, and a key it deleted comes back.
TEST(KeystoreBatch, ALargeWriteWithRepeatedKeysIsUndoneToTheStoredFrames) {
  for (const int size : {3, 17, 500}) {
    SCOPED_TRACE(size);
    Keystore store(std::make_shared<ChangeNotifier>(), 7);
    store.insert(live("stored", "old"), false);
    store.insert(live("gone", "kept"), false);
    std::vector<FramePtr> frames;
    frames.push_back(live("stored", "first"));
    for (int k = 0; k < size; ++k) frames.push_back(live("new" + std::to_string(k), "n"));
    frames.push_back(std::make_shared<Frame>(Frame::deletion(Key(std::string("gone")))));
    frames.push_back(live("stored", "second"));
    frames.push_back(live("new0", "again"));
    ASSERT_TRUE(store.beginTransaction(frames));
    EXPECT_EQ(valueOf(store, "stored"), Value("second"));
    EXPECT_EQ(valueOf(store, "new0"), Value("again"));
    EXPECT_FALSE(valueOf(store, "gone"));
    store.cancelTransaction();
    EXPECT_EQ(valueOf(store, "stored"), Value("old"));
    EXPECT_EQ(valueOf(store, "gone"), Value("kept"));
    EXPECT_EQ(store.length(), 2u);
    EXPECT_EQ(store.pendingTransactions(), 0u);
  }
}

}  // namespace
}  // namespace varnel::kest
