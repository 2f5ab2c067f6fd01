// The encryption service's state, its crypto-transaction queue with snapshot and rollback, and
// its lifecycle: init for the signed-in user, clearAll on logout or account change.
#include "e2ee/e2ee_service.h"

#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log_service.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

}  // namespace

E2eeService::E2eeService(std::shared_ptr<ApiService> api, std::shared_ptr<Signer> signer,
                         std::shared_ptr<SodiumProvider> provider,
                         std::shared_ptr<StorageService> storage, std::shared_ptr<Clock> clock)
    : m_provider(std::move(provider)),
      m_storage(std::move(storage)),
      m_api(std::move(api)),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_senderKeyStore(std::make_unique<SenderKeyStore>(*m_provider, m_clock)),
      m_deviceIdentity(std::make_unique<DeviceIdentityService>(m_storage, m_api, m_clock)),
      m_signer(std::move(signer)) {}

E2eeService::~E2eeService() = default;

// --- Crypto transactions

bool E2eeService::inCryptoTransaction() const {
  const auto token = m_transactionMarker.get();
  return token && token->active && token->owner == this;
}

E2eeService::QueueTurn E2eeService::takeQueueTurn() {
  QueueTurn turn;
  turn.mine = std::make_shared<async::Completer<void>>();
  if (m_queueTail) turn.previous = m_queueTail->task();
  // Set before waiting, so the next caller queues behind this one whatever happens meanwhile.
  m_queueTail = turn.mine;
  return turn;
}

E2eeService::TurnRelease::~TurnRelease() {
  mine->complete();
  if (service->m_queueTail == mine) service->m_queueTail.reset();
}

void E2eeService::requireCurrent(uint64_t generation,
                                 const std::optional<std::string>& userId) const {
  if (!m_active || m_generation != generation || currentUserId != userId) {
    throw StateError(kCancelledText);
  }
}

E2eeService::Snapshot E2eeService::takeSnapshot() {
  m_storedSessionTextsNoted.clear();
  // Copies that share their state with the live objects until one side changes: nothing the
  // body does to the live ones reaches these, and putting them back gives exactly the state
  // before the body, without exporting or copying every session.
  Snapshot snapshot{m_sessions, {}, m_pending, *m_senderKeyStore, m_otpkUsageCount};
  snapshot.sessions.reserve(m_sessions.size());
  for (const auto& entry : m_sessions.entries()) snapshot.sessions.push_back(*entry.second);
  return snapshot;
}

Task<void> E2eeService::rollback(Snapshot snapshot, std::optional<std::string> userId) {
  m_sessions.clear();
  const auto& entries = snapshot.sessionMap.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    m_sessions.append(entries[i].first,
                      std::make_shared<AppRatchet>(std::move(snapshot.sessions[i])));
  }
  // What the failed body read or wrote of a session no longer says what storage holds.
  for (const PeerKey& key : m_storedSessionTextsNoted) m_storedSessionTexts.erase(key);
  m_storedSessionTextsNoted.clear();
  m_pending = std::move(snapshot.pending);
  // Reloaded in place: a caller may hold the store across the transaction, and replacing the
  // object would leave it with a dangling one.
  *m_senderKeyStore = std::move(snapshot.senderKeys);
  m_otpkUsageCount = snapshot.otpkUsageCount;
  // Deletions of expired one-time pre-keys went with the failed body's writes; apply the keep
  // rule again on its own.
  if (userId == currentUserId && userId == m_storage->currentUserId()) {
    try {
      auto prune = [this]() { return pruneExpiredPreKeys(); };
      co_await m_storage->atomic(std::move(prune));
    } catch (...) {
    }
  }
}

// --- Lifecycle

