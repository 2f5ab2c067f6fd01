#pragma once
// One box of the box store engine holding text values, optionally encrypted, opened on first
// use. The settings store and every generation of the secure box are KestStorage instances.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/encoding.h"
#include "storage/storage_backend.h"

// The engine's headers stay out of this one: they declare a member named emit, which Qt's
// keyword macro of that name breaks in any file that includes Qt first.
namespace varnel::kest {
template <class E>
class BoxImpl;
}  // namespace varnel::kest

namespace varnel {

class KestStorage final : public BoxStorage {
 public:
  // Opens nothing. A key of none opens the box unencrypted; otherwise it must be 32 bytes.
  KestStorage(std::string boxName, std::optional<Bytes> encryptionKey);
  ~KestStorage() override;
  KestStorage(const KestStorage&) = delete;
  KestStorage& operator=(const KestStorage&) = delete;

  const std::string& boxName() const { return m_boxName; }

  // The open box. Opens it with crash recovery off, so a damaged file fails the open instead
  // of being cut back; a failed open is kept and every later operation fails with the same
  // error until close().
  Task<std::shared_ptr<kest::BoxImpl<std::string>>> ensureOpen();

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;
  // Keys in the engine's key order; an integer key is listed as its decimal text. Fails with
  // the engine's closed-box error when the box was closed under this store.
  Task<std::vector<std::string>> listKeys(std::string prefix) override;
  Task<void> flush() override;
  // Closes the box if it is open; a later operation opens it again.
  Task<void> close() override;

 private:
  std::string m_boxName;
  std::optional<Bytes> m_encryptionKey;
  std::shared_ptr<kest::BoxImpl<std::string>> m_box;
  std::exception_ptr m_openFailure;
};

}  // namespace varnel
