// The pairwise session store: loading and persisting sessions, responder sessions that stay
// pending until their first message was read, archives of replaced sessions that still open
// late messages, the clean slate after an own identity change, and the user's reset.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/encoding.h"
#include "core/log_service.h"
#include "e2ee/e2ee_service.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

constexpr size_t kSessionBindingKeyBytes = 32;

// A trust record under which archived sessions may still be tried: verified, no key change
// pending.
bool archiveTrusted(const std::optional<OrderedJson>& record) {
  if (!record || !record->is_object()) return false;
  const auto verified = record->find("verified");
  if (verified == record->end() || !verified->is_boolean() || !verified->get<bool>()) return false;
  return !record->contains("changedAt");
}

std::optional<std::string> textMember(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// --- Load and persist

Task<std::shared_ptr<AppRatchet>> E2eeService::loadSession(std::string userId,
                                                           std::string deviceId) {
  auto body = [this, userId = std::move(userId), deviceId = std::move(deviceId)]() {
    return loadSessionBody(userId, deviceId);
  };
  co_return co_await cryptoTransaction(std::move(body));
}

Task<std::shared_ptr<AppRatchet>> E2eeService::loadSessionBody(std::string userId,
                                                               std::string deviceId) {
  if (m_deferredSessions) {
    // Persisted in this batch and not written yet: that copy is what the store will hold.
    if (const auto* deferred = m_deferredSessions->find({userId, deviceId})) {
      auto session = std::make_shared<AppRatchet>(**deferred);
      m_sessions.put({userId, deviceId}, session);
      co_return session;
    }
  }
  // Read as text first: a store that cannot be read is an error of the moment, a record that
  // reads but does not restore is damaged for good.
  const std::optional<std::string> text =
      co_await m_storage->readKey(m_storage->sessionKey(userId, deviceId));
  if (!text) co_return nullptr;
  auto session = std::make_shared<AppRatchet>(*m_provider, m_clock);
  bool restored = false;
  try {
    session->restore(StorageService::decodeJsonObject(*text));
    restored = true;
  } catch (const std::exception&) {
    // Neither the error's text nor the record is logged: either may quote key material.
  }
  if (!restored) {
    // One such record must not cost every other session nor the start of the service: it is
    // kept aside, and the next send to the device sets a new session up.
    logger().w("[E2EE] Gespeicherte Session (" + userId + ", " + deviceId +
               ") lässt sich nicht wiederherstellen – beiseitegelegt, die nächste Nachricht "
               "baut eine neue auf");
    co_await m_storage->setSessionAside(userId, deviceId);
    co_return nullptr;
  }
  m_sessions.put({userId, deviceId}, session);
  noteStoredSession({userId, deviceId}, *text);
  co_return session;
}

Task<void> E2eeService::persistSession(std::string userId, std::string deviceId,
                                       std::shared_ptr<AppRatchet> session) {
  co_await validatePendingPreKey(userId, deviceId);
  if (!session || !session->state()) co_return;
  if (m_deferredSessions) {
    // A copy: the session may change after this point without being persisted again.
    m_deferredSessions->put({userId, deviceId}, std::make_shared<AppRatchet>(*session));
    co_return;
  }
  co_await writeSessionRecord({userId, deviceId}, session);
}

Task<void> E2eeService::writeSessionRecord(PeerKey key, std::shared_ptr<AppRatchet> session) {
  const std::string text = StorageService::encodeJson(session->exportState());
  co_await m_storage->writeKey(m_storage->sessionKey(key.first, key.second), text);
  // Only the record of the session held under the key says that memory and storage agree.
  const auto* held = m_sessions.find(key);
  const bool current = held && *held == session;
  noteStoredSession(key, current ? std::optional<std::string_view>(text) : std::nullopt);
}

Task<void> E2eeService::storeDeferredSessions() {
  if (!m_deferredSessions) co_return;
  const auto entries = m_deferredSessions->entries();
  m_deferredSessions.reset();
  for (const auto& [key, session] : entries) co_await writeSessionRecord(key, session);
}

void E2eeService::forgetDeferredSessions(const std::string& userId,
                                         const std::optional<std::string>& deviceId) {
  if (!m_deferredSessions) return;
  const auto entries = m_deferredSessions->entries();
  for (const auto& [key, session] : entries) {
    if (key.first == userId && (!deviceId || key.second == *deviceId)) {
      m_deferredSessions->remove(key);
    }
  }
}

Task<void> E2eeService::validatePendingPreKey(std::string userId, std::string deviceId) {
  const std::optional<int64_t> pending = pendingOneTimePreKey(userId, deviceId);
  if (!pending) co_return;
  const std::optional<OrderedJson> record = co_await m_storage->loadOneTimePreKey(*pending);
  if (record && keepsOneTimePreKey(*record, m_clock->nowSeconds())) co_return;
  m_sessions.remove({userId, deviceId});
  co_await m_storage->deleteOneTimePreKey(*pending);
  throw StateError("Unconfirmed pre-key session delivery window expired");
}

Task<void> E2eeService::commitInboundSession(std::string userId, std::string deviceId,
                                             std::shared_ptr<AppRatchet> session) {
  co_await persistSession(userId, deviceId, std::move(session));
  const std::optional<int64_t> consumed = m_pending.remove({userId, deviceId});
  if (!consumed) co_return;
  co_await m_storage->deleteOneTimePreKey(*consumed);
  co_await incrementOtpkUsage();
}

// --- Archives

Task<void> E2eeService::archiveSession(std::string userId, std::string deviceId,
                                       std::shared_ptr<AppRatchet> session) {
  std::vector<OrderedJson> entries = co_await m_storage->loadSessionArchive(userId, deviceId);
  OrderedJson entry = OrderedJson::object();
  entry["archivedAt"] = m_clock->nowMillis();
  entry["state"] = session->exportState();
  entries.insert(entries.begin(), std::move(entry));
  if (entries.size() > kArchiveMaxEntries) entries.resize(kArchiveMaxEntries);
  co_await m_storage->saveSessionArchive(userId, deviceId, std::move(entries));
}

Task<std::optional<OrderedJson>> E2eeService::archiveTrustRecord(std::string userId,
                                                                 std::string deviceId) {
  std::optional<OrderedJson> record = co_await m_storage->loadTrustedIdentity(userId, deviceId);
  if (!archiveTrusted(record)) co_return std::nullopt;
  co_return record;
}

std::shared_ptr<AppRatchet> E2eeService::archivedSessionToTry(const OrderedJson& entry,
                                                              const OrderedJson& trust,
                                                              int64_t nowMs) const {
  const int64_t archivedAt = requireInt(entry, "archivedAt");
  int64_t age = 0;
  if (__builtin_sub_overflow(nowMs, archivedAt, &age)) return nullptr;
  if (age < 0 || age > kArchiveMaxAgeMs) return nullptr;
  const auto state = entry.find("state");
  if (state == entry.end()) throw FormatError("Session archive entry without state");
  auto session = std::make_shared<AppRatchet>(*m_provider, m_clock);
  session->restore(*state);
  const SessionState* classical = session->state();
  if (!classical) throw StateError("Session not initialized");
  if (std::optional<std::string>(base64Encode(classical->remoteIdentityPublicKey)) !=
          textMember(trust, "identityKey") ||
      classical->remotePqPublicKey != textMember(trust, "pqPublicKey")) {
    return nullptr;
  }
  return session;
}

// First messages cross when each side offers a session before it has read the other's offer:
// each then holds the other's offer as current and its own in the archive, and both must settle
// on one session that outlives the archives, whatever order they read in. A crossing shows here
// as a session this device offered that the peer had never answered, opening a packet while the
// held session is the peer's offer and the peer has not written on it since it read anything
// sealed on it here. Until this device has sealed on the peer's offer, the peer has only the
// offer it answered to go by: it is followed. Once both sides have sealed on the other's offer,
// each takes the session whose handshake key sorts first, which both sides compute alike.
//
// Anything else that only an archived session opens is a late packet: it is read, and the held
// session stays current, as it is a newer offer of the peer, or this device's own offer after a
// reset, or a session the peer has used both ways; the archived one may be gone at the peer.
bool E2eeService::archivedWinsCrossing(AppRatchet& archived, const std::string& userId,
                                       const std::string& deviceId) {
  const std::shared_ptr<AppRatchet> held = session(userId, deviceId);
  if (!held || pendingOneTimePreKey(userId, deviceId)) return false;
  const std::optional<PqRatchet::Turn> heldTurn = held->turn();
  const std::optional<PqRatchet::Turn> archivedTurn = archived.turn();
  if (!heldTurn || !archivedTurn) return false;
  if (heldTurn->initiator || heldTurn->epoch >= 2) return false;
  if (!archivedTurn->initiator || archivedTurn->epoch != 0) return false;
  if (heldTurn->epoch == 0) return true;
  const SessionState* own = archived.state();
  const SessionState* theirs = held->state();
  if (!own || !theirs || !theirs->dhReceivePublic) return false;
  // Until the peer has answered, a session's ratchet key is its handshake key on both sides.
  const Bytes& ownKey = own->dhSendPublic;
  const Bytes& theirKey = *theirs->dhReceivePublic;
  return std::lexicographical_compare(ownKey.begin(), ownKey.end(), theirKey.begin(),
                                      theirKey.end());
}

Task<void> E2eeService::storeArchiveAfterUse(std::string userId, std::string deviceId,
                                             std::vector<OrderedJson> entries, size_t index,
                                             std::shared_ptr<AppRatchet> session,
                                             bool makeCurrent) {
  if (!makeCurrent) {
    entries[index]["state"] = session->exportState();
    co_await m_storage->saveSessionArchive(userId, deviceId, std::move(entries));
    logger().d("[E2EE] Archivierte Session (" + userId + ", " + deviceId +
               ") hat eine verspätete Nachricht geöffnet – die gehaltene bleibt die aktuelle");
    co_return;
  }
  const PeerKey key{userId, deviceId};
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  const std::shared_ptr<AppRatchet> current = this->session(userId, deviceId);
  // A pending responder session was never confirmed: it is dropped, not archived.
  const bool wasPending = m_pending.remove(key).has_value();
  if (current && current->state() && !wasPending) {
    OrderedJson entry = OrderedJson::object();
    entry["archivedAt"] = m_clock->nowMillis();
    entry["state"] = current->exportState();
    entries.insert(entries.begin(), std::move(entry));
  }
  if (entries.size() > kArchiveMaxEntries) entries.resize(kArchiveMaxEntries);
  co_await m_storage->saveSessionArchive(userId, deviceId, std::move(entries));
  m_sessions.put(key, session);
  co_await persistSession(userId, deviceId, session);
  logger().i("[E2EE] Archivierte Session (" + userId + ", " + deviceId +
             ") hat eine Nachricht geöffnet – sie ist wieder die aktuelle");
}

// --- Identity change and reset

Task<void> E2eeService::invalidateSessionsOnIdentityChange() {
  if (!m_identity) co_return;
  std::vector<PeerKey> affected;
  for (const auto& [key, session] : m_sessions.entries()) {
    const SessionState* state = session->state();
    if (!state) continue;
    if (state->sessionBindingKey && state->sessionBindingKey->size() == kSessionBindingKeyBytes) {
      logger().d("[E2EE] Identity-Change-Check: Session (" + key.first + ", " + key.second +
                 ") hat sessionBindingKey (Version 2+) – behalten");
      continue;
    }
    if (!constantTimeEquals(state->localIdentityPublicKey, m_identity->publicKey)) {
      affected.push_back(key);
    }
  }
  if (affected.empty()) {
    logger().d(
        "[E2EE] Identity-Key-Wechsel-Prüfung: Alle Sessions konsistent – keine Invalidierung "
        "nötig");
    co_return;
  }
  std::string names;
  for (const auto& [user, device] : affected) {
    if (!names.empty()) names += ", ";
    names += user + "/" + device;
  }
  const std::string count = std::to_string(affected.size());
  logger().w("[E2EE] Identity-Key-Wechsel erkannt! " + count +
             " Session(s) ohne sessionBindingKey haben abweichenden localIdentityPublicKey – "
             "invalidiere alle (Clean-Slate). Betroffen: " +
             names);
  for (const auto& [user, device] : affected) {
    m_sessions.remove({user, device});
    forgetDeferredSessions(user, device);
    co_await m_storage->deleteSession(user, device);
  }
  const ApiResult<OrderedJson> published = co_await uploadKeyBundle();
  if (const ApiError* error = published.error()) {
    logger().w("Identity recovery pre-key publication: " + error->message);
  }
  logger().i("[E2EE] Identity-Key-Wechsel: " + count +
             " Sessions invalidiert, Key-Bundle-Veröffentlichung angefragt");
}

Task<void> E2eeService::resetDirectSession(std::string userId) {
  auto body = [this, userId = std::move(userId)]() { return resetSessionsOf(userId); };
  co_await cryptoTransaction(std::move(body));
}

Task<void> E2eeService::resetSessionsOf(std::string userId) {
  // Copied first: archiving awaits storage, and the map must be walked as it was.
  const auto entries = m_sessions.entries();
  for (const auto& [key, session] : entries) {
    if (key.first != userId || m_pending.find(key)) continue;
    co_await archiveSession(key.first, key.second, session);
  }
  for (const auto& [key, session] : entries) {
    if (key.first != userId) continue;
    m_sessions.remove(key);
  }
  const auto pending = m_pending.entries();
  for (const auto& [key, id] : pending) {
    if (key.first == userId) m_pending.remove(key);
  }
  forgetDeferredSessions(userId, std::nullopt);
  co_await m_storage->deleteAllSessionsForUser(userId);
  logger().w("[E2EE] Sessions mit " + userId + " manuell zurückgesetzt (Nutzer-Aktion)");
}

// --- Read-only views

std::optional<bool> E2eeService::isPostQuantumWith(const std::string& userId) const {
  bool peerSeen = false;
  bool allPostQuantum = true;
  for (const auto& [key, session] : m_sessions.entries()) {
    const bool peer = key.first == userId;
    if (!peer && key.first != currentUserId) continue;
    if (peer) peerSeen = true;
    const SessionState* state = session->state();
    if (!session->hasHybridRatchet() || !state || !state->remotePqPublicKey) {
      allPostQuantum = false;
    }
  }
  if (!peerSeen) return std::nullopt;
  return allPostQuantum;
}

Task<std::vector<std::string>> E2eeService::remoteDeviceIds(std::string userId, bool forceRefresh) {
  const std::vector<RemoteDevice> devices =
      co_await m_deviceIdentity->listDevices(std::move(userId), forceRefresh);
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& device : devices) ids.push_back(device.deviceId);
  co_return ids;
}

}  // namespace varnel
