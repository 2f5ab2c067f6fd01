// The distribution inbox: a durable per-chat queue in front of every receipt, so that a message
// is never skipped. The cursor moves only in the transaction that queues the message; a packet
// leaves the queue when it was received or when it is older than seven days.
#include "e2ee/distribution_inbox_sync.h"

#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/log_service.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/error_text.h"
#include "storage/storage_service.h"

namespace varnel {

namespace {

LogService& logger() { return LogService::instance(); }

constexpr const char* kTag = "[Distribution inbox] ";
constexpr const char* kNeverOpens =
    "names a one-time pre-key this device no longer holds and can never open here";

// When a queued packet was queued, in milliseconds; none when the packet does not say. A time
// beyond the integer range can only lie in the future.
std::optional<int64_t> queuedAtOf(const OrderedJson& packet) {
  const auto it = packet.find("queuedAt");
  if (it == packet.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

}  // namespace

DistributionInboxSync::DistributionInboxSync(std::shared_ptr<MessageCacheService> cache,
                                             std::shared_ptr<MessageService> messages,
                                             std::shared_ptr<StorageService> storage,
                                             std::shared_ptr<Clock> clock)
    : m_cache(std::move(cache)),
      m_messages(std::move(messages)),
      m_storage(std::move(storage)),
      m_clock(clock ? std::move(clock) : Clock::system()) {}

DistributionInboxSync::~DistributionInboxSync() = default;

bool DistributionInboxSync::signedOut(const std::string& userId) const {
  return m_storage->currentUserId() != std::optional<std::string>(userId);
}

Task<void> DistributionInboxSync::sync(std::string chatId, std::string userId) {
  // The running sync reads what this one would; waiting behind it would only read nothing new.
  if (m_inProgress.count(chatId) > 0) co_return;
  m_inProgress.insert(chatId);
  std::exception_ptr failure;
  size_t skipped = 0;
  try {
    co_await run(chatId, userId, skipped);
  } catch (...) {
    failure = std::current_exception();
  }
  m_inProgress.erase(chatId);
  if (skipped > 0) {
    logger().i(std::string(kTag) + std::to_string(skipped) + " messages of chat " + chatId +
               " hold nothing for this device; skipped");
  }
  if (!failure) co_return;
  // After a sign-out the account's storage is gone from under the sync; that is no failure of
  // the inbox, and the next sign-in starts again from the stored cursor.
  if (signedOut(userId)) {
    logger().d(std::string(kTag) + "Sync of " + chatId + " stopped: signed out");
    co_return;
  }
  std::rethrow_exception(failure);
}

Task<void> DistributionInboxSync::run(std::string chatId, std::string userId, size_t& skipped) {
  co_await replay(chatId, userId);
  if (signedOut(userId)) co_return;

  const std::string cursorName = std::string(kCursorPrefix) + chatId;
  std::string cursor =
      (co_await m_storage->loadLastDistributionCheckId(cursorName)).value_or(kInitialCursor);
  // Skipped messages move the cursor in memory; it is stored once per page, not per message.
  bool cursorUnsaved = false;
  auto saveCursor = [&]() -> Task<void> {
    if (!cursorUnsaved) co_return;
    co_await m_storage->saveLastDistributionCheckId(cursorName, cursor);
    cursorUnsaved = false;
  };

  int pagesQueued = 0;
  for (int page = 0; page < kMaxPagesRead && pagesQueued < kMaxPages; ++page) {
    MessagePageOptions options;
    options.after = cursor;
    options.limit = kPageSize;
    const ApiResult<std::vector<Message>> answer =
        co_await m_messages->getMessages(chatId, options);
    const auto* listed = answer.ok();
    // A failed page is tried again by the next sync, from the same cursor.
    if (!listed || listed->data.empty()) co_return;
    const std::vector<Message> messages = listed->data;

    bool queuedAny = false;
    // Queued and received as many at a time as the queue takes, which is what one message
    // after the other would find: none of them would find the queue full either.
    size_t next = 0;
    while (next < messages.size()) {
      if (signedOut(userId)) co_return;
      const std::vector<std::string> queued =
          co_await m_storage->listKeys(m_storage->inboundPacketsPrefix(chatId));
      // The cursor stays before this message, so the next sync after a drained queue starts here.
      if (queued.size() >= kMaxQueuedPackets) {
        co_await saveCursor();
        throw StateError(kInboxFullText);
      }
      const size_t room = kMaxQueuedPackets - queued.size();
      std::vector<Message> chunk;
      // Whether the chunk's last queued message lies behind a skipped one, which then holds the
      // cursor.
      bool skippedLast = false;
      for (; next < messages.size() && chunk.size() < room; ++next) {
        const Message& message = messages[next];
        if (message.id.empty()) {
          // Without an id it can neither be queued nor become the cursor.
          logger().w(std::string(kTag) + "Message without id in chat " + chatId + " skipped");
          continue;
        }
        if (co_await m_cache->meantForOtherDevices(message)) {
          ++skipped;
          cursor = message.id;
          cursorUnsaved = true;
          skippedLast = true;
          continue;
        }
        chunk.push_back(message);
        skippedLast = false;
      }
      if (chunk.empty()) continue;
      const std::string last = chunk.back().id;
      co_await queueAndAdvance(chunk, chatId);
      queuedAny = true;
      if (!skippedLast) {
        cursor = last;
        cursorUnsaved = false;
      }
      co_await receiveAll(std::move(chunk), chatId, userId);
    }
    co_await saveCursor();
    if (queuedAny) ++pagesQueued;
    if (messages.size() < static_cast<size_t>(kPageSize)) co_return;
  }
}

Task<void> DistributionInboxSync::dropQueued(std::string chatId, std::string messageId,
                                             std::string why) {
  logger().i(std::string(kTag) + "Queued packet " + messageId + " in chat " + chatId + " " + why +
             "; dropped");
  co_await m_storage->removePendingInboundPacket(chatId, messageId);
}

Task<void> DistributionInboxSync::replay(std::string chatId, std::string userId) {
  // Read key by key rather than as records: a damaged packet is removed by its key.
  const std::vector<std::string> keys =
      co_await m_storage->listKeys(m_storage->inboundPacketsPrefix(chatId));
  std::vector<Message> due;
  for (const std::string& key : keys) {
    if (signedOut(userId)) co_return;
    const std::optional<std::string> stored = co_await m_storage->readKey(key);
    if (!stored) continue;  // received since it was listed
    std::optional<Message> message;
    std::optional<int64_t> queuedAt;
    std::exception_ptr damage;
    try {
      const OrderedJson packet = StorageService::decodeJsonObject(*stored);
      queuedAt = queuedAtOf(packet);
      message = Message::fromJson(packet.at("message"));
      if (message->id.empty()) throw FormatError("Queued message has no id");
    } catch (const std::exception&) {
      damage = std::current_exception();
    }
    if (damage || !queuedAt) {
      // What this version cannot read it will never receive; kept, it would be read and logged
      // again on every sync.
      logger().w(std::string(kTag) + "Unreadable queued packet in chat " + chatId +
                 " dropped: " + (damage ? errorTextForm(damage) : "no integer \"queuedAt\""));
      co_await m_storage->deleteKey(key);
      continue;
    }

    const int64_t now = m_clock->nowMillis();
    if (*queuedAt > now + kMaxFutureMs) {
      co_await dropQueued(chatId, message->id, "dated more than a year ahead");
      continue;
    }
    if (*queuedAt > now) {
      // The clock went back since it was queued. The cursor is already past this message, so
      // dropping it would lose it for good; so would dating it anew, once the clock is set right
      // and the new date lies as far back as the clock had gone. It is received and kept as it
      // was queued, and expires seven days after that date.
      logger().w(std::string(kTag) + "Queued packet " + message->id +
                 " dated in the future; kept");
    } else if (*queuedAt < now - kMaxPacketAgeMs) {
      logger().i(std::string(kTag) + "Queued packet " + message->id +
                 " older than seven days dropped");
      co_await m_storage->removePendingInboundPacket(chatId, message->id);
      continue;
    }
    if (co_await m_cache->meantForOtherDevices(*message)) {
      co_await dropQueued(chatId, message->id, "holds nothing for this device");
      continue;
    }
    due.push_back(std::move(*message));
  }
  if (signedOut(userId)) co_return;
  co_await receiveAll(std::move(due), chatId, userId);
}

Task<void> DistributionInboxSync::queueAndAdvance(std::vector<Message> messages,
                                                  std::string chatId) {
  auto step = [this, messages = std::move(messages), chatId = std::move(chatId)]() -> Task<void> {
    for (const Message& message : messages) {
      if (!co_await m_cache->isDistributionProcessed(chatId, message.id)) {
        co_await m_storage->queueInboundPacket(chatId, message.id, message.toJson());
      }
    }
    co_await m_storage->saveLastDistributionCheckId(std::string(kCursorPrefix) + chatId,
                                                    messages.back().id);
  };
  co_await m_storage->atomic(std::move(step));
}

Task<void> DistributionInboxSync::receiveAll(std::vector<Message> messages, std::string chatId,
                                             std::string userId) {
  // A delivery may set up the session the messages after it are sealed with, so the batches
  // end at each one.
  std::vector<Message> run;
  for (Message& message : messages) {
    if (!message.sender_key_blob || message.sender_key_blob->empty()) {
      run.push_back(std::move(message));
      continue;
    }
    if (!run.empty()) co_await tryReceiveBatch(std::exchange(run, {}), chatId, userId);
    co_await tryReceiveDistribution(std::move(message), chatId);
  }
  if (!run.empty()) co_await tryReceiveBatch(std::move(run), chatId, userId);
}

Task<void> DistributionInboxSync::tryReceiveBatch(std::vector<Message> messages,
                                                  std::string chatId, std::string userId) {
  std::vector<IncomingMessage> incoming;
  std::vector<std::string> ids;
  incoming.reserve(messages.size());
  for (const Message& message : messages) {
    receiving(message, chatId);
    ids.push_back(message.id);
    incoming.push_back({message, chatId, false});
  }
  auto remove = [this, chatId, ids](const std::vector<CachedMessage>& results) {
    return removeReceived(chatId, ids, results);
  };
  try {
    (void)co_await m_cache->getOrDecryptBatch(std::move(incoming), userId, std::move(remove));
  } catch (...) {
    const std::string failure = errorTextForm(std::current_exception());
    for (size_t i = 0; i < messages.size(); ++i) {
      logger().w(std::string(kTag) + "Receipt deferred: " + failure);
    }
  }
}

Task<void> DistributionInboxSync::removeReceived(std::string chatId,
                                                 std::vector<std::string> messageIds,
                                                 std::vector<CachedMessage> results) {
  for (size_t i = 0; i < results.size() && i < messageIds.size(); ++i) {
    if (results[i].status == MessageDecryptStatus::ok ||
        results[i].status == MessageDecryptStatus::ownMessageUnavailable) {
      co_await m_storage->removePendingInboundPacket(chatId, messageIds[i]);
    } else if (results[i].failedForGood) {
      // Kept, it would be tried again at every sync for seven days, each time with a fetch of
      // the sender's key bundle.
      co_await dropQueued(chatId, messageIds[i], kNeverOpens);
    }
  }
}

Task<void> DistributionInboxSync::tryReceiveDistribution(Message message, std::string chatId) {
  receiving(message, chatId);
  std::exception_ptr failure;
  try {
    // Applies the key once and removes the queued packet itself.
    co_await m_cache->processDistribution(message, chatId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && E2eeService::failedForGood(failure)) {
    failure = nullptr;
    try {
      co_await dropQueued(chatId, message.id, kNeverOpens);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) logger().w(std::string(kTag) + "Receipt deferred: " + errorTextForm(failure));
}

}  // namespace varnel
