#pragma once
// The memory of one box's index: its frames and skip-list nodes, carved from large chunks
// instead of one heap allocation each. A box read from a file of a million frames would
// otherwise make two million small allocations, whose cost (and, on a fresh heap, one page
// fault per 4 KiB touched) dominated the open.
//
// Blocks come in size classes of 8 bytes up to kMaxBlock; larger requests go to the heap.
// Chunks start small (a box of a few keys keeps a few KiB) and double up to 2 MiB; chunks of
// that size are aligned and asked of the kernel as transparent huge pages where it offers them,
// so a large box faults in 2 MiB at a time.
//
// Reuse rule: a freed block goes on its class's free list and the next allocation of that class
// takes it, so overwriting or deleting keys never grows the arena beyond the most blocks that
// were live at one time (live frames, the frames pending writes displaced, and their nodes).
// Chunks that hold no live block at all are returned to the system by releaseEmptyChunks(),
// which the box calls when it compacts or is cleared.
//
// Single-threaded, like the index it serves. The arena lives as long as its owner or its last
// block, whichever is later: a frame that outlives its box still frees into a valid arena.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace varnel::kest {

class BlockArena {
 public:
  static constexpr size_t kGrain = 8;
  static constexpr size_t kMaxBlock = 1024;
  static constexpr size_t kFirstChunk = size_t{16} << 10;
  static constexpr size_t kLargeChunk = size_t{2} << 20;

  // The owner's handle: dropping it frees the arena once its last block is gone.
  static std::shared_ptr<BlockArena> create();

  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  void* allocate(size_t bytes);
  void deallocate(void* block, size_t bytes) noexcept;

  // Unmaps every chunk none of whose blocks is live; returns the bytes given back.
  size_t releaseEmptyChunks();

  // Bytes of the chunks held, and bytes of the blocks now handed out.
  size_t reservedBytes() const { return m_reserved; }
  size_t liveBytes() const { return m_liveBytes; }
  size_t chunkCount() const { return m_chunks.size(); }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct Chunk {
    uint8_t* begin;
    size_t size;
    size_t used;  // bytes carved from it; kept up to date once a newer chunk is started
    bool mapped;  // from mmap (else from the heap)
  };
  static constexpr size_t kClasses = kMaxBlock / kGrain;

  BlockArena() = default;
  ~BlockArena();
  static void ownerGone(BlockArena* arena);
  void* carve(size_t bytes);
  void newChunk(size_t atLeast);
  static void freeChunk(const Chunk& chunk);

  FreeBlock* m_free[kClasses] = {};
  std::vector<Chunk> m_chunks;
  uint8_t* m_bump = nullptr;  // the next unused byte of the newest chunk
  uint8_t* m_bumpEnd = nullptr;
  size_t m_nextChunk = kFirstChunk;
  size_t m_reserved = 0;
  size_t m_liveBytes = 0;
  size_t m_liveBlocks = 0;
  bool m_ownerGone = false;
};

// A zero-filled array of `count` words. Large arrays are mapped fresh (the kernel zeroes them,
// and backs them with huge pages where it can), smaller ones come from the heap.
class ZeroedWords {
 public:
  ZeroedWords() = default;
  explicit ZeroedWords(size_t count);
  ~ZeroedWords() { reset(); }
  ZeroedWords(const ZeroedWords&) = delete;
  ZeroedWords& operator=(const ZeroedWords&) = delete;
  ZeroedWords(ZeroedWords&& other) noexcept { *this = std::move(other); }
  ZeroedWords& operator=(ZeroedWords&& other) noexcept;

  uintptr_t* get() const { return m_words; }
  explicit operator bool() const { return m_words != nullptr; }
  uintptr_t& operator[](size_t i) const { return m_words[i]; }
  void reset();

 private:
  uintptr_t* m_words = nullptr;
  size_t m_bytes = 0;
  bool m_mapped = false;
};

// A standard allocator over a BlockArena, for std::allocate_shared. Copies share the arena.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= BlockArena::kGrain, "blocks are aligned to 8 bytes");
  explicit ArenaAllocator(BlockArena* arena) noexcept : m_arena(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : m_arena(other.arena()) {}

  T* allocate(size_t n) { return static_cast<T*>(m_arena->allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { m_arena->deallocate(p, n * sizeof(T)); }
  BlockArena* arena() const noexcept { return m_arena; }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return m_arena == other.arena();
  }

 private:
  BlockArena* m_arena;
};

}  // namespace varnel::kest
