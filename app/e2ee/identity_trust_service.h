#pragma once
// Which peer devices the user trusts: pins a device's keys on first sight, notices when they
// change, lets the user accept a change or verify a device, and answers the screens' and the
// sending gate's questions. All state lives in the stored trust records; the service keeps none.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/clock.h"
#include "models/remote_device.h"

namespace varnel {

class E2eeService;
class StorageService;

enum class IdentityTrustStatus { pinned, verified, changed };
// "IdentityTrustStatus." followed by the value's name.
std::string toString(IdentityTrustStatus status);

// The trust of one peer device: its status, the user's identity key and the device's ML-DSA-65
// public key, both base64.
struct IdentityTrust {
  IdentityTrustStatus status = IdentityTrustStatus::pinned;
  std::string identityKey;  // empty when the record names none
  std::optional<std::string> pqPublicKey;

  bool operator==(const IdentityTrust&) const = default;
};

// The trust of all stored devices of one user.
struct AggregateTrust {
  IdentityTrustStatus status = IdentityTrustStatus::pinned;

  bool operator==(const AggregateTrust&) const = default;
};

// One row of the safety-number screen.
struct DeviceTrust {
  std::string deviceId;
  std::string safetyNumber;  // 60 digits
  std::optional<IdentityTrust> trust;

  bool operator==(const DeviceTrust&) const = default;
};

class IdentityTrustService {
 public:
  // The clock dates the first sight of a changed key.
  IdentityTrustService(std::shared_ptr<StorageService> storage, std::shared_ptr<E2eeService> e2ee,
                       std::shared_ptr<Clock> clock = Clock::system());

  // The stored record's status and keys; none without a record. A record whose "changedAt" is
  // not text, or whose keys are not text, is a TypeError.
  Task<std::optional<IdentityTrust>> peek(std::string userId, std::string deviceId);
  // changed when any stored device of the user is changed, verified when all are, else pinned;
  // none when the user has no stored record.
  Task<std::optional<AggregateTrust>> peekAggregate(std::string userId);
  // Whether every device on the server's (freshly fetched) list is verified, has no pending
  // change and names its ML-DSA key; none when the list is empty.
  Task<std::optional<bool>> allDevicesVerifiedForSending(std::string userId);
  // The devices on the server's list of userId (freshly fetched with forceRefresh, else one
  // young enough) that keep a send from going out, as allDevicesVerifiedForSending judges them,
  // in the server's order; this device is left out of the own account's list. A listing that
  // failed is a StateError, never an empty list: "nothing holds back" must not stand for "not
  // known".
  Task<std::vector<RemoteDevice>> devicesHoldingBackSending(std::string userId,
                                                            bool forceRefresh = true);
  // The rows of the safety-number screen, by device id. Fetching a device's bundle pins a new
  // device and marks one whose keys changed; a device without a computable number has no row.
  Task<std::vector<DeviceTrust>> devicesFor(std::string localUserId, std::string peerUserId);
  // The 60 digits for one peer device, from the own keys and the given peer keys (a key not
  // given comes from the stored record); none when a key is missing or has the wrong length.
  // FormatError for a key that is not base64.
  Task<std::optional<std::string>> safetyNumber(std::string deviceId, std::string localUserId,
                                                std::optional<std::string> identityKey,
                                                std::optional<std::string> pqPublicKey,
                                                std::string peerUserId);
  // Pins the keys of a device seen for the first time, or compares them with the pinned ones.
  // Other keys mark the record changed (keeping the old keys and the first change time) and
  // come back as changed with the new keys; so do the pinned keys while a change is pending.
  Task<IdentityTrust> checkAndPin(std::string userId, std::string deviceId, std::string identityKey,
                                  std::string pqPublicKey);
  // Takes the given keys as the device's, unverified: it must be verified again.
  Task<void> acceptChangedIdentity(std::string userId, std::string deviceId,
                                   std::string identityKey, std::optional<std::string> pqPublicKey);
  // Stores the given keys with the given flag; settles a pending change.
  Task<void> markVerified(std::string userId, std::string deviceId, std::string identityKey,
                          std::optional<std::string> pqPublicKey, bool verified);

 private:
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<E2eeService> m_e2ee;
  std::shared_ptr<Clock> m_clock;
};

}  // namespace varnel
