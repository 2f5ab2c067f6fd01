#pragma once
// The state and the logic of one open chat, the facade the page sees. It holds no widgets: the
// page that shows it (chat_view_page.h) gives it a ChatViewHost and redraws on every change, so
// the page can be replaced freely. Its work lies by concern in files of its own:
//   chat_view_state.cpp       opening and closing, the header's actions, calls, the composer
//   chat_view_loading.cpp     the timeline's loading and receiving, the peer, the group's members
//   chat_view_page_skip.h     what a poll compares to skip reading an unchanged page
//   chat_view_outbox.h        unsent outbox entries as bubbles
//   chat_view_sending.cpp     sending through the outbox, the failure banner and retry
//   chat_view_send_failure.h  how a failed send is named
//   chat_view_trust_gate.cpp  the trust state, the gate's texts and the way to the safety numbers
//   chat_view_drafts.cpp      the per-chat draft
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/json.h"
#include "models/call.h"
#include "models/message.h"
#include "ui/provider_container.h"
#include "ui/state/chat_view_message.h"
#include "ui/state/chat_view_page_skip.h"
#include "ui/state/chat_view_send_failure.h"

namespace varnel {
struct ApiError;
class ApiService;
class ChatService;
class DurableMessageSender;
class E2eeService;
class IdentityTrustService;
class MessageService;
struct MessagePageMemo;
class StorageService;
}  // namespace varnel

namespace varnel::ui {

class AuthNotifier;

// What the logic needs of the page that shows it. Every member may be left empty.
struct ChatViewHost {
  // The widget whose language the texts take.
  QPointer<QWidget> context;
  // The page is alive and on screen (not popped, not inside a closed dialog).
  std::function<bool()> isShown;
  // The state changed; the page redraws.
  std::function<void()> changed;
  std::function<QString()> composerText;
  // Sets the composer's text with the cursor at its end.
  std::function<void(const QString&)> setComposerText;
  std::function<void()> focusComposer;
  // Distance in logical pixels from the timeline's position to its end; none while the
  // timeline has no scroll position.
  std::function<std::optional<int>()> distanceToEnd;
  // Jumps (instant) or animates to the end of the timeline.
  std::function<void(bool instant)> scrollToEnd;
  // Pushes the safety-number screen and ends when it is closed.
  std::function<Task<void>(std::string userId, std::string title)> openSafetyNumberPage;
  // The resend confirmation; true for its confirm button ("Resend", or the way out of a failure
  // that a resend alone cannot mend).
  struct ResendPrompt {
    QString message;
    QString confirmText;
    bool offersCancel = true;
  };
  std::function<Task<bool>(ResendPrompt)> confirmResend;
  // The rename dialog, filled with the current name: the answer, or none when dismissed.
  std::function<Task<std::optional<QString>>(QString current)> editName;
  // A confirmation with a cancel and a confirm button; true only for the confirm button.
  std::function<Task<bool>(QString title, QString text, QString cancel, QString confirm)> confirm;
  std::function<void(const QString&)> showSnackBar;
  // Pushes the in-call screen (not awaited).
  std::function<void()> openInCall;
  // Pushes the group settings of this chat (not awaited; nothing is refreshed after).
  std::function<void()> openGroupSettings;
  // Returns to the previous page.
  std::function<void()> closePage;
  // Takes the keyboard focus from the composer.
  std::function<void()> blurComposer;
};

class ChatDetailScreenState : public std::enable_shared_from_this<ChatDetailScreenState> {
 public:
  static constexpr int kRefreshMs = 5000;
  static constexpr int kUserIdWaitMs = 100;
  static constexpr int kUserIdWaits = 50;
  static constexpr int kPeerWaitMs = 5000;
  static constexpr int kNearBottomPx = 100;

  // A value that is true, false or not known.
  using Tristate = std::optional<bool>;

  ChatDetailScreenState(ProviderContainer& container, std::string chatId, std::string chatName,
                        bool isGroup);
  ~ChatDetailScreenState();
  ChatDetailScreenState(const ChatDetailScreenState&) = delete;
  ChatDetailScreenState& operator=(const ChatDetailScreenState&) = delete;

  // Opening: captures the draft context, restores the draft, starts the first load and the
  // 5 s refresh. The host's composer listener must call persistDraft().
  void open(ChatViewHost host);
  // Closing: stops the refresh and forgets the host; work under way ends without touching it.
  void close();

