#pragma once
// The end-to-end session manager of the signed-in account on this device: the long-term
// identity key pair, one ratchet session per peer device, the group sender keys and the
// bookkeeping of one-time pre-keys. It is the only code that changes them; every change runs
// through its serial crypto-transaction queue, inside one storage transaction, and is rolled
// back in memory when the work fails.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/context.h"
#include "core/async/task.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "crypto/app_ratchet.h"
#include "crypto/identity.h"
#include "crypto/pq_kem.h"
#include "crypto/sender_keys.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "models/message.h"
#include "server/api_result.h"
#include "server/api_service.h"
#include "server/device_identity_service.h"
#include "storage/storage_service.h"

namespace varnel {

// A peer device: (user id, device id).
using PeerKey = std::pair<std::string, std::string>;

// A map that keeps its keys in insertion order (a replaced value keeps its place), as every walk
// over the sessions (checks, logs, resets, rollback) goes in that order. Peer devices are few,
// so a linear search is the cheapest index. A copy shares the entries until one of the two
// changes, so a transaction's snapshot of the map costs nothing unless sessions come or go.
template <typename V>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<PeerKey, V>;

  const V* find(const PeerKey& key) const {
    for (const auto& e : entries()) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  void put(const PeerKey& key, V value) {
    for (auto& e : own()) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    own().emplace_back(key, std::move(value));
  }
  // The removed value, or none.
  std::optional<V> remove(const PeerKey& key) {
    if (!find(key)) return std::nullopt;
    std::vector<Entry>& list = own();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == key) {
        V value = std::move(it->second);
        list.erase(it);
        return value;
      }
    }
    return std::nullopt;
  }
  void clear() { m_entries.reset(); }
  size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }
  const std::vector<Entry>& entries() const {
    static const std::vector<Entry> kNone;
    return m_entries ? *m_entries : kNone;
  }
  // Adds a key the map does not hold yet, without looking for it.
  void append(const PeerKey& key, V value) { own().emplace_back(key, std::move(value)); }

 private:
  std::vector<Entry>& own() {
    if (!m_entries) {
      m_entries = std::make_shared<std::vector<Entry>>();
    } else if (m_entries.use_count() > 1) {
      m_entries = std::make_shared<std::vector<Entry>>(*m_entries);
    }
    return *m_entries;
  }

  std::shared_ptr<std::vector<Entry>> m_entries;
};

// Why a direct session could not be ensured.
enum class SessionEnsureError { establishFailed };
// "SessionEnsureError." followed by the value's name.
std::string toString(SessionEnsureError error);

// A peer device's trust record allows a session and messages: it exists, is verified, has no
// unaccepted key change and names the device's ML-DSA key.
bool isUsableTrustRecord(const std::optional<OrderedJson>& record);

namespace detail {
// What E2eeService::receiveArchived gives for an attempt: the attempt's value, awaited when the
// attempt is asynchronous.
template <typename X>
struct UnwrapTask {
  using type = X;
};
template <typename X>
struct UnwrapTask<Task<X>> {
  using type = X;
};
template <typename F>
struct ArchiveAttemptResult {
  using raw = std::invoke_result_t<F&, AppRatchet&>;
  using type = typename UnwrapTask<raw>::type;
};
}  // namespace detail

// One item of E2eeService::cryptoBatch: its value, or the failure that was undone.
template <typename T>
struct BatchOutcome {
  std::optional<T> value;
  std::exception_ptr failure;
};

// A sender device's trust record made ready for the signature checks of many packets: its ML-DSA
// key decoded and expanded once, with the key's fingerprint, instead of once per packet.
struct IncomingTrust {
  std::optional<OrderedJson> record;
  bool usable = false;       // the record is usable and its ML-DSA key is base64
  Bytes pqPublicKey;         // decoded, when usable
  std::string fingerprint;   // lower-case hex SHA-256 of pqPublicKey, when usable
  // pqPublicKey expanded for verification, when usable and of the right length; shared by the
  // checks of a batch, which may run on several threads at once.
  std::shared_ptr<const pqc::mldsa65::ExpandedPublicKey> verifyingKey;

  static IncomingTrust from(std::optional<OrderedJson> record);
};

// What an archived session that opened a message may become: it stays in the archive with its
// advanced state, or, when the two sessions are first messages that crossed, the one both sides
// settle on may be made current again (E2eeService::archivedWinsCrossing).
enum class ArchiveUse { keepArchived, settleCrossing };

