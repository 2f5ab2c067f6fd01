/*
 * Serves small blocks from large chunks and takes them back on free lists by size. allocate()
 * reuses a freed block of the class, else cuts from the newest chunk, starting another when the
 * space left is too small. deallocate() has to get the same size, from which it finds the class
 * again. The count of live blocks decides whether the owner or the last block deletes the arena.
 * Chunks of 2 MiB pass through a cache shared by all arenas.
 */
#include "kest/block_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace varnel::kest {
namespace {

// Anonymous memory aligned to 2 MiB and advised for huge pages; null when mapping fails.
uint8_t* mapAligned(size_t size) {
  constexpr size_t kAlign = BlockArena::kLargeChunk;
  // Maps 2 MiB extra so that an aligned range lies inside, then cuts off both ends; `size` has to
  // be a multiple of the page size. A start 1 MiB past a boundary gives a lead and a tail of 1 MiB
  // each.
  void* raw =
      mmap(nullptr, size + kAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(raw);
  const auto address = reinterpret_cast<uintptr_t>(base);
  const size_t lead = (kAlign - address % kAlign) % kAlign;
  if (lead) munmap(base, lead);
  const size_t tail = kAlign - lead;
  if (tail) munmap(base + lead + size, tail);
#ifdef MADV_HUGEPAGE
  madvise(base + lead, size, MADV_HUGEPAGE);  // advice only: the memory works without it
#endif
  return base + lead;
}

// Large chunks given back by closed or compacted boxes, kept (up to kCachedChunks of them) for
// the next box that grows: their pages are already there, and faulting in fresh ones costs a
// reopen more than reading its file does.
class ChunkCache {
 public:
  static constexpr size_t kCachedChunks = 16;  // 32 MiB

  static ChunkCache& instance() {
    static ChunkCache* cache = new ChunkCache();  // never destroyed: boxes may close at exit
    return *cache;
  }
  // The chunk still holds its old bytes; callers must not expect zeros.
  uint8_t* take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_chunks.empty()) return nullptr;
    uint8_t* chunk = m_chunks.back();
    m_chunks.pop_back();
    return chunk;
  }
  bool give(uint8_t* chunk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_chunks.size() >= kCachedChunks) return false;
    m_chunks.push_back(chunk);
    return true;
  }

 private:
  // With the room reserved, push_back in give() does not allocate, so handing back a chunk cannot
  // fail for lack of memory.
  ChunkCache() { m_chunks.reserve(kCachedChunks); }
  std::mutex m_mutex;
  std::vector<uint8_t*> m_chunks;
};

}  // namespace

ZeroedWords::ZeroedWords(size_t count) : m_bytes(count * sizeof(uintptr_t)) {
  if (m_bytes >= BlockArena::kLargeChunk) {
    // The rounded size is kept, as munmap needs it later: 2 MiB and 8 bytes become 4 MiB.
    m_bytes = (m_bytes + BlockArena::kLargeChunk - 1) / BlockArena::kLargeChunk *
              BlockArena::kLargeChunk;
    // Mapped directly and not taken from ChunkCache, whose chunks are not zeroed.
    auto* p = mapAligned(m_bytes);
    if (!p) throw std::bad_alloc();
    m_words = reinterpret_cast<uintptr_t*>(p);
    m_mapped = true;
  } else {
    // At least one word, so an array of zero words still tests true.
    m_words = new uintptr_t[std::max<size_t>(count, 1)];
    std::memset(m_words, 0, count * sizeof(uintptr_t));
  }
}

ZeroedWords& ZeroedWords::operator=(ZeroedWords&& other) noexcept {
  if (this != &other) {
    reset();
    // `other` is left empty, so its destructor frees nothing.
    m_words = std::exchange(other.m_words, nullptr);
    m_bytes = std::exchange(other.m_bytes, 0);
    m_mapped = std::exchange(other.m_mapped, false);
  }
  return *this;
}

void ZeroedWords::reset() {
  if (!m_words) return;
  if (m_mapped) {
    munmap(m_words, m_bytes);
  } else {
    delete[] m_words;
  }
  m_words = nullptr;
  m_bytes = 0;
  m_mapped = false;
}

std::shared_ptr<BlockArena> BlockArena::create() {
  return std::shared_ptr<BlockArena>(new BlockArena(), &BlockArena::ownerGone);
}

// The deleter of the owner's handle. While blocks are out the arena stays, and the last
// deallocate() deletes it.
void BlockArena::ownerGone(BlockArena* arena) {
  arena->m_ownerGone = true;
  if (arena->m_liveBlocks == 0) delete arena;
}

BlockArena::~BlockArena() {
  for (const Chunk& c : m_chunks) freeChunk(c);
}

void BlockArena::freeChunk(const Chunk& chunk) {
  if (chunk.mapped) {
    // The cache takes chunks of exactly 2 MiB; larger ones, and those it has no room for, are
    // unmapped.
    if (chunk.size == kLargeChunk && ChunkCache::instance().give(chunk.begin)) return;
    munmap(chunk.begin, chunk.size);
  } else {
    ::operator delete(chunk.begin);
  }
}