  // ---- loading and receiving
  Task<void> initE2eeAndLoad();
  Task<void> ensureUserId();
  Task<void> loadMessages(bool silent = false);
  Task<void> loadCalls();
  Task<void> loadGroupChatInfo();
  Task<std::optional<std::string>> resolveRemoteUserId();
  void scrollToBottom(bool instant = false);
  Task<void> refreshTrustStatus();
  Task<void> refreshGroupTrust();

  // ---- sending, retry and drafts
  // Without text: the composer's text as a new message. With text: resends the failed message
  // retryId (the last failed one when none is given).
  Task<void> sendMessage(std::optional<std::string> text = std::nullopt,
                         std::optional<std::string> retryId = std::nullopt, int retryCount = 0);
  Task<std::optional<QString>> ensureSession(std::string peer);
  Task<void> showRetryDialog(std::string id, std::string originalText);
  Task<void> retryFailedMessage(std::string id, std::string text);
  bool draftContextValid() const;
  Task<void> restoreDraft();
  void persistDraft();

  // ---- header and chat actions
  // displayChatName, or the default title of the chat's kind when it is empty.
  QString titleText() const;
  Task<void> showEditNameDialog();
  Task<void> startCall(std::string kind);
  Task<void> confirmResetSession();
  Task<void> confirmDeleteDirectChat();

  // ---- timeline and composer
  // Messages first, then calls, sorted by itemTime ascending (a stable sort).
  std::vector<TimelineItem> timelineItems() const;
  static QDateTime itemTime(const TimelineItem& item);
  // Every user edit of the composer. `cursor` is the cursor position after the edit (the end of
  // the text when not known) and picks the character the edit inserted.
  void onMessageTextChanged(const QString& text, std::optional<int> cursor = std::nullopt,
                            bool shiftHeld = false);
  void toggleEmojiPicker();
  // How many bytes the composer's text is over what one message can carry, counted as a send
  // encodes it (trimmed, in UTF-8); 0 when it fits.
  static size_t bytesOverLimit(const QString& composerText);
  // The notice under the composer while its text is too long to send, which a send then
  // refuses; none while it fits.
  std::optional<QString> composerLimitNotice(const QString& composerText) const;
  // The emoji picker closes without moving the focus (a tap on the composer).
  void closeEmojiPicker();
  bool showEmojiPicker() const { return m_showEmojiPicker; }
  int lastTextLength() const { return m_lastTextLength; }
  const std::vector<Call>& calls() const { return m_calls; }
  // The signed-in user when the timeline is drawn.
  std::optional<std::string> currentUserId() const { return signedInUserId(); }

  // ---- trust gate
  bool showSafetyGate() const;
  Task<void> openSafetyNumber();
  Task<void> openSafetyNumberFor(std::string userId, std::string title);
  // The group gate's cards in their order: member id, title, value.
  struct GateCard {
    std::string userId;
    QString title;
    Tristate value;
  };
  std::vector<GateCard> groupGateCards() const;
  // Direct chat: the signed-in user's other devices that hold a send back, by the names their
  // owner gave them. While the peer is verified they keep the gate up, and the gate leads to
  // the own devices' safety numbers.
  const std::vector<std::string>& unverifiedOwnDevices() const { return m_unverifiedOwnDevices; }
  // Direct chat: the peer's new devices not compared yet, while another device of the peer is
  // verified: a known contact added a device.
  const std::vector<std::string>& peerAddedDevices() const { return m_peerAddedDevices; }
  // What the direct gate says and where its button leads, for what holds it up.
  QString directGateTitle() const;
  QString directGateText() const;
  QString directGateButton() const;
  Task<void> openDirectGateTarget();

