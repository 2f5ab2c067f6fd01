#pragma once
// The one place that knows the app's storage key layout. Every service that keeps local state
// calls its typed accessors; none builds keys itself. Keys under the settings prefix live in
// the settings box, always readable; every other key lives in the secure box behind the vault,
// reached through TransactionalStorage. Per-account keys are scoped by the signed-in user.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "service/storage_backend.h"
#include "service/transactional_storage.h"

namespace varnel {

// Suffixes of the keys in the settings box (each follows StorageService::kSettingsPrefix).
namespace settings_key {
inline constexpr const char* kDeviceId = "device_id";  // legacy, before per-account ids
inline constexpr const char* kDeviceIdPerUser = "device_id/";  // + user id
inline constexpr const char* kDeviceIdClaimedBy = "device_id_claimed_by";
inline constexpr const char* kTextScale = "text_scale";
inline constexpr const char* kThemeScheme = "theme_scheme";
inline constexpr const char* kThemeMode = "theme_mode";
inline constexpr const char* kSidebarPosition = "sidebar_position";
inline constexpr const char* kLocale = "locale";
inline constexpr const char* kServerUrl = "server_url";
inline constexpr const char* kLastLoginEmail = "last_login_email";
inline constexpr const char* kLastRetentionPrune = "last_retention_prune";
inline constexpr const char* kPinLoginEmail = "pin_login_email";
inline constexpr const char* kPinLoginSalt = "pin_login_salt";
inline constexpr const char* kPinLoginNonce = "pin_login_nonce";
inline constexpr const char* kPinLoginCiphertext = "pin_login_ciphertext";
inline constexpr const char* kPinLoginLength = "pin_login_length";
inline constexpr const char* kPinLoginFailedAttempts = "pin_login_failed_attempts";
inline constexpr const char* kSecureBoxGeneration = "secure_box_generation";
inline constexpr const char* kVaultSalt = "vault_salt";
inline constexpr const char* kVaultVerifier = "vault_verifier";
inline constexpr const char* kVaultVerifierNonce = "vault_verifier_nonce";
inline constexpr const char* kVaultLastVerified = "vault_last_verified";
inline constexpr const char* kVaultBiometricArmed = "vault_biometric_armed";
inline constexpr const char* kRegistrationEnabled = "registration_enabled";
inline constexpr const char* kPinPolicyEnabled = "pin_policy_enabled";
inline constexpr const char* kPinPolicyLength = "pin_policy_length";
inline constexpr const char* kPolicyRetentionDays = "policy_retention_days";
inline constexpr const char* kPolicyAppLockMinutes = "policy_app_lock_minutes";
inline constexpr const char* kPolicyPassphraseMode = "policy_passphrase_mode";
inline constexpr const char* kPolicyRequireBiometric = "policy_require_biometric";
inline constexpr const char* kPolicyDiagnostics = "policy_diagnostics";
inline constexpr const char* kPolicyMinPassword = "policy_min_password";
inline constexpr const char* kPolicyMinPassphrase = "policy_min_passphrase";
inline constexpr const char* kPolicyNotification = "policy_notification";
}  // namespace settings_key

class StorageService {
 public:
  static constexpr const char* kSettingsPrefix = "messenger/settings/";
  static constexpr const char* kRememberedLoginKey = "messenger/credentials/remembered_login";

  struct PinLoginData {
    std::string ciphertext;  // standard base64
    std::string email;
    std::string nonce;  // standard base64
    int64_t pinLength = 4;
    std::string salt;  // standard base64
    bool operator==(const PinLoginData&) const = default;
  };

  struct RememberedLogin {
    std::string email;
    std::string password;
    bool operator==(const RememberedLogin&) const = default;
  };

  // settings: the settings box store; secure: the secure store (in the running app the
  // SwitchableStorageBackend), wrapped here in the one TransactionalStorage.
  StorageService(std::shared_ptr<StorageBackend> settings, std::shared_ptr<StorageBackend> secure);
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // The signed-in account; set by the account state after sign-in, none after sign-out.
  const std::optional<std::string>& currentUserId() const { return m_currentUserId; }
  void setCurrentUserId(std::optional<std::string> userId) { m_currentUserId = std::move(userId); }

