#pragma once
// The app's only user of the operating system's keychain: resolves the box key at start-up and
// keeps the vault box key behind a user-presence check for the biometric gate. Holds no key
// material itself; everything the keychain holds is base64 text.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/async/task.h"
#include "core/encoding.h"
#include "engine/channels.h"

namespace varnel {

struct KestKeyReady {
  Bytes key;  // 32 bytes
};
struct KestKeyLost {
  std::string reason;
};
struct KestKeyUnavailable {
  std::string reason;
};
using KestKeyResult = std::variant<KestKeyReady, KestKeyLost, KestKeyUnavailable>;

// Which keychain and access control one call uses.
struct KeychainOptions {
  bool fileBased = false;     // the legacy file-based keychain instead of the data-protection one
  bool userPresence = false;  // the system asks the user before it hands out or replaces a value

  engine::Json toJson() const;
};

class SecureKeyStore {
 public:
  static constexpr const char* kChannel = "varnel/secure_storage";
  // One fixed service name for every entry of every release.
  static constexpr const char* kServiceName = "de.varnel.messenger.keystore";
  static constexpr const char* kKestKeyAccount = "messenger_kest_encryption_key";
  static constexpr const char* kVaultBoxKeyAccount = "messenger_vault_box_key";
  static constexpr const char* kPromptTitle = "Varnel entsperren";
  static constexpr const char* kPromptSubtitle = "Lokale Nachrichten und Schlüssel freigeben";
  static constexpr int kMissingEntitlementStatus = -34018;

  static Task<KestKeyResult> resolveKestKey(bool hasExistingData);

  static Task<bool> cacheBoxKeyBehindBiometrics(Bytes key);
  static Task<std::optional<Bytes>> readBoxKeyWithBiometrics();
  static Task<void> clearCachedBoxKey();

  // Runs a keychain action with the key-store options of the current choice and switches to the
  // file-based keychain once when the data-protection keychain lacks the entitlement.
  template <typename T>
  static Task<T> withKeychainFallback(std::function<Task<T>(KeychainOptions)> action);

  static bool isMissingEntitlement(std::exception_ptr error);
  // Switches to the file-based keychain and, once per process, logs why and which store is
  // used now.
  static void noteMissingEntitlement();

  static bool useFileKeychain() { return s_useFileKeychain; }

  // The source of a first-installation key (the engine's secure key generator by default).
  static void setKeyGenerator(std::function<Bytes()> generator);
  // Forgets the process-wide switch (tests only).
  static void resetForTesting();

  // Raw keychain calls over the platform channel; a read of a missing entry gives none.
  static Task<std::optional<std::string>> read(std::string account, KeychainOptions options);
  static Task<void> write(std::string account, std::string value,
                          KeychainOptions options);
  static Task<void> remove(std::string account, KeychainOptions options);

 private:
  static KeychainOptions keyStoreOptions(bool fileBased) { return {fileBased, false}; }
  static KeychainOptions userPresenceOptions() { return {s_useFileKeychain, true}; }

  static inline bool s_useFileKeychain = false;
  static inline bool s_warnedMissingEntitlement = false;
};

// Text of an error as the log lines show it.
std::string describeError(std::exception_ptr error);

template <typename T>
Task<T> SecureKeyStore::withKeychainFallback(std::function<Task<T>(KeychainOptions)> action) {
  const bool wasFile = s_useFileKeychain;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action(keyStoreOptions(wasFile));
      co_return;
    } else {
      co_return co_await action(keyStoreOptions(wasFile));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (wasFile || !isMissingEntitlement(failure)) std::rethrow_exception(failure);
  noteMissingEntitlement();
  if constexpr (std::is_void_v<T>) {
    co_await action(keyStoreOptions(true));
  } else {
    co_return co_await action(keyStoreOptions(true));
  }
}

}  // namespace varnel
