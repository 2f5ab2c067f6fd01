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
#include "ui/state/chat_view_state.h"
#include "ui/state/chat_view_support.h"

namespace varnel::ui {

using namespace chat_view;

// ---- sending ---------------------------------------------------------------------------------

namespace {

// The text a new message sends, in the bytes its encryption takes.
std::string sendTextOf(const QString& composerRaw) { return composerRaw.trimmed().toStdString(); }

}  // namespace

size_t ChatDetailScreenState::bytesOverLimit(const QString& composerText) {
  // A UTF-16 unit takes at most three bytes in UTF-8: most texts need no encoding to tell.
  if (static_cast<size_t>(composerText.size()) * 3 <= E2eeService::maxPlaintextBytes()) return 0;
  return E2eeService::plaintextBytesOver(sendTextOf(composerText).size());
}

std::optional<QString> ChatDetailScreenState::composerLimitNotice(
    const QString& composerText) const {
  const size_t over = bytesOverLimit(composerText);
  if (over == 0) return std::nullopt;
  const AppLocalizations& l10n = AppLocalizations::of(m_host.context.data());
  const QLocale locale = l10n.locale();
  return l10n.text(
      tid::chatTimeline::composerTooLong,
      {{"over", locale.toString(static_cast<qulonglong>(over))},
       {"limit", locale.toString(static_cast<qulonglong>(E2eeService::maxPlaintextBytes()))}});
}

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

// What one send works with: everything taken at its start (a message the user sent is sent also
// when the view closes meanwhile, and the view may then outlive its container), and its message.
struct ChatDetailScreenState::SendPass {
  std::shared_ptr<DurableMessageSender> sender;
  std::shared_ptr<E2eeService> e2ee;
  std::shared_ptr<ChatService> chats;
  std::shared_ptr<GroupKeyDistributionService> groupKeys;
  std::optional<std::string> userAtStart;
  std::string userId;
  // The composer's text as it was (new messages), and the text sent.
  QString composerRaw;
  std::string sendText;
  std::string id;
  int retryCount = 0;
  // The peer this send checks is the one it encrypts for: a load that ends meanwhile may
  // replace remoteUserId, or find none.
  std::string peer;
  // Set where the failure's cause is known better than its text tells.
  std::optional<SendFailureCause> refusal;
  std::string failure;
};

Task<void> ChatDetailScreenState::sendBody(std::optional<std::string> givenText,
                                           std::optional<std::string> retryId, int retryCount,
                                           std::shared_ptr<async::Completer<void>> previous) {
  auto self = shared_from_this();
  SendPass pass;
  pass.composerRaw = !givenText && m_host.composerText ? m_host.composerText() : QString();
  pass.sendText = givenText ? *givenText : sendTextOf(pass.composerRaw);
  pass.retryCount = retryCount;
  if (pass.sendText.empty() || (givenText && m_intentsSaving > 0)) co_return;
  const bool isNew = !givenText;
  log().d("[ChatDetail _sendMessage] start | isInitialSend=" +
          std::string(isNew ? "true" : "false") + " retryCount=" + std::to_string(retryCount) +
          " isGroup=" + std::string(m_isGroup ? "true" : "false") +
          " textLen=" + std::to_string(QString::fromStdString(pass.sendText).size()) +
          " remoteUserId=" + m_remoteUserId.value_or("null"));
  if (isNew) {
    // A text no message can carry is refused before anything is stored: sent, it would only
    // fail, and fail again at every retry. The notice under the composer says by how much.
    if (const size_t over = E2eeService::plaintextBytesOver(pass.sendText.size())) {
      log().i("[ChatDetail _sendMessage] Text zu lang – nicht gesendet | textBytes=" +
              std::to_string(pass.sendText.size()) + " over=" + std::to_string(over));
      if (m_host.focusComposer) m_host.focusComposer();
      changed();
      co_return;
    }
  }
  pass.sender = m_container.read(durableMessageSenderProvider);
  pass.e2ee = m_container.read(e2eeServiceProvider);
  pass.chats = m_container.read(chatServiceProvider);
  if (m_isGroup) pass.groupKeys = m_container.read(groupKeyDistributionServiceProvider);
  pass.userAtStart = signedInUserId();
  if (isNew ? !co_await storeIntent(pass) : !resumeFailed(pass, retryId)) co_return;

  try {
    if (previous) co_await previous->task();
    pass.userId = (containerReachable() ? signedInUserId() : pass.userAtStart).value_or("");
    if (!co_await ensurePeerForSend(pass)) co_return;
    co_await prepareRecipients(pass);
    co_await postPacket(pass);
    co_return;
  } catch (...) {
    pass.failure = exceptionMessage(std::current_exception());
  }
  co_await showSendException(pass);
}

Task<bool> ChatDetailScreenState::storeIntent(SendPass& pass) {
  auto self = shared_from_this();
  // Two sends within one microsecond (a burst of Enter presses) still get two ids.
  m_lastClientMicros = std::max(Clock::system()->nowMicros(), m_lastClientMicros + 1);
  pass.id = "temp_" + std::to_string(m_lastClientMicros);
  // The sent text leaves the composer now: what the user types from here on is the next
  // message, and a second press finds nothing to send.
  ++m_intentsSaving;
  ++m_draftRevision;
  m_heldDraft.clear();
  if (m_host.setComposerText) m_host.setComposerText(QString());
  m_lastTextLength = 0;
  if (m_host.focusComposer) m_host.focusComposer();
  changed();
  if (!co_await saveIntentWithDraft(pass)) {
    --m_intentsSaving;
    restoreAfterFailedIntent(pass.composerRaw);
    co_return false;
  }
  m_sending.insert(pass.id);
  --m_intentsSaving;
  if (containerReachable()) m_container.invalidate(chatDraftProvider(m_chatId));
  // What was typed while the intent was stored goes to the draft as usual now.
  if (m_intentsSaving == 0) persistDraft();
  if (!shown()) {
    m_sending.erase(pass.id);
    co_return false;
  }
  showOptimistic(pass.id, pass.sendText);
  co_return true;
}

Task<bool> ChatDetailScreenState::saveIntentWithDraft(SendPass& pass) {
  auto self = shared_from_this();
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
    co_await pass.sender->saveIntent(m_chatId, pass.id, pass.sendText,
                                     pass.userAtStart.value_or(""), std::move(alongside));
  } catch (...) {
    log().e("Cannot persist outgoing intent: " + exceptionMessage(std::current_exception()));
    co_return false;
  }
  co_return true;
}