void BlockArena::newChunk(size_t atLeast) {
  size_t size = std::max(m_nextChunk, atLeast);
  Chunk chunk{nullptr, size, 0, false};
  if (size >= kLargeChunk) {
    size = (size + kLargeChunk - 1) / kLargeChunk * kLargeChunk;
    chunk.begin = size == kLargeChunk ? ChunkCache::instance().take() : nullptr;
    if (!chunk.begin) chunk.begin = mapAligned(size);
    if (!chunk.begin) throw std::bad_alloc();
    chunk.size = size;
    chunk.mapped = true;
  } else {
    chunk.begin = static_cast<uint8_t*>(::operator new(size));
  }
  // m_bump is still unchanged, so after a throw the arena goes on with its previous chunk.
  try {
    m_chunks.push_back(chunk);
  } catch (...) {
    freeChunk(chunk);
    throw;
  }
  m_reserved += chunk.size;
  if (m_chunks.size() > 1) {
    Chunk& previous = m_chunks[m_chunks.size() - 2];
    // m_bump still points into the previous chunk, so this is the last moment to note how much was
    // cut from it. releaseEmptyChunks() relies on that number.
    previous.used = static_cast<size_t>(m_bump - previous.begin);
  }
  m_bump = chunk.begin;
  m_bumpEnd = chunk.begin + chunk.size;
  if (m_nextChunk < kLargeChunk) m_nextChunk *= 2;
}

void* BlockArena::carve(size_t bytes) {
  // Before the first chunk both pointers are null and their difference is 0, so the first request
  // starts one.
  if (static_cast<size_t>(m_bumpEnd - m_bump) < bytes) newChunk(bytes);
  void* block = m_bump;
  m_bump += bytes;
  return block;
}

void* BlockArena::allocate(size_t bytes) {
  // 20 bytes round up to 24 and use class 2; 0 bytes count as 8.
  const size_t rounded = (std::max<size_t>(bytes, 1) + kGrain - 1) / kGrain * kGrain;
  void* block;
  if (rounded > kMaxBlock) {
    block = ::operator new(bytes);
  } else if (FreeBlock*& head = m_free[rounded / kGrain - 1]) {
    block = head;
    head = head->next;
  } else {
    block = carve(rounded);
  }
  // Counted after the steps that can throw, and for heap blocks too.
  ++m_liveBlocks;
  m_liveBytes += rounded;
  return block;
}

void BlockArena::deallocate(void* block, size_t bytes) noexcept {
  if (!block) return;
  const size_t rounded = (std::max<size_t>(bytes, 1) + kGrain - 1) / kGrain * kGrain;
  if (rounded > kMaxBlock) {
    ::operator delete(block);
  } else {
    // The link is stored in the freed block itself, so the lists need no memory of their own.
    auto* f = static_cast<FreeBlock*>(block);
    FreeBlock*& head = m_free[rounded / kGrain - 1];
    f->next = head;
    head = f;
  }
  m_liveBytes -= rounded;
  // Has to come last: no member may be touched after the delete.
  if (--m_liveBlocks == 0 && m_ownerGone) delete this;
}

size_t BlockArena::releaseEmptyChunks() {
  if (m_chunks.size() < 2) return 0;  // the newest chunk, still being carved, always stays
  // Chunk indices by address, to find the chunk of every free block.
  std::vector<size_t> order(m_chunks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return m_chunks[a].begin < m_chunks[b].begin; });
  auto chunkOf = [&](const void* block) -> size_t {
    const auto* p = static_cast<const uint8_t*>(block);
    // Finds the first chunk that starts past the block; the one before it holds the block.
    auto it = std::upper_bound(order.begin(), order.end(), p,
                               [&](const uint8_t* q, size_t c) { return q < m_chunks[c].begin; });
    return *(it - 1);
  };
  const size_t newest = m_chunks.size() - 1;
  std::vector<size_t> freeBytes(m_chunks.size(), 0);
  for (size_t k = 0; k < kClasses; ++k) {
    for (FreeBlock* f = m_free[k]; f; f = f->next) freeBytes[chunkOf(f)] += (k + 1) * kGrain;
  }
  // A chunk is empty when the blocks on the free lists add up to all it ever handed out.
  std::vector<bool> empty(m_chunks.size(), false);
  bool any = false;
  for (size_t i = 0; i < newest; ++i) {
    empty[i] = freeBytes[i] == m_chunks[i].used;
    any = any || empty[i];
  }
  if (!any) return 0;
  for (size_t k = 0; k < kClasses; ++k) {
    // Unlinks before any chunk is freed, because the links lie inside the chunks.
    FreeBlock** link = &m_free[k];
    while (*link) {
      if (empty[chunkOf(*link)]) {
        *link = (*link)->next;
      } else {
        link = &(*link)->next;
      }
    }
  }
  size_t released = 0;
  std::vector<Chunk> kept;
  // Reserved ahead, so push_back cannot throw when some chunks are already freed.
  kept.reserve(m_chunks.size());
  for (size_t i = 0; i < m_chunks.size(); ++i) {
    if (empty[i]) {
      released += m_chunks[i].size;
      freeChunk(m_chunks[i]);
    } else {
      // The order is kept, so the chunk m_bump points into stays last.
      kept.push_back(m_chunks[i]);
    }
  }
  m_chunks = std::move(kept);
  m_reserved -= released;
  return released;
}

}  // namespace varnel::kest
