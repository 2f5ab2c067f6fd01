// The signed-in account's end-to-end encryption state in the secure box: own key pairs,
// pre-keys with their counters and upload reservations, ratchet sessions and their archives,
// trust records of peer devices and group sender-key state. Every key lies under the user
// prefix; called inside atomic() the accessors join that transaction, outside it every save or
// delete is a transaction of its own.
#include <algorithm>
#include <exception>
#include <limits>

#include "core/log_service.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

constexpr int64_t kPreKeyUploadCooldownMs = 3'600'000;             // one hour
constexpr int64_t kSessionArchiveMaxAgeMs = 7LL * 24 * 3'600'000;  // seven days
constexpr size_t kSessionArchiveMaxEntries = 2;

// The part of key after prefix (listed keys always begin with it).
std::string suffixAfter(const std::string& key, const std::string& prefix) {
  return key.substr(prefix.size());
}

void logSkippedRecord(const std::string& key, const std::exception& error) {
  LogService::instance().w("[Storage] Beschädigter Eintrag übersprungen: " + key + " (" +
                           error.what() + ")");
}

// The entries of a stored archive; TypeError when the value is not an array of objects.
std::vector<OrderedJson> decodeArchive(std::string_view text) {
  OrderedJson value = parseJson(text);
  if (!value.is_array()) throw TypeError("stored session archive is not a JSON array");
  std::vector<OrderedJson> entries;
  entries.reserve(value.size());
  for (auto& entry : value) {
    requireObject(entry, "session archive entry");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Whether an entry was archived within the maximum age up to nowMs. A time after nowMs (a clock
// moved back) is not within it. TypeError when "archivedAt" is not an integer.
bool archivedWithin(const OrderedJson& entry, int64_t nowMs) {
  const auto it = entry.find("archivedAt");
  if (it != entry.end() && it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;  // far beyond any now
  }
  const int64_t archivedAt = requireInt(entry, "archivedAt");
  int64_t age = 0;
  if (__builtin_sub_overflow(nowMs, archivedAt, &age)) return false;
  return age >= 0 && age <= kSessionArchiveMaxAgeMs;
}

}  // namespace

// --- Shared helpers

Task<std::optional<OrderedJson>> StorageService::loadJsonObject(std::string key) {
  const auto text = co_await readKey(std::move(key));
  if (!text) co_return std::nullopt;
  co_return decodeJsonObject(*text);
}

Task<std::optional<OrderedJson>> StorageService::loadListedRecord(std::string key) {
  const auto text = co_await readKey(key);
  if (!text) co_return std::nullopt;  // vanished since it was listed
  try {
    co_return decodeJsonObject(*text);
  } catch (const std::exception& e) {
    // One damaged record must not hide or block all the others; it stays stored as it is.
    logSkippedRecord(key, e);
    co_return std::nullopt;
  }
}

// --- Own key pairs

Task<void> StorageService::saveIdentityKeyPair(OrderedJson record) {
  co_await writeKey(identityKeyPairKey(), encodeJson(record));
}
Task<std::optional<OrderedJson>> StorageService::loadIdentityKeyPair() {
  co_return co_await loadJsonObject(identityKeyPairKey());
}
Task<void> StorageService::deleteIdentityKeyPair() { co_await deleteKey(identityKeyPairKey()); }

Task<void> StorageService::saveMLDSAKeyPair(OrderedJson record) {
  co_await writeKey(mlDsaKeyPairKey(), encodeJson(record));
}
Task<std::optional<OrderedJson>> StorageService::loadMLDSAKeyPair() {
  co_return co_await loadJsonObject(mlDsaKeyPairKey());
}

// --- Pre-keys and their counters

Task<void> StorageService::saveSignedPreKey(OrderedJson record) {
  const int64_t id = requireInt(record, "id");
  co_await writeKey(signedPreKeyKey(id), encodeJson(record));
}
Task<std::optional<OrderedJson>> StorageService::loadSignedPreKey() {
  co_return co_await loadJsonObject(signedPreKeyKey(0));
}

Task<void> StorageService::saveOneTimePreKey(int64_t id, OrderedJson record) {
  co_await writeKey(oneTimePreKeyKey(id), encodeJson(record));
}
Task<std::optional<OrderedJson>> StorageService::loadOneTimePreKey(int64_t id) {
  co_return co_await loadJsonObject(oneTimePreKeyKey(id));
}
Task<void> StorageService::deleteOneTimePreKey(int64_t id) {
  co_await deleteKey(oneTimePreKeyKey(id));
}

Task<std::vector<OrderedJson>> StorageService::loadAllOneTimePreKeys() {
  const std::vector<std::string> keys = co_await listKeys(oneTimePreKeyPrefix());
  std::vector<OrderedJson> records;
  records.reserve(keys.size());
  for (const auto& key : keys) {
    auto record = co_await loadListedRecord(key);
    if (record) records.push_back(std::move(*record));
  }
  co_return records;
}

Task<void> StorageService::pruneOneTimePreKeys(std::function<bool(const OrderedJson&)> predicate) {
  const std::vector<std::string> keys = co_await listKeys(oneTimePreKeyPrefix());
  for (const auto& key : keys) {
    const auto record = co_await loadListedRecord(key);
    if (record && predicate(*record)) co_await deleteKey(key);
  }
}

Task<void> StorageService::deleteLegacyKemPreKey() { co_await deleteKey(legacyKemPreKeyKey()); }

Task<int64_t> StorageService::loadOtpkUsageCount() {
  co_return decodeDecimal(co_await readKey(otpkUsageCountKey())).value_or(0);
}
Task<void> StorageService::saveOtpkUsageCount(int64_t count) {
  co_await writeKey(otpkUsageCountKey(), encodeDecimal(count));
}
Task<int64_t> StorageService::loadNextOneTimePreKeyId() {
  co_return decodeDecimal(co_await readKey(nextOneTimePreKeyIdKey())).value_or(0);
}
Task<void> StorageService::saveNextOneTimePreKeyId(int64_t id) {
  co_await writeKey(nextOneTimePreKeyIdKey(), encodeDecimal(id));
}

// --- Pre-key upload reservations

Task<bool> StorageService::reservePreKeyUpload(std::string deviceId, int64_t nowMs) {
  const std::string key = preKeyUploadKey(deviceId);
  // Inside a transaction the caller holds the store alone: an outside reservation queued on the
  // chain is itself waiting for that transaction, so queueing behind it would never end.
  if (inTransaction()) co_return co_await reservationStep(key, nowMs);

  auto& slot = m_uploadReservations[key];
  if (!slot) slot = std::make_shared<async::SerialQueue>();
  const std::shared_ptr<async::SerialQueue> chain = slot;

  auto step = [this, key, nowMs]() {
    auto check = [this, key, nowMs]() { return reservationStep(key, nowMs); };
    return chainStep<bool>(std::move(check));
  };
  Task<bool> reserved = chain->enqueue(std::move(step));
  // Awaited without rethrowing, so the chain entry goes whether the step succeeded or not.
  try {
    co_await reserved;
  } catch (...) {
  }
  const auto it = m_uploadReservations.find(key);
  if (it != m_uploadReservations.end() && it->second == chain && chain->isIdle()) {
    m_uploadReservations.erase(it);
  }
  co_return reserved.result();
}

Task<bool> StorageService::reservationStep(std::string key, int64_t nowMs) {
  const auto stored = co_await readKey(key);
  if (stored) {
    const auto last = decodeDecimal(stored);
    if (!last || *last < 0) throw StateError("Invalid persisted pre-key upload reservation");
    int64_t elapsed = 0;
    // An overflowing difference can only be far below zero: the clock went back.
    if (__builtin_sub_overflow(nowMs, *last, &elapsed) || elapsed < kPreKeyUploadCooldownMs) {
      co_return false;
    }
  }
  if (nowMs < 0) throw StateError("Invalid pre-key upload time");
  co_await writeKey(key, encodeDecimal(nowMs));
  co_return true;
}

Task<void> StorageService::releasePreKeyUpload(std::string deviceId, int64_t reservedAtMs) {
  const std::string key = preKeyUploadKey(deviceId);
  if (inTransaction()) co_return co_await releaseStep(key, reservedAtMs);

  auto& slot = m_uploadReservations[key];
  if (!slot) slot = std::make_shared<async::SerialQueue>();
  const std::shared_ptr<async::SerialQueue> chain = slot;

  auto step = [this, key, reservedAtMs]() {
    auto release = [this, key, reservedAtMs]() { return releaseStep(key, reservedAtMs); };
    return chainStep<void>(std::move(release));
  };
  Task<void> released = chain->enqueue(std::move(step));
  try {
    co_await released;
  } catch (...) {
  }
  const auto it = m_uploadReservations.find(key);
  if (it != m_uploadReservations.end() && it->second == chain && chain->isIdle()) {
    m_uploadReservations.erase(it);
  }
  released.result();
}

Task<void> StorageService::releaseStep(std::string key, int64_t reservedAtMs) {
  const auto stored = co_await readKey(key);
  if (stored && decodeDecimal(stored) == reservedAtMs) co_await deleteKey(key);
}

// --- Sessions

Task<void> StorageService::saveSession(std::string peerUserId, std::string deviceId,
                                       OrderedJson state) {
  co_await writeKey(sessionKey(peerUserId, deviceId), encodeJson(state));
}
Task<std::optional<OrderedJson>> StorageService::loadSession(std::string peerUserId,
                                                             std::string deviceId) {
  co_return co_await loadJsonObject(sessionKey(peerUserId, deviceId));
}
Task<void> StorageService::deleteSession(std::string peerUserId, std::string deviceId) {
  co_await deleteKey(sessionKey(peerUserId, deviceId));
}
Task<void> StorageService::setSessionAside(std::string peerUserId, std::string deviceId) {
  const std::string key = sessionKey(peerUserId, deviceId);
  const std::optional<std::string> text = co_await readKey(key);
  if (!text) co_return;
  co_await writeKey(userIdPrefix() + "sessions_set_aside/" + b64url(peerUserId) + "/" +
                        b64url(deviceId),
                    *text);
  co_await deleteKey(key);
}

Task<std::vector<std::string>> StorageService::listSessionDeviceIds(std::string peerUserId) {
  const std::string prefix = sessionPrefix(peerUserId);
  std::vector<std::string> deviceIds;
  const std::vector<std::string> keys = co_await listKeys(prefix);
  for (const auto& key : keys) {
    std::string deviceId = suffixAfter(key, prefix);
    if (!deviceId.empty()) deviceIds.push_back(std::move(deviceId));
  }
  co_return deviceIds;
}

Task<std::vector<std::string>> StorageService::listSessionUserIds() {
  const std::string prefix = prefixSessions();
  std::vector<std::string> userIds;
  const std::vector<std::string> keys = co_await listKeys(prefix);
  for (const auto& key : keys) {
    const std::string rest = suffixAfter(key, prefix);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    std::string userId = rest.substr(0, slash);
    // Keys of one user are listed together, but nothing here relies on it.
    if (std::find(userIds.begin(), userIds.end(), userId) == userIds.end()) {
      userIds.push_back(std::move(userId));
    }
  }
  co_return userIds;
}

Task<void> StorageService::deleteAllSessionsForUser(std::string peerUserId) {
  co_await deleteKeysWithPrefix(sessionPrefix(peerUserId));
}

// --- Session archives

Task<void> StorageService::saveSessionArchive(std::string peerUserId, std::string deviceId,
                                              std::vector<OrderedJson> entries) {
  const std::string key = sessionArchiveKey(peerUserId, deviceId);
  if (entries.empty()) {
    co_await deleteKey(key);
    co_return;
  }
  OrderedJson list = OrderedJson::array();
  for (auto& entry : entries) list.push_back(std::move(entry));
  co_await writeKey(key, encodeJson(list));
}

Task<std::vector<OrderedJson>> StorageService::loadSessionArchive(std::string peerUserId,
                                                                  std::string deviceId) {
  const auto text = co_await readKey(sessionArchiveKey(peerUserId, deviceId));
  if (!text) co_return std::vector<OrderedJson>{};
  co_return decodeArchive(*text);
}

Task<void> StorageService::pruneSessionArchives(int64_t nowMs) {
  auto prune = [this, nowMs]() { return pruneSessionArchivesInTransaction(nowMs); };
  co_await atomic(std::move(prune));
}

Task<void> StorageService::pruneSessionArchivesInTransaction(int64_t nowMs) {
  const std::vector<std::string> keys = co_await listKeys(sessionArchivePrefix());
  for (const auto& key : keys) {
    const auto text = co_await readKey(key);
    if (!text) continue;
    std::vector<OrderedJson> kept;
    try {
      for (auto& entry : decodeArchive(*text)) {
        if (archivedWithin(entry, nowMs)) kept.push_back(std::move(entry));
      }
    } catch (const std::exception& e) {
      // An archive whose age cannot be told stays as it is; the others are still pruned.
      logSkippedRecord(key, e);
      continue;
    }
    if (kept.size() > kSessionArchiveMaxEntries) kept.resize(kSessionArchiveMaxEntries);
    if (kept.empty()) {
      co_await deleteKey(key);
    } else {
      OrderedJson list(std::move(kept));
      co_await writeKey(key, encodeJson(list));
    }
  }
}

// --- Trust records

Task<void> StorageService::saveTrustedIdentity(std::string peerUserId, std::string deviceId,
                                               std::string identityKey,
                                               std::optional<std::string> pqPublicKey,
                                               bool verified,
                                               std::optional<int64_t> changedAtMicros) {
  OrderedJson record;
  record["identityKey"] = std::move(identityKey);
  record["verified"] = verified;
  if (pqPublicKey) record["pqPublicKey"] = std::move(*pqPublicKey);
  if (changedAtMicros) record["changedAt"] = encodeTime(*changedAtMicros);
  co_await writeKey(trustKey(peerUserId, deviceId), encodeJson(record));
}

Task<std::optional<OrderedJson>> StorageService::loadTrustedIdentity(
    std::string peerUserId, std::string deviceId,
    std::optional<std::string> expectedIdentityKeyB64) {
  const std::string key = trustKey(peerUserId, deviceId);
  if (auto record = co_await loadJsonObject(key)) co_return record;

  const auto legacyText = co_await readKey(legacyTrustKey(peerUserId));
  if (!legacyText || !expectedIdentityKeyB64) co_return std::nullopt;
  const OrderedJson legacy = decodeJsonObject(*legacyText);
  const auto identityKey = legacy.find("identityKey");
  if (identityKey == legacy.end() || !identityKey->is_string() ||
      identityKey->get_ref<const std::string&>() != *expectedIdentityKeyB64) {
    co_return std::nullopt;
  }
  // The per-user record vouches for the user's identity key, not for this device: whatever the
  // user verified then, a device first seen through it stays unverified until verified itself.
  // The per-user record stays for the user's other devices.
  OrderedJson adopted;
  adopted["identityKey"] = *identityKey;
  adopted["verified"] = false;
  for (const auto& [member, value] : legacy.items()) {
    if (member != "identityKey" && member != "verified") adopted[member] = value;
  }
  co_await writeKey(key, encodeJson(adopted));
  co_return adopted;
}

Task<std::vector<std::string>> StorageService::listTrustedDeviceIds(std::string peerUserId) {
  const std::string prefix = trustPrefix(peerUserId);
  std::vector<std::string> deviceIds;
  const std::vector<std::string> keys = co_await listKeys(prefix);
  for (const auto& key : keys) {
    std::string deviceId = suffixAfter(key, prefix);
    if (!deviceId.empty() && deviceId.find('/') == std::string::npos) {
      deviceIds.push_back(std::move(deviceId));
    }
  }
  co_return deviceIds;
}

// --- Group sender keys

Task<void> StorageService::saveSenderKeys(std::string groupId, OrderedJson state) {
  co_await writeKey(senderKeysKey(groupId), encodeJson(state));
}
Task<std::optional<OrderedJson>> StorageService::loadSenderKeys(std::string groupId) {
  co_return co_await loadJsonObject(senderKeysKey(groupId));
}
Task<void> StorageService::deleteSenderKeys(std::string groupId) {
  co_await deleteKey(senderKeysKey(groupId));
}

Task<std::vector<std::string>> StorageService::listSenderKeyGroupIds() {
  const std::string prefix = prefixSenderKeys();
  std::vector<std::string> groupIds;
  const std::vector<std::string> keys = co_await listKeys(prefix);
  for (const auto& key : keys) {
    std::string groupId = suffixAfter(key, prefix);
    if (!groupId.empty()) groupIds.push_back(std::move(groupId));
  }
  co_return groupIds;
}

Task<void> StorageService::saveGroupMemberFingerprint(std::string groupId,
                                                      std::string fingerprint) {
  co_await writeKey(groupMembersKey(groupId), std::move(fingerprint));
}
Task<std::optional<std::string>> StorageService::loadGroupMemberFingerprint(std::string groupId) {
  co_return co_await readKey(groupMembersKey(groupId));
}

Task<void> StorageService::markSenderKeyDelivered(std::string groupId, std::string memberUserId,
                                                  std::string deviceId, int64_t keyId) {
  co_await writeKey(senderKeyDeliveredKey(groupId, memberUserId, deviceId), encodeDecimal(keyId));
}
Task<std::optional<int64_t>> StorageService::loadSenderKeyDelivered(std::string groupId,
                                                                    std::string memberUserId,
                                                                    std::string deviceId) {
  std::optional<std::string> stored =
      co_await readKey(senderKeyDeliveredKey(groupId, memberUserId, deviceId));
  if (!stored) {
    stored = co_await readKey(legacySenderKeyDeliveredKey(groupId, memberUserId, deviceId));
  }
  co_return decodeDecimal(stored);
}
Task<void> StorageService::clearSenderKeyDelivered(std::string groupId) {
  co_await deleteKeysWithPrefix(senderKeyDeliveredPrefix(groupId));
  // The legacy prefix of "g" also covers the marks of a group "g/x"; losing those only means
  // one more delivery of that group's current key.
  co_await deleteKeysWithPrefix(legacySenderKeyDeliveredPrefix(groupId));
}

}  // namespace varnel