void ChatDetailScreenState::restoreAfterFailedIntent(const QString& composerRaw) {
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
}

void ChatDetailScreenState::showOptimistic(const std::string& id, const std::string& sendText) {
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
}

bool ChatDetailScreenState::resumeFailed(SendPass& pass,
                                         const std::optional<std::string>& retryId) {
  auto it = std::find_if(m_messages.rbegin(), m_messages.rend(), [&](const DisplayMessage& m) {
    return m.isFailed && (!retryId || m.id == *retryId);
  });
  if (it == m_messages.rend()) return false;
  pass.id = it->id;
  *it = it->copyWith({.text = pass.sendText, .isFailed = false});
  m_sending.insert(pass.id);
  changed();
  return true;
}

Task<bool> ChatDetailScreenState::ensurePeerForSend(SendPass& pass) {
  auto self = shared_from_this();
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
    if (!m_remoteUserId) {
      m_remoteUserId = co_await resolvePeer(
          pass.chats, pass.userId.empty() ? std::nullopt : std::optional(pass.userId));
    }
    if (!m_remoteUserId) {
      log().e(
          "[ChatDetail _sendMessage] Pfad C: Auflösung FEHLGESCHLAGEN – Platzhalter-Fehlerpfad");
      m_sending.erase(pass.id);
      if (shown()) {
        m_sendError = text("chatSend.noPartner");
        m_sendFailureCause.reset();
        markFailed(pass.id, pass.sendText);
        changed();
      }
      co_return false;
    }
  }
  pass.peer = m_remoteUserId.value_or("");
  co_return true;
}

Task<void> ChatDetailScreenState::prepareRecipients(SendPass& pass) {
  auto self = shared_from_this();
  if (!m_isGroup) {
    if (auto reason = co_await ensureSessionWith(pass.e2ee, pass.peer)) {
      throw std::runtime_error(reason->toStdString());
    }
    co_return;
  }
  ApiResult<ChatData> group = co_await pass.chats->getChat(m_chatId);
  if (const ApiError* error = group.error()) {
    pass.refusal = causeOf(*error);
    throw std::runtime_error("Cannot verify current group members");
  }
  const auto& members = group.ok()->data.members;
  const bool stillMember = members.empty() || std::any_of(members.begin(), members.end(),
                                                          [&](const ChatMemberProfile& m) {
                                                            return m.id == pass.userId;
                                                          });
  if (!stillMember) {
    pass.refusal = SendFailureCause::notMember;
    throw std::runtime_error("Cannot verify current group members");
  }
  co_await pass.groupKeys->prepareForSend(m_chatId, group.ok()->data);
}