class E2eeService {
 public:
  static constexpr const char* kCancelledText =
      "Crypto operation cancelled by logout or account change";
  static constexpr const char* kRatchetProfile = "messenger-pq-kem-ratchet-v1";
  static constexpr const char* kCooldownCode = "pre_key_upload_cooldown";
  static constexpr int64_t kPreKeyLifetimeSeconds = 604'800;          // 7 days
  static constexpr int64_t kPreKeyGraceSeconds = 604'800;             // kept 7 days past expiry
  static constexpr int64_t kMaxHeldOneTimePreKeys = 2000;             // 20 batches
  static constexpr int64_t kMaintenanceIntervalMicros = 300'000'000;  // 300 s
  static constexpr int64_t kArchiveMaxAgeMs = 604'800'000;            // 7 days
  static constexpr size_t kArchiveMaxEntries = 2;

  // signer may be null. api, provider and storage are shared with the rest of the app; the
  // clock decides every age (pre-keys, archives, maintenance cadence) and the sessions' ages.
  E2eeService(std::shared_ptr<ApiService> api, std::shared_ptr<Signer> signer,
              std::shared_ptr<SodiumProvider> provider, std::shared_ptr<StorageService> storage,
              std::shared_ptr<Clock> clock = Clock::system());
  virtual ~E2eeService();
  E2eeService(const E2eeService&) = delete;
  E2eeService& operator=(const E2eeService&) = delete;

  // The signed-in user's id; set by the app shell before init().
  std::optional<std::string> currentUserId;

  // --- Crypto transactions and lifecycle

  // Runs body (a callable returning Task<T>) after every crypto transaction queued before it,
  // as one storage transaction. Called from inside a body (from any of its continuations) it
  // runs at once as part of the outer one. When the body fails, the sessions, pending one-time
  // pre-keys, sender keys and usage count come back as they were and its storage writes are
  // discarded. StateError kCancelledText when clearAll() or an account change came between the
  // call and the end of the body.
  template <typename F>
  auto cryptoTransaction(F body) -> Task<typename std::invoke_result_t<F&>::value_type>;
  // Runs item(i) (returning Task<T>) for every i below count, in order, as one crypto
  // transaction, so that the writes of all items commit together, once. Each item stands on its
  // own as if it were a transaction of its own: when it fails, what it changed in memory and in
  // storage is undone and the failure is its outcome, and the next item goes on. settled(i,
  // outcome) runs right after each item; finish(outcomes) runs after the last one, inside the
  // transaction. When the transaction itself fails (the commit, a cancel, finish), nothing of
  // any item is kept and every outcome carries that failure.
  template <typename T, typename Item, typename Settled, typename Finish>
  Task<std::vector<BatchOutcome<T>>> cryptoBatch(size_t count, Item item, Settled settled,
                                                 Finish finish);
  // Whether the running code is inside one of this service's crypto transactions.
  bool inCryptoTransaction() const;

  // Per-user start-up. A second call while one runs for the same user joins it; for another
  // user it waits and then starts over for that user.
  Task<void> init();
  // Logout or account change: cancels queued work, waits for the queue and a running upload,
  // and wipes the in-memory state. Stored data stays.
  Task<void> clearAll();
  // Loads every stored session into memory, each load a crypto transaction of its own.
  Task<void> restoreSessions();

  // --- Identity and pre-key publication

