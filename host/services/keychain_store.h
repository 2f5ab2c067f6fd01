#pragma once
// The keychain store on "varnel/secure_storage": "read", "write" and "delete" of a text value
// under {"key"}, with App's options. "keychain": "dataProtection" goes to the Secret Service,
// "file" to the file keychain. User-presence entries are refused: Linux has no check that
// would guard them, and storing them without one would be a silent downgrade.
#include <memory>

#include "engine/plugin_registry.h"
#include "host/services/file_keychain.h"
#include "host/services/secret_service_keychain.h"
#include "host/services/service_support.h"

namespace varnel::host {

// The service name used when App's options carry none.
inline constexpr const char* kDefaultKeychainService = "de.varnel.messenger.keystore";

class KeychainStore {
 public:
  explicit KeychainStore(FileKeychain file = FileKeychain(),
                         SecretServiceKeychain secretService = SecretServiceKeychain())
      : m_file(std::move(file)), m_secretService(secretService) {}

  Task<Json> handle(const std::string& method, const Json& args);

 private:
  FileKeychain m_file;
  SecretServiceKeychain m_secretService;
};

void registerKeychainStore(engine::PluginRegistrar& registrar,
                           std::shared_ptr<KeychainStore> store = nullptr);

}  // namespace varnel::host
