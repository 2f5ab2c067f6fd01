#include "kest/keystore.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

namespace varnel::kest {

int ChangeNotifier::listen(Listener listener) {
  const int id = m_nextId++;
  m_listeners.emplace(id, std::move(listener));
  return id;
}

void ChangeNotifier::cancel(int id) { m_listeners.erase(id); }

void ChangeNotifier::notify(const BoxEvent& event) {
  if (m_closed) return;
  // A listener may cancel itself while the event is delivered.
  const auto snapshot = m_listeners;
  for (const auto& [id, listener] : snapshot) listener(event);
}

void ChangeNotifier::close() {
  m_closed = true;
  m_listeners.clear();
}

bool KeyTransaction::adds(const Key& key) const {
  return std::any_of(added.begin(), added.end(), [&](const FramePtr& f) { return f->key == key; });
}

bool KeyTransaction::mentions(const Key& key) const { return deleted.count(key) > 0 || adds(key); }

Keystore::Keystore(std::shared_ptr<ChangeNotifier> notifier, std::optional<uint32_t> seed)
    : m_notifier(std::move(notifier)),
      m_arena(BlockArena::create()),
      m_store(KeyComparator(), seed) {
  m_store.useArena(m_arena);
}

void Keystore::notifyChange(const Key& key, const Value* value) {
  if (!m_notifier->hasListeners()) return;  // dropped anyway: skip copying key and value
  m_notifier->notify(BoxEvent{key, value ? std::optional<Value>(*value) : std::nullopt});
}

FramePtr Keystore::insert(FramePtr frame, bool notify) {
  FramePtr displaced;
  // A value frame moves into the index, which keeps it alive for the notification below.
  const Frame* f = frame.get();
  if (f->deleted) {
    if (auto old = m_store.remove(f->key)) displaced = std::move(*old);
  } else {
    if (auto old = m_store.insert(std::move(frame))) displaced = std::move(*old);
  }
  if (displaced) ++m_deletedEntries;
  if (notify) {
    if (!f->deleted) {
      notifyChange(f->key, &f->value);
    } else if (displaced) {
      notifyChange(f->key, nullptr);
    }
  }
  return displaced;
}

namespace {

// A frame read at open, as the load sorts it: its key's place in the key order as far as one
// word tells it, and its place in the file.
struct LoadEntry {
  uint64_t word;
  uint32_t index;
  uint32_t hash;  // the index's hash of the key, taken while the key is in the cache
};

// Frames and keys are visited in key order, which is no order in memory: each is asked for a
// few steps ahead, the frame first and then, once it is there, its key's text.
constexpr size_t kAhead = 8;
void prefetchAhead(std::span<const LoadEntry> entries, size_t at,
                   const std::vector<FramePtr>& frames) {
  if (at + 2 * kAhead < entries.size())
    __builtin_prefetch(frames[entries[at + 2 * kAhead].index].get());
  if (at + kAhead < entries.size()) {
    if (const auto* text = std::get_if<std::string>(&frames[entries[at + kAhead].index]->key)) {
      __builtin_prefetch(text->data());
    }
  }
}

bool wordThenFileOrder(const LoadEntry& a, const LoadEntry& b) {
  return a.word != b.word ? a.word < b.word : a.index < b.index;
}

const std::string& textOf(const std::vector<FramePtr>& frames, const LoadEntry& e) {
  return *std::get_if<std::string>(&frames[e.index]->key);
}

// Sorts frames with text keys into key order, equal keys in file order. The keys of one box share
// long prefixes ("messenger/<user>/messages_v2/<chat>/"), so the run is sorted on the eight bytes
// after the prefix its keys share, a number each, and every group of equal numbers again past
// its own shared prefix: the comparisons touch no key, and each key is read once per level.
// `parentShared` is the shared prefix the run was sorted on before, if any; when a group's keys
// do not share eight bytes more (a key ended inside the word), they are sorted by comparison.
void sortTextRun(std::span<LoadEntry> run, const std::vector<FramePtr>& frames,
                 std::optional<size_t> parentShared) {
  if (run.size() < 2) return;
  const std::string& first = textOf(frames, run[0]);
  size_t shared = first.size();
  for (size_t k = 1; k < run.size(); ++k) {
    prefetchAhead(run, k, frames);
    shared = std::min(shared, commonPrefixLength(first, textOf(frames, run[k])));
  }
  if (parentShared && shared < *parentShared + 8) {
    std::sort(run.begin(), run.end(), [&](const LoadEntry& a, const LoadEntry& b) {
      const int c = compareTextKeys(textOf(frames, a), textOf(frames, b));
      return c != 0 ? c < 0 : a.index < b.index;
    });
    return;
  }
  for (size_t k = 0; k < run.size(); ++k) {
    prefetchAhead(run, k, frames);
    run[k].word = textKeyOrderWord(textOf(frames, run[k]), shared);
  }
  std::sort(run.begin(), run.end(), wordThenFileOrder);
  for (size_t k = 0; k < run.size();) {
    size_t end = k + 1;
    while (end < run.size() && run[end].word == run[k].word) ++end;
    if (end - k > 1) sortTextRun(run.subspan(k, end - k), frames, shared);
    k = end;
  }
}

}  // namespace

void Keystore::load(std::vector<FramePtr>&& frames) {
  if (m_store.length() > 0) {
    for (FramePtr& f : frames) insert(std::move(f), false);
    return;
  }
  // Into key order, then each key's frames applied at once, the keys taken in order: every
  // node goes in at the list's end, with no search. Integer keys come first, as in the key
  // order.
  std::vector<LoadEntry> order(frames.size());
  size_t integers = 0;
  for (const FramePtr& f : frames) integers += std::holds_alternative<int64_t>(f->key) ? 1 : 0;
  size_t nextInteger = 0, nextText = integers;
  for (size_t k = 0; k < frames.size(); ++k) {
    const Key& key = frames[k]->key;
    const uint32_t hash = Index::hashOf(key);
    if (const auto* i = std::get_if<int64_t>(&key)) {
      // Shifted to order as unsigned numbers do.
      order[nextInteger++] = {static_cast<uint64_t>(*i) ^ (uint64_t{1} << 63),
                              static_cast<uint32_t>(k), hash};
    } else {
      order[nextText++] = {0, static_cast<uint32_t>(k), hash};
    }
  }
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(integers),
            wordThenFileOrder);
  sortTextRun(std::span<LoadEntry>(order).subspan(integers), frames, std::nullopt);

