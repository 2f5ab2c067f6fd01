// The message cache: plaintext records and distribution markers in the secure store, one
// decryption per message id at a time, failure statuses, and the retention prune.
#include "e2ee/message_cache_service.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <utility>

#include "core/async/worker_pool.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "crypto/sender_keys.h"
#include "e2ee/e2ee_service.h"
#include "models/remote_device.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "storage/error_text.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

constexpr int64_t kRecordVersion = 1;
constexpr const char* kMarkerType = "skd";

bool isMarker(const OrderedJson& record) {
  const auto it = record.find("type");
  return it != record.end() && it->is_string() && it->get<std::string>() == kMarkerType;
}

const std::string& requireText(const OrderedJson& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    throw TypeError(std::string("Cache record field \"") + key + "\" is not a text");
  }
  return it->get_ref<const std::string&>();
}

// The plaintext record as a lookup result; throws for a record that does not have its form.
CachedMessage plaintextFromRecord(const OrderedJson& record) {
  CachedMessage cached;
  cached.text = requireText(record, "text");
  cached.senderId = requireText(record, "senderId");
  const std::optional<int64_t> ts = parseIso8601(requireText(record, "ts"));
  if (!ts) throw FormatError("Cache record field \"ts\" is not a valid time");
  cached.ts = *ts;
  const auto isOwn = record.find("isOwn");
  if (isOwn != record.end()) {
    if (!isOwn->is_boolean()) throw TypeError("Cache record field \"isOwn\" is not a truth value");
    cached.isOwn = isOwn->get<bool>();
  }
  cached.status = MessageDecryptStatus::ok;
  return cached;
}

// A stored time for the prune: a text that parses as a time, where a time without a zone is
// taken as UTC (records written elsewhere may lack the "Z").
std::optional<int64_t> pruneTime(const OrderedJson& record) {
  const auto it = record.find("ts");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (!parseIso8601(text)) return std::nullopt;
  // Appending a zone only parses when the text had none of its own.
  if (auto utc = parseIso8601(text + "Z")) return utc;
  if (auto utcDate = parseIso8601(text + "T00:00Z")) return utcDate;
  return parseIso8601(text);
}

// The distribution a sender-key delivery carries: base64, then UTF-8, then a JSON object.
OrderedJson decodeDistribution(const std::optional<std::string>& blob) {
  if (!blob || blob->empty()) throw FormatError("Sender-key distribution message without blob");
  const std::optional<Bytes> bytes = tryBase64Decode(*blob);
  if (!bytes) throw FormatError("Sender-key distribution blob is not base64");
  const std::string text = toString(*bytes);
  if (!isValidUtf8(text)) throw FormatError("Sender-key distribution blob is not UTF-8 text");
  OrderedJson distribution = parseJson(text);
  if (!distribution.is_object()) {
    throw FormatError("Sender-key distribution blob is not a JSON object");
  }
  return distribution;
}

std::optional<std::string> nonEmptyText(const OrderedJson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Whether the failure is the encryption service's state error of exactly this text.
bool isStateError(const std::exception_ptr& failure, std::string_view text) {
  try {
    std::rethrow_exception(failure);
  } catch (const StateError& e) {
    return std::string_view(e.what()) == text;
  } catch (...) {
    return false;
  }
}

bool isCancellation(const std::exception_ptr& failure) {
  return isStateError(failure, E2eeService::kCancelledText);
}

bool anyCancelled(const std::vector<CachedMessage>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const CachedMessage& r) { return r.cancelled; });
}

Task<std::vector<std::string>> membersOf(std::shared_ptr<ChatService> chats, std::string groupId) {
  const ApiResult<ChatData> answer = co_await chats->getChat(groupId);
  if (const ApiError* error = answer.error()) {
    throw StateError("Cannot read the members of group " + groupId + ": " + error->message);
  }
  const ChatData& chat = answer.ok()->data;
  if (chat.type != ChatType::group) throw StateError("Chat " + groupId + " is not a group");
  std::vector<std::string> ids;
  ids.reserve(chat.members.size());
  for (const ChatMemberProfile& member : chat.members) ids.push_back(member.id);
  co_return ids;
}

}  // namespace

