#pragma once
// The one place that knows the app's storage key layout. Every service that keeps local state
// calls its typed accessors; none builds keys itself. Keys under the settings prefix live in
// the settings box, always readable; every other key lives in the secure box behind the vault,
// reached through TransactionalStorage. Per-account keys are scoped by the signed-in user.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "storage/storage_backend.h"
#include "storage/transactional_storage.h"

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
  // Inside a transaction: body as a unit whose changes are dropped when it fails, while the
  // transaction goes on (TransactionalStorage::savepoint). Outside one: atomic(body).
  template <typename F>
  auto savepoint(F body) -> Task<typename std::invoke_result_t<F&>::value_type> {
    if (!inTransaction()) return atomic(std::move(body));
    return m_secure.savepoint(std::move(body));
  }
  // Whether the running code is inside one of this service's transactions (and so holds the
  // secure store alone until the body ends).
  bool inTransaction() const { return m_inTransaction.get() != nullptr; }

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
  // Cached messages; the legacy prefix holds those written before the ids were encoded.
  std::string prefixMessages() const;
  std::string legacyPrefixMessages() const;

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
  std::string legacySenderKeyDeliveredPrefix(std::string_view groupId) const;
  std::string legacySenderKeyDeliveredKey(std::string_view groupId, std::string_view memberUserId,
                                          std::string_view deviceId) const;
  std::string chatMessagesPrefix(std::string_view chatId) const;
  std::string messageKey(std::string_view chatId, std::string_view messageId) const;
  // chat id + "_" + message id: "a_b" + "c" and "a" + "b_c" shared a key. Read only, and
  // only for ids without "_".
  std::string legacyChatMessagesPrefix(std::string_view chatId) const;
  std::string legacyMessageKey(std::string_view chatId, std::string_view messageId) const;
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
  // The time source of the storage rules that stamp records with the current time; the
  // system clock unless a test sets another.
  void setClock(std::shared_ptr<Clock> clock) { m_clock = std::move(clock); }
  const std::shared_ptr<Clock>& clock() const { return m_clock; }

  // Records are JSON objects: saves store the compact text, loads give the decoded object or
  // none when absent and fail (FormatError, TypeError) on a damaged record, which stays stored.
  // Listings that decode many records log and pass over a damaged one instead.
  Task<void> saveIdentityKeyPair(OrderedJson record);
  Task<std::optional<OrderedJson>> loadIdentityKeyPair();
  Task<void> deleteIdentityKeyPair();
  Task<void> saveMLDSAKeyPair(OrderedJson record);
  Task<std::optional<OrderedJson>> loadMLDSAKeyPair();

  // Stored under the record's own integer "id" (TypeError without one); the one in use is 0.
  Task<void> saveSignedPreKey(OrderedJson record);
  Task<std::optional<OrderedJson>> loadSignedPreKey();
  Task<void> saveOneTimePreKey(int64_t id, OrderedJson record);
  Task<std::optional<OrderedJson>> loadOneTimePreKey(int64_t id);
  Task<void> deleteOneTimePreKey(int64_t id);
  // Every one-time pre-key record in key order.
  Task<std::vector<OrderedJson>> loadAllOneTimePreKeys();
  // Deletes, key by key, every one-time pre-key record for which predicate holds.
  Task<void> pruneOneTimePreKeys(std::function<bool(const OrderedJson&)> predicate);
  Task<void> deleteLegacyKemPreKey();
  Task<int64_t> loadOtpkUsageCount();  // 0 when absent or not a number
  Task<void> saveOtpkUsageCount(int64_t count);
  Task<int64_t> loadNextOneTimePreKeyId();  // 0 when absent or not a number
  Task<void> saveNextOneTimePreKeyId(int64_t id);

  // At most one key-bundle upload per device id and hour, remembered across restarts: true
  // (and nowMs stored) when granted, false within an hour of the last granted one or when the
  // clock went back behind it. Calls for one device id run one after another. StateError
  // "Invalid persisted pre-key upload reservation" for a stored time that is not a
  // non-negative integer, "Invalid pre-key upload time" for a negative nowMs.
  Task<bool> reservePreKeyUpload(std::string deviceId, int64_t nowMs);
  // Gives back the reservation granted at reservedAtMs when its upload never reached the server
  // (a local or transient failure), so the next try need not wait the hour. Runs on the same
  // per-device chain; a reservation made since (another stored time) stays.
  Task<void> releasePreKeyUpload(std::string deviceId, int64_t reservedAtMs);

  Task<void> saveSession(std::string peerUserId, std::string deviceId, OrderedJson state);
  Task<std::optional<OrderedJson>> loadSession(std::string peerUserId, std::string deviceId);
  Task<void> deleteSession(std::string peerUserId, std::string deviceId);
  // Moves a stored session that does not restore out of the sessions, as it is, to a key of its
  // own ("sessions_set_aside/" + peer + "/" + device, both base64url) where nothing reads it.
  Task<void> setSessionAside(std::string peerUserId, std::string deviceId);
  Task<std::vector<std::string>> listSessionDeviceIds(std::string peerUserId);
  // Each peer user with a stored session once, in key order.
  Task<std::vector<std::string>> listSessionUserIds();
  Task<void> deleteAllSessionsForUser(std::string peerUserId);

  // Archive entries {"archivedAt" (ms), "state"}, newest first. An empty list deletes the key.
  Task<void> saveSessionArchive(std::string peerUserId, std::string deviceId,
                                std::vector<OrderedJson> entries);
  // Empty when absent; TypeError for a value that is not a JSON array of objects.
  Task<std::vector<OrderedJson>> loadSessionArchive(std::string peerUserId, std::string deviceId);
  // In one transaction: keeps of every archive the first two entries archived within the seven
  // days up to nowMs (a time after nowMs is not within them) and deletes an archive left empty.
  Task<void> pruneSessionArchives(int64_t nowMs);

  // The trust record {"identityKey", "verified", "pqPublicKey" when known, "changedAt" (ISO
  // time) when given} of one peer device.
  Task<void> saveTrustedIdentity(std::string peerUserId, std::string deviceId,
                                 std::string identityKey, std::optional<std::string> pqPublicKey,
                                 bool verified,
                                 std::optional<int64_t> changedAtMicros = std::nullopt);
  // The device's record; without one, a per-user record from before per-device trust whose
  // identity key equals expectedIdentityKeyB64 is copied to this device, unverified, and
  // returned.
  Task<std::optional<OrderedJson>> loadTrustedIdentity(
      std::string peerUserId, std::string deviceId,
      std::optional<std::string> expectedIdentityKeyB64 = std::nullopt);
  Task<std::vector<std::string>> listTrustedDeviceIds(std::string peerUserId);

  Task<void> saveSenderKeys(std::string groupId, OrderedJson state);
  Task<std::optional<OrderedJson>> loadSenderKeys(std::string groupId);
  Task<void> deleteSenderKeys(std::string groupId);
  Task<std::vector<std::string>> listSenderKeyGroupIds();
  Task<void> saveGroupMemberFingerprint(std::string groupId, std::string fingerprint);
  Task<std::optional<std::string>> loadGroupMemberFingerprint(std::string groupId);
  // The id of the own sender key delivered to one member device of a group.
  Task<void> markSenderKeyDelivered(std::string groupId, std::string memberUserId,
                                    std::string deviceId, int64_t keyId);
  Task<std::optional<int64_t>> loadSenderKeyDelivered(std::string groupId, std::string memberUserId,
                                                      std::string deviceId);
  Task<void> clearSenderKeyDelivered(std::string groupId);
  // (key-material accessors: end)

  // --- Stored messaging records, drafts and device authorization (storage_service_messaging.cpp).
  // (messaging accessors: begin)
  // Single loads fail (FormatError, TypeError) on a damaged record, which stays stored; the
  // listings log and pass over it so that one bad record cannot hide all the others.
  Task<void> saveMessage(std::string chatId, std::string messageId, OrderedJson record);
  Task<std::optional<OrderedJson>> loadMessage(std::string chatId, std::string messageId);
  // The stored text of one cached message: its own key, else the legacy key when that key can
  // be no other pair's (neither id holds a "_").
  Task<std::optional<std::string>> readMessage(std::string chatId, std::string messageId);
  // Deletes both forms of the key; the legacy one only where readMessage would read it.
  Task<void> deleteMessage(std::string chatId, std::string messageId);
  // Deletes a key as listAllMessages returns it.
  Task<void> deleteMessageByKey(std::string key);
  // (key, record) of every cached message of the signed-in user, in key order.
  Task<std::vector<std::pair<std::string, OrderedJson>>> listAllMessages();
  // The chat's records under its own keys, and the legacy ones that can be no other chat's.
  Task<void> clearChatMessages(std::string chatId);
  // Returns how many keys were listed for deletion.
  Task<size_t> clearAllMessages();

  // Outbox intents: the stored copy always carries "id" = intentId.
  Task<void> saveOutbox(std::string intentId, OrderedJson record);
  Task<std::optional<OrderedJson>> loadOutbox(std::string intentId);
  Task<void> deleteOutbox(std::string intentId);
  // Every intent, oldest integer "createdAt" (microseconds) first.
  Task<std::vector<OrderedJson>> listOutbox();

  // Stores {"queuedAt" (ms, from clock()), "message"} unless a packet is already queued for
  // that message. The check and the write are one unit only inside atomic.
  Task<void> queueInboundPacket(std::string chatId, std::string messageId, OrderedJson message);
  // The queued packet objects of one chat, in key order.
  Task<std::vector<OrderedJson>> pendingInboundPackets(std::string chatId);
  Task<void> removePendingInboundPacket(std::string chatId, std::string messageId);

  Task<void> saveLastDistributionCheckId(std::string name, std::string messageId);
  Task<std::optional<std::string>> loadLastDistributionCheckId(std::string name);
  Task<void> saveLastSyncId(std::string chatId, std::string messageId);
  Task<std::optional<std::string>> loadLastSyncId(std::string chatId);

  // Draft changes of one (server URL, chat) take effect in call order; each returned Task
  // carries that change's own outcome, and a failed change does not stop later ones.
  // An empty text deletes the draft.
  Task<void> saveDraft(std::string serverUrl, std::string chatId, std::string text);
  // Deletes the draft only when it still equals text once the earlier changes are done.
  Task<void> clearDraftIfMatches(std::string serverUrl, std::string chatId, std::string text);
  // Waits for the change pending at the call (failing with its error), then reads.
  Task<std::optional<std::string>> loadDraft(std::string serverUrl, std::string chatId);

  // The public device authorization handed to a newly linked install of the same account:
  // {"device_authorization": compact JSON {"schema": 2, "userId", "sourceDeviceId",
  // "identityKey", "pqPublicKey"}}. StateError "Device identity is not initialized" when the
  // identity, the ML-DSA key pair or the device id is missing.
  static constexpr const char* kDeviceAuthorizationEntry = "device_authorization";
  Task<std::map<std::string, std::string>> exportE2eeMaterial();
  // Checks a received authorization and stores its device as a verified trust record of the
  // own account. FormatError "Only a v2 public device authorization may be imported" for any
  // other bundle, "Invalid device authorization" for one that fails a check.
  Task<void> importE2eeMaterial(std::map<std::string, std::string> bundle);
  // (messaging accessors: end)

 private:
  // (key-material private members: begin)
  std::shared_ptr<Clock> m_clock = Clock::system();
  // Per storage key, the chain of pending pre-key upload reservations; an entry lives only
  // while one is pending.
  std::unordered_map<std::string, std::shared_ptr<async::SerialQueue>> m_uploadReservations;
  Task<bool> reservationStep(std::string key, int64_t nowMs);
  Task<void> releaseStep(std::string key, int64_t reservedAtMs);
  Task<void> pruneSessionArchivesInTransaction(int64_t nowMs);
  Task<std::optional<OrderedJson>> loadJsonObject(std::string key);
  // The record under key for a listing: none when absent, or when damaged (logged).
  Task<std::optional<OrderedJson>> loadListedRecord(std::string key);
  // (key-material private members: end)
  // (messaging private members: begin)
  enum class DraftChange { save, clearIfMatches };
  struct PendingDraftChange {
    Task<void> step;
    uint64_t ticket;
  };
  // Per draft key, the last queued change; an entry lives only while that change is pending.
  std::unordered_map<std::string, PendingDraftChange> m_draftWrites;
  uint64_t m_lastDraftTicket = 0;
  Task<void> queueDraftChange(std::string serverUrl, std::string chatId, DraftChange change,
                              std::string text);
  Task<void> draftStep(Task<void> previous, std::string key, uint64_t ticket, DraftChange change,
                       std::string text);
  Task<void> applyDraftChange(std::string key, DraftChange change, std::string text);
  // (messaging private members: end)

  template <typename R, typename F>
  Task<R> userChecked(F body);
  void checkUserUnchanged(const std::optional<std::string>& before) const;
  bool secureIsLocked() const;

  // A chain step that works through the secure store: one transaction of its own, so that its
  // check and its write cannot be split by a transaction running meanwhile. While the vault is
  // locked there is nothing to hold, and the step runs as it is (its write fails as locked).
  template <typename R, typename F>
  Task<R> chainStep(F step);

  std::shared_ptr<StorageBackend> m_settings;
  std::shared_ptr<StorageBackend> m_secureBackend;
  TransactionalStorage m_secure;
  async::ContextKey<bool> m_inTransaction{"storage service transaction"};
  std::optional<std::string> m_currentUserId;
};

template <typename F>
auto StorageService::atomic(F body) -> Task<typename std::invoke_result_t<F&>::value_type> {
  using R = typename std::invoke_result_t<F&>::value_type;
  // Named before the await: see the note in transactional_storage.h.
  auto checked = [this, body = std::move(body)]() mutable {
    return userChecked<R>(std::move(body));
  };
  // Marks the body's context, so that the per-key chains know their caller already has the
  // store to itself and must not queue behind a waiting outside call.
  auto marked = [this, checked = std::move(checked)]() mutable {
    return async::runInContext(m_inTransaction, std::make_shared<bool>(true), std::move(checked));
  };
  co_return co_await m_secure.atomic(std::move(marked));
}

template <typename R, typename F>
Task<R> StorageService::chainStep(F step) {
  if (secureIsLocked()) co_return co_await step();
  co_return co_await atomic(std::move(step));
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
