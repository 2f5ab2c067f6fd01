#include <QLocale>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "calls/call_api_service.h"
#include "calls/webrtc.h"
#include "core/async/async.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/identity_trust_service.h"
#include "e2ee/message_cache_service.h"
#include "server/api_service.h"
#include "server/chat_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"
#include "ui/state/auth_notifier.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/state/chat_list_notifier.h"
#include "ui/state/chat_view_outbox.h"
#include "ui/state/chat_view_state.h"
#include "ui/state/chat_view_support.h"

namespace varnel::ui {

using namespace chat_view;

namespace {

// The messages from `from` on that a load hands to the message cache, up to the next
// sender-key delivery it applies in between (which may set up the session the later ones are
// sealed with): read as one batch, they commit together.
std::vector<IncomingMessage> cacheRun(const std::vector<Message>& fetched, size_t from,
                                      bool isGroup, const std::string& userId,
                                      const std::string& chatId) {
  std::vector<IncomingMessage> run;
  for (size_t i = from; i < fetched.size(); ++i) {
    const Message& m = fetched[i];
    if (!isGroup && m.sender_key_blob && !m.sender_key_blob->empty()) {
      if (m.sender_id == userId) continue;
      break;
    }
    if (m.ciphertext.rfind(kPlaceholderPrefix, 0) == 0) continue;
    run.push_back({m, chatId, isGroup});
  }
  return run;
}

}  // namespace

// ---- loading ---------------------------------------------------------------------------------

Task<void> ChatDetailScreenState::loadMessages(bool silent) {
  auto self = shared_from_this();
  if (m_loadInFlight) {
    if (silent) co_return;
    co_await *m_loadInFlight;
    co_return;
  }
  const uint64_t ticket = ++m_loadTicket;
  auto run = [](std::shared_ptr<ChatDetailScreenState> s, bool quiet, uint64_t t) -> Task<void> {
    try {
      co_await s->loadMessagesImpl(quiet);
    } catch (...) {
      log().e("[ChatDetail _loadMessages] CATCH Exception: " +
              exceptionMessage(std::current_exception()));
    }
    if (s->m_loadTicket == t) s->m_loadInFlight.reset();
  };
  Task<void> task = run(self, silent, ticket);
  if (task.isReady()) co_return;
  async::SharedTask<void> shared = task.share();
  m_loadInFlight = shared;
  co_await shared;
}

std::vector<DisplayMessage> ChatDetailScreenState::unsentOutboxEntries(
    const std::vector<OrderedJson>& outbox, const std::vector<Message>& fetched) const {
  // Confirmed by the server: the entry was read before its receipt was written.
  const auto confirmed = [this](const std::string& id) { return m_confirmed.count(id) > 0; };
  return unsentOutboxBubbles(outbox, m_chatId, fetched, confirmed, m_sending);
}

// What one load works with: the services taken at its start (the view may close meanwhile and
// outlive its container), and what it learnt before it read the page.
struct ChatDetailScreenState::LoadPass {
  bool silent = false;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<MessageService> messageService;
  std::shared_ptr<MessageCacheService> cache;
  std::shared_ptr<ChatService> chats;
  std::shared_ptr<DurableMessageSender> sender;
  uint64_t confirmedBefore = 0;
  bool nearBottom = true;
  std::shared_ptr<async::Completer<void>> ready;
  std::optional<std::string> userId;
  // Direct chat: whether this load read the peer before the page, and whom it found.
  bool peerReadFirst = false;
  std::optional<std::string> peer;
  // Direct chat: who besides the user may speak in it, as far as known.
  std::optional<std::string> participant;
  std::vector<OrderedJson> outbox;
};

// What the messages of one page came to.
struct ChatDetailScreenState::PageRead {
  std::vector<DisplayMessage> list;
  std::set<std::string> openedIds;
  std::vector<std::string> toMark;
  // Read only when an own message's text is missing: the outbox may still hold it, when the
  // server took the packet but its answer never arrived.
  std::optional<std::vector<OrderedJson>> outboxForOwn;
  std::set<std::string> keylessSenders;
  std::map<std::string, CachedMessage> opened;
  bool settled = true;
};

ChatDetailScreenState::LoadPass ChatDetailScreenState::startPass(bool silent) {
  LoadPass pass;
  pass.silent = silent;
  pass.storage = m_container.read(storageServiceProvider);
  pass.messageService = m_container.read(messageServiceProvider);
  pass.cache = m_container.read(messageCacheServiceProvider);
  pass.chats = m_container.read(chatServiceProvider);
  pass.sender = m_container.read(durableMessageSenderProvider);
  pass.confirmedBefore = m_confirmations;
  // Taken before anything is fetched.
  const std::optional<int> distance =
      m_host.distanceToEnd ? m_host.distanceToEnd() : std::optional<int>{};
  pass.nearBottom = !distance || *distance < kNearBottomPx;
  return pass;
}

Task<void> ChatDetailScreenState::loadMessagesImpl(bool silent) {
  auto self = shared_from_this();
  LoadPass pass = startPass(silent);
  if (!silent) m_fullDeviceRefresh = true;
  if (!silent) {
    co_await showOutboxWhileLoading(pass.sender);
    if (!shown()) co_return;
  }
  m_remoteUserIdReady = std::make_shared<async::Completer<void>>();
  pass.ready = m_remoteUserIdReady;
  std::exception_ptr failure;
  try {
    std::optional<std::vector<Message>> fetched = co_await fetchPage(pass);
    if (fetched) co_await receivePage(pass, std::move(*fetched));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  log().e("[ChatDetail _loadMessages] CATCH Exception: " + exceptionMessage(failure));
  if (!silent && shown()) {
    m_isLoading = false;
    m_loadError = loadFailureText(failure);
    changed();
  }
}

Task<void> ChatDetailScreenState::showOutboxWhileLoading(
    std::shared_ptr<DurableMessageSender> sender) {
  auto self = shared_from_this();
  m_isLoading = true;
  m_loadError.reset();
  changed();
  std::vector<OrderedJson> outbox;
  try {
    outbox = co_await sender->unsentEntries(m_chatId);
  } catch (...) {
    // A damaged outbox must not leave the spinner on: the load goes on without it.
    log().e("[ChatDetail _loadMessages] CATCH Exception: " +
            exceptionMessage(std::current_exception()));
  }
  if (!shown()) co_return;
  for (DisplayMessage& m : unsentOutboxEntries(outbox, {})) {
    const bool present = std::any_of(m_messages.begin(), m_messages.end(),
                                     [&](const DisplayMessage& d) { return d.id == m.id; });
    if (!present) m_messages.push_back(std::move(m));
  }
  changed();
}

Task<std::optional<std::vector<Message>>> ChatDetailScreenState::fetchPage(LoadPass& pass) {
  auto self = shared_from_this();
  if (!m_pageMemo) m_pageMemo = std::make_shared<MessagePageMemo>();
  ApiResult<std::vector<Message>> result =
      co_await pass.messageService->getMessages(m_chatId, {.memo = m_pageMemo});
  if (!shown()) co_return std::nullopt;
  if (const ApiError* error = result.error()) {
    if (noteRemovalIn(*error)) co_return std::nullopt;
    if (!pass.silent) {
      m_isLoading = false;
      if (m_messages.empty()) {
        m_loadError = loadErrorText(*error);
      } else {
        m_loadError.reset();
      }
      changed();
    }
    co_return std::nullopt;
  }
  if (!m_pageMemo->unchanged()) ++m_pageRevision;
  if (m_removedFromGroup) {
    // Added again since: the conversation comes back.
    m_removedFromGroup = false;
    changed();
  }
  std::vector<Message> fetched = result.ok()->data;
  std::reverse(fetched.begin(), fetched.end());
  co_return fetched;
}

Task<void> ChatDetailScreenState::receivePage(LoadPass& pass, std::vector<Message> fetched) {
  auto self = shared_from_this();
  pass.userId = signedInUserId();
  if (!pass.userId || pass.userId->empty()) {
    log().w(
        "_loadMessages: authState.userId ist null/leer – Ladevorgang abgebrochen (eigene "
        "Nachrichten würden sonst in falschen Decrypt-Pfad laufen → #58)");
    if (shown()) {
      m_isLoading = false;
      m_loadError = text("chatView.userIdUnavailable");
      changed();
    }
    co_return;
  }
  // Whose messages belong to a direct chat is the chat record's word: read before the first
  // of them is shown, and after that again at the end of every load; while the record cannot
  // be read, the participants read last still say it.
  pass.peerReadFirst = !m_isGroup && !m_participantPeer;
  if (pass.peerReadFirst) {
    pass.peer = co_await resolvePeer(pass.chats, pass.userId);
    if (!shown()) co_return;
  }
  if (!m_isGroup) pass.participant = pass.peer ? pass.peer : m_participantPeer;

  if (co_await pageAsShown(pass)) {
    // The peer named by the record stays: the record's two participants do not change while
    // its page does not.
    co_await endLoad(pass.chats, pass.messageService, pass.userId, pass.peerReadFirst, pass.peer,
                     pass.ready, {}, pass.nearBottom, m_remoteUserId.has_value());
    co_return;
  }
  PageRead read;
  for (size_t i = 0; i < fetched.size(); ++i) {
    std::optional<DisplayMessage> shownMessage = co_await readMessage(pass, read, fetched, i);
    if (!shown()) co_return;
    if (shownMessage) read.list.push_back(std::move(*shownMessage));
  }
  co_await showPage(pass, std::move(read), fetched);
}

ShownPage ChatDetailScreenState::shownPageNow(const LoadPass& pass) const {
  ShownPage now;
  now.pageRevision = m_pageRevision;
  now.participant = pass.participant;
  now.language = AppLocalizations::of(m_host.context.data()).localeName().toStdString();
  now.cacheRemovals = pass.cache->removals();
  now.ownSendsQuiet = m_sending.empty() && m_confirmed.empty();
  return now;
}

Task<bool> ChatDetailScreenState::pageAsShown(LoadPass& pass) {
  auto self = shared_from_this();
  // Only a poll skips: a loud load shows the page afresh, whatever it holds.
  if (!pass.silent || m_isLoading || !m_pageSkip.hasSettledRead()) co_return false;
  ShownPage now = shownPageNow(pass);
  if (!now.ownSendsQuiet) co_return false;
  now.outbox = co_await pass.sender->unsentEntries(m_chatId);
  if (!shown()) co_return false;
  // A send may have started while the outbox was read.
  now.ownSendsQuiet = m_sending.empty() && m_confirmed.empty();
  co_return m_pageSkip.skips(now);
}

Task<void> ChatDetailScreenState::consumeDistribution(LoadPass& pass, PageRead& read,
                                                      const Message& message) {
  auto self = shared_from_this();
  try {
    if (!co_await pass.cache->isDistributionProcessed(m_chatId, message.id)) {
      co_await pass.cache->processDistribution(message, m_chatId);
    }
  } catch (...) {
    read.settled = false;
    log().e("Verarbeitung der Sender-Key-Distribution von " + message.sender_id +
            " fehlgeschlagen: " + exceptionMessage(std::current_exception()));
  }
}

Task<std::optional<DisplayMessage>> ChatDetailScreenState::readMessage(
    LoadPass& pass, PageRead& read, const std::vector<Message>& fetched, size_t index) {
  auto self = shared_from_this();
  const Message& message = fetched[index];
  DisplayMessage d;
  d.id = message.id;
  d.senderId = message.sender_id;
  d.isMine = message.sender_id == *pass.userId;
  d.status = message.status;
  d.time = localTimeOrNow(message.created_at);
  if (!m_isGroup && message.sender_key_blob && !message.sender_key_blob->empty()) {
    if (!d.isMine) co_await consumeDistribution(pass, read, message);
    co_return std::nullopt;
  }
  if (message.ciphertext.rfind(kPlaceholderPrefix, 0) == 0) {
    d.text = placeholderText().toStdString();
    co_return d;
  }
  if (read.opened.count(message.id) == 0) {
    const std::vector<IncomingMessage> run =
        cacheRun(fetched, index, m_isGroup, *pass.userId, m_chatId);
    const std::vector<CachedMessage> opened =
        co_await pass.cache->getOrDecryptBatch(run, *pass.userId);
    for (size_t i = 0; i < run.size() && i < opened.size(); ++i) {
      read.opened.insert_or_assign(run[i].message.id, opened[i]);
    }
  }
  if (!shown()) co_return std::nullopt;
  const CachedMessage cached = read.opened.at(message.id);
  if (cached.predatesDevice) {
    // Nothing here can ever open it, nor will a key come: said once, it is read as it is.
    d.text = text("chatView.sentBeforeDevice").toStdString();
    co_return d;
  }
  if (cached.status != MessageDecryptStatus::ok) read.settled = false;
  if (cached.status == MessageDecryptStatus::keyNotYetReceived) {
    read.keylessSenders.insert(message.sender_id);
  }
  if (cached.status != MessageDecryptStatus::ok) {
    const std::optional<std::string> unsent =
        cached.status == MessageDecryptStatus::ownMessageUnavailable && d.isMine
            ? co_await outboxPlaintextOf(pass.sender, message, read.outboxForOwn)
            : std::nullopt;
    d.text = unsent ? *unsent : statusText(cached.status).toStdString();
    co_return d;
  }
  if (!m_isGroup && !cached.isOwn && cached.senderId != pass.participant) {
    // Signed by a device the user verified, but of someone outside this chat: shown here it
    // would pass for the peer's word.
    if (m_outsiderWarned.insert(message.id).second) {
      log().w("[ChatDetail _loadMessages] Message " + message.id + " was signed by " +
              cached.senderId + ", who is not a participant of this chat – not shown");
    }
    co_return std::nullopt;
  }
  d.text = cached.text;
  d.time = localTimeOfMicros(cached.ts);
  // The cache holds the sender whose signature and device trust were checked when the message
  // first opened; the server's label is only its word and never overrides it.
  const bool fromNamedSender = cached.senderId == message.sender_id;
  d.senderId = cached.senderId;
  d.isMine = cached.isOwn;
  if (!fromNamedSender && m_relabelWarned.insert(message.id).second) {
    log().w("[ChatDetail _loadMessages] Message " + message.id + ": the server names " +
            message.sender_id + " as sender, it was verified as " + cached.senderId +
            "'s – the server's sender is ignored");
  }
  if (fromNamedSender) read.openedIds.insert(message.id);
  // Only a message this device could read counts as delivered to it, and only as the message
  // of the sender it was verified for.
  if (!d.isMine && message.status == "sent" && fromNamedSender) read.toMark.push_back(message.id);
  co_return d;
}

void ChatDetailScreenState::keepConfirmedBubbles(std::vector<DisplayMessage>& list,
                                                 uint64_t confirmedBefore) const {
  for (const auto& entry : m_confirmed) {
    const Confirmation& confirmation = entry.second;
    if (confirmation.number <= confirmedBefore) continue;
    const auto isReceipt = [&](const DisplayMessage& d) { return d.id == confirmation.receiptId; };
    if (std::any_of(list.begin(), list.end(), isReceipt)) continue;
    auto current = std::find_if(m_messages.begin(), m_messages.end(), isReceipt);
    if (current != m_messages.end()) list.push_back(*current);
  }
}

Task<void> ChatDetailScreenState::showPage(LoadPass& pass, PageRead read,
                                           const std::vector<Message>& fetched) {
  auto self = shared_from_this();
  const std::vector<OrderedJson> outbox = co_await pass.sender->unsentEntries(m_chatId);
  if (!shown()) co_return;
  // A send confirmed while this load ran may be missing from a page fetched before its post:
  // its confirmed bubble stays until a later load has the message from the server.
  keepConfirmedBubbles(read.list, pass.confirmedBefore);
  // What was confirmed before this load started is in what it fetched and read.
  std::erase_if(m_confirmed,
                [&](const auto& entry) { return entry.second.number <= pass.confirmedBefore; });
  for (DisplayMessage& m : unsentOutboxEntries(outbox, fetched)) read.list.push_back(std::move(m));

  countArrivals(read.list, pass);
  // A poll that brings what is shown redraws nothing.
  const bool same = !m_isLoading && read.list == m_messages;
  m_messages = std::move(read.list);
  m_openedIds = std::move(read.openedIds);
  m_isLoading = false;
  if (!same) changed();
  if (m_isGroup && !read.keylessSenders.empty()) {
    (void)fetchSenderKeys(std::move(read.keylessSenders));
  }
  co_await storeLastSync(pass.storage, fetched);

  ShownPage shownPage = shownPageNow(pass);
  shownPage.outbox = outbox;
  shownPage.settled =
      read.settled && read.keylessSenders.empty() && read.toMark.empty() && shownPage.ownSendsQuiet;
  m_pageSkip.remember(std::move(shownPage));
  co_await endLoad(pass.chats, pass.messageService, pass.userId, pass.peerReadFirst, pass.peer,
                   pass.ready, std::move(read.toMark), !pass.silent || pass.nearBottom);
}

void ChatDetailScreenState::countArrivals(const std::vector<DisplayMessage>& list,
                                          const LoadPass& pass) {
  // A loud load and a reader at the end are taken to the end: nothing goes unseen.
  if (!pass.silent || pass.nearBottom || !m_initialScrollDone) return;
  std::set<std::string> known;
  for (const DisplayMessage& m : m_messages) known.insert(m.id);
  m_newMessages += static_cast<int>(std::count_if(list.begin(), list.end(), [&](const auto& m) {
    return !m.isMine && known.count(m.id) == 0;
  }));
}

void ChatDetailScreenState::jumpToNewMessages() {
  m_newMessages = 0;
  changed();
  scrollToBottom();
}

void ChatDetailScreenState::noteTimelineAtEnd() {
  if (m_newMessages == 0) return;
  m_newMessages = 0;
  changed();
}

Task<void> ChatDetailScreenState::storeLastSync(std::shared_ptr<StorageService> storage,
                                                const std::vector<Message>& fetched) {
  auto self = shared_from_this();
  if (fetched.empty()) co_return;
  // The chat list tells unread by the newest message meant for display, which a sender-key
  // delivery is not: with the delivery's id stored, a chat just read would show as unread until
  // its next message. A page of deliveries only stores the newest of them.
  auto newestShown = std::find_if(fetched.rbegin(), fetched.rend(), [](const Message& m) {
    return !m.sender_key_blob || m.sender_key_blob->empty();
  });
  const Message& synced = newestShown != fetched.rend() ? *newestShown : fetched.back();
  // The stored id is rewritten only when it changes: every write is a journaled transaction,
  // and an idle chat would otherwise pay one per poll.
  if (!m_lastSyncId) m_lastSyncId = co_await storage->loadLastSyncId(m_chatId);
  if (*m_lastSyncId != synced.id) {
    co_await storage->saveLastSyncId(m_chatId, synced.id);
    m_lastSyncId = synced.id;
  }
  if (containerReachable()) m_container.notifier(chatListProvider)->markChatReadLocal(m_chatId);
}

bool ChatDetailScreenState::noteRemovalIn(const ApiError& error) {
  if (!m_isGroup) return false;
  const std::string code =
      error.details && error.details->is_object() ? stringMember(*error.details, "code") : "";
  const bool removed = (error.statusCode == 403 && code == "NOT_A_MEMBER") ||
                       (error.statusCode == 404 && code == "CHAT_NOT_FOUND");
  if (!removed) return false;
  m_isLoading = false;
  m_loadError.reset();
  if (m_removedFromGroup) return true;
  m_removedFromGroup = true;
  m_showEmojiPicker = false;
  log().i("[ChatDetail] Nicht mehr Mitglied der Gruppe " + m_chatId);
  if (containerReachable()) (void)m_container.notifier(chatListProvider)->loadChats();
  changed();
  return true;
}

void ChatDetailScreenState::leaveRemovedGroup() {
  if (m_host.closePage) m_host.closePage();
}

QString ChatDetailScreenState::loadErrorText(const ApiError& error) const {
  // "Not modified" answers only a tag this poller sent; without one it answers nothing asked.
  if (error.statusCode == 304) return text("chatView.unexpectedAnswer");
  return QString::fromStdString(error.message);
}

QString ChatDetailScreenState::loadFailureText(const std::exception_ptr& failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const FormatError&) {
    return text("chatView.malformedAnswer");
  } catch (const TypeError&) {
    return text("chatView.malformedAnswer");
  } catch (...) {
  }
  return text("chatView.connectionError") + QString::fromStdString(exceptionMessage(failure));
}

Task<void> ChatDetailScreenState::endLoad(std::shared_ptr<ChatService> chats,
                                          std::shared_ptr<MessageService> messageService,
                                          std::optional<std::string> userId, bool peerReadFirst,
                                          std::optional<std::string> peer,
                                          std::shared_ptr<async::Completer<void>> ready,
                                          std::vector<std::string> toMark, bool scroll,
                                          bool keepPeer) {
  auto self = shared_from_this();
  const std::optional<std::string> peerNow = peerReadFirst ? peer
                                             : keepPeer    ? m_remoteUserId
                                                           : co_await resolvePeer(chats, userId);
  const bool peerChanged = peerNow != m_remoteUserId;
  m_remoteUserId = peerNow;
  if (!ready->isCompleted()) ready->complete();
  if (peerChanged) changed();

  m_tasks.add(refreshTrust());
  startDeliveryMarks(std::move(messageService), std::move(toMark));

  if (scroll && shown()) {
    scrollToBottom(!m_initialScrollDone);
    m_initialScrollDone = true;
  }
}

Task<std::optional<std::string>> ChatDetailScreenState::outboxPlaintextOf(
    std::shared_ptr<DurableMessageSender> sender, Message message,
    std::optional<std::vector<OrderedJson>>& outbox) {
  auto self = shared_from_this();
  if (message.signature.empty()) co_return std::nullopt;
  if (!outbox) outbox = co_await sender->unsentEntries(m_chatId);
  co_return ui::outboxPlaintextOf(*outbox, m_chatId, message.signature);
}

void ChatDetailScreenState::startDeliveryMarks(std::shared_ptr<MessageService> messageService,
                                               std::vector<std::string> ids) {
  if (ids.empty()) return;
  // All marks go out at once; their answers are shown together, in one redraw, rather than one
  // redraw of the whole timeline per answer.
  auto mark = [](std::shared_ptr<MessageService> svc, std::string messageId) -> Task<int> {
    try {
      ApiResult<Message> result = co_await svc->markAsRead(messageId);
      if (const ApiError* error = result.error()) {
        log().e("Failed to mark message " + messageId + " as read: " + error->message);
        co_return 0;
      }
      co_return result.ok()->data.status == "delivered" ? 1 : 0;
    } catch (...) {
      log().e("Failed to mark message " + messageId +
              " as read: " + exceptionMessage(std::current_exception()));
    }
    co_return 0;
  };
  std::vector<Task<int>> marks;
  marks.reserve(ids.size());
  for (const std::string& id : ids) marks.push_back(mark(messageService, id));
  auto apply = [](std::shared_ptr<ChatDetailScreenState> s, std::vector<Task<int>> pending,
                  std::vector<std::string> marked) -> Task<void> {
    const std::vector<int> delivered = co_await async::whenAll(std::move(pending));
    if (!s->shown()) co_return;
    bool any = false;
    for (size_t i = 0; i < marked.size() && i < delivered.size(); ++i) {
      if (!delivered[i]) continue;
      for (DisplayMessage& m : s->m_messages) {
        if (m.id != marked[i] || m.status == "delivered") continue;
        m = m.copyWith({.status = std::string("delivered")});
        any = true;
      }
    }
    if (any) s->changed();
  };
  (void)apply(shared_from_this(), std::move(marks), std::move(ids));
}

// A group message under a sender key this device does not hold yet: the key waits in the
// direct chat with its sender, which is otherwise read only at the chat list's next refresh.
// It is fetched now and the chat read again, so the text shows within one round trip.
Task<void> ChatDetailScreenState::fetchSenderKeys(std::set<std::string> senders) {
  auto self = shared_from_this();
  const std::optional<std::string> me = signedInUserId();
  // The reload after a fetch finds the same messages keyless when the key is still on its way;
  // it waits for the next poll instead of asking again at once.
  if (m_fetchingSenderKeys || !me || !shown()) co_return;
  const FlagWhileRunning running(m_fetchingSenderKeys);
  try {
    auto chats = m_container.read(chatServiceProvider);
    auto inbox = m_container.read(distributionInboxSyncProvider);
    const ApiResult<std::vector<ChatData>> listed = co_await chats->listChats();
    if (!listed.isOk()) co_return;
    bool synced = false;
    for (const ChatData& chat : listed.ok()->data) {
      if (chat.type != ChatType::direct || !shown()) continue;
      const bool withSender =
          std::any_of(chat.participantIds.begin(), chat.participantIds.end(),
                      [&](const std::string& id) { return senders.count(id) > 0; }) ||
          std::any_of(chat.members.begin(), chat.members.end(),
                      [&](const ChatMemberProfile& m) { return senders.count(m.id) > 0; });
      if (!withSender) continue;
      co_await inbox->sync(chat.id, *me);
      synced = true;
    }
    if (synced && shown()) co_await loadMessages(true);
  } catch (...) {
    log().w("[ChatDetail] Sender-Key-Abruf fehlgeschlagen: " +
            exceptionMessage(std::current_exception()));
  }
}

Task<void> ChatDetailScreenState::loadGroupChatInfo() {
  auto self = shared_from_this();
  const FlagWhileRunning running(m_groupInfoLoading);
  try {
    auto chats = m_container.read(chatServiceProvider);
    auto e2ee = m_container.read(e2eeServiceProvider);
    auto groupKeys = m_container.read(groupKeyDistributionServiceProvider);
    ApiResult<ChatData> result = co_await chats->getChat(m_chatId);
    if (!result.isOk()) co_return;
    if (shown()) {
      m_memberNames.clear();
      for (const ChatMemberProfile& member : result.ok()->data.members) {
        m_memberNames[member.id] = member.displayName;
      }
      changed();
      m_tasks.add(refreshTrustStatus());
    }
    if (!e2ee->hasOwnSenderKey(m_chatId)) co_await groupKeys->rotateAndRedistribute(m_chatId);
  } catch (...) {
    log().w("[ChatDetail] Laden der Gruppendaten fehlgeschlagen: " +
            exceptionMessage(std::current_exception()));
  }
}

Task<std::optional<std::string>> ChatDetailScreenState::resolveRemoteUserId() {
  return resolvePeer(m_container.read(chatServiceProvider), signedInUserId());
}

Task<std::optional<std::string>> ChatDetailScreenState::resolvePeer(
    std::shared_ptr<ChatService> chats, std::optional<std::string> userIdBefore) {
  auto self = shared_from_this();
  const char* tag = "[ChatDetail _resolveRemoteUserId] ";
  if (m_isGroup) {
    for (const DisplayMessage& m : m_messages) {
      // A sender id is only the server's word until the message opens, signed for this chat by
      // that sender.
      if (!m.isMine && !m.senderId.empty() && m_openedIds.count(m.id)) {
        log().d(std::string(tag) + "Methode A: Partner aus Nachrichten");
        co_return m.senderId;
      }
    }
    co_return std::nullopt;
  }
  // A direct chat's peer comes from its record alone: a message opens for anyone who signs it
  // with a device the user verified, a contact of another chat too, and must not choose whose
  // devices this chat's messages are encrypted for.
  try {
    ApiResult<ChatData> result = co_await chats->getChat(m_chatId);
    if (const ApiError* error = result.error()) {
      log().w(std::string(tag) + "Methode B: getChat fehlgeschlagen: " + error->message);
    } else {
      const std::optional<std::string> userId =
          containerReachable() ? signedInUserId() : userIdBefore;
      const std::vector<std::string>& ids = result.ok()->data.participantIds;
      const bool listsUser = userId && std::find(ids.begin(), ids.end(), *userId) != ids.end();
      if (listsUser && ids.size() == 2) {
        for (const std::string& id : ids) {
          if (id != *userId) {
            log().d(std::string(tag) + "Methode B: Partner aus Chat-Teilnehmern");
            m_participantPeer = id;
            co_return id;
          }
        }
      }
      log().d(std::string(tag) + "Methode B: kein eindeutiger Partner");
    }
  } catch (...) {
    log().w(std::string(tag) +
            "Methode B: Ausnahme: " + exceptionMessage(std::current_exception()));
  }
  log().e(
      "[ChatDetail _resolveRemoteUserId] Auflösung FEHLGESCHLAGEN – weder Methode A noch B "
      "lieferten Ergebnis");
  co_return std::nullopt;
}

}  // namespace varnel::ui
