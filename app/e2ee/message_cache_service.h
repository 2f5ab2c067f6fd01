#pragma once
// The plaintext of every message, kept in the secure store: the ratchets consume a message's key
// when it is opened, and a message sent from this device carries no envelope for it, so the text
// exists only here once it was read or sent. Every reader of a message's text asks getOrDecrypt,
// which answers from the cache or opens the message once (also for callers that ask at the same
// time) and stores the text in the same storage transaction that advances the ratchet. The cache
// also marks applied sender-key distributions and drops old plaintext by the retention period.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/async/task.h"
#include "core/async/worker_pool.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "models/message.h"

class QThreadPool;

namespace varnel {

class ChatService;
class E2eeService;
class StorageService;

// The outcome of one lookup.
struct CachedMessage {
  std::string text;      // empty for a failure
  std::string senderId;  // the sender's user id, from the message
  // The message time in microseconds since the Unix epoch (an instant, shown in local time): the
  // message's "created_at", or the time of the lookup when that does not parse.
  int64_t ts = 0;
  bool isOwn = false;
  MessageDecryptStatus status = MessageDecryptStatus::ok;
  // A failure that no later try can mend (E2eeService::failedForGood); never cached either.
  bool failedForGood = false;
  // The decryption was cut short by a logout or an account change (status failed): nothing is
  // known about the message yet, so it is neither shown nor remembered as unreadable.
  bool cancelled = false;
  // The message was sent before this device joined its account (a failure): nothing in it was
  // ever meant for this device, so it never opens here and no key for it is to come.
  bool predatesDevice = false;

  bool operator==(const CachedMessage&) const = default;
};

// One message handed to getOrDecryptBatch, with the chat it was read in.
struct IncomingMessage {
  Message message;
  std::string chatId;
  bool isGroup = false;
};

class MessageCacheService {
 public:
  // A prune runs at most once within this time (one hour); exactly one hour is not yet due.
  static constexpr int64_t kPruneIntervalMicros = 3'600'000'000;
  static constexpr int64_t kDayMicros = 86'400'000'000;

  // The member user ids of a group chat (by chat id). It fails when the group cannot be read;
  // an empty list means nobody is a member.
  using GroupMembersLookup = std::function<Task<std::vector<std::string>>(std::string groupId)>;

  // groupMembers decides who may hand out a sender key for a group; without one no distribution
  // is accepted. The clock decides every age (message times, the prune's due test).
  MessageCacheService(std::shared_ptr<StorageService> storage, std::shared_ptr<E2eeService> e2ee,
                      GroupMembersLookup groupMembers = {},
                      std::shared_ptr<Clock> clock = Clock::system());
  ~MessageCacheService();
  MessageCacheService(const MessageCacheService&) = delete;
  MessageCacheService& operator=(const MessageCacheService&) = delete;

  // The members of a group as the server lists them: fails unless the chat reads as a group.
  static GroupMembersLookup membersFromChatService(std::shared_ptr<ChatService> chats);

  // The text of a message: from the cache, else verified and decrypted once (concurrent calls
  // for one message id share that decryption). Failures come back as a status with an empty
  // text and are not cached; only a failure to read the cache itself is raised.
  Task<CachedMessage> getOrDecrypt(Message message, std::string chatId, bool isGroup,
                                   std::string currentUserId);
  // The cached text of a message, without decrypting anything: none when there is none.
  Task<std::optional<CachedMessage>> cachedText(std::string chatId, std::string messageId);
  // What getOrDecrypt gives for each message, in this order, for messages that arrived
  // together: their signatures and device trust are checked side by side on worker threads,
  // while decryption goes in order through one crypto transaction, so that the texts and every
  // session they advanced are stored once, in one commit. beforeCommit, when given, gets every
  // result and runs inside that transaction (in one of its own when nothing needed decrypting):
  // what it writes is stored with the texts or not at all. Its failure undoes the batch's
  // decryptions and is raised; only that and a failure to read the cache are raised. A batch
  // that a start of the encryption service cancelled is read again once that start is done;
  // one that stays cancelled comes back marked so.
  using ResultsStep = std::function<Task<void>(const std::vector<CachedMessage>&)>;
  Task<std::vector<CachedMessage>> getOrDecryptBatch(std::vector<IncomingMessage> messages,
                                                     std::string currentUserId,
                                                     ResultsStep beforeCommit = {});
  // The plaintext of a message this device sent, once the server confirmed it; runs in the
  // caller's storage transaction when there is one.
  Task<void> putOwnMessage(std::string chatId, std::string messageId, std::string text,
                           std::string senderId, int64_t tsMicros);
  // Applies a sender-key distribution once, in one crypto transaction, and removes its queued
  // inbound packet. A refused or failed distribution raises, is not marked, and stays queued.
  Task<void> processDistribution(Message message, std::string chatId);
  Task<bool> isDistributionProcessed(std::string chatId, std::string messageId);
  // Whether the message can hold nothing for this device: a direct message without an envelope
  // for it (sent before it existed), or a sender-key delivery addressed to another device. Read
  // from the packet alone, without a signature check; false whenever the packet does not say.
  Task<bool> meantForOtherDevices(Message message);
  Task<void> markDistributionProcessed(std::string chatId, std::string messageId);
  // Deletes the plaintext records older than maxAgeMicros and returns their number; -1 when the
  // last prune is less than an hour ago. Records dated in the future stay.
  Task<int64_t> pruneOlderThan(int64_t maxAgeMicros);
  Task<void> clearChat(std::string chatId);
  // Deletes every record of the signed-in user (markers included); returns their number.
  Task<int64_t> clearAllHistory();

