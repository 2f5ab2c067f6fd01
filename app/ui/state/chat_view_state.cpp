#include "ui/state/chat_view_state.h"

#include <QLocale>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/async/async.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "server/api_service.h"
#include "calls/call_api_service.h"
#include "calls/webrtc.h"
#include "server/chat_service.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/group_key_distribution_service.h"
#include "e2ee/identity_trust_service.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "ui/state/auth_notifier.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/state/chat_list_notifier.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"

namespace varnel::ui {

namespace {

// Holds a flag set while the work that started it runs, however that work ends.
struct FlagWhileRunning {
  explicit FlagWhileRunning(bool& target) : flag(target) { flag = true; }
  ~FlagWhileRunning() { flag = false; }
  bool& flag;
};

// What the user is told when a call cannot start: the missing device by name, since that is
// theirs to fix, and a relay out of reach, since no retry of theirs helps then; anything else in
// general words.
const char* callStartFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RelayUnavailableError&) {
    return "chatHeader.callNoRelay";
  } catch (const service::WebRtcError& e) {
    if (e.code() == "deviceNotFound") {
      // The platform names the device in its own words.
      return std::string_view(e.what()).find("Kamera") != std::string_view::npos
                 ? "chatHeader.callNoCamera"
                 : "chatHeader.callNoMicrophone";
    }
  } catch (...) {
  }
  return "chatHeader.callFailed";
}

constexpr const char* kPlaceholderPrefix = "placeholder_";

LogService& log() { return LogService::instance(); }

QDateTime localTimeOfMicros(int64_t micros) {
  return QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime();
}

QDateTime localTimeOrNow(const std::string& isoText) {
  if (auto micros = parseIso8601(isoText)) return localTimeOfMicros(*micros);
  return QDateTime::currentDateTime();
}