  Task<void> loadOrCreateIdentity();
  Task<bool> hasLocalIdentity();
  std::optional<std::string> pqPublicKeyBase64() const;
  // Whether a one-time pre-key record is kept at nowSeconds: valid integer times, issued after
  // the epoch and before its expiry, valid at most seven days, and kept until seven days after
  // its expiry.
  static bool keepsOneTimePreKey(const OrderedJson& record, int64_t nowSeconds);
  // Whether a packet's receipt failed for good on this device: after the held session and the
  // archives had their try, its handshake named a one-time pre-key that is used up or past its
  // delivery window here. Such a key never comes back, so the packet never opens; every other
  // failure may pass (a session, a key or the network that is still to come).
  static bool failedForGood(const std::exception_ptr& failure);
  // The refusal of a peer's direct message that names no envelope for this device.
  static constexpr const char* kNoEnvelopeText =
      "Message carries no envelope for this device \u2013 it was sent before this device existed";
  // The most plaintext bytes one message can carry: sealed for a device, it must still fit one
  // envelope. Group messages are held to it too, so that a text fits every chat alike.
  static size_t maxPlaintextBytes();
  // How many bytes a plaintext of this length is over maxPlaintextBytes(); 0 when it fits.
  static size_t plaintextBytesOver(size_t plaintextBytes);
  Task<void> pruneExpiredPreKeys();
  Task<void> incrementOtpkUsage();
  // Publishes a new bundle (signed pre-key and 100 one-time pre-keys). Calls made while one runs
  // get its result. Refusals come back as ApiError values.
  Task<ApiResult<OrderedJson>> uploadKeyBundle();
  Task<bool> hasLocalKeyBundle();
  // true: the server's bundle of this device must be replaced; false: it serves; none: unknown.
  Task<std::optional<bool>> remoteKeyBundleNeedsRefresh(std::string userId,
                                                        int64_t minimumAvailablePreKeys = 1);
  // At most every 300 s: prunes, and replaces the server's bundle when it runs low. Never throws.
  Task<void> maintainPreKeyPool();

  // The server's bundle of one device; with consumeOtpk the one-time pre-key it hands out is
  // gone from the server.
  Task<ApiResult<OrderedJson>> fetchKeyBundle(std::string userId, std::string deviceId,
                                              bool consumeOtpk = true);

  // --- Pairwise session store

  // Sessions live in memory as shared objects; a rollback replaces them by fresh ones, so a
  // caller must not keep one across a transaction boundary.
  Task<std::shared_ptr<AppRatchet>> loadSession(std::string userId, std::string deviceId);
  Task<void> persistSession(std::string userId, std::string deviceId,
                            std::shared_ptr<AppRatchet> session);
  // Writes the session's record and notes whether memory and storage now agree.
  Task<void> writeSessionRecord(PeerKey key, std::shared_ptr<AppRatchet> session);
  Task<void> validatePendingPreKey(std::string userId, std::string deviceId);
  Task<void> commitInboundSession(std::string userId, std::string deviceId,
                                  std::shared_ptr<AppRatchet> session);
  Task<void> archiveSession(std::string userId, std::string deviceId,
                            std::shared_ptr<AppRatchet> session);
  // Tries attempt (AppRatchet& -> T or Task<T>) on the archived sessions of one peer device,
  // newest first, while the device is trusted and the archived keys match its trust record.
  // The first success stores the advanced archive state (or, with ArchiveUse::settleCrossing,
  // makes the session current again when it wins a crossing) and returns its result; none when
  // no entry succeeded. A malformed entry fails the whole operation.
  template <typename F>
  auto receiveArchived(std::string userId, std::string deviceId, F attempt,
                       ArchiveUse use = ArchiveUse::keepArchived)
      -> Task<std::optional<typename detail::ArchiveAttemptResult<F>::type>>;
  Task<void> invalidateSessionsOnIdentityChange();
  Task<void> resetDirectSession(std::string userId);
  std::optional<bool> isPostQuantumWith(const std::string& userId) const;
  virtual Task<std::vector<std::string>> remoteDeviceIds(std::string userId,
                                                         bool forceRefresh = false);

  // --- Session establishment and device gates

  // Passes when the device's trust record is usable and names the bundle's identity and ML-DSA
  // keys; else StateError.
  Task<void> requireTrustedBundle(std::string userId, std::string deviceId, OrderedJson bundle);
  // The ML-KEM encapsulation to the bundle's first one-time pre-key, after every check of the
  // bundle against the trust record and its signatures.
  Task<KemEncapsulation> encapsulateForBundle(OrderedJson bundle, std::string userId,
                                              std::string deviceId);
  // The initiator side; refusals come back as ApiError values with status 0.
  Task<ApiResult<std::monostate>> establishSession(std::string userId, OrderedJson bundle,
                                                   std::string deviceId);
  // The responder side, from the initiator's handshake material; the session stays pending
  // until its first message was read.
  Task<ApiResult<std::monostate>> establishSessionBob(std::string remoteUserId,
                                                      Bytes ephemeralKey, Bytes identityKey,
                                                      std::string remoteDeviceId,
                                                      std::optional<Bytes> kemCiphertext,
                                                      std::optional<int64_t> oneTimePreKeyId);
  Task<bool> ensureSessionForDevice(std::string userId, std::string deviceId);
  Task<std::vector<std::string>> ensureSessionsForAllDevices(
      std::string userId, std::optional<std::string> excludeDeviceId = std::nullopt);
  Task<std::shared_ptr<AppRatchet>> ensureSessionForIncoming(
      std::optional<Bytes> kemCiphertext, std::string senderDeviceId, std::string senderId,
      std::optional<std::string> usedOneTimePreKeyId, std::optional<std::string> ephemeralKey);
  Task<std::optional<SessionEnsureError>> ensureDirectSession(std::string userId);
  Task<std::string> resolvePrimaryDeviceId(std::string userId);

