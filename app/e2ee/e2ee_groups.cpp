// Group messages and sender-key distribution: a group message is sealed once with the own
// sender key of the group; every member device receives that key through its pairwise session
// with this device. Sealing, opening and the look-ups act on the in-memory store directly (the
// outbox and the message cache call them inside their own crypto transactions); rotation,
// building a delivery and accepting one are crypto transactions of their own.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/envelope.h"
#include "crypto/experimental_pq_ratchet.h"
#include "e2ee/e2ee_message_support.h"
#include "e2ee/e2ee_service.h"
#include "storage/error_text.h"

namespace varnel {

using namespace e2ee_support;

namespace {

LogService& logger() { return LogService::instance(); }

constexpr const char* kIdentityMissing = "Identity not initialized";
constexpr const char* kOwnerNotVerified = "Sender-key owner is not the verified sender device";
constexpr const char* kNoRecipient = "Sender-key distribution without recipient device";

// Group ids are server ids; far longer ones only come from a hostile sender and would end up in
// storage keys.
constexpr size_t kMaxGroupIdChars = 1024;

// Texts of a received delivery longer than anything a sender builds are refused before they are
// decoded: the sender id is one identity key, the sealed key one hybrid frame, the handshake
// fields one ephemeral key and one ML-KEM ciphertext.
void requireBoundedFields(const OrderedJson& distribution) {
  const struct {
    const char* key;
    size_t maxChars;
  } bounds[] = {
      {"groupId", kMaxGroupIdChars},
      {"senderId", base64Length(SenderKey::kSenderIdBytes)},
      {"encryptedKey", base64Length(ExperimentalTripleRatchetMessage::kMaxFrameBytes)},
      {"x3dhEphemeralKey", base64Length(EnvelopeSet::kEphemeralKeyBytes)},
      {"kemCiphertext", base64Length(EnvelopeSet::kKemCiphertextBytes)},
  };
  for (const auto& bound : bounds) {
    const auto it = distribution.find(bound.key);
    if (it == distribution.end() || !it->is_string()) continue;
    const size_t length = it->get_ref<const std::string&>().size();
    if (length > bound.maxChars) {
      throw FormatError(std::string("Sender-key distribution field \"") + bound.key +
                        "\" too large: " + std::to_string(length) + " characters");
    }
  }
}

// The trust record vouches for the sender key's owner: the device is verified, no key change is
// pending, and the record names the identity key the delivery claims.
bool ownsSenderKey(const std::optional<OrderedJson>& record, ByteView senderId) {
  if (!record || !record->is_object()) return false;
  const auto verified = record->find("verified");
  if (verified == record->end() || !verified->is_boolean() || !verified->get<bool>()) return false;
  if (record->contains("changedAt")) return false;
  return recordText(*record, "identityKey") == std::optional<std::string>(base64Encode(senderId));
}

}  // namespace

// --- Sealing and opening

std::string E2eeService::encryptGroupMessage(const std::string& groupId, ByteView plaintext) {
  if (!m_identity) throw StateError(kIdentityMissing);
  return base64Encode(
      m_senderKeyStore->encryptGroupMessage(groupId, m_identity->publicKey, plaintext));
}

Bytes E2eeService::decryptGroupMessage(const std::string& groupId, const std::string& ciphertext) {
  // The same bound as the packet check: no sender builds a longer group message.
  const Bytes message = decodeBounded(ciphertext, kMaxWireBytes, "Group message");
  return m_senderKeyStore->decryptGroupMessage(groupId, message);
}

bool E2eeService::hasOwnSenderKey(const std::string& groupId) {
  return ownSenderKeyId(groupId).has_value();
}

std::optional<int64_t> E2eeService::ownSenderKeyId(const std::string& groupId) {
  if (!m_identity) return std::nullopt;
  const std::optional<SenderKey> own =
      m_senderKeyStore->getOwnSenderKey(groupId, m_identity->publicKey);
  if (!own) return std::nullopt;
  return own->keyId();
}

// --- The own sender key

Task<void> E2eeService::rotateOwnSenderKey(std::string groupId) {
  auto body = [this, groupId = std::move(groupId)]() { return rotateOwnSenderKeyBody(groupId); };
  co_await cryptoTransaction(std::move(body));
}

Task<void> E2eeService::rotateOwnSenderKeyBody(std::string groupId) {
  if (!m_identity) co_return;
  (void)m_senderKeyStore->generateSenderKey(groupId, m_identity->publicKey);
  co_await persistSenderKeys(groupId);
}

Task<void> E2eeService::persistSenderKeys(std::string groupId) {
  OrderedJson entry = m_senderKeyStore->groupToJson(groupId);
  co_await m_storage->saveSenderKeys(std::move(groupId), std::move(entry));
}

// --- Delivering the own sender key to one member device

Task<SenderKeyDistributionMessage> E2eeService::buildDistributionMessageFor(
    std::string groupId, std::string recipientUserId, std::string recipientDeviceId) {
  auto body = [this, groupId = std::move(groupId), recipientUserId = std::move(recipientUserId),
               recipientDeviceId = std::move(recipientDeviceId)]() {
    return buildDistributionMessageForBody(groupId, recipientUserId, recipientDeviceId);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<SenderKeyDistributionMessage> E2eeService::buildDistributionMessageForBody(
    std::string groupId, std::string recipientUserId, std::string recipientDeviceId) {
  if (!m_identity) throw StateError(kIdentityMissing);
  const std::shared_ptr<AppRatchet> target = session(recipientUserId, recipientDeviceId);
  if (!target) {
    throw StateError("No established session with " + recipientUserId + "/" + recipientDeviceId);
  }
  HandshakeFields fields = handshakeFieldsToSend(*target);
  SenderKeyDistributionMessage message = m_senderKeyStore->distributeToMember(
      groupId, m_identity->publicKey, *target, fields.kemCiphertext, fields.usedOneTimePreKeyId,
      fields.x3dhEphemeralKey);
  co_await persistSession(recipientUserId, recipientDeviceId, target);
  co_return message;
}

// --- Accepting a delivery from a peer device

Task<void> E2eeService::receiveSenderKeyDistribution(OrderedJson distribution,
                                                     std::string senderDeviceId,
                                                     std::string senderId,
                                                     std::optional<std::string> usedOneTimePreKeyId,
                                                     std::optional<std::string> x3dhEphemeralKey) {
  auto body = [this, distribution = std::move(distribution),
               senderDeviceId = std::move(senderDeviceId), senderId = std::move(senderId),
               usedOneTimePreKeyId = std::move(usedOneTimePreKeyId),
               x3dhEphemeralKey = std::move(x3dhEphemeralKey)]() {
    return receiveSenderKeyDistributionBody(distribution, senderDeviceId, senderId,
                                            usedOneTimePreKeyId, x3dhEphemeralKey);
  };
  co_await cryptoTransaction(std::move(body));
}

Task<void> E2eeService::receiveSenderKeyDistributionBody(
    OrderedJson distribution, std::string senderDeviceId, std::string senderId,
    std::optional<std::string> usedOneTimePreKeyId, std::optional<std::string> x3dhEphemeralKey) {
  const std::string& sender = senderId;
  const std::string& senderDevice = senderDeviceId;
  requireObject(distribution, "Sender-key distribution");

  // Every delivery is addressed to one device; one that names none would be taken by every
  // device that holds a session with the sender.
  const std::optional<std::string> recipientDevice =
      recordText(distribution, "recipientDeviceId");
  const std::optional<std::string> recipientUser = recordText(distribution, "recipientUserId");
  if (!recipientDevice || !recipientUser) throw StateError(kNoRecipient);
  const std::string ownDeviceId = co_await m_deviceIdentity->deviceId();
  if (*recipientDevice != ownDeviceId || recipientUser != currentUserId) co_return;

  requireBoundedFields(distribution);
  const SenderKeyDistributionMessage message = SenderKeyDistributionMessage::fromJson(distribution);
  const std::string& groupId = message.groupId;

  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(sender, senderDevice);
  if (!ownsSenderKey(record, message.senderId)) throw StateError(kOwnerNotVerified);

  // The delivery's own handshake fields first: a session set up for it carries them there.
  const std::optional<std::string> ephemeralKey =
      message.x3dhEphemeralKey ? std::optional<std::string>(base64Encode(*message.x3dhEphemeralKey))
                               : x3dhEphemeralKey;
  const std::optional<std::string> oneTimePreKeyId =
      message.usedOneTimePreKeyId
          ? std::optional<std::string>(std::to_string(*message.usedOneTimePreKeyId))
          : usedOneTimePreKeyId;
  const std::optional<Bytes>& kemCiphertext = message.kemCiphertext;

  HeldSessionGuard guard{this, {sender, senderDevice}, session(sender, senderDevice)};
  if (!guard.held) guard.held = co_await loadSession(sender, senderDevice);
  const std::shared_ptr<AppRatchet> held = guard.held;
  if (held) {
    SessionSnapshot snapshot(*held);
    const SenderKeyStore keysBefore = *m_senderKeyStore;
    std::exception_ptr failure;
    try {
      co_await validatePendingPreKey(sender, senderDevice);
      (void)m_senderKeyStore->receiveDistribution(*held, message);
      co_await commitInboundSession(sender, senderDevice, held);
      co_await persistSenderKeys(groupId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    snapshot.restoreInto(*held);
    *m_senderKeyStore = keysBefore;

    auto fromArchive = [this, &message](AppRatchet& archived) {
      return m_senderKeyStore->receiveDistribution(archived, message);
    };
    const std::optional<SenderKey> late =
        co_await receiveArchived(sender, senderDevice, fromArchive, ArchiveUse::settleCrossing);
    if (late) {
      co_await persistSenderKeys(groupId);
      co_return;
    }

    const std::string failureText = errorTextForm(failure);
    const std::optional<Bytes> ephemeral =
        ephemeralKey ? tryBase64Decode(*ephemeralKey) : std::nullopt;
    if (!ephemeralKey || repeatsHeldHandshake(*held, ephemeral, message.encryptedKey)) {
      logger().e("[E2EE] Sender-Key-Distribution von " + sender +
                 " konnte nicht verarbeitet werden (" + failureText +
                 ") und die Nachricht trägt kein X3DH-Material – Session-Zustand wurde "
                 "zurückgerollt");
      std::rethrow_exception(failure);
    }
    logger().w("[E2EE] Bestehende Session mit " + sender + "/" + senderDevice +
               " konnte die Sender-Key-Distribution nicht verarbeiten (" + failureText +
               ") – verwerfe sie und versuche eine X3DH-Neuetablierung");
    removeSession(sender, senderDevice);
    guard.removed = true;
    forgetDeferredSessions(sender, senderDevice);
    co_await m_storage->deleteSession(sender, senderDevice);
  }

  const std::optional<int64_t> pendingBefore = pendingOneTimePreKey(sender, senderDevice);
  std::shared_ptr<AppRatchet> fresh;
  bool established = false;
  std::exception_ptr failure;
  try {
    fresh = co_await ensureSessionForIncoming(kemCiphertext, senderDevice, sender, oneTimePreKeyId,
                                              ephemeralKey);
    if (!fresh) throw StateError("Session establishment failed: no session was set up");
    established = true;
    co_await validatePendingPreKey(sender, senderDevice);
    (void)m_senderKeyStore->receiveDistribution(*fresh, message);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (established) {
      logger().e("[E2EE] Sender-Key-Distribution von " + sender +
                 " konnte auch nach X3DH-Neuetablierung nicht verarbeitet werden: " +
                 errorTextForm(failure));
    }
    // Neither the responder session nor its one-time pre-key is kept, and the old session comes
    // back in memory and in storage, for a caller that goes on inside its own transaction.
    dropFailedResponder(sender, senderDevice, pendingBefore);
    if (held && guard.removed) {
      putSession(sender, senderDevice, held);
      guard.done = true;
      forgetDeferredSessions(sender, senderDevice);
      co_await m_storage->saveSession(sender, senderDevice, held->exportState());
    }
    std::rethrow_exception(failure);
  }
  guard.done = true;
  if (held) co_await archiveSession(sender, senderDevice, held);
  co_await commitInboundSession(sender, senderDevice, fresh);
  co_await persistSenderKeys(groupId);
}

}  // namespace varnel
