#include "storage/switchable_storage_backend.h"

namespace varnel {

// Each forwarding call keeps its own reference: a detach that runs meanwhile closes the box but
// cannot destroy it under the call.

Task<std::optional<std::string>> SwitchableStorageBackend::read(std::string key) {
  auto box = m_attached;
  if (!box) co_return std::nullopt;
  co_return co_await box->read(std::move(key));
}

Task<void> SwitchableStorageBackend::write(std::string key, std::string value) {
  auto box = m_attached;
  if (!box) throw VaultLockedError();
  co_await box->write(std::move(key), std::move(value));
}

Task<void> SwitchableStorageBackend::remove(std::string key) {
  auto box = m_attached;
  if (!box) throw VaultLockedError();
  co_await box->remove(std::move(key));
}

Task<std::vector<std::string>> SwitchableStorageBackend::listKeys(std::string prefix) {
  auto box = m_attached;
  if (!box) co_return std::vector<std::string>{};
  co_return co_await box->listKeys(std::move(prefix));
}

Task<void> SwitchableStorageBackend::flush() {
  auto box = m_attached;
  if (!box) throw VaultLockedError();
  co_await box->flush();
}

Task<void> SwitchableStorageBackend::attach(std::shared_ptr<BoxStorage> storage) {
  // Named before the await: see the note in transactional_storage.h.
  auto body = [this, storage = std::move(storage)]() mutable {
    return attachNow(std::move(storage));
  };
  co_await lease(std::move(body));
}

Task<void> SwitchableStorageBackend::detach() {
  auto body = [this] { return detachNow(); };
  co_await lease(std::move(body));
}

Task<void> SwitchableStorageBackend::attachNow(std::shared_ptr<BoxStorage> storage) {
  auto previous = std::exchange(m_attached, std::move(storage));
  if (previous && previous != m_attached) co_await previous->close();
}

Task<void> SwitchableStorageBackend::detachNow() {
  auto previous = std::exchange(m_attached, nullptr);
  if (!previous) co_return;
  std::exception_ptr failure;
  try {
    co_await previous->close();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A box that would not close stays in place: a detach is all or nothing, so the caller never
  // sees a store that is neither usable nor safely closed.
  if (!m_attached) m_attached = std::move(previous);
  std::rethrow_exception(failure);
}

}  // namespace varnel