  // --- Direct messages and call signals

  // {"chat_id", "ciphertext", "nonce"}: one envelope per device of the peer and of the own
  // other devices.
  Task<OrderedJson> encryptDirectMessage(std::string chatId, Bytes plaintext,
                                         std::string remoteUserId);
  // Fails with StateError when the packet is not acceptable; reads the trust record only.
  Task<void> verifyIncomingMessage(Message message, std::string chatId, bool isGroup = false);
  // The checks of verifyIncomingMessage against a trust record of the sender device read
  // before: they read nothing and touch no session, so they may run on any thread.
  static void checkIncomingMessage(const Message& message, const std::string& chatId,
                                   bool isGroup, const std::optional<OrderedJson>& record);
  // The same checks against a prepared trust record. Returns the wire bytes the ciphertext
  // decoded to on the way (none when it was not decoded), for decryptDirectMessage.
  static std::optional<Bytes> checkIncomingMessage(const Message& message,
                                                   const std::string& chatId, bool isGroup,
                                                   const IncomingTrust& trust);
  // The first of those checks, the packet's form, which needs no trust record.
  static void requireSignedForm(const Message& message, const std::string& chatId);
  // senderDeviceId is the message record's sender device, which the envelope set must name.
  // nonce, ratchetPublicKey and x3dhEphemeralKey of the record are only logged.
  // wireBytes, when given, is what ciphertext decodes to (as a check of the packet found it),
  // so that it is not decoded twice.
  Task<Bytes> decryptDirectMessage(std::string ciphertext, std::optional<std::string> myUserId,
                                   std::string nonce, std::optional<std::string> ratchetPublicKey,
                                   std::string senderId, std::string senderDeviceId,
                                   std::optional<std::string> x3dhEphemeralKey,
                                   std::optional<Bytes> wireBytes = std::nullopt);
  // Whether a direct-message ciphertext is an envelope set without an envelope for this device:
  // sent before this device existed, so no key here can ever open it. False for anything that
  // does not read as such a set.
  Task<bool> lacksEnvelopeForThisDevice(std::string ciphertext);
  Task<OrderedJson> encryptCallSignal(Bytes plaintext, std::string peerDeviceId,
                                      std::string peerUserId);
  // Run by the call service inside a crypto transaction.
  Task<Bytes> decryptCallSignal(std::string ciphertext, std::optional<Bytes> kemCiphertext,
                                std::string senderDeviceId, std::string senderId,
                                std::optional<std::string> usedOneTimePreKeyId,
                                std::optional<std::string> x3dhEphemeralKey);

  // --- Group messages and sender-key distribution

  // Base64 of the group message sealed with the own newest sender key; nothing is stored.
  std::string encryptGroupMessage(const std::string& groupId, ByteView plaintext);
  // SenderKeyNotYetReceived and SenderKeyHistoryUnavailable reach the caller unchanged.
  Bytes decryptGroupMessage(const std::string& groupId, const std::string& ciphertext);
  bool hasOwnSenderKey(const std::string& groupId);
  std::optional<int64_t> ownSenderKeyId(const std::string& groupId);
  Task<void> rotateOwnSenderKey(std::string groupId);
  // Stores the group's part of the sender-key store; runs in the caller's transaction.
  Task<void> persistSenderKeys(std::string groupId);
  Task<SenderKeyDistributionMessage> buildDistributionMessageFor(std::string groupId,
                                                                 std::string recipientUserId,
                                                                 std::string recipientDeviceId);
  // usedOneTimePreKeyId and x3dhEphemeralKey are those of the message record that carried it.
  Task<void> receiveSenderKeyDistribution(OrderedJson distribution, std::string senderDeviceId,
                                          std::string senderId,
                                          std::optional<std::string> usedOneTimePreKeyId,
                                          std::optional<std::string> x3dhEphemeralKey);

