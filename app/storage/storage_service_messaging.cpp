// StorageService: cached messages, outbox intents, queued inbound packets, per-chat cursors,
// drafts and the public device authorization.
#include <algorithm>
#include <cctype>

#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/signer.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

constexpr size_t kIdentityPublicKeyBytes = 32;
constexpr int64_t kDeviceAuthorizationSchema = 2;

// Eight, four, four, four and twelve hexadecimal digits joined by "-", either case.
bool isUuidForm(std::string_view text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t g = 0; g < std::size(kGroups); ++g) {
    if (g > 0) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos]))) {
        return false;
      }
    }
  }
  return pos == text.size();
}

// The signed-in user; the StateError of the key layout without one.
std::string signedInUser(const StorageService& storage) {
  (void)storage.userIdPrefix();
  return *storage.currentUserId();
}

FormatError invalidAuthorization() { return FormatError("Invalid device authorization"); }

// The old message key joins the raw ids with "_", so it names one (chat, message) pair only
// while neither id holds a "_": the key of ("a", "b_c") is that of ("a_b", "c"). Chat and
// message ids come from the server, so a key that could be another pair's is neither read nor
// deleted for this one; it stays until the retention prune or a clear of the whole history.
bool legacyKeyIsExact(std::string_view chatId, std::string_view messageId) {
  return chatId.find('_') == std::string_view::npos &&
         messageId.find('_') == std::string_view::npos;
}

}  // namespace

// --- Cached messages

Task<void> StorageService::saveMessage(std::string chatId, std::string messageId,
                                       OrderedJson record) {
  co_await writeKey(messageKey(chatId, messageId), encodeJson(record));
}

Task<std::optional<OrderedJson>> StorageService::loadMessage(std::string chatId,
                                                             std::string messageId) {
  const std::optional<std::string> stored = co_await readMessage(chatId, messageId);
  if (!stored) co_return std::nullopt;
  co_return decodeJsonObject(*stored);
}

Task<std::optional<std::string>> StorageService::readMessage(std::string chatId,
                                                             std::string messageId) {
  if (std::optional<std::string> stored = co_await readKey(messageKey(chatId, messageId))) {
    co_return stored;
  }
  if (!legacyKeyIsExact(chatId, messageId)) co_return std::nullopt;
  co_return co_await readKey(legacyMessageKey(chatId, messageId));
}

Task<void> StorageService::deleteMessage(std::string chatId, std::string messageId) {
  co_await deleteKey(messageKey(chatId, messageId));
  if (legacyKeyIsExact(chatId, messageId)) co_await deleteKey(legacyMessageKey(chatId, messageId));
}

Task<void> StorageService::deleteMessageByKey(std::string key) {
  co_await deleteKey(std::move(key));
}

Task<std::vector<std::pair<std::string, OrderedJson>>> StorageService::listAllMessages() {
  std::vector<std::string> keys = co_await listKeys(prefixMessages());
  for (std::string& legacy : co_await listKeys(legacyPrefixMessages())) {
    keys.push_back(std::move(legacy));
  }
  std::vector<std::pair<std::string, OrderedJson>> records;
  records.reserve(keys.size());
  for (const auto& key : keys) {
    auto record = co_await loadListedRecord(key);
    if (record) records.emplace_back(key, std::move(*record));
  }
  co_return records;
}

Task<void> StorageService::clearChatMessages(std::string chatId) {
  co_await deleteKeysWithPrefix(chatMessagesPrefix(chatId));
  if (chatId.find('_') != std::string::npos) co_return;
  // Of the old keys only those this chat's messages alone could have: "a_b_c" may be chat
  // "a_b"'s message "c" as well as chat "a"'s "b_c".
  const std::string legacyPrefix = legacyChatMessagesPrefix(chatId);
  for (const std::string& key : co_await listKeys(legacyPrefix)) {
    if (legacyKeyIsExact(chatId, std::string_view(key).substr(legacyPrefix.size()))) {
      co_await deleteKey(key);
    }
  }
}

Task<size_t> StorageService::clearAllMessages() {
  const size_t current = co_await deleteKeysWithPrefix(prefixMessages());
  co_return current + co_await deleteKeysWithPrefix(legacyPrefixMessages());
}

// --- Outbox

Task<void> StorageService::saveOutbox(std::string intentId, OrderedJson record) {
  requireObject(record, "outbox entry");
  record["id"] = intentId;  // replaces an existing member in place
  co_await writeKey(outboxKey(intentId), encodeJson(record));
}

