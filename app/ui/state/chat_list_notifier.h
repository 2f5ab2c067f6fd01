#pragma once
// The chat list as the screens show it: one entry per chat with the preview of its newest
// message, a time label and an unread flag, sorted for display. Every refresh is also the app's
// heartbeat for background messaging work: it prunes the message cache by the retention policy,
// restores the stored sessions, and starts (without waiting for them) the outbox retry, the
// distribution inbox of every direct chat and the sender-key rotation check of every group.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/clock.h"
#include "e2ee/message_cache_service.h"
#include "models/chat_data.h"
#include "models/message.h"
#include "ui/provider_container.h"

namespace varnel {
class ChatService;
class E2eeService;
class MessageCacheService;
class MessageService;
class StorageService;
}  // namespace varnel

namespace varnel::ui {

// What an entry's preview shows; the chat list screen has a text for each.
enum class ChatPreviewKind {
  historyUnavailable,  // no key on this device for this older message
  plain,               // previewText unchanged, or nothing
  own,                 // the newest message is this user's own
  placeholder,         // a placeholder message
  keyNotYetReceived,   // the group's sender key has not arrived yet
  sentBeforeDevice,    // sent before this device existed: no key will ever come
  decryptionFailed
};

// One chat of the list. Immutable: the local updates make changed copies.
class ChatListEntry {
 public:
  struct Fields {
    std::string chatId;
    bool isGroup = false;
    std::string name;
    std::string displayName;
    std::string defaultDisplayName;
    std::optional<std::string> previewText;
    ChatPreviewKind previewKind = ChatPreviewKind::plain;
    std::optional<std::string> timeLabel;
    // Microseconds since the Unix epoch.
    std::optional<int64_t> lastMessageAt;
    bool hasUnread = false;
    bool operator==(const Fields&) const = default;
  };

  ChatListEntry() = default;
  explicit ChatListEntry(Fields fields) : m_f(std::move(fields)) {}

  const std::string& chatId() const { return m_f.chatId; }
  bool isGroup() const { return m_f.isGroup; }
  const std::string& name() const { return m_f.name; }
  const std::string& displayName() const { return m_f.displayName; }
  const std::string& defaultDisplayName() const { return m_f.defaultDisplayName; }
  const std::optional<std::string>& previewText() const { return m_f.previewText; }
  ChatPreviewKind previewKind() const { return m_f.previewKind; }
  const std::optional<std::string>& timeLabel() const { return m_f.timeLabel; }
  const std::optional<int64_t>& lastMessageAt() const { return m_f.lastMessageAt; }
  bool hasUnread() const { return m_f.hasUnread; }
  const Fields& fields() const { return m_f; }

  // The same entry with another unread flag or display name; every other field carries over.
  ChatListEntry withUnread(bool hasUnread) const;
  ChatListEntry withDisplayName(std::string displayName) const;

  bool operator==(const ChatListEntry&) const = default;

 private:
  Fields m_f;
};

struct ChatListState {
  // A first load of an empty list is running.
  bool isLoading = false;
  // In display order.
  std::vector<ChatListEntry> chats;
  // The message of a failed load, only when there was nothing to show.
  std::optional<std::string> error;

  // isLoading and chats are taken over when not given; the error is always replaced (none
  // when not given).
  struct Changes {
    std::optional<bool> isLoading;
    std::optional<std::vector<ChatListEntry>> chats;
    std::optional<std::string> error;
  };
  ChatListState copyWith(Changes changes) const;