Task<void> E2eeService::init() {
  // A run that has finished but whose caller has not resumed yet is no longer under way.
  if (m_initInFlight && m_initInFlight->done.isReady()) m_initInFlight.reset();
  if (m_initInFlight) {
    InitRun running = *m_initInFlight;
    if (running.userId == currentUserId) {
      // The same start-up twice at once: one run, whose outcome both callers get. Two runs
      // could each find no identity and store different ones.
      co_await running.done;
      co_return;
    }
    try {
      co_await running.done;
    } catch (...) {
      // That user's start-up is its caller's concern; this one starts over for the new user.
    }
    // Someone else may have started meanwhile; join or wait for that one in turn.
    co_await init();
    co_return;
  }
  Task<void> run = runInit(currentUserId.value_or(""));
  InitRun entry{currentUserId, run.share()};
  m_initInFlight = entry;
  std::exception_ptr failure;
  try {
    co_await entry.done;
  } catch (...) {
    failure = std::current_exception();
  }
  if (m_initInFlight && m_initInFlight->userId == entry.userId) m_initInFlight.reset();
  if (failure) std::rethrow_exception(failure);
}

Task<void> E2eeService::runInit(std::string userIdForLog) {
  const std::string user = currentUserId.value_or("");
  if (m_initialized && m_initializedUserId == currentUserId) {
    logger().d("E2eeService.init() already initialized for user=" + user + " – skipping");
    co_return;
  }
  if (m_initialized) {
    logger().d("E2eeService.init() user change detected: " + m_initializedUserId.value_or("") +
               " → " + user + " – reinitializing");
    co_await clearAll();
  }
  m_active = true;
  m_provider->init();
  // A clearAll() that wipes the memory while these steps wait would leave them working on
  // state that is gone; they stop with the cancel error instead.
  const uint64_t wipes = m_wipes;
  const auto stillCurrent = [this, wipes]() {
    if (m_wipes != wipes) throw StateError(kCancelledText);
  };
  co_await loadOrCreateIdentity();
  stillCurrent();
  co_await m_storage->deleteLegacyKemPreKey();
  co_await pruneExpiredPreKeys();
  co_await m_storage->pruneSessionArchives(m_clock->nowMillis());
  stillCurrent();
  if (m_signer && m_signer->keyPair() && currentUserId) {
    const std::string deviceId = co_await m_deviceIdentity->deviceId();
    stillCurrent();
    co_await m_storage->saveTrustedIdentity(*currentUserId, deviceId,
                                            base64Encode(m_identity->publicKey),
                                            base64Encode(m_signer->keyPair()->publicKey), true);
  }
  co_await restoreSessions();
  stillCurrent();
  co_await invalidateSessionsOnIdentityChange();
  stillCurrent();
  co_await restoreSenderKeys();
  m_otpkUsageCount = co_await m_storage->loadOtpkUsageCount();
  stillCurrent();
  logger().d("E2eeService.init(): _otpkUsageCount aus Storage geladen: " +
             std::to_string(m_otpkUsageCount));
  m_initialized = true;
  m_initializedUserId = currentUserId;
  logger().d("E2eeService.init() completed for userId=" + userIdForLog);
}

Task<void> E2eeService::restoreSessions() {
  const std::vector<std::string> userIds = co_await m_storage->listSessionUserIds();
  for (const auto& userId : userIds) {
    const std::vector<std::string> deviceIds = co_await m_storage->listSessionDeviceIds(userId);
    for (const auto& deviceId : deviceIds) {
      // Restoring a session that storage holds unchanged would only cost its parse.
      if (co_await heldSessionMatchesStore(userId, deviceId)) continue;
      (void)co_await loadSession(userId, deviceId);
    }
  }
}

void E2eeService::noteStoredSession(const PeerKey& key, std::optional<std::string_view> text) {
  m_storedSessionTextsNoted.push_back(key);
  if (text) {
    m_storedSessionTexts[key] = {text->size(), std::hash<std::string_view>{}(*text)};
  } else {
    m_storedSessionTexts.erase(key);
  }
}

Task<bool> E2eeService::heldSessionMatchesStore(std::string userId, std::string deviceId) {
  const PeerKey key{userId, deviceId};
  if (!m_sessions.find(key) || !m_storedSessionTexts.count(key)) co_return false;
  const std::optional<std::string> text =
      co_await m_storage->readKey(m_storage->sessionKey(userId, deviceId));
  // Looked up again: the held session or its record may have changed while storage was read.
  const auto known = m_storedSessionTexts.find(key);
  if (!text || !m_sessions.find(key) || known == m_storedSessionTexts.end()) co_return false;
  co_return known->second ==
      std::pair<size_t, size_t>{text->size(), std::hash<std::string_view>{}(*text)};
}

