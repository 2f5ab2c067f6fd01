#pragma once
// The server's local-security policy: fetched, bounded to safe ranges, cached in the settings box
// and handed out as immutable values. The cache is what applies at start-up (no network) and
// whenever the server cannot be reached; before any policy arrived the built-in default applies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/json.h"

namespace varnel {

class ApiService;
class StorageBackend;

// How the vault box is bound to a passphrase; stored and read by name.
enum class PassphraseMode { off, biometric, strict };

// "off", "biometric", "strict".
std::string passphraseModeName(PassphraseMode mode);
// Exact names only; anything else (other case included) is off.
PassphraseMode passphraseModeFromName(std::string_view name);
// "PassphraseMode." followed by the name.
std::string toString(PassphraseMode mode);

// One field per server key, named after it. A default-constructed value is the policy that
// applies before any policy was received.
struct SecurityPolicy {
  bool registration_enabled = false;
  bool pin_login_enabled = true;
  int64_t pin_length = 4;
  int64_t local_retention_days = 0;      // 0: cached plaintext is never pruned
  int64_t app_lock_timeout_minutes = 0;  // 0: no idle lock
  PassphraseMode local_passphrase_mode = PassphraseMode::off;
  bool require_biometric_unlock = false;
  bool client_diagnostics_enabled = false;
  int64_t min_password_length = 12;
  int64_t min_passphrase_length = 10;
  bool notifications_enabled = false;

  static constexpr int64_t kMinPinLength = 3, kMaxPinLength = 8;
  static constexpr int64_t kMinRetentionDays = 0, kMaxRetentionDays = 3650;
  static constexpr int64_t kMinAppLockMinutes = 0, kMaxAppLockMinutes = 1440;
  static constexpr int64_t kMinPasswordLength = 8, kMaxPasswordLength = 128;
  static constexpr int64_t kMinPassphraseLength = 8, kMaxPassphraseLength = 64;

  // True when unlocking needs more than the keychain key: a passphrase, or a required biometric
  // check.
  bool hasUnlockStep() const;

  // The policy of a server answer: a missing or null key gives its default; a truth value must
  // be a JSON boolean, a number a JSON number (fractions truncated toward zero, then bounded to
  // its range) and the mode a string. Any other JSON type (or a non-object) is a TypeError.
  static SecurityPolicy fromServerJson(const OrderedJson& json);

  bool operator==(const SecurityPolicy&) const = default;
};

class SecurityPolicyService {
 public:
  static constexpr const char* kPath = "/api/v1/settings/security-policy";
  static constexpr const char* kUnreachableWarning =
      "[Policy] Server nicht erreichbar \u2013 verwende lokalen Stand";

  // api may be null: such a service only reads the cache (the start-up code builds one before
  // any REST client exists). settingsStore: the settings box.
  SecurityPolicyService(std::shared_ptr<ApiService> api,
                        std::shared_ptr<StorageBackend> settingsStore);

  // Asks the server, caches and returns the bounded policy. Without api, or when the server
  // answers with an error or cannot be reached (warning logged), the cached policy. A value of
  // the wrong JSON type fails the Task with a TypeError and leaves the cache as it was.
  Task<SecurityPolicy> fetch();
  // The policy rebuilt from the settings box, without network; the default policy when none was
  // ever cached.
  Task<SecurityPolicy> cached();
  // Writes all eleven settings keys, one after another.
  Task<void> save(SecurityPolicy policy);

 private:
  std::shared_ptr<ApiService> m_api;
  std::shared_ptr<StorageBackend> m_settingsStore;
};

}  // namespace varnel
