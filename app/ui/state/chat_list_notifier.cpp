// The chat list state holder: the refresh with its background jobs, the entries with their
// previews, time labels and unread flags, and the local updates from the chat view.
#include "ui/state/chat_list_notifier.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "core/async/async.h"
#include "core/floor_div.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "crypto/sender_keys.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/message_cache_service.h"
#include "server/chat_service.h"
#include "server/message_service.h"
#include "storage/error_text.h"
#include "storage/storage_service.h"
#include "ui/providers.h"

namespace varnel::ui {

namespace {

constexpr const char* kPlaceholderPrefix = "placeholder_";

LogService& logger() { return LogService::instance(); }

std::tm localCalendar(int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(floorDiv(micros, int64_t{1'000'000}));
  std::tm out{};
  localtime_r(&seconds, &out);
  return out;
}

std::string twoDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// A provider's value, or the failure of creating it, so that a job can report that failure
// where it would have used the service.
template <typename T, typename P>
std::pair<std::shared_ptr<T>, std::exception_ptr> readService(ProviderContainer& container,
                                                              const P& provider) {
  try {
    return {container.read(provider), nullptr};
  } catch (...) {
    return {nullptr, std::current_exception()};
  }
}

// The jobs own what they use: they may outlive the load, and the holder, that started them.

Task<void> retryOutbox(std::shared_ptr<DurableMessageSender> sender, std::exception_ptr missing) {
  try {
    if (missing) std::rethrow_exception(missing);
    co_await sender->retryPending();
  } catch (...) {
    logger().w("[Outbox] Retry deferred: " + errorTextForm(std::current_exception()));
  }
}

Task<void> checkDistributionMessages(std::vector<ChatData> chats, std::string userId,
                                     std::shared_ptr<DistributionInboxSync> inbox,
                                     std::exception_ptr missing) {
  for (const ChatData& chat : chats) {
    if (chat.type != ChatType::direct) continue;
    try {
      if (missing) std::rethrow_exception(missing);
      co_await inbox->sync(chat.id, userId);
    } catch (...) {
      logger().w("[ChatList] Distribution inbox deferred: " +
                 errorTextForm(std::current_exception()));
    }
  }
}

Task<void> checkGroupMembershipRotation(std::vector<ChatData> chats,
                                        std::shared_ptr<E2eeService> e2ee,
                                        std::shared_ptr<StorageService> storage,
                                        std::shared_ptr<GroupKeyDistributionService> keys,
                                        std::exception_ptr missing) {
  for (const ChatData& group : chats) {
    if (group.type != ChatType::group) continue;
    // Without an own sender key this device has not sent in the group: nobody holds a key of
    // ours that a new member could lack or a removed one could keep.
    const std::optional<IdentityKeyPair>& identity = e2ee->identity();
    if (!identity) continue;
    if (!e2ee->senderKeyStore().getOwnSenderKey(group.id, identity->publicKey)) continue;
    try {
      const std::string roster = ChatListNotifier::rosterText(group.participantIds);
      const std::optional<std::string> stored =
          co_await storage->loadGroupMemberFingerprint(group.id);
      if (stored == roster) continue;
      if (stored) {
        if (missing) std::rethrow_exception(missing);
        co_await keys->rotateAndRedistribute(group.id);
      }
      co_await storage->saveGroupMemberFingerprint(group.id, roster);
    } catch (...) {
      logger().w("[ChatList] Rotation-Check für Gruppe " + group.id +
                 " fehlgeschlagen: " + errorTextForm(std::current_exception()));
    }
  }
}

}  // namespace

// --- Records

ChatListEntry ChatListEntry::withUnread(bool hasUnread) const {
  Fields f = m_f;
  f.hasUnread = hasUnread;
  return ChatListEntry(std::move(f));
}

ChatListEntry ChatListEntry::withDisplayName(std::string displayName) const {
  Fields f = m_f;
  f.displayName = std::move(displayName);
  return ChatListEntry(std::move(f));
}

ChatListState ChatListState::copyWith(Changes changes) const {
  ChatListState next;
  next.isLoading = changes.isLoading.value_or(isLoading);
  next.chats = changes.chats ? std::move(*changes.chats) : chats;
  next.error = std::move(changes.error);
  return next;
}

// --- The holder

ChatListNotifier::ChatListNotifier(std::shared_ptr<ChatService> chats,
                                   std::shared_ptr<MessageService> messages,
                                   std::shared_ptr<E2eeService> e2ee,
                                   std::shared_ptr<StorageService> storage,
                                   std::shared_ptr<MessageCacheService> cache,
                                   ProviderContainer& container, std::shared_ptr<Clock> clock)
    : StateNotifier<ChatListState>(ChatListState{}),
      m_chats(std::move(chats)),
      m_messages(std::move(messages)),
      m_e2ee(std::move(e2ee)),
      m_storage(std::move(storage)),
      m_cache(std::move(cache)),
      m_container(container),
      m_clock(clock ? std::move(clock) : Clock::system()) {}

ChatListNotifier::~ChatListNotifier() = default;

void ChatListNotifier::clearForAccountChange() {
  ++m_accountGeneration;
  m_unreadable.clear();
  setState(ChatListState{});
}

void ChatListNotifier::onDispose() {
  // A load waiting on a reply that never comes would otherwise keep this holder, and every
  // service it holds, for as long as the process runs.
  m_loads.cancelAll();
}

Task<void> ChatListNotifier::loadChats() {
  async::Completer<void> outcome;
  m_loads.add(settleLoad(outcome));
  return outcome.task();
}

void ChatListNotifier::refresh() {
  // Nothing outside waits for it, so a teardown leaves no awaiter to resume.
  auto run = [](ChatListNotifier* self) -> Task<void> {
    try {
      co_await self->load();
    } catch (const std::exception& e) {
      logger().w(std::string("[ChatList] Laden fehlgeschlagen: ") + e.what());
    }
  };
  m_loads.add(run(this));
}

Task<void> ChatListNotifier::settleLoad(async::Completer<void> outcome) {
  // Torn down where it waits, the load ends like one that finds its holder discarded: it
  // publishes nothing and fails nobody.
  struct Settle {
    async::Completer<void> outcome;
    ~Settle() { outcome.complete(); }
  } settle{outcome};
  try {
    co_await load();
  } catch (...) {
    outcome.fail(std::current_exception());
  }
}

Task<void> ChatListNotifier::load() {
  // A load the container's disposal overtakes while it runs still ends inside a live holder.
  const std::shared_ptr<ChatListNotifier> keepAlive = weak_from_this().lock();

  const bool wasEmpty = state().chats.empty();
  if (wasEmpty) setState(state().copyWith({.isLoading = true}));
  // A load of an account that has ended meanwhile publishes nothing, not even its failure.
  const uint64_t generation = m_accountGeneration;

  const int64_t retentionDays = m_container.read(securityPolicyProvider).local_retention_days;
  if (retentionDays > 0) {
    (void)co_await m_cache->pruneOlderThan(retentionDays * MessageCacheService::kDayMicros);
  }

  std::optional<ApiResult<std::vector<ChatData>>> listed;
  std::string failure;
  try {
    listed.emplace(co_await m_chats->listChats());
    if (const ApiError* error = listed->error()) failure = error->message;
  } catch (...) {
    // An answer that does not read as a chat list is a failed request like any other.
    failure = errorTextForm(std::current_exception());
  }
  if (generation != m_accountGeneration) co_return;
  if (!listed || !listed->isOk()) {
    setState(state().copyWith(
        {.isLoading = false, .error = wasEmpty ? std::optional(failure) : std::nullopt}));
    co_return;
  }
  const std::vector<ChatData>& chats = listed->ok()->data;

  // A holder the container discarded meanwhile stops here: its container may be gone.
  if (!mounted()) co_return;
  const std::optional<std::string> userId = m_container.read(authProvider).userId;
  co_await m_e2ee->restoreSessions();

  std::vector<Task<std::optional<Message>>> fetching;
  fetching.reserve(chats.size());
  for (const ChatData& chat : chats) fetching.push_back(newestOf(chat));
  const std::vector<std::optional<Message>> newest = co_await async::whenAll(std::move(fetching));
  const std::vector<std::optional<CachedMessage>> cached =
      co_await readPreviews(chats, newest, userId);
  std::vector<Task<ChatListEntry>> building;
  building.reserve(chats.size());
  for (size_t i = 0; i < chats.size(); ++i) {
    building.push_back(buildEntry(chats[i], userId, newest[i], cached[i]));
  }
  std::vector<ChatListEntry> built = co_await async::whenAll(std::move(building));
  std::vector<ChatListEntry> entries;
  entries.reserve(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    if (!built[i].lastMessageAt() && co_await holdsOnlyKeyDeliveries(chats[i])) continue;
    entries.push_back(std::move(built[i]));
  }
  sortForDisplay(entries);

  if (!mounted() || generation != m_accountGeneration) co_return;
  publish(state().copyWith({.isLoading = false, .chats = std::move(entries)}));
  startBackgroundJobs(chats, userId);
}

void ChatListNotifier::startBackgroundJobs(const std::vector<ChatData>& chats,
                                           const std::optional<std::string>& userId) {
  // Started in this order and never awaited: each reports its own failures, so none of them
  // can fail the load, and their services keep a second caller from running twice.
  {
    auto [sender, missing] =
        readService<DurableMessageSender>(m_container, durableMessageSenderProvider);
    (void)retryOutbox(std::move(sender), std::move(missing));
  }
  if (userId) {
    auto [inbox, missing] =
        readService<DistributionInboxSync>(m_container, distributionInboxSyncProvider);
    (void)checkDistributionMessages(chats, *userId, std::move(inbox), std::move(missing));
  }
  {
    auto [keys, missing] =
        readService<GroupKeyDistributionService>(m_container, groupKeyDistributionServiceProvider);
    (void)checkGroupMembershipRotation(chats, m_e2ee, m_storage, std::move(keys),
                                       std::move(missing));
  }
}

Task<std::vector<std::optional<CachedMessage>>> ChatListNotifier::readPreviews(
    const std::vector<ChatData>& chats, const std::vector<std::optional<Message>>& newest,
    const std::optional<std::string>& userId) {
  const uint64_t generation = m_accountGeneration;
  std::vector<std::optional<CachedMessage>> cached(chats.size());
  // The previews that need decrypting are read as one batch, which commits once.
  std::vector<IncomingMessage> toRead;
  std::vector<size_t> readFor;
  for (size_t i = 0; i < chats.size(); ++i) {
    if (!newest[i] || !previewNeedsText(*newest[i], userId)) continue;
    const bool isGroup = chats[i].type == ChatType::group;
    cached[i] = co_await stillUnreadable(*newest[i], chats[i].id, isGroup);
    if (cached[i]) continue;
    toRead.push_back({*newest[i], chats[i].id, isGroup});
    readFor.push_back(i);
  }
  // Chats that left the list take what was remembered for them along.
  std::erase_if(m_unreadable, [&chats](const auto& remembered) {
    return std::none_of(chats.begin(), chats.end(),
                        [&remembered](const ChatData& c) { return c.id == remembered.first; });
  });
  if (toRead.empty()) co_return cached;
  const std::vector<CachedMessage> read = co_await m_cache->getOrDecryptBatch(toRead, *userId);
  for (size_t k = 0; k < readFor.size() && k < read.size(); ++k) cached[readFor[k]] = read[k];
  if (generation == m_accountGeneration) co_await noteReads(toRead, read);
  co_return cached;
}

Task<std::optional<CachedMessage>> ChatListNotifier::stillUnreadable(const Message& newest,
                                                                     const std::string& chatId,
                                                                     bool isGroup) {
  const auto remembered = m_unreadable.find(chatId);
  if (remembered == m_unreadable.end() || remembered->second.messageId != newest.id) {
    co_return std::nullopt;
  }
  const UnreadablePreview noted = remembered->second;
  const int64_t since = m_clock->nowMicros() - noted.triedAt;
  if (since < 0 || since >= kUnreadableRetryMicros) co_return std::nullopt;
  // Read meanwhile, by the chat view or another refresh.
  if (std::optional<CachedMessage> text = co_await m_cache->cachedText(chatId, newest.id)) {
    co_return text;
  }
  if (co_await readingDependsOn(newest, chatId, isGroup) != noted.dependsOn) co_return std::nullopt;
  co_return noted.result;
}

Task<void> ChatListNotifier::noteReads(const std::vector<IncomingMessage>& read,
                                       const std::vector<CachedMessage>& results) {
  const int64_t now = m_clock->nowMicros();
  for (size_t k = 0; k < read.size() && k < results.size(); ++k) {
    const IncomingMessage& in = read[k];
    // A read that a logout or account change cut short tells nothing: the next refresh reads
    // it again.
    if (results[k].status == MessageDecryptStatus::ok || results[k].cancelled) {
      m_unreadable.erase(in.chatId);
      continue;
    }
    const size_t dependsOn = co_await readingDependsOn(in.message, in.chatId, in.isGroup);
    m_unreadable.insert_or_assign(in.chatId,
                                  UnreadablePreview{in.message.id, results[k], now, dependsOn});
  }
}

Task<size_t> ChatListNotifier::readingDependsOn(const Message& message, const std::string& chatId,
                                                bool isGroup) {
  // Committed state only: a failed read rolls back what it touched, so that comes out the same.
  std::string state = std::to_string(m_e2ee->generation());
  const std::string keyOfSender =
      isGroup ? m_storage->senderKeysKey(chatId)
              : m_storage->sessionKey(message.sender_id, message.sender_device_id);
  for (const std::string& key :
       {m_storage->trustKey(message.sender_id, message.sender_device_id), keyOfSender}) {
    const std::optional<std::string> stored = co_await m_storage->readKey(key);
    state += stored ? "\x01" + *stored : std::string("\x02");
  }
  co_return std::hash<std::string>{}(state);
}

Task<std::optional<Message>> ChatListNotifier::newestOf(ChatData chat) {
  try {
    const ApiResult<std::vector<Message>> page =
        co_await m_messages->getMessages(chat.id, {.displayOnly = true, .limit = 1});
    if (page.isOk() && !page.ok()->data.empty()) co_return page.ok()->data.front();
  } catch (...) {
    // An answer that does not read as messages shows the chat as one without a preview, like
    // a failed request.
  }
  co_return std::nullopt;
}

bool ChatListNotifier::previewNeedsText(const Message& newest,
                                        const std::optional<std::string>& userId) {
  return !(newest.sender_key_blob && !newest.sender_key_blob->empty()) &&
         !newest.ciphertext.starts_with(kPlaceholderPrefix) && userId && !userId->empty();
}

Task<ChatListEntry> ChatListNotifier::buildEntry(ChatData chat, std::optional<std::string> userId,
                                                 std::optional<Message> newest,
                                                 std::optional<CachedMessage> cached) {
  ChatListEntry::Fields f;
  f.chatId = chat.id;
  f.isGroup = chat.type == ChatType::group;
  f.name = chat.name;
  f.displayName = chat.displayName;
  f.defaultDisplayName = chat.defaultDisplayName;

  if (!newest) co_return ChatListEntry(std::move(f));
  const Message& m = *newest;

  bool isOwn = userId && m.sender_id == *userId;
  f.lastMessageAt = parseIso8601(m.created_at);
  if (f.lastMessageAt) f.timeLabel = formatTime(*f.lastMessageAt);

  if (m.sender_key_blob && !m.sender_key_blob->empty()) {
    f.previewKind = ChatPreviewKind::plain;
  } else if (m.ciphertext.starts_with(kPlaceholderPrefix)) {
    f.previewKind = ChatPreviewKind::placeholder;
  } else if (cached && !cached->cancelled) {
    // (A read that a logout or an account change cut short says nothing about the message: it
    // shows no preview, and the next refresh reads it again.)
    // A text from the cache is the verified sender's, whoever the server names now: a
    // relabelled message shows neither as the user's own nor as read.
    if (cached->status == MessageDecryptStatus::ok) isOwn = cached->isOwn;
    f.previewKind = cached->predatesDevice ? ChatPreviewKind::sentBeforeDevice
                                           : previewKindFor(cached->status, isOwn);
    if (cached->status == MessageDecryptStatus::ok) f.previewText = cached->text;
  } else {
    f.previewKind = ChatPreviewKind::plain;
  }

  if (!isOwn) {
    const std::optional<std::string> lastSynced = co_await m_storage->loadLastSyncId(chat.id);
    f.hasUnread = lastSynced != m.id;
  }
  co_return ChatListEntry(std::move(f));
}

Task<bool> ChatListNotifier::holdsOnlyKeyDeliveries(ChatData chat) {
  if (chat.type != ChatType::direct) co_return false;
  try {
    // Opened here once: the view stored how far it was read.
    if (co_await m_storage->loadLastSyncId(chat.id)) co_return false;
    const ApiResult<std::vector<Message>> page =
        co_await m_messages->getMessages(chat.id, {.limit = 1});
    if (!page.isOk() || page.ok()->data.empty()) co_return false;
    const Message& newest = page.ok()->data.front();
    co_return newest.sender_key_blob && !newest.sender_key_blob->empty();
  } catch (...) {
    // Shown when in doubt.
    co_return false;
  }
}

void ChatListNotifier::replaceEntries(
    const std::string& chatId,
    const std::function<std::optional<ChatListEntry>(const ChatListEntry&)>& change) {
  std::vector<ChatListEntry> next;
  next.reserve(state().chats.size());
  for (const ChatListEntry& entry : state().chats) {
    std::optional<ChatListEntry> changed;
    if (entry.chatId() == chatId) changed = change(entry);
    next.push_back(changed ? std::move(*changed) : entry);
  }
  publish(state().copyWith({.chats = std::move(next)}));
}

void ChatListNotifier::publish(ChatListState next) {
  // A refresh that finds the list as it is tells no one: the screens have nothing to redraw.
  if (next == state()) return;
  setState(std::move(next));
}

void ChatListNotifier::markChatReadLocal(const std::string& chatId) {
  replaceEntries(chatId, [](const ChatListEntry& entry) -> std::optional<ChatListEntry> {
    if (!entry.hasUnread()) return std::nullopt;
    return entry.withUnread(false);
  });
}

void ChatListNotifier::updateChatNameLocal(const std::string& chatId, const std::string& newName) {
  replaceEntries(chatId, [&newName](const ChatListEntry& entry) -> std::optional<ChatListEntry> {
    return entry.withDisplayName(newName.empty() ? entry.defaultDisplayName() : newName);
  });
}

// --- Steps

std::string ChatListNotifier::formatTime(int64_t timeMicros) const {
  return formatTimeAt(timeMicros, m_clock->nowMicros());
}

std::string ChatListNotifier::formatTimeAt(int64_t timeMicros, int64_t nowMicros) {
  const std::tm time = localCalendar(timeMicros);
  const std::tm now = localCalendar(nowMicros);
  if (time.tm_year == now.tm_year && time.tm_mon == now.tm_mon && time.tm_mday == now.tm_mday) {
    return twoDigits(time.tm_hour) + ":" + twoDigits(time.tm_min);
  }
  return twoDigits(time.tm_mday) + "." + twoDigits(time.tm_mon + 1) + ".";
}

void ChatListNotifier::sortForDisplay(std::vector<ChatListEntry>& entries) {
  // Stable: entries that compare equal (two without a time) keep the server's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ChatListEntry& a, const ChatListEntry& b) {
                     if (a.hasUnread() != b.hasUnread()) return a.hasUnread();
                     const auto& ta = a.lastMessageAt();
                     const auto& tb = b.lastMessageAt();
                     if (ta && tb) return *ta > *tb;
                     return ta.has_value() && !tb.has_value();
                   });
}

ChatPreviewKind ChatListNotifier::previewKindFor(MessageDecryptStatus status, bool isOwn) {
  switch (status) {
    case MessageDecryptStatus::ok:
      return isOwn ? ChatPreviewKind::own : ChatPreviewKind::plain;
    case MessageDecryptStatus::keyNotYetReceived:
      return ChatPreviewKind::keyNotYetReceived;
    case MessageDecryptStatus::historyUnavailable:
      return ChatPreviewKind::historyUnavailable;
    case MessageDecryptStatus::ownMessageUnavailable:
    case MessageDecryptStatus::failed:
      break;
  }
  return ChatPreviewKind::decryptionFailed;
}

std::string ChatListNotifier::rosterText(std::vector<std::string> participantIds) {
  std::sort(participantIds.begin(), participantIds.end());
  std::string text;
  for (size_t i = 0; i < participantIds.size(); ++i) {
    if (i > 0) text += ",";
    text += participantIds[i];
  }
  return text;
}

}  // namespace varnel::ui
