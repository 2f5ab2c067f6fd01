#pragma once
// The engine instance: the registry of open boxes (each opened once, handed out by name), box
// file tests and deletion, and random keys for box encryption. It is also the type registry
// every box encodes its values with.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/encoding.h"
#include "kest/box.h"
#include "kest/kest_aes_cipher.h"
#include "kest/kest_error.h"
#include "kest/storage_backend.h"
#include "kest/type_registry.h"

namespace varnel::kest {

class KestImpl : public TypeRegistryImpl {
 public:
  // Registers the date-time (18), date-time without zone (16) and big integer (17) adapters.
  KestImpl();

  // The directory of all box files; later opens use it, open boxes keep their files.
  void init(std::string path);

  // Opens the box (names are lower-cased) or returns it when it is open already. File work is
  // synchronous, so one call opens the backend exactly once. A failed open registers nothing
  // and releases the box's files.
  template <class E>
  std::shared_ptr<BoxImpl<E>> openBox(const std::string& name,
                                      std::shared_ptr<KestAesCipher> cipher = nullptr,
                                      bool crashRecovery = true) {
    const std::string lower = toLowerCase(name);
    if (!isBoxOpen(lower)) {
      openBoxBase(lower, std::move(cipher), crashRecovery,
                  [&](std::shared_ptr<StorageBackend> backend) -> std::shared_ptr<BoxBaseImpl> {
                    return std::make_shared<BoxImpl<E>>(*this, lower, std::move(backend));
                  });
    }
    return box<E>(lower);
  }

  // The open box of that name and value type; KestError otherwise.
  template <class E>
  std::shared_ptr<BoxImpl<E>> box(const std::string& name) {
    const std::string lower = toLowerCase(name);
    auto it = m_boxes.find(lower);
    if (it == m_boxes.end()) throw KestError("Box not found. Did you forget to call Kest.openBox()?");
    if (it->second->valueType() != typeid(E)) {
      throw KestError("The box \"" + lower + "\" is already open and of type Box<" +
                      it->second->valueTypeName() + ">.");
    }
    return std::static_pointer_cast<BoxImpl<E>>(it->second);
  }

  bool isBoxOpen(const std::string& name) const;
  // The data, compaction or lock file of the box exists in the home directory.
  bool boxExists(const std::string& name);
  void deleteBoxFromDisk(const std::string& name);
  // 32 bytes from the secure random source: a fresh key for KestAesCipher.
  Bytes generateSecureKey();

  void unregisterBox(const std::string& name);
  std::shared_ptr<BoxBase> getBoxWithoutCheckInternal(const std::string& name) override;

  const std::optional<std::string>& homePath() const { return m_homePath; }

  // Box names are compared and stored in lower case (ASCII letters).
  static std::string toLowerCase(std::string name);

 private:
  using BoxFactory = std::function<std::shared_ptr<BoxBaseImpl>(std::shared_ptr<StorageBackend>)>;
  void openBoxBase(const std::string& name, std::shared_ptr<KestAesCipher> cipher,
                   bool crashRecovery, const BoxFactory& factory);
  BackendManager& manager();

  std::unordered_map<std::string, std::shared_ptr<BoxBaseImpl>> m_boxes;
  std::shared_ptr<BackendManager> m_managerOverride;
  std::optional<std::string> m_homePath;
};

// The process's engine instance, created on first access.
KestImpl& Kest();

}  // namespace varnel::kest
