#pragma once
// The key index of a box: the latest frame of every key, in key order, with the key
// transactions that let a failed write be undone.
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kest/block_arena.h"
#include "kest/frame.h"
#include "kest/skip_list.h"
#include "kest/value.h"

namespace varnel::kest {

struct BoxEvent {
  Key key;
  std::optional<Value> value;  // none for a removal
  bool operator==(const BoxEvent& other) const { return key == other.key && value == other.value; }
};

// The change stream of a box. Events reach the listeners at once; with no listener they are
// dropped.
class ChangeNotifier {
 public:
  using Listener = std::function<void(const BoxEvent&)>;
  int listen(Listener listener);
  void cancel(int id);
  void notify(const BoxEvent& event);
  void close();
  bool isClosed() const { return m_closed; }
  // Whether an event would reach anyone; with nobody listening it need not be built.
  bool hasListeners() const { return !m_closed && !m_listeners.empty(); }

 private:
  std::map<int, Listener> m_listeners;
  int m_nextId = 1;
  bool m_closed = false;
};

struct KeyComparator {
  int operator()(const Key& a, const Key& b) const { return defaultKeyComparator(a, b); }
};

// One write whose append has not finished: the frames it gives a value to their keys (the key
// is read out of the frame, which the transaction keeps), and the frames it displaced (to be put
// back if the append fails).
struct KeyTransaction {
  std::vector<FramePtr> added;
  std::map<Key, FramePtr> deleted;
  bool mentions(const Key& key) const;
  bool adds(const Key& key) const;
};

// The look-up table's hash of a key, inline: a box's keys are mostly short strings sharing long
// prefixes ("msg:000123"), and the general string hash, called through the variant for every
// key read at open, was a visible part of the open. Every 8-byte word of the text is multiplied
// by an odd constant and folded into a 64-bit state by steps that are each one-to-one, so keys
// of one length that differ in one word never meet there; the state is mixed once at the end.
// The length goes in too, so that "a" and "a\0" differ.
struct KeyIndexHash {
  static uint64_t load64(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  uint32_t operator()(const Key& key) const {
    if (const auto* i = std::get_if<int64_t>(&key)) {
      return static_cast<uint32_t>(mixHashBits(static_cast<uint64_t>(*i)));
    }
    const std::string& s = *std::get_if<std::string>(&key);
    const char* p = s.data();
    size_t n = s.size();
    constexpr uint64_t kA = 0x9E3779B97F4A7C15ULL, kB = 0xC2B2AE3D27D4EB4FULL;
    uint64_t h = (uint64_t{n} + 1) * kB;
    for (; n > 16; n -= 16, p += 16) {
      h = rotl(h ^ (load64(p) * kA), 27) * 5 + (load64(p + 8) * kB);
    }
    // The last 1 to 16 bytes as two words that may overlap; shorter texts byte by byte.
    uint64_t a = 0, b = 0;
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      a = lo;
      b = hi;
    } else if (n > 0) {
      a = uint64_t{static_cast<uint8_t>(p[0])} << 16 |
          uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8 | static_cast<uint8_t>(p[n - 1]);
    }
    h ^= (a * kA) ^ rotl(b * kB, 31);
    return static_cast<uint32_t>(mixHashBits(h));
  }
};

// The index reads a key out of its frame, so a key is held once, by the frame.
struct FrameKey {
  const Key& operator()(const FramePtr& frame) const { return frame->key; }
};

class Keystore {
 public:
  using Index = IndexableSkipList<Key, FramePtr, KeyComparator, FrameKey, KeyIndexHash>;

  explicit Keystore(std::shared_ptr<ChangeNotifier> notifier = std::make_shared<ChangeNotifier>(),
                    std::optional<uint32_t> seed = std::nullopt);