  // ---- state
  const std::string& chatId() const { return m_chatId; }
  const std::string& chatName() const { return m_chatName; }
  bool isGroup() const { return m_isGroup; }
  const std::vector<DisplayMessage>& messages() const { return m_messages; }
  bool isLoading() const { return m_isLoading; }
  const std::optional<QString>& loadError() const { return m_loadError; }
  const std::optional<QString>& sendError() const { return m_sendError; }
  void clearSendError();
  // Why the last send failed, as the banner names it; none while no failure is shown.
  using SendFailureCause = ui::SendFailureCause;
  std::optional<SendFailureCause> sendFailureCause() const { return m_sendFailureCause; }
  // The label of the banner's way out of the failure (verify, sign in); none when there is none.
  std::optional<QString> sendFailureAction() const;
  // Takes that way: opens the safety number of the device to verify, or ends the refused
  // session, so that the sign-in screen shows.
  Task<void> actOnSendFailure();
  const std::optional<std::string>& remoteUserId() const { return m_remoteUserId; }
  bool e2eeInitialized() const { return m_e2eeInitialized; }
  const std::string& displayChatName() const { return m_displayChatName; }
  bool initialScrollDone() const { return m_initialScrollDone; }
  const std::map<std::string, std::string>& memberNames() const { return m_memberNames; }
  bool trustLoaded() const { return m_trustLoaded; }
  bool isVerified() const { return m_isVerified; }
  bool identityChanged() const { return m_identityChanged; }
  Tristate isPostQuantum() const { return m_isPostQuantum; }
  const std::map<std::string, Tristate>& groupMemberTrust() const { return m_groupMemberTrust; }
  bool savingIntent() const { return m_intentsSaving > 0; }
  bool loadRunning() const { return m_loadInFlight.has_value(); }
  bool trustRefreshRunning() const { return m_trustInFlight.has_value(); }
  // Messages of others that came while the reader was scrolled up and that they have not
  // scrolled down to yet; the page offers a jump to them.
  int newMessagesCount() const { return m_newMessages; }
  void jumpToNewMessages();
  // The reader reached the end of the timeline: what came is seen.
  void noteTimelineAtEnd();
  // Group chat: the server said at the last load that the user is no longer a member (or the
  // group is gone); the page shows a notice instead of the conversation.
  bool removedFromGroup() const { return m_removedFromGroup; }
  // The way back from that notice: the chat list, which no longer lists the group.
  void leaveRemovedGroup();
  int draftRevision() const { return m_draftRevision; }
  ProviderContainer& container() const { return m_container; }

  // The localized status texts of a received message.
  QString statusText(MessageDecryptStatus status) const;
  QString placeholderText() const;

 private:
  bool shown() const;
  // Whether the provider container may be read now. An open view's container exists; a closed
  // view may outlive it, so work that goes on after a wait uses the services it took before,
  // and reads the container only while this holds.
  bool containerReachable() const;
  void changed();
  QString text(const char* key) const;
  std::optional<std::string> signedInUserId() const;
  Task<void> loadMessagesImpl(bool silent);

  // ---- loading, in chat_view_loading.cpp: one load's steps.
  struct LoadPass;
  struct PageRead;
  LoadPass startPass(bool silent);
  // A loud load shows the unsent outbox entries while the page is fetched.
  Task<void> showOutboxWhileLoading(std::shared_ptr<DurableMessageSender> sender);
  // The page, oldest first; none when the load ends here.
  Task<std::optional<std::vector<Message>>> fetchPage(LoadPass& pass);
  Task<void> receivePage(LoadPass& pass, std::vector<Message> fetched);
  // The ShownPage a full read would record now, outbox aside.
  ShownPage shownPageNow(const LoadPass& pass) const;
  // Whether the last full read showed what this one would: the page is then not read again.
  Task<bool> pageAsShown(LoadPass& pass);
  // The bubble of fetched[index], none when it is not shown (a sender-key delivery, a message
  // of someone outside the chat).
  Task<std::optional<DisplayMessage>> readMessage(LoadPass& pass, PageRead& read,
                                                  const std::vector<Message>& fetched,
                                                  size_t index);
  Task<void> consumeDistribution(LoadPass& pass, PageRead& read, const Message& message);
  // Shows what the page came to: the bubbles with the outbox's, the last-sync id, the skip's
  // record, and the end of the load.
  Task<void> showPage(LoadPass& pass, PageRead read, const std::vector<Message>& fetched);
  // Counts the messages of others in `list` that are not shown yet, when the reader is scrolled
  // up and will not be taken to them.
  void countArrivals(const std::vector<DisplayMessage>& list, const LoadPass& pass);
  // Confirmed sends of this load's time that its page was fetched too early to hold.
  void keepConfirmedBubbles(std::vector<DisplayMessage>& list, uint64_t confirmedBefore) const;
  Task<void> storeLastSync(std::shared_ptr<StorageService> storage,
                           const std::vector<Message>& fetched);
  // The loud load's error text for an error answer, or for a failure by its text.
  QString loadErrorText(const ApiError& error) const;
  // Group chat: whether the page's error says the user is no longer in the group; notes it and
  // has the chat list drop the group.
  bool noteRemovalIn(const ApiError& error);
  QString loadFailureText(const std::exception_ptr& failure) const;