std::string stringMember(const OrderedJson& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool hasMember(const OrderedJson& entry, const char* key) {
  return entry.is_object() && entry.contains(key) && !entry[key].is_null();
}

// Waits for the signal at most ms; true when it came in time.
Task<bool> waitAtMost(Task<void> signal, int ms) {
  auto outcome = std::make_shared<async::Completer<bool>>();
  auto watchSignal = [](Task<void> s, std::shared_ptr<async::Completer<bool>> o) -> Task<void> {
    try {
      co_await std::move(s);
    } catch (...) {
    }
    o->complete(true);
  };
  auto watchClock = [](int wait, std::shared_ptr<async::Completer<bool>> o) -> Task<void> {
    co_await async::delay(wait);
    o->complete(false);
  };
  (void)watchSignal(std::move(signal), outcome);
  (void)watchClock(ms, outcome);
  co_return co_await outcome->task();
}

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

DisplayMessage DisplayMessage::copyWith(Changes changes) const {
  DisplayMessage m = *this;
  if (changes.text) m.text = *changes.text;
  if (changes.originalText) m.originalText = *changes.originalText;
  if (changes.isFailed) m.isFailed = *changes.isFailed;
  if (changes.status) m.status = *changes.status;
  return m;
}

ChatDetailScreenState::ChatDetailScreenState(ProviderContainer& container, std::string chatId,
                                             std::string chatName, bool isGroup)
    : m_container(container),
      m_chatId(std::move(chatId)),
      m_chatName(std::move(chatName)),
      m_isGroup(isGroup) {}

ChatDetailScreenState::~ChatDetailScreenState() = default;

bool ChatDetailScreenState::shown() const {
  return m_open && !m_closed && (!m_host.isShown || m_host.isShown());
}

bool ChatDetailScreenState::containerReachable() const {
  // The page of a view that is not closed holds the container it was made with.
  if (!m_closed) return true;
  // A holder that is still mounted belongs to a container that still exists.
  const std::shared_ptr<AuthNotifier> witness = m_containerWitness.lock();
  return witness && witness->mounted();
}

void ChatDetailScreenState::changed() {
  if (shown() && m_host.changed) m_host.changed();
}

QString ChatDetailScreenState::text(const char* key) const {
  return AppLocalizations::of(m_host.context.data()).text(std::string_view(key));
}

std::optional<std::string> ChatDetailScreenState::signedInUserId() const {
  return m_container.read(authProvider).userId;
}

QString ChatDetailScreenState::placeholderText() const {
  return text("chatView.placeholderMessage");
}

QString ChatDetailScreenState::statusText(MessageDecryptStatus status) const {
  switch (status) {
    case MessageDecryptStatus::keyNotYetReceived:
      return text("chatView.keyNotYetReceived");
    case MessageDecryptStatus::historyUnavailable:
      return text("chatView.historyUnavailable");
    case MessageDecryptStatus::ownMessageUnavailable:
      return text("chatView.ownMessageUnavailable");
    default:
      return text("chatView.decryptionFailed");
  }
}

void ChatDetailScreenState::clearSendError() {
  m_sendError.reset();
  m_sendFailureCause.reset();
  changed();
}

// ---- opening and closing ---------------------------------------------------------------------

void ChatDetailScreenState::open(ChatViewHost host) {
  if (m_draftCaptured) throw std::logic_error("Chat view draft context captured twice");
  m_host = std::move(host);
  m_open = true;
  m_displayChatName = m_chatName;

  m_draftCaptured = true;
  m_draftStorage = m_container.read(storageServiceProvider);
  m_draftApi = m_container.read(apiServiceProvider);
  m_draftServer = m_draftApi->baseUrl();
  m_draftOwner = signedInUserId();
  m_containerWitness = m_container.notifier(authProvider);

  auto self = shared_from_this();
  m_tasks.add(restoreDraft());
  m_tasks.add(initE2eeAndLoad());

  m_refreshTimer = std::make_unique<QTimer>();
  m_refreshTimer->setInterval(kRefreshMs);
  std::weak_ptr<ChatDetailScreenState> weak = self;
  QObject::connect(m_refreshTimer.get(), &QTimer::timeout, [weak] {
    auto s = weak.lock();
    if (!s || s->m_closed || !s->shown()) return;
    s->m_tasks.add(s->loadMessages(true));
    s->m_tasks.add(s->loadCalls());
    // A member list that did not load at the opening (the first requests after a start may
    // fail) is asked for again, or every sender would stay unnamed.
    if (s->m_isGroup && s->m_memberNames.empty() && !s->m_groupInfoLoading) {
      s->m_tasks.add(s->loadGroupChatInfo());
    }
  });
  m_refreshTimer->start();
}

void ChatDetailScreenState::close() {
  if (m_closed) return;
  m_closed = true;
  if (m_refreshTimer) m_refreshTimer->stop();
  m_refreshTimer.reset();
  m_host = ChatViewHost{};
  m_tasks.cancelAll();
}

// ---- first load ------------------------------------------------------------------------------

Task<void> ChatDetailScreenState::initE2eeAndLoad() {
  auto self = shared_from_this();
  if (!m_e2eeInitialized) {
    try {
      co_await m_container.read(e2eeServiceProvider)->init();
      m_e2eeInitialized = true;
    } catch (...) {
      log().w("E2EE init warning: " + exceptionMessage(std::current_exception()));
    }
    // A view closed meanwhile loads nothing, and its container may be gone.
    if (m_closed) co_return;
  }
  co_await ensureUserId();
  if (m_closed || !shown()) co_return;
  co_await loadMessages(false);
  co_await loadCalls();
  if (m_isGroup && shown()) (void)loadGroupChatInfo();
}

Task<void> ChatDetailScreenState::ensureUserId() {
  auto self = shared_from_this();
  std::optional<std::string> userId = signedInUserId();
  for (int i = 0; !userId && i < kUserIdWaits; ++i) {
    co_await async::delay(kUserIdWaitMs);
    // A closed view stops waiting: nobody will read what it would load.
    if (m_closed || !shown()) co_return;
    userId = signedInUserId();
  }
  if (!userId) {
    log().w("[ChatDetail] _ensureUserId: keine User-ID nach 5s – lade trotzdem");
    co_return;
  }
  auto e2ee = m_container.read(e2eeServiceProvider);
  if (!e2ee->currentUserId) e2ee->currentUserId = *userId;
}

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
  std::vector<DisplayMessage> out;
  for (const OrderedJson& entry : outbox) {
    if (!entry.is_object()) continue;
    if (stringMember(entry, "chatId") != m_chatId) continue;
    if (!hasMember(entry, "plaintext") || !entry["plaintext"].is_string()) continue;
    if (hasMember(entry, "receipt")) continue;
    const std::string id = stringMember(entry, "id");
    if (id.empty()) continue;
    // Confirmed by the server: the entry was read before its receipt was written.
    if (m_confirmed.count(id)) continue;
    // A packet the server already holds (its answer was lost) shows as the server's message.
    if (hasMember(entry, "body") && entry["body"].is_object()) {
      const std::string signature = stringMember(entry["body"], "signature");
      if (!signature.empty() && std::any_of(fetched.begin(), fetched.end(), [&](const Message& m) {
            return m.signature == signature;
          })) {
        continue;
      }
    }
    DisplayMessage m;
    m.id = id;
    m.senderId = "me";
    m.text = entry["plaintext"].get<std::string>();
    int64_t createdAt = 0;
    if (hasMember(entry, "createdAt") && entry["createdAt"].is_number_integer()) {
      createdAt = entry["createdAt"].get<int64_t>();
    }
    m.time = localTimeOfMicros(createdAt);
    m.isMine = true;
    m.status = "sent";
    if (m_sending.count(id)) {
      // Being sent by this view right now: it is not failed (yet).
      m.isFailed = false;
    } else {
      m.isFailed = true;
      m.originalText = m.text;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Task<void> ChatDetailScreenState::loadMessagesImpl(bool silent) {
  auto self = shared_from_this();
  auto storage = m_container.read(storageServiceProvider);
  auto messageService = m_container.read(messageServiceProvider);
  auto cache = m_container.read(messageCacheServiceProvider);
  auto chats = m_container.read(chatServiceProvider);
  auto sender = m_container.read(durableMessageSenderProvider);
  const uint64_t confirmedBefore = m_confirmations;

  const std::optional<int> distance =
      m_host.distanceToEnd ? m_host.distanceToEnd() : std::optional<int>{};
  const bool nearBottom = !distance || *distance < kNearBottomPx;

  if (!silent) {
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

  m_remoteUserIdReady = std::make_shared<async::Completer<void>>();
  auto ready = m_remoteUserIdReady;

  try {
    if (!m_pageMemo) m_pageMemo = std::make_shared<MessagePageMemo>();
    ApiResult<std::vector<Message>> result =
        co_await messageService->getMessages(m_chatId, {.memo = m_pageMemo});
    if (!shown()) co_return;
    if (const ApiError* error = result.error()) {
      if (!silent) {
        m_isLoading = false;
        if (m_messages.empty()) {
          m_loadError = QString::fromStdString(error->message);
        } else {
          m_loadError.reset();
        }
        changed();
      }
      co_return;
    }
    std::vector<Message> fetched = result.ok()->data;
    std::reverse(fetched.begin(), fetched.end());
    m_pageSettled = m_pageSettled && m_pageMemo->unchanged();

    const std::optional<std::string> userId = signedInUserId();
    if (!userId || userId->empty()) {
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
    std::optional<std::string> peer;
    const bool peerReadFirst = !m_isGroup && !m_participantPeer;
    if (peerReadFirst) {
      peer = co_await resolvePeer(chats, userId);
      if (!shown()) co_return;
    }
    const std::optional<std::string> participant = peer ? peer : m_participantPeer;

    // The page the last poll found and settled, and nothing of this view's own changed since:
    // reading it again would show the same, so only the peer and the trust state are asked.
    if (silent && m_pageSettled && !m_isLoading && m_sending.empty() && m_confirmed.empty()) {
      const std::vector<OrderedJson> outbox = co_await sender->unsentEntries(m_chatId);
      if (!shown()) co_return;
      if (outbox == m_settledOutbox && m_sending.empty() && m_confirmed.empty()) {
        // The peer named by the record stays: the record's two participants do not change
        // while its page does not.
        co_await endLoad(chats, messageService, userId, peerReadFirst, peer, ready, {},
                         nearBottom, m_remoteUserId.has_value());
        co_return;
      }
    }

    std::vector<DisplayMessage> list;
    std::set<std::string> openedIds;
    std::vector<std::string> toMark;
    // Read only when an own message's text is missing: the outbox may still hold it, when the
    // server took the packet but its answer never arrived.
    std::optional<std::vector<OrderedJson>> outboxForOwn;
    std::set<std::string> keylessSenders;
    std::map<std::string, CachedMessage> opened;
    bool settled = true;
    for (const Message& message : fetched) {
      bool isMine = message.sender_id == *userId;
      std::string senderId = message.sender_id;
      if (!m_isGroup && message.sender_key_blob && !message.sender_key_blob->empty()) {
        if (isMine) continue;
        try {
          if (!co_await cache->isDistributionProcessed(m_chatId, message.id)) {
            co_await cache->processDistribution(message, m_chatId);
          }
        } catch (...) {
          settled = false;
          log().e("Verarbeitung der Sender-Key-Distribution von " + message.sender_id +
                  " fehlgeschlagen: " + exceptionMessage(std::current_exception()));
        }
        continue;
      }
      QDateTime time = localTimeOrNow(message.created_at);
      std::string shownText;
      // Opened and signed by the sender the server names. A cached text keeps the sender it was
      // verified for, which a server that relabels an old message cannot change.
      bool fromNamedSender = false;
      if (message.ciphertext.rfind(kPlaceholderPrefix, 0) == 0) {
        shownText = placeholderText().toStdString();
      } else {
        if (opened.count(message.id) == 0) {
          const std::vector<IncomingMessage> run =
              cacheRun(fetched, static_cast<size_t>(&message - fetched.data()), m_isGroup, *userId,
                       m_chatId);
          const std::vector<CachedMessage> read = co_await cache->getOrDecryptBatch(run, *userId);
          for (size_t i = 0; i < run.size() && i < read.size(); ++i) {
            opened.insert_or_assign(run[i].message.id, read[i]);
          }
        }
        if (!shown()) co_return;
        CachedMessage cached = opened.at(message.id);
        if (cached.status != MessageDecryptStatus::ok) settled = false;
        if (cached.status == MessageDecryptStatus::keyNotYetReceived) {
          keylessSenders.insert(message.sender_id);
        }
        if (cached.status == MessageDecryptStatus::ok && !m_isGroup && !cached.isOwn &&
            cached.senderId != participant) {
          // Signed by a device the user verified, but of someone outside this chat: shown here
          // it would pass for the peer's word.
          if (m_outsiderWarned.insert(message.id).second) {
            log().w("[ChatDetail _loadMessages] Message " + message.id + " was signed by " +
                    cached.senderId + ", who is not a participant of this chat – not shown");
          }
          continue;
        }
        if (cached.status == MessageDecryptStatus::ok) {
          shownText = cached.text;
          time = localTimeOfMicros(cached.ts);
          fromNamedSender = cached.senderId == message.sender_id;
          // The cache holds the sender whose signature and device trust were checked when the
          // message first opened; the server's label is only its word and never overrides it.
          senderId = cached.senderId;
          isMine = cached.isOwn;
          if (!fromNamedSender && m_relabelWarned.insert(message.id).second) {
            log().w("[ChatDetail _loadMessages] Message " + message.id + ": the server names " +
                    message.sender_id + " as sender, it was verified as " + cached.senderId +
                    "'s – the server's sender is ignored");
          }
        } else if (const std::optional<std::string> unsent =
                       cached.status == MessageDecryptStatus::ownMessageUnavailable && isMine
                           ? co_await outboxPlaintextOf(sender, message, outboxForOwn)
                           : std::nullopt) {
          shownText = *unsent;
        } else {
          shownText = statusText(cached.status).toStdString();
        }
      }
      if (fromNamedSender) openedIds.insert(message.id);
      // Only a message this device could read counts as delivered to it, and only as the
      // message of the sender it was verified for.
      if (!isMine && message.status == "sent" && fromNamedSender) toMark.push_back(message.id);
      DisplayMessage d;
      d.id = message.id;
      d.senderId = senderId;
      d.text = std::move(shownText);
      d.time = time;
      d.isMine = isMine;
      d.isFailed = false;
      d.status = message.status;
      list.push_back(std::move(d));
    }

    if (!shown()) co_return;
    const std::vector<OrderedJson> outbox = co_await sender->unsentEntries(m_chatId);
    if (!shown()) co_return;
    // A send confirmed while this load ran may be missing from a page fetched before its post:
    // its confirmed bubble stays until a later load has the message from the server.
    for (const auto& entry : m_confirmed) {
      const Confirmation& confirmation = entry.second;
      if (confirmation.number <= confirmedBefore) continue;
      const auto isReceipt = [&](const DisplayMessage& d) {
        return d.id == confirmation.receiptId;
      };
      if (std::any_of(list.begin(), list.end(), isReceipt)) continue;
      auto current = std::find_if(m_messages.begin(), m_messages.end(), isReceipt);
      if (current != m_messages.end()) list.push_back(*current);
    }
    // What was confirmed before this load started is in what it fetched and read.
    std::erase_if(m_confirmed,
                  [&](const auto& entry) { return entry.second.number <= confirmedBefore; });
    for (DisplayMessage& m : unsentOutboxEntries(outbox, fetched)) list.push_back(std::move(m));

    // A poll that brings what is shown redraws nothing.
    const bool same = !m_isLoading && list == m_messages;
    m_messages = std::move(list);
    m_openedIds = std::move(openedIds);
    m_isLoading = false;
    if (!same) changed();
    if (m_isGroup && !keylessSenders.empty()) (void)fetchSenderKeys(std::move(keylessSenders));
    if (!fetched.empty()) {
      // The chat list tells unread by the newest message meant for display, which a sender-key
      // delivery is not: with the delivery's id stored, a chat just read would show as unread
      // until its next message. A page of deliveries only stores the newest of them.
      auto newestShown = std::find_if(fetched.rbegin(), fetched.rend(), [](const Message& m) {
        return !m.sender_key_blob || m.sender_key_blob->empty();
      });
      const Message& synced = newestShown != fetched.rend() ? *newestShown : fetched.back();
      // The stored id is rewritten only when it changes: every write is a journaled
      // transaction, and an idle chat would otherwise pay one per poll.
      if (!m_lastSyncId) m_lastSyncId = co_await storage->loadLastSyncId(m_chatId);
      if (*m_lastSyncId != synced.id) {
        co_await storage->saveLastSyncId(m_chatId, synced.id);
        m_lastSyncId = synced.id;
      }
      if (containerReachable()) {
        m_container.notifier(chatListProvider)->markChatReadLocal(m_chatId);
      }
    }

    m_pageSettled = settled && keylessSenders.empty() && toMark.empty();
    m_settledOutbox = outbox;
    co_await endLoad(chats, messageService, userId, peerReadFirst, peer, ready, std::move(toMark),
                     !silent || nearBottom);
  } catch (...) {
    const std::string what = exceptionMessage(std::current_exception());
    log().e("[ChatDetail _loadMessages] CATCH Exception: " + what);
    if (!silent && shown()) {
      m_isLoading = false;
      m_loadError = text("chatView.connectionError") + QString::fromStdString(what);
      changed();
    }
  }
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

  m_tasks.add(refreshTrustStatus());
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
  for (const OrderedJson& entry : *outbox) {
    if (!entry.is_object() || stringMember(entry, "chatId") != m_chatId) continue;
    if (!hasMember(entry, "body") || !entry["body"].is_object()) continue;
    if (stringMember(entry["body"], "signature") != message.signature) continue;
    if (hasMember(entry, "plaintext") && entry["plaintext"].is_string()) {
      co_return entry["plaintext"].get<std::string>();
    }
  }
  co_return std::nullopt;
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

Task<void> ChatDetailScreenState::loadCalls() {
  auto self = shared_from_this();
  // A closed view may outlive its container (the first load still running): it asks nothing.
  if (m_closed) co_return;
  try {
    auto api = m_container.read(callApiServiceProvider);
    ApiResult<std::vector<Call>> result = co_await api->listCalls(m_chatId);
    if (!result.isOk() || !shown()) co_return;
    if (m_calls == result.ok()->data) co_return;
    m_calls = result.ok()->data;
    changed();
  } catch (...) {
    log().w("[ChatDetail] Laden des Anruf-Verlaufs fehlgeschlagen: " +
            exceptionMessage(std::current_exception()));
  }
}

// ---- header and chat actions -------------------------------------------------------------------

QString ChatDetailScreenState::titleText() const {
  if (!m_displayChatName.empty()) return QString::fromStdString(m_displayChatName);
  return text(m_isGroup ? "chatHeader.defaultTitleGroup" : "chatHeader.defaultTitleDirect");
}

Task<void> ChatDetailScreenState::showEditNameDialog() {
  auto self = shared_from_this();
  if (!m_host.editName) co_return;
  const std::optional<QString> answer =
      co_await m_host.editName(QString::fromStdString(m_displayChatName));
  if (!answer || m_closed) co_return;
  const std::string name = answer->trimmed().toStdString();
  m_displayChatName.clear();
  m_displayChatName = name.empty() ? titleText().toStdString() : name;
  changed();
  try {
    auto chats = m_container.read(chatServiceProvider);
    // Taken before the wait: the list shows the name the server took, also when the view was
    // closed meanwhile.
    auto chatList = m_container.notifier(chatListProvider);
    ApiResult<ChatData> result = co_await chats->updateChatDisplayName(m_chatId, name);
    if (result.isOk()) {
      chatList->updateChatNameLocal(m_chatId, name);
      co_return;
    }
    const std::string message = result.error()->message;
    log().w("Failed to update chat name: " + message);
    if (shown() && m_host.showSnackBar)
      m_host.showSnackBar(text("chatHeader.renameFailed") + QString::fromStdString(message));
  } catch (...) {
    const std::string error = exceptionMessage(std::current_exception());
    log().w("Error updating chat name: " + error);
    if (shown() && m_host.showSnackBar)
      m_host.showSnackBar(text("chatHeader.renameFailed") + QString::fromStdString(error));
  }
}

Task<void> ChatDetailScreenState::startCall(std::string kind) {
  auto self = shared_from_this();
  try {
    const std::optional<std::string> me = signedInUserId();
    std::vector<CallTarget> targets;
    auto e2ee = m_container.read(e2eeServiceProvider);
    auto chats = m_container.read(chatServiceProvider);
    if (m_isGroup) {
      ApiResult<ChatData> chat = co_await chats->getChat(m_chatId);
      if (chat.isOk()) {
        std::vector<std::string> members;
        for (const ChatMemberProfile& m : chat.ok()->data.members) members.push_back(m.id);
        if (members.empty()) members = chat.ok()->data.participantIds;
        for (const std::string& member : members) {
          if (me && member == *me) continue;
          for (const std::string& device : co_await e2ee->ensureSessionsForAllDevices(member)) {
            targets.push_back({device, member});
          }
        }
      }
    } else {
      std::optional<std::string> peer = m_remoteUserId;
      if (!peer) peer = co_await resolvePeer(chats, me);
      if (!peer) co_return;
      for (const std::string& device : co_await e2ee->ensureSessionsForAllDevices(*peer)) {
        targets.push_back({device, *peer});
      }
    }
    // The call session belongs to the app, not to this view: a call the user started is placed
    // even when the view was closed during the device checks, unless the app has gone with its
    // container. Only the in-call page and the snack bar need the view, and they come only
    // while it is shown.
    if (targets.empty() || !containerReachable()) co_return;
    co_await m_container.notifier(callUiProvider)->startCall(m_chatId, kind, targets);
    if (shown() && m_host.openInCall) m_host.openInCall();
  } catch (...) {
    log().e("[ChatDetail] Anruf konnte nicht gestartet werden: " +
            exceptionMessage(std::current_exception()));
    if (shown() && m_host.showSnackBar) {
      m_host.showSnackBar(text(callStartFailureText(std::current_exception())));
    }
  }
}

Task<void> ChatDetailScreenState::confirmResetSession() {
  auto self = shared_from_this();
  if (!m_remoteUserId || !m_host.confirm) co_return;
  const std::string peer = *m_remoteUserId;
  const bool yes =
      co_await m_host.confirm(text("chatHeader.resetTitle"), text("chatHeader.resetText"),
                              text("chatHeader.resetCancel"), text("chatHeader.resetConfirm"));
  if (!yes || !shown()) co_return;
  co_await m_container.read(e2eeServiceProvider)->resetDirectSession(peer);
  if (!shown()) co_return;
  if (m_host.showSnackBar) m_host.showSnackBar(text("chatHeader.resetDone"));
  co_await loadMessages(false);
}

Task<void> ChatDetailScreenState::confirmDeleteDirectChat() {
  auto self = shared_from_this();
  if (!m_host.confirm || !m_host.context) co_return;
  const QString body =
      AppLocalizations::of(m_host.context)
          .text(tid::chatHeader::deleteText, {{"name", QString::fromStdString(m_displayChatName)}});
  const bool yes =
      co_await m_host.confirm(text("chatHeader.deleteTitle"), body, text("chatHeader.deleteCancel"),
                              text("chatHeader.deleteConfirm"));
  if (!yes || !containerReachable()) co_return;
  auto cache = m_container.read(messageCacheServiceProvider);
  ApiResult<OrderedJson> result =
      co_await m_container.read(chatServiceProvider)->deleteChat(m_chatId);
  if (result.isOk()) {
    // The chat is gone for both participants: its plaintexts must not stay on this device just
    // because the user left the view before the server answered.
    co_await cache->clearChat(m_chatId);
    if (!shown()) co_return;
    (void)m_container.notifier(chatListProvider)->loadChats();
    if (m_host.closePage) m_host.closePage();
    co_return;
  }
  if (!shown()) co_return;
  if (m_host.showSnackBar)
    m_host.showSnackBar(text("chatHeader.deleteFailed") +
                        QString::fromStdString(result.error()->message));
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

// ---- timeline and composer ---------------------------------------------------------------------

QDateTime ChatDetailScreenState::itemTime(const TimelineItem& item) {
  if (const auto* m = std::get_if<DisplayMessage>(&item)) return m->time;
  const Call& call = std::get<Call>(item);
  if (auto micros = parseIso8601(call.createdAt)) return localTimeOfMicros(*micros);
  return QDateTime::fromMSecsSinceEpoch(0);
}

std::vector<TimelineItem> ChatDetailScreenState::timelineItems() const {
  std::vector<TimelineItem> items;
  items.reserve(m_messages.size() + m_calls.size());
  for (const DisplayMessage& m : m_messages) items.emplace_back(m);
  for (const Call& c : m_calls) items.emplace_back(c);
  std::stable_sort(items.begin(), items.end(), [](const TimelineItem& a, const TimelineItem& b) {
    return itemTime(a) < itemTime(b);
  });
  return items;
}

void ChatDetailScreenState::onMessageTextChanged(const QString& newText, std::optional<int> cursor,
                                                 bool shiftHeld) {
  const int length = static_cast<int>(newText.size());
  const int previous = m_lastTextLength;
  m_lastTextLength = length;
  if (length != previous + 1 || shiftHeld) return;
  // The character this edit inserted sits just before the cursor; the last character of the
  // whole text may be an older line break.
  const int at = std::clamp(cursor.value_or(length), 1, length) - 1;
  if (newText.at(at) != QChar('\n')) return;
  QString stripped = newText;
  stripped.remove(at, 1);
  if (m_host.setComposerText) m_host.setComposerText(stripped);
  m_lastTextLength = static_cast<int>(stripped.size());
  (void)sendMessage();
}

void ChatDetailScreenState::toggleEmojiPicker() {
  if (m_showEmojiPicker) {
    m_showEmojiPicker = false;
    changed();
    if (m_host.focusComposer) m_host.focusComposer();
    return;
  }
  if (m_host.blurComposer) m_host.blurComposer();
  m_showEmojiPicker = true;
  changed();
}

void ChatDetailScreenState::closeEmojiPicker() {
  if (!m_showEmojiPicker) return;
  m_showEmojiPicker = false;
  changed();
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

void ChatDetailScreenState::scrollToBottom(bool instant) {
  if (!shown() || !m_host.scrollToEnd) return;
  auto fn = m_host.scrollToEnd;
  std::weak_ptr<ChatDetailScreenState> weak = weak_from_this();
  auto later = [](std::weak_ptr<ChatDetailScreenState> w, bool jump) -> Task<void> {
    co_await async::delay(jump ? 0 : 100);
    auto s = w.lock();
    if (!s || !s->shown() || !s->m_host.scrollToEnd) co_return;
    s->m_host.scrollToEnd(jump);
  };
  (void)later(weak, instant);
}

// ---- trust -----------------------------------------------------------------------------------

Task<void> ChatDetailScreenState::refreshTrustStatus() {
  auto self = shared_from_this();
  // A closed view shows no trust state (and may be called after its container went).
  if (m_closed) co_return;
  // One refresh at a time: a call while one runs has it run once more when it ends (what the
  // caller asks about may have changed after the running one read it), and waits for that.
  if (m_trustInFlight) {
    m_trustAgain = true;
    co_await *m_trustInFlight;
    co_return;
  }
  auto run = [](std::shared_ptr<ChatDetailScreenState> s) -> Task<void> {
    std::exception_ptr failure;
    do {
      s->m_trustAgain = false;
      failure = nullptr;
      try {
        co_await s->refreshTrustOnce();
      } catch (...) {
        failure = std::current_exception();
      }
    } while (s->m_trustAgain && !s->m_closed);
    s->m_trustInFlight.reset();
    if (failure) std::rethrow_exception(failure);
  };
  Task<void> task = run(self);
  m_tasks.add(task);
  if (task.isReady()) {
    co_await std::move(task);
    co_return;
  }
  async::SharedTask<void> shared = task.share();
  m_trustInFlight = shared;
  co_await shared;
}

Task<void> ChatDetailScreenState::refreshTrustOnce() {
  auto self = shared_from_this();
  if (m_closed) co_return;
  if (m_isGroup) {
    co_await refreshGroupTrust();
    co_return;
  }
  if (!m_remoteUserId) co_return;
  const std::string peer = *m_remoteUserId;
  auto trust = m_container.read(identityTrustServiceProvider);
  auto e2ee = m_container.read(e2eeServiceProvider);
  const bool gateChanged = co_await refreshDeviceGate(trust, peer);
  const std::optional<AggregateTrust> aggregate = co_await trust->peekAggregate(peer);
  bool verified = aggregate && aggregate->status == IdentityTrustStatus::verified;
  if (verified) {
    std::vector<std::string> devices;
    try {
      devices = co_await e2ee->remoteDeviceIds(peer);
    } catch (...) {
      devices.clear();
    }
    // While the peer's devices are unknown nothing is known to be verified: the gate stays.
    if (devices.empty()) verified = false;
    for (const std::string& deviceId : devices) {
      if (!verified) break;
      const std::optional<IdentityTrust> record = co_await trust->peek(peer, deviceId);
      if (!record || record->status != IdentityTrustStatus::verified) verified = false;
    }
  }
  if (!shown()) co_return;
  const bool identityChanged = aggregate && aggregate->status == IdentityTrustStatus::changed;
  const Tristate postQuantum = e2ee->isPostQuantumWith(peer);
  if (!gateChanged && m_trustLoaded && m_identityChanged == identityChanged &&
      m_isVerified == verified && m_isPostQuantum == postQuantum) {
    co_return;
  }
  m_trustLoaded = true;
  m_identityChanged = identityChanged;
  m_isVerified = verified;
  m_isPostQuantum = postQuantum;
  changed();
}

Task<void> ChatDetailScreenState::refreshGroupTrust() {
  auto self = shared_from_this();
  if (m_closed || m_memberNames.empty()) co_return;
  auto trust = m_container.read(identityTrustServiceProvider);
  std::map<std::string, Tristate> result;
  const auto members = m_memberNames;
  for (const auto& [memberId, name] : members) {
    try {
      result[memberId] = co_await trust->allDevicesVerifiedForSending(memberId);
    } catch (...) {
      result[memberId] = std::nullopt;
    }
  }
  if (!shown()) co_return;
  if (m_trustLoaded && m_groupMemberTrust == result) co_return;
  m_trustLoaded = true;
  m_groupMemberTrust = std::move(result);
  changed();
}

bool ChatDetailScreenState::showSafetyGate() const {
  if (!m_isGroup) return (m_trustLoaded && !m_isVerified) || ownDevicesGate();
  return std::any_of(m_groupMemberTrust.begin(), m_groupMemberTrust.end(),
                     [](const auto& kv) { return kv.second == false; });
}

std::vector<ChatDetailScreenState::GateCard> ChatDetailScreenState::groupGateCards() const {
  const std::optional<std::string> me = signedInUserId();
  std::vector<GateCard> cards;
  for (const auto& [memberId, value] : m_groupMemberTrust) {
    GateCard card;
    card.userId = memberId;
    card.value = value;
    if (me && memberId == *me) {
      card.title = text("trustGate.ownCardTitle");
    } else if (auto it = m_memberNames.find(memberId); it != m_memberNames.end()) {
      card.title = QString::fromStdString(it->second);
    } else {
      card.title = QString::fromStdString(memberId);
    }
    cards.push_back(std::move(card));
  }
  auto nameOf = [&](const std::string& id) {
    auto it = m_memberNames.find(id);
    return it == m_memberNames.end() ? std::string() : it->second;
  };
  std::stable_sort(cards.begin(), cards.end(), [&](const GateCard& a, const GateCard& b) {
    const bool aFalse = a.value == false;
    const bool bFalse = b.value == false;
    if (aFalse != bFalse) return aFalse;
    return nameOf(a.userId) < nameOf(b.userId);
  });
  return cards;
}

namespace {

enum class DirectGateKind { peer, peerAddedDevice, ownDevices };

// The peer's unverified state comes first: the own devices are asked for once the peer is
// settled, so the gate never names two things at a time.
DirectGateKind directGateKind(const ChatDetailScreenState& s) {
  if (s.trustLoaded() && !s.isVerified()) {
    return !s.identityChanged() && !s.peerAddedDevices().empty() ? DirectGateKind::peerAddedDevice
                                                                 : DirectGateKind::peer;
  }
  return s.unverifiedOwnDevices().empty() ? DirectGateKind::peer : DirectGateKind::ownDevices;
}

QString joinedNames(const std::vector<std::string>& names) {
  QStringList list;
  for (const std::string& name : names) list << QString::fromStdString(name);
  return list.join(", ");
}

std::string deviceName(const RemoteDevice& device) {
  return device.displayName.empty() ? device.deviceId : device.displayName;
}

}  // namespace

Task<bool> ChatDetailScreenState::refreshDeviceGate(std::shared_ptr<IdentityTrustService> trust,
                                                    std::string peer) {
  auto self = shared_from_this();
  auto e2ee = m_container.read(e2eeServiceProvider);
  const std::optional<std::string> me = signedInUserId();
  std::vector<std::string> own;
  std::vector<std::string> added;
  try {
    if (me && *me != peer) {
      for (const RemoteDevice& device : co_await trust->devicesHoldingBackSending(*me)) {
        own.push_back(deviceName(device));
      }
    }
    const std::vector<RemoteDevice> holding = co_await trust->devicesHoldingBackSending(peer);
    // Fresh from the listing above: a device on it that holds nothing back is verified, so the
    // peer is a known contact and the others were added since.
    const std::vector<std::string> listed = co_await e2ee->remoteDeviceIds(peer);
    const bool known = std::any_of(listed.begin(), listed.end(), [&](const std::string& id) {
      return std::none_of(holding.begin(), holding.end(),
                          [&](const RemoteDevice& d) { return d.deviceId == id; });
    });
    for (const RemoteDevice& device : holding) {
      if (!known) break;
      const std::optional<IdentityTrust> record = co_await trust->peek(peer, device.deviceId);
      if (!record || record->status == IdentityTrustStatus::pinned) {
        added.push_back(deviceName(device));
      }
    }
  } catch (...) {
    // Not known now: the gate keeps what the last refresh found.
    co_return false;
  }
  if (!shown()) co_return false;
  const bool gateChanged = own != m_unverifiedOwnDevices || added != m_peerAddedDevices;
  m_unverifiedOwnDevices = std::move(own);
  m_peerAddedDevices = std::move(added);
  co_return gateChanged;
}

QString ChatDetailScreenState::directGateTitle() const {
  switch (directGateKind(*this)) {
    case DirectGateKind::peerAddedDevice:
      return AppLocalizations::of(m_host.context.data())
          .text(tid::trustGate::peerAddedDeviceTitle,
                {{"name", QString::fromStdString(m_displayChatName)}});
    case DirectGateKind::ownDevices:
      return text("trustGate.ownDeviceTitle");
    case DirectGateKind::peer:
      break;
  }
  return text("trustGate.directGateTitle");
}

QString ChatDetailScreenState::directGateText() const {
  const AppLocalizations& l10n = AppLocalizations::of(m_host.context.data());
  const QString name = QString::fromStdString(m_displayChatName);
  switch (directGateKind(*this)) {
    case DirectGateKind::peerAddedDevice:
      return l10n.text(tid::trustGate::peerAddedDeviceText,
                       {{"name", name}, {"device", joinedNames(m_peerAddedDevices)}});
    case DirectGateKind::ownDevices:
      return l10n.text(tid::trustGate::ownDeviceText,
                       {{"device", joinedNames(m_unverifiedOwnDevices)}});
    case DirectGateKind::peer:
      break;
  }
  return l10n.text(tid::trustGate::directGateText, {{"name", name}});
}

QString ChatDetailScreenState::directGateButton() const {
  return text(directGateKind(*this) == DirectGateKind::ownDevices ? "trustGate.ownDeviceButton"
                                                                  : "trustGate.directGateButton");
}

Task<void> ChatDetailScreenState::openDirectGateTarget() {
  auto self = shared_from_this();
  const std::optional<std::string> me = signedInUserId();
  if (directGateKind(*this) == DirectGateKind::ownDevices && me) {
    co_await openSafetyNumberFor(*me, text("trustGate.ownCardTitle").toStdString());
    co_return;
  }
  co_await openSafetyNumber();
}

Task<void> ChatDetailScreenState::openSafetyNumber() {
  auto self = shared_from_this();
  std::optional<std::string> peer = m_remoteUserId;
  if (!peer) peer = co_await resolveRemoteUserId();
  if (!peer || !shown() || !m_host.openSafetyNumberPage) co_return;
  co_await m_host.openSafetyNumberPage(*peer, m_displayChatName);
  co_await refreshTrustStatus();
}

Task<void> ChatDetailScreenState::openSafetyNumberFor(std::string userId, std::string title) {
  auto self = shared_from_this();
  if (!shown() || !m_host.openSafetyNumberPage) co_return;
  co_await m_host.openSafetyNumberPage(userId, title);
  co_await refreshTrustStatus();
}

// ---- sending ---------------------------------------------------------------------------------

void ChatDetailScreenState::markFailed(const std::string& id, const std::string& sentText) {
  for (DisplayMessage& m : m_messages) {
    if (m.id == id) {
      m = m.copyWith({.text = sentText,
                      .originalText = std::optional<std::string>(sentText),
                      .isFailed = true});
    }
  }
}

Task<void> ChatDetailScreenState::sendMessage(std::optional<std::string> text,
                                              std::optional<std::string> retryId, int retryCount) {
  auto self = shared_from_this();
  if (text) {
    co_await sendBody(std::move(text), std::move(retryId), retryCount, nullptr);
    co_return;
  }
  // New messages go out in the order they were sent; each waits for the one before.
  auto turn = std::make_shared<async::Completer<void>>();
  std::shared_ptr<async::Completer<void>> previous = std::exchange(m_sendTurn, turn);
  try {
    co_await sendBody(std::nullopt, std::move(retryId), retryCount, previous);
  } catch (...) {
    log().e("[ChatDetail _sendMessage] CATCH Exception: " +
            exceptionMessage(std::current_exception()));
  }
  if (previous) co_await previous->task();
  turn->complete();
}

Task<void> ChatDetailScreenState::sendBody(std::optional<std::string> givenText,
                                           std::optional<std::string> retryId, int retryCount,
                                           std::shared_ptr<async::Completer<void>> previous) {
  auto self = shared_from_this();
  const QString composerRaw = !givenText && m_host.composerText ? m_host.composerText() : QString();
  const std::string sendText = givenText ? *givenText : composerRaw.trimmed().toStdString();
  if (sendText.empty() || (givenText && m_intentsSaving > 0)) co_return;
  const bool isNew = !givenText;
  log().d("[ChatDetail _sendMessage] start | isInitialSend=" +
          std::string(isNew ? "true" : "false") + " retryCount=" + std::to_string(retryCount) +
          " isGroup=" + std::string(m_isGroup ? "true" : "false") +
          " textLen=" + std::to_string(QString::fromStdString(sendText).size()) +
          " remoteUserId=" + m_remoteUserId.value_or("null"));

  // A message the user sent is sent also when the view closes meanwhile, and the view may then
  // outlive its container: everything the send needs is taken now.
  auto sender = m_container.read(durableMessageSenderProvider);
  auto e2ee = m_container.read(e2eeServiceProvider);
  auto chats = m_container.read(chatServiceProvider);
  std::shared_ptr<GroupKeyDistributionService> groupKeys;
  if (m_isGroup) groupKeys = m_container.read(groupKeyDistributionServiceProvider);
  const std::optional<std::string> userAtStart = signedInUserId();
  std::string id;
  if (isNew) {
    // Two sends within one microsecond (a burst of Enter presses) still get two ids.
    m_lastClientMicros = std::max(Clock::system()->nowMicros(), m_lastClientMicros + 1);
    id = "temp_" + std::to_string(m_lastClientMicros);
    // The sent text leaves the composer now: what the user types from here on is the next
    // message, and a second press finds nothing to send.
    ++m_intentsSaving;
    ++m_draftRevision;
    m_heldDraft.clear();
    if (m_host.setComposerText) m_host.setComposerText(QString());
    m_lastTextLength = 0;
    if (m_host.focusComposer) m_host.focusComposer();
    changed();
    // The draft still holds the sent text; it is replaced by what the composer holds in the
    // intent's own transaction, so that a kill leaves either the draft or the intent.
    std::function<Task<void>()> alongside;
    if (m_draftStorage && m_draftStorage->currentUserId() == m_draftOwner &&
        m_draftApi->baseUrl() == m_draftServer) {
      alongside = [self, storage = m_draftStorage, server = m_draftServer,
                   chatId = m_chatId]() -> Task<void> {
        const QString now = self->m_heldDraft;
        co_await storage->saveDraft(server, chatId, now.toStdString());
        self->m_lastPersistedDraft = now;
      };
    }
    // Edits typed before the press may still wait in the chat's draft chain: once they have
    // landed (later ones are held meanwhile), the intent's transaction writes the draft last, and
    // no older edit, the sent text again, lands after it.
    if (alongside) {
      try {
        (void)co_await m_draftStorage->loadDraft(m_draftServer, m_chatId);
      } catch (...) {
        // A draft that cannot be read is replaced by the transaction all the same.
      }
    }
    try {
      co_await sender->saveIntent(m_chatId, id, sendText, userAtStart.value_or(""),
                                  std::move(alongside));
    } catch (...) {
      log().e("Cannot persist outgoing intent: " + exceptionMessage(std::current_exception()));
      --m_intentsSaving;
      // Nothing was stored: the text goes back to the composer, before what was typed since.
      if (m_host.composerText && m_host.setComposerText) {
        const QString typed = m_host.composerText();
        const QString restored = typed.isEmpty() ? composerRaw : composerRaw + "\n" + typed;
        m_host.setComposerText(restored);
        m_lastTextLength = static_cast<int>(restored.size());
      }
      if (m_intentsSaving == 0) persistDraft();
      if (shown()) {
        m_sendError = text("chatSend.notSaved");
        m_sendFailureCause.reset();
      }
      changed();
      co_return;
    }
    m_sending.insert(id);
    --m_intentsSaving;
    if (containerReachable()) m_container.invalidate(chatDraftProvider(m_chatId));
    // What was typed while the intent was stored goes to the draft as usual now.
    if (m_intentsSaving == 0) persistDraft();
    if (!shown()) {
      m_sending.erase(id);
      co_return;
    }
    DisplayMessage optimistic;
    optimistic.id = id;
    optimistic.senderId = "me";
    optimistic.text = sendText;
    optimistic.time = QDateTime::currentDateTime();
    optimistic.isMine = true;
    optimistic.status = "sent";
    // A load while the intent was stored may already show it from the outbox: one bubble.
    auto shownAlready = std::find_if(m_messages.begin(), m_messages.end(),
                                     [&](const DisplayMessage& m) { return m.id == id; });
    if (shownAlready != m_messages.end()) {
      *shownAlready = std::move(optimistic);
    } else {
      m_messages.push_back(std::move(optimistic));
    }
    changed();
    scrollToBottom();
  } else {
    auto it = std::find_if(m_messages.rbegin(), m_messages.rend(), [&](const DisplayMessage& m) {
      return m.isFailed && (!retryId || m.id == *retryId);
    });
    if (it == m_messages.rend()) co_return;
    id = it->id;
    *it = it->copyWith({.text = sendText, .isFailed = false});
    m_sending.insert(id);
    changed();
  }

  // Set where the failure's cause is known better than its text tells.
  std::optional<SendFailureCause> refusal;
  std::string failure;
  try {
    if (previous) co_await previous->task();
    const std::optional<std::string> me = containerReachable() ? signedInUserId() : userAtStart;
    const std::string userId = me.value_or("");
    if (!m_isGroup && !m_remoteUserId) {
      log().d(
          "[ChatDetail _sendMessage] Pfad A: remoteUserId fehlt – warte auf laufenden Ladevorgang");
      if (auto ready = m_remoteUserIdReady) {
        const bool inTime = co_await waitAtMost(ready->task(), kPeerWaitMs);
        if (!inTime) {
          log().w(
              "[ChatDetail _sendMessage] Pfad A: Completer-Timeout – fahre mit Direktauflösung "
              "fort");
        }
      }
      if (!m_remoteUserId) m_remoteUserId = co_await resolvePeer(chats, me);
      if (!m_remoteUserId) {
        log().e(
            "[ChatDetail _sendMessage] Pfad C: Auflösung FEHLGESCHLAGEN – Platzhalter-Fehlerpfad");
        m_sending.erase(id);
        if (shown()) {
          m_sendError = text("chatSend.noPartner");
          m_sendFailureCause.reset();
          markFailed(id, sendText);
          changed();
        }
        co_return;
      }
    }
    // The peer this send checks is the one it encrypts for: a load that ends meanwhile may
    // replace remoteUserId, or find none.
    const std::string peer = m_remoteUserId.value_or("");
    if (m_isGroup) {
      ApiResult<ChatData> group = co_await chats->getChat(m_chatId);
      if (const ApiError* error = group.error()) {
        refusal = causeOf(*error);
        throw std::runtime_error("Cannot verify current group members");
      }
      const auto& members = group.ok()->data.members;
      const bool stillMember =
          members.empty() || std::any_of(members.begin(), members.end(),
                                         [&](const ChatMemberProfile& m) { return m.id == userId; });
      if (!stillMember) {
        refusal = SendFailureCause::notMember;
        throw std::runtime_error("Cannot verify current group members");
      }
      co_await groupKeys->prepareForSend(m_chatId, group.ok()->data);
    } else {
      if (auto reason = co_await ensureSessionWith(e2ee, peer)) {
        throw std::runtime_error(reason->toStdString());
      }
    }
    const std::string chatId = m_chatId;
    const bool group = m_isGroup;
    DurableMessageSender::PacketBuilder encrypt = [e2ee, chatId, group, peer,
                                                   sendText]() -> Task<OrderedJson> {
      Bytes bytes(sendText.begin(), sendText.end());
      if (group) {
        OrderedJson packet = OrderedJson::object();
        packet["ciphertext"] = e2ee->encryptGroupMessage(chatId, bytes);
        packet["nonce"] = DurableMessageSender::kGroupNonce;
        return Task<OrderedJson>::fromValue(std::move(packet));
      }
      return e2ee->encryptDirectMessage(chatId, std::move(bytes), peer);
    };
    ApiResult<Message> result = co_await sender->send(m_chatId, encrypt, id, userId, sendText);
    m_sending.erase(id);
    if (const ApiOk<Message>* ok = result.ok()) {
      m_confirmed[id] = Confirmation{++m_confirmations, ok->data.id};
    }
    if (!shown()) co_return;
    if (const ApiOk<Message>* ok = result.ok()) {
      const Message& receipt = ok->data;
      log().d("[ChatDetail _sendMessage] ERFOLG | msgId=" + receipt.id +
              " status=" + receipt.status);
      for (DisplayMessage& m : m_messages) {
        if (m.id != id) continue;
        DisplayMessage confirmed;
        confirmed.id = receipt.id;
        confirmed.senderId = "me";
        confirmed.text = sendText;
        confirmed.time = localTimeOrNow(receipt.created_at);
        confirmed.isMine = true;
        confirmed.status = "sent";
        m = std::move(confirmed);
      }
      m_sendError.reset();
      m_sendFailureCause.reset();
      m_failureCauses.erase(id);
      changed();
    } else {
      const ApiError& error = *result.error();
      const bool chainBroken =
          error.details && error.details->is_object() &&
          stringMember(*error.details, "code") == DurableMessageSender::kChainBrokenCode;
      log().w("[ChatDetail _sendMessage] FEHLER | isHashChainBroken=" +
              std::string(chainBroken ? "true" : "false") +
              " retryCount=" + std::to_string(retryCount) + " message=" + error.message +
              " statusCode=" + std::to_string(error.statusCode));
      m_tasks.add(refreshTrustStatus());
      markFailed(id, sendText);
      if (chainBroken) {
        m_sendError = text("chatSend.chainChanged");
        m_sendFailureCause.reset();
        m_failureCauses.erase(id);
        changed();
      } else {
        showSendFailure(id, causeOf(error));
      }
    }
    co_return;
  } catch (...) {
    failure = exceptionMessage(std::current_exception());
  }
  m_sending.erase(id);
  log().e("[ChatDetail _sendMessage] CATCH Exception: " + failure);
  if (!shown()) co_return;
  SendFailureCause cause = refusal.value_or(causeOf(failure));
  if (cause == SendFailureCause::connection && !m_isGroup) {
    // A session that cannot be made with a device nobody verified is not the connection's
    // fault: the trust state says which it is.
    co_await refreshTrustStatus();
    if (!shown()) co_return;
    if (m_trustLoaded && (!m_isVerified || m_identityChanged)) {
      cause = SendFailureCause::verifyDevice;
    }
  } else {
    m_tasks.add(refreshTrustStatus());
  }
  markFailed(id, sendText);
  showSendFailure(id, cause);
}

void ChatDetailScreenState::showSendFailure(const std::string& id, SendFailureCause cause) {
  m_sendFailureCause = cause;
  if (cause == SendFailureCause::connection) {
    m_failureCauses.erase(id);
  } else {
    m_failureCauses[id] = cause;
  }
  m_sendError = causeText(cause);
  changed();
}

QString ChatDetailScreenState::causeText(SendFailureCause cause) const {
  switch (cause) {
    case SendFailureCause::notMember:
      return text("chatSend.notMember");
    case SendFailureCause::verifyDevice:
      return text("chatSend.verifyDevice");
    case SendFailureCause::signedOut:
      return text("chatSend.signedOut");
    case SendFailureCause::connection:
      break;
  }
  return text("chatSend.notSent");
}

ChatDetailScreenState::SendFailureCause ChatDetailScreenState::causeOf(
    const ApiError& error) const {
  if (error.statusCode == 401 || error.message == "Authentication expired") {
    return SendFailureCause::signedOut;
  }
  if (m_isGroup && (error.statusCode == 403 || error.statusCode == 404)) {
    return SendFailureCause::notMember;
  }
  return SendFailureCause::connection;
}

ChatDetailScreenState::SendFailureCause ChatDetailScreenState::causeOf(
    const std::string& failure) const {
  auto has = [&](const char* part) { return failure.find(part) != std::string::npos; };
  if (has("Authentication expired")) return SendFailureCause::signedOut;
  if (has("Cannot verify current group membership")) return SendFailureCause::notMember;
  if (has("Verify all group devices") || has("not verified") || has("device trust")) {
    return SendFailureCause::verifyDevice;
  }
  return SendFailureCause::connection;
}

std::optional<QString> ChatDetailScreenState::sendFailureAction() const {
  if (m_sendFailureCause == SendFailureCause::verifyDevice) {
    return text("trustGate.directGateButton");
  }
  if (m_sendFailureCause == SendFailureCause::signedOut) return text("chatSend.signIn");
  return std::nullopt;
}

Task<void> ChatDetailScreenState::actOnSendFailure() {
  auto self = shared_from_this();
  const std::optional<SendFailureCause> cause = m_sendFailureCause;
  if (cause == SendFailureCause::signedOut) {
    // The tokens are refused already; the logout ends the rest and the sign-in screen shows.
    co_await m_container.notifier(authProvider)->logout();
    co_return;
  }
  if (cause != SendFailureCause::verifyDevice) co_return;
  if (!m_isGroup) {
    co_await openSafetyNumber();
    co_return;
  }
  for (const auto& [member, trusted] : m_groupMemberTrust) {
    if (trusted == Tristate(true)) continue;
    auto name = m_memberNames.find(member);
    co_await openSafetyNumberFor(member, name != m_memberNames.end() ? name->second : member);
    co_return;
  }
}

Task<std::optional<QString>> ChatDetailScreenState::ensureSession(std::string peer) {
  return ensureSessionWith(m_container.read(e2eeServiceProvider), std::move(peer));
}

Task<std::optional<QString>> ChatDetailScreenState::ensureSessionWith(
    std::shared_ptr<E2eeService> e2ee, std::string peer) {
  auto self = shared_from_this();
  const std::optional<SessionEnsureError> error = co_await e2ee->ensureDirectSession(peer);
  if (!error) co_return std::nullopt;
  co_return text("chatSend.sessionEstablishFailed");
}

Task<void> ChatDetailScreenState::showRetryDialog(std::string id, std::string originalText) {
  auto self = shared_from_this();
  if (!m_host.confirmResend) co_return;
  auto cause = m_failureCauses.find(id);
  if (cause == m_failureCauses.end()) {
    const bool resend = co_await m_host.confirmResend(
        {text("chatSend.retryDialogText"), text("chatSend.retryResend"), true});
    if (resend) co_await retryFailedMessage(id, originalText);
    co_return;
  }
  // A resend would only fail again the same way: the dialog names the cause and offers its
  // way out instead.
  const SendFailureCause known = cause->second;
  m_sendFailureCause = known;
  const std::optional<QString> action = sendFailureAction();
  const bool act = co_await m_host.confirmResend(
      {causeText(known), action.value_or(text("chatSend.retryCancel")), action.has_value()});
  if (!act || !action) co_return;
  // Once its way was taken the message may be resent again.
  m_failureCauses.erase(id);
  co_await actOnSendFailure();
}

Task<void> ChatDetailScreenState::retryFailedMessage(std::string id, std::string text) {
  return sendMessage(std::move(text), std::move(id), 1);
}

// ---- drafts ----------------------------------------------------------------------------------

bool ChatDetailScreenState::draftContextValid() const {
  if (!shown() || !m_draftOwner || !m_draftStorage) return false;
  if (m_draftStorage->currentUserId() != m_draftOwner) return false;
  if (m_container.read(apiServiceProvider)->baseUrl() != m_draftServer) return false;
  return !m_container.read(vaultLockedProvider);
}

Task<void> ChatDetailScreenState::restoreDraft() {
  auto self = shared_from_this();
  if (!draftContextValid()) co_return;
  try {
    const std::optional<std::string> draft =
        co_await m_draftStorage->loadDraft(m_draftServer, m_chatId);
    if (!draftContextValid() || m_draftRevision != 0 || !draft) co_return;
    m_restoringDraft = true;
    m_lastPersistedDraft = QString::fromStdString(*draft);
    if (m_host.setComposerText) m_host.setComposerText(m_lastPersistedDraft);
    // The composer reports only the user's own edits: without this the first Enter after the
    // restored text would look like a paste and break the line instead of sending.
    m_lastTextLength = static_cast<int>(m_lastPersistedDraft.size());
    m_restoringDraft = false;
    changed();
  } catch (...) {
    m_restoringDraft = false;
    if (shown()) {
      m_sendError = text("chatSend.notSaved");
      changed();
    }
  }
}

void ChatDetailScreenState::persistDraft() {
  if (m_restoringDraft || !draftContextValid() || !m_host.composerText) return;
  const QString current = m_host.composerText();
  if (m_intentsSaving > 0) {
    if (current != m_heldDraft) {
      m_heldDraft = current;
      ++m_draftRevision;
    }
    return;
  }
  if (current == m_lastPersistedDraft) return;
  m_lastPersistedDraft = current;
  ++m_draftRevision;
  auto write = [](std::shared_ptr<ChatDetailScreenState> s, std::shared_ptr<StorageService> st,
                  std::string server, std::string chatId, std::string value) -> Task<void> {
    try {
      co_await st->saveDraft(server, chatId, value);
    } catch (...) {
      if (s->shown()) {
        s->m_sendError = s->text("chatSend.notSaved");
        s->changed();
      }
    }
  };
  (void)write(shared_from_this(), m_draftStorage, m_draftServer, m_chatId, current.toStdString());
  m_container.invalidate(chatDraftProvider(m_chatId));
}

}  // namespace varnel::ui