  StorageBackend& settings() { return *m_settings; }
  TransactionalStorage& secure() { return m_secure; }

  // Runs body (a callable returning Task<R>) as one secure-store transaction; fails with the
  // StateError "User changed during transaction", storing nothing, when the signed-in user
  // changed while it ran. Nested inside a transaction of the same context it joins that one
  // (and still checks the user around its own body).
  template <typename F>
  auto atomic(F body) -> Task<typename std::invoke_result_t<F&>::value_type>;

  static std::string secureBoxName(int64_t generation);

  // --- Routing: settings keys to the settings store, every other key to the secure store.
  static bool isSettingsKey(std::string_view key);
  StorageBackend& backendFor(std::string_view key);
  Task<std::optional<std::string>> readKey(std::string key);
  Task<void> writeKey(std::string key, std::string value);
  Task<void> deleteKey(std::string key);
  Task<std::vector<std::string>> listKeys(std::string prefix);
  // Deletes every listed key, each routed again; returns how many keys were listed.
  Task<size_t> deleteKeysWithPrefix(std::string prefix);

  // --- Key layout. Builders of user-scoped keys throw the StateError "StorageService: No user
  // ID set. Call setCurrentUserId() first." while no user is signed in.
  static std::string settingsKey(std::string_view suffix);
  // "device_id/" + userId, or the legacy "device_id" when userId is none or empty.
  static std::string deviceIdKey(const std::optional<std::string>& userId);

  std::string userIdPrefix() const;
  std::string prefixIdentity() const;
  std::string prefixPqKeys() const;
  std::string prefixPreKeys() const;
  std::string prefixMeta() const;
  std::string prefixSessions() const;
  std::string prefixTrust() const;
  std::string prefixSenderKeys() const;
  std::string prefixMessages() const;

  std::string identityKeyPairKey() const;
  std::string mlDsaKeyPairKey() const;
  std::string signedPreKeyKey(int64_t id) const;
  std::string oneTimePreKeyPrefix() const;
  std::string oneTimePreKeyKey(int64_t id) const;
  std::string legacyKemPreKeyKey() const;
  std::string preKeyUploadKey(std::string_view deviceId) const;
  std::string otpkUsageCountKey() const;
  std::string nextOneTimePreKeyIdKey() const;
  std::string sessionPrefix(std::string_view peerUserId) const;
  std::string sessionKey(std::string_view peerUserId, std::string_view deviceId) const;
  std::string sessionArchivePrefix() const;
  std::string sessionArchiveKey(const std::string& peerUserId, const std::string& deviceId) const;
  std::string trustPrefix(std::string_view peerUserId) const;
  std::string trustKey(std::string_view peerUserId, std::string_view deviceId) const;
  std::string legacyTrustKey(std::string_view peerUserId) const;
  std::string senderKeysKey(std::string_view groupId) const;
  std::string groupMembersKey(std::string_view groupId) const;
  std::string senderKeyDeliveredPrefix(std::string_view groupId) const;
  std::string senderKeyDeliveredKey(std::string_view groupId, std::string_view memberUserId,
                                    std::string_view deviceId) const;
  std::string chatMessagesPrefix(std::string_view chatId) const;
  std::string messageKey(std::string_view chatId, std::string_view messageId) const;
  std::string outboxPrefix() const;
  std::string outboxKey(std::string_view intentId) const;
  std::string inboundPacketsPrefix(std::string_view chatId) const;
  std::string inboundPacketKey(std::string_view chatId, std::string_view messageId) const;
  std::string lastDistributionCheckKey(std::string_view name) const;
  std::string lastSyncKey(std::string_view chatId) const;
  std::string draftKey(std::string_view serverUrl, std::string_view chatId) const;