MessageCacheService::MessageCacheService(std::shared_ptr<StorageService> storage,
                                         std::shared_ptr<E2eeService> e2ee,
                                         GroupMembersLookup groupMembers,
                                         std::shared_ptr<Clock> clock)
    : m_storage(std::move(storage)),
      m_e2ee(std::move(e2ee)),
      m_groupMembers(std::move(groupMembers)),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_checkers(std::make_unique<QThreadPool>()) {
  // ML-DSA verification is most of a message's cost; a few threads beside the event loop take
  // it off the loop without crowding a small machine.
  m_checkers->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 4));
}

int MessageCacheService::checkerThreads() const { return m_checkers->maxThreadCount(); }

// The pool waits for checks still running; their results find their batch gone and are dropped.
MessageCacheService::~MessageCacheService() = default;

MessageCacheService::GroupMembersLookup MessageCacheService::membersFromChatService(
    std::shared_ptr<ChatService> chats) {
  // The coroutine gets its own copy of the service: the lambda may be gone before it ends.
  return [chats = std::move(chats)](std::string groupId) {
    return membersOf(chats, std::move(groupId));
  };
}

// --- Records

Task<std::optional<CachedMessage>> MessageCacheService::readCache(std::string chatId,
                                                                  std::string messageId) {
  const std::optional<std::string> stored = co_await m_storage->readMessage(chatId, messageId);
  if (!stored) co_return std::nullopt;
  std::exception_ptr damage;
  try {
    const OrderedJson record = StorageService::decodeJsonObject(*stored);
    if (isMarker(record)) co_return std::nullopt;
    co_return plaintextFromRecord(record);
  } catch (const std::exception&) {
    // Also a text that is not JSON at all: left in place it would fail every later look-up.
    damage = std::current_exception();
  }
  logger().w("[MessageCache] Cache-Eintrag " + messageId + " unlesbar (" + errorTextForm(damage) +
             ") – wird verworfen");
  co_await m_storage->deleteMessage(chatId, messageId);
  co_return std::nullopt;
}

Task<void> MessageCacheService::writeCache(std::string chatId, std::string messageId,
                                           CachedMessage cached) {
  OrderedJson record = OrderedJson::object();
  record["v"] = kRecordVersion;
  record["text"] = cached.text;
  record["senderId"] = cached.senderId;
  record["ts"] = formatIso8601Utc(cached.ts);
  record["isOwn"] = cached.isOwn;
  co_await m_storage->saveMessage(std::move(chatId), std::move(messageId), std::move(record));
}

Task<void> MessageCacheService::putOwnMessage(std::string chatId, std::string messageId,
                                              std::string text, std::string senderId,
                                              int64_t tsMicros) {
  CachedMessage cached{std::move(text), std::move(senderId), tsMicros, true,
                       MessageDecryptStatus::ok};
  co_await writeCache(std::move(chatId), std::move(messageId), std::move(cached));
}

// --- Lookups

Task<std::optional<CachedMessage>> MessageCacheService::cachedText(std::string chatId,
                                                                   std::string messageId) {
  co_return co_await readCache(std::move(chatId), std::move(messageId));
}

