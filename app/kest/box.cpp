#include "kest/box.h"

#include "core/log_service.h"
#include "kest/binary_writer.h"
#include "kest/kest.h"
#include "kest/kest_error.h"

namespace varnel::kest {

BoxBaseImpl::BoxBaseImpl(KestImpl& engine, std::string name,
                         std::shared_ptr<StorageBackend> backend, CompactionStrategy strategy)
    : m_engine(engine),
      m_name(std::move(name)),
      m_strategy(std::move(strategy)),
      m_backend(std::move(backend)) {}

void BoxBaseImpl::checkOpen() const {
  if (!m_isOpen) throw KestError("Box has already been closed.");
}

const Frame* BoxBaseImpl::frameOf(const Key& key) const {
  checkOpen();
  return m_keystore.get(key);
}

std::optional<Value> BoxBaseImpl::getValue(const Key& key) const {
  const Frame* f = frameOf(key);
  if (!f) return std::nullopt;
  return f->value;
}

Keystore::Index::KeyView BoxBaseImpl::keys() const {
  checkOpen();
  return m_keystore.getKeys();
}

void BoxBaseImpl::initialize() { m_backend->initialize(m_engine, m_keystore); }

void BoxBaseImpl::putEntries(std::vector<std::pair<Key, Value>> entries) {
  std::vector<FramePtr> frames;
  frames.reserve(entries.size());
  for (auto& [k, v] : entries) {
    frames.push_back(m_keystore.makeFrame(Frame::live(std::move(k), std::move(v))));
  }
  write(std::move(frames));
}

void BoxBaseImpl::putEntry(Key key, Value value) {
  m_keystore.prefetch(key);  // the frame is built meanwhile
  FramePtr frame = m_keystore.makeLiveFrame(std::move(key), std::move(value));
  if (!store(std::span<const FramePtr>(&frame, 1))) return;
  frame.reset();  // as in write()
  compactIfDue();
}

void BoxBaseImpl::deleteKey(const Key& key) { deleteAll({key}); }

void BoxBaseImpl::deleteAll(const std::vector<Key>& keys) {
  std::vector<FramePtr> frames;
  for (const auto& k : keys) {
    if (m_keystore.get(k)) frames.push_back(m_keystore.makeFrame(Frame::deletion(k)));
  }
  write(std::move(frames));
}

void BoxBaseImpl::write(std::vector<FramePtr> frames) {
  if (!store(frames)) return;
  // The index holds what it needs of them; the rest (deletion frames, say) can go before a
  // compaction looks for memory to give back.
  frames.clear();
  compactIfDue();
}

bool BoxBaseImpl::store(std::span<const FramePtr> frames) {
  checkOpen();
  // Encoded before the index takes the frames: meanwhile the index's slot for a single key,
  // asked for by putEntry, arrives. Frames that cannot be encoded fail as they always did:
  // the index takes them, then gives them back.
  BinaryWriterImpl writer(m_engine);
  try {
    m_backend->encodeFrames(frames, writer);
  } catch (...) {
    if (!m_keystore.beginTransaction(frames)) return false;
    m_keystore.cancelTransaction();
    throw;
  }
  if (!m_keystore.beginTransaction(frames)) return false;
  try {
    m_backend->appendEncoded(frames, writer);
  } catch (...) {
    m_keystore.cancelTransaction();
    throw;
  }
  m_keystore.commitTransaction();
  return true;
}

void BoxBaseImpl::compactIfDue() {
  if (!m_strategy(static_cast<int64_t>(m_keystore.length()), m_keystore.deletedEntries())) return;
  // The write is stored; a compaction that fails leaves the file as it was and must not turn
  // it into a failure. It runs again once enough frames are superseded once more.
  try {
    compact();
  } catch (const std::exception& e) {
    LogService::instance().w("[Kest] Compaction of box \"" + m_name + "\" failed: " + e.what());
  }
}

size_t BoxBaseImpl::clear() {
  checkOpen();
  m_backend->clear();
  const size_t removed = m_keystore.clear();
  m_keystore.releaseUnusedMemory();
  return removed;
}

void BoxBaseImpl::flush() { m_backend->flush(); }

void BoxBaseImpl::compact() {
  checkOpen();
  if (!m_backend->supportsCompaction() || m_keystore.deletedEntries() == 0) return;
  try {
    m_backend->compact(m_keystore.framesForCompaction());
  } catch (...) {
    m_keystore.resetDeletedEntries();
    throw;
  }
  m_keystore.resetDeletedEntries();
  m_keystore.releaseUnusedMemory();
}

void BoxBaseImpl::markClosed() {
  m_isOpen = false;
  m_keystore.close();
  m_engine.unregisterBox(m_name);
}

void BoxBaseImpl::close() {
  if (!m_isOpen) return;
  markClosed();
  m_backend->close();
}

void BoxBaseImpl::deleteFromDisk() {
  if (m_isOpen) markClosed();
  m_backend->deleteFromDisk();
}

}  // namespace varnel::kest