  // --- Value encodings.
  static std::string encodeDecimal(int64_t value);
  // Lenient: none for an absent value or a text that is not a decimal integer.
  static std::optional<int64_t> decodeDecimal(const std::optional<std::string>& text);
  // ISO-8601 in UTC with milliseconds (microseconds when not zero) and "Z".
  static std::string encodeTime(int64_t microsSinceEpoch);
  static std::optional<int64_t> decodeTime(const std::optional<std::string>& text);
  static std::string encodeJson(const OrderedJson& record);
  // TypeError when the text decodes to anything but an object; FormatError when not JSON.
  static OrderedJson decodeJsonObject(std::string_view text);
  static std::string b64url(std::string_view text);
  static std::string uri(std::string_view text);
  // The shortest text that reads back as the same number, always with a fraction or an
  // exponent (1 is "1.0").
  static std::string encodeDouble(double value);
  // FormatError "Invalid double" for a text that is not a number.
  static double decodeDouble(std::string_view text);

  // --- Settings (settings store, no user needed, no queue).
  Task<void> saveTextScale(double scale);
  Task<std::optional<double>> loadTextScale();
  Task<void> saveThemeScheme(std::string name);
  Task<std::optional<std::string>> loadThemeScheme();
  Task<void> saveThemeMode(std::string mode);
  Task<std::optional<std::string>> loadThemeMode();
  Task<void> saveSidebarPosition(std::string position);
  Task<std::optional<std::string>> loadSidebarPosition();
  // None deletes the key: follow the system language.
  Task<void> saveLocale(std::optional<std::string> code);
  Task<std::optional<std::string>> loadLocale();
  Task<void> saveServerUrl(std::string url);
  Task<std::optional<std::string>> loadServerUrl();
  Task<void> saveLastLoginEmail(std::string email);
  Task<std::optional<std::string>> loadLastLoginEmail();
  Task<void> saveLastRetentionPrune(int64_t microsSinceEpoch);
  Task<std::optional<int64_t>> loadLastRetentionPrune();

  // --- This install's device id per account; the first account to ask adopts a legacy id.
  Task<std::optional<std::string>> loadDeviceId(std::optional<std::string> userId);
  Task<void> saveDeviceId(std::string deviceId, std::optional<std::string> userId);

  // --- PIN login data (settings store; separate writes, no transaction).
  Task<void> savePinLoginData(std::string ciphertext, std::string email, std::string nonce,
                              int64_t pinLength, std::string salt);
  Task<std::optional<PinLoginData>> loadPinLoginData();
  Task<void> clearPinLoginData();
  Task<int64_t> loadPinLoginFailedAttempts();
  Task<void> savePinLoginFailedAttempts(int64_t count);

  // --- Remembered login (secure store, not per account).
  Task<void> saveRememberedLogin(std::string email, std::string password);
  // None while the vault is locked (logged), when absent, or when the record is damaged.
  Task<std::optional<RememberedLogin>> loadRememberedLogin();
  Task<void> clearRememberedLogin();

  // --- Stored key material, sessions and trust (storage_service_key_material.cpp).
  // (key-material accessors: begin)
  // (key-material accessors: end)

  // --- Stored messaging records, drafts and device authorization (storage_service_messaging.cpp).
  // (messaging accessors: begin)
  // (messaging accessors: end)

 private:
  // (key-material private members: begin)
  // (key-material private members: end)
  // (messaging private members: begin)
  // (messaging private members: end)

  template <typename R, typename F>
  Task<R> userChecked(F body);
  void checkUserUnchanged(const std::optional<std::string>& before) const;
  bool secureIsLocked() const;

  std::shared_ptr<StorageBackend> m_settings;
  std::shared_ptr<StorageBackend> m_secureBackend;
  TransactionalStorage m_secure;
  std::optional<std::string> m_currentUserId;
};

template <typename F>
auto StorageService::atomic(F body) -> Task<typename std::invoke_result_t<F&>::value_type> {
  using R = typename std::invoke_result_t<F&>::value_type;
  // Named before the await: see the note in transactional_storage.h.
  auto checked = [this, body = std::move(body)]() mutable {
    return userChecked<R>(std::move(body));
  };
  co_return co_await m_secure.atomic(std::move(checked));
}

template <typename R, typename F>
Task<R> StorageService::userChecked(F body) {
  const std::optional<std::string> before = m_currentUserId;
  if constexpr (std::is_void_v<R>) {
    co_await body();
    checkUserUnchanged(before);
  } else {
    R result = co_await body();
    checkUserUnchanged(before);
    co_return result;
  }
}

}  // namespace varnel