Task<void> ChatDetailScreenState::postPacket(SendPass& pass) {
  auto self = shared_from_this();
  DurableMessageSender::PacketBuilder encrypt = [e2ee = pass.e2ee, chatId = m_chatId,
                                                 group = m_isGroup, peer = pass.peer,
                                                 sendText = pass.sendText]() -> Task<OrderedJson> {
    Bytes bytes(sendText.begin(), sendText.end());
    if (group) {
      OrderedJson packet = OrderedJson::object();
      packet["ciphertext"] = e2ee->encryptGroupMessage(chatId, bytes);
      packet["nonce"] = DurableMessageSender::kGroupNonce;
      return Task<OrderedJson>::fromValue(std::move(packet));
    }
    return e2ee->encryptDirectMessage(chatId, std::move(bytes), peer);
  };
  ApiResult<Message> result =
      co_await pass.sender->send(m_chatId, encrypt, pass.id, pass.userId, pass.sendText);
  m_sending.erase(pass.id);
  if (const ApiOk<Message>* ok = result.ok()) {
    m_confirmed[pass.id] = Confirmation{++m_confirmations, ok->data.id};
  }
  if (!shown()) co_return;
  if (const ApiOk<Message>* ok = result.ok()) {
    showReceipt(pass, ok->data);
  } else {
    showRefusedPost(pass, *result.error());
  }
}

void ChatDetailScreenState::showReceipt(const SendPass& pass, const Message& receipt) {
  log().d("[ChatDetail _sendMessage] ERFOLG | msgId=" + receipt.id + " status=" + receipt.status);
  for (DisplayMessage& m : m_messages) {
    if (m.id != pass.id) continue;
    DisplayMessage confirmed;
    confirmed.id = receipt.id;
    confirmed.senderId = "me";
    confirmed.text = pass.sendText;
    confirmed.time = localTimeOrNow(receipt.created_at);
    confirmed.isMine = true;
    confirmed.status = "sent";
    m = std::move(confirmed);
  }
  m_sendError.reset();
  m_sendFailureCause.reset();
  m_failureCauses.erase(pass.id);
  changed();
}

void ChatDetailScreenState::showRefusedPost(SendPass& pass, const ApiError& error) {
  const bool chainBroken =
      error.details && error.details->is_object() &&
      stringMember(*error.details, "code") == DurableMessageSender::kChainBrokenCode;
  log().w("[ChatDetail _sendMessage] FEHLER | isHashChainBroken=" +
          std::string(chainBroken ? "true" : "false") +
          " retryCount=" + std::to_string(pass.retryCount) + " message=" + error.message +
          " statusCode=" + std::to_string(error.statusCode));
  m_tasks.add(refreshTrustStatus());
  markFailed(pass.id, pass.sendText);
  if (!chainBroken) {
    showSendFailure(pass.id, causeOf(error));
    return;
  }
  m_sendError = text("chatSend.chainChanged");
  m_sendFailureCause.reset();
  m_failureCauses.erase(pass.id);
  changed();
}

Task<void> ChatDetailScreenState::showSendException(SendPass& pass) {
  auto self = shared_from_this();
  m_sending.erase(pass.id);
  log().e("[ChatDetail _sendMessage] CATCH Exception: " + pass.failure);
  if (!shown()) co_return;
  SendFailureCause cause = pass.refusal.value_or(causeOf(pass.failure));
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
  markFailed(pass.id, pass.sendText);
  showSendFailure(pass.id, cause);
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
  return text(sendFailureTextKey(cause));
}

ChatDetailScreenState::SendFailureCause ChatDetailScreenState::causeOf(
    const ApiError& error) const {
  return sendFailureCauseOf(error, m_isGroup);
}

ChatDetailScreenState::SendFailureCause ChatDetailScreenState::causeOf(
    const std::string& failure) const {
  return sendFailureCauseOf(failure);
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

}  // namespace varnel::ui