  // --- State, for the operations that set sessions up and for their tests

  std::shared_ptr<AppRatchet> session(const std::string& userId, const std::string& deviceId) const;
  void putSession(const std::string& userId, const std::string& deviceId,
                  std::shared_ptr<AppRatchet> session);
  void removeSession(const std::string& userId, const std::string& deviceId);
  const InsertionOrderedMap<std::shared_ptr<AppRatchet>>& sessions() const { return m_sessions; }
  std::optional<int64_t> pendingOneTimePreKey(const std::string& userId,
                                              const std::string& deviceId) const;
  void setPendingOneTimePreKey(const std::string& userId, const std::string& deviceId,
                               int64_t oneTimePreKeyId);
  const InsertionOrderedMap<int64_t>& pendingOneTimePreKeys() const { return m_pending; }
  const std::optional<IdentityKeyPair>& identity() const { return m_identity; }
  SenderKeyStore& senderKeyStore() { return *m_senderKeyStore; }
  int64_t otpkUsageCount() const { return m_otpkUsageCount; }
  bool isInitialized() const { return m_initialized; }
  const std::optional<std::string>& initializedUserId() const { return m_initializedUserId; }
  bool isActive() const { return m_active; }
  uint64_t generation() const { return m_generation; }
  bool isMaintenanceRunning() const { return m_maintenanceRunning; }
  DeviceIdentityService& deviceIdentity() { return *m_deviceIdentity; }
  const std::shared_ptr<SodiumProvider>& provider() const { return m_provider; }
  const std::shared_ptr<StorageService>& storage() const { return m_storage; }
  const std::shared_ptr<Signer>& signer() const { return m_signer; }
  const std::shared_ptr<Clock>& clock() const { return m_clock; }

 protected:
  // The REST calls of this service; a test answers them from a script.
  virtual Task<ApiResult<OrderedJson>> restGet(std::string path, QueryParams query);
  virtual Task<ApiResult<OrderedJson>> restPost(std::string path, OrderedJson body);

 private:
  // Marks the asynchronous context of one running crypto transaction of this instance. It ends
  // with the body, so work that escaped a finished body is not taken for part of it.
  struct TransactionToken {
    const void* owner;
    bool active = true;
  };
  // The in-memory state a failed body must not change. Sessions, map and sender keys share
  // their state with the live ones until either side changes, so it costs a copy only of
  // what the body touches.
  struct Snapshot {
    InsertionOrderedMap<std::shared_ptr<AppRatchet>> sessionMap;
    std::vector<AppRatchet> sessions;  // the sessions' states, in map order
    InsertionOrderedMap<int64_t> pending;
    SenderKeyStore senderKeys;
    int64_t otpkUsageCount;
  };
  struct QueueTurn {
    std::shared_ptr<async::Completer<void>> mine;
    std::optional<Task<void>> previous;
  };
  // Completes this transaction's place in the queue however the transaction ends.
  struct TurnRelease {
    E2eeService* service;
    std::shared_ptr<async::Completer<void>> mine;
    ~TurnRelease();
  };

  QueueTurn takeQueueTurn();
  void requireCurrent(uint64_t generation, const std::optional<std::string>& userId) const;
  Snapshot takeSnapshot();
  Task<void> rollback(Snapshot snapshot, std::optional<std::string> userId);
  template <typename R, typename F>
  Task<R> runChecked(F body, uint64_t generation, std::optional<std::string> userId);
  template <typename R, typename F>
  Task<R> queued(F body);