  // refreshTrustStatus as a poll asks for it: one side's device list at a time.
  Task<void> refreshTrust();
  // One trust refresh; refreshTrust lets one run at a time.
  Task<void> refreshTrustOnce();
  // The outbox entries of this chat without a receipt, as bubbles; entries whose packet the
  // server already holds (among `fetched`) or that this view saw confirmed are left out, and
  // those this view is sending now show as sending rather than failed.
  std::vector<DisplayMessage> unsentOutboxEntries(const std::vector<OrderedJson>& outbox,
                                                  const std::vector<Message>& fetched) const;
  // The plaintext of the outbox entry whose packet is this own message, if any.
  Task<std::optional<std::string>> outboxPlaintextOf(
      std::shared_ptr<DurableMessageSender> sender, Message message,
      std::optional<std::vector<OrderedJson>>& outbox);
  // The end of every load that got a page: the peer read again, the trust state refreshed, the
  // delivery marks sent, and the timeline scrolled to its end when `scroll`; with `keepPeer` the
  // peer known is kept rather than read again.
  Task<void> endLoad(std::shared_ptr<ChatService> chats,
                     std::shared_ptr<MessageService> messageService,
                     std::optional<std::string> userId, bool peerReadFirst,
                     std::optional<std::string> peer, std::shared_ptr<async::Completer<void>> ready,
                     std::vector<std::string> toMark, bool scroll, bool keepPeer = false);
  // resolveRemoteUserId with the chat service taken before; `userIdBefore` stands for the
  // signed-in user once the container cannot be read any more.
  Task<std::optional<std::string>> resolvePeer(std::shared_ptr<ChatService> chats,
                                               std::optional<std::string> userIdBefore);
  Task<std::optional<QString>> ensureSessionWith(std::shared_ptr<E2eeService> e2ee,
                                                 std::string peer);
  void markFailed(const std::string& id, const std::string& text);
  Task<void> fetchSenderKeys(std::set<std::string> senders);
  void startDeliveryMarks(std::shared_ptr<MessageService> messageService,
                          std::vector<std::string> ids);

  // ---- sending, in chat_view_sending.cpp: one send's steps.
  struct SendPass;
  // previous: the new message sent before this one; it goes out first.
  Task<void> sendBody(std::optional<std::string> text, std::optional<std::string> retryId,
                      int retryCount, std::shared_ptr<async::Completer<void>> previous);
  // A new message: its intent stored and its bubble shown; false when the send ends here.
  Task<bool> storeIntent(SendPass& pass);
  Task<bool> saveIntentWithDraft(SendPass& pass);
  void restoreAfterFailedIntent(const QString& composerRaw);
  void showOptimistic(const std::string& id, const std::string& sendText);
  // A resend: the failed bubble shown as being sent again; false when there is none.
  bool resumeFailed(SendPass& pass, const std::optional<std::string>& retryId);
  // The peer of a direct chat, waited for or resolved; false (and shown) when there is none.
  Task<bool> ensurePeerForSend(SendPass& pass);
  // The recipients made ready: the group's members and keys, or the direct session.
  Task<void> prepareRecipients(SendPass& pass);
  Task<void> postPacket(SendPass& pass);
  void showReceipt(const SendPass& pass, const Message& receipt);
  void showRefusedPost(SendPass& pass, const ApiError& error);
  Task<void> showSendException(SendPass& pass);
  // Shows the failure of message id in the banner, named by its cause.
  void showSendFailure(const std::string& id, SendFailureCause cause);
  QString causeText(SendFailureCause cause) const;
  SendFailureCause causeOf(const ApiError& error) const;
  SendFailureCause causeOf(const std::string& failure) const;

  // ---- trust gate, in chat_view_trust_gate.cpp.
  // The devices of both sides that the direct gate names; runs inside refreshTrustStatus. True
  // when they changed.
  Task<bool> refreshDeviceGate(std::shared_ptr<IdentityTrustService> trust, std::string peer);
  bool ownDevicesGate() const { return !m_unverifiedOwnDevices.empty(); }

  ProviderContainer& m_container;
  const std::string m_chatId;
  const std::string m_chatName;
  const bool m_isGroup;
  ChatViewHost m_host;
  bool m_open = false;
  bool m_closed = false;
  // The account state holder, taken at opening: the container disposes it when it goes.
  std::weak_ptr<AuthNotifier> m_containerWitness;

