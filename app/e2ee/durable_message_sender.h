#pragma once
// Sends every outgoing message through an outbox entry in the secure store, so that a crash, a
// restart or a lost connection never loses a message, never encrypts the same plaintext twice
// and never wastes a ratchet step. An entry moves from intent (the plaintext, stored before any
// crypto or network work) to prepared (the signed packet, stored in the transaction that
// advances the ratchets) to receipt (the server's record, once its echo was checked and
// verified). A prepared packet whose post failed is posted again later, unchanged.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/serial_queue.h"
#include "core/async/task.h"
#include "core/clock.h"
#include "core/json.h"
#include "models/message.h"
#include "server/api_result.h"

namespace varnel {

class DeviceIdentityService;
class E2eeService;
class MessageCacheService;
class MessageService;
class Signer;
class StorageService;

class DurableMessageSender {
 public:
  static constexpr int kMaxPosts = 3;
  static constexpr size_t kMaxReceipts = 100;
  // How far back a packet whose earlier post may have been stored is looked for, when its entry
  // does not name the message it was chained to.
  static constexpr int kStoredCopyLookback = 50;
  // Member of a prepared entry: the id of the message its packet is chained to ("" for the
  // chat's first message), where a copy stored by a post whose answer was lost must follow.
  static constexpr const char* kPrevMessageIdMember = "prevMessageId";
  // The cursor before a chat's first message.
  static constexpr const char* kChatStartCursor = "00000000-0000-0000-0000-000000000000";
  static constexpr const char* kChainBrokenCode = "HASH_CHAIN_BROKEN";
  static constexpr const char* kGroupNonce = "group_message";
  // Member of a prepared entry that the server refused for good: {"statusCode", "message",
  // "code" (when the server named one), "at" (microseconds)}. Such an entry is shown as failed
  // and no longer posted by retries; sending it again by its id posts it once more.
  static constexpr const char* kRefusedMember = "refused";

  // Encrypts the message and returns the packet's JSON object; called only inside a crypto
  // transaction.
  using PacketBuilder = std::function<Task<OrderedJson>()>;

  DurableMessageSender(std::shared_ptr<E2eeService> e2ee, std::shared_ptr<StorageService> storage,
                       std::shared_ptr<MessageService> messages,
                       std::shared_ptr<MessageCacheService> cache, std::shared_ptr<Signer> signer,
                       std::shared_ptr<DeviceIdentityService> deviceIdentity,
                       std::shared_ptr<Clock> clock = Clock::system());
  virtual ~DurableMessageSender();
  DurableMessageSender(const DurableMessageSender&) = delete;
  DurableMessageSender& operator=(const DurableMessageSender&) = delete;

  // Records the intent before anything else happens to the message; idempotent for the same id
  // and content. `alongside` (if any) runs in the same storage transaction as the new intent's
  // write, so that what it stores (the composer's draft, say) and the intent land together or
  // not at all.
  Task<void> saveIntent(std::string chatId, std::string id, std::string plaintext,
                        std::string senderId, std::function<Task<void>()> alongside = {});
  // Prepares (once) and posts the message of `id`; older prepared packets go first. A server
  // or network failure comes back as the ApiError; misuse and outbox mismatches throw StateError.
  Task<ApiResult<Message>> send(std::string chatId, PacketBuilder builder, std::string id,
                                std::string senderId,
                                std::optional<std::string> plaintext = std::nullopt);
  // Posts every prepared packet again (those refused for good excepted); a call while one runs
  // joins it.
  Task<void> retryPending();

  // The form of an outbox entry, decided by the members present.
  enum class EntryForm { intent, prepared, receipt };
  static EntryForm formOf(const OrderedJson& entry);
  // A prepared entry that the server refused for good.
  static bool isRefused(const OrderedJson& entry);
  // A refusal that posting the same packet again cannot change: a 4xx other than the chain
  // error, an expired login (401), a timeout (408) or a rate limit (429).
  static bool isFinalRefusal(const ApiError& error);

  bool isRetryRunning() const { return m_retryInFlight.has_value(); }