  Task<void> runInit(std::string userIdForLog);
  Task<ApiResult<OrderedJson>> uploadWorker();
  // Steps of the upload after the reservation; reachedServer turns true once the server
  // accepted the bundle.
  Task<ApiResult<OrderedJson>> publishBundle(std::string deviceId, bool& reachedServer);
  // Whether the server's copy of this device's bundle may carry the stored signed pre-key (and
  // so the batch last posted with it); true when that cannot be told.
  Task<bool> serverCarriesSignedPreKey(std::string userId, std::string deviceId,
                                       OrderedJson signedPreKey);
  // The one-time pre-key records of the last publication the server refused, in id order,
  // when they can all be offered again; else empty. A publication whose answer was lost is
  // never offered again: the server may have taken it and handed its keys out since.
  Task<std::vector<OrderedJson>> unconfirmedBatch(OrderedJson signedPreKey, int64_t nextId);
  Task<void> restoreSenderKeys();
  // Whether the held session of the device came from, or was last stored as, the record that
  // storage holds now; a refresh leaves such a session as it is.
  Task<bool> heldSessionMatchesStore(std::string userId, std::string deviceId);
  // text: the stored record the held session now matches; none when that is not known.
  void noteStoredSession(const PeerKey& key, std::optional<std::string_view> text);
  Task<void> resetSessionsOf(std::string userId);
  Task<std::shared_ptr<AppRatchet>> loadSessionBody(std::string userId, std::string deviceId);
  // The device's trust record when archived sessions may be tried under it, else none.
  Task<std::optional<OrderedJson>> archiveTrustRecord(std::string userId, std::string deviceId);
  // The session of one archive entry when it is young enough and matches the trust record; null
  // to skip it. Throws for a malformed entry.
  std::shared_ptr<AppRatchet> archivedSessionToTry(const OrderedJson& entry,
                                                   const OrderedJson& trust, int64_t nowMs) const;
  // Whether an archived session, as it was before it opened a packet, is to be current again
  // instead of the held one: only when the two crossed and it is the one both sides settle on.
  bool archivedWinsCrossing(AppRatchet& archived, const std::string& userId,
                            const std::string& deviceId);
  Task<void> storeArchiveAfterUse(std::string userId, std::string deviceId,
                                  std::vector<OrderedJson> entries, size_t index,
                                  std::shared_ptr<AppRatchet> session, bool makeCurrent);

  // establish: the bodies of the set-up operations that run as crypto transactions.
  Task<ApiResult<std::monostate>> establishSessionBody(std::string userId, OrderedJson bundle,
                                                       std::string deviceId);
  Task<ApiResult<std::monostate>> establishSessionBobBody(std::string remoteUserId,
                                                          Bytes ephemeralKey, Bytes identityKey,
                                                          std::string remoteDeviceId,
                                                          std::optional<Bytes> kemCiphertext,
                                                          std::optional<int64_t> oneTimePreKeyId);
  Task<std::vector<std::string>> ensureSessionsForAllDevicesBody(
      std::string userId, std::optional<std::string> excludeDeviceId);
  // The two halves of ensureSessionsForAllDevices: the user's listed devices (forced refresh,
  // without excludeDeviceId) once every one of them has a usable trust record; then a session
  // with each. A send to several users checks all of them before it reaches any.
  Task<std::vector<std::string>> trustedRecipientDevices(std::string userId,
                                                         std::optional<std::string> excludeDeviceId);
  Task<void> reachRecipientDevices(std::string userId, std::vector<std::string> deviceIds);
  Task<std::shared_ptr<AppRatchet>> ensureSessionForIncomingBody(
      std::optional<Bytes> kemCiphertext, std::string senderDeviceId, std::string senderId,
      std::optional<std::string> usedOneTimePreKeyId, std::optional<std::string> ephemeralKey);
  Task<bool> ensureDirectSessionBody(std::string userId);

  // messages:
  // Received bytes opened with a session this device already has.
  struct KnownSessionOpen {
    std::optional<Bytes> plaintext;
    bool byHeldSession = false;
    std::exception_ptr heldFailure;  // why the held session did not open them
  };
  // The held session (null: none) first, then the archived ones; an archived session that opens
  // the bytes becomes the current one again only when it wins a crossing.
  Task<KnownSessionOpen> openWithKnownSession(std::string userId, std::string deviceId,
                                              std::shared_ptr<AppRatchet> held, Bytes sealed);
  Task<OrderedJson> encryptDirectMessageBody(std::string chatId, Bytes plaintext,
                                             std::string remoteUserId);
  Task<Bytes> decryptDirectMessageBody(std::string ciphertext, std::optional<std::string> myUserId,
                                       std::string nonce, bool hasRatchetPublicKey,
                                       std::string senderId, std::string senderDeviceId,
                                       bool hasX3dhEphemeralKey, std::optional<Bytes> wireBytes);
  Task<OrderedJson> encryptCallSignalBody(Bytes plaintext, std::string peerDeviceId,
                                          std::string peerUserId);
  Task<Bytes> decryptCallSignalBody(std::string ciphertext, std::optional<Bytes> kemCiphertext,
                                    std::string senderDeviceId, std::string senderId,
                                    std::optional<std::string> usedOneTimePreKeyId,
                                    std::optional<std::string> x3dhEphemeralKey);
  void dropFailedResponder(const std::string& userId, const std::string& deviceId,
                           std::optional<int64_t> pendingBefore);