  std::vector<DisplayMessage> m_messages;
  // Ids of the messages of the latest load that opened (freshly or from the cache) as sent by
  // the sender the server names.
  std::set<std::string> m_openedIds;
  // Messages whose server-named sender was found to differ from the verified one (warned once).
  std::set<std::string> m_relabelWarned;
  // Direct chat: the peer as the chat record's two participants last named it, kept for the
  // loads that cannot read the record. A message neither participant signed never changes it.
  std::optional<std::string> m_participantPeer;
  // Messages of a direct chat signed by someone outside it, not shown (warned once).
  std::set<std::string> m_outsiderWarned;
  bool m_isLoading = true;
  std::optional<QString> m_loadError;
  std::optional<QString> m_sendError;
  std::optional<std::string> m_remoteUserId;
  std::shared_ptr<async::Completer<void>> m_remoteUserIdReady;
  bool m_e2eeInitialized = false;
  std::unique_ptr<QTimer> m_refreshTimer;
  std::string m_displayChatName;
  bool m_initialScrollDone = false;
  std::map<std::string, std::string> m_memberNames;
  bool m_groupInfoLoading = false;
  bool m_removedFromGroup = false;
  int m_newMessages = 0;
  bool m_fetchingSenderKeys = false;
  bool m_trustLoaded = false;
  bool m_isVerified = false;
  bool m_identityChanged = false;
  Tristate m_isPostQuantum;
  std::map<std::string, Tristate> m_groupMemberTrust;
  std::vector<std::string> m_unverifiedOwnDevices;
  std::vector<std::string> m_peerAddedDevices;
  // Device-gate refreshes so far: a poll's take turns at asking for either side's devices
  // afresh; the next refresh asks for both when m_fullDeviceRefresh is set.
  uint64_t m_deviceGateRefreshes = 0;
  bool m_fullDeviceRefresh = false;
  std::vector<Call> m_calls;
  bool m_showEmojiPicker = false;
  int m_lastTextLength = 0;

  // Draft context, captured once at opening.
  bool m_draftCaptured = false;
  std::shared_ptr<StorageService> m_draftStorage;
  std::shared_ptr<ApiService> m_draftApi;
  std::string m_draftServer;
  std::optional<std::string> m_draftOwner;
  int m_draftRevision = 0;
  QString m_lastPersistedDraft;
  bool m_restoringDraft = false;

  std::optional<async::SharedTask<void>> m_loadInFlight;
  std::optional<async::SharedTask<void>> m_trustInFlight;
  bool m_trustAgain = false;
  // The last-sync id as stored, once this view has read or written it.
  std::optional<std::optional<std::string>> m_lastSyncId;
  uint64_t m_loadTicket = 0;
  // New messages whose intent is being stored. Meanwhile the composer's text goes to storage
  // only together with an intent (held in m_heldDraft): a draft written on its own could replace
  // the sent text's draft before its intent is stored, and a kill then would lose that text.
  int m_intentsSaving = 0;
  std::optional<SendFailureCause> m_sendFailureCause;
  // Of the messages that failed in this view for another cause than the connection: that cause.
  std::map<std::string, SendFailureCause> m_failureCauses;
  QString m_heldDraft;
  int64_t m_lastClientMicros = 0;
  // Completes when the newest new message's send has ended (and every one before it).
  std::shared_ptr<async::Completer<void>> m_sendTurn;
  // Client ids this view is sending right now.
  std::set<std::string> m_sending;
  // Client ids whose send from this view was confirmed, with the receipt's message id, numbered
  // in the order of the confirmations. A load that fetched and read the outbox before a
  // confirmation still sees the message unsent and not on the server; it must neither show it
  // failed nor drop it. A load forgets the confirmations from before it started.
  struct Confirmation {
    uint64_t number = 0;
    std::string receiptId;
  };
  std::map<std::string, Confirmation> m_confirmed;
  uint64_t m_confirmations = 0;
  // The polls' last page, how many changed pages they found, and what the last full read of a
  // page showed: a poll that would show the same reads nothing.
  std::shared_ptr<MessagePageMemo> m_pageMemo;
  uint64_t m_pageRevision = 0;
  PageSkip m_pageSkip;
  // The refreshes this view started on its own, torn down when it closes.
  async::TaskScope m_tasks;
};

}  // namespace varnel::ui