  // A frame in this index's arena (see BlockArena); any frame may be inserted, these cost no
  // heap allocation of their own.
  FramePtr makeFrame(Frame&& frame) {
    return std::allocate_shared<Frame>(ArenaAllocator<Frame>(m_arena.get()), std::move(frame));
  }
  // An empty frame (as Frame() makes it), built in place: a frame read from a file is read
  // straight into it.
  FramePtr makeFrame() { return std::allocate_shared<Frame>(ArenaAllocator<Frame>(m_arena.get())); }
  // The same as makeFrame(Frame::live(...)), built in place.
  FramePtr makeLiveFrame(Key&& key, Value&& value) {
    FramePtr f = std::allocate_shared<Frame>(ArenaAllocator<Frame>(m_arena.get()));
    f->key = std::move(key);
    f->value = std::move(value);
    return f;
  }
  // Gives the arena's wholly unused chunks back to the system: after a compaction or a clear,
  // when many frames have gone at once.
  size_t releaseUnusedMemory() { return m_arena->releaseEmptyChunks(); }
  const BlockArena& arena() const { return *m_arena; }

  // Applies a frame to the index and returns the frame it superseded or removed (counted as a
  // deleted entry).
  FramePtr insert(FramePtr frame, bool notify = true);

  // Applies a write's frames at once; false when it changes nothing (then no transaction is
  // kept).
  bool beginTransaction(std::span<const FramePtr> frames);
  bool beginTransaction(std::initializer_list<FramePtr> frames) {
    return beginTransaction(std::span<const FramePtr>(frames.begin(), frames.size()));
  }
  // The oldest pending write has been stored.
  void commitTransaction();
  // The oldest pending write failed: its effects are undone, as far as newer pending writes
  // have not replaced them.
  void cancelTransaction();

  const Frame* get(const Key& key) const;
  // See IndexableSkipList::prefetch.
  void prefetch(const Key& key) const { m_store.prefetch(key); }
  Index::KeyView getKeys() const { return m_store.keys(); }
  Index::ValueView frames() const { return m_store.values(); }
  size_t length() const { return m_store.length(); }
  int64_t deletedEntries() const { return m_deletedEntries; }
  void resetDeletedEntries() { m_deletedEntries = 0; }
  size_t pendingTransactions() const { return m_transactions.size() + (m_single ? 1 : 0); }

  // The frames a compaction has to keep: those of the index and those that pending writes
  // displaced, which return to the index if such a write fails.
  std::vector<FramePtr> framesForCompaction() const;

  // Frames read from the box file, in file order: the same as inserting each without change
  // events, later frames of a key replacing earlier ones. Into an empty index the keys go in
  // sorted, each at the list's end, instead of one search per key.
  void load(std::vector<FramePtr>&& frames);

  // Empties the index; returns the number of keys removed.
  size_t clear();
  void close() { m_notifier->close(); }
  ChangeNotifier& notifier() { return *m_notifier; }

 private:
  void notifyChange(const Key& key, const Value* value);  // null for a removal

  std::shared_ptr<ChangeNotifier> m_notifier;
  std::shared_ptr<BlockArena> m_arena;
  Index m_store;
  // A finished transaction's emptied lists, for the next write: a put then allocates none.
  void recycle(KeyTransaction&& done);

  // The oldest pending write when it is a single frame begun with no other write pending, as
  // nearly every put is: its frame and the frame it displaced, without a KeyTransaction. It
  // turns into one when it is canceled.
  struct PendingFrame {
    FramePtr added;      // null for a deletion
    FramePtr displaced;  // null when the key was absent
  };
  KeyTransaction fromSingle();

  std::deque<KeyTransaction> m_transactions;  // newer than m_single, oldest first
  KeyTransaction m_spare;
  PendingFrame m_singleFrames;
  bool m_single = false;
  int64_t m_deletedEntries = 0;
};

// Whether a box with `entries` keys and `deletedEntries` superseded frames should compact:
// more than 60 superseded frames and more than 15 % of the keys.
bool defaultCompactionStrategy(int64_t entries, int64_t deletedEntries);

}  // namespace varnel::kest