  const std::shared_ptr<StorageService>& storage() const { return m_storage; }
  const std::shared_ptr<E2eeService>& e2ee() const { return m_e2ee; }
  // How many threads at most check the signatures of a batch beside the event loop.
  int checkerThreads() const;
  // How many times records were removed (a prune that removed any, a cleared chat, all history
  // cleared): what was read from the cache before may be gone since when this changed.
  uint64_t removals() const { return m_removals; }
  // Whether a decryption of this message id is under way.
  bool isInFlight(const std::string& messageId) const { return m_inFlight.count(messageId) > 0; }

 private:
  Task<std::optional<CachedMessage>> readCache(std::string chatId, std::string messageId);
  Task<void> writeCache(std::string chatId, std::string messageId, CachedMessage cached);
  Task<std::vector<CachedMessage>> decryptBatchOnce(
      std::shared_ptr<const std::vector<IncomingMessage>> shared, std::string currentUserId,
      ResultsStep beforeCommit);
  // Whether a cancelled read may run again: the encryption service runs, or is starting, for
  // the account the read was for. Waits for that start; begins none.
  Task<bool> readyToReadAgain(const std::string& currentUserId);
  Task<CachedMessage> decryptAndCache(Message message, std::string chatId, bool isGroup,
                                      std::string currentUserId);
  // What a check made ahead found: its refusal, or none, and the ciphertext it decoded.
  struct CheckOutcome {
    std::exception_ptr refusal;
    std::optional<Bytes> wire;
  };
  // The signature and trust check of a batch's message, run ahead on a worker thread against
  // the trust record read before the batch began.
  struct PreCheck {
    std::optional<std::string> stored;  // the trust record's text the check ran against
    async::PoolBatch<CheckOutcome>* checks = nullptr;  // null: no check was started
    size_t item = 0;  // this message's check in checks
  };
  struct Checks {
    std::vector<PreCheck> pre;  // one per message handed to startChecks
    std::unique_ptr<async::PoolBatch<CheckOutcome>> running;
  };
  // pre: the check made ahead, or null to check here. The arguments must outlive the task.
  Task<CachedMessage> decryptBody(const Message& message, const std::string& chatId,
                                  bool isGroup, const std::string& currentUserId, int64_t ts,
                                  bool isOwn, PreCheck* pre = nullptr);
  // The check's decoded ciphertext, when it made one that still holds.
  Task<std::optional<Bytes>> verifyChecked(const Message& message, const std::string& chatId,
                                           bool isGroup, PreCheck& pre);
  // The result of a failed decryption, logged as its kind of failure asks.
  static CachedMessage failedResult(const Message& message, int64_t ts, bool isOwn,
                                    const std::exception_ptr& failure);
  // Of failures that wait for a key (a group's sender key, an own message's copy), those of
  // messages sent before this device joined its account: such a key never comes. Asks for the
  // join time at most once per call, and only when a failure needs it.
  Task<void> notePredating(std::vector<CachedMessage*> results,
                           std::vector<const Message*> messages);
  // When the server registered this device for its account; none while that is not known.
  Task<std::optional<int64_t>> deviceJoinedAt();
  // Starts the checks of the messages at the given indices on the worker threads.
  Task<Checks> startChecks(std::shared_ptr<const std::vector<IncomingMessage>> messages,
                           const std::vector<size_t>& indices);
  Task<void> processDistributionBody(Message message, std::string chatId);
  Task<void> requireGroupMember(std::string groupId, std::string senderId);

  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<E2eeService> m_e2ee;
  GroupMembersLookup m_groupMembers;
  std::shared_ptr<Clock> m_clock;
  // The decryption under way per message id; an entry lives only while it runs.
  std::map<std::string, async::SharedTask<CachedMessage>> m_inFlight;
  // The worker threads of the batches' signature checks.
  std::unique_ptr<QThreadPool> m_checkers;
  uint64_t m_removals = 0;
  // The join time of each device id of this installation, once the server named it.
  std::map<std::string, int64_t> m_joinedAt;
  // When the own devices were last listed afresh for want of this device's join time.
  std::optional<int64_t> m_joinListingAt;
};

}  // namespace varnel