  // The stored entries of the chat that hold no receipt yet, oldest first. Runs beside the
  // queued operations, so that a poll never waits for a send; receipts are known from the index
  // and not read.
  Task<std::vector<OrderedJson>> unsentEntries(std::string chatId);

 protected:
  // The server calls; a test answers or interrupts them.
  virtual Task<ApiResult<Message>> postPacket(OrderedJson packet);
  virtual Task<ApiResult<std::vector<Message>>> newestMessages(std::string chatId, int limit);

 private:
  // The chat's head: the leaf hash of its newest message and that message's id (both empty for
  // an empty chat).
  struct ChainLink {
    std::string hash;
    std::string messageId;
  };
  Task<void> saveIntentBody(std::string chatId, std::string id, std::string plaintext,
                            std::string senderId, std::function<Task<void>()> alongside);
  Task<ApiResult<Message>> sendBody(std::string chatId, PacketBuilder builder, std::string id,
                                    std::string senderId, std::optional<std::string> plaintext);
  Task<OrderedJson> prepare(std::string chatId, PacketBuilder builder, std::string id,
                            std::string senderId, std::optional<std::string> plaintext,
                            std::optional<int64_t> createdAt, ChainLink chainHead,
                            std::string deviceId);
  Task<void> retryPendingBody();
  // Posts the prepared entries of the outbox, oldest first. The first failure that a later try
  // may cure ends the walk and is returned; a final refusal marks its entry and the walk goes on.
  Task<std::optional<ApiError>> dispatchPrepared();
  Task<ApiResult<Message>> dispatch(OrderedJson entry);
  // The echo check, the verification and the finish step of one receipt.
  Task<ApiResult<Message>> acceptReceipt(OrderedJson entry, OrderedJson packet, Message receipt);
  // Returns the ids of the receipts it pruned.
  Task<std::vector<std::string>> finish(OrderedJson entry, Message receipt);

  // What the sender needs to know of an outbox entry without reading it: a send reads only the
  // entries it posts, however many receipts the outbox keeps.
  struct IndexedEntry {
    std::string id;
    int64_t createdAt = 0;
    EntryForm form = EntryForm::intent;
    bool refused = false;
    std::string chatId;
    std::string receiptMessageId;  // of a receipt: the message and chat it confirms
    std::string receiptChatId;
  };
  static std::optional<IndexedEntry> indexed(const OrderedJson& entry);
  void noteEntry(const OrderedJson& entry);
  // Brings the index in step with the stored keys: entries this sender did not write itself
  // (from before, or from another service) are read once, vanished ones dropped. Returns the
  // stored keys in the order the store lists them.
  Task<std::vector<std::string>> syncIndex();
  // Whether the receipt's message id already names another message of its chat: a cached text
  // other than this entry's, or another entry's receipt.
  Task<bool> receiptIdTaken(OrderedJson entry, Message receipt);
  Task<ChainLink> chainLink(std::string chatId);
  // The server's record of this packet, when an earlier post of it was stored although its
  // answer never arrived.
  Task<std::optional<Message>> storedCopy(std::string chatId, OrderedJson packet,
                                          OrderedJson entry);
  void sign(OrderedJson& packet, const std::string& senderId) const;
  void requireAccount(const std::string& senderId, const char* failure) const;
  Task<void> markRefused(OrderedJson entry, ApiError error);

  std::shared_ptr<E2eeService> m_e2ee;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<MessageService> m_messages;
  std::shared_ptr<MessageCacheService> m_cache;
  std::shared_ptr<Signer> m_signer;
  std::shared_ptr<DeviceIdentityService> m_deviceIdentity;
  std::shared_ptr<Clock> m_clock;
  // Every public operation runs here, one at a time, in call order.
  async::SerialQueue m_queue;
  std::optional<async::SharedTask<void>> m_retryInFlight;
  uint64_t m_retryTicket = 0;
  // By storage key, so the entries of another signed-in user never mix in.
  std::map<std::string, IndexedEntry> m_index;
  // Counts this sender's own changes of the index: a refresh that one overtook starts over.
  uint64_t m_indexChanges = 0;
};

}  // namespace varnel