  // group: the bodies of the sender-key operations that run as crypto transactions.
  Task<void> rotateOwnSenderKeyBody(std::string groupId);
  Task<SenderKeyDistributionMessage> buildDistributionMessageForBody(std::string groupId,
                                                                     std::string recipientUserId,
                                                                     std::string recipientDeviceId);
  Task<void> receiveSenderKeyDistributionBody(OrderedJson distribution, std::string senderDeviceId,
                                              std::string senderId,
                                              std::optional<std::string> usedOneTimePreKeyId,
                                              std::optional<std::string> x3dhEphemeralKey);

  std::shared_ptr<SodiumProvider> m_provider;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<ApiService> m_api;
  std::shared_ptr<Clock> m_clock;
  std::optional<IdentityKeyPair> m_identity;
  InsertionOrderedMap<std::shared_ptr<AppRatchet>> m_sessions;
  InsertionOrderedMap<int64_t> m_pending;
  // Per held session, the length and hash of the stored record it matches (read or written
  // last); dropped when a transaction rolls back, as its writes are gone.
  std::map<PeerKey, std::pair<size_t, size_t>> m_storedSessionTexts;
  // The keys whose entry above the running transaction set or dropped.
  std::vector<PeerKey> m_storedSessionTextsNoted;
  int64_t m_otpkUsageCount = 0;
  std::optional<async::SharedTask<ApiResult<OrderedJson>>> m_uploadInFlight;
  // The one-time pre-key signatures of the last upload the server did not confirm, by the
  // signed bytes, for a retry that offers the same batch.
  std::map<std::string, std::string> m_kemSignatures;
  uint64_t m_uploadTicket = 0;
  bool m_maintenanceRunning = false;
  std::optional<int64_t> m_lastMaintenanceMicros;
  std::unique_ptr<SenderKeyStore> m_senderKeyStore;
  bool m_initialized = false;
  std::optional<std::string> m_initializedUserId;
  std::unique_ptr<DeviceIdentityService> m_deviceIdentity;
  std::shared_ptr<Signer> m_signer;
  async::ContextKey<TransactionToken> m_transactionMarker{"crypto transaction"};
  std::shared_ptr<async::Completer<void>> m_queueTail;
  bool m_active = true;
  uint64_t m_generation = 0;
  uint64_t m_wipes = 0;  // memory wipes by clearAll()
  // The init() under way, for the user it started for.
  struct InitRun {
    std::optional<std::string> userId;
    async::SharedTask<void> done;
  };
  std::optional<InitRun> m_initInFlight;
  // While a batch runs: the sessions it persisted, as they were then, stored once at its end.
  std::optional<InsertionOrderedMap<std::shared_ptr<AppRatchet>>> m_deferredSessions;
  // Writes the deferred sessions and ends the deferral.
  Task<void> storeDeferredSessions();
  // A stored session is deleted or written directly: a deferred copy must not overwrite that.
  void forgetDeferredSessions(const std::string& userId,
                              const std::optional<std::string>& deviceId);
};

// --- Templates

template <typename R, typename F>
Task<R> E2eeService::runChecked(F body, uint64_t generation, std::optional<std::string> userId) {
  if constexpr (std::is_void_v<R>) {
    co_await body();
    requireCurrent(generation, userId);
  } else {
    R result = co_await body();
    requireCurrent(generation, userId);
    co_return result;
  }
}

template <typename F>
auto E2eeService::cryptoTransaction(F body) -> Task<typename std::invoke_result_t<F&>::value_type> {
  using R = typename std::invoke_result_t<F&>::value_type;
  if (inCryptoTransaction()) {
    // Part of the running transaction: its snapshot and checks cover this body as well.
    if constexpr (std::is_void_v<R>) {
      co_await body();
      co_return;
    } else {
      co_return co_await body();
    }
  }
  if constexpr (std::is_void_v<R>) {
    co_await queued<R>(std::move(body));
  } else {
    co_return co_await queued<R>(std::move(body));
  }
}

