/*
 * Turns stored trust records into two separate answers: a status for the screens, and a yes or no
 * for the sending gate. For the screens, peek decodes a record through StoredTrust, and
 * peekAggregate folds those results over a user's devices. The gate methods run the raw record
 * through the stricter allowsSending instead, so a record can look verified on a screen and still
 * hold sending back. checkAndPin is where served keys meet the record; devicesFor calls it for
 * each usable key bundle and then has safetyNumber compute the digits. A pending change lasts
 * until acceptChangedIdentity or markVerified overwrites the record.
 */
#include "e2ee/identity_trust_service.h"

#include <algorithm>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/json.h"
#include "core/log_service.h"
#include "crypto/safety_number.h"
#include "crypto/signer.h"
#include "e2ee/e2ee_service.h"
#include "server/device_identity_service.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

// The length a peer's decoded identity key must have before safetyNumber uses it.
constexpr size_t kIdentityKeyBytes = 32;

// A stored trust record as this service reads it. Wrong member types surface as TypeError: a
// damaged record is the caller's error and stays stored.
struct StoredTrust {
  std::string identityKey;
  std::optional<std::string> pqPublicKey;
  bool verified = false;
  // A "changedAt" text that parses as a date-time: a key change not yet accepted.
  bool changePending = false;

  // A pending change outranks the verified flag, so a record carrying both reads as changed.
  IdentityTrustStatus status() const {
    if (changePending) return IdentityTrustStatus::changed;
    return verified ? IdentityTrustStatus::verified : IdentityTrustStatus::pinned;
  }
};

// Missing members fall back to an empty identity key, no ML-DSA key and unverified, so a sparse
// record still decodes and reads as pinned.
StoredTrust decodeTrust(const OrderedJson& record) {
  requireObject(record, "The trust record");
  StoredTrust trust;
  trust.identityKey = stringOr(record, "identityKey", "");
  trust.pqPublicKey = optString(record, "pqPublicKey");
  trust.verified = optBool(record, "verified").value_or(false);
  const std::optional<std::string> changedAt = optString(record, "changedAt");
  // Text that does not parse as a date-time leaves no change pending here, while allowsSending
  // still refuses the same record. With "verified": true and "changedAt": "soon", peek answers
  // verified and the gate answers no.
  trust.changePending = changedAt && parseIso8601(*changedAt).has_value();
  return trust;
}

// The sending gate reads the record as it stands: any "changedAt" at all, even one that does
// not parse, holds sending back, and only a literal true counts as verified.
bool allowsSending(const OrderedJson& record) {
  // Every unexpected shape ends in false instead of an exception, so a damaged record holds its
  // device back without aborting the check of a whole device list.
  if (!record.is_object()) return false;
  const auto verified = record.find("verified");
  if (verified == record.end() || !verified->is_boolean() || !verified->get<bool>()) return false;
  if (record.contains("changedAt")) return false;
  const auto pq = record.find("pqPublicKey");
  // A record without a text ML-DSA key does not pass, even when it is flagged verified.
  return pq != record.end() && pq->is_string();
}

std::string deviceLabel(const std::string& userId, const std::string& deviceId) {
  return userId + "/" + deviceId;
}

}  // namespace

