#include "ui/state/chat_view_state.h"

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
#include "ui/state/chat_view_support.h"

namespace varnel::ui {

using namespace chat_view;

namespace {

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

}  // namespace varnel::ui