template <typename R, typename F>
Task<R> E2eeService::queued(F body) {
  const uint64_t generation = m_generation;
  const std::optional<std::string> userId = currentUserId;
  QueueTurn turn = takeQueueTurn();
  TurnRelease release{this, turn.mine};
  if (turn.previous) co_await std::move(*turn.previous);  // tails always complete normally
  requireCurrent(generation, userId);

  Snapshot snapshot = takeSnapshot();
  auto token = std::make_shared<TransactionToken>(TransactionToken{this, true});
  auto inContext = [this, token, generation, userId, body = std::move(body)]() mutable {
    auto checked = [this, generation, userId, body = std::move(body)]() mutable {
      return runChecked<R>(std::move(body), generation, userId);
    };
    return async::runInContext(m_transactionMarker, token, std::move(checked));
  };

  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await m_storage->atomic(std::move(inContext));
      result.emplace(true);
    } else {
      result.emplace(co_await m_storage->atomic(std::move(inContext)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  token->active = false;
  if (failure) {
    co_await rollback(std::move(snapshot), userId);
    std::rethrow_exception(failure);
  }
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <typename T, typename Item, typename Settled, typename Finish>
Task<std::vector<BatchOutcome<T>>> E2eeService::cryptoBatch(size_t count, Item item,
                                                           Settled settled, Finish finish) {
  auto outcomes = std::make_shared<std::vector<BatchOutcome<T>>>(count);
  auto all = [this, count, outcomes, item = std::move(item), settled = std::move(settled),
              finish = std::move(finish)]() mutable -> Task<bool> {
    const uint64_t generation = m_generation;
    const std::optional<std::string> userId = currentUserId;
    // Sessions are exported and written once at the end, not after every message.
    const bool defers = !m_deferredSessions;
    struct EndDeferral {
      E2eeService* service;
      bool active;
      ~EndDeferral() {
        if (active) service->m_deferredSessions.reset();
      }
    } endDeferral{this, defers};
    if (defers) m_deferredSessions.emplace();
    for (size_t i = 0; i < count; ++i) {
      Snapshot snapshot = takeSnapshot();
      auto deferredBefore = *m_deferredSessions;
      BatchOutcome<T>& outcome = (*outcomes)[i];
      auto one = [&item, i]() { return item(i); };
      try {
        outcome.value.emplace(co_await m_storage->savepoint(std::move(one)));
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      if (outcome.failure) {
        *m_deferredSessions = std::move(deferredBefore);
        co_await rollback(std::move(snapshot), userId);
      }
      settled(i, outcome);
      // A logout or account change ends the batch here, as it would cancel the next turn.
      requireCurrent(generation, userId);
    }
    if (defers) co_await storeDeferredSessions();
    co_await finish(*outcomes);
    co_return true;
  };
  try {
    (void)co_await cryptoTransaction(std::move(all));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    for (BatchOutcome<T>& outcome : *outcomes) {
      outcome.value.reset();
      outcome.failure = failure;
    }
  }
  co_return std::move(*outcomes);
}

template <typename F>
auto E2eeService::receiveArchived(std::string userId, std::string deviceId, F attempt,
                                  ArchiveUse use)
    -> Task<std::optional<typename detail::ArchiveAttemptResult<F>::type>> {
  using T = typename detail::ArchiveAttemptResult<F>::type;
  using Raw = typename detail::ArchiveAttemptResult<F>::raw;
  const std::optional<OrderedJson> trust = co_await archiveTrustRecord(userId, deviceId);
  if (!trust) co_return std::nullopt;
  std::vector<OrderedJson> entries = co_await m_storage->loadSessionArchive(userId, deviceId);
  const int64_t nowMs = m_clock->nowMillis();
  for (size_t index = 0; index < entries.size(); ++index) {
    std::shared_ptr<AppRatchet> session = archivedSessionToTry(entries[index], *trust, nowMs);
    if (!session) continue;
    // Decided on the session as it was: opening the packet moves it on.
    const bool makeCurrent =
        use == ArchiveUse::settleCrossing && archivedWinsCrossing(*session, userId, deviceId);
    std::optional<T> value;
    try {
      if constexpr (async::IsTask<Raw>::value) {
        value.emplace(co_await attempt(*session));
      } else {
        value.emplace(attempt(*session));
      }
    } catch (...) {
      // Nothing of a failed attempt is kept: the session was restored for it alone.
      continue;
    }
    co_await storeArchiveAfterUse(userId, deviceId, std::move(entries), index, session,
                                  makeCurrent);
    co_return value;
  }
  co_return std::nullopt;
}

}  // namespace varnel
