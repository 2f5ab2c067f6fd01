#pragma once
// Pages through a direct chat in the background so that sender keys reach this device even when
// the user never opens that chat. Every new message is first copied into the chat's durable
// inbound queue, in the transaction that moves the chat's cursor past it, and only then received:
// a sender-key delivery is applied, any other message is decrypted into the message cache. A
// crash, a locked vault or a missing session therefore only delays a message; a queued packet
// older than seven days is dropped. A message meant only for other devices is never queued, and
// a queued packet that can never be received here leaves the queue at once.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/clock.h"
#include "models/message.h"

namespace varnel {

class MessageCacheService;
struct CachedMessage;
class MessageService;
class StorageService;

class DistributionInboxSync {
 public:
  static constexpr const char* kCursorPrefix = "inbox_v2_";
  static constexpr const char* kInitialCursor = "00000000-0000-0000-0000-000000000000";
  static constexpr int64_t kMaxPacketAgeMs = 604'800'000;
  static constexpr int kMaxPages = 4;
  // Pages that held only messages meant for other devices do not count towards kMaxPages (a new
  // device meets the whole history before it); this bounds one sync all the same.
  static constexpr int kMaxPagesRead = 100;
  // A packet dated further ahead than this cannot be explained by a clock set back.
  static constexpr int64_t kMaxFutureMs = 366LL * 86'400'000;
  static constexpr int kPageSize = 100;
  static constexpr size_t kMaxQueuedPackets = 512;
  static constexpr const char* kInboxFullText =
      "Distribution inbox full; cursor retained for recovery";

  DistributionInboxSync(std::shared_ptr<MessageCacheService> cache,
                        std::shared_ptr<MessageService> messages,
                        std::shared_ptr<StorageService> storage,
                        std::shared_ptr<Clock> clock = Clock::system());
  virtual ~DistributionInboxSync();
  DistributionInboxSync(const DistributionInboxSync&) = delete;
  DistributionInboxSync& operator=(const DistributionInboxSync&) = delete;

  // Replays the chat's queue, then reads up to four pages of new messages. A StateError when the
  // chat's queue is full; a failure to receive one message is logged and kept for the next sync.
  // A call for a chat whose sync is running returns at once.
  virtual Task<void> sync(std::string chatId, std::string userId);

  bool isSyncing(const std::string& chatId) const { return m_inProgress.count(chatId) > 0; }

 private:
  Task<void> run(std::string chatId, std::string userId, size_t& skipped);
  Task<void> replay(std::string chatId, std::string userId);
  // Drops a queued packet that can never be received here, with one log line.
  Task<void> dropQueued(std::string chatId, std::string messageId, std::string why);
  // Queues the messages that are no processed distributions and moves the cursor to the last
  // one, as one storage transaction.
  Task<void> queueAndAdvance(std::vector<Message> messages, std::string chatId);
  // Receives queued messages in their order: a run of messages between sender-key deliveries is
  // read as one batch, each delivery on its own. Never fails.
  Task<void> receiveAll(std::vector<Message> messages, std::string chatId, std::string userId);
  // Never fails: a delivery that is not applied is logged and stays queued.
  Task<void> tryReceiveDistribution(Message message, std::string chatId);
  // Never fails; the packets of the messages read are removed in the commit that stores their
  // texts, the others stay queued.
  Task<void> tryReceiveBatch(std::vector<Message> messages, std::string chatId,
                             std::string userId);
  Task<void> removeReceived(std::string chatId, std::vector<std::string> messageIds,
                            std::vector<CachedMessage> results);
  // Called as a receipt begins, after the message was queued; a crash test stops the process
  // here to show that the queue, not the receipt, carries the message across the crash.
  virtual void receiving(const Message& /*message*/, const std::string& /*chatId*/) {}
  bool signedOut(const std::string& userId) const;

  std::shared_ptr<MessageCacheService> m_cache;
  std::shared_ptr<MessageService> m_messages;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<Clock> m_clock;
  std::set<std::string> m_inProgress;
};

}  // namespace varnel