  bool operator==(const ChatListState&) const = default;
};

class ChatListNotifier : public StateNotifier<ChatListState>,
                         public std::enable_shared_from_this<ChatListNotifier> {
 public:
  // A preview that could not be read is opened again before this time only when what it
  // depends on changed.
  static constexpr int64_t kUnreadableRetryMicros = 60'000'000;

  // The container gives the security policy, the account state, the outbox, the distribution
  // inbox and the group key distribution, read each time they are needed. The clock is the
  // present moment of the time labels.
  ChatListNotifier(std::shared_ptr<ChatService> chats, std::shared_ptr<MessageService> messages,
                   std::shared_ptr<E2eeService> e2ee, std::shared_ptr<StorageService> storage,
                   std::shared_ptr<MessageCacheService> cache, ProviderContainer& container,
                   std::shared_ptr<Clock> clock = Clock::system());
  ~ChatListNotifier() override;

  // Completes when the list is published; the background jobs it starts may still run. Loads
  // may overlap; each publishes its list when done, so the last to finish wins. A failure that
  // is thrown (storage, session restore) reaches the caller and leaves the state as it was.
  // The loads belong to the holder, not to whoever asked: the container's disposal of the
  // holder ends them where they wait, without publishing, and their callers see them end.
  Task<void> loadChats();
  // A load that nobody awaits (the screens' refreshes): its failure is logged.
  void refresh();
  // Forgets the list of the account that ended (logout, another account): the state goes back
  // to its initial value and loads that began before never publish.
  void clearForAccountChange();
  // Local only: nothing goes to the server and the list keeps its order.
  void markChatReadLocal(const std::string& chatId);
  // An empty name shows the chat's default display name.
  void updateChatNameLocal(const std::string& chatId, const std::string& newName);

  // "HH:MM" when the time falls on today's local calendar day, else "DD.MM.".
  std::string formatTime(int64_t timeMicros) const;
  static std::string formatTimeAt(int64_t timeMicros, int64_t nowMicros);
  // The display order: unread first, then newest first, entries without a time last.
  static void sortForDisplay(std::vector<ChatListEntry>& entries);
  // The kind a cache lookup's status gives (ok: own or plain by the sender).
  static ChatPreviewKind previewKindFor(MessageDecryptStatus status, bool isOwn);
  // The sorted member ids joined by ",".
  static std::string rosterText(std::vector<std::string> participantIds);

 private:
  void onDispose() override;
  // One load, as loadChats describes it, without its owner.
  Task<void> load();
  // Runs a load in this holder and settles outcome with its end, also when it is torn down.
  Task<void> settleLoad(async::Completer<void> outcome);

  // A newest message that could not be read, and what its reading depended on then.
  struct UnreadablePreview {
    std::string messageId;
    CachedMessage result;
    int64_t triedAt = 0;
    size_t dependsOn = 0;
  };
  // What reading the message depends on besides the message: the encryption service's run,
  // the sender device's trust record and the key that opens it (the group's sender keys, or
  // the session with the sender device). Any change in them may make it readable.
  Task<size_t> readingDependsOn(const Message& message, const std::string& chatId, bool isGroup);
  // The remembered failure for the chat's newest message while it still holds, else none.
  Task<std::optional<CachedMessage>> stillUnreadable(const Message& newest,
                                                     const std::string& chatId, bool isGroup);
  // Remembers the failures of a refresh's reads and forgets what became readable.
  Task<void> noteReads(const std::vector<IncomingMessage>& read,
                       const std::vector<CachedMessage>& results);
  // The previews the refresh needs, from the cache or decrypted, by chat.
  Task<std::vector<std::optional<CachedMessage>>> readPreviews(
      const std::vector<ChatData>& chats, const std::vector<std::optional<Message>>& newest,
      const std::optional<std::string>& userId);
  // The chat's newest message meant for display, or none.
  Task<std::optional<Message>> newestOf(ChatData chat);
  // Whether the preview of that message needs its text from the message cache.
  static bool previewNeedsText(const Message& newest, const std::optional<std::string>& userId);
  // cached: the cache's answer for newest when previewNeedsText said so.
  Task<ChatListEntry> buildEntry(ChatData chat, std::optional<std::string> userId,
                                 std::optional<Message> newest,
                                 std::optional<CachedMessage> cached);
  // A direct chat that holds nothing to read, only sender-key deliveries of a group, and that
  // was never opened here: made by the key distribution, not by anyone who wants to talk.
  Task<bool> holdsOnlyKeyDeliveries(ChatData chat);
  void startBackgroundJobs(const std::vector<ChatData>& chats,
                           const std::optional<std::string>& userId);
  void publish(ChatListState next);
  void replaceEntries(
      const std::string& chatId,
      const std::function<std::optional<ChatListEntry>(const ChatListEntry&)>& change);

  std::shared_ptr<ChatService> m_chats;
  std::shared_ptr<MessageService> m_messages;
  std::shared_ptr<E2eeService> m_e2ee;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<MessageCacheService> m_cache;
  ProviderContainer& m_container;
  std::shared_ptr<Clock> m_clock;
  uint64_t m_accountGeneration = 0;
  // By chat id; without them every refresh would open each unreadable newest message again.
  std::map<std::string, UnreadablePreview> m_unreadable;
  // The loads running; last, so they go first.
  async::TaskScope m_loads;
};

}  // namespace varnel::ui
