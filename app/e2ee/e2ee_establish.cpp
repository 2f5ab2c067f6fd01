// Pairwise session set-up: the peer device's pre-key bundle checked against its verified trust
// record and its ML-DSA signature, the initiator and responder handshakes, and the gates callers
// pass before they send to a device, to every device of a user, to a peer's primary device, or
// read a message that may carry handshake material.
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/bundle_authentication.h"
#include "crypto/double_ratchet.h"
#include "crypto/pq_kem.h"
#include "e2ee/e2ee_message_support.h"
#include "e2ee/e2ee_service.h"
#include "storage/error_text.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

constexpr const char* kInitiatorTag = "[E2EE establishSession] ";
constexpr const char* kResponderTag = "[E2EE establishSessionBob] ";
constexpr const char* kKemPreKeyKind = "one-time-v3";
// A peer's clock may run somewhat ahead of ours; a key issued further ahead is refused.
constexpr int64_t kIssuedAheadSeconds = 300;

constexpr const char* kUntrustedBundleText =
    "Verify this device\u2019s post-quantum safety number before communicating";
constexpr const char* kUnverifiedRecipientText = "Verify every recipient device before sending";

ApiError refusal(std::string message) { return ApiError{std::move(message), 0, std::nullopt}; }

ApiResult<std::monostate> success() { return ApiOk<std::monostate>{std::monostate{}, 200}; }

