// Identity and pre-key publication: the account's identity key pair, the publication of pre-key
// bundles with their limits and upload reservation, the keep rule of the local one-time
// pre-keys, the refresh decision and the maintenance cadence.
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/bundle_authentication.h"
#include "crypto/key_bundle.h"
#include "crypto/pq_kem.h"
#include "e2ee/e2ee_message_support.h"
#include "e2ee/e2ee_service.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

constexpr int kBatchSize = KeyBundle::kOneTimePreKeyCount;
constexpr int64_t kLegacyFirstOneTimePreKeyId = 1000;
// The ML-KEM-768 decapsulation key: the secret part, then the encapsulation key, its hash and
// the rejection seed.
constexpr size_t kKemSecretPartBytes = 1152;
static_assert(kKemSecretPartBytes + PqKem::kPublicKeyBytes + 64 == PqKem::kSecretKeyBytes);

// Set on the stored signed pre-key when a bundle was posted and its answer never came: the
// id past that batch. The server may hold the batch and may have handed some of its one-time
// pre-keys out, so none of its ids is offered again; its private keys stay until they are used
// or expire.
constexpr const char* kAnswerLostMark = "answerLostBatchEnd";

constexpr size_t base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// The integer a JSON value holds, when it holds one that fits.
std::optional<int64_t> integerOf(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return it->get<int64_t>();
}

std::optional<std::string> stringMember(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Overwrites the secret bytes it was given when it goes out of scope, so that a failed step
// leaves no key material behind either.
class SecretWipe {
 public:
  void add(Bytes& bytes) { m_secrets.push_back(&bytes); }
  void add(std::optional<Bytes>& bytes) {
    if (bytes) m_secrets.push_back(&*bytes);
  }
  ~SecretWipe() {
    for (Bytes* secret : m_secrets) secureWipe(*secret);
  }
  SecretWipe() = default;
  SecretWipe(const SecretWipe&) = delete;
  SecretWipe& operator=(const SecretWipe&) = delete;

 private:
  std::vector<Bytes*> m_secrets;
};

ApiError refusal(std::string message, int status = 0,
                 std::optional<OrderedJson> details = std::nullopt) {
  return ApiError{std::move(message), status, std::move(details)};
}

}  // namespace

// --- Identity

Task<void> E2eeService::loadOrCreateIdentity() {
  // A clearAll() while the record is read or written has dropped the identity for good: the
  // key found (or made) then belongs to a signed-out account and must not come back to memory.
  const uint64_t wipes = m_wipes;
  const std::optional<OrderedJson> stored = co_await m_storage->loadIdentityKeyPair();
  if (m_wipes != wipes) throw StateError(kCancelledText);
  if (stored) {
    m_identity = IdentityKeyPair::fromJson(*stored);
    co_return;
  }
  const SodiumProvider::KeyPair pair = m_provider->generateEd25519KeyPair();
  m_identity = IdentityKeyPair{pair.publicKey, pair.secretKey};
  co_await m_storage->saveIdentityKeyPair(m_identity->toJson());
  if (m_wipes != wipes) {
    m_identity.reset();
    throw StateError(kCancelledText);
  }
}

Task<bool> E2eeService::hasLocalIdentity() {
  co_return (co_await m_storage->loadIdentityKeyPair()).has_value();
}

std::optional<std::string> E2eeService::pqPublicKeyBase64() const {
  if (!m_signer) return std::nullopt;
  return m_signer->publicKeyBase64();
}

// --- Local one-time pre-keys

bool E2eeService::keepsOneTimePreKey(const OrderedJson& record, int64_t nowSeconds) {
  const std::optional<int64_t> issued = integerOf(record, "issued_at");
  const std::optional<int64_t> expires = integerOf(record, "expires_at");
  if (!issued || !expires) return false;
  if (*issued <= 0 || *issued >= *expires) return false;
  if (*expires - *issued > kPreKeyLifetimeSeconds) return false;
  int64_t keptUntil = 0;
  if (__builtin_add_overflow(*expires, kPreKeyGraceSeconds, &keptUntil)) return true;
  return nowSeconds < keptUntil;
}

