#pragma once
// The secure store: forwards to an attached box store while the vault is unlocked and behaves
// as locked while nothing is attached (reads find nothing, changes throw VaultLockedError).
// Attaching, detaching and transactional work take turns in its lease queue.
#include <memory>
#include <type_traits>

#include "core/async/serial_queue.h"
#include "storage/storage_backend.h"

namespace varnel {

class SwitchableStorageBackend final : public StorageBackend {
 public:
  SwitchableStorageBackend() = default;
  SwitchableStorageBackend(const SwitchableStorageBackend&) = delete;
  SwitchableStorageBackend& operator=(const SwitchableStorageBackend&) = delete;

  // Forwarding calls take no lease: they act on whatever is attached when they run.
  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
  Task<std::vector<std::string>> listKeys(std::string prefix) override;
  Task<void> flush();

  bool isAttached() const { return m_attached != nullptr; }
  std::shared_ptr<BoxStorage> attached() const { return m_attached; }

  // Takes ownership of storage (within a lease); the one it replaces is closed.
  Task<void> attach(std::shared_ptr<BoxStorage> storage);
  // Locks the store (within a lease) and closes what was attached; nothing when detached.
  Task<void> detach();

  // Runs body (a callable returning Task<R>) once every earlier lease has ended, successfully
  // or not; its result or error is the caller's.
  template <typename F>
  auto lease(F body) -> std::invoke_result_t<F&> {
    return m_leases.enqueue(std::move(body));
  }

 private:
  Task<void> attachNow(std::shared_ptr<BoxStorage> storage);
  Task<void> detachNow();

  std::shared_ptr<BoxStorage> m_attached;
  async::SerialQueue m_leases;
};

}  // namespace varnel
