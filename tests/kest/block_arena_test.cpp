#include "kest/block_arena.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kest/box.h"
#include "kest/file_io.h"
#include "kest/kest.h"
#include "kest/storage_backend.h"
#include "kest_test_util.h"

namespace varnel::kest {
namespace {

TEST(BlockArena, FreedBlocksAreReusedByTheirSizeClassAndLargeOnesUseTheHeap) {
  auto arena = BlockArena::create();
  void* a = arena->allocate(136);
  void* b = arena->allocate(40);
  EXPECT_EQ(arena->liveBytes(), 176u);
  arena->deallocate(a, 136);
  void* again = arena->allocate(131);
  EXPECT_EQ(again, a);  // same 8-byte class
  void* c = arena->allocate(136);
  EXPECT_NE(c, a);
  const size_t reserved = arena->reservedBytes();
  void* big = arena->allocate(BlockArena::kMaxBlock + 1);
  EXPECT_EQ(arena->reservedBytes(), reserved);  // not carved from a chunk
  arena->deallocate(big, BlockArena::kMaxBlock + 1);
  EXPECT_EQ(arena->liveBytes(), 136u + 40u + 136u);
  for (void* p : {again, c}) arena->deallocate(p, 136);
  arena->deallocate(b, 40);
  EXPECT_EQ(arena->liveBytes(), 0u);
}

// Chunks none of whose blocks is live go back; a chunk with one live block stays, and so do
// its free blocks, which the next allocations take.
TEST(BlockArena, EmptyChunksAreReleasedAndTheRestKeepsWorking) {
  auto arena = BlockArena::create();
  std::vector<void*> blocks;
  while (arena->chunkCount() < 4) blocks.push_back(arena->allocate(64));
  const size_t before = arena->reservedBytes();
  void* survivor = blocks[blocks.size() / 3];  // in the middle chunk or so
  for (void* b : blocks) {
    if (b != survivor) arena->deallocate(b, 64);
  }
  const size_t released = arena->releaseEmptyChunks();
  EXPECT_GT(released, 0u);
  EXPECT_EQ(arena->reservedBytes(), before - released);
  EXPECT_LT(arena->chunkCount(), 4u);
  EXPECT_GE(arena->chunkCount(), 2u);  // the survivor's chunk and the newest one
  EXPECT_EQ(arena->liveBytes(), 64u);
  // Every block handed out now lies in a chunk still held: writing them all is safe (ASan).
  std::set<void*> again;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto* p = static_cast<uint64_t*>(arena->allocate(64));
    for (int w = 0; w < 8; ++w) p[w] = i;
    EXPECT_TRUE(again.insert(p).second);
    EXPECT_NE(static_cast<void*>(p), survivor);
  }
  EXPECT_EQ(arena->releaseEmptyChunks(), 0u);
  for (void* p : again) arena->deallocate(p, 64);
  arena->deallocate(survivor, 64);
  EXPECT_EQ(arena->liveBytes(), 0u);
}

TEST(BlockArena, BlocksOutliveTheirOwnersHandle) {
  auto arena = BlockArena::create();
  BlockArena* raw = arena.get();
  auto* p = static_cast<uint64_t*>(raw->allocate(32));
  arena.reset();  // the owner goes; the block keeps the arena
  p[0] = 7;
  EXPECT_EQ(p[0], 7u);
  raw->deallocate(p, 32);  // the last block frees the arena (ASan checks the rest)
}

class BoxArena : public ::testing::Test {
 protected:
  void SetUp() override { engine.init(dir.path()); }

  // A box that never compacts unless asked to.
  std::shared_ptr<BoxImpl<std::string>> openWithoutCompaction(const std::string& name) {
    BackendManager manager{FileIo::standard()};
    auto backend = manager.open(name, dir.path(), false, nullptr);
    auto box = std::make_shared<BoxImpl<std::string>>(
        engine, name, backend, [](int64_t, int64_t) { return false; });
    box->initialize();
    return box;
  }

  test::TempDir dir;
  KestImpl engine;
};

// Overwriting the same keys again and again, with no compaction in between, makes the file
// grow and not the memory: each displaced frame's blocks are taken by the next frame.
TEST_F(BoxArena, OverwritingTheSameKeysKeepsTheArenaBounded) {
  auto box = openWithoutCompaction("overwrites");
  const std::string value(200, 'v');
  for (int k = 0; k < 50; ++k) box->put(Key(int64_t{k}), value);
  const size_t reserved = box->keystore().arena().reservedBytes();
  const size_t live = box->keystore().arena().liveBytes();
  for (int round = 0; round < 400; ++round) {
    for (int k = 0; k < 50; ++k) box->put(Key(int64_t{k}), value + std::to_string(round));
  }
  EXPECT_EQ(box->keystore().deletedEntries(), 400 * 50);
  EXPECT_EQ(box->keystore().arena().reservedBytes(), reserved);
  // The nodes stay; only their frames were replaced, block for block.
  EXPECT_EQ(box->keystore().arena().liveBytes(), live);
  EXPECT_EQ(*box->get(Key(int64_t{49})), value + "399");
  box->close();
}

// After most keys are deleted, the compaction that rewrites the file also gives the arena's
// emptied chunks back; the box reads and writes as before, and reopens with the same content.
TEST_F(BoxArena, CompactionGivesEmptiedChunksBack) {
  auto box = engine.openBox<std::string>("shrinks", nullptr, false);
  const std::string value(200, 'x');
  std::vector<std::pair<Key, std::string>> entries;
  for (int k = 0; k < 60'000; ++k) entries.emplace_back(Key(int64_t{k}), value);
  box->putAll(entries);
  const size_t full = box->keystore().arena().reservedBytes();
  ASSERT_GE(full, 3 * BlockArena::kLargeChunk);
  std::vector<Key> doomed;
  for (int k = 10; k < 60'000; ++k) doomed.emplace_back(int64_t{k});
  box->deleteAll(doomed);  // the default strategy compacts after this
  EXPECT_EQ(box->keystore().deletedEntries(), 0);
  EXPECT_LT(box->keystore().arena().reservedBytes(), full / 2);
  box->put(Key(int64_t{100'000}), "back");
  EXPECT_EQ(box->keys().size(), 11u);
  EXPECT_EQ(*box->get(Key(int64_t{9})), value);
  box->close();
  box = engine.openBox<std::string>("shrinks", nullptr, false);
  EXPECT_EQ(box->keys().size(), 11u);
  EXPECT_EQ(*box->get(Key(int64_t{100'000})), "back");
  EXPECT_EQ(*box->get(Key(int64_t{0})), value);
  box->close();
}

// A frame the index no longer holds may still be held elsewhere when its box goes.
TEST_F(BoxArena, AFrameHeldPastItsBoxStaysReadable) {
  FramePtr kept;
  {
    auto box = openWithoutCompaction("held");
    box->put(Key(std::string("a")), "alpha");
    kept = *box->keystore().frames().begin();
    box->close();
  }
  EXPECT_EQ(kept->value, Value("alpha"));
  kept.reset();
}

}  // namespace
}  // namespace varnel::kest
