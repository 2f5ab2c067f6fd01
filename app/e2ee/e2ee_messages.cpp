// Direct messages and call signals: one plaintext sealed for every device of the peer and every
// other device of the own account, the checks a received packet passes before anything is
// decrypted, decryption through the held session, the archives or a new responder session, and
// call signals sealed for one peer device and opened again through the same sessions.
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/hash.h"
#include "core/log_service.h"
#include "crypto/envelope.h"
#include "crypto/experimental_pq_ratchet.h"
#include "pq_ratchet/ratchet.h"
#include "e2ee/e2ee_message_support.h"
#include "e2ee/e2ee_service.h"
#include "storage/error_text.h"

namespace varnel {

using namespace e2ee_support;

namespace {

LogService& logger() { return LogService::instance(); }

// The algorithm name a message must carry word for word; requireSignedForm refuses any other
// before a key is looked at.
constexpr const char* kAlgorithm = "ML-DSA-65-v2";
constexpr const char* kSenderDeviceMismatch = "Sender device mismatch";
constexpr const char* kSenderNotVerified = "Sender device is not verified";
// Smallest decoded group message that is accepted. It is larger than kGroupSenderKeyBytes, so a
// message that passes this bound has enough bytes for the sender key to be cut from its front.
constexpr size_t kGroupMessageMinBytes = 76;
// Length of the key at the front of a group message, which has to equal the identityKey in the
// sender's trust record.
constexpr size_t kGroupSenderKeyBytes = 32;

// A hybrid frame is the plaintext plus a fixed part (frame prefix, classical header, nonce and
// tag: the frame's minimum) plus a post-quantum header of at most kHeaderLength bytes. Sized for
// the largest header, so the check needs no ratchet step and never lets a frame through that an
// envelope cannot carry.
constexpr size_t kSealedOverheadBytes =
    ExperimentalTripleRatchetMessage::kMinFrameBytes + pq::kHeaderLength;
// The limit itself is still allowed: a plaintext of exactly this many bytes passes
// requireSealable, one byte more throws.
constexpr size_t kMaxSealablePlaintextBytes =
    EnvelopeSet::kMaxCiphertextBytes - kSealedOverheadBytes;
// size_t does not go negative: if the overhead ever outgrew the ciphertext limit, the subtraction
// would wrap to a huge number and the size check would let everything through. The wrapped value
// is larger than the limit, so this comparison stops the build instead.
static_assert(kMaxSealablePlaintextBytes < EnvelopeSet::kMaxCiphertextBytes);

std::string boolText(bool value) { return value ? "true" : "false"; }

// Call this before encryptBytes, so that a plaintext that is too large is refused while the
// ratchet is still untouched.
void requireSealable(size_t plaintextBytes) {
  if (plaintextBytes > kMaxSealablePlaintextBytes) {
    throw StateError("Plaintext too large for one envelope: " + std::to_string(plaintextBytes) +
                     " bytes, at most " + std::to_string(kMaxSealablePlaintextBytes));
  }
}

// Decrypts with a held session; a failed try leaves that very object as it was before.
struct TryResult {
  // Set when decryption succeeded; otherwise failure holds the exception, so one of the two is
  // filled after each try.
  std::optional<Bytes> plaintext;
  std::exception_ptr failure;
};

TryResult tryHeldSession(AppRatchet& held, ByteView ciphertext) {
  // The snapshot has to exist before decryptBytes runs, because a decryption that throws half way
  // may already have changed the ratchet.
  SessionSnapshot snapshot(held);
  TryResult result;
  try {
    result.plaintext = held.decryptBytes(ciphertext);
  } catch (...) {
    result.failure = std::current_exception();
    // The state is written back into the same object instead of a new one, so everyone who shares
    // the pointer sees the restored session. Callers rely on this when they later archive the held
    // session or put it back.
    snapshot.restoreInto(held);
  }
  return result;
}

// A one-time pre-key id as the sender wrote it: decimal digits with an optional sign, nothing
// else.
std::optional<int64_t> parseOneTimePreKeyId(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over by hand:
  // "+17" gives 17 and "-3" gives -3.
  if (*begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // Covers a number outside int64_t, trailing text ("12a" stops at the a, so ptr is not end) and a
  // lone "+", which leaves an empty range. The callers then carry on as if no id had been sent.
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

std::string textOrNull(const std::optional<std::string>& text) { return text ? *text : "null"; }

// Checks the shape before reading, so a bundle that is no object, or whose identity_key is missing
// or not a string, yields nullopt and no JSON exception. Both decrypt paths turn that into a
// StateError.
std::optional<std::string> identityKeyOf(const OrderedJson& bundle) {
  if (!bundle.is_object()) return std::nullopt;
  const auto it = bundle.find("identity_key");
  if (it == bundle.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether a session was set up with the keys a trust record names now.
bool setUpUnder(AppRatchet& session, const OrderedJson& record) {
  const SessionState* state = session.state();
  // A session without state matches no record. The key is wrapped in an optional so that a record
  // without identityKey compares unequal, and it is compared as base64 text, the form the record
  // holds.
  return state &&
         std::optional<std::string>(base64Encode(state->remoteIdentityPublicKey)) ==
             recordText(record, "identityKey") &&
         state->remotePqPublicKey == recordText(record, "pqPublicKey");
}

// The held session could not open the packet. Without handshake material nothing else can, so
// its failure is the packet's; with it, the held session gives way to the one the handshake sets
// up (the caller removes it).
void giveWayOrRethrow(const char* scope, const char* packet, bool hasHandshake,
                      const std::exception_ptr& failure) {
  const std::string text = errorTextForm(failure);
  // Both callers pass true only for a handshake that does not merely repeat the one the held
  // session came from; an ephemeral key alone is not enough.
  if (!hasHandshake) {
    logger().e(std::string("[E2EE ") + scope +
               "] Entschlüsselung mit bestehender Session fehlgeschlagen und kein X3DH-Material "
               "vorhanden: " +
               text);
    // Leaving by exception here keeps the held session in place, because the callers remove it
    // only after this function has returned.
    std::rethrow_exception(failure);
  }
  logger().w(std::string("[E2EE ") + scope + "] Bestehende Session konnte " + packet +
             " nicht entschlüsseln (" + text + ") – versuche X3DH-Neuetablierung");
}

}  // namespace

size_t E2eeService::maxPlaintextBytes() { return kMaxSealablePlaintextBytes; }

// Tells how many bytes a plaintext is over the limit: limit plus 5 gives 5, anything that fits
// gives 0. The comparison comes first because the unsigned subtraction would wrap for a short
// plaintext.
size_t E2eeService::plaintextBytesOver(size_t plaintextBytes) {
  return plaintextBytes > kMaxSealablePlaintextBytes ? plaintextBytes - kMaxSealablePlaintextBytes
                                                     : 0;
}

// --- Direct messages

Task<OrderedJson> E2eeService::encryptDirectMessage(std::string chatId, Bytes plaintext,
                                                    std::string remoteUserId) {
  auto body = [this, chatId = std::move(chatId), plaintext = std::move(plaintext),
               remoteUserId = std::move(remoteUserId)]() {
    // The body takes its parameters by value, so its coroutine frame owns them through each
    // suspension and does not depend on the captures of this lambda.
    return encryptDirectMessageBody(chatId, plaintext, remoteUserId);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<OrderedJson> E2eeService::encryptDirectMessageBody(std::string chatId, Bytes plaintext,
                                                        std::string remoteUserId) {
  const std::string ownDeviceId = co_await m_deviceIdentity->deviceId();
  logger().d("[E2EE encryptDM] start | remoteUserId=" + remoteUserId + " chatId=" + chatId +
             " plainLen=" + std::to_string(plaintext.size()));
  // Before any device is reached: the gates below may already consume one-time pre-keys.
  requireSealable(plaintext.size());

  // Both accounts' devices are checked against their trust records before either is reached: an
  // own device that cannot be written to must not cost the peer's devices their one-time
  // pre-keys on every retry.
  const std::optional<std::string> ownUserId = currentUserId;
  const std::vector<std::string> peerDevices = co_await trustedRecipientDevices(remoteUserId, {});
  std::vector<std::string> ownDevices;
  // Without a signed-in user the list stays empty and the message is sealed for the peer's devices
  // alone.
  if (ownUserId) ownDevices = co_await trustedRecipientDevices(*ownUserId, ownDeviceId);
  co_await reachRecipientDevices(remoteUserId, peerDevices);
  if (ownUserId) co_await reachRecipientDevices(*ownUserId, ownDevices);

  std::vector<PeerKey> targets;
  for (const std::string& id : peerDevices) targets.emplace_back(remoteUserId, id);
  // Dereferencing ownUserId is sound here: ownDevices has entries only if the id was set above.
  for (const std::string& id : ownDevices) targets.emplace_back(*ownUserId, id);

  // Duplicates are found by device id alone, because an envelope names its device but not the
  // user, and the receiver looks its envelope up by that id. The first entry wins, and peers come
  // first: with peer devices A and B and own devices B and C, the result is A and B under the
  // peer, C under the own account, and B is logged as dropped.
  std::vector<PeerKey> unique;
  std::vector<std::string> dropped;
  for (PeerKey& target : targets) {
    bool seen = false;
    for (const PeerKey& kept : unique) {
      if (kept.second == target.second) {
        seen = true;
        break;
      }
    }
    if (seen) {
      dropped.push_back(target.second);
    } else {
      unique.push_back(std::move(target));
    }
  }
  if (!dropped.empty()) {
    std::string names;
    for (const std::string& id : dropped) {
      if (!names.empty()) names += ", ";
      names += id;
    }
    logger().w("[E2EE encryptDM] doppelt adressierte Geräte übersprungen: " + names);
  }
  if (unique.empty()) {
    logger().e("[E2EE encryptDM] kein einziges erreichbares Gerät für " + remoteUserId);
    throw StateError("No Double Ratchet session for user " + remoteUserId);
  }

  std::vector<MessageEnvelope> envelopes;
  for (const auto& [userId, deviceId] : unique) {
    std::shared_ptr<AppRatchet> target = session(userId, deviceId);
    // A device without a session is passed over and does not fail the whole message. Only when no
    // envelope at all comes out of the loop does the check after it throw.
    if (!target) continue;
    MessageEnvelope envelope;
    envelope.deviceId = deviceId;
    envelope.ciphertext = target->encryptBytes(plaintext);
    HandshakeFields fields = handshakeFieldsToSend(*target);
    envelope.x3dhEphemeralKey = std::move(fields.x3dhEphemeralKey);
    // The id travels as decimal text, 17 as "17", which parseOneTimePreKeyId turns back into a
    // number on the other side. Without an id the field stays unset.
    if (fields.usedOneTimePreKeyId) {
      envelope.usedOneTimePreKeyId = std::to_string(*fields.usedOneTimePreKeyId);
    }
    envelope.kemCiphertext = std::move(fields.kemCiphertext);
    envelopes.push_back(std::move(envelope));
    // Stored after the encryption, so the saved ratchet is already past the key this envelope
    // used. A session reloaded from an older state would encrypt its next message with the same
    // key again.
    co_await persistSession(userId, deviceId, target);
  }
  if (envelopes.empty()) throw StateError("No Double Ratchet session for user " + remoteUserId);

  // Counted now because the next line moves the vector away.
  const size_t count = envelopes.size();
  const EnvelopeSet set(ownDeviceId, std::move(envelopes));
  // The version byte goes in front of the envelope set. On the way in, checkIncomingMessage reads
  // byte 0 as the version and parses everything from byte 1 on as the set.
  const WireMessage wire{WireMessage::kEnvelopeSetVersion, set.toBytes()};
  const Bytes wireBytes = wire.toBytes();
  logger().d("[E2EE encryptDM] erfolgreich | " + std::to_string(count) +
             " Umschlag/Umschläge | wireLen=" + std::to_string(wireBytes.size()));
  OrderedJson result = OrderedJson::object();
  result["chat_id"] = chatId;
  result["ciphertext"] = base64Encode(wireBytes);
  result["nonce"] = "";
  co_return result;
}

// The checks that need no key: the right chat, a named sender device, the expected algorithm and a
// signature that is present. verifyIncomingMessage runs them before it reads storage;
// checkIncomingMessage repeats them because it can also be called directly with trust already
// loaded.
void E2eeService::requireSignedForm(const Message& message, const std::string& chatId) {
  if (message.chat_id != chatId || message.sender_device_id.empty() ||
      message.signing_key_algo != kAlgorithm || message.signature.empty()) {
    throw StateError("Unverified legacy or invalid message");
  }
}

Task<void> E2eeService::verifyIncomingMessage(Message message, std::string chatId, bool isGroup) {
  requireSignedForm(message, chatId);
  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(message.sender_id, message.sender_device_id);
  checkIncomingMessage(message, chatId, isGroup, record);
}

// Does the work that depends on the sender device and not on the message, so one result can serve
// for several messages of that device. Each early return comes before usable is set, and
// checkIncomingMessage then refuses the message.
IncomingTrust IncomingTrust::from(std::optional<OrderedJson> record) {
  IncomingTrust trust;
  trust.record = std::move(record);
  if (!isUsableTrustRecord(trust.record)) return trust;
  const std::optional<std::string> pqKey = recordText(*trust.record, "pqPublicKey");
  std::optional<Bytes> pqKeyBytes = pqKey ? tryBase64Decode(*pqKey) : std::nullopt;
  if (!pqKeyBytes) return trust;
  // The hash is taken over the decoded key bytes, not over their base64 text. A message must carry
  // this same hex string as its sender_key_fingerprint.
  trust.fingerprint = sha256Hex(*pqKeyBytes);
  trust.verifyingKey = PqSignatureAdapter::expand(*pqKeyBytes);
  // Moved last, since the fingerprint and the expanded key are both computed from these bytes.
  trust.pqPublicKey = std::move(*pqKeyBytes);
  trust.usable = true;
  return trust;
}

void E2eeService::checkIncomingMessage(const Message& message, const std::string& chatId,
                                       bool isGroup, const std::optional<OrderedJson>& record) {
  (void)checkIncomingMessage(message, chatId, isGroup, IncomingTrust::from(record));
}

// Throws unless the message passes, and hands back the decoded ciphertext, which fits the
// wireBytes parameter of decryptDirectMessage and saves a second decoding. The result is empty
// only for a direct message with a sender_key_blob whose ciphertext was too long or not base64.
std::optional<Bytes> E2eeService::checkIncomingMessage(const Message& message,
                                                       const std::string& chatId, bool isGroup,
                                                       const IncomingTrust& trust) {
  requireSignedForm(message, chatId);
  // Starts as false so that unusable trust, a different fingerprint, an undecodable signature and
  // a failed verification all end in the same error below.
  bool signatureValid = false;
  if (trust.usable && trust.verifyingKey && trust.fingerprint == message.sender_key_fingerprint) {
    // A signature that is not even base64 is as invalid as a wrong one.
    const std::optional<Bytes> signature = tryBase64Decode(message.signature);
    if (signature) {
      // Verification needs only the public key: a signer of the right mode without a key pair.
      const Signer verifier;
      // The signature covers the ciphertext as the text that was received, so it is checked before
      // any of that text is decoded. The sender and device ids are part of the input, which binds
      // the message to the trust record it is checked against.
      const Bytes input = Signer::packetSignatureInput(
          message.chat_id, message.ciphertext, message.nonce, message.prev_message_hash,
          message.sender_device_id, message.sender_id, message.sender_key_blob.value_or(""));
      signatureValid = verifier.adapter().verify(*trust.verifyingKey, input, *signature);
    }
  }
  if (!signatureValid) throw StateError("Message signature or device trust invalid");

  std::optional<Bytes> decoded;
  // The length of the text is compared first, so an oversized ciphertext is not decoded at all. It
  // leaves decoded empty and is treated from here on like text that is not base64.
  if (message.ciphertext.size() <= base64Length(kMaxWireBytes)) {
    decoded = tryBase64Decode(message.ciphertext);
  }
  if (isGroup) {
    // The record is present at this point: a valid signature requires trust.usable, which
    // IncomingTrust::from sets only for a usable record.
    const std::optional<std::string> identityKey = recordText(*trust.record, "identityKey");
    // The order matters: the size test has to come before first(), which must not be asked for
    // more bytes than there are. The signature proves the device; this comparison proves that the
    // key inside the message belongs to it too.
    if (!decoded || decoded->size() < kGroupMessageMinBytes || !identityKey ||
        base64Encode(ByteView(*decoded).first(kGroupSenderKeyBytes)) != *identityKey) {
      throw StateError("Group sender identity mismatch");
    }
    return decoded;
  }

  // With a sender_key_blob the sender device inside the envelopes is not compared here.
  // decryptDirectMessageBody makes that comparison itself before it touches a session.
  if (message.sender_key_blob && !message.sender_key_blob->empty()) return decoded;
  // A ciphertext that does not decode cannot show its sender device either.
  if (!decoded) throw StateError(kSenderDeviceMismatch);
  // Empty input and other versions are passed on without an error, because
  // decryptDirectMessageBody refuses both with errors of their own.
  if (decoded->empty() || (*decoded)[0] != WireMessage::kEnvelopeSetVersion) return decoded;
  bool matches = false;
  try {
    // The envelope set names its sender device a second time. It must agree with the device whose
    // signature was just checked, and a set that cannot be parsed counts as a mismatch.
    matches = EnvelopeSet::fromBytes(ByteView(*decoded).subspan(1)).senderDeviceId() ==
              message.sender_device_id;
  } catch (const FormatError&) {
    matches = false;
  }
  if (!matches) throw StateError(kSenderDeviceMismatch);
  return decoded;
}

// True only for a well-formed envelope set that has nothing for this device. Oversized,
// undecodable, empty or differently versioned input gives false, so false does not mean that the
// message can be opened. No session is touched.
Task<bool> E2eeService::lacksEnvelopeForThisDevice(std::string ciphertext) {
  if (ciphertext.size() > base64Length(kMaxWireBytes)) co_return false;
  const std::optional<Bytes> decoded = tryBase64Decode(ciphertext);
  if (!decoded || decoded->empty() || (*decoded)[0] != WireMessage::kEnvelopeSetVersion) {
    co_return false;
  }
  // An optional, so the set can be built inside the try block and still be used after it.
  std::optional<EnvelopeSet> set;
  try {
    set.emplace(EnvelopeSet::fromBytes(ByteView(*decoded).subspan(1)));
  } catch (const FormatError&) {
    co_return false;
  }
  const std::string ownDeviceId = co_await m_deviceIdentity->deviceId();
  co_return set->forDevice(ownDeviceId) == nullptr;
}

Task<Bytes> E2eeService::decryptDirectMessage(std::string ciphertext,
                                              std::optional<std::string> myUserId,
                                              std::string nonce,
                                              std::optional<std::string> ratchetPublicKey,
                                              std::string senderId, std::string senderDeviceId,
                                              std::optional<std::string> x3dhEphemeralKey,
                                              std::optional<Bytes> wireBytes) {
  // The record's ratchet key and ephemeral key are only logged; the handshake material that
  // counts travels in this device's envelope.
  auto body = [this, ciphertext = std::move(ciphertext), myUserId = std::move(myUserId),
               nonce = std::move(nonce), hasRatchet = ratchetPublicKey.has_value(),
               senderId = std::move(senderId), senderDeviceId = std::move(senderDeviceId),
               hasEphemeral = x3dhEphemeralKey.has_value(),
               wireBytes = std::move(wireBytes)]() mutable {
    return decryptDirectMessageBody(ciphertext, myUserId, nonce, hasRatchet, senderId,
                                    senderDeviceId, hasEphemeral, std::move(wireBytes));
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<Bytes> E2eeService::decryptDirectMessageBody(std::string ciphertext,
                                                  std::optional<std::string> myUserId,
                                                  std::string nonce, bool hasRatchetPublicKey,
                                                  std::string senderId, std::string senderDeviceId,
                                                  bool hasX3dhEphemeralKey,
                                                  std::optional<Bytes> decodedWire) {
  const std::string& sender = senderId;
  // An id given by the caller takes precedence over the signed-in user. Besides logging, it only
  // decides which error a message without an envelope for this device raises.
  const std::optional<std::string> me = myUserId ? myUserId : currentUserId;
  logger().d("[E2EE decryptDM] start | senderId=" + sender + " ciphertextLen=" +
             std::to_string(ciphertext.size()) + " nonceLen=" + std::to_string(nonce.size()) +
             " hasRatchetPub=" + boolText(hasRatchetPublicKey) +
             " hasX3dhEphemeral=" + boolText(hasX3dhEphemeralKey));

  // Bytes the caller has already decoded are used as they are; otherwise the text is decoded here
  // under the same kMaxWireBytes limit that checkIncomingMessage applies.
  const Bytes wireBytes = decodedWire ? std::move(*decodedWire)
                                      : decodeBounded(ciphertext, kMaxWireBytes, "Wire message");
  if (wireBytes.empty()) throw FormatError("Wire message without version byte");
  const WireMessage wire = WireMessage::fromBytes(wireBytes);
  if (wire.version != WireMessage::kEnvelopeSetVersion) {
    const std::string version = std::to_string(wire.version);
    logger().e("[E2EE decryptDM] unbekannte Wire-Version: " + version);
    throw ArgumentError("Unknown wire version: " + version);
  }

  const std::string ownDeviceId = co_await m_deviceIdentity->deviceId();
  const EnvelopeSet set = EnvelopeSet::fromBytes(wire.payload);
  const std::string& senderDevice = set.senderDeviceId();
  // The record names the device whose signature was checked; the envelopes must come from it.
  if (senderDevice != senderDeviceId) throw StateError(kSenderDeviceMismatch);
  // Points into set, as senderDevice and sealed also do. The set is a local of this coroutine and
  // is not changed, so all of them stay valid across the awaits below.
  const MessageEnvelope* envelope = set.forDevice(ownDeviceId);
  const bool own = me && sender == *me;
  if (!envelope) {
    logger().d("[E2EE decryptDM] kein Umschlag für dieses Gerät (isOwn=" + boolText(own) + ", " +
               std::to_string(set.envelopes().size()) + " Umschläge)");
    // Encryption leaves out the sending device, so a message sent from here has no envelope to
    // open. The separate error type lets callers tell this case from a peer's message that was not
    // sealed for this device.
    if (own) {
      throw OwnMessageNotCachedError(
          "Eigene Nachricht ist nicht im lokalen Cache und kann nicht wiederhergestellt werden "
          "(Forward Secrecy)");
    }
    throw StateError(kNoEnvelopeText);
  }
  logger().d("[E2EE decryptDM] Umschlag gefunden | senderDevice=" + senderDevice);
  logger().d("[E2EE decryptDM] senderId=" + sender + " effectiveMyUserId=" + me.value_or("") +
             " ownOtherDevice=" + boolText(own));

  const Bytes& sealed = envelope->ciphertext;

  // The guard follows the held session through the steps that can throw: removed is set as soon as
  // the session is taken out, done once the new session has opened the message or the old one is
  // back in place.
  HeldSessionGuard guard{this, {sender, senderDevice}, session(sender, senderDevice)};
  // This shared pointer keeps the session alive after removeSession, so it can still be put back
  // on failure or archived on success.
  const std::shared_ptr<AppRatchet> held = guard.held;
  KnownSessionOpen opened = co_await openWithKnownSession(sender, senderDevice, held, sealed);
  if (opened.plaintext) {
    if (opened.byHeldSession) {
      logger().d("[E2EE decryptDM] Entschlüsselung OK (bestehende Session) | plainLen=" +
                 std::to_string(opened.plaintext->size()));
    }
    co_return std::move(*opened.plaintext);
  }
  if (held) {
    // An ephemeral key that repeats the held session's own handshake offers nothing new. Replacing
    // the session for it would throw away a working ratchet over one bad packet, so such a packet
    // fails with the held session's error.
    const bool newOffer = envelope->x3dhEphemeralKey &&
                          !repeatsHeldHandshake(*held, envelope->x3dhEphemeralKey, sealed);
    giveWayOrRethrow("decryptDM", "Nachricht", newOffer, opened.heldFailure);
    removeSession(sender, senderDevice);
    guard.removed = true;
  }

  logger().d("[E2EE decryptDM] KEINE Session für senderId=" + sender +
             " – X3DH Bob-Seite erforderlich");
  logger().d("[E2EE decryptDM] lade Identity-Key via Key-Bundle für " + sender);
  const ApiResult<OrderedJson> bundle = co_await fetchKeyBundle(sender, senderDevice, false);
  if (const ApiError* error = bundle.error()) {
    logger().e("[E2EE decryptDM] Key-Bundle für senderId=" + sender +
               " nicht abrufbar: " + error->message);
    throw StateError("No session for sender " + sender +
                     " and could not fetch key bundle: " + error->message);
  }
  // Only the identity key comes from the bundle. The ephemeral key, the KEM ciphertext and the
  // pre-key id are taken from the envelope.
  const std::optional<std::string> identityKeyText = identityKeyOf(bundle.ok()->data);
  if (!identityKeyText) {
    logger().e("[E2EE decryptDM] Key-Bundle für " + sender + " hat keinen identity_key");
    throw StateError("Key bundle for sender " + sender + " has no identity_key");
  }
  const Bytes identityKey = base64Decode(*identityKeyText);
  logger().d("[E2EE decryptDM] identity_key geladen (" + std::to_string(identityKey.size()) +
             " bytes)");
  // Reached without a key only when no session was held, because giveWayOrRethrow has already
  // thrown in the other case.
  if (!envelope->x3dhEphemeralKey) {
    logger().e(
        "[E2EE decryptDM] kein x3dh_ephemeral_key in Nachricht und keine Session vorhanden – "
        "Nachricht kann nicht entschlüsselt werden. Bitte neue Session anfordern von " +
        sender);
    throw StateError("No session for sender " + sender +
                     " and no X3DH ephemeral key: message cannot be decrypted. Request a new "
                     "session from " +
                     sender);
  }
  const std::optional<std::string>& otpkText = envelope->usedOneTimePreKeyId;
  const std::optional<int64_t> otpkId = parseOneTimePreKeyId(otpkText);
  // An unreadable id is handled as no id. If the sender did mix in a one-time pre-key, the two
  // sides derive different secrets and the decryption below fails.
  if (otpkText && !otpkId) {
    logger().w("[E2EE decryptDM] usedOneTimePreKeyId \"" + *otpkText +
               "\" konnte nicht als int geparst werden – ignoriere OTPK");
  }
  logger().d("[E2EE decryptDM] rufe establishSessionBob auf | senderId=" + sender +
             " aliceEkLen=" + std::to_string(envelope->x3dhEphemeralKey->size()) +
             " otpkId_raw=" + textOrNull(otpkText) +
             " otpkId_parsed=" + (otpkId ? std::to_string(*otpkId) : std::string("null")));
  // Read before establishSessionBob, which can replace the pending entry; dropFailedResponder
  // needs the earlier value to put it back.
  const std::optional<int64_t> pendingBefore = pendingOneTimePreKey(sender, senderDevice);
  const ApiResult<std::monostate> established =
      co_await establishSessionBob(sender, *envelope->x3dhEphemeralKey, identityKey, senderDevice,
                                   envelope->kemCiphertext, otpkId);
  if (const ApiError* error = established.error()) {
    logger().e("[E2EE decryptDM] establishSessionBob fehlgeschlagen: " + error->message);
    throw StateError(std::string(e2ee_support::kEstablishmentFailed) + error->message);
  }

  const std::shared_ptr<AppRatchet> fresh = session(sender, senderDevice);
  if (!fresh) throw StateError("Session establishment failed: no session was set up");
  logger().d("[E2EE decryptDM] Session etabliert für " + sender);
  logger().d("[E2EE decryptDM] rufe ratchet.decrypt() auf...");
  std::optional<Bytes> plaintext;
  // The exception is kept and handled after the catch block because C++ does not allow co_await
  // inside a handler, and the recovery has to await persistSession.
  std::exception_ptr failure;
  try {
    plaintext = fresh->decryptBytes(sealed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().e("[E2EE decryptDM] ratchet.decrypt() FEHLGESCHLAGEN: " + errorTextForm(failure));
    // The failed session must go before the held one returns: both are stored under the same user
    // and device, so the reverse order would delete the restored session.
    dropFailedResponder(sender, senderDevice, pendingBefore);
    if (held) {
      logger().w("[E2EE decryptDM] Neuetablierung erfolglos – vorherige Session für " + sender +
                 " wird wiederhergestellt");
      putSession(sender, senderDevice, held);
      guard.done = true;
      co_await persistSession(sender, senderDevice, held);
    }
    std::rethrow_exception(failure);
  }
  guard.done = true;
  logger().d("[E2EE decryptDM] Entschlüsselung OK | plainLen=" + std::to_string(plaintext->size()));
  // The replaced session is kept in the archive, where openWithKnownSession can still use it for
  // messages that were sealed with it and arrive late.
  if (held) co_await archiveSession(sender, senderDevice, held);
  // Committed only now that the new session has opened a real message; until then it could still
  // be dropped together with its pending pre-key.
  co_await commitInboundSession(sender, senderDevice, fresh);
  co_return std::move(*plaintext);
}

// Tries the held session first and the archives second. An empty plaintext means that none of them
// opened the packet; heldFailure then carries the held session's exception, or stays null if held
// was null.
Task<E2eeService::KnownSessionOpen> E2eeService::openWithKnownSession(
    std::string userId, std::string deviceId, std::shared_ptr<AppRatchet> held, Bytes sealed) {
  KnownSessionOpen opened;
  if (held) {
    TryResult tried = tryHeldSession(*held, sealed);
    if (tried.plaintext) {
      // The advanced ratchet is committed before the plaintext is handed out, so a failed commit
      // surfaces as an error and not as a delivered message with an outdated stored session.
      co_await commitInboundSession(userId, deviceId, held);
      opened.plaintext = std::move(tried.plaintext);
      opened.byHeldSession = true;
      co_return opened;
    }
    opened.heldFailure = tried.failure;
  }
  // Capturing sealed by reference works because it lives in this coroutine's frame, which stays
  // suspended until receiveArchived has finished.
  auto fromArchive = [&sealed](AppRatchet& archived) { return archived.decryptBytes(sealed); };
  opened.plaintext =
      co_await receiveArchived(userId, deviceId, fromArchive, ArchiveUse::settleCrossing);
  co_return opened;
}

// A responder session whose first message did not open is not kept, nor the one-time pre-key
// it was to consume, even when the caller goes on inside its own transaction.
void E2eeService::dropFailedResponder(const std::string& userId, const std::string& deviceId,
                                      std::optional<int64_t> pendingBefore) {
  removeSession(userId, deviceId);
  m_pending.remove({userId, deviceId});
  // Puts back the entry from before the handshake: if 5 was pending and the failed handshake named
  // 9, then 5 is pending again; if nothing was pending, nothing remains.
  if (pendingBefore) m_pending.put({userId, deviceId}, *pendingBefore);
}

// --- Call signals

Task<OrderedJson> E2eeService::encryptCallSignal(Bytes plaintext, std::string peerDeviceId,
                                                 std::string peerUserId) {
  auto body = [this, plaintext = std::move(plaintext), peerDeviceId = std::move(peerDeviceId),
               peerUserId = std::move(peerUserId)]() {
    return encryptCallSignalBody(plaintext, peerDeviceId, peerUserId);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<OrderedJson> E2eeService::encryptCallSignalBody(Bytes plaintext, std::string peerDeviceId,
                                                     std::string peerUserId) {
  // Sealing a signal does not set up a session. The caller has to do that beforehand, and a
  // missing session is an error here, unlike in a direct message, where one device may be skipped.
  const std::shared_ptr<AppRatchet> target = session(peerUserId, peerDeviceId);
  if (!target) {
    throw StateError("No Double Ratchet session with " + peerUserId + "/" + peerDeviceId +
                     " – ensureSessionsForAllDevices() muss vorher aufgerufen werden");
  }
  requireSealable(plaintext.size());
  const Bytes sealed = target->encryptBytes(plaintext);
  const HandshakeFields fields = handshakeFieldsToSend(*target);
  // Stored before the signal is returned, so no ciphertext leaves this function while the saved
  // ratchet still stands before it.
  co_await persistSession(peerUserId, peerDeviceId, target);

  OrderedJson signal = OrderedJson::object();
  signal["to_user_id"] = peerUserId;
  signal["to_device_id"] = peerDeviceId;
  signal["ciphertext"] = base64Encode(sealed);
  // The handshake fields are written only when there is something to send; decryptCallSignal takes
  // each of them as an optional.
  if (fields.x3dhEphemeralKey)
    signal["x3dh_ephemeral_key"] = base64Encode(*fields.x3dhEphemeralKey);
  if (fields.usedOneTimePreKeyId) {
    signal["used_one_time_pre_key_id"] = std::to_string(*fields.usedOneTimePreKeyId);
  }
  if (fields.kemCiphertext) signal["kem_ciphertext"] = base64Encode(*fields.kemCiphertext);
  co_return signal;
}

Task<Bytes> E2eeService::decryptCallSignal(std::string ciphertext,
                                           std::optional<Bytes> kemCiphertext,
                                           std::string senderDeviceId, std::string senderId,
                                           std::optional<std::string> usedOneTimePreKeyId,
                                           std::optional<std::string> x3dhEphemeralKey) {
  // Joins the caller's transaction; on its own it still rolls back as one.
  auto body = [this, ciphertext = std::move(ciphertext), kemCiphertext = std::move(kemCiphertext),
               senderDeviceId = std::move(senderDeviceId), senderId = std::move(senderId),
               usedOneTimePreKeyId = std::move(usedOneTimePreKeyId),
               x3dhEphemeralKey = std::move(x3dhEphemeralKey)]() {
    return decryptCallSignalBody(ciphertext, kemCiphertext, senderDeviceId, senderId,
                                 usedOneTimePreKeyId, x3dhEphemeralKey);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<Bytes> E2eeService::decryptCallSignalBody(std::string ciphertext,
                                               std::optional<Bytes> kemCiphertext,
                                               std::string senderDeviceId, std::string senderId,
                                               std::optional<std::string> usedOneTimePreKeyId,
                                               std::optional<std::string> x3dhEphemeralKey) {
  const std::string& sender = senderId;
  const std::string& senderDevice = senderDeviceId;
  // A held session is no licence: a device whose trust was withdrawn cannot ring this one.
  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(sender, senderDevice);
  if (!isUsableTrustRecord(record)) throw StateError(kSenderNotVerified);

  // A call signal is one bare ratchet frame without version byte or envelope set, hence the
  // smaller frame limit instead of kMaxWireBytes.
  const Bytes sealed =
      decodeBounded(ciphertext, ExperimentalTripleRatchetMessage::kMaxFrameBytes, "Call signal");

  HeldSessionGuard guard{this, {sender, senderDevice}, session(sender, senderDevice)};
  const std::shared_ptr<AppRatchet> held = guard.held;
  // Set up under keys the device no longer stands for, the held session vouches for nobody.
  const bool heldVouches = held && setUpUnder(*held, *record);
  // Passing null for a session that does not vouch skips it and goes straight to the archives.
  // heldFailure is then null as well, which is why the first branch below throws its own error and
  // does not rethrow.
  KnownSessionOpen opened =
      co_await openWithKnownSession(sender, senderDevice, heldVouches ? held : nullptr, sealed);
  if (opened.plaintext) co_return std::move(*opened.plaintext);
  if (held && !heldVouches) {
    // Only a new session from handshake material can carry this signal.
    if (!x3dhEphemeralKey) throw StateError(kSenderNotVerified);
    removeSession(sender, senderDevice);
    guard.removed = true;
  } else if (held) {
    // The key arrives as text here, while an envelope carries bytes. Text that is not base64
    // becomes nullopt for this comparison and is refused by decodeBounded further down if the
    // signal gets that far.
    const std::optional<Bytes> ephemeral =
        x3dhEphemeralKey ? tryBase64Decode(*x3dhEphemeralKey) : std::nullopt;
    const bool newOffer = x3dhEphemeralKey && !repeatsHeldHandshake(*held, ephemeral, sealed);
    giveWayOrRethrow("decryptCallSignal", "Signal", newOffer, opened.heldFailure);
    removeSession(sender, senderDevice);
    guard.removed = true;
  }

  const ApiResult<OrderedJson> bundle = co_await fetchKeyBundle(sender, senderDevice, false);
  if (const ApiError* error = bundle.error()) {
    throw StateError("No session for sender " + sender +
                     " and could not fetch key bundle: " + error->message);
  }
  const std::optional<std::string> identityKeyText = identityKeyOf(bundle.ok()->data);
  if (!identityKeyText) {
    throw StateError("Key bundle for sender " + sender + " has no identity_key");
  }
  // Only a sender without any held session gets here with no key; both branches above have already
  // thrown when a session was held.
  if (!x3dhEphemeralKey) {
    throw StateError("No session for sender " + sender +
                     " and no X3DH ephemeral key: call signal cannot be decrypted.");
  }
  const Bytes ephemeralKey =
      decodeBounded(*x3dhEphemeralKey, EnvelopeSet::kEphemeralKeyBytes, "X3DH ephemeral key");
  const Bytes identityKey = base64Decode(*identityKeyText);
  // Remembered before the handshake for the same reason as in direct messages: a failed attempt
  // must give back the entry it displaced.
  const std::optional<int64_t> pendingBefore = pendingOneTimePreKey(sender, senderDevice);
  const ApiResult<std::monostate> established = co_await establishSessionBob(
      sender, ephemeralKey, identityKey, senderDevice, std::move(kemCiphertext),
      parseOneTimePreKeyId(usedOneTimePreKeyId));
  if (const ApiError* error = established.error()) {
    throw StateError(std::string(e2ee_support::kEstablishmentFailed) + error->message);
  }

  const std::shared_ptr<AppRatchet> fresh = session(sender, senderDevice);
  if (!fresh) throw StateError("Session establishment failed: no session was set up");
  std::optional<Bytes> plaintext;
  std::exception_ptr failure;
  try {
    plaintext = fresh->decryptBytes(sealed);
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the catch block so that persistSession can be awaited. The failed session is
  // dropped first, then the held one returns to the same slot, even one that did not vouch, since
  // a signal that failed to open is no reason to lose it.
  if (failure) {
    dropFailedResponder(sender, senderDevice, pendingBefore);
    if (held) {
      putSession(sender, senderDevice, held);
      guard.done = true;
      co_await persistSession(sender, senderDevice, held);
    }
    std::rethrow_exception(failure);
  }
  // From here on the new session is the valid one, so the guard is settled before the old session
  // goes to the archive and the new one is committed.
  guard.done = true;
  if (held) co_await archiveSession(sender, senderDevice, held);
  co_await commitInboundSession(sender, senderDevice, fresh);
  co_return std::move(*plaintext);
}

}  // namespace varnel