Task<std::optional<OrderedJson>> StorageService::loadOutbox(std::string intentId) {
  co_return co_await loadJsonObject(outboxKey(intentId));
}

Task<void> StorageService::deleteOutbox(std::string intentId) {
  co_await deleteKey(outboxKey(intentId));
}

Task<std::vector<OrderedJson>> StorageService::listOutbox() {
  const std::vector<std::string> keys = co_await listKeys(outboxPrefix());
  std::vector<std::pair<int64_t, OrderedJson>> entries;
  entries.reserve(keys.size());
  for (const auto& key : keys) {
    auto record = co_await loadListedRecord(key);
    if (!record) continue;
    int64_t createdAt = 0;
    try {
      createdAt = requireInt(*record, "createdAt");
    } catch (const TypeError& e) {
      // An entry that cannot be placed in the order must not hold back every other message;
      // it stays stored as it is.
      LogService::instance().w("[Storage] Beschädigter Eintrag übersprungen: " + key + " (" +
                               e.what() + ")");
      continue;
    }
    entries.emplace_back(createdAt, std::move(*record));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OrderedJson> sorted;
  sorted.reserve(entries.size());
  for (auto& entry : entries) sorted.push_back(std::move(entry.second));
  co_return sorted;
}

// --- Queued inbound packets

Task<void> StorageService::queueInboundPacket(std::string chatId, std::string messageId,
                                              OrderedJson message) {
  std::string key = inboundPacketKey(chatId, messageId);
  if (co_await m_secure.contains(key)) co_return;
  OrderedJson packet;
  packet["queuedAt"] = clock()->nowMillis();
  packet["message"] = std::move(message);
  co_await writeKey(std::move(key), encodeJson(packet));
}

Task<std::vector<OrderedJson>> StorageService::pendingInboundPackets(std::string chatId) {
  const std::vector<std::string> keys = co_await listKeys(inboundPacketsPrefix(chatId));
  std::vector<OrderedJson> packets;
  packets.reserve(keys.size());
  for (const auto& key : keys) {
    auto packet = co_await loadListedRecord(key);
    if (packet) packets.push_back(std::move(*packet));
  }
  co_return packets;
}

Task<void> StorageService::removePendingInboundPacket(std::string chatId, std::string messageId) {
  co_await deleteKey(inboundPacketKey(chatId, messageId));
}

// --- Cursors

Task<void> StorageService::saveLastDistributionCheckId(std::string name, std::string messageId) {
  co_await writeKey(lastDistributionCheckKey(name), std::move(messageId));
}

Task<std::optional<std::string>> StorageService::loadLastDistributionCheckId(std::string name) {
  co_return co_await readKey(lastDistributionCheckKey(name));
}

Task<void> StorageService::saveLastSyncId(std::string chatId, std::string messageId) {
  co_await writeKey(lastSyncKey(chatId), std::move(messageId));
}

Task<std::optional<std::string>> StorageService::loadLastSyncId(std::string chatId) {
  co_return co_await readKey(lastSyncKey(chatId));
}

// --- Drafts

Task<void> StorageService::saveDraft(std::string serverUrl, std::string chatId, std::string text) {
  return queueDraftChange(std::move(serverUrl), std::move(chatId), DraftChange::save,
                          std::move(text));
}

Task<void> StorageService::clearDraftIfMatches(std::string serverUrl, std::string chatId,
                                               std::string text) {
  return queueDraftChange(std::move(serverUrl), std::move(chatId), DraftChange::clearIfMatches,
                          std::move(text));
}

Task<std::optional<std::string>> StorageService::loadDraft(std::string serverUrl,
                                                           std::string chatId) {
  std::string key = draftKey(serverUrl, chatId);
  auto pending = m_draftWrites.find(key);
  // A pending outside change waits for the transaction this read runs in; it comes after it.
  if (pending != m_draftWrites.end() && !inTransaction()) {
    const Task<void> step = pending->second.step;
    co_await step;
  }
  co_return co_await readKey(std::move(key));
}

Task<void> StorageService::queueDraftChange(std::string serverUrl, std::string chatId,
                                            DraftChange change, std::string text) {
  std::string key = draftKey(serverUrl, chatId);
  // Inside a transaction the change goes in at once: the outside changes pending on the chain
  // wait for that transaction, and queueing behind them would never end.
  if (inTransaction()) {
    co_await applyDraftChange(std::move(key), change, std::move(text));
    co_return;
  }
  auto pending = m_draftWrites.find(key);
  Task<void> previous = pending != m_draftWrites.end() ? pending->second.step : Task<void>::done();
  const uint64_t ticket = ++m_lastDraftTicket;
  const Task<void> step = draftStep(std::move(previous), key, ticket, change, std::move(text));
  // A step that already ended has retired itself; only a pending one becomes the new tail.
  if (!step.isReady()) m_draftWrites.insert_or_assign(key, PendingDraftChange{step, ticket});
  co_await step;
}

Task<void> StorageService::draftStep(Task<void> previous, std::string key, uint64_t ticket,
                                     DraftChange change, std::string text) {
  // Leaves the chain the moment this step ends, before anyone waiting on it resumes, unless a
  // later change has already taken its place.
  struct Retire {
    StorageService* self;
    const std::string& key;
    uint64_t ticket;
    ~Retire() {
      auto it = self->m_draftWrites.find(key);
      if (it != self->m_draftWrites.end() && it->second.ticket == ticket) {
        self->m_draftWrites.erase(it);
      }
    }
  } retire{this, key, ticket};

  try {
    co_await previous;
  } catch (...) {
    // An earlier change's failure belongs to its own caller.
  }
  auto apply = [this, key, change, text = std::move(text)]() mutable {
    return applyDraftChange(key, change, std::move(text));
  };
  co_await chainStep<void>(std::move(apply));
}

Task<void> StorageService::applyDraftChange(std::string key, DraftChange change,
                                            std::string text) {
  if (change == DraftChange::save) {
    if (text.empty()) {
      co_await deleteKey(key);
    } else {
      co_await writeKey(key, std::move(text));
    }
  } else {
    const auto stored = co_await readKey(key);
    if (stored && *stored == text) co_await deleteKey(key);
  }
}

// --- Device authorization

Task<std::map<std::string, std::string>> StorageService::exportE2eeMaterial() {
  const auto identity = co_await loadIdentityKeyPair();
  const auto mlDsa = co_await loadMLDSAKeyPair();
  const std::optional<std::string> userId = m_currentUserId;
  const auto deviceId = co_await loadDeviceId(userId);
  if (!userId || !identity || !mlDsa || !deviceId) {
    throw StateError("Device identity is not initialized");
  }
  OrderedJson authorization;
  authorization["schema"] = kDeviceAuthorizationSchema;
  authorization["userId"] = *userId;
  authorization["sourceDeviceId"] = *deviceId;
  authorization["identityKey"] = requireString(*identity, "publicKey");
  authorization["pqPublicKey"] = requireString(*mlDsa, "publicKey");
  co_return std::map<std::string, std::string>{
      {kDeviceAuthorizationEntry, encodeJson(authorization)}};
}

Task<void> StorageService::importE2eeMaterial(std::map<std::string, std::string> bundle) {
  if (bundle.size() != 1 || bundle.begin()->first != kDeviceAuthorizationEntry) {
    throw FormatError("Only a v2 public device authorization may be imported");
  }
  const OrderedJson authorization = decodeJsonObject(bundle.begin()->second);
  const std::string sourceDeviceId = requireString(authorization, "sourceDeviceId");
  const std::string ownUserId = signedInUser(*this);

  const auto schema = authorization.find("schema");
  if (schema == authorization.end() || !schema->is_number() ||
      *schema != kDeviceAuthorizationSchema) {
    throw invalidAuthorization();
  }
  const auto userId = authorization.find("userId");
  if (userId == authorization.end() || !userId->is_string() ||
      userId->get_ref<const std::string&>() != ownUserId) {
    throw invalidAuthorization();
  }
  if (!isUuidForm(sourceDeviceId)) throw invalidAuthorization();
  const std::string identityKey = requireString(authorization, "identityKey");
  if (base64Decode(identityKey).size() != kIdentityPublicKeyBytes) throw invalidAuthorization();
  const std::string pqPublicKey = requireString(authorization, "pqPublicKey");
  if (base64Decode(pqPublicKey).size() != MLDSAKeyPair::kPublicKeyBytes) {
    throw invalidAuthorization();
  }
  const auto ownDeviceId = co_await loadDeviceId(ownUserId);
  if (ownDeviceId && *ownDeviceId == sourceDeviceId) throw invalidAuthorization();

  co_await saveTrustedIdentity(ownUserId, sourceDeviceId, identityKey, pqPublicKey, true);
}

}  // namespace varnel
