/*
 * Runs reads, writes, removals, listings and flushes on one box that the first of them opens. Each
 * gets the box from ensureOpen(), which keeps either the open box or the failure; close() drops
 * both, so the next call tries afresh.
 */
#include "storage/kest_storage.h"

#include "kest/kest.h"

namespace varnel {

KestStorage::KestStorage(std::string boxName, std::optional<Bytes> encryptionKey)
    : m_boxName(std::move(boxName)), m_encryptionKey(std::move(encryptionKey)) {}

KestStorage::~KestStorage() {
  // The key is kept after the open because a call after close() needs it again, so it is wiped
  // here.
  if (m_encryptionKey) secureWipe(*m_encryptionKey);
}

// The engine opens boxes synchronously, so concurrent first callers cannot race: the first one
// opens and every later one finds the box (or the failure) already there.
Task<std::shared_ptr<kest::BoxImpl<std::string>>> KestStorage::ensureOpen() {
  if (m_box) co_return m_box;
  if (m_openFailure) std::rethrow_exception(m_openFailure);
  try {
    std::shared_ptr<kest::KestAesCipher> cipher;
    if (m_encryptionKey) {
      cipher = std::make_shared<kest::KestAesCipher>(ByteView(*m_encryptionKey));
    }
    m_box = kest::Kest().openBox<std::string>(m_boxName, std::move(cipher),
                                              /*crashRecovery=*/false);
  } catch (...) {
    m_openFailure = std::current_exception();
    throw;
  }
  co_return m_box;
}

Task<std::optional<std::string>> KestStorage::read(std::string key) {
  // Checked before the open, so a key that throws here leaves the box unopened.
  checkStorageKey(key);
  auto box = co_await ensureOpen();
  co_return box->get(kest::Key(std::move(key)));
}

Task<void> KestStorage::write(std::string key, std::string value) {
  checkStorageKey(key);
  auto box = co_await ensureOpen();
  box->put(kest::Key(std::move(key)), std::move(value));
}

Task<void> KestStorage::remove(std::string key) {
  checkStorageKey(key);
  auto box = co_await ensureOpen();
  box->deleteKey(kest::Key(std::move(key)));
}

Task<std::vector<std::string>> KestStorage::listKeys(std::string prefix) {
  auto box = co_await ensureOpen();
  std::vector<std::string> keys;
  for (const auto& key : box->keys()) {
    std::string text = kest::keyToString(key);
    // A text shorter than the prefix never matches: "ab" against "abc" compares unequal. An empty
    // prefix lists every key.
    if (text.compare(0, prefix.size(), prefix) == 0) keys.push_back(std::move(text));
  }
  co_return keys;
}

Task<void> KestStorage::flush() {
  auto box = co_await ensureOpen();
  box->flush();
}

Task<void> KestStorage::close() {
  // Emptied before the engine's close runs, so even if that throws, the next call goes through
  // openBox again.
  auto box = std::exchange(m_box, nullptr);
  m_openFailure = nullptr;
  if (box && box->isOpen()) box->close();
  co_return;
}

}  // namespace varnel