// The text of a member, none when it is absent or not text.
std::optional<std::string> textOf(const OrderedJson& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The integer of a member when it holds one that fits 64 signed bits; a float, a text or a
// number beyond the range is none.
std::optional<int64_t> integerOf(const OrderedJson& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return it->get<int64_t>();
}

// The integer a member must hold; TypeError naming the key otherwise.
int64_t requireInteger(const OrderedJson& map, const char* key) {
  const std::optional<int64_t> value = integerOf(map, key);
  if (!value) throw TypeError(std::string("\"") + key + "\" is not an integer");
  return *value;
}

// A decimal integer written as the whole text; none for anything else.
std::optional<int64_t> parseInteger(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The first offered one-time pre-key entry, when the bundle offers a list with one.
const OrderedJson* firstOneTimePreKey(const OrderedJson& bundle) {
  if (!bundle.is_object()) return nullptr;
  const auto it = bundle.find("one_time_pre_keys");
  if (it == bundle.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

// Overwrites the secret bytes it was given when it goes out of scope, so that a failed step
// leaves no key material behind either.
class SecretWipe {
 public:
  SecretWipe() = default;
  SecretWipe(const SecretWipe&) = delete;
  SecretWipe& operator=(const SecretWipe&) = delete;
  ~SecretWipe() {
    for (Bytes* secret : m_secrets) secureWipe(*secret);
  }
  void add(Bytes& bytes) { m_secrets.push_back(&bytes); }

 private:
  std::vector<Bytes*> m_secrets;
};

std::string lengthText(size_t n) { return std::to_string(n); }

// The bytes of a base64 secret in a record, read in place so that no further copy of its text is
// left behind; TypeError naming the key when it is absent or not text.
Bytes decodeSecretMember(const OrderedJson& record, const char* key) {
  const auto it = record.is_object() ? record.find(key) : record.end();
  if (!record.is_object() || it == record.end() || !it->is_string()) {
    throw TypeError(std::string("\"") + key + "\" is not a string");
  }
  return base64Decode(it->get_ref<const std::string&>());
}

// Overwrites a secret held as text in a record copy before the copy goes.
void wipeMember(std::optional<OrderedJson>& record, const char* key) {
  if (!record || !record->is_object()) return;
  const auto it = record->find(key);
  if (it != record->end() && it->is_string()) secureWipe(it->get_ref<std::string&>());
}

}  // namespace

std::string toString(SessionEnsureError error) {
  switch (error) {
    case SessionEnsureError::establishFailed:
      return "SessionEnsureError.establishFailed";
  }
  return "SessionEnsureError.establishFailed";
}

bool isUsableTrustRecord(const std::optional<OrderedJson>& record) {
  if (!record || !record->is_object()) return false;
  const auto verified = record->find("verified");
  if (verified == record->end() || !verified->is_boolean() || !verified->get<bool>()) return false;
  if (record->contains("changedAt")) return false;
  const auto pqKey = record->find("pqPublicKey");
  return pqKey != record->end() && pqKey->is_string();
}

// --- Bundle checks

Task<void> E2eeService::requireTrustedBundle(std::string userId, std::string deviceId,
                                             OrderedJson bundle) {
  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(userId, deviceId);
  if (!isUsableTrustRecord(record)) throw StateError(kUntrustedBundleText);
  const std::optional<std::string> trustedIdentity = textOf(*record, "identityKey");
  const std::optional<std::string> bundleIdentity = textOf(bundle, "identity_key");
  const std::optional<std::string> trustedPq = textOf(*record, "pqPublicKey");
  const std::optional<std::string> bundlePq = textOf(bundle, "pq_public_key");
  if (!trustedIdentity || trustedIdentity != bundleIdentity || !trustedPq ||
      trustedPq != bundlePq) {
    throw StateError(kUntrustedBundleText);
  }
}

Task<KemEncapsulation> E2eeService::encapsulateForBundle(OrderedJson bundle, std::string userId,
                                                         std::string deviceId) {
  co_await requireTrustedBundle(userId, deviceId, bundle);
  if (!m_signer) throw StateError("ML-DSA is required");
  const OrderedJson* first = firstOneTimePreKey(bundle);
  if (!first) throw StateError("No post-quantum one-time pre-key available");
  const OrderedJson& entry = *first;
  if (textOf(entry, "ratchet_profile") != std::optional<std::string>(kRatchetProfile)) {
    throw StateError("Das Ger\u00e4t muss f\u00fcr den PQ-Ratchet aktualisiert werden");
  }

  const int64_t now = m_clock->nowSeconds();
  const std::optional<int64_t> issued = integerOf(entry, "issued_at");
  const std::optional<int64_t> expires = integerOf(entry, "expires_at");
  const bool validity =
      textOf(bundle, "kem_pre_key") == std::optional<std::string>(kKemPreKeyKind) && issued &&
      expires && *issued > 0 && *issued - kIssuedAheadSeconds <= now && *issued < *expires &&
      *expires - *issued <= kPreKeyLifetimeSeconds && now < *expires;
  if (!validity) throw StateError("Expired or unsupported one-time pre-key validity");

  const std::string kemKey = textOf(entry, "kem_key").value_or("");
  const std::string pqKey = textOf(bundle, "pq_public_key").value_or("");
  const std::string kemSignature = textOf(entry, "kem_signature").value_or("");
  // Every value the signature covers must be there in its published type, or there is nothing
  // the signature could vouch for.
  const std::optional<std::string> identityKey = textOf(bundle, "identity_key");
  const std::optional<std::string> signedPreKey = textOf(bundle, "signed_pre_key");
  const std::optional<std::string> oneTimeKey = textOf(entry, "key");
  const std::optional<int64_t> oneTimeId = integerOf(entry, "id");
  bool authentic = false;
  if (!kemKey.empty() && !pqKey.empty() && !kemSignature.empty() && identityKey && signedPreKey &&
      oneTimeKey && oneTimeId) {
    try {
      authentic = m_signer->verifyBytes(
          bundleSignatureInput(userId, deviceId, *identityKey, *signedPreKey, kemKey, pqKey,
                               *oneTimeId, *oneTimeKey, *issued, *expires),
          pqKey, kemSignature);
    } catch (const FormatError&) {
      authentic = false;
    }
  }
  if (!authentic) {
    throw StateError("Missing or invalid authenticated PQ bundle; update and verify the device");
  }
  co_return PqKem::encapsulate(base64Decode(kemKey));
}

// --- Initiator

Task<ApiResult<std::monostate>> E2eeService::establishSession(std::string userId,
                                                              OrderedJson bundle,
                                                              std::string deviceId) {
  auto body = [this, userId = std::move(userId), bundle = std::move(bundle),
               deviceId = std::move(deviceId)]() {
    return establishSessionBody(userId, bundle, deviceId);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<ApiResult<std::monostate>> E2eeService::establishSessionBody(std::string userId,
                                                                  OrderedJson bundle,
                                                                  std::string deviceId) {
  const std::string tag = kInitiatorTag;
  if (!m_identity) {
    logger().e(tag + "Identity not initialized");
    co_return refusal("Identity not initialized");
  }
  logger().d(tag + "START | remoteUserId=" + userId);

  Bytes decoded[3];
  const char* const keys[3] = {"identity_key", "signed_pre_key", "signed_pre_key_signature"};
  for (int i = 0; i < 3; ++i) {
    std::exception_ptr failure;
    try {
      decoded[i] = base64Decode(requireString(bundle, keys[i]));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const std::string error = errorTextForm(failure);
      logger().e(tag + keys[i] + " ung\u00fcltig: " + error);
      co_return refusal(std::string("Bundle-Parsing fehlgeschlagen: ") + keys[i] +
                        " ung\u00fcltig (" + error + ")");
    }
    logger().d(tag + keys[i] + " geparsed (" + lengthText(decoded[i].size()) + " bytes)");
  }
  const Bytes& identityKey = decoded[0];
  const Bytes& signedPreKey = decoded[1];
  const Bytes& signedPreKeySignature = decoded[2];

  logger().d(tag + "verifiziere Signed-Pre-Key-Signatur...");
  bool signatureValid = false;
  try {
    signatureValid = m_provider->ed25519Verify(signedPreKey, signedPreKeySignature, identityKey);
  } catch (...) {
    // A key or signature of the wrong length verifies nothing.
    signatureValid = false;
  }
  if (!signatureValid) {
    logger().e(tag + "Signed-Pre-Key-Signatur UNG\u00dcLTIG");
    co_return refusal("Signed pre-key signature verification failed");
  }
  logger().d(tag + "Signatur g\u00fcltig");

  std::optional<Bytes> oneTimeKey;
  std::optional<int64_t> oneTimeId;
  if (const OrderedJson* entry = firstOneTimePreKey(bundle)) {
    std::exception_ptr failure;
    try {
      oneTimeKey = base64Decode(requireString(*entry, "key"));
      oneTimeId = requireInteger(*entry, "id");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger().w(tag + "OTPK-Parsing fehlgeschlagen (" + errorTextForm(failure) +
                 ") \u2013 fahre ohne OTPK fort");
    } else {
      logger().d(tag + "OTPK verwendet | id=" + std::to_string(*oneTimeId) +
                 " keyLen=" + lengthText(oneTimeKey->size()) +
                 " | _otpkUsageCount vorher=" + std::to_string(m_otpkUsageCount));
      co_await incrementOtpkUsage();
      logger().d(tag + "_otpkUsageCount nachher=" + std::to_string(m_otpkUsageCount));
    }
  } else {
    logger().d(tag + "kein OTPK im Bundle \u2013 X3DH ohne OTPK");
  }

  logger().d(tag + "f\u00fchre X3DH (Alice-Init) durch...");
  logger().d(tag + "X3DH-Parameter: identitySk.length=" + lengthText(m_identity->secretKey.size()) +
             " bobIdentityPk.length=" + lengthText(identityKey.size()) +
             " bobSignedPreKeyPk.length=" + lengthText(signedPreKey.size()) +
             " hasOTPK=" + (oneTimeKey ? "true" : "false"));

  std::optional<KemEncapsulation> encapsulation;
  std::exception_ptr refused;
  try {
    encapsulation.emplace(co_await encapsulateForBundle(bundle, userId, deviceId));
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) co_return refusal("Secure session refused: " + errorTextForm(refused));
  SecretWipe wipe;
  wipe.add(encapsulation->sharedSecret);

  std::optional<X3DHAliceResult> handshake;
  std::exception_ptr handshakeFailure;
  try {
    std::optional<ByteView> oneTimeView;
    if (oneTimeKey) oneTimeView = ByteView(*oneTimeKey);
    handshake.emplace(x3dhAliceInit(*m_provider, identityKey, signedPreKey, oneTimeView, oneTimeId,
                                    m_identity->publicKey, m_identity->secretKey,
                                    encapsulation->sharedSecret));
  } catch (...) {
    handshakeFailure = std::current_exception();
  }
  if (handshakeFailure) {
    const std::string error = errorTextForm(handshakeFailure);
    logger().e(tag + "X3DH fehlgeschlagen: " + error);
    co_return refusal("X3DH fehlgeschlagen: " + error);
  }
  logger().d(tag +
             "X3DH erfolgreich | sharedSecretLen=" + lengthText(handshake->sharedSecret.size()) +
             " ekPubLen=" + lengthText(handshake->ephemeralPublicKey.size()) + " usedOTPKId=" +
             (handshake->usedOneTimePreKeyId ? std::to_string(*handshake->usedOneTimePreKeyId)
                                             : std::string("null")));

  std::exception_ptr ratchetFailure;
  try {
    logger().d(tag + "initialisiere Double Ratchet (Alice)...");
    auto session = std::make_shared<AppRatchet>(*m_provider, m_clock);
    session->initializeAlice(handshake->sharedSecret, handshake->ephemeralSecretKey,
                             handshake->ephemeralPublicKey, m_identity->publicKey, identityKey,
                             signedPreKey);
    SessionState* state = session->state();
    if (!state) throw StateError("Session not initialized");
    state->x3dhEphemeralPublic = handshake->ephemeralPublicKey;
    state->kemCiphertext = encapsulation->ciphertext;
    state->isPostQuantum = true;
    const std::optional<OrderedJson> record =
        co_await m_storage->loadTrustedIdentity(userId, deviceId);
    state->remotePqPublicKey = record ? textOf(*record, "pqPublicKey") : std::nullopt;
    if (oneTimeId) {
      state->usedOneTimePreKeyId = *oneTimeId;
      logger().d(tag + "usedOneTimePreKeyId=" + std::to_string(*oneTimeId) +
                 " im State gespeichert");
    }

    const PeerKey key{userId, deviceId};
    if (const auto* held = m_sessions.find(key); held && !m_pending.find(key)) {
      const std::shared_ptr<AppRatchet> replaced = *held;
      co_await archiveSession(userId, deviceId, replaced);
    }
    m_sessions.put(key, session);
    m_pending.remove(key);
    co_await persistSession(userId, deviceId, session);
  } catch (...) {
    ratchetFailure = std::current_exception();
  }
  if (ratchetFailure) {
    const std::string error = errorTextForm(ratchetFailure);
    logger().e(tag + "Double-Ratchet-Initialisierung fehlgeschlagen: " + error);
    co_return refusal("Double-Ratchet-Initialisierung fehlgeschlagen: " + error);
  }
  logger().d(tag + "Session f\u00fcr " + userId + "/" + deviceId +
             " erfolgreich etabliert und persistiert");
  co_return success();
}

// --- Responder

Task<ApiResult<std::monostate>> E2eeService::establishSessionBob(
    std::string remoteUserId, Bytes ephemeralKey, Bytes identityKey, std::string remoteDeviceId,
    std::optional<Bytes> kemCiphertext, std::optional<int64_t> oneTimePreKeyId) {
  auto body = [this, remoteUserId = std::move(remoteUserId), ephemeralKey = std::move(ephemeralKey),
               identityKey = std::move(identityKey), remoteDeviceId = std::move(remoteDeviceId),
               kemCiphertext = std::move(kemCiphertext), oneTimePreKeyId]() {
    return establishSessionBobBody(remoteUserId, ephemeralKey, identityKey, remoteDeviceId,
                                   kemCiphertext, oneTimePreKeyId);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<ApiResult<std::monostate>> E2eeService::establishSessionBobBody(
    std::string remoteUserId, Bytes ephemeralKey, Bytes identityKey, std::string remoteDeviceId,
    std::optional<Bytes> kemCiphertext, std::optional<int64_t> oneTimePreKeyId) {
  const std::string tag = kResponderTag;
  const std::optional<OrderedJson> trust =
      co_await m_storage->loadTrustedIdentity(remoteUserId, remoteDeviceId);
  if (!isUsableTrustRecord(trust) ||
      textOf(*trust, "identityKey") != std::optional<std::string>(base64Encode(identityKey))) {
    co_return refusal("Sender identity is not independently verified");
  }
  if (!kemCiphertext || !oneTimePreKeyId) co_return refusal("A post-quantum handshake is required");
  if (!m_identity) {
    logger().e(tag + "Identity not initialized");
    co_return refusal("Identity not initialized");
  }
  const int64_t id = *oneTimePreKeyId;
  const std::string idText = std::to_string(id);
  logger().d(tag + "START | remoteUserId=" + remoteUserId +
             " aliceIdentityPkLen=" + lengthText(identityKey.size()) +
             " aliceEkPublicLen=" + lengthText(ephemeralKey.size()) + " oneTimePreKeyId=" + idText);

  // Every secret of the handshake, wiped however the steps end.
  Bytes signedPreKeySecret;
  Bytes oneTimeSecret;
  Bytes kemSecret;
  Bytes kemShared;
  Bytes sharedSecret;
  SodiumProvider::KeyPair ratchetKeys;
  SecretWipe wipe;
  wipe.add(signedPreKeySecret);
  wipe.add(oneTimeSecret);
  wipe.add(kemSecret);
  wipe.add(kemShared);
  wipe.add(sharedSecret);
  wipe.add(ratchetKeys.secretKey);

  // The stored records hold the same secrets as text.
  std::optional<OrderedJson> signedRecord;
  std::optional<OrderedJson> oneTimeRecord;
  std::optional<ApiError> refused;
  std::exception_ptr failure;
  try {
    logger().d(tag + "lade Signed Pre-Key (id=0)...");
    signedRecord = co_await m_storage->loadSignedPreKey();
    if (!signedRecord) {
      logger().e(tag + "kein Signed Pre-Key lokal gefunden (id=0)");
      refused = refusal("No signed pre-key found locally");
    }
    if (!refused) {
      signedPreKeySecret = decodeSecretMember(*signedRecord, "privateKey");
      logger().d(tag + "Signed Pre-Key geladen (" + lengthText(signedPreKeySecret.size()) +
                 " bytes)");
      logger().d(tag + "lade One-Time Pre-Key (id=" + idText + ")...");
      oneTimeRecord = co_await m_storage->loadOneTimePreKey(id);
      if (oneTimeRecord && !keepsOneTimePreKey(*oneTimeRecord, m_clock->nowSeconds())) {
        co_await m_storage->deleteOneTimePreKey(id);
        refused = refusal(std::string(e2ee_support::kOneTimePreKeyWindowExpired));
      } else if (!oneTimeRecord) {
        logger().e(tag + "OTPK (id=" + idText +
                   ") lokal nicht vorhanden \u2013 Session kann nicht aufgebaut werden. Der "
                   "Pre-Key wurde vermutlich durch einen fr\u00fcheren Bundle-Upload "
                   "\u00fcberschrieben.");
        refused = refusal(std::string(e2ee_support::kOneTimePreKeyGone));
      }
    }
    if (!refused) {
      oneTimeSecret = decodeSecretMember(*oneTimeRecord, "privateKey");
      logger().d(tag + "OTPK (id=" + idText + ") geladen (" + lengthText(oneTimeSecret.size()) +
                 " bytes)");
      logger().d(tag + "f\u00fchre X3DH (Bob-Receive) durch...");
      logger().d(tag +
                 "X3DH-Parameter: identitySk.length=" + lengthText(m_identity->secretKey.size()) +
                 " aliceIdentityPk.length=" + lengthText(identityKey.size()) +
                 " aliceEkPublic.length=" + lengthText(ephemeralKey.size()) +
                 " spkSk.length=" + lengthText(signedPreKeySecret.size()) + " hasOTPKsk=true");
      const auto kemMember = oneTimeRecord->find("kemPrivateKey");
      const bool hasKemKey = kemMember != oneTimeRecord->end() && !kemMember->is_null();
      if (textOf(*oneTimeRecord, "ratchet_profile") !=
          std::optional<std::string>(kRatchetProfile)) {
        refused = refusal("Pre-key does not authorize the PQ ratchet profile");
      } else if (!hasKemKey) {
        refused = refusal("Post-quantum one-time pre-key missing or already consumed");
      }
    }
    if (!refused) {
      kemSecret = decodeSecretMember(*oneTimeRecord, "kemPrivateKey");
      kemShared = PqKem::decapsulate(*kemCiphertext, kemSecret);
      secureWipe(kemSecret);

      sharedSecret =
          x3dhBobReceive(*m_provider, ephemeralKey, identityKey, m_identity->publicKey,
                         m_identity->secretKey, kemShared, oneTimeSecret, signedPreKeySecret);
      logger().d(tag + "X3DH erfolgreich | sharedSecretLen=" + lengthText(sharedSecret.size()));
      logger().d(tag + "initialisiere Double Ratchet (Bob)...");

      ratchetKeys = m_provider->generateX25519KeyPair();
      const ByteView prefix(ratchetKeys.publicKey.data(),
                            std::min<size_t>(4, ratchetKeys.publicKey.size()));
      logger().d(tag + "DH-Keypaar generiert | pub=" + base64Encode(prefix) + "...");

      auto session = std::make_shared<AppRatchet>(*m_provider, m_clock);
      session->initializeBob(sharedSecret, ratchetKeys.secretKey, ratchetKeys.publicKey,
                             m_identity->publicKey, identityKey, ephemeralKey);
      SessionState* state = session->state();
      if (!state) throw StateError("Session not initialized");
      state->isPostQuantum = true;
      const std::optional<OrderedJson> record =
          co_await m_storage->loadTrustedIdentity(remoteUserId, remoteDeviceId);
      state->remotePqPublicKey = record ? textOf(*record, "pqPublicKey") : std::nullopt;

      // Stored, and the pre-key deleted, only once a first message was read with it.
      m_sessions.put({remoteUserId, remoteDeviceId}, session);
      m_pending.put({remoteUserId, remoteDeviceId}, id);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  wipeMember(signedRecord, "privateKey");
  wipeMember(oneTimeRecord, "privateKey");
  wipeMember(oneTimeRecord, "kemPrivateKey");
  if (failure) {
    const std::string error = errorTextForm(failure);
    logger().e(tag + "FEHLGESCHLAGEN: " + error);
    co_return refusal("Bob session establishment failed: " + error);
  }
  if (refused) co_return std::move(*refused);
  co_return success();
}

// --- Gates

Task<bool> E2eeService::ensureSessionForDevice(std::string userId, std::string deviceId) {
  std::shared_ptr<AppRatchet> held = session(userId, deviceId);
  if (!held) held = co_await loadSession(userId, deviceId);
  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(userId, deviceId);
  if (!isUsableTrustRecord(record)) throw StateError(kUnverifiedRecipientText);

  if (held && held->hasHybridRatchet()) {
    const SessionState* state = held->state();
    if (state &&
        std::optional<std::string>(base64Encode(state->remoteIdentityPublicKey)) ==
            textOf(*record, "identityKey") &&
        state->remotePqPublicKey == textOf(*record, "pqPublicKey")) {
      co_return true;
    }
  }

  const std::string peer = userId + "/" + deviceId;
  const ApiResult<OrderedJson> answer = co_await fetchKeyBundle(userId, deviceId);
  if (const ApiError* error = answer.error()) {
    logger().w("[E2EE] kein Key-Bundle f\u00fcr " + peer + " (" + error->message +
               ") \u2013 Versand wird abgebrochen");
    co_return false;
  }
  const OrderedJson& bundle = answer.ok()->data;
  const bool hasIdentityKey =
      bundle.is_object() && bundle.contains("identity_key") && !bundle["identity_key"].is_null();
  if (!hasIdentityKey) {
    logger().w("[E2EE] Key-Bundle f\u00fcr " + peer +
               " ohne identity_key \u2013 \u00fcbersprungen");
    co_return false;
  }
  const ApiResult<std::monostate> established = co_await establishSession(userId, bundle, deviceId);
  if (const ApiError* error = established.error()) {
    logger().w("[E2EE] Session zu " + peer + " fehlgeschlagen (" + error->message +
               ") \u2013 Versand abgebrochen");
    co_return false;
  }
  co_return true;
}

Task<std::vector<std::string>> E2eeService::ensureSessionsForAllDevices(
    std::string userId, std::optional<std::string> excludeDeviceId) {
  auto body = [this, userId = std::move(userId), excludeDeviceId = std::move(excludeDeviceId)]() {
    return ensureSessionsForAllDevicesBody(userId, excludeDeviceId);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<std::vector<std::string>> E2eeService::ensureSessionsForAllDevicesBody(
    std::string userId, std::optional<std::string> excludeDeviceId) {
  std::vector<std::string> ids = co_await trustedRecipientDevices(userId, excludeDeviceId);
  co_await reachRecipientDevices(userId, ids);
  co_return ids;
}

Task<std::vector<std::string>> E2eeService::trustedRecipientDevices(
    std::string userId, std::optional<std::string> excludeDeviceId) {
  const std::vector<RemoteDevice> devices = co_await m_deviceIdentity->listDevices(userId, true);
  if (devices.empty()) throw StateError("Cannot verify current recipient devices");
  std::vector<std::string> ids;
  for (const RemoteDevice& device : devices) {
    if (excludeDeviceId && device.deviceId == *excludeDeviceId) continue;
    ids.push_back(device.deviceId);
  }
  // Every device's trust first: a device the records already show as unusable must stop the
  // send before any bundle fetch consumes a one-time pre-key of another device on the server.
  for (const std::string& deviceId : ids) {
    const std::optional<OrderedJson> record =
        co_await m_storage->loadTrustedIdentity(userId, deviceId);
    if (!isUsableTrustRecord(record)) throw StateError(kUnverifiedRecipientText);
  }
  co_return ids;
}

Task<void> E2eeService::reachRecipientDevices(std::string userId,
                                              std::vector<std::string> deviceIds) {
  for (const std::string& deviceId : deviceIds) {
    if (!co_await ensureSessionForDevice(userId, deviceId)) {
      throw StateError("Cannot securely reach every recipient device");
    }
  }
}

Task<std::shared_ptr<AppRatchet>> E2eeService::ensureSessionForIncoming(
    std::optional<Bytes> kemCiphertext, std::string senderDeviceId, std::string senderId,
    std::optional<std::string> usedOneTimePreKeyId, std::optional<std::string> ephemeralKey) {
  auto body = [this, kemCiphertext = std::move(kemCiphertext),
               senderDeviceId = std::move(senderDeviceId), senderId = std::move(senderId),
               usedOneTimePreKeyId = std::move(usedOneTimePreKeyId),
               ephemeralKey = std::move(ephemeralKey)]() {
    return ensureSessionForIncomingBody(kemCiphertext, senderDeviceId, senderId,
                                        usedOneTimePreKeyId, ephemeralKey);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<std::shared_ptr<AppRatchet>> E2eeService::ensureSessionForIncomingBody(
    std::optional<Bytes> kemCiphertext, std::string senderDeviceId, std::string senderId,
    std::optional<std::string> usedOneTimePreKeyId, std::optional<std::string> ephemeralKey) {
  std::shared_ptr<AppRatchet> held = session(senderId, senderDeviceId);
  if (!held) held = co_await loadSession(senderId, senderDeviceId);
  const std::optional<OrderedJson> record =
      co_await m_storage->loadTrustedIdentity(senderId, senderDeviceId);
  if (!isUsableTrustRecord(record)) throw StateError("Sender device is not verified");
  if (held) {
    const SessionState* state = held->state();
    if (state && state->isPostQuantum &&
        state->remotePqPublicKey == textOf(*record, "pqPublicKey")) {
      co_return held;
    }
  }

  const ApiResult<OrderedJson> answer = co_await fetchKeyBundle(senderId, senderDeviceId, false);
  if (const ApiError* error = answer.error()) {
    throw StateError("No session for sender " + senderId +
                     " and could not fetch key bundle: " + error->message);
  }
  const OrderedJson& bundle = answer.ok()->data;
  if (!bundle.is_object() || !bundle.contains("identity_key") || bundle["identity_key"].is_null()) {
    throw StateError("Key bundle for sender " + senderId + " has no identity_key");
  }
  if (!ephemeralKey) {
    throw StateError("No session for sender " + senderId +
                     " and no X3DH ephemeral key: message cannot be decrypted. Request a new "
                     "session from " +
                     senderId);
  }
  Bytes ephemeral = base64Decode(*ephemeralKey);
  Bytes identityKey = base64Decode(requireString(bundle, "identity_key"));
  std::optional<int64_t> oneTimeId;
  if (usedOneTimePreKeyId) oneTimeId = parseInteger(*usedOneTimePreKeyId);
  const ApiResult<std::monostate> established =
      co_await establishSessionBob(senderId, std::move(ephemeral), std::move(identityKey),
                                   senderDeviceId, std::move(kemCiphertext), oneTimeId);
  if (const ApiError* error = established.error()) {
    throw StateError(std::string(e2ee_support::kEstablishmentFailed) + error->message);
  }
  co_return session(senderId, senderDeviceId);
}

Task<std::optional<SessionEnsureError>> E2eeService::ensureDirectSession(std::string userId) {
  auto body = [this, userId = std::move(userId)]() { return ensureDirectSessionBody(userId); };
  bool ensured = false;
  try {
    ensured = co_await cryptoTransaction(std::move(body));
  } catch (...) {
    // A cancelled transaction (logout) or a failed commit: the screen learns only that there
    // is no session.
    ensured = false;
  }
  if (ensured) co_return std::nullopt;
  co_return SessionEnsureError::establishFailed;
}

Task<bool> E2eeService::ensureDirectSessionBody(std::string userId) {
  bool ensured = false;
  try {
    const std::string deviceId = co_await resolvePrimaryDeviceId(userId);
    ensured = co_await ensureSessionForDevice(userId, deviceId);
  } catch (...) {
    // Caught inside the transaction, so what was done before the failure (a raised usage
    // count, sessions set up on the way) stays.
    ensured = false;
  }
  co_return ensured;
}

Task<std::string> E2eeService::resolvePrimaryDeviceId(std::string userId) {
  const std::vector<RemoteDevice> devices = co_await m_deviceIdentity->listDevices(userId, false);
  if (devices.empty()) {
    logger().d("[E2EE] keine Ger\u00e4te f\u00fcr " + userId +
               " gemeldet \u2013 verwende die Alt-Kennung \"default\"");
    co_return "default";
  }
  co_return devices.front().deviceId;
}

}  // namespace varnel