  m_store.beginLoad(order.size());
  try {
    for (size_t k = 0; k < order.size();) {
      prefetchAhead(order, k, frames);
      // The frames of one key, oldest first: each one after a value frame displaced it.
      size_t end = k + 1;
      const Key& key = frames[order[k].index]->key;
      while (end < order.size() && order[end].word == order[k].word &&
             frames[order[end].index]->key == key) {
        ++end;
      }
      for (size_t j = k + 1; j < end; ++j) {
        if (!frames[order[j - 1].index]->deleted) ++m_deletedEntries;
      }
      FramePtr& last = frames[order[end - 1].index];
      if (!last->deleted) m_store.insert(std::move(last), order[end - 1].hash);
      k = end;
    }
  } catch (...) {
    m_store.endLoad();
    throw;
  }
  m_store.endLoad();
}

bool Keystore::beginTransaction(std::span<const FramePtr> frames) {
  if (frames.size() == 1 && !m_single && m_transactions.empty()) {
    const FramePtr& frame = frames.front();
    FramePtr displaced = insert(frame);
    if (frame->deleted && !displaced) return false;
    PendingFrame pending{frame->deleted ? nullptr : frame, std::move(displaced)};
    if (!m_single && m_transactions.empty()) {
      m_singleFrames = std::move(pending);
      m_single = true;
      return true;
    }
    // A listener began a write of its own meanwhile, which stays pending: that one is older.
    KeyTransaction t;
    if (pending.added) t.added.push_back(std::move(pending.added));
    if (pending.displaced) t.deleted.emplace(frame->key, std::move(pending.displaced));
    m_transactions.push_back(std::move(t));
    return true;
  }
  KeyTransaction t = std::move(m_spare);
  // A batch of many frames looks its keys up in a set, not by scanning `added` per frame.
  const bool large = frames.size() > 16;
  std::unordered_set<Key, KeyHash> addedKeys;
  if (large) addedKeys.reserve(frames.size());
  for (const auto& frame : frames) {
    // A key met twice in one write keeps what it displaced first: that is the stored frame.
    const bool added = large ? addedKeys.count(frame->key) > 0 : t.adds(frame->key);
    const bool seen = added || (!t.deleted.empty() && t.deleted.count(frame->key) > 0);
    if (!frame->deleted && !added) {
      t.added.push_back(frame);
      if (large) addedKeys.insert(frame->key);
    }
    FramePtr displaced = insert(frame);
    if (displaced && !seen) t.deleted.emplace(frame->key, std::move(displaced));
  }
  if (t.added.empty() && t.deleted.empty()) {
    recycle(std::move(t));
    return false;
  }
  m_transactions.push_back(std::move(t));
  return true;
}