std::string toString(IdentityTrustStatus status) {
  switch (status) {
    case IdentityTrustStatus::pinned:
      return "IdentityTrustStatus.pinned";
    case IdentityTrustStatus::verified:
      return "IdentityTrustStatus.verified";
    case IdentityTrustStatus::changed:
      return "IdentityTrustStatus.changed";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer. The
  // switch has no default, so a compiler can warn when a new enumerator is not handled.
  return "IdentityTrustStatus.pinned";
}

IdentityTrustService::IdentityTrustService(std::shared_ptr<StorageService> storage,
                                           std::shared_ptr<E2eeService> e2ee,
                                           std::shared_ptr<Clock> clock)
    : m_storage(std::move(storage)), m_e2ee(std::move(e2ee)), m_clock(std::move(clock)) {}

Task<std::optional<IdentityTrust>> IdentityTrustService::peek(std::string userId,
                                                              std::string deviceId) {
  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(std::move(userId), std::move(deviceId));
  if (!record) co_return std::nullopt;
  StoredTrust stored = decodeTrust(*record);
  co_return IdentityTrust{stored.status(), std::move(stored.identityKey),
                          std::move(stored.pqPublicKey)};
}

// One changed device decides the result at once and the remaining records are not read. Verified
// plus pinned gives pinned; verified plus changed gives changed.
Task<std::optional<AggregateTrust>> IdentityTrustService::peekAggregate(std::string userId) {
  const std::vector<std::string> deviceIds = co_await m_storage->listTrustedDeviceIds(userId);
  if (deviceIds.empty()) co_return std::nullopt;
  bool seen = false;
  bool allVerified = true;
  for (const std::string& deviceId : deviceIds) {
    const std::optional<IdentityTrust> trust = co_await peek(userId, deviceId);
    // The record can disappear between the listing and this load, since both are awaited. Such a
    // device counts neither for nor against the user.
    if (!trust) continue;
    seen = true;
    if (trust->status == IdentityTrustStatus::changed) {
      co_return AggregateTrust{IdentityTrustStatus::changed};
    }
    if (trust->status != IdentityTrustStatus::verified) allVerified = false;
  }
  // Without this check, a list whose records have all disappeared would come out as verified,
  // because allVerified starts as true.
  if (!seen) co_return std::nullopt;
  co_return AggregateTrust{allVerified ? IdentityTrustStatus::verified
                                       : IdentityTrustStatus::pinned};
}

Task<std::optional<bool>> IdentityTrustService::allDevicesVerifiedForSending(std::string userId) {
  const std::vector<std::string> deviceIds = co_await m_e2ee->remoteDeviceIds(userId, true);
  if (deviceIds.empty()) co_return std::nullopt;
  for (const std::string& deviceId : deviceIds) {
    const std::optional<OrderedJson> record =
        co_await m_storage->loadTrustedIdentity(userId, deviceId);
    // A listed device that was never pinned has no record and counts as unverified, so one newly
    // linked device is enough to turn the answer to false.
    if (!record || !allowsSending(*record)) co_return false;
  }
  co_return true;
}

Task<std::vector<RemoteDevice>> IdentityTrustService::devicesHoldingBackSending(std::string userId,
                                                                                bool forceRefresh) {
  const std::optional<std::vector<RemoteDevice>> fetched =
      co_await m_e2ee->deviceIdentity().tryListDevices(userId, forceRefresh);
  if (!fetched) throw StateError("The device list of " + userId + " could not be fetched");
  const std::vector<RemoteDevice>& listed = *fetched;
  // Looked up only for the own account; for other users self stays empty and the loop below skips
  // no device.
  std::optional<std::string> self;
  if (m_e2ee->currentUserId == userId) self = co_await m_e2ee->deviceIdentity().deviceId();
  std::vector<RemoteDevice> holding;
  for (const RemoteDevice& device : listed) {
    if (self && device.deviceId == *self) continue;
    const std::optional<OrderedJson> record =
        co_await m_storage->loadTrustedIdentity(userId, device.deviceId);
    if (!record || !allowsSending(*record)) holding.push_back(device);
  }
  co_return holding;
}

Task<std::vector<DeviceTrust>> IdentityTrustService::devicesFor(std::string localUserId,
                                                                std::string peerUserId) {
  // Fetched afresh: the screen is where a device linked a moment ago must be compared.
  std::vector<std::string> deviceIds = co_await m_e2ee->remoteDeviceIds(peerUserId, true);
  const std::vector<std::string> stored = co_await m_storage->listTrustedDeviceIds(peerUserId);
  // Stored devices are merged in so that one the server no longer lists can still get a row. The
  // sort must come before unique, which removes only neighbouring duplicates: b, a plus b, c
  // becomes a, b, c.
  deviceIds.insert(deviceIds.end(), stored.begin(), stored.end());
  std::sort(deviceIds.begin(), deviceIds.end());
  deviceIds.erase(std::unique(deviceIds.begin(), deviceIds.end()), deviceIds.end());
  // This device is never compared with itself.
  if (peerUserId == localUserId) {
    const std::string ownDeviceId = co_await m_e2ee->deviceIdentity().deviceId();
    std::erase(deviceIds, ownDeviceId);
  }

  std::vector<DeviceTrust> rows;
  for (const std::string& deviceId : deviceIds) {
    std::optional<IdentityTrust> trust = co_await peek(peerUserId, deviceId);
    const ApiResult<OrderedJson> bundle =
        co_await m_e2ee->fetchKeyBundle(peerUserId, deviceId, false);
    // A failed fetch is no error here: the row then shows what is stored.
    if (const auto* ok = bundle.ok(); ok && ok->data.is_object()) {
      const auto served = ok->data.find("identity_key");
      const auto servedPq = ok->data.find("pq_public_key");
      // Both keys must be text before checkAndPin sees them. Passing on half a bundle would
      // compare an incomplete pair with the record and could mark an unchanged device as changed.
      if (served != ok->data.end() && served->is_string() && servedPq != ok->data.end() &&
          servedPq->is_string()) {
        // Replaces the result of peek with the served keys, also when the status is changed. The
        // number in the row then belongs to the keys the server hands out now, while the record
        // still holds the old ones.
        trust = co_await checkAndPin(peerUserId, deviceId, served->get<std::string>(),
                                     servedPq->get<std::string>());
      }
    }
    std::optional<std::string> identityKey;
    std::optional<std::string> pqKey;
    if (trust) {
      identityKey = trust->identityKey;
      pqKey = trust->pqPublicKey;
    }
    std::optional<std::string> number =
        co_await safetyNumber(deviceId, localUserId, identityKey, pqKey, peerUserId);
    if (!number) continue;
    rows.push_back(DeviceTrust{deviceId, std::move(*number), std::move(trust)});
  }
  co_return rows;
}

Task<std::optional<std::string>> IdentityTrustService::safetyNumber(
    std::string deviceId, std::string localUserId, std::optional<std::string> identityKey,
    std::optional<std::string> pqPublicKey, std::string peerUserId) {
  // Copied before the first wait: a sign-out meanwhile drops the identity from the service.
  if (!m_e2ee->identity()) co_return std::nullopt;
  const Bytes ownIdentity = m_e2ee->identity()->publicKey;
  const std::optional<std::string> ownPqKey = m_e2ee->pqPublicKeyBase64();
  if (!ownPqKey) co_return std::nullopt;

  // Only the key that was not given is taken from the record; a given key is never replaced by the
  // stored one.
  if (!identityKey || !pqPublicKey) {
    const std::optional<OrderedJson> record =
        co_await m_storage->loadTrustedIdentity(peerUserId, deviceId);
    if (record) {
      requireObject(*record, "The trust record");
      if (!identityKey) identityKey = optString(*record, "identityKey");
      if (!pqPublicKey) pqPublicKey = optString(*record, "pqPublicKey");
    }
  }
  if (!identityKey || !pqPublicKey) co_return std::nullopt;

  const Bytes peerIdentity = base64Decode(*identityKey);
  const Bytes peerPq = base64Decode(*pqPublicKey);
  // The fixed lengths also keep the joined bytes below unambiguous: the first 32 are always the
  // identity key and the rest the ML-DSA key.
  if (peerIdentity.size() != kIdentityKeyBytes || peerPq.size() != MLDSAKeyPair::kPublicKeyBytes) {
    co_return std::nullopt;
  }
  const Bytes ownPq = base64Decode(*ownPqKey);
  // Both sides are joined in the same order, identity key first, so that each device builds the
  // same bytes for a given key pair.
  const Bytes local = concat({ownIdentity, ownPq});
  const Bytes remote = concat({peerIdentity, peerPq});
  co_return SafetyNumber::compute(local, localUserId, remote, peerUserId);
}

Task<IdentityTrust> IdentityTrustService::checkAndPin(std::string userId, std::string deviceId,
                                                      std::string identityKey,
                                                      std::string pqPublicKey) {
  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(userId, deviceId, identityKey);
  if (!record) {
    co_await m_storage->saveTrustedIdentity(userId, deviceId, identityKey, pqPublicKey, false);
    logger().i("[Trust] Identity-Key von " + deviceLabel(userId, deviceId) + " erstmals gepinnt");
    co_return IdentityTrust{IdentityTrustStatus::pinned, std::move(identityKey),
                            std::move(pqPublicKey)};
  }

  StoredTrust stored = decodeTrust(*record);
  // Both keys must match. A record without an ML-DSA key equals no served key, so it takes the
  // changed path even when the identity key is the same.
  if (stored.identityKey == identityKey && stored.pqPublicKey == pqPublicKey) {
    // The pinned keys while a change is pending still answer changed: the record says so, and
    // a caller told pinned would take the device for settled.
    co_return IdentityTrust{stored.status(), std::move(identityKey), std::move(pqPublicKey)};
  }

  // Runs only on the first mismatch: the record is rewritten with its old keys, unverified and
  // dated. Further mismatches write nothing, which preserves that first date. Because the verified
  // flag is dropped here, the gate holds the device back from now on.
  if (!stored.changePending) {
    // The old keys stay until the user accepts the change; the first sight of it is dated.
    co_await m_storage->saveTrustedIdentity(userId, deviceId, std::move(stored.identityKey),
                                            std::move(stored.pqPublicKey), false,
                                            m_clock->nowMicros());
  }
  logger().w("[Trust] Identity-Key von " + deviceLabel(userId, deviceId) +
             " hat sich GEÄNDERT – möglicher Neuaufbau dieses Geräts oder ein Angriff");
  // Returns the new keys although the record keeps the old ones, so a caller can show them and
  // hand them to acceptChangedIdentity.
  co_return IdentityTrust{IdentityTrustStatus::changed, std::move(identityKey),
                          std::move(pqPublicKey)};
}

// Overwrites the record without a change time, which ends the pending change and leaves the device
// pinned. The gate keeps holding it back until markVerified stores the flag as true.
Task<void> IdentityTrustService::acceptChangedIdentity(std::string userId, std::string deviceId,
                                                       std::string identityKey,
                                                       std::optional<std::string> pqPublicKey) {
  co_await m_storage->saveTrustedIdentity(userId, deviceId, std::move(identityKey),
                                          std::move(pqPublicKey), false);
  logger().i("[Trust] Geänderter Identity-Key von " + deviceLabel(userId, deviceId) +
             " übernommen (Verifikation zurückgesetzt)");
}

// The keys are written without being compared with the record, so the flag applies to exactly the
// pair the caller passes. Without an ML-DSA key, a true flag alone does not satisfy allowsSending.
Task<void> IdentityTrustService::markVerified(std::string userId, std::string deviceId,
                                              std::string identityKey,
                                              std::optional<std::string> pqPublicKey,
                                              bool verified) {
  co_await m_storage->saveTrustedIdentity(std::move(userId), std::move(deviceId),
                                          std::move(identityKey), std::move(pqPublicKey), verified);
}

}  // namespace varnel
