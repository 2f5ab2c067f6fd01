// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "e2ee/durable_message_sender.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "core/errors.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "crypto/signer.h"
#include "server/device_identity_service.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

constexpr const char* kOutgoingAccountChanged = "Outgoing account changed";
constexpr const char* kOutboxAccountChanged = "Outbox account changed";
constexpr const char* kContextMismatch = "Outbox operation context mismatch";
constexpr const char* kIntentChanged = "Outbox intent changed";
constexpr const char* kOtherDevice = "Outbox belongs to a different device";
constexpr const char* kReceiptMismatch = "Outbox receipt does not match the committed packet";
constexpr const char* kNoChainHead = "Cannot read chat head";

bool has(const OrderedJson& entry, const char* key) {
  return entry.is_object() && entry.contains(key);
}

bool isText(const OrderedJson& record, const char* key, const std::string& expected) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get<std::string>() == expected;
}

bool isTrue(const OrderedJson& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A member that must be text for the packet to be signed.
std::string packetText(const OrderedJson& packet, const char* key) {
  auto it = packet.find(key);
  if (it == packet.end() || !it->is_string()) {
    throw TypeError(std::string("Outbox packet member \"") + key + "\" is not a text");
  }
  return it->get<std::string>();
}

// The sender-key blob as it is signed and echoed: a missing or non-text blob counts as "".
std::string blobOf(const OrderedJson& packet) {
  auto it = packet.find("sender_key_blob");
  if (it == packet.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::string> plaintextOf(const OrderedJson& entry) {
  auto it = entry.find("plaintext");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

bool isChainBroken(const ApiError& error) {
  if (!error.details || !error.details->is_object()) return false;
  auto it = error.details->find("code");
  return it != error.details->end() && it->is_string() &&
         it->get<std::string>() == DurableMessageSender::kChainBrokenCode;
}

// What a kept receipt needs: the answer to a second send of its id and the duplicate check of
// later receipts. The envelopes of every device, the signature and a sender-key blob are the
// bulk of the server's record and serve neither.
OrderedJson keptReceipt(Message receipt) {
  receipt.ciphertext.clear();
  receipt.signature.clear();
  receipt.sender_key_blob.reset();
  return receipt.toJson();
}

}  // namespace

DurableMessageSender::DurableMessageSender(std::shared_ptr<E2eeService> e2ee,
                                           std::shared_ptr<StorageService> storage,
                                           std::shared_ptr<MessageService> messages,
                                           std::shared_ptr<MessageCacheService> cache,
                                           std::shared_ptr<Signer> signer,
                                           std::shared_ptr<DeviceIdentityService> deviceIdentity,
                                           std::shared_ptr<Clock> clock)
    : m_e2ee(std::move(e2ee)),
      m_storage(std::move(storage)),
      m_messages(std::move(messages)),
      m_cache(std::move(cache)),
      m_signer(std::move(signer)),
      m_deviceIdentity(std::move(deviceIdentity)),
      m_clock(std::move(clock)) {}

DurableMessageSender::~DurableMessageSender() = default;

DurableMessageSender::EntryForm DurableMessageSender::formOf(const OrderedJson& entry) {
  if (has(entry, "receipt")) return EntryForm::receipt;
  if (has(entry, "body")) return EntryForm::prepared;
  return EntryForm::intent;
}

bool DurableMessageSender::isRefused(const OrderedJson& entry) {
  return formOf(entry) == EntryForm::prepared && has(entry, kRefusedMember);
}

bool DurableMessageSender::isFinalRefusal(const ApiError& error) {
  if (error.statusCode < 400 || error.statusCode > 499) return false;
  if (error.statusCode == 401 || error.statusCode == 408 || error.statusCode == 429) return false;
  return !isChainBroken(error);
}

Task<ApiResult<Message>> DurableMessageSender::postPacket(OrderedJson packet) {
  return m_messages->sendPrepared(std::move(packet));
}

Task<ApiResult<std::vector<Message>>> DurableMessageSender::newestMessages(std::string chatId,
                                                                           int limit) {
  MessagePageOptions options;
  options.limit = limit;
  return m_messages->getMessages(std::move(chatId), options);
}

void DurableMessageSender::requireAccount(const std::string& senderId,
                                          const char* failure) const {
  if (m_storage->currentUserId() != senderId || m_e2ee->currentUserId != senderId) {
    throw StateError(failure);
  }
}

// --- saveIntent

Task<void> DurableMessageSender::saveIntent(std::string chatId, std::string id,
                                            std::string plaintext, std::string senderId,
                                            std::function<Task<void>()> alongside) {
  auto body = [this, chatId = std::move(chatId), id = std::move(id),
               plaintext = std::move(plaintext), senderId = std::move(senderId),
               alongside = std::move(alongside)]() {
    return saveIntentBody(chatId, id, plaintext, senderId, alongside);
  };
  co_await m_queue.enqueue(std::move(body));
}

Task<void> DurableMessageSender::saveIntentBody(std::string chatId, std::string id,
                                                std::string plaintext, std::string senderId,
                                                std::function<Task<void>()> alongside) {
  requireAccount(senderId, kOutgoingAccountChanged);
  const std::optional<OrderedJson> existing = co_await m_storage->loadOutbox(id);
  if (!existing) {
    OrderedJson intent = OrderedJson::object();
    intent["chatId"] = chatId;
    intent["senderId"] = senderId;
    intent["plaintext"] = plaintext;
    intent["createdAt"] = m_clock->nowMicros();
    auto store = [this, id, intent, alongside]() -> Task<void> {
      co_await m_storage->saveOutbox(id, intent);
      if (alongside) co_await alongside();
    };
    co_await m_storage->atomic(std::move(store));
    intent["id"] = id;
    noteEntry(intent);
    co_return;
  }
  const bool sameContext = stringOr(*existing, "chatId", "") == chatId && has(*existing, "chatId") &&
                           stringOr(*existing, "senderId", "") == senderId &&
                           has(*existing, "senderId");
  if (sameContext) {
    const std::optional<std::string> stored = plaintextOf(*existing);
    if (!stored || *stored == plaintext) co_return;
  }
  throw StateError(kContextMismatch);
}

// --- send

Task<ApiResult<Message>> DurableMessageSender::send(std::string chatId, PacketBuilder builder,
                                                    std::string id, std::string senderId,
                                                    std::optional<std::string> plaintext) {
  auto body = [this, chatId = std::move(chatId), builder = std::move(builder), id = std::move(id),
               senderId = std::move(senderId), plaintext = std::move(plaintext)]() {
    return sendBody(chatId, builder, id, senderId, plaintext);
  };
  co_return co_await m_queue.enqueue(std::move(body));
}

Task<ApiResult<Message>> DurableMessageSender::sendBody(std::string chatId, PacketBuilder builder,
                                                        std::string id, std::string senderId,
                                                        std::optional<std::string> plaintext) {
  requireAccount(senderId, kOutgoingAccountChanged);
  co_await syncIndex();
  const std::optional<OrderedJson> existing = co_await m_storage->loadOutbox(id);
  std::optional<int64_t> createdAt;
  if (existing) {
    if (!has(*existing, "chatId") || !has(*existing, "senderId") ||
        stringOr(*existing, "chatId", "") != chatId ||
        stringOr(*existing, "senderId", "") != senderId) {
      throw StateError(kContextMismatch);
    }
    // Prepared or confirmed already: post what was committed, encrypt nothing again. A packet
    // refused earlier is posted once more, as its sender asked for it by id.
    if (formOf(*existing) != EntryForm::intent) co_return co_await dispatch(*existing);
    if (plaintextOf(*existing) != plaintext) throw StateError(kIntentChanged);
    createdAt = optInt(*existing, "createdAt");
  }

  // Older packets first, so that messages reach the chat in the order they were written.
  if (std::optional<ApiError> failure = co_await dispatchPrepared()) co_return *failure;

  const ChainLink head = co_await chainLink(chatId);
  const std::string deviceId = co_await m_deviceIdentity->deviceId();
  OrderedJson prepared = co_await prepare(chatId, std::move(builder), id, senderId, plaintext,
                                          createdAt, head, deviceId);
  co_return co_await dispatch(std::move(prepared));
}

Task<OrderedJson> DurableMessageSender::prepare(std::string chatId, PacketBuilder builder,
                                                std::string id, std::string senderId,
                                                std::optional<std::string> plaintext,
                                                std::optional<int64_t> createdAt,
                                                ChainLink chainHead, std::string deviceId) {
  // The ratchet steps of the builder and the prepared entry are committed together or not at
  // all: a packet that was never stored must never have advanced a ratchet.
  auto body = [this, chatId, builder = std::move(builder), id, senderId, plaintext, createdAt,
               chainHead, deviceId]() -> Task<OrderedJson> {
    const OrderedJson built = co_await builder();
    requireObject(built, "outbox packet");
    OrderedJson packet = built;
    packet["chat_id"] = chatId;
    packet["sender_device_id"] = deviceId;
    packet["prev_message_hash"] = chainHead.hash;
    sign(packet, senderId);

    OrderedJson entry = OrderedJson::object();
    entry["id"] = id;
    entry["chatId"] = chatId;
    entry["senderId"] = senderId;
    entry["createdAt"] = createdAt ? *createdAt : m_clock->nowMicros();
    entry["body"] = std::move(packet);
    if (plaintext) entry["plaintext"] = *plaintext;
    entry[kPrevMessageIdMember] = chainHead.messageId;
    co_await m_storage->saveOutbox(id, entry);
    co_return entry;
  };
  OrderedJson prepared = co_await m_e2ee->cryptoTransaction(std::move(body));
  noteEntry(prepared);
  co_return prepared;
}

Task<DurableMessageSender::ChainLink> DurableMessageSender::chainLink(std::string chatId) {
  const ApiResult<std::vector<Message>> page = co_await newestMessages(std::move(chatId), 1);
  if (!page.isOk()) throw StateError(kNoChainHead);
  const std::vector<Message>& messages = page.ok()->data;
  if (messages.empty()) co_return ChainLink{};
  const Message& m = messages.front();
  co_return ChainLink{Signer::computeLeafHash(m.id, m.sender_id, m.ciphertext, m.nonce,
                                              m.signature, m.prev_message_hash),
                      m.id};
}

void DurableMessageSender::sign(OrderedJson& packet, const std::string& senderId) const {
  const std::string deviceId = packetText(packet, "sender_device_id");
  const std::string chatId = packetText(packet, "chat_id");
  const std::string ciphertext = packetText(packet, "ciphertext");
  const std::string nonce = packetText(packet, "nonce");
  const std::string previous = packetText(packet, "prev_message_hash");
  const OrderedJson fields = m_signer->signMessage(chatId, ciphertext, nonce, previous, deviceId,
                                                   senderId, blobOf(packet));
  for (const auto& [key, value] : fields.items()) packet[key] = value;
}

// --- retryPending

Task<void> DurableMessageSender::retryPending() {
  if (m_retryInFlight) {
    const async::SharedTask<void> running = *m_retryInFlight;
    co_await running;
    co_return;
  }
  const uint64_t ticket = ++m_retryTicket;
  auto body = [this]() { return retryPendingBody(); };
  const async::SharedTask<void> shared = m_queue.enqueue(std::move(body)).share();
  m_retryInFlight = shared;
  std::exception_ptr failure;
  try {
    co_await shared;
  } catch (...) {
    failure = std::current_exception();
  }
  // Clears the single-flight slot however the run ends, unless a later run took it over.
  if (m_retryTicket == ticket) m_retryInFlight.reset();
  if (failure) std::rethrow_exception(failure);
}

Task<void> DurableMessageSender::retryPendingBody() {
  co_await syncIndex();
  co_await dispatchPrepared();
}

Task<std::optional<ApiError>> DurableMessageSender::dispatchPrepared() {
  std::vector<IndexedEntry> waiting;
  for (const auto& [key, e] : m_index) {
    if (e.form == EntryForm::prepared && !e.refused) waiting.push_back(e);
  }
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const IndexedEntry& a, const IndexedEntry& b) {
                     return a.createdAt < b.createdAt;
                   });
  for (const IndexedEntry& item : waiting) {
    const std::optional<OrderedJson> stored = co_await m_storage->loadOutbox(item.id);
    if (!stored) continue;
    const OrderedJson& entry = *stored;
    if (formOf(entry) != EntryForm::prepared || isRefused(entry)) continue;
    const ApiResult<Message> result = co_await dispatch(entry);
    if (result.isOk()) continue;
    // A packet the server will never take must not hold back every later message; dispatch
    // has marked it, and the chat view shows it as failed.
    if (isFinalRefusal(*result.error())) continue;
    co_return *result.error();
  }
  co_return std::nullopt;
}

// --- Posting and finishing

Task<ApiResult<Message>> DurableMessageSender::dispatch(OrderedJson entry) {
  const std::string senderId = stringOr(entry, "senderId", "");
  requireAccount(senderId, kOutboxAccountChanged);
  if (has(entry, "receipt")) {
    co_return ApiOk<Message>{Message::fromJson(entry["receipt"]), 200};
  }
  OrderedJson packet = entry["body"];
  requireObject(packet, "outbox packet");
  const std::string deviceId = co_await m_deviceIdentity->deviceId();
  if (packetText(packet, "sender_device_id") != deviceId) throw StateError(kOtherDevice);
  const std::string id = requireString(entry, "id");
  const std::string chatId = requireString(entry, "chatId");

  for (int post = 1;; ++post) {
    const ApiResult<Message> answer = co_await postPacket(packet);
    if (answer.isOk()) co_return co_await acceptReceipt(entry, packet, answer.ok()->data);

    const ApiError& error = *answer.error();
    if (isChainBroken(error) && post < kMaxPosts) {
      // The packet is not the chat's newest message. It may be because an earlier post of this
      // very packet was stored while its answer was lost: that copy is the receipt, and signing
      // the packet anew would put the message into the chat a second time.
      if (std::optional<Message> copy = co_await storedCopy(chatId, packet, entry)) {
        co_return co_await acceptReceipt(entry, packet, *copy);
      }
      const ChainLink head = co_await chainLink(chatId);
      packet["prev_message_hash"] = head.hash;
      sign(packet, senderId);
      entry["body"] = packet;
      entry[kPrevMessageIdMember] = head.messageId;
      co_await m_storage->saveOutbox(id, entry);
      continue;
    }
    if (isFinalRefusal(error)) co_await markRefused(entry, error);
    co_return error;
  }
}

Task<std::optional<Message>> DurableMessageSender::storedCopy(std::string chatId,
                                                              OrderedJson packet,
                                                              OrderedJson entry) {
  ApiResult<std::vector<Message>> page = ApiError{"", 0, std::nullopt};
  auto prev = entry.find(kPrevMessageIdMember);
  if (prev != entry.end() && prev->is_string()) {
    // The server stores a packet only on the head it names, so a copy of it is the very message
    // after the one it was chained to, however many came since.
    MessagePageOptions options;
    options.after = prev->get<std::string>().empty() ? std::string(kChatStartCursor)
                                                      : prev->get<std::string>();
    options.limit = 1;
    page = co_await m_messages->getMessages(std::move(chatId), options);
  } else {
    // Entries prepared before the link was kept: only the newest messages are looked at.
    page = co_await newestMessages(std::move(chatId), kStoredCopyLookback);
  }
  // Unread, the copy may well be there: signing anew would then post the message twice.
  if (!page.isOk()) throw StateError(kNoChainHead);
  const std::string ciphertext = packetText(packet, "ciphertext");
  const std::string nonce = packetText(packet, "nonce");
  const std::string deviceId = packetText(packet, "sender_device_id");
  const std::string signature = stringOr(packet, "signature", "");
  for (const Message& m : page.ok()->data) {
    if (m.ciphertext == ciphertext && m.nonce == nonce && m.sender_device_id == deviceId &&
        m.signature == signature) {
      co_return m;
    }
  }
  co_return std::nullopt;
}

Task<ApiResult<Message>> DurableMessageSender::acceptReceipt(OrderedJson entry, OrderedJson packet,
                                                             Message receipt) {
  const std::string chatId = requireString(entry, "chatId");
  const std::string senderId = requireString(entry, "senderId");
  if (receipt.chat_id != chatId || receipt.sender_id != senderId ||
      receipt.sender_device_id != packetText(packet, "sender_device_id") ||
      receipt.ciphertext != packetText(packet, "ciphertext") ||
      receipt.nonce != packetText(packet, "nonce") ||
      receipt.sender_key_blob.value_or("") != blobOf(packet)) {
    throw StateError(kReceiptMismatch);
  }
  const bool isGroup = packetText(packet, "nonce") == kGroupNonce;
  co_await m_e2ee->verifyIncomingMessage(receipt, chatId, isGroup);
  if (m_storage->currentUserId() != senderId) throw StateError(kOutboxAccountChanged);
  auto body = [this, entry, receipt]() -> Task<std::vector<std::string>> {
    // The message id is the server's word alone, outside the signature: a receipt that names a
    // message this chat already holds would have that message's text overwritten with this one.
    if (co_await receiptIdTaken(entry, receipt)) {
      LogService::instance().w("[Outbox] Empfangsbestätigung für " + requireString(entry, "id") +
                               " nennt die Nachricht " + receipt.id +
                               ", die der Chat schon für eine andere Nachricht führt – abgelehnt");
      throw StateError(kReceiptMismatch);
    }
    co_return co_await finish(entry, receipt);
  };
  const std::vector<std::string> pruned = co_await m_storage->atomic(std::move(body));
  IndexedEntry confirmed;
  confirmed.id = requireString(entry, "id");
  confirmed.createdAt = optInt(entry, "createdAt").value_or(0);
  confirmed.form = EntryForm::receipt;
  confirmed.receiptMessageId = receipt.id;
  confirmed.receiptChatId = receipt.chat_id;
  m_index[m_storage->outboxKey(confirmed.id)] = std::move(confirmed);
  for (const std::string& id : pruned) m_index.erase(m_storage->outboxKey(id));
  ++m_indexChanges;
  co_return ApiOk<Message>{std::move(receipt), 200};
}

Task<bool> DurableMessageSender::receiptIdTaken(OrderedJson entry, Message receipt) {
  const std::string id = requireString(entry, "id");
  const std::optional<std::string> plaintext = plaintextOf(entry);
  std::optional<OrderedJson> cached;
  try {
    cached = co_await m_storage->loadMessage(receipt.chat_id, receipt.id);
  } catch (const std::exception&) {
    // A damaged record holds no text to protect; the cache drops it on its next read.
  }
  // Only this very message, cached by an earlier finish whose outbox write was lost, may be
  // found under the id: the same text, the same sender, sent from here.
  if (cached && !(plaintext && isText(*cached, "text", *plaintext) &&
                  isText(*cached, "senderId", receipt.sender_id) && isTrue(*cached, "isOwn"))) {
    co_return true;
  }
  std::vector<std::string> candidates;
  for (const auto& [key, e] : m_index) {
    if (e.form == EntryForm::receipt && e.id != id && e.receiptMessageId == receipt.id &&
        e.receiptChatId == receipt.chat_id) {
      candidates.push_back(e.id);
    }
  }
  // Read to be sure: another service may have removed the entry since it was indexed.
  for (const std::string& other : candidates) {
    const std::optional<OrderedJson> stored = co_await m_storage->loadOutbox(other);
    if (!stored || formOf(*stored) != EntryForm::receipt) continue;
    const OrderedJson& confirmed = (*stored)["receipt"];
    if (stringOr(confirmed, "id", "") == receipt.id &&
        stringOr(confirmed, "chat_id", "") == receipt.chat_id) {
      co_return true;
    }
  }
  co_return false;
}

Task<std::vector<std::string>> DurableMessageSender::finish(OrderedJson entry, Message receipt) {
  const std::string id = requireString(entry, "id");
  if (const std::optional<std::string> plaintext = plaintextOf(entry)) {
    // A server time that does not read as one must not keep a delivered message in the outbox.
    const int64_t ts = parseIso8601(receipt.created_at).value_or(m_clock->nowMicros());
    co_await m_cache->putOwnMessage(receipt.chat_id, receipt.id, *plaintext, receipt.sender_id,
                                    ts);
  }
  OrderedJson confirmed = OrderedJson::object();
  confirmed["chatId"] = entry["chatId"];
  confirmed["senderId"] = entry["senderId"];
  confirmed["createdAt"] = entry["createdAt"];
  confirmed["receipt"] = keptReceipt(receipt);
  co_await m_storage->saveOutbox(id, confirmed);

  // The receipt just written stays even when its message was written before all the others:
  // it is what answers a second send of this id, which would otherwise post the message again.
  std::vector<IndexedEntry> older;
  for (const auto& [key, e] : m_index) {
    if (e.form == EntryForm::receipt && e.id != id) older.push_back(e);
  }
  std::vector<std::string> pruned;
  const size_t count = older.size() + 1;
  if (count <= kMaxReceipts) co_return pruned;
  std::stable_sort(older.begin(), older.end(), [](const IndexedEntry& a, const IndexedEntry& b) {
    return a.createdAt < b.createdAt;
  });
  const size_t surplus = count - kMaxReceipts;
  for (size_t i = 0; i < surplus && i < older.size(); ++i) {
    co_await m_storage->deleteOutbox(older[i].id);
    pruned.push_back(older[i].id);
  }
  co_return pruned;
}

std::optional<DurableMessageSender::IndexedEntry> DurableMessageSender::indexed(
    const OrderedJson& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto id = entry.find("id");
  const auto createdAt = entry.find("createdAt");
  // An entry without an integer time has no place in the order; it is never posted from here.
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  if (createdAt == entry.end() || !createdAt->is_number_integer()) return std::nullopt;
  IndexedEntry item;
  item.id = id->get<std::string>();
  item.createdAt = createdAt->get<int64_t>();
  item.form = formOf(entry);
  item.refused = isRefused(entry);
  if (const auto chat = entry.find("chatId"); chat != entry.end() && chat->is_string()) {
    item.chatId = chat->get<std::string>();
  }
  if (item.form == EntryForm::receipt) {
    item.receiptMessageId = stringOr(entry["receipt"], "id", "");
    item.receiptChatId = stringOr(entry["receipt"], "chat_id", "");
  }
  return item;
}

void DurableMessageSender::noteEntry(const OrderedJson& entry) {
  if (std::optional<IndexedEntry> item = indexed(entry)) {
    m_index[m_storage->outboxKey(item->id)] = std::move(*item);
    ++m_indexChanges;
  }
}

Task<std::vector<std::string>> DurableMessageSender::syncIndex() {
  // The chat view refreshes the index beside a queued operation: what it listed or read before
  // one of that operation's writes may be stale, and is listed and read again.
  for (;;) {
    const uint64_t changes = m_indexChanges;
    std::vector<std::string> keys = co_await m_storage->listKeys(m_storage->outboxPrefix());
    std::map<std::string, IndexedEntry> found;
    for (const std::string& key : keys) {
      if (m_index.count(key)) continue;
      const std::optional<std::string> text = co_await m_storage->readKey(key);
      if (!text) continue;
      try {
        if (std::optional<IndexedEntry> item = indexed(StorageService::decodeJsonObject(*text))) {
          found.emplace(key, std::move(*item));
        }
      } catch (const std::exception&) {
        // A damaged entry stays stored as it is and is read again next time.
      }
    }
    if (changes != m_indexChanges) continue;
    const std::set<std::string> listed(keys.begin(), keys.end());
    std::erase_if(m_index, [&listed](const auto& item) { return !listed.count(item.first); });
    m_index.merge(found);
    co_return keys;
  }
}

Task<std::vector<OrderedJson>> DurableMessageSender::unsentEntries(std::string chatId) {
  const std::vector<std::string> keys = co_await syncIndex();
  std::vector<std::pair<int64_t, OrderedJson>> entries;
  for (const std::string& key : keys) {
    const auto item = m_index.find(key);
    if (item == m_index.end() || item->second.form == EntryForm::receipt) continue;
    if (item->second.chatId != chatId) continue;
    const std::optional<std::string> text = co_await m_storage->readKey(key);
    if (!text) continue;
    try {
      OrderedJson entry = StorageService::decodeJsonObject(*text);
      const std::optional<int64_t> createdAt = optInt(entry, "createdAt");
      if (createdAt) entries.emplace_back(*createdAt, std::move(entry));
    } catch (const std::exception&) {
      // Damaged since it was indexed: it stays stored as it is, and out of the chat.
    }
  }
  // In the store's listing order where times are equal, as every reader of the outbox sees it.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<OrderedJson> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.second));
  co_return out;
}

Task<void> DurableMessageSender::markRefused(OrderedJson entry, ApiError error) {
  const std::string id = requireString(entry, "id");
  OrderedJson refused = OrderedJson::object();
  refused["statusCode"] = error.statusCode;
  refused["message"] = error.message;
  if (error.details && error.details->is_object()) {
    auto code = error.details->find("code");
    if (code != error.details->end() && code->is_string()) refused["code"] = *code;
  }
  refused["at"] = m_clock->nowMicros();
  entry[kRefusedMember] = std::move(refused);
  co_await m_storage->saveOutbox(id, entry);
  noteEntry(entry);
  LogService::instance().w("[Outbox] Nachricht " + id + " vom Server endgültig abgelehnt (" +
                           std::to_string(error.statusCode) + ": " + error.message +
                           ") – als fehlgeschlagen markiert");
}

}  // namespace varnel