void Keystore::recycle(KeyTransaction&& done) {
  // Only a list of a usual size is kept: one large batch does not stay resident.
  constexpr size_t kKept = 64;
  done.added.clear();
  done.deleted.clear();
  if (done.added.capacity() <= kKept && done.added.capacity() >= m_spare.added.capacity()) {
    m_spare = std::move(done);
  }
}

KeyTransaction Keystore::fromSingle() {
  KeyTransaction t;
  const Key& key = m_singleFrames.added ? m_singleFrames.added->key : m_singleFrames.displaced->key;
  if (m_singleFrames.displaced) t.deleted.emplace(key, std::move(m_singleFrames.displaced));
  if (m_singleFrames.added) t.added.push_back(std::move(m_singleFrames.added));
  m_singleFrames = {};
  m_single = false;
  return t;
}

void Keystore::commitTransaction() {
  if (m_single) {
    m_single = false;
    m_singleFrames = {};
    return;
  }
  if (m_transactions.empty()) return;
  recycle(std::move(m_transactions.front()));
  m_transactions.pop_front();
}

void Keystore::cancelTransaction() {
  if (m_single) m_transactions.push_front(fromSingle());
  if (m_transactions.empty()) return;
  KeyTransaction canceled = std::move(m_transactions.front());
  m_transactions.pop_front();
  auto firstMentioning = [&](const Key& key) -> KeyTransaction* {
    for (auto& t : m_transactions) {
      if (t.mentions(key)) return &t;
    }
    return nullptr;
  };
  for (auto& [key, frame] : canceled.deleted) {
    if (KeyTransaction* newer = firstMentioning(key)) {
      // The newer write now counts as having displaced the frame.
      newer->deleted[key] = frame;
    } else {
      m_store.insert(frame);
      notifyChange(key, &frame->value);
    }
  }
  for (const FramePtr& addedFrame : canceled.added) {
    const Key& key = addedFrame->key;  // the frame stays alive with the transaction
    const bool override = canceled.deleted.count(key) > 0;
    if (KeyTransaction* newer = firstMentioning(key)) {
      // What the newer write displaced was this write's frame, which never reached the file.
      if (!override) newer->deleted.erase(key);
    } else if (!override) {
      m_store.remove(key);
      notifyChange(key, nullptr);
    }
  }
  recycle(std::move(canceled));
}

const Frame* Keystore::get(const Key& key) const {
  const FramePtr* f = m_store.get(key);
  return f ? f->get() : nullptr;
}

std::vector<FramePtr> Keystore::framesForCompaction() const {
  std::vector<FramePtr> out(m_store.values().begin(), m_store.values().end());
  std::unordered_set<const Frame*> seen;
  for (const auto& f : out) seen.insert(f.get());
  if (m_single && m_singleFrames.displaced && m_singleFrames.displaced->offset >= 0 &&
      seen.insert(m_singleFrames.displaced.get()).second) {
    out.push_back(m_singleFrames.displaced);
  }
  for (const auto& t : m_transactions) {
    for (const auto& [key, frame] : t.deleted) {
      if (frame->offset >= 0 && seen.insert(frame.get()).second) out.push_back(frame);
    }
  }
  return out;
}

size_t Keystore::clear() {
  std::vector<Key> keys(m_store.keys().begin(), m_store.keys().end());
  m_store.clear();
  for (const auto& key : keys) notifyChange(key, nullptr);
  m_deletedEntries = 0;
  return keys.size();
}

bool defaultCompactionStrategy(int64_t entries, int64_t deletedEntries) {
  return deletedEntries > 60 &&
         static_cast<double>(deletedEntries) / static_cast<double>(entries) > 0.15;
}

}  // namespace varnel::kest