Task<void> E2eeService::restoreSenderKeys() {
  // A clearAll() while a group's keys are read has put a fresh store in place: the keys read
  // belong to the signed-out account, and a read that failed under the wipe says nothing about
  // the stored entry, which must then stay.
  const uint64_t wipes = m_wipes;
  const std::vector<std::string> groupIds = co_await m_storage->listSenderKeyGroupIds();
  for (const auto& groupId : groupIds) {
    if (m_wipes != wipes) throw StateError(kCancelledText);
    std::exception_ptr failure;
    std::optional<OrderedJson> stored;
    try {
      stored = co_await m_storage->loadSenderKeys(groupId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (m_wipes != wipes) throw StateError(kCancelledText);
    if (!failure && stored) {
      try {
        m_senderKeyStore->loadGroupFromJson(groupId, *stored);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!failure) continue;
    logger().w("[E2EE] Sender Keys für Gruppe " + groupId +
               " konnten nicht wiederhergestellt werden (inkompatibles/altes Format?) – "
               "verwerfe Eintrag: " +
               exceptionMessage(failure));
    co_await m_storage->deleteSenderKeys(groupId);
  }
}

Task<void> E2eeService::clearAll() {
  m_active = false;
  ++m_generation;
  if (m_queueTail) {
    // Queued transactions are cancelled at their turn; the running one fails its end check and
    // is rolled back before this wait ends.
    Task<void> drained = m_queueTail->task();
    co_await std::move(drained);
  }
  m_initialized = false;
  if (m_uploadInFlight) {
    auto upload = *m_uploadInFlight;
    try {
      (void)co_await upload;
    } catch (...) {
    }
  }
  m_lastMaintenanceMicros.reset();
  ++m_wipes;
  m_sessions.clear();
  m_storedSessionTexts.clear();
  m_pending.clear();
  m_senderKeyStore = std::make_unique<SenderKeyStore>(*m_provider, m_clock);
  m_identity.reset();
  m_initialized = false;
  m_initializedUserId.reset();
}

// --- State

std::shared_ptr<AppRatchet> E2eeService::session(const std::string& userId,
                                                 const std::string& deviceId) const {
  const auto* found = m_sessions.find({userId, deviceId});
  return found ? *found : nullptr;
}

void E2eeService::putSession(const std::string& userId, const std::string& deviceId,
                             std::shared_ptr<AppRatchet> session) {
  m_sessions.put({userId, deviceId}, std::move(session));
}

void E2eeService::removeSession(const std::string& userId, const std::string& deviceId) {
  m_sessions.remove({userId, deviceId});
}

std::optional<int64_t> E2eeService::pendingOneTimePreKey(const std::string& userId,
                                                         const std::string& deviceId) const {
  const auto* found = m_pending.find({userId, deviceId});
  return found ? std::optional<int64_t>(*found) : std::nullopt;
}

void E2eeService::setPendingOneTimePreKey(const std::string& userId, const std::string& deviceId,
                                          int64_t oneTimePreKeyId) {
  m_pending.put({userId, deviceId}, oneTimePreKeyId);
}

// --- REST

Task<ApiResult<OrderedJson>> E2eeService::restGet(std::string path, QueryParams query) {
  co_return co_await m_api->get(std::move(path), std::move(query));
}

Task<ApiResult<OrderedJson>> E2eeService::restPost(std::string path, OrderedJson body) {
  co_return co_await m_api->post(std::move(path), std::move(body));
}

Task<ApiResult<OrderedJson>> E2eeService::fetchKeyBundle(std::string userId, std::string deviceId,
                                                         bool consumeOtpk) {
  QueryParams query{{"device_id", std::move(deviceId)}};
  if (!consumeOtpk) query.emplace_back("consume_otpk", "false");
  co_return co_await restGet("/api/v1/users/" + encodePathSegment(userId) + "/key-bundle",
                             std::move(query));
}

}  // namespace varnel