bool E2eeService::failedForGood(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const StateError& error) {
    using namespace e2ee_support;
    std::string_view text = error.what();
    if (!text.starts_with(kEstablishmentFailed)) return false;
    text.remove_prefix(kEstablishmentFailed.size());
    return text == kOneTimePreKeyGone || text == kOneTimePreKeyWindowExpired;
  } catch (...) {
  }
  return false;
}

Task<void> E2eeService::pruneExpiredPreKeys() {
  const int64_t now = m_clock->nowSeconds();
  co_await m_storage->pruneOneTimePreKeys(
      [now](const OrderedJson& record) { return !keepsOneTimePreKey(record, now); });
}

Task<void> E2eeService::incrementOtpkUsage() {
  m_otpkUsageCount += 1;
  co_await m_storage->saveOtpkUsageCount(m_otpkUsageCount);
}

// --- Publication

Task<ApiResult<OrderedJson>> E2eeService::uploadKeyBundle() {
  if (m_uploadInFlight) {
    const auto running = *m_uploadInFlight;
    ApiResult<OrderedJson> result = co_await running;
    co_return result;
  }
  const uint64_t ticket = ++m_uploadTicket;
  Task<ApiResult<OrderedJson>> worker = uploadWorker();
  const auto shared = worker.share();
  m_uploadInFlight = shared;
  std::exception_ptr failure;
  std::optional<ApiResult<OrderedJson>> result;
  try {
    result.emplace(co_await shared);
  } catch (...) {
    failure = std::current_exception();
  }
  if (m_uploadTicket == ticket) m_uploadInFlight.reset();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

Task<ApiResult<OrderedJson>> E2eeService::uploadWorker() {
  co_await pruneExpiredPreKeys();
  const std::vector<OrderedJson> held = co_await m_storage->loadAllOneTimePreKeys();
  if (static_cast<int64_t>(held.size()) + kBatchSize > kMaxHeldOneTimePreKeys) {
    co_return refusal("Pre-key retention limit reached");
  }
  const std::string deviceId = co_await m_deviceIdentity->deviceId();
  if (!m_identity) co_return refusal("Identity not initialized");
  if (!m_signer || !m_signer->keyPair()) co_return refusal("ML-DSA signing key required");

  const int64_t reservedAtMs = m_clock->nowMillis();
  if (!co_await m_storage->reservePreKeyUpload(deviceId, reservedAtMs)) {
    co_return refusal("Pre-key upload deferred by persistent cooldown", 429,
                      OrderedJson{{"code", kCooldownCode}});
  }

  // A reservation whose upload never reached the server, or failed there for a reason of the
  // moment, must not hold the next try off for the whole hour; a refusal and a success keep it.
  bool reachedServer = false;
  std::exception_ptr failure;
  std::optional<ApiResult<OrderedJson>> result;
  try {
    result.emplace(co_await publishBundle(deviceId, reachedServer));
  } catch (...) {
    failure = std::current_exception();
  }
  bool release = failure != nullptr && !reachedServer;
  if (result && !result->isOk()) {
    const int status = result->error()->statusCode;
    release = status == 0 || status >= 500;
  }
  if (release) {
    std::exception_ptr releaseFailure;
    try {
      co_await m_storage->releasePreKeyUpload(deviceId, reservedAtMs);
    } catch (...) {
      releaseFailure = std::current_exception();
    }
    if (releaseFailure) {
      // The reservation then simply runs its hour; the upload's own outcome matters more.
      logger().w("[E2EE] Upload-Reservierung konnte nicht freigegeben werden: " +
                 exceptionMessage(releaseFailure));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

Task<ApiResult<OrderedJson>> E2eeService::publishBundle(std::string deviceId, bool& reachedServer) {
  const ApiResult<OrderedJson> me = co_await restGet("/api/v1/users/me", {});
  if (!me.isOk()) co_return refusal("Failed to get user ID for key bundle upload");
  const OrderedJson& meData = me.ok()->data;
  const auto idIt = meData.is_object() ? meData.find("id") : meData.end();
  if (!meData.is_object() || idIt == meData.end() || !idIt->is_string()) {
    throw TypeError("The user id of the key bundle upload is not text");
  }
  const std::string userId = idIt->get<std::string>();

  const std::optional<OrderedJson> storedSignedPreKey = co_await m_storage->loadSignedPreKey();
  int64_t nextId = co_await m_storage->loadNextOneTimePreKeyId();
  if (nextId == 0 && storedSignedPreKey) nextId = kLegacyFirstOneTimePreKeyId;
  // Ids past the largest integer would wrap into the ids of earlier batches.
  if (nextId > std::numeric_limits<int64_t>::max() - kBatchSize) {
    throw FormatError("Next one-time pre-key id out of range");
  }

  const std::string identityKey = base64Encode(m_identity->publicKey);
  const std::string mlDsaKey = base64Encode(m_signer->keyPair()->publicKey);
  std::string signedPreKey;
  Bytes signedPreKeySignature;
  OrderedJson signedPreKeyRecord;
  OrderedJson entries = OrderedJson::array();
  std::map<std::string, std::string> signatures;
  auto addEntry = [&](int64_t id, const std::string& oneTimeKey, const std::string& kemKey,
                      int64_t issued, int64_t expires) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = id;
    entry["key"] = oneTimeKey;
    entry["kem_key"] = kemKey;
    entry["issued_at"] = issued;
    entry["expires_at"] = expires;
    entry["ratchet_profile"] = kRatchetProfile;
    const Bytes input = bundleSignatureInput(userId, deviceId, identityKey, signedPreKey, kemKey,
                                             mlDsaKey, id, oneTimeKey, issued, expires);
    std::string key(input.begin(), input.end());
    // A batch offered again over the same keys is signed once: the signature covers every
    // byte that could have changed since.
    auto known = m_kemSignatures.find(key);
    std::string signature =
        known != m_kemSignatures.end() ? known->second : m_signer->signBytes(input);
    signatures.emplace(std::move(key), signature);
    entry["kem_signature"] = std::move(signature);
    entries.push_back(std::move(entry));
  };

  // A batch whose post went unanswered is offered again only when the server's copy shows that
  // the post was not taken; otherwise its keys may have been handed out since.
  bool mayBeOnServer = false;
  if (storedSignedPreKey && integerOf(*storedSignedPreKey, kAnswerLostMark) == nextId) {
    mayBeOnServer = co_await serverCarriesSignedPreKey(userId, deviceId, *storedSignedPreKey);
  }
  const std::vector<OrderedJson> unconfirmed =
      storedSignedPreKey && !mayBeOnServer ? co_await unconfirmedBatch(*storedSignedPreKey, nextId)
                                           : std::vector<OrderedJson>{};
  int64_t batchEnd = nextId;
  if (!unconfirmed.empty()) {
    // The server did not take the last batch: it is offered again as it is, so that an outage
    // does not pile up batch after batch of keys that must all be kept.
    signedPreKeyRecord = *storedSignedPreKey;
    Bytes signedPreKeyPublic = base64Decode(*stringMember(signedPreKeyRecord, "publicKey"));
    signedPreKey = base64Encode(signedPreKeyPublic);
    signedPreKeySignature = m_provider->ed25519Sign(signedPreKeyPublic, m_identity->secretKey);
    for (const OrderedJson& record : unconfirmed) {
      Bytes kemSecret = base64Decode(*stringMember(record, "kemPrivateKey"));
      SecretWipe wipeKem;
      wipeKem.add(kemSecret);
      // An ML-KEM decapsulation key holds its encapsulation key right after the secret part.
      const std::string kemKey =
          base64Encode(ByteView(kemSecret).subspan(kKemSecretPartBytes, PqKem::kPublicKeyBytes));
      addEntry(*integerOf(record, "id"), *stringMember(record, "publicKey"), kemKey,
               *integerOf(record, "issued_at"), *integerOf(record, "expires_at"));
    }
  } else {
    std::optional<Bytes> existingPublic;
    std::optional<Bytes> existingSecret;
    SecretWipe wipeExisting;
    if (storedSignedPreKey) {
      const auto pub = stringMember(*storedSignedPreKey, "publicKey");
      const auto priv = stringMember(*storedSignedPreKey, "privateKey");
      if (pub && priv) {
        existingPublic = base64Decode(*pub);
        existingSecret = base64Decode(*priv);
        wipeExisting.add(existingSecret);
      }
    }
    std::optional<ByteView> publicView;
    std::optional<ByteView> secretView;
    if (existingPublic) {
      publicView = ByteView(*existingPublic);
      secretView = ByteView(*existingSecret);
    }
    KeyBundle bundle = KeyBundle::generate(*m_provider, m_identity->publicKey,
                                           m_identity->secretKey, nextId, publicView, secretView);
    SecretWipe wipeBundle;
    wipeBundle.add(bundle.signedPreKey.preKey.privateKey);
    for (PreKey& preKey : bundle.oneTimePreKeys) wipeBundle.add(preKey.privateKey);
    if (existingSecret) secureWipe(*existingSecret);

    batchEnd = nextId + kBatchSize;
    co_await m_storage->saveNextOneTimePreKeyId(batchEnd);
    signedPreKeyRecord = bundle.signedPreKey.preKey.toJson();
    co_await m_storage->saveSignedPreKey(signedPreKeyRecord);
    signedPreKey = base64Encode(bundle.signedPreKey.preKey.publicKey);
    signedPreKeySignature = bundle.signedPreKey.signature;

    const int64_t issued = m_clock->nowSeconds();
    const int64_t expires = issued + kPreKeyLifetimeSeconds;
    for (const PreKey& preKey : bundle.oneTimePreKeys) {
      KemKeyPair kem = PqKem::generateKeyPair();
      SecretWipe wipeKem;
      wipeKem.add(kem.secretKey);
      const std::string kemKey = base64Encode(kem.publicKey);
      const std::string oneTimeKey = base64Encode(preKey.publicKey);

      OrderedJson record = OrderedJson::object();
      record["id"] = preKey.id;
      record["publicKey"] = oneTimeKey;
      record["privateKey"] = base64Encode(*preKey.privateKey);
      record["kemPrivateKey"] = base64Encode(kem.secretKey);
      record["ratchet_profile"] = kRatchetProfile;
      record["issued_at"] = issued;
      record["expires_at"] = expires;
      secureWipe(kem.secretKey);
      co_await m_storage->saveOneTimePreKey(preKey.id, std::move(record));
      addEntry(preKey.id, oneTimeKey, kemKey, issued, expires);
    }
    for (PreKey& preKey : bundle.oneTimePreKeys) {
      if (preKey.privateKey) secureWipe(*preKey.privateKey);
    }
    if (bundle.signedPreKey.preKey.privateKey) secureWipe(*bundle.signedPreKey.preKey.privateKey);
  }

  OrderedJson body = OrderedJson::object();
  body["device_id"] = deviceId;
  body["identity_key"] = identityKey;
  body["signed_pre_key"] = signedPreKey;
  body["signed_pre_key_signature"] = base64Encode(signedPreKeySignature);
  body["one_time_pre_keys"] = std::move(entries);
  body["kem_pre_key"] = "one-time-v3";
  body["kem_pre_key_signature"] = "";
  body["pq_public_key"] = mlDsaKey;

  m_kemSignatures = std::move(signatures);
  ApiResult<OrderedJson> posted = co_await restPost(
      "/api/v1/users/" + encodePathSegment(userId) + "/key-bundle", std::move(body));
  if (posted.isOk()) {
    m_kemSignatures.clear();
    reachedServer = true;
    OrderedJson published = signedPreKeyRecord;
    published.erase(kAnswerLostMark);
    published["publishedRatchetProfile"] = kRatchetProfile;
    co_await m_storage->saveSignedPreKey(std::move(published));
  } else if (posted.error()->statusCode == 0) {
    // No answer: the server may have taken the batch.
    OrderedJson marked = signedPreKeyRecord;
    marked[kAnswerLostMark] = batchEnd;
    co_await m_storage->saveSignedPreKey(std::move(marked));
  }
  co_return posted;
}

Task<std::vector<OrderedJson>> E2eeService::unconfirmedBatch(OrderedJson signedPreKey,
                                                             int64_t nextId) {
  // Each publication writes the signed pre-key without the mark first and adds the mark only
  // when the server took the bundle; the batch written with it has the last 100 ids.
  if (stringMember(signedPreKey, "publishedRatchetProfile") ||
      !stringMember(signedPreKey, "publicKey") || !stringMember(signedPreKey, "privateKey") ||
      nextId < kBatchSize) {
    co_return std::vector<OrderedJson>{};
  }
  const int64_t now = m_clock->nowSeconds();
  std::vector<OrderedJson> batch;
  for (int64_t id = nextId - kBatchSize; id < nextId; ++id) {
    std::optional<OrderedJson> record = co_await m_storage->loadOneTimePreKey(id);
    // A key taken by a session since, or one that no longer leaves peers a fair share of its
    // lifetime, calls for a new batch.
    const std::optional<int64_t> expires = record ? integerOf(*record, "expires_at") : std::nullopt;
    const std::optional<std::string> kemSecret =
        record ? stringMember(*record, "kemPrivateKey") : std::nullopt;
    if (!record || !keepsOneTimePreKey(*record, now) || integerOf(*record, "id") != id ||
        !expires || *expires - now < kPreKeyLifetimeSeconds / 2 ||
        stringMember(*record, "ratchet_profile") != std::optional<std::string>(kRatchetProfile) ||
        !stringMember(*record, "publicKey") || !kemSecret ||
        kemSecret->size() != base64Length(PqKem::kSecretKeyBytes)) {
      co_return std::vector<OrderedJson>{};
    }
    batch.push_back(std::move(*record));
  }
  co_return batch;
}

Task<bool> E2eeService::serverCarriesSignedPreKey(std::string userId, std::string deviceId,
                                                  OrderedJson signedPreKey) {
  const ApiResult<OrderedJson> answer = co_await fetchKeyBundle(userId, deviceId, false);
  // Only a server that holds nothing of this device, or other keys of it, did not take the post.
  if (const ApiError* error = answer.error()) co_return error->statusCode != 404;
  const OrderedJson& bundle = answer.ok()->data;
  if (!bundle.is_object()) co_return true;
  const std::optional<std::string> served = stringMember(bundle, "signed_pre_key");
  co_return !served || served == stringMember(signedPreKey, "publicKey");
}

Task<bool> E2eeService::hasLocalKeyBundle() {
  const std::optional<OrderedJson> record = co_await m_storage->loadSignedPreKey();
  co_return record&& stringMember(*record, "publishedRatchetProfile") ==
      std::optional<std::string>(kRatchetProfile);
}

Task<std::optional<bool>> E2eeService::remoteKeyBundleNeedsRefresh(
    std::string userId, int64_t minimumAvailablePreKeys) {
  const std::string deviceId = co_await m_deviceIdentity->deviceId();
  const ApiResult<OrderedJson> answer = co_await fetchKeyBundle(userId, deviceId, false);
  if (const ApiError* error = answer.error()) {
    if (error->statusCode == 404) {
      logger().i("[E2EE] Kein Server-Bundle für dieses Gerät (" + deviceId +
                 ") – es wird eines hochgeladen");
      co_return true;
    }
    logger().w("[E2EE] Bundle-Prüfung für dieses Gerät nicht möglich: " + error->message);
    co_return std::nullopt;
  }
  const OrderedJson& bundle = answer.ok()->data;
  if (m_signer) {
    const std::optional<OrderedJson> stored = co_await m_storage->loadSignedPreKey();
    if (stored && !co_await hasLocalKeyBundle()) {
      // A post whose answer was lost may have been taken: when the server's copy carries this
      // device's keys, the bundle counts as published, and only the checks below decide, so
      // that an unanswered post is not followed by a new batch at every maintenance.
      const bool served =
          integerOf(*stored, kAnswerLostMark).has_value() && m_identity && bundle.is_object() &&
          stringMember(bundle, "signed_pre_key") == stringMember(*stored, "publicKey") &&
          stringMember(bundle, "identity_key") ==
              std::optional<std::string>(base64Encode(m_identity->publicKey)) &&
          stringMember(bundle, "pq_public_key") == pqPublicKeyBase64();
      if (!served) co_return true;
      OrderedJson published = *stored;
      published.erase(kAnswerLostMark);
      published["publishedRatchetProfile"] = kRatchetProfile;
      co_await m_storage->saveSignedPreKey(std::move(published));
    }
  }
  const bool kemTest = bundle.is_object() && bundle.contains("kem_pre_key") &&
                       bundle["kem_pre_key"] == "one-time-v3";
  std::optional<std::string> serverPqKey;
  if (bundle.is_object() && bundle.contains("pq_public_key") &&
      !bundle["pq_public_key"].is_null()) {
    if (!bundle["pq_public_key"].is_string()) {
      throw TypeError("The key bundle's pq_public_key is not text");
    }
    serverPqKey = bundle["pq_public_key"].get<std::string>();
  }
  const std::optional<std::string> ownPqKey = pqPublicKeyBase64();
  const bool keyTest = ownPqKey && serverPqKey == ownPqKey;
  if (!kemTest && m_signer) {
    logger().i(
        "[E2EE] Server-Bundle für dieses Gerät hat keinen ML-KEM-Pre-Key – es wird erneuert "
        "(Post-Quanten-Anteil)");
    co_return true;
  }
  if (kemTest && ownPqKey && !keyTest) {
    logger().i(
        "[E2EE] Server-Bundle für dieses Gerät trägt einen fremden ML-DSA-Schlüssel – es wird "
        "erneuert, sonst bleibt der KEM-Pre-Key für die Gegenseite unprüfbar");
    co_return true;
  }
  const std::optional<int64_t> available = integerOf(bundle, "available_pre_keys");
  co_return available&&* available >= 0 && *available < minimumAvailablePreKeys;
}

Task<void> E2eeService::maintainPreKeyPool() {
  if (!m_initialized || !currentUserId || m_maintenanceRunning) co_return;
  const std::string userId = *currentUserId;
  const int64_t now = m_clock->nowMicros();
  // A clock set back gives a negative difference: wait until 300 s past the recorded start.
  if (m_lastMaintenanceMicros && now - *m_lastMaintenanceMicros < kMaintenanceIntervalMicros) {
    co_return;
  }
  m_lastMaintenanceMicros = now;
  m_maintenanceRunning = true;
  std::exception_ptr failure;
  try {
    co_await pruneExpiredPreKeys();
    co_await m_storage->pruneSessionArchives(m_clock->nowMillis());
    const std::optional<bool> refresh = co_await remoteKeyBundleNeedsRefresh(userId, 20);
    if (m_initialized && currentUserId == userId && refresh == true) {
      const ApiResult<OrderedJson> uploaded = co_await uploadKeyBundle();
      if (const ApiError* error = uploaded.error()) {
        logger().w("Pre-key maintenance: " + error->message);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logger().w("Pre-key maintenance failed: " + exceptionMessage(failure));
  m_maintenanceRunning = false;
}

}  // namespace varnel