Task<CachedMessage> MessageCacheService::getOrDecrypt(Message message, std::string chatId,
                                                      bool isGroup, std::string currentUserId) {
  if (std::optional<CachedMessage> hit = co_await readCache(chatId, message.id)) co_return *hit;

  const std::string messageId = message.id;
  if (const auto running = m_inFlight.find(messageId); running != m_inFlight.end()) {
    const async::SharedTask<CachedMessage> joined = running->second;
    CachedMessage result = co_await joined;
    co_return result;
  }

  Task<CachedMessage> worker =
      decryptAndCache(std::move(message), std::move(chatId), isGroup, std::move(currentUserId));
  const async::SharedTask<CachedMessage> shared = worker.share();
  m_inFlight.insert_or_assign(messageId, shared);
  std::exception_ptr failure;
  std::optional<CachedMessage> result;
  try {
    result.emplace(co_await shared);
  } catch (...) {
    failure = std::current_exception();
  }
  // Joiners hold their own handle, so the entry can go as soon as this decryption ended.
  m_inFlight.erase(messageId);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

Task<CachedMessage> MessageCacheService::decryptAndCache(Message message, std::string chatId,
                                                         bool isGroup, std::string currentUserId) {
  const bool isOwn = message.sender_id == currentUserId;
  const int64_t ts = parseIso8601(message.created_at).value_or(m_clock->nowMicros());

  std::exception_ptr failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !(isCancellation(failure) && co_await readyToReadAgain(currentUserId))) {
      break;
    }
    try {
      auto body = [this, message, chatId, isGroup, currentUserId, ts, isOwn]() {
        return decryptBody(message, chatId, isGroup, currentUserId, ts, isOwn);
      };
      CachedMessage decrypted = co_await m_e2ee->cryptoTransaction(std::move(body));
      co_return decrypted;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  CachedMessage failed = failedResult(message, ts, isOwn, failure);
  co_await notePredating({&failed}, {&message});
  co_return failed;
}

Task<bool> MessageCacheService::readyToReadAgain(const std::string& currentUserId) {
  // Right after sign-in the service's start cancels what was queued before it; a start under
  // way is joined and one that is done returns at once.
  if (currentUserId.empty() || !m_e2ee->isActive() || m_e2ee->currentUserId != currentUserId) {
    co_return false;
  }
  try {
    co_await m_e2ee->init();
  } catch (...) {
    co_return false;  // that start's failure is its caller's concern
  }
  co_return m_e2ee->isActive() && m_e2ee->currentUserId == currentUserId;
}

CachedMessage MessageCacheService::failedResult(const Message& message, int64_t ts, bool isOwn,
                                                const std::exception_ptr& failure) {
  // Nothing of the failed transaction was stored, and nothing of the failure is cached: the next
  // lookup tries again (a sender key may have arrived meanwhile).
  CachedMessage result{"", message.sender_id, ts, isOwn, MessageDecryptStatus::failed};
  if (isCancellation(failure)) {
    result.cancelled = true;
    logger().d("[MessageCache] Entschlüsselung von " + message.id +
               " abgebrochen (Abmeldung oder Kontowechsel) – wird erneut gelesen");
    return result;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const OwnMessageNotCachedError&) {
    result.status = MessageDecryptStatus::ownMessageUnavailable;
    logger().d("[MessageCache] eigene Nachricht " + message.id +
               " nicht im Cache – nicht wiederherstellbar (Forward Secrecy)");
  } catch (const SenderKeyHistoryUnavailable&) {
    result.status = MessageDecryptStatus::historyUnavailable;
  } catch (const SenderKeyNotYetReceived&) {
    result.status = MessageDecryptStatus::keyNotYetReceived;
    logger().d("[MessageCache] Sender-Key für " + message.id +
               " noch nicht eingetroffen – wird beim nächsten Laden erneut versucht");
  } catch (...) {
    result.status = MessageDecryptStatus::failed;
    if (isStateError(failure, E2eeService::kNoEnvelopeText)) {
      // A peer's message sealed only for the devices there were then: a state, not a fault.
      result.predatesDevice = true;
      logger().d("[MessageCache] Nachricht " + message.id +
                 " stammt aus der Zeit vor diesem Gerät – hier nicht lesbar");
      return result;
    }
    result.failedForGood = E2eeService::failedForGood(failure);
    logger().e("[MessageCache] Entschlüsselung von " + message.id +
               " fehlgeschlagen: " + errorTextForm(failure));
  }
  return result;
}

Task<void> MessageCacheService::notePredating(std::vector<CachedMessage*> results,
                                              std::vector<const Message*> messages) {
  std::optional<std::optional<int64_t>> joined;
  for (size_t k = 0; k < results.size() && k < messages.size(); ++k) {
    CachedMessage& result = *results[k];
    if (result.cancelled || result.predatesDevice) continue;
    if (result.status != MessageDecryptStatus::keyNotYetReceived &&
        result.status != MessageDecryptStatus::ownMessageUnavailable) {
      continue;
    }
    // The server's times on both sides: no clock of this machine takes part.
    const std::optional<int64_t> sent = parseIso8601(messages[k]->created_at);
    if (!sent) continue;
    if (!joined) joined = co_await deviceJoinedAt();
    if (*joined && *sent < **joined) result.predatesDevice = true;
  }
}

Task<std::optional<int64_t>> MessageCacheService::deviceJoinedAt() {
  try {
    DeviceIdentityService& devices = m_e2ee->deviceIdentity();
    const std::string own = co_await devices.deviceId();
    if (const auto known = m_joinedAt.find(own); known != m_joinedAt.end()) {
      co_return known->second;
    }
    auto joinedIn = [&](const std::optional<std::vector<RemoteDevice>>& listed) {
      if (!listed) return false;
      for (const RemoteDevice& device : *listed) {
        if (device.deviceId != own || device.createdAt <= 0) continue;
        m_joinedAt.insert_or_assign(own, device.createdAt);
        return true;
      }
      return false;
    };
    if (joinedIn(co_await devices.tryListDevices("me"))) co_return m_joinedAt.at(own);
    // A listing from before this device registered does not name it yet. Asked afresh at most
    // once per listing's lifetime, so that a device the server never names costs no more.
    const int64_t now = m_clock->nowMicros();
    const bool due = !m_joinListingAt || now < *m_joinListingAt ||
                     now - *m_joinListingAt > DeviceIdentityService::kDeviceListMaxAgeMicros;
    if (!due) co_return std::nullopt;
    m_joinListingAt = now;
    if (joinedIn(co_await devices.tryListDevices("me", true))) co_return m_joinedAt.at(own);
  } catch (const std::exception&) {
    // Not known now: the failure keeps its own status.
  }
  co_return std::nullopt;
}

Task<CachedMessage> MessageCacheService::decryptBody(const Message& message,
                                                     const std::string& chatId, bool isGroup,
                                                     const std::string& currentUserId, int64_t ts,
                                                     bool isOwn, PreCheck* pre) {
  // Another caller (the durable sender, a lookup queued before this one) may have stored the
  // text while this transaction waited for its turn.
  if (std::optional<CachedMessage> hit = co_await readCache(chatId, message.id)) co_return *hit;

  std::optional<Bytes> wire;
  if (pre) {
    wire = co_await verifyChecked(message, chatId, isGroup, *pre);
  } else {
    co_await m_e2ee->verifyIncomingMessage(message, chatId, isGroup);
  }
  Bytes plaintext;
  if (isGroup) {
    plaintext = m_e2ee->decryptGroupMessage(chatId, message.ciphertext);
  } else {
    std::optional<std::string> me;
    if (!currentUserId.empty()) me = currentUserId;
    plaintext = co_await m_e2ee->decryptDirectMessage(
        message.ciphertext, std::move(me), message.nonce, message.ratchet_pub_key,
        message.sender_id, message.sender_device_id, message.x3dh_ephemeral_key,
        std::move(wire));
  }
  std::string text = toString(plaintext);
  secureWipe(plaintext);
  if (!isValidUtf8(text)) {
    secureWipe(text);
    throw FormatError("Decrypted message is not valid UTF-8");
  }

  CachedMessage cached{std::move(text), message.sender_id, ts, isOwn, MessageDecryptStatus::ok};
  co_await writeCache(chatId, message.id, cached);
  co_return cached;
}

// --- Batches

Task<MessageCacheService::Checks> MessageCacheService::startChecks(
    std::shared_ptr<const std::vector<IncomingMessage>> messages,
    const std::vector<size_t>& indices) {
  Checks checks;
  checks.pre.resize(indices.size());
  struct Trust {
    std::optional<std::string> stored;
    std::shared_ptr<const IncomingTrust> prepared;
  };
  // One per check to run: the message's index and its sender device's prepared trust record.
  struct Job {
    size_t index;
    std::shared_ptr<const IncomingTrust> trust;
  };
  auto jobs = std::make_shared<std::vector<Job>>();
  std::vector<bool> started(indices.size(), false);
  std::map<std::pair<std::string, std::string>, Trust> trust;
  for (size_t k = 0; k < indices.size(); ++k) {
    const IncomingMessage& in = (*messages)[indices[k]];
    const Message& message = in.message;
    try {
      E2eeService::requireSignedForm(message, in.chatId);
      const auto device = std::make_pair(message.sender_id, message.sender_device_id);
      auto known = trust.find(device);
      if (known == trust.end()) {
        Trust read;
        read.stored = co_await m_storage->readKey(
            m_storage->trustKey(message.sender_id, message.sender_device_id));
        read.prepared = std::make_shared<const IncomingTrust>(IncomingTrust::from(
            co_await m_storage->loadTrustedIdentity(message.sender_id, message.sender_device_id)));
        known = trust.emplace(device, std::move(read)).first;
      }
      checks.pre[k].stored = known->second.stored;
      checks.pre[k].item = jobs->size();
      jobs->push_back(Job{indices[k], known->second.prepared});
      started[k] = true;
    } catch (const std::exception&) {
      // The message's own turn meets the same refusal, in its place among the others.
      continue;
    }
  }
  if (jobs->empty()) co_return checks;
  // The workers read the batch's messages in place: nothing changes them while the batch runs,
  // and the shared handles keep them for a check that outlives the batch.
  auto check = [messages, jobs](size_t item) -> CheckOutcome {
    const Job& job = (*jobs)[item];
    const IncomingMessage& in = (*messages)[job.index];
    CheckOutcome outcome;
    try {
      outcome.wire =
          E2eeService::checkIncomingMessage(in.message, in.chatId, in.isGroup, *job.trust);
    } catch (...) {
      outcome.refusal = std::current_exception();
    }
    return outcome;
  };
  checks.running = std::make_unique<async::PoolBatch<CheckOutcome>>(
      *m_checkers, jobs->size(), static_cast<size_t>(m_checkers->maxThreadCount()),
      std::move(check));
  for (size_t k = 0; k < indices.size(); ++k) {
    if (started[k]) checks.pre[k].checks = checks.running.get();
  }
  co_return checks;
}

Task<std::optional<Bytes>> MessageCacheService::verifyChecked(const Message& message,
                                                              const std::string& chatId,
                                                              bool isGroup, PreCheck& pre) {
  if (!pre.checks) {
    co_await m_e2ee->verifyIncomingMessage(message, chatId, isGroup);
    co_return std::nullopt;
  }
  E2eeService::requireSignedForm(message, chatId);
  const std::optional<std::string> stored =
      co_await m_storage->readKey(m_storage->trustKey(message.sender_id, message.sender_device_id));
  async::PoolBatch<CheckOutcome>* checks = pre.checks;
  pre.checks = nullptr;
  // An earlier message of the batch may have changed the record the check ran against.
  if (stored != pre.stored) {
    co_await m_e2ee->verifyIncomingMessage(message, chatId, isGroup);
    co_return std::nullopt;
  }
  CheckOutcome outcome = co_await checks->take(pre.item);
  if (outcome.refusal) std::rethrow_exception(outcome.refusal);
  co_return std::move(outcome.wire);
}

Task<std::vector<CachedMessage>> MessageCacheService::getOrDecryptBatch(
    std::vector<IncomingMessage> incoming, std::string currentUserId, ResultsStep beforeCommit) {
  // Shared with the checks on the worker threads, which read the messages where they are.
  const auto shared = std::make_shared<const std::vector<IncomingMessage>>(std::move(incoming));
  std::vector<CachedMessage> results =
      co_await decryptBatchOnce(shared, currentUserId, beforeCommit);
  // A cancel ends the whole transaction, so the batch runs again as a whole, as its caller
  // would run it.
  if (anyCancelled(results) && co_await readyToReadAgain(currentUserId)) {
    results = co_await decryptBatchOnce(shared, currentUserId, std::move(beforeCommit));
  }
  co_return results;
}

Task<std::vector<CachedMessage>> MessageCacheService::decryptBatchOnce(
    std::shared_ptr<const std::vector<IncomingMessage>> shared, std::string currentUserId,
    ResultsStep beforeCommit) {
  const std::vector<IncomingMessage>& messages = *shared;
  const size_t count = messages.size();
  std::vector<std::optional<CachedMessage>> found(count);
  // All in one turn of the store: read one by one, each would queue for a turn of its own. The
  // first read that fails ends the reading, as it would one by one, after what the reads
  // before it discarded was stored.
  std::exception_ptr readFailure;
  auto readAll = [this, &messages, &found, &readFailure]() -> Task<void> {
    for (size_t i = 0; i < messages.size(); ++i) {
      try {
        found[i] = co_await readCache(messages[i].chatId, messages[i].message.id);
      } catch (...) {
        readFailure = std::current_exception();
        co_return;
      }
    }
  };
  try {
    co_await m_storage->atomic(std::move(readAll));
  } catch (const VaultLockedError&) {
    // Locked, every read finds nothing: the decryptions below fail as locked.
  }
  if (readFailure) std::rethrow_exception(readFailure);
  // A message another caller decrypts right now: that decryption is this lookup's too.
  for (size_t i = 0; i < count; ++i) {
    if (found[i]) continue;
    const auto running = m_inFlight.find(messages[i].message.id);
    if (running == m_inFlight.end()) continue;
    const async::SharedTask<CachedMessage> joined = running->second;
    found[i] = co_await joined;
  }

  std::vector<size_t> pending;
  for (size_t i = 0; i < count; ++i) {
    if (!found[i]) pending.push_back(i);
  }
  const auto results = [&found]() {
    std::vector<CachedMessage> out;
    out.reserve(found.size());
    for (std::optional<CachedMessage>& r : found) out.push_back(std::move(*r));
    return out;
  };
  if (pending.empty()) {
    std::vector<CachedMessage> all = results();
    if (beforeCommit) {
      auto step = [&beforeCommit, &all]() { return beforeCommit(all); };
      co_await m_storage->atomic(std::move(step));
    }
    co_return all;
  }

  // Concurrent lookups of these messages join this batch; the first of two equal ids owns it,
  // the second finds the first's text in the cache at its turn, as one after the other would.
  std::vector<std::pair<std::string, async::Completer<CachedMessage>>> owned;
  for (size_t i : pending) {
    const std::string& id = messages[i].message.id;
    if (m_inFlight.count(id) > 0) continue;
    async::Completer<CachedMessage> done;
    m_inFlight.insert_or_assign(id, done.task().share());
    owned.emplace_back(id, std::move(done));
  }

  std::vector<int64_t> times(count);
  for (size_t i : pending) {
    times[i] = parseIso8601(messages[i].message.created_at).value_or(m_clock->nowMicros());
  }
  const auto isOwnAt = [&](size_t i) { return messages[i].message.sender_id == currentUserId; };

  Checks checks;
  std::exception_ptr stepFailure;
  std::vector<std::exception_ptr> settledFailures(pending.size());
  std::vector<BatchOutcome<CachedMessage>> outcomes;
  std::exception_ptr startFailure;
  try {
    checks = co_await startChecks(shared, pending);
  } catch (...) {
    startFailure = std::current_exception();
  }
  if (!startFailure) {
    auto item = [this, &messages, &pending, &checks, &times, &currentUserId,
                 &isOwnAt](size_t k) {
      const size_t i = pending[k];
      const IncomingMessage& in = messages[i];
      return decryptBody(in.message, in.chatId, in.isGroup, currentUserId, times[i], isOwnAt(i),
                         &checks.pre[k]);
    };
    auto settled = [&](size_t k, BatchOutcome<CachedMessage>& outcome) {
      const size_t i = pending[k];
      settledFailures[k] = outcome.failure;
      if (outcome.failure) {
        found[i] = failedResult(messages[i].message, times[i], isOwnAt(i), outcome.failure);
      } else {
        found[i] = std::move(*outcome.value);
      }
    };
    auto finish = [&](std::vector<BatchOutcome<CachedMessage>>&) -> Task<void> {
      if (!beforeCommit) co_return;
      try {
        const std::vector<CachedMessage> sofar = [&found]() {
          std::vector<CachedMessage> out;
          for (const std::optional<CachedMessage>& r : found) out.push_back(*r);
          return out;
        }();
        co_await beforeCommit(sofar);
      } catch (...) {
        stepFailure = std::current_exception();
        throw;
      }
    };
    outcomes = co_await m_e2ee->cryptoBatch<CachedMessage>(pending.size(), std::move(item),
                                                           std::move(settled), std::move(finish));
    for (size_t k = 0; k < pending.size(); ++k) {
      // The transaction itself failed: nothing of this message was kept either.
      if (outcomes[k].failure && outcomes[k].failure != settledFailures[k]) {
        const size_t i = pending[k];
        found[i] = failedResult(messages[i].message, times[i], isOwnAt(i), outcomes[k].failure);
      }
    }
  } else {
    for (size_t i : pending) {
      found[i] = failedResult(messages[i].message, times[i], isOwnAt(i), startFailure);
    }
  }

  std::vector<CachedMessage*> failedHere;
  std::vector<const Message*> failedMessages;
  for (size_t i : pending) {
    if (found[i]->status == MessageDecryptStatus::ok) continue;
    failedHere.push_back(&*found[i]);
    failedMessages.push_back(&messages[i].message);
  }
  if (!stepFailure) co_await notePredating(std::move(failedHere), std::move(failedMessages));

  std::vector<CachedMessage> all = results();
  for (auto& [id, done] : owned) {
    for (size_t i : pending) {
      if (messages[i].message.id == id) {
        done.complete(all[i]);
        break;
      }
    }
    m_inFlight.erase(id);
  }
  if (stepFailure) std::rethrow_exception(stepFailure);
  co_return all;
}

// --- Sender-key distributions

Task<bool> MessageCacheService::isDistributionProcessed(std::string chatId, std::string messageId) {
  const std::optional<std::string> stored =
      co_await m_storage->readMessage(chatId, messageId);
  if (!stored) co_return false;
  // A damaged record is no marker; the next look-up of its message discards it.
  const std::optional<OrderedJson> record = tryParseJson(*stored);
  co_return record && record->is_object() && isMarker(*record);
}

Task<void> MessageCacheService::markDistributionProcessed(std::string chatId,
                                                          std::string messageId) {
  OrderedJson marker = OrderedJson::object();
  marker["v"] = kRecordVersion;
  marker["type"] = kMarkerType;
  co_await m_storage->saveMessage(std::move(chatId), std::move(messageId), std::move(marker));
}

Task<void> MessageCacheService::processDistribution(Message message, std::string chatId) {
  auto body = [this, message = std::move(message), chatId = std::move(chatId)]() {
    return processDistributionBody(message, chatId);
  };
  co_await m_e2ee->cryptoTransaction(std::move(body));
}

Task<void> MessageCacheService::processDistributionBody(Message message, std::string chatId) {
  if (!co_await isDistributionProcessed(chatId, message.id)) {
    co_await m_e2ee->verifyIncomingMessage(message, chatId, false);
    OrderedJson distribution = decodeDistribution(message.sender_key_blob);
    // The group key distribution addresses every delivery to one device; one that names none
    // would be taken by any device that sees it.
    if (!nonEmptyText(distribution, "recipientDeviceId")) {
      throw StateError("Sender-key distribution without recipient device");
    }
    const std::optional<std::string> groupId = nonEmptyText(distribution, "groupId");
    if (!groupId) throw StateError("Sender-key distribution names no group");
    co_await requireGroupMember(*groupId, message.sender_id);
    co_await m_e2ee->receiveSenderKeyDistribution(
        std::move(distribution), message.sender_device_id, message.sender_id,
        message.used_one_time_pre_key_id, message.x3dh_ephemeral_key);
    co_await markDistributionProcessed(chatId, message.id);
  }
  co_await m_storage->removePendingInboundPacket(chatId, message.id);
}

Task<bool> MessageCacheService::meantForOtherDevices(Message message) {
  if (!message.sender_key_blob || message.sender_key_blob->empty()) {
    co_return co_await m_e2ee->lacksEnvelopeForThisDevice(std::move(message.ciphertext));
  }
  std::optional<std::string> recipient;
  try {
    recipient = nonEmptyText(decodeDistribution(message.sender_key_blob), "recipientDeviceId");
  } catch (const std::exception&) {
    co_return false;
  }
  if (!recipient) co_return false;
  const std::string ownDeviceId = co_await m_e2ee->deviceIdentity().deviceId();
  co_return *recipient != ownDeviceId;
}

Task<void> MessageCacheService::requireGroupMember(std::string groupId, std::string senderId) {
  // Only a member may hand out a sender key for a group: anyone else could otherwise have
  // their texts shown in a group they do not belong to.
  if (!m_groupMembers) {
    throw StateError("Sender-key distribution for group " + groupId +
                     " cannot be checked: no member lookup");
  }
  const std::vector<std::string> members = co_await m_groupMembers(groupId);
  for (const std::string& member : members) {
    if (member == senderId) co_return;
  }
  throw StateError("Sender-key distribution from " + senderId + ", who is not a member of group " +
                   groupId);
}

// --- Retention and clearing

Task<int64_t> MessageCacheService::pruneOlderThan(int64_t maxAgeMicros) {
  const std::optional<int64_t> last = co_await m_storage->loadLastRetentionPrune();
  if (last) {
    const int64_t since = m_clock->nowMicros() - *last;
    // A clock that went back makes it due; exactly one hour is not yet.
    if (since >= 0 && since <= kPruneIntervalMicros) co_return -1;
  }

  const int64_t now = m_clock->nowMicros();
  int64_t count = 0;
  const auto records = co_await m_storage->listAllMessages();
  for (const auto& [key, record] : records) {
    const std::optional<int64_t> ts = pruneTime(record);
    if (!ts) continue;
    const int64_t age = now - *ts;
    if (age < 0) {
      // A wrong clock, here or at the server, must not cost the user the only copy of a text,
      // nor keep it past the retention for good: it counts as dated now and ages from here.
      OrderedJson dated = record;
      dated["ts"] = formatIso8601Utc(now);
      co_await m_storage->writeKey(key, StorageService::encodeJson(dated));
      continue;
    }
    if (age <= maxAgeMicros) continue;
    co_await m_storage->deleteMessageByKey(key);
    ++count;
  }
  co_await m_storage->saveLastRetentionPrune(now);
  if (count > 0) {
    ++m_removals;
    logger().i("[MessageCache] Aufbewahrungsfrist: " + std::to_string(count) +
               " Einträge gelöscht (älter als " + std::to_string(maxAgeMicros / kDayMicros) +
               " Tage)");
  }
  co_return count;
}

Task<void> MessageCacheService::clearChat(std::string chatId) {
  co_await m_storage->clearChatMessages(chatId);
  ++m_removals;
  logger().i("[MessageCache] Klartext-Cache für Chat " + chatId + " gelöscht");
}

Task<int64_t> MessageCacheService::clearAllHistory() {
  const size_t count = co_await m_storage->clearAllMessages();
  ++m_removals;
  logger().i("[MessageCache] Kompletter Klartext-Cache gelöscht (" + std::to_string(count) +
             " Einträge)");
  co_return static_cast<int64_t>(count);
}

}  // namespace varnel
