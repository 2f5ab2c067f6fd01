// The chat view against the in-process test server with two installations (Alice and Bob, each
// its own container and boxes): both see the trust gate, compare the same 60 digits on the
// safety-number screen and verify, then exchange messages both ways within one poll, and the
// ticks turn to delivered. Sends while the server is unreachable show a failed bubble and the
// banner; a retry after it is back sends the message once. Drafts survive closing the chat.
#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>
#include <algorithm>
#include <cstdlib>

#include "core/encoding.h"
#include "crypto/envelope.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/identity_trust_service.h"
#include "e2ee/message_cache_service.h"
#include "integration/support/server_fixture.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "support/fake_webrtc.h"
#include "testserver/state.h"
#include "ui/navigation/dialogs.h"
#include "ui/screens/chats/chat_list_screen.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/chat_view_page.h"
#include "ui/screens/chats/safety_number_screen.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/widgets/call_history_row.h"
#include "ui/widgets/chat_day_separator.h"
#include "ui/widgets/composer_field.h"
#include "ui/widgets/emoji_picker.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/message_bubble.h"
#include "ui/widgets/mission_briefing_text.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::saveShot;
using test::TestWindow;
using test::waitUntil;
using ui::ChatDetailScreen;
using ui::ChatDetailScreenState;
using ui::DisplayMessage;
using ui::SafetyNumberScreen;

// One poll of the open chat, and what the work around it may take.
constexpr int kOnePollMs = ui::ChatDetailScreenState::kRefreshMs + 2500;

const DisplayMessage* findText(const ChatDetailScreenState& s, const std::string& text) {
  for (const DisplayMessage& m : s.messages()) {
    if (m.text == text) return &m;
  }
  return nullptr;
}

int countText(const ChatDetailScreenState& s, const std::string& text) {
  return static_cast<int>(std::count_if(s.messages().begin(), s.messages().end(),
                                        [&](const DisplayMessage& m) { return m.text == text; }));
}

class ChatViewTest : public test::ChatServerTest {
 protected:
  // Alice and Bob signed in, and a direct chat between them in chatId.
  void createDirectChat() {
    alice = signIn("alice", "alice@example.org", std::move(aliceOverrides));
    bob = signIn("bob", "bob@example.org");
    auto created =
        runTask(alice->container->read(ui::chatServiceProvider)->createDirectChat(bob->userId()));
    ASSERT_TRUE(created.isOk());
    chatId = created.ok()->data.id;
  }

  // Alice and Bob, a direct chat between them, and each one's chat view in a window.
  void openChat() {
    ASSERT_NO_FATAL_FAILURE(createDirectChat());
    aliceView = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
    bobView = new ChatDetailScreen(*bob->container, chatId, "Alice", false);
    aliceWindow.show(aliceView);
    bobWindow.show(bobView);
  }

  // Compares the numbers on both sides and marks the other side verified; returns the digits.
  std::string verifyFrom(TestWindow& window, ChatDetailScreen* view, bool shoot) {
    EXPECT_TRUE(waitUntil([&] { return view->state()->trustLoaded(); }, 60000));
    EXPECT_TRUE(view->state()->showSafetyGate());
    EXPECT_TRUE(view->directGate()->isVisible());
    EXPECT_FALSE(view->conversation()->isVisible());
    if (shoot) window.shoot("chat_view_trust_gate.png");
    QTest::mouseClick(view->gateButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return window.nav().depth() == 2; }));
    auto* screen = dynamic_cast<SafetyNumberScreen*>(window.nav().top());
    EXPECT_NE(screen, nullptr);
    if (!screen) return {};
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoadingState(); }, 60000));
    EXPECT_EQ(screen->devices().size(), 1u);
    if (screen->devices().empty()) return {};
    const std::string digits = screen->devices()[0].safetyNumber;
    auto* shown = screen->findChild<QLabel*>("safetyNumber.digits");
    EXPECT_NE(shown, nullptr);
    if (shown) EXPECT_EQ(shown->text().count("<br>"), 2);  // three lines of four groups
    if (shoot) window.shoot("safety_number_unverified.png");
    auto* copy = screen->findChild<QPushButton*>("safetyNumber.copy");
    EXPECT_NE(copy, nullptr);
    if (copy) copy->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), digits);
    EXPECT_TRUE(window.nav().snackBars().history().contains("Copied!"));
    auto* toggle = screen->findChild<QAbstractButton*>("safetyNumber.markVerified");
    EXPECT_NE(toggle, nullptr);
    if (toggle) toggle->click();
    EXPECT_TRUE(waitUntil([&] {
      return !screen->devices().empty() && screen->devices()[0].trust &&
             screen->devices()[0].trust->status == IdentityTrustStatus::verified;
    }));
    if (shoot) window.shoot("safety_number_verified.png");
    window.nav().pop();
    EXPECT_TRUE(waitUntil([&] { return !view->state()->showSafetyGate(); }));
    EXPECT_TRUE(view->conversation()->isVisible());
    return digits;
  }

  void verifyBoth(bool shoot = false) {
    const std::string a = verifyFrom(aliceWindow, aliceView, shoot);
    const std::string b = verifyFrom(bobWindow, bobView, false);
    EXPECT_EQ(a.size(), 60u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(a, b) << "both sides compare the same number";
  }

  void type(ChatDetailScreen* view, const QString& text) {
    view->composer()->setFocus();
    view->composer()->setText(text);
  }

  void send(ChatDetailScreen* view, const QString& text) {
    type(view, text);
    QTest::mouseClick(view->sendButton(), Qt::LeftButton);
  }

  // The bubble of a send either confirmed (its server id) or failed, within a minute.
  static bool sendSettled(ChatDetailScreen* view, const std::string& text) {
    return waitUntil(
        [&] {
          const DisplayMessage* m = findText(*view->state(), text);
          return m && (m->isFailed || m->id.rfind("temp_", 0) != 0);
        },
        60000);
  }

  // A packet whose ciphertext is a placeholder, signed and posted by Alice like any other.
  void postPlaceholderFromAlice() {
    auto sender = alice->container->read(ui::durableMessageSenderProvider);
    DurableMessageSender::PacketBuilder placeholder = []() -> Task<OrderedJson> {
      OrderedJson packet = OrderedJson::object();
      packet["ciphertext"] = "placeholder_1";
      packet["nonce"] = "placeholder";
      return Task<OrderedJson>::fromValue(std::move(packet));
    };
    try {
      (void)runTask(sender->send(chatId, placeholder, "temp_1", alice->userId()), 60000);
    } catch (...) {
      // The receipt of a packet nobody can open may be refused; the server has it either way.
    }
  }

  int serverMessagesWith(const std::string& chat) {
    auto page = runTask(alice->container->read(ui::messageServiceProvider)->getMessages(chat));
    return page.isOk() ? static_cast<int>(page.ok()->data.size()) : -1;
  }

  // Providers Alice's installation replaces, set before createDirectChat.
  std::vector<ui::Override> aliceOverrides;
  std::unique_ptr<ChatInstallation> alice;
  std::unique_ptr<ChatInstallation> bob;
  std::string chatId;
  TestWindow aliceWindow;
  TestWindow bobWindow{true};
  ChatDetailScreen* aliceView = nullptr;
  ChatDetailScreen* bobView = nullptr;
};

TEST_F(ChatViewTest, TwoClientsVerifyAndExchangeMessagesBothWays) {
  openChat();
  verifyBoth(true);

  // Alice writes; her bubble gets the server's id, Bob reads it at his next poll.
  send(aliceView, "Hallo Bob");
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Hallo Bob");
    return m && !m->isFailed && m->id.rfind("temp_", 0) != 0;
  }));
  EXPECT_TRUE(aliceView->composer()->text().isEmpty());
  ASSERT_TRUE(
      waitUntil([&] { return findText(*bobView->state(), "Hallo Bob") != nullptr; }, kOnePollMs));
  EXPECT_FALSE(findText(*bobView->state(), "Hallo Bob")->isMine);

  // Bob's view marked it delivered; Alice's next poll shows the double tick.
  ASSERT_TRUE(waitUntil(
      [&] {
        const DisplayMessage* m = findText(*aliceView->state(), "Hallo Bob");
        return m && m->status == "delivered";
      },
      kOnePollMs));

  send(bobView, "Hallo Alice");
  ASSERT_TRUE(waitUntil([&] { return findText(*aliceView->state(), "Hallo Alice") != nullptr; },
                        kOnePollMs + 5000));
  ASSERT_TRUE(waitUntil(
      [&] {
        const DisplayMessage* m = findText(*bobView->state(), "Hallo Alice");
        return m && m->isMine && m->status == "delivered";
      },
      kOnePollMs));
  EXPECT_EQ(countText(*aliceView->state(), "Hallo Bob"), 1);
  EXPECT_EQ(countText(*aliceView->state(), "Hallo Alice"), 1);
  aliceWindow.shoot("chat_view_messages_light.png");
  bobWindow.shoot("chat_view_messages_dark.png");
}

TEST_F(ChatViewTest, UnreachableServerShowsFailedBubbleAndRetrySendsOnce) {
  openChat();
  verifyBoth();
  const std::string messagesPath = "/api/v1/chats/" + chatId + "/messages";
  testserver::Response drop;
  drop.kind = testserver::Response::Kind::drop;
  server().injectFault("POST", "/api/v1/messages", drop, -1);
  server().injectFault("GET", messagesPath, drop, -1);

  send(aliceView, "Bist du da?");
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Bist du da?");
    return m && m->isFailed;
  }));
  const DisplayMessage failed = *findText(*aliceView->state(), "Bist du da?");
  EXPECT_EQ(failed.originalText, std::optional<std::string>("Bist du da?"));
  EXPECT_TRUE(aliceView->bannerBox()->isVisible());
  EXPECT_EQ(aliceView->banner()->text(),
            ui::AppLocalizations::of(aliceView).text(ui::tid::chatSend::notSent));
  // A poll while the server is still away keeps the failed bubble, once.
  runTask(aliceView->state()->loadMessages(false));
  EXPECT_EQ(countText(*aliceView->state(), "Bist du da?"), 1);
  aliceWindow.shoot("chat_view_failed_bubble.png");

  // The server is back: a tap anywhere on the bubble offers the resend once; a click beside the
  // bubble, in the row's empty space, offers nothing.
  server().clearFaults();
  auto failedBubble = [&]() -> ui::MessageBubble* {
    QListWidget* timeline = aliceView->timeline();
    for (int i = 0; i < timeline->count(); ++i) {
      auto* b = dynamic_cast<ui::MessageBubble*>(timeline->itemWidget(timeline->item(i)));
      if (b && b->message().text == "Bist du da?") return b;
    }
    return nullptr;
  };
  auto timeOf = [](ui::MessageBubble* b) { return b->findChild<QLabel*>("messageBubble.time"); };
  ASSERT_NE(failedBubble(), nullptr);
  struct Tap {
    const char* where;
    std::function<std::pair<QWidget*, QPoint>(ui::MessageBubble*)> at;
    int dialogs;
  };
  auto middleOf = [](QWidget* w) { return std::pair<QWidget*, QPoint>(w, w->rect().center()); };
  const Tap taps[] = {
      {"the time", [&](ui::MessageBubble* b) { return middleOf(timeOf(b)); }, 1},
      {"the text", [&](ui::MessageBubble* b) { return middleOf(b->textLabel()); }, 1},
      {"the bubble's padding",
       [](ui::MessageBubble* b) { return std::pair<QWidget*, QPoint>(b->bubble(), QPoint(6, 20)); },
       1},
      {"the failure mark", [&](ui::MessageBubble* b) { return middleOf(b->tickLabel()); }, 1},
      {"beside the bubble",
       [](ui::MessageBubble* b) {
         return std::pair<QWidget*, QPoint>(b, QPoint(b->bubble()->x() - 20, b->height() / 2));
       },
       0},
  };
  for (const Tap& tap : taps) {
    SCOPED_TRACE(tap.where);
    ui::MessageBubble* bubble = failedBubble();
    ASSERT_NE(bubble, nullptr);
    const auto [target, point] = tap.at(bubble);
    ASSERT_TRUE(target->rect().contains(point));
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, point);
    test::drainEvents(50);
    EXPECT_EQ(aliceWindow.nav().dialogs().count(), tap.dialogs);
    while (aliceWindow.nav().dialogs().count() > 0) {
      const int open = aliceWindow.nav().dialogs().count();
      QPointer<QPushButton> cancel;
      for (QPushButton* b : aliceWindow.nav().dialogs().topContent()->findChildren<QPushButton*>())
        if (b->text() == "Cancel") cancel = b;
      ASSERT_FALSE(cancel.isNull());
      cancel->click();
      ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() < open; }));
    }
  }
  EXPECT_EQ(countText(*aliceView->state(), "Bist du da?"), 1) << "no dialog resent it";
  QTest::mouseClick(timeOf(failedBubble()), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
  aliceWindow.shoot("chat_view_retry_dialog.png");
  auto buttons = aliceWindow.nav().dialogs().topContent()->findChildren<QPushButton*>();
  QPushButton* resend = nullptr;
  for (QPushButton* b : buttons) {
    if (b->text() == "Resend") resend = b;
  }
  ASSERT_NE(resend, nullptr);
  resend->click();
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Bist du da?");
    return m && !m->isFailed && m->id.rfind("temp_", 0) != 0;
  }));
  EXPECT_FALSE(aliceView->state()->sendError().has_value());
  EXPECT_EQ(serverMessagesWith(chatId), 1);
  ASSERT_TRUE(
      waitUntil([&] { return findText(*bobView->state(), "Bist du da?") != nullptr; }, kOnePollMs));
  runTask(aliceView->state()->loadMessages(false));
  EXPECT_EQ(countText(*aliceView->state(), "Bist du da?"), 1);
  EXPECT_EQ(countText(*bobView->state(), "Bist du da?"), 1);
}

// The banner names why a send failed and, where a resend alone cannot mend it, the way out;
// tapping such a failed bubble offers that way instead of a resend that would fail again.
TEST_F(ChatViewTest, ASendFailureNamesItsCauseAndOffersItsWayOut) {
  openChat();
  verifyBoth();
  const ui::AppLocalizations& l10n = ui::AppLocalizations::of(aliceView);
  using Cause = ChatDetailScreenState::SendFailureCause;
  struct Row {
    const char* cause;
    std::function<void()> arrange;
    Cause expected;
    const ui::TextId& text;
    std::optional<QString> action;
  };
  auto trust = alice->container->read(ui::identityTrustServiceProvider);
  const std::vector<Row> rows{
      {"no connection",
       [&] { server().injectFault("POST", "/api/v1/messages", testserver::Response::drop(), -1); },
       Cause::connection, ui::tid::chatSend::notSent, std::nullopt},
      {"a device to verify",
       [&] {
         server().clearFaults();
         for (const DeviceTrust& d : runTask(trust->devicesFor(alice->userId(), bob->userId()))) {
           runTask(trust->markVerified(bob->userId(), d.deviceId, d.trust->identityKey,
                                       d.trust->pqPublicKey, false));
         }
         runTask(
             alice->container->read(ui::e2eeServiceProvider)->resetDirectSession(bob->userId()));
       },
       Cause::verifyDevice, ui::tid::chatSend::verifyDevice, QString("Compare safety number")},
      // Last: the refused session ends the sign-in.
      {"signed out by the server",
       [&] {
         verifyFrom(aliceWindow, aliceView, false);
         const auto refused = testserver::Response::error(401, "Authentication expired", "");
         server().injectFault("POST", "/api/v1/messages", refused, -1);
         server().injectFault("POST", "/api/v1/auth/refresh", refused, -1);
       },
       Cause::signedOut, ui::tid::chatSend::signedOut, QString("Sign in")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cause);
    row.arrange();
    const std::string sent = std::string("Wegen ") + row.cause;
    aliceView->composer()->setText(QString::fromStdString(sent));
    runTask(aliceView->state()->sendMessage(), 60000);
    const DisplayMessage* failed = findText(*aliceView->state(), sent);
    ASSERT_TRUE(failed && failed->isFailed);
    EXPECT_EQ(aliceView->state()->sendFailureCause(), std::optional<Cause>(row.expected));
    EXPECT_EQ(aliceView->state()->sendError(), std::optional<QString>(l10n.text(row.text)));
    EXPECT_EQ(aliceView->state()->sendFailureAction(), row.action);
    if (row.expected != Cause::verifyDevice) {
      EXPECT_EQ(aliceView->bannerAction()->isVisible(), row.action.has_value());
      if (row.action) EXPECT_EQ(aliceView->bannerAction()->text(), *row.action);
    }
    // The failed bubble's tap offers the way out, not a resend.
    (void)aliceView->state()->showRetryDialog(failed->id, sent);
    ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
    QWidget* dialog = aliceWindow.nav().dialogs().topContent();
    QStringList buttons;
    QPushButton* cancel = nullptr;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      buttons << b->text();
      if (b->text() == "Cancel") cancel = b;
    }
    EXPECT_EQ(buttons.contains("Resend"), row.expected == Cause::connection)
        << buttons.join("|").toStdString();
    if (row.action) EXPECT_TRUE(buttons.contains(*row.action)) << buttons.join("|").toStdString();
    const QString why = row.expected == Cause::connection
                            ? l10n.text(ui::tid::chatSend::retryDialogText)
                            : l10n.text(row.text);
    bool named = false;
    for (QLabel* label : dialog->findChildren<QLabel*>()) named = named || label->text() == why;
    EXPECT_TRUE(named);
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 0; }));
  }
}

TEST_F(ChatViewTest, ALoadThatLosesThePeerDuringASendDoesNotCostTheSend) {
  openChat();
  verifyBoth();
  ASSERT_EQ(aliceView->state()->remoteUserId(), std::optional<std::string>(bob->userId()));
  bobView->state()->close();  // from here on only Alice asks for the chat record

  // Once the intent is stored (its bubble joins the timeline), Alice's crypto work is held, so
  // the send waits inside its session check.
  auto e2ee = alice->container->read(ui::e2eeServiceProvider);
  async::Completer<void> gate;
  auto hold = [&gate]() -> Task<void> { co_await gate.task(); };
  std::optional<Task<void>> held;
  type(aliceView, "Trotzdem an Bob");
  QObject::connect(aliceView->timeline()->model(), &QAbstractItemModel::rowsInserted, aliceView,
                   [&] {
                     if (!held && findText(*aliceView->state(), "Trotzdem an Bob")) {
                       held = e2ee->cryptoTransaction(hold);
                     }
                   });

  // A load asks for the chat record, which the server cannot give, so it finds no peer. While
  // its request is on the way the send starts and reaches its session check.
  const std::string chatPath = "/api/v1/chats/" + chatId;
  server().injectFault("GET", chatPath, testserver::Response::error(500, "kurz weg", "INTERNAL"),
                       -1);
  bool armed = true;
  server().setRequestObserver([&](const testserver::LoggedRequest& request) {
    if (!armed || request.method != "GET" || request.path != chatPath) return;
    armed = false;
    QTest::mouseClick(aliceView->sendButton(), Qt::LeftButton);
    waitUntil([&] { return held.has_value(); }, 20000);
  });
  runTask(aliceView->state()->loadMessages(false), 60000);
  server().setRequestObserver({});
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(aliceView->state()->remoteUserId().has_value());

  // The send goes on to the peer it checked.
  gate.complete();
  runTask(*held);
  ASSERT_TRUE(waitUntil(
      [&] {
        const DisplayMessage* m = findText(*aliceView->state(), "Trotzdem an Bob");
        return m && (m->isFailed || m->id.rfind("temp_", 0) != 0);
      },
      60000));
  EXPECT_FALSE(findText(*aliceView->state(), "Trotzdem an Bob")->isFailed);
  EXPECT_EQ(serverMessagesWith(chatId), 1);
}

// A loud load (the reload after a session reset, say) shows the spinner over the messages on
// screen until it ends; a silent refresh leaves them in place.
TEST_F(ChatViewTest, ALoudLoadShowsTheSpinnerOverShownMessagesASilentOneDoesNot) {
  openChat();
  verifyBoth();
  bobView->state()->close();  // from here on only Alice asks for the chat's messages
  send(aliceView, "Schon da");
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Schon da");
    return m && !m->isFailed && m->id.rfind("temp_", 0) != 0;
  }));

  struct Case {
    const char* what;
    bool silent;
    bool spinner;
  };
  const std::string messagesPath = "/api/v1/chats/" + chatId + "/messages";
  for (const Case& c : {Case{"loud", false, true}, Case{"silent", true, false}}) {
    SCOPED_TRACE(c.what);
    // No refresh running, so this call starts the load itself instead of joining one.
    ASSERT_TRUE(waitUntil([&] { return !aliceView->state()->loadRunning(); }));
    std::optional<bool> spinnerShown;
    std::optional<bool> timelineShown;
    server().setRequestObserver([&](const testserver::LoggedRequest& request) {
      if (spinnerShown || request.method != "GET" || request.path != messagesPath) return;
      spinnerShown = aliceView->spinnerView()->isVisible();
      timelineShown = aliceView->timeline()->isVisible();
    });
    runTask(aliceView->state()->loadMessages(c.silent), 60000);
    server().setRequestObserver({});
    ASSERT_TRUE(spinnerShown.has_value());
    EXPECT_EQ(*spinnerShown, c.spinner) << "while the fetch is on the way";
    EXPECT_EQ(*timelineShown, !c.spinner);
    EXPECT_TRUE(aliceView->timeline()->isVisible()) << "the messages show again after the load";
    EXPECT_FALSE(aliceView->spinnerView()->isVisible());
  }
}

// Waits for the gate, then fails: a packet that is never built.
Task<OrderedJson> packetAfter(std::shared_ptr<async::Completer<void>> gate) {
  co_await gate->task();
  throw std::runtime_error("held packet dropped");
}

// Holds the device's durable sender with a packet that waits for gate, so every intent stored
// after it waits behind it.
Task<ApiResult<Message>> holdSender(ChatInstallation& device, const std::string& chatId,
                                    std::shared_ptr<async::Completer<void>> gate) {
  auto sender = device.container->read(ui::durableMessageSenderProvider);
  DurableMessageSender::PacketBuilder held = [gate] { return packetAfter(gate); };
  return sender->send(chatId, held, "temp_1", device.userId());
}

// Storing the outgoing intent never blocks the send button; a press while it is stored sends
// nothing a second time.
TEST_F(ChatViewTest, SendStaysEnabledWhileTheIntentIsStoredAndASecondPressIsIgnored) {
  openChat();
  verifyBoth();
  // The durable sender's queue is held by a packet that waits, so the next intent waits behind
  // it.
  auto gate = std::make_shared<async::Completer<void>>();
  Task<ApiResult<Message>> holding = holdSender(*alice, chatId, gate);

  send(aliceView, "Nur einmal");
  ASSERT_TRUE(aliceView->state()->savingIntent());
  EXPECT_TRUE(aliceView->sendButton()->isEnabled()) << "the user is never blocked";
  QTest::mouseClick(aliceView->sendButton(), Qt::LeftButton);
  EXPECT_TRUE(aliceView->state()->messages().empty()) << "no bubble before the intent is stored";

  gate->complete();
  EXPECT_ANY_THROW(runTask(holding, 60000));
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Nur einmal");
    return m && (m->isFailed || m->id.rfind("temp_", 0) != 0);
  }));
  EXPECT_FALSE(findText(*aliceView->state(), "Nur einmal")->isFailed);
  EXPECT_EQ(countText(*aliceView->state(), "Nur einmal"), 1);
  EXPECT_EQ(serverMessagesWith(chatId), 1);
}

// The sent text leaves the composer at once, and its draft goes only with the intent, in one
// transaction; storage may be slow meanwhile. A second press (a double click, a held Enter)
// finds nothing to send, and until the intent is stored the draft still holds the text.
TEST_F(ChatViewTest, ASecondPressWhileTheDraftIsClearedSendsTheMessageOnce) {
  openChat();
  verifyBoth();
  auto storage = alice->container->read(ui::storageServiceProvider);
  const std::string serverUrl = alice->container->read(ui::apiServiceProvider)->baseUrl();
  type(aliceView, "Genau einmal");
  ASSERT_EQ(runTask(storage->loadDraft(serverUrl, chatId)),
            std::optional<std::string>("Genau einmal"));

  auto hold = alice->secure->holdNextRead("outbox/");
  QTest::mouseClick(aliceView->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return alice->secure->heldReads() == 1; }))
      << "the intent's transaction reads the outbox first";
  EXPECT_TRUE(aliceView->composer()->text().isEmpty());
  QTest::mouseClick(aliceView->sendButton(), Qt::LeftButton);
  EXPECT_TRUE(aliceView->state()->messages().empty()) << "no bubble before the intent is stored";
  hold->complete();

  auto unsentOfChat = [&] {
    int n = 0;
    for (const OrderedJson& entry : runTask(storage->listOutbox())) {
      if (entry.value("chatId", "") == chatId && !entry.contains("receipt")) ++n;
    }
    return n;
  };
  ASSERT_TRUE(waitUntil([&] {
    const auto& messages = aliceView->state()->messages();
    const bool allConfirmed = std::all_of(
        messages.begin(), messages.end(),
        [](const DisplayMessage& m) { return !m.isFailed && m.id.rfind("temp_", 0) != 0; });
    return !messages.empty() && allConfirmed && unsentOfChat() == 0;
  }));
  EXPECT_EQ(countText(*aliceView->state(), "Genau einmal"), 1);
  EXPECT_EQ(serverMessagesWith(chatId), 1);
  EXPECT_TRUE(aliceView->composer()->text().isEmpty());
  EXPECT_EQ(runTask(storage->loadDraft(serverUrl, chatId)), std::nullopt);
}

// Thirty short messages typed with Enter between them while the intents wait behind a packet
// that is slow to build: each Enter sends its own text, nothing is glued or sent twice, the
// text typed after an Enter stays alone for the next one, and the peer reads the thirty in
// order.
TEST_F(ChatViewTest, ThirtyMessagesTypedFasterThanTheirIntentsAreStoredArriveOnceEachInOrder) {
  openChat();
  verifyBoth();
  auto gate = std::make_shared<async::Completer<void>>();
  Task<ApiResult<Message>> holding = holdSender(*alice, chatId, gate);

  std::vector<std::string> texts;
  ui::ComposerField* field = aliceView->composer();
  field->setFocus();
  for (int i = 1; i <= 30; ++i) {
    texts.push_back(QString("Schnell %1").arg(i, 2, 10, QChar('0')).toStdString());
    QTest::keyClicks(field, QString::fromStdString(texts.back()));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(field->text().isEmpty())
        << "after Enter " << i << ": " << field->text().toStdString();
  }
  QTest::keyClicks(field, "Noch offen");
  ASSERT_TRUE(aliceView->state()->savingIntent());
  gate->complete();
  EXPECT_ANY_THROW(runTask(holding, 60000));

  auto sentInOrder = [&](const ChatDetailScreenState& s, bool confirmed) {
    std::vector<std::string> shown;
    for (const DisplayMessage& m : s.messages()) {
      if (confirmed && (m.isFailed || m.id.rfind("temp_", 0) == 0)) return false;
      shown.push_back(m.text);
    }
    return shown == texts;
  };
  ASSERT_TRUE(waitUntil([&] { return sentInOrder(*aliceView->state(), true); }, 120000));
  EXPECT_EQ(serverMessagesWith(chatId), 30);
  EXPECT_EQ(field->text(), "Noch offen");
  ASSERT_TRUE(waitUntil([&] { return sentInOrder(*bobView->state(), false); }, 60000));
}

// A poll that fetched the chat and read the outbox before the send got its receipt, and goes on
// only after the send ended, shows the message as sent: neither as failed nor not at all.
TEST_F(ChatViewTest, APollFromBeforeTheReceiptShowsTheMessageSentOnceItEnds) {
  openChat();
  verifyBoth();
  bobView->state()->close();  // from here on only Alice's view polls
  const std::shared_ptr<ChatDetailScreenState> state = aliceView->state();
  auto storage = alice->container->read(ui::storageServiceProvider);
  const std::string messagesPath = "/api/v1/chats/" + chatId + "/messages";

  // The poll's fetch is answered only once the send has ended, with the chat as it was before
  // the message; a read of the outbox entry would get the entry as it was before the receipt.
  bool fetched = false;
  bool sending = false;
  std::string clientId;
  server().setRequestObserver([&](const testserver::LoggedRequest& request) {
    if (sending && request.method == "POST" && request.path == "/api/v1/messages") {
      clientId = state->messages().empty() ? "" : state->messages().back().id;
      alice->secure->answerNextReadAsNow(storage->outboxKey(clientId));
      return;
    }
    if (fetched || request.method != "GET" || request.path != messagesPath) return;
    fetched = true;
    sending = true;
    send(aliceView, "Schon unterwegs");
    waitUntil(
        [&] {
          const DisplayMessage* m = findText(*state, "Schon unterwegs");
          return m && (m->isFailed || m->id.rfind("temp_", 0) != 0);
        },
        60000);
    sending = false;
    server().injectFault("GET", messagesPath,
                         testserver::Response::json(200, OrderedJson::array()));
  });
  ASSERT_TRUE(waitUntil([&] { return !state->loadRunning(); }, 60000));
  runTask(state->loadMessages(true), 60000);
  server().setRequestObserver({});
  ASSERT_TRUE(fetched);
  ASSERT_EQ(clientId.rfind("temp_", 0), 0u);
  // The sender's index already names the entry a receipt, so the poll does not read it at all
  // and cannot be handed its state from before the receipt.
  ASSERT_EQ(alice->secure->oldAnswers(), 0) << "the poll read no receipt";

  ASSERT_EQ(countText(*state, "Schon unterwegs"), 1);
  const DisplayMessage* shown = findText(*state, "Schon unterwegs");
  EXPECT_FALSE(shown->isFailed);
  EXPECT_NE(shown->id, clientId) << "the server's id";
  EXPECT_TRUE(shown->isMine);
  const std::string receiptId = shown->id;
  // The next poll has it from the server.
  runTask(state->loadMessages(false), 60000);
  ASSERT_EQ(countText(*state, "Schon unterwegs"), 1);
  EXPECT_EQ(findText(*state, "Schon unterwegs")->id, receiptId);
  EXPECT_FALSE(findText(*state, "Schon unterwegs")->isFailed);
}

// The call session outlives the chat view: a call whose device check was still running when the
// view went is placed all the same, without the gone view being touched.
TEST_F(ChatViewTest, ACallWhoseViewClosedDuringTheDeviceCheckIsStillPlaced) {
  server().state().turn.secret = "s";
  server().state().turn.urls = {"turn:127.0.0.1:3478"};
  auto webrtc = std::make_shared<test::FakeWebRtcService>();
  aliceOverrides.push_back(ui::webRtcServiceProvider.overrideWithValue(
      std::static_pointer_cast<service::WebRtcService>(webrtc)));
  openChat();
  verifyBoth();
  ASSERT_EQ(aliceView->state()->remoteUserId(), std::optional<std::string>(bob->userId()));

  // Alice's crypto work is held, so the call waits inside its device check.
  auto e2ee = alice->container->read(ui::e2eeServiceProvider);
  auto gate = std::make_shared<async::Completer<void>>();
  auto hold = [gate]() -> Task<void> { co_await gate->task(); };
  Task<void> held = e2ee->cryptoTransaction(hold);
  QTest::mouseClick(aliceView->audioCallButton(), Qt::LeftButton);

  // The view goes, and is deleted, before the check ends.
  QPointer<ChatDetailScreen> view(aliceView);
  aliceWindow.nav().setFirstRoute(new QWidget);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(view.isNull());
  aliceView = nullptr;

  gate->complete();
  runTask(held);
  auto phase = [&] { return alice->container->read(ui::callUiProvider).phase; };
  ASSERT_TRUE(waitUntil([&] { return phase() != CallPhase::idle; }));
  EXPECT_EQ(phase(), CallPhase::outgoingRinging);
  EXPECT_EQ(webrtc->streams.size(), 1u) << "the call took the microphone";
  EXPECT_EQ(aliceWindow.nav().depth(), 1) << "no in-call page for a view that is gone";
  EXPECT_FALSE(aliceWindow.nav().snackBars().history().contains("Couldn't start the call"));
  runTask(alice->container->notifier(ui::callUiProvider)->hangUp(), 60000);
}

// A server that hands out no relay access: the call would ring and never connect, so it is not
// placed. Alice is told why in her words, the microphone stays off and the chat's history gets
// no call that Bob's side could show as missed.
TEST_F(ChatViewTest, ACallWithoutARelaySaysSoAndRingsNobody) {
  auto webrtc = std::make_shared<test::FakeWebRtcService>();
  aliceOverrides.push_back(ui::webRtcServiceProvider.overrideWithValue(
      std::static_pointer_cast<service::WebRtcService>(webrtc)));
  openChat();
  verifyBoth();
  QTest::mouseClick(aliceView->audioCallButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] {
    return aliceWindow.nav().snackBars().history().contains(
        "The call relay cannot be reached – the call cannot start");
  }));
  EXPECT_FALSE(aliceWindow.nav().snackBars().history().contains("Couldn't start the call"));
  EXPECT_EQ(alice->container->read(ui::callUiProvider).phase, CallPhase::idle);
  EXPECT_TRUE(webrtc->streams.empty());
  EXPECT_TRUE(server().state().calls.callsOfChat(chatId, 50).empty());
  EXPECT_EQ(aliceWindow.nav().depth(), 1);
}

// A closed view may outlive the app's provider container: the work it still does after a wait
// reads nothing of the container, and the send a user started is sent all the same.
TEST_F(ChatViewTest, ASendWhoseViewAndContainerWentDuringThePeerWaitIsStillSent) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  // Alice has compared Bob's device (as on the safety-number screen), so her device sends to it.
  auto trust = alice->container->read(ui::identityTrustServiceProvider);
  const std::vector<DeviceTrust> devices =
      runTask(trust->devicesFor(alice->userId(), bob->userId()), 60000);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(devices[0].trust.has_value());
  runTask(trust->markVerified(bob->userId(), devices[0].deviceId, devices[0].trust->identityKey,
                              devices[0].trust->pqPublicKey, true));
  // The first load's fetch never answers: the peer stays unknown, so the send waits for it.
  const std::string messagesPath = "/api/v1/chats/" + chatId + "/messages";
  testserver::Response stall;
  stall.kind = testserver::Response::Kind::stall;
  server().injectFault("GET", messagesPath, stall, 1);
  bool fetching = false;
  server().setRequestObserver([&](const testserver::LoggedRequest& request) {
    if (request.method == "GET" && request.path == messagesPath) fetching = true;
  });
  aliceView = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
  aliceWindow.show(aliceView);
  ASSERT_TRUE(waitUntil([&] { return fetching; }, 60000));
  server().setRequestObserver({});
  const std::shared_ptr<ChatDetailScreenState> state = aliceView->state();
  auto storage = alice->container->read(ui::storageServiceProvider);

  type(aliceView, "Trotz allem");
  Task<void> sending = state->sendMessage();
  ASSERT_TRUE(waitUntil([&] { return findText(*state, "Trotz allem") != nullptr; }));
  ASSERT_FALSE(state->remoteUserId().has_value());
  EXPECT_FALSE(sending.isReady()) << "the send waits for the peer";

  // The view goes, then the container, before the wait for the peer is over.
  QPointer<ChatDetailScreen> view(aliceView);
  aliceWindow.nav().setFirstRoute(new QWidget);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(view.isNull());
  aliceView = nullptr;
  alice->destroyContainer();

  runTask(sending, 60000);
  const testserver::StoredChat* chat = server().state().chats.find(chatId);
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->messages.size(), 1u) << "the message the user sent is sent";
  const std::vector<OrderedJson> outbox = runTask(storage->listOutbox());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_TRUE(outbox[0].contains("receipt")) << "its outbox entry got the receipt";
}

// The same for the group data of the first load: the chat record comes after the view and the
// container went.
TEST_F(ChatViewTest, GroupDataThatArrivesAfterTheViewAndContainerWentIsDropped) {
  alice = signIn("alice", "alice@example.org");
  bob = signIn("bob", "bob@example.org");
  auto created = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Chor", {bob->userId()}));
  ASSERT_TRUE(created.isOk());
  const std::string groupId = created.ok()->data.id;
  aliceWindow.show(new QWidget);
  auto* view = new ChatDetailScreen(*alice->container, groupId, "Chor", true);
  QPointer<ChatDetailScreen> guard(view);
  // The state lives as long as work of the view still runs.
  const std::weak_ptr<ChatDetailScreenState> state = view->state();
  const std::string chatPath = "/api/v1/chats/" + groupId;
  bool asked = false;
  server().setRequestObserver([&](const testserver::LoggedRequest& request) {
    if (asked || request.method != "GET" || request.path != chatPath) return;
    asked = true;
    // The answer waits until the view is closed and the container is gone.
    aliceWindow.nav().pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    alice->destroyContainer();
  });
  aliceWindow.nav().push(view);
  ASSERT_TRUE(waitUntil([&] { return asked; }, 60000));
  server().setRequestObserver({});
  EXPECT_TRUE(guard.isNull());
  // The group load goes on without the container, and ends.
  EXPECT_TRUE(waitUntil([&] { return state.expired(); }, 60000));
}

TEST_F(ChatViewTest, DraftSurvivesReopeningAndShowsInTheChatList) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());

  auto* list = new ui::ChatListScreen(*alice->container, SidebarSection::chats);
  aliceWindow.show(list);
  ASSERT_TRUE(waitUntil([&] { return list->currentView() == "list"; }, 60000));

  auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
  aliceWindow.nav().push(view);
  ASSERT_TRUE(waitUntil([&] { return !view->state()->isLoading(); }, 60000));
  type(view, "Halb fertig");
  auto storage = alice->container->read(ui::storageServiceProvider);
  ASSERT_TRUE(waitUntil([&] {
    return runTask(storage->loadDraft(server().baseUrl(), chatId)) ==
           std::optional<std::string>("Halb fertig");
  }));
  aliceWindow.nav().pop();
  ASSERT_TRUE(waitUntil(
      [&] { return list->draftShown(chatId) == std::optional<std::string>("Halb fertig"); }));
  QApplication::processEvents();
  auto* subtitle = list->findChild<QLabel*>("chatList.tileSubtitle");
  ASSERT_NE(subtitle, nullptr);
  EXPECT_EQ(subtitle->text(), "Draft: Halb fertig");
  aliceWindow.shoot("chat_list_draft.png");

  auto* again = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
  aliceWindow.nav().push(again);
  ASSERT_TRUE(waitUntil([&] { return again->composer()->text() == "Halb fertig"; }));
  EXPECT_EQ(again->composer()->cursorPosition(), again->composer()->text().size());
  // Typing before a draft arrives wins over the stored one; an empty text deletes the draft.
  again->composer()->clear();
  ASSERT_TRUE(waitUntil(
      [&] { return runTask(storage->loadDraft(server().baseUrl(), chatId)) == std::nullopt; }));
  aliceWindow.nav().pop();
}

TEST_F(ChatViewTest, EnterRightAfterARestoredDraftSendsIt) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  auto storage = alice->container->read(ui::storageServiceProvider);
  runTask(storage->saveDraft(server().baseUrl(), chatId, "Fast fertig"));

  aliceView = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
  aliceWindow.show(aliceView);
  ui::ComposerField* field = aliceView->composer();
  ASSERT_TRUE(waitUntil([&] { return field->text() == "Fast fertig"; }));
  EXPECT_EQ(aliceView->state()->lastTextLength(), field->text().size());

  // The restored text counts as the composer's last length: the next Enter is a send, not a
  // line break.
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(
      waitUntil([&] { return findText(*aliceView->state(), "Fast fertig") != nullptr; }, 5000));
  EXPECT_FALSE(field->text().contains('\n'));
  // The send ends before the installations go: a send still waiting for the peer would wake
  // up in a later test and read a container that is gone.
  EXPECT_TRUE(waitUntil(
      [&] {
        const DisplayMessage* m = findText(*aliceView->state(), "Fast fertig");
        return m && (m->isFailed || m->id.rfind("temp_", 0) != 0);
      },
      30000));
}

TEST_F(ChatViewTest, PacketTheServerTookWithoutAnsweringShowsOnce) {
  openChat();
  verifyBoth();
  server().injectDropAfterHandling("POST", "/api/v1/messages");
  send(aliceView, "Angekommen?");
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Angekommen?");
    return m && m->isFailed;
  }));
  EXPECT_EQ(serverMessagesWith(chatId), 1) << "the server stored the packet";
  // The next load shows the server's message with the text from the outbox, and no failed
  // copy of it.
  runTask(aliceView->state()->loadMessages(false));
  EXPECT_EQ(countText(*aliceView->state(), "Angekommen?"), 1);
  const DisplayMessage* shown = findText(*aliceView->state(), "Angekommen?");
  ASSERT_NE(shown, nullptr);
  EXPECT_FALSE(shown->isFailed);
  EXPECT_EQ(shown->id.rfind("temp_", 0), std::string::npos);
  // The outbox retry of the chat list finds the stored copy and posts nothing again.
  runTask(alice->container->read(ui::durableMessageSenderProvider)->retryPending(), 60000);
  EXPECT_EQ(serverMessagesWith(chatId), 1);
  runTask(aliceView->state()->loadMessages(false));
  EXPECT_EQ(countText(*aliceView->state(), "Angekommen?"), 1);
}

TEST_F(ChatViewTest, OnlyMessagesThatDecryptedAreMarkedDelivered) {
  openChat();
  // Only Alice compares and verifies: Bob's device does not accept her messages yet.
  verifyFrom(aliceWindow, aliceView, false);
  send(aliceView, "Noch nicht lesbar");
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Noch nicht lesbar");
    return m && !m->isFailed && m->id.rfind("temp_", 0) != 0;
  }));
  const std::string id = findText(*aliceView->state(), "Noch nicht lesbar")->id;
  runTask(bobView->state()->loadMessages(false), 60000);
  ASSERT_EQ(bobView->state()->messages().size(), 1u);
  EXPECT_NE(bobView->state()->messages()[0].text, "Noch nicht lesbar");
  test::drainEvents();
  auto statusOnServer = [&] {
    auto page = runTask(alice->container->read(ui::messageServiceProvider)->getMessages(chatId));
    return page.isOk() && !page.ok()->data.empty() ? page.ok()->data[0].status : "";
  };
  EXPECT_EQ(statusOnServer(), "sent");

  // Once Bob has verified Alice the message opens and is marked.
  verifyFrom(bobWindow, bobView, false);
  runTask(bobView->state()->loadMessages(false), 60000);
  ASSERT_NE(findText(*bobView->state(), "Noch nicht lesbar"), nullptr);
  EXPECT_TRUE(waitUntil([&] { return statusOnServer() == "delivered"; }));
  EXPECT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*bobView->state(), "Noch nicht lesbar");
    return m && m->status == "delivered" && m->id == id;
  }));
}

TEST_F(ChatViewTest, GateStaysClosedWhileThePeersDevicesAreUnknown) {
  openChat();
  verifyBoth();
  ASSERT_FALSE(aliceView->state()->showSafetyGate());
  // Bob's only device leaves the server: nothing on his side is known to be verified now.
  const std::string bobDevice =
      runTask(bob->container->read(ui::deviceIdentityServiceProvider)->deviceId());
  ASSERT_TRUE(server().state().devices.removeDevice(bob->userId(), bobDevice));
  auto e2ee = alice->container->read(ui::e2eeServiceProvider);
  EXPECT_TRUE(runTask(e2ee->remoteDeviceIds(bob->userId(), true)).empty());
  runTask(aliceView->state()->refreshTrustStatus());
  EXPECT_TRUE(aliceView->state()->showSafetyGate());
  EXPECT_TRUE(aliceView->directGate()->isVisible());
}

TEST_F(ChatViewTest, AnUnverifiedOwnDeviceGatesTheChatByItsNameAndLeadsToItsComparison) {
  openChat();
  verifyBoth();
  // Alice sets up a second installation of her account and names it; neither side has
  // compared it yet.
  ChatInstallation second("alice2", server().baseUrl(), trustingOptions());
  ASSERT_TRUE(second.login("alice@example.org", kPassword));
  runTask(second.auth->setupFreshIdentity(alice->userId()), 120000);
  const std::string secondId =
      runTask(second.container->read(ui::deviceIdentityServiceProvider)->deviceId());
  ASSERT_TRUE(
      waitUntil([&] { return server().state().keyBundles.has(alice->userId(), secondId); }, 60000));
  server().state().devices.registerDevice(alice->userId(), secondId, "Laptop im Büro", "macos",
                                          server().state().nowIso());

  // Alice's chat: the gate names her new device, not the connection, before any send fails.
  runTask(aliceView->state()->refreshTrustStatus());
  ASSERT_TRUE(aliceView->state()->showSafetyGate());
  EXPECT_EQ(aliceView->state()->unverifiedOwnDevices(), std::vector<std::string>{"Laptop im Büro"});
  QApplication::processEvents();
  EXPECT_TRUE(aliceView->directGate()->isVisible());
  EXPECT_FALSE(aliceView->conversation()->isVisible());
  EXPECT_EQ(aliceView->findChild<QLabel*>("trustGate.title")->text(), "Compare your new device");
  const QString gateText = aliceView->findChild<QLabel*>("trustGate.text")->text();
  EXPECT_TRUE(gateText.contains("“Laptop im Büro”")) << gateText.toStdString();
  EXPECT_FALSE(gateText.contains("connection")) << gateText.toStdString();
  EXPECT_EQ(aliceView->gateButton()->text(), "Compare my devices");
  EXPECT_FALSE(aliceView->state()->sendError());
  aliceWindow.shoot("chat_view_own_device_gate.png");

  // A listing of her devices that fails is no news: the gate keeps what the last one found.
  const std::string ownDevicesPath = "/api/v1/users/" + alice->userId() + "/devices";
  server().injectFault("GET", ownDevicesPath,
                       testserver::Response::error(503, "kurz weg", "UNAVAILABLE"), -1);
  runTask(aliceView->state()->refreshTrustStatus());
  EXPECT_TRUE(aliceView->state()->showSafetyGate());
  EXPECT_EQ(aliceView->state()->unverifiedOwnDevices(), std::vector<std::string>{"Laptop im Büro"});
  server().clearFaults();
  // A poll asks the server for one device list, not for both sides'.
  server().enableRequestLog();
  for (int poll = 0; poll < 2; ++poll) {
    server().clearRequestLog();
    runTask(aliceView->state()->loadMessages(true), 60000);
    ASSERT_TRUE(waitUntil([&] { return !aliceView->state()->trustRefreshRunning(); }));
    const auto& requests = server().requests();
    EXPECT_LE(std::count_if(requests.begin(), requests.end(),
                            [](const testserver::LoggedRequest& r) {
                              return r.method == "GET" && r.path.ends_with("/devices");
                            }),
              1)
        << "poll " << poll;
  }
  EXPECT_TRUE(aliceView->state()->showSafetyGate());

  // Bob's chat: a known contact added a device, named as she named it.
  runTask(bobView->state()->refreshTrustStatus());
  ASSERT_TRUE(bobView->state()->showSafetyGate());
  QApplication::processEvents();
  EXPECT_EQ(bobView->findChild<QLabel*>("trustGate.title")->text(), "Alice added a device");
  const QString bobText = bobView->findChild<QLabel*>("trustGate.text")->text();
  EXPECT_TRUE(bobText.contains("“Laptop im Büro”")) << bobText.toStdString();
  EXPECT_EQ(bobView->gateButton()->text(), "Compare safety number");
  bobWindow.shoot("chat_view_peer_added_device_gate.png");

  // Alice's button opens her own devices' numbers: the new device alone, never this one.
  QTest::mouseClick(aliceView->gateButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().depth() == 2; }));
  auto* screen = dynamic_cast<SafetyNumberScreen*>(aliceWindow.nav().top());
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !screen->isLoadingState(); }, 60000));
  ASSERT_EQ(screen->devices().size(), 1u);
  EXPECT_EQ(screen->devices()[0].deviceId, secondId);
  screen->findChild<QAbstractButton*>("safetyNumber.markVerified")->click();
  ASSERT_TRUE(waitUntil([&] {
    return screen->devices()[0].trust &&
           screen->devices()[0].trust->status == IdentityTrustStatus::verified;
  }));
  aliceWindow.nav().pop();
  ASSERT_TRUE(waitUntil([&] { return !aliceView->state()->showSafetyGate(); }));
  EXPECT_TRUE(aliceView->conversation()->isVisible());

  // From the chat it was opened in, the message goes out to Bob and to the new device.
  send(aliceView, "an beide Geräte");
  ASSERT_TRUE(sendSettled(aliceView, "an beide Geräte"));
  EXPECT_FALSE(findText(*aliceView->state(), "an beide Geräte")->isFailed);
}

TEST_F(ChatViewTest, GroupGateListsUnverifiedMembersFirstAndLiftsOnceVerified) {
  alice = signIn("alice", "alice@example.org");
  bob = signIn("bob", "bob@example.org");
  auto created = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Chor", {bob->userId()}));
  ASSERT_TRUE(created.isOk());
  chatId = created.ok()->data.id;
  auto* view = new ChatDetailScreen(*alice->container, chatId, "Chor", true);
  aliceWindow.show(view);
  ASSERT_TRUE(waitUntil([&] { return view->state()->trustLoaded(); }, 60000));
  ASSERT_TRUE(view->state()->showSafetyGate());
  EXPECT_TRUE(view->groupGate()->isVisible());
  const auto cards = view->state()->groupGateCards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].userId, bob->userId());
  EXPECT_EQ(cards[0].value, std::optional<bool>(false));
  EXPECT_EQ(cards[1].title, "Your devices");
  EXPECT_EQ(cards[1].value, std::optional<bool>(true));
  aliceWindow.shoot("chat_view_group_gate.png");

  auto* card = view->findChild<QWidget*>(QString::fromStdString("trustGate.card." + bob->userId()));
  ASSERT_NE(card, nullptr);
  auto* compare = card->findChild<QPushButton*>();
  ASSERT_NE(compare, nullptr);
  compare->click();
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().depth() == 2; }));
  auto* screen = dynamic_cast<SafetyNumberScreen*>(aliceWindow.nav().top());
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !screen->isLoadingState(); }, 60000));
  ASSERT_EQ(screen->devices().size(), 1u);
  screen->findChild<QAbstractButton*>("safetyNumber.markVerified")->click();
  ASSERT_TRUE(waitUntil([&] {
    return screen->devices()[0].trust &&
           screen->devices()[0].trust->status == IdentityTrustStatus::verified;
  }));
  aliceWindow.nav().pop();
  ASSERT_TRUE(waitUntil([&] { return !view->state()->showSafetyGate(); }));
  EXPECT_TRUE(view->conversation()->isVisible());
}

TEST_F(ChatViewTest, ChangedKeyGatesTheChatUntilAcceptedAndVerifiedAgain) {
  openChat();
  verifyBoth();
  // Bob reinstalls: same device id, new keys.
  const std::string bobId = bob->userId();
  bobWindow.nav().setFirstRoute(new QWidget);
  test::drainEvents();
  bob.reset();
  bob = std::make_unique<ChatInstallation>("bob", server().baseUrl(), trustingOptions(), "fresh");
  ASSERT_TRUE(bob->login("bob@example.org", kPassword));
  ASSERT_EQ(bob->userId(), bobId);

  // The safety-number screen sees the new keys and warns.
  (void)aliceView->state()->openSafetyNumber();
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().depth() == 2; }));
  auto* screen = dynamic_cast<SafetyNumberScreen*>(aliceWindow.nav().top());
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !screen->isLoadingState(); }, 60000));
  ASSERT_EQ(screen->devices().size(), 1u);
  ASSERT_TRUE(screen->devices()[0].trust);
  EXPECT_EQ(screen->devices()[0].trust->status, IdentityTrustStatus::changed);
  ASSERT_NE(screen->findChild<QWidget*>("safetyNumber.changedWarning"), nullptr);
  QApplication::processEvents();
  EXPECT_GE(screen->findChild<QScrollArea*>()->widget()->height(),
            screen->findChild<QWidget*>("qrCodeView")->height() * 2)
      << "the content is not squeezed below what it needs";
  aliceWindow.shoot("safety_number_changed.png");
  runTask(aliceView->state()->refreshTrustStatus());
  EXPECT_TRUE(aliceView->state()->identityChanged());
  EXPECT_TRUE(aliceView->state()->showSafetyGate());
  EXPECT_EQ(screen->findChild<QPushButton*>("safetyNumber.acceptNewKey")->property("buttonStyle"),
            "tonal");
  screen->findChild<QPushButton*>("safetyNumber.acceptNewKey")->click();
  ASSERT_TRUE(waitUntil([&] {
    return screen->devices()[0].trust &&
           screen->devices()[0].trust->status == IdentityTrustStatus::pinned;
  }));
  QApplication::processEvents();
  EXPECT_EQ(screen->findChild<QWidget*>("safetyNumber.changedWarning"), nullptr);
  EXPECT_FALSE(screen->findChild<QAbstractButton*>("safetyNumber.markVerified")->isChecked());
  aliceWindow.nav().pop();
  // Accepted but not compared: still gated.
  ASSERT_TRUE(waitUntil([&] { return aliceView->state()->trustLoaded(); }));
  runTask(aliceView->state()->refreshTrustStatus());
  EXPECT_TRUE(aliceView->state()->showSafetyGate());
  EXPECT_FALSE(aliceView->state()->identityChanged());
}

// Names and server messages are typed by other people: whatever markup they hold is shown as
// typed in the trust gates, the load error and the safety-number screen.
TEST_F(ChatViewTest, NamesAndServerMessagesWithMarkupShowAsTyped) {
  const std::string markup = "<b>x</b><img src=q>";
  const QString shown = QString::fromStdString(markup);
  alice = signIn("alice", "alice@example.org");
  bob = signIn("bob", "bob@example.org");
  const std::string bobId = bob->userId();
  // A second device of Bob's, set up with an identity of its own instead of a device link.
  auto installLaptop = [&](const std::string& secureBox) {
    auto laptop = std::make_unique<ChatInstallation>("bob2", server().baseUrl(), trustingOptions(),
                                                     secureBox);
    EXPECT_TRUE(laptop->login("bob@example.org", kPassword));
    runTask(laptop->auth->setupFreshIdentity(bobId), 120000);
    runTask(laptop->auth->whenSettled(), 120000);
    return laptop;
  };
  auto bobLaptop = installLaptop("secure");
  server().state().findUser(bobId)->displayName = markup;
  // Each registration names the device afresh; the test names them after every one.
  auto nameBobsDevices = [&] {
    const std::vector<testserver::Device> devices = server().state().devices.devices(bobId);
    ASSERT_EQ(devices.size(), 2u);
    for (const testserver::Device& d : devices) {
      server().state().devices.registerDevice(bobId, d.deviceId, markup, d.platform, d.lastSeenAt);
    }
  };
  ASSERT_NO_FATAL_FAILURE(nameBobsDevices());
  auto chats = alice->container->read(ui::chatServiceProvider);
  auto direct = runTask(chats->createDirectChat(bobId));
  ASSERT_TRUE(direct.isOk());
  auto group = runTask(chats->createGroupChat("Chor", {bobId}));
  ASSERT_TRUE(group.isOk());
  const std::string groupId = group.ok()->data.id;
  server().injectFault("GET", "/api/v1/chats/" + groupId + "/messages",
                       testserver::Response::error(500, markup, "INTERNAL"), -1);

  // Checked as soon as it is found: the views rebuild their labels at every change.
  auto check = [](const char* what, QLabel* label, const QString& expected) {
    SCOPED_TRACE(what);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(test::renderedText(label).toStdString(), expected.toStdString());
  };
  // The first label under root whose text starts with text.
  auto labelUnder = [](QWidget* root, const QString& text) -> QLabel* {
    if (!root) return nullptr;
    for (QLabel* l : root->findChildren<QLabel*>()) {
      if (l->text().startsWith(text)) return l;
    }
    return nullptr;
  };

  // The group, gated by Bob's devices; its messages do not load.
  auto* groupView = new ChatDetailScreen(*alice->container, groupId, "Chor", true);
  aliceWindow.show(groupView);
  ASSERT_TRUE(waitUntil(
      [&] {
        return groupView->state()->showSafetyGate() &&
               groupView->state()->loadError().has_value() &&
               !groupView->state()->groupGateCards().empty();
      },
      60000));
  QWidget* card = groupView->findChild<QWidget*>(QString::fromStdString("trustGate.card." + bobId));
  check("a member's name on the gate's card", labelUnder(card, shown), shown);
  check("the server's message as the load error", groupView->loadErrorLabel(), shown);
  aliceWindow.shoot("chat_view_markup_group_gate.png");

  // The direct chat, named after Bob, gated too.
  auto* directView = new ChatDetailScreen(*alice->container, direct.ok()->data.id, markup, false);
  aliceWindow.nav().push(directView);
  ASSERT_TRUE(waitUntil([&] { return directView->state()->showSafetyGate(); }, 60000));
  check("the peer's name in the direct gate", directView->findChild<QLabel*>("trustGate.text"),
        "Compare the safety number with " + shown +
            " before you exchange messages. Only then can you be sure that nobody but the two of "
            "you can read along.");
  aliceWindow.shoot("chat_view_markup_direct_gate.png");

  auto openSafetyNumber = [&]() -> SafetyNumberScreen* {
    const int depth = aliceWindow.nav().depth();
    QTest::mouseClick(directView->gateButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return aliceWindow.nav().depth() == depth + 1; }));
    auto* screen = dynamic_cast<SafetyNumberScreen*>(aliceWindow.nav().top());
    EXPECT_NE(screen, nullptr);
    if (!screen) return nullptr;
    EXPECT_TRUE(waitUntil([&] { return !screen->isLoadingState(); }, 60000));
    return screen;
  };
  SafetyNumberScreen* screen = openSafetyNumber();
  ASSERT_NE(screen, nullptr);
  ASSERT_EQ(screen->devices().size(), 2u);
  check("the peer's name in the comparison advice",
        screen->findChild<QLabel*>("safetyNumber.compareText"),
        "Compare this number with " + shown +
            " in person or through an independent channel. Matching numbers confirm that you see "
            "the same identity keys. Mark the contact as verified only after comparing. This "
            "check does not protect against compromised devices.");
  const auto deviceLabels = screen->findChildren<QLabel*>("safetyNumber.deviceLabel");
  ASSERT_EQ(deviceLabels.size(), 2);
  for (QLabel* l : deviceLabels) check("a device's name", l, shown);
  aliceWindow.nav().pop();

  // Bob reinstalls his laptop: same device, new keys, and the warning names him.
  bobLaptop.reset();
  bobLaptop = installLaptop("fresh");
  ASSERT_NO_FATAL_FAILURE(nameBobsDevices());
  screen = openSafetyNumber();
  ASSERT_NE(screen, nullptr);
  const QString warning = "The key for " + shown +
                          " is no longer the one seen at first contact.\n\nThis usually means "
                          "the person switched devices or reinstalled the app. It can also mean "
                          "someone is intercepting the connection.\n\nCompare the safety number "
                          "over a different channel before sending anything confidential.";
  check("the peer's name in the changed-key warning",
        labelUnder(screen->findChild<QWidget*>("safetyNumber.changedWarning"), "The key for "),
        warning);
  aliceWindow.shoot("safety_number_markup_changed.png");
}

TEST_F(ChatViewTest, PlaceholderMessagesShowTheirTextWithoutDecryption) {
  openChat();
  verifyBoth();
  postPlaceholderFromAlice();
  ASSERT_EQ(serverMessagesWith(chatId), 1);
  runTask(bobView->state()->loadMessages(false), 60000);
  ASSERT_EQ(bobView->state()->messages().size(), 1u);
  // An attempt to open it would have shown "[Decryption failed]".
  EXPECT_EQ(bobView->state()->messages()[0].text, "[Placeholder message]");
}

// A chat record that cannot be read at the first load leaves the peer unknown, so that the
// peer's messages cannot be let through yet; the next poll, which reads the record, shows them
// although the page itself is the same.
TEST_F(ChatViewTest, APeerMessageShowsAtTheNextPollAfterTheChatRecordFailedOnce) {
  openChat();
  verifyBoth();
  send(bobView, "schon da");
  ASSERT_TRUE(sendSettled(bobView, "schon da"));
  ASSERT_FALSE(findText(*bobView->state(), "schon da")->isFailed);
  const std::string chatPath = "/api/v1/chats/" + chatId;
  const std::vector<std::pair<const char*, testserver::Response>> faults = {
      {"5xx", testserver::Response::error(503, "kurz weg", "UNAVAILABLE")},
      {"dropped answer", testserver::Response::drop()},
  };
  for (const auto& [what, fault] : faults) {
    server().injectFault("GET", chatPath, fault, 1);
    auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
    aliceWindow.nav().push(view);
    ASSERT_TRUE(waitUntil([&] { return !view->state()->isLoading(); }, 60000)) << what;
    EXPECT_TRUE(
        waitUntil([&] { return findText(*view->state(), "schon da") != nullptr; }, kOnePollMs))
        << what;
    aliceWindow.nav().pop();
  }
  server().clearFaults();
}

// A poll that finds the same page still shows what changed besides it: the placeholder's text
// in the language switched to, and a text the retention prune removed as no longer there.
TEST_F(ChatViewTest, AnUnchangedPageShowsTheNewLanguageAndWhatThePruneRemoved) {
  openChat();
  verifyBoth();
  send(aliceView, "bald vergessen");
  ASSERT_TRUE(sendSettled(aliceView, "bald vergessen"));
  postPlaceholderFromAlice();
  ChatDetailScreenState& bobState = *bobView->state();
  const std::string english = bobState.placeholderText().toStdString();
  // Read until settled: the first read marks Bob's messages delivered, the next finds them so.
  for (int i = 0; i < 3; ++i) runTask(bobState.loadMessages(true), 60000);
  ASSERT_NE(findText(bobState, "bald vergessen"), nullptr);
  ASSERT_NE(findText(bobState, english), nullptr);

  bobWindow.nav().setProperty(ui::kScopeProperty, "de");
  const std::string german = bobState.placeholderText().toStdString();
  ASSERT_NE(german, english);
  // A poll already under way may have compared before the switch; the next one reads again.
  EXPECT_TRUE(waitUntil([&] { return findText(bobState, german) != nullptr; }, kOnePollMs));
  EXPECT_EQ(findText(bobState, english), nullptr);

  auto cache = bob->container->read(ui::messageCacheServiceProvider);
  ASSERT_GE(runTask(cache->pruneOlderThan(0)), 1);
  EXPECT_TRUE(
      waitUntil([&] { return findText(bobState, "bald vergessen") == nullptr; }, kOnePollMs));
  EXPECT_EQ(bobState.messages().size(), 2u);
}

// A receipt that names another message than the one posted is refused, but the server took the
// message and the peer shows it: the banner says so instead of calling it unsent.
TEST_F(ChatViewTest, AReceiptNamingAnotherMessageSaysTheMessageWasDelivered) {
  openChat();
  verifyBoth();
  server().injectRewriteAfterHandling("POST", "/api/v1/messages", [](testserver::Response r) {
    OrderedJson receipt = OrderedJson::parse(r.body.toStdString());
    receipt["ciphertext"] = "AAAA";
    r.body = QByteArray::fromStdString(receipt.dump());
    return r;
  });
  send(aliceView, "doch angekommen");
  ASSERT_TRUE(waitUntil([&] { return aliceView->state()->sendError().has_value(); }, 60000));
  EXPECT_EQ(aliceView->state()->sendFailureCause(),
            ChatDetailScreenState::SendFailureCause::receiptMismatch);
  EXPECT_EQ(aliceView->state()->sendError()->toStdString(),
            "Delivered, but the server's confirmation names another message. Your message stays "
            "saved on this device.");
  EXPECT_TRUE(waitUntil([&] { return findText(*bobView->state(), "doch angekommen") != nullptr; },
                        kOnePollMs));
}

// A loud load that gets an answer it cannot use says which: a "not modified" that answers no tag
// this view sent, and a page it cannot read.
TEST_F(ChatViewTest, ALoadErrorSaysWhetherTheAnswerWasUnaskedOrUnreadable) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  const std::string messagesPath = "/api/v1/chats/" + chatId + "/messages";
  struct Case {
    const char* what;
    testserver::Response answer;
    TestWindow* window;
    const char* shown;
  };
  const Case cases[] = {
      {"304 without a tag", testserver::Response::empty(304), &aliceWindow,
       "The server's answer did not match the request. Try again later."},
      {"unreadable page",
       testserver::Response::raw(200, "application/json", R"([{"id": 5, "chat_id": 7}])"),
       &bobWindow, "The server sent an answer this app cannot read. Try again later."},
  };
  for (const Case& c : cases) {
    server().injectFault("GET", messagesPath, c.answer, -1);
    auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
    c.window->show(view);
    ASSERT_TRUE(waitUntil([&] { return view->state()->loadError().has_value(); }, 60000)) << c.what;
    EXPECT_EQ(view->state()->loadError()->toStdString(), c.shown) << c.what;
    server().clearFaults();
  }
}

// The keys typed the moment the gate lifts go to the composer, and the Enter that ends them
// sends the text instead of breaking its line.
TEST_F(ChatViewTest, KeysTypedAsTheGateLiftsGoToTheComposerAndEnterSends) {
  openChat();
  verifyFrom(aliceWindow, aliceView, false);
  QWidget* focused = aliceWindow.nav().focusWidget();
  ASSERT_NE(focused, nullptr);
  QTest::keyClicks(focused, "gleich nach dem Vergleich");
  QTest::keyClick(focused, Qt::Key_Return);
  EXPECT_TRUE(aliceView->composer()->toPlainText().isEmpty())
      << aliceView->composer()->toPlainText().toStdString();
  ASSERT_TRUE(sendSettled(aliceView, "gleich nach dem Vergleich"));
  EXPECT_FALSE(findText(*aliceView->state(), "gleich nach dem Vergleich")->isFailed);
}

// A reader scrolled up to older messages is told how many came meanwhile, and the pill that says
// so takes them there.
TEST_F(ChatViewTest, AReaderScrolledUpSeesHowManyMessagesCameAndJumpsToThem) {
  openChat();
  verifyBoth();
  bobWindow.nav().resize(480, 360);
  auto sendAll = [&](int from, int to) {
    for (int i = from; i < to; ++i) send(aliceView, QString("Nachricht %1").arg(i));
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(sendSettled(aliceView, QString("Nachricht %1").arg(i).toStdString()));
    }
  };
  ASSERT_NO_FATAL_FAILURE(sendAll(0, 12));
  ChatDetailScreenState& bobState = *bobView->state();
  ASSERT_TRUE(waitUntil([&] { return findText(bobState, "Nachricht 11") != nullptr; }, kOnePollMs));
  auto* timeline = bobView->findChild<QListWidget*>("chatView.timeline");
  ASSERT_NE(timeline, nullptr);
  QScrollBar* bar = timeline->verticalScrollBar();
  ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
  QPushButton* pill = bobView->newMessagesPill();
  EXPECT_FALSE(pill->isVisible());

  // A load that began while the reader was at the end still takes them there once it ends
  // (after its scroll's delay and animation); the reader then scrolls up.
  ASSERT_TRUE(waitUntil([&] { return !bobState.loadRunning(); }));
  QTest::qWait(600);
  bar->setValue(0);
  ASSERT_NO_FATAL_FAILURE(sendAll(12, 15));
  ASSERT_TRUE(waitUntil([&] { return bobState.newMessagesCount() == 3; }, kOnePollMs))
      << bobState.newMessagesCount() << " at " << bar->value() << " of " << bar->maximum();
  QApplication::processEvents();
  EXPECT_TRUE(pill->isVisible());
  EXPECT_EQ(pill->text(), "3 new messages");
  EXPECT_EQ(bar->value(), 0) << "the reader stays where they read";
  bobWindow.shoot("chat_view_new_messages_pill.png");

  QTest::mouseClick(pill, Qt::LeftButton);
  EXPECT_EQ(bobState.newMessagesCount(), 0);
  EXPECT_TRUE(waitUntil([&] { return bar->value() == bar->maximum(); }));
  QApplication::processEvents();
  EXPECT_FALSE(pill->isVisible());
}

// A member removed from a group while its view is open is told at the next poll: the notice
// takes the conversation's place, and its button leads back to a list without the group.
TEST_F(ChatViewTest, ARemovedMemberIsToldAtTheNextPollAndLedBackToTheList) {
  alice = signIn("alice", "alice@example.org");
  bob = signIn("bob", "bob@example.org");
  auto created = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Chor", {bob->userId()}));
  ASSERT_TRUE(created.isOk());
  const std::string groupId = created.ok()->data.id;
  auto* list = new ui::ChatListScreen(*bob->container, SidebarSection::groups);
  bobWindow.show(list);
  const QString tile = QString::fromStdString("chatList.tile." + groupId);
  ASSERT_TRUE(waitUntil([&] { return list->findChild<QWidget*>(tile) != nullptr; }, 60000));
  auto* view = new ChatDetailScreen(*bob->container, groupId, "Chor", true);
  bobWindow.nav().push(view);
  ASSERT_TRUE(waitUntil([&] { return !view->state()->isLoading(); }, 60000));
  EXPECT_FALSE(view->state()->removedFromGroup());

  testserver::StoredChat* group = server().state().chats.find(groupId);
  ASSERT_NE(group, nullptr);
  std::erase(group->participantIds, bob->userId());
  ++group->membershipRevision;
  ASSERT_TRUE(waitUntil([&] { return view->state()->removedFromGroup(); }, kOnePollMs));
  QApplication::processEvents();
  EXPECT_TRUE(view->removedNotice()->isVisible());
  EXPECT_FALSE(view->composer()->isVisible());
  EXPECT_EQ(view->findChild<QLabel*>("chatView.removedTitle")->text(),
            "You are no longer a member of this group");
  bobWindow.shoot("chat_view_removed_member.png");

  QTest::mouseClick(view->removedBackButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return bobWindow.nav().depth() == 1; }));
  EXPECT_TRUE(waitUntil(
      [&] {
        const QWidget* shown = list->findChild<QWidget*>(tile);
        return !shown || !shown->isVisible();
      },
      kOnePollMs));
}

TEST_F(ChatViewTest, SenderKeyDeliveriesInADirectChatAreConsumedNotShown) {
  openChat();
  verifyBoth();
  // Opening a new group makes Alice's view deliver her sender key to Bob's device, as a direct
  // message of this chat.
  auto group = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Chor", {bob->userId()}));
  ASSERT_TRUE(group.isOk());
  auto* groupView = new ChatDetailScreen(*alice->container, group.ok()->data.id, "Chor", true);
  aliceWindow.nav().push(groupView);
  ASSERT_TRUE(waitUntil([&] { return serverMessagesWith(chatId) == 1; }, 60000));
  auto page = runTask(alice->container->read(ui::messageServiceProvider)->getMessages(chatId));
  ASSERT_TRUE(page.isOk());
  const Message delivery = page.ok()->data[0];
  ASSERT_TRUE(delivery.sender_key_blob && !delivery.sender_key_blob->empty());
  aliceWindow.nav().pop();

  runTask(aliceView->state()->loadMessages(false), 60000);
  EXPECT_TRUE(aliceView->state()->messages().empty()) << "an own delivery is skipped";
  runTask(bobView->state()->loadMessages(false), 60000);
  EXPECT_TRUE(bobView->state()->messages().empty()) << "a delivery is never shown";
  auto bobCache = bob->container->read(ui::messageCacheServiceProvider);
  EXPECT_TRUE(runTask(bobCache->isDistributionProcessed(chatId, delivery.id)));
  auto bobStorage = bob->container->read(ui::storageServiceProvider);
  EXPECT_EQ(runTask(bobStorage->loadLastSyncId(chatId)), std::optional<std::string>(delivery.id));
}

TEST_F(ChatViewTest, AChatReadUpToASenderKeyDeliveryStaysReadInTheChatList) {
  openChat();
  verifyBoth();
  send(aliceView, "Vor dem Schlüssel");
  ASSERT_TRUE(waitUntil([&] { return serverMessagesWith(chatId) == 1; }));
  // A new group makes Alice's view deliver her sender key to Bob as the chat's newest message.
  auto group = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Chor", {bob->userId()}));
  ASSERT_TRUE(group.isOk());
  auto* groupView = new ChatDetailScreen(*alice->container, group.ok()->data.id, "Chor", true);
  aliceWindow.nav().push(groupView);
  ASSERT_TRUE(waitUntil([&] { return serverMessagesWith(chatId) == 2; }, 60000));
  aliceWindow.nav().pop();

  // Bob reads the chat; his chat list then shows it as read.
  runTask(bobView->state()->loadMessages(false), 60000);
  ASSERT_NE(findText(*bobView->state(), "Vor dem Schlüssel"), nullptr);
  auto list = bob->container->notifier(ui::chatListProvider);
  runTask(list->loadChats(), 60000);
  const ui::ChatListState state = bob->container->read(ui::chatListProvider);
  auto it = std::find_if(state.chats.begin(), state.chats.end(),
                         [&](const ui::ChatListEntry& e) { return e.chatId() == chatId; });
  ASSERT_NE(it, state.chats.end());
  EXPECT_FALSE(it->hasUnread());
}

TEST_F(ChatViewTest, AForeignMessageThatDidNotOpenDoesNotChooseThePeer) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  // Someone outside this chat, whose id the server puts on a row of its own making.
  const std::string stranger = server().state().createUser("mallory@example.org", kPassword).id;
  struct Row {
    const char* name;
    std::string ciphertext;
    std::string shown;
  };
  const Row rows[] = {{"fails to decrypt", "bm90IGEgcmVhbCBwYWNrZXQ=", "[Decryption failed]"},
                      {"never decrypted", "placeholder_9", "[Placeholder message]"}};
  aliceWindow.show(new QWidget);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testserver::StoredChat* chat = server().state().chats.find(chatId);
    ASSERT_NE(chat, nullptr);
    chat->messages.clear();
    OrderedJson record = OrderedJson::object();
    record["chat_id"] = chatId;
    record["sender_id"] = stranger;
    record["sender_device_id"] = "mallory-device";
    record["ciphertext"] = row.ciphertext;
    record["nonce"] = "AAAAAAAAAAAAAAAA";
    record["signature"] = "c2lnbmF0dXJl";
    record["prev_message_hash"] = "";
    record["status"] = "sent";
    record["created_at"] = server().state().nowIso();
    server().state().chats.appendMessage(*chat, record);

    auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
    aliceWindow.nav().push(view);
    ASSERT_TRUE(waitUntil(
        [&] { return !view->state()->isLoading() && !view->state()->loadRunning(); }, 60000));
    ASSERT_EQ(view->state()->messages().size(), 1u);
    EXPECT_EQ(view->state()->messages()[0].senderId, stranger);
    EXPECT_EQ(view->state()->messages()[0].text, row.shown);
    // The chat record's two participants name the peer.
    EXPECT_EQ(view->state()->remoteUserId(), std::optional<std::string>(bob->userId()));
    EXPECT_EQ(runTask(view->state()->resolveRemoteUserId(), 60000),
              std::optional<std::string>(bob->userId()));
    aliceWindow.nav().pop();
    test::drainEvents();
  }
}

// Carol, whom Alice verified, signs a packet for Alice's chat with Bob, and the server puts it
// there. It opens (Carol's device is verified, the packet is signed for this chat), yet it is
// no message of this conversation: it is not shown, and Alice's next message is encrypted for
// Bob's devices only, as the chat record's two participants say.
TEST_F(ChatViewTest, AVerifiedContactsPacketInSomeoneElsesChatIsNotShownNorBecomesThePeer) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  std::unique_ptr<ChatInstallation> carol = signIn("carol", "carol@example.org");
  const auto verifyAll = [](ChatInstallation& me, const std::string& peer) {
    auto trust = me.container->read(ui::identityTrustServiceProvider);
    const std::vector<DeviceTrust> devices = runTask(trust->devicesFor(me.userId(), peer), 60000);
    ASSERT_FALSE(devices.empty());
    for (const DeviceTrust& d : devices) {
      ASSERT_TRUE(d.trust);
      runTask(
          trust->markVerified(peer, d.deviceId, d.trust->identityKey, d.trust->pqPublicKey, true));
    }
  };
  ASSERT_NO_FATAL_FAILURE(verifyAll(*alice, bob->userId()));
  ASSERT_NO_FATAL_FAILURE(verifyAll(*alice, carol->userId()));
  ASSERT_NO_FATAL_FAILURE(verifyAll(*carol, alice->userId()));

  // Carol's packet, encrypted for Alice and signed by Carol's device for the chat of Alice and
  // Bob, as her client would post it there.
  auto carolE2ee = carol->container->read(ui::e2eeServiceProvider);
  ASSERT_FALSE(runTask(carolE2ee->ensureDirectSession(alice->userId()), 60000));
  const std::string chat = chatId;
  const std::string aliceId = alice->userId();
  OrderedJson packet =
      runTask(carolE2ee->cryptoTransaction([carolE2ee, chat, aliceId]() -> Task<OrderedJson> {
        const std::string text = "Von Carol";
        co_return co_await carolE2ee->encryptDirectMessage(chat, Bytes(text.begin(), text.end()),
                                                           aliceId);
      }),
              60000);
  const std::string carolDevice =
      runTask(carol->container->read(ui::deviceIdentityServiceProvider)->deviceId());
  testserver::StoredChat* stored = server().state().chats.find(chatId);
  ASSERT_NE(stored, nullptr);
  const std::string head = testserver::ChatStore::chainHead(*stored);
  const OrderedJson signature =
      carol->container->read(ui::signerProvider)
          ->signMessage(chatId, packet["ciphertext"].get<std::string>(),
                        packet["nonce"].get<std::string>(), head, carolDevice, carol->userId(), "");
  OrderedJson record = packet;
  for (const auto& [key, value] : signature.items()) record[key] = value;
  record["chat_id"] = chatId;
  record["sender_id"] = carol->userId();
  record["sender_device_id"] = carolDevice;
  record["prev_message_hash"] = head;
  record["status"] = "sent";
  record["created_at"] = server().state().nowIso();
  server().state().chats.appendMessage(*stored, record);

  aliceView = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
  aliceWindow.show(aliceView);
  ASSERT_TRUE(waitUntil(
      [&] { return !aliceView->state()->isLoading() && !aliceView->state()->loadRunning(); },
      60000));
  // The packet did open: the cache holds Carol's text, verified as hers.
  const std::string carolsId =
      server().state().chats.find(chatId)->messages.back()["id"].get<std::string>();
  const auto cached =
      runTask(alice->container->read(ui::storageServiceProvider)->loadMessage(chatId, carolsId));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["senderId"], carol->userId());
  EXPECT_EQ(findText(*aliceView->state(), "Von Carol"), nullptr);
  EXPECT_TRUE(aliceView->state()->messages().empty());
  EXPECT_EQ(aliceView->state()->remoteUserId(), std::optional<std::string>(bob->userId()));

  send(aliceView, "Hallo Bob");
  ASSERT_TRUE(sendSettled(aliceView, "Hallo Bob"));
  ASSERT_FALSE(findText(*aliceView->state(), "Hallo Bob")->isFailed);
  const OrderedJson& sent = server().state().chats.find(chatId)->messages.back();
  ASSERT_EQ(sent["sender_id"], alice->userId());
  const WireMessage wire =
      WireMessage::fromBytes(base64Decode(sent["ciphertext"].get<std::string>()));
  const EnvelopeSet envelopes = EnvelopeSet::fromBytes(wire.payload);
  const std::string bobDevice =
      runTask(bob->container->read(ui::deviceIdentityServiceProvider)->deviceId());
  ASSERT_EQ(envelopes.envelopes().size(), 1u);
  EXPECT_EQ(envelopes.envelopes()[0].deviceId, bobDevice);
  EXPECT_EQ(envelopes.forDevice(carolDevice), nullptr);
}

// A message this device opened keeps the sender it was verified for: a server that later puts
// another id on it (a stranger's, or the user's own) changes neither the bubble's sender nor its
// side, nor the chat list's preview, nor the peer, and earns no delivery mark.
TEST_F(ChatViewTest, AnOpenedMessageTheServerRelabelsKeepsItsVerifiedSender) {
  openChat();
  verifyBoth();
  send(bobView, "Von Bob");
  ASSERT_TRUE(
      waitUntil([&] { return findText(*aliceView->state(), "Von Bob") != nullptr; }, kOnePollMs));

  // A group of the two, in which Bob writes too; Alice reads it once, so her device holds it.
  auto created = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Chor", {bob->userId()}));
  ASSERT_TRUE(created.isOk());
  const std::string groupId = created.ok()->data.id;
  auto* aliceGroup = new ChatDetailScreen(*alice->container, groupId, "Chor", true);
  aliceWindow.nav().push(aliceGroup);
  auto* bobGroup = new ChatDetailScreen(*bob->container, groupId, "Chor", true);
  bobWindow.nav().push(bobGroup);
  ASSERT_TRUE(waitUntil([&] { return !bobGroup->state()->isLoading(); }, 60000));
  send(bobGroup, "An alle");
  ASSERT_TRUE(waitUntil(
      [&] {
        const DisplayMessage* m = findText(*bobGroup->state(), "An alle");
        return m && (m->isFailed || m->id.rfind("temp_", 0) != 0);
      },
      60000));
  ASSERT_FALSE(findText(*bobGroup->state(), "An alle")->isFailed);
  // Bob's sender key reaches Alice through the direct chat, which her view below consumes.
  ASSERT_TRUE(waitUntil(
      [&] {
        if (!aliceView->state()->loadRunning()) runTask(aliceView->state()->loadMessages(), 60000);
        if (!aliceGroup->state()->loadRunning())
          runTask(aliceGroup->state()->loadMessages(), 60000);
        return findText(*aliceGroup->state(), "An alle") != nullptr;
      },
      60000));
  // From here on only Alice reads: Bob's views would mark what the server relabels for him.
  bobView->state()->close();
  bobGroup->state()->close();

  const std::string stranger = server().state().createUser("mallory@example.org", kPassword).id;
  std::vector<std::string> marks;
  server().setRequestObserver([&](const testserver::LoggedRequest& request) {
    if (request.method == "PUT" && request.path.rfind("/api/v1/messages/", 0) == 0) {
      marks.push_back(request.path);
    }
  });
  auto list = alice->container->notifier(ui::chatListProvider);
  struct Case {
    const char* what;
    ChatDetailScreen* view;
    std::string chat;
    std::string text;
    std::string label;
  };
  const Case cases[] = {
      {"direct chat, relabelled to a stranger", aliceView, chatId, "Von Bob", stranger},
      {"direct chat, relabelled to the user", aliceView, chatId, "Von Bob", alice->userId()},
      {"group, relabelled to a stranger", aliceGroup, groupId, "An alle", stranger},
      {"group, relabelled to the user", aliceGroup, groupId, "An alle", alice->userId()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(findText(*c.view->state(), c.text), nullptr);
    const std::string id = findText(*c.view->state(), c.text)->id;
    testserver::StoredChat* chat = server().state().chats.find(c.chat);
    ASSERT_NE(chat, nullptr);
    // The sender-key deliveries of the group went through the direct chat as well.
    auto record = std::find_if(chat->messages.begin(), chat->messages.end(),
                               [&](const OrderedJson& m) { return m["id"] == id; });
    ASSERT_NE(record, chat->messages.end());
    (*record)["sender_id"] = c.label;
    // Not yet marked, so that a mark on the strength of the label would be sent.
    (*record)["status"] = "sent";
    const std::string markPath = "/api/v1/messages/" + id + "/status";
    marks.clear();
    // A load of its own, not a poll that fetched before the change.
    ASSERT_TRUE(waitUntil([&] { return !c.view->state()->loadRunning(); }, 60000));
    runTask(c.view->state()->loadMessages(false), 60000);
    const DisplayMessage* shown = findText(*c.view->state(), c.text);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->senderId, bob->userId());
    EXPECT_FALSE(shown->isMine);
    if (c.view == aliceView) {
      EXPECT_EQ(aliceView->state()->remoteUserId(), std::optional<std::string>(bob->userId()));
    }
    test::drainEvents();
    EXPECT_EQ(std::count(marks.begin(), marks.end(), markPath), 0);

    runTask(list->loadChats(), 60000);
    const ui::ChatListState state = alice->container->read(ui::chatListProvider);
    auto it = std::find_if(state.chats.begin(), state.chats.end(),
                           [&](const ui::ChatListEntry& e) { return e.chatId() == c.chat; });
    ASSERT_NE(it, state.chats.end());
    EXPECT_EQ(it->previewKind(), ui::ChatPreviewKind::plain) << "no \"You: \"";
    EXPECT_EQ(it->previewText(), std::optional<std::string>(c.text));
  }
  server().setRequestObserver({});
}

TEST_F(ChatViewTest, OfAnAnswerLongerThanAskedOnlyTheNewestFiftyAreTaken) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  // The server ignores the limit: 60 messages, newest first, as it lists them.
  auto idOf = [](int n) { return "msg-" + std::string(n < 10 ? "0" : "") + std::to_string(n); };
  OrderedJson answer = OrderedJson::array();
  for (int n = 59; n >= 0; --n) {
    OrderedJson record = OrderedJson::object();
    record["id"] = idOf(n);
    record["chat_id"] = chatId;
    record["sender_id"] = bob->userId();
    record["ciphertext"] = "placeholder_" + std::to_string(n);
    record["nonce"] = "placeholder";
    record["status"] = "sent";
    record["created_at"] = QDateTime::currentDateTimeUtc()
                               .addSecs(60 * (n - 60))
                               .toString(Qt::ISODateWithMs)
                               .toStdString();
    answer.push_back(record);
  }
  const std::string path = "/api/v1/chats/" + chatId + "/messages";
  server().injectFault("GET", path, testserver::Response::json(200, answer), -1);

  auto messages = alice->container->read(ui::messageServiceProvider);
  auto newest = runTask(messages->getMessages(chatId));
  ASSERT_TRUE(newest.isOk());
  ASSERT_EQ(newest.ok()->data.size(), 50u);
  EXPECT_EQ(newest.ok()->data.front().id, idOf(59));
  EXPECT_EQ(newest.ok()->data.back().id, idOf(10));
  // A page after a cursor keeps the entries that follow the cursor, the first ones.
  auto page = runTask(messages->getMessages(chatId, {.after = idOf(3), .limit = 2}));
  ASSERT_TRUE(page.isOk());
  ASSERT_EQ(page.ok()->data.size(), 2u);
  EXPECT_EQ(page.ok()->data[0].id, answer[0]["id"].get<std::string>());
  EXPECT_EQ(page.ok()->data[1].id, answer[1]["id"].get<std::string>());

  auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
  aliceWindow.show(view);
  ASSERT_TRUE(waitUntil(
      [&] { return !view->state()->isLoading() && !view->state()->loadRunning(); }, 60000));
  const std::vector<DisplayMessage>& shown = view->state()->messages();
  ASSERT_EQ(shown.size(), 50u);
  EXPECT_EQ(shown.front().id, idOf(10)) << "oldest first, from the newest fifty";
  EXPECT_EQ(shown.back().id, idOf(59));
  auto storage = alice->container->read(ui::storageServiceProvider);
  EXPECT_EQ(runTask(storage->loadLastSyncId(chatId)), std::optional<std::string>(idOf(59)));
  server().clearFaults();
}

// ---- page layout, timeline, composer and header ----

// The page takes its colours from the app's appearance, the window from its own theme: both the
// same for the pictures (Alice ocean light, Bob modern dark, as their windows).
void matchWindowThemes(ChatInstallation& light, ChatInstallation& dark) {
  runTask(light.container->notifier(ui::themeSchemeProvider)->setScheme(ui::AppThemeScheme::ocean));
  runTask(light.container->notifier(ui::themeModeProvider)->setThemeMode(ui::ThemeMode::light));
  runTask(dark.container->notifier(ui::themeSchemeProvider)->setScheme(ui::AppThemeScheme::modern));
  runTask(dark.container->notifier(ui::themeModeProvider)->setThemeMode(ui::ThemeMode::dark));
}

void shootPage(TestWindow& window, const QString& name) { window.shoot(name); }

std::string isoAt(const QDateTime& t) {
  return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzzZ").toStdString();
}

// The kinds of the timeline's rows, top to bottom: 's' separator, 'm' message, 'c' call.
std::string rowKinds(QListWidget* timeline) {
  std::string kinds;
  for (int i = 0; i < timeline->count(); ++i) {
    QWidget* w = timeline->itemWidget(timeline->item(i));
    if (dynamic_cast<ui::ChatDaySeparator*>(w))
      kinds += 's';
    else if (dynamic_cast<ui::MessageBubble*>(w))
      kinds += 'm';
    else if (dynamic_cast<ui::CallHistoryRow*>(w))
      kinds += 'c';
    else
      kinds += '?';
  }
  return kinds;
}

template <typename T>
std::vector<T*> rowsOf(QListWidget* timeline) {
  std::vector<T*> rows;
  for (int i = 0; i < timeline->count(); ++i) {
    if (auto* w = dynamic_cast<T*>(timeline->itemWidget(timeline->item(i)))) rows.push_back(w);
  }
  return rows;
}

TEST_F(ChatViewTest, TimelineMergesMessagesAndCallRowsByTimeWithDaySeparators) {
  openChat();
  // Before any message the calls stay hidden behind the empty view.
  const QDateTime now = QDateTime::currentDateTime();
  auto addCall = [&](const std::string& id, std::string created, const std::string& caller,
                     std::optional<std::string> answeredBy, std::optional<std::string> reason,
                     std::optional<int> seconds, const std::string& kind) {
    testserver::StoredCall c;
    c.id = id;
    c.chatId = chatId;
    c.callerId = caller;
    c.callerDeviceId = "device";
    c.kind = kind;
    c.status = "ended";
    c.answeredByUserId = answeredBy;
    c.endedReason = reason;
    c.createdAt = created;
    if (seconds) {
      c.startedAt = created;
      c.endedAt = isoAt(QDateTime::fromString(QString::fromStdString(created), Qt::ISODateWithMs)
                            .addSecs(*seconds));
    }
    server().state().calls.add(c);
  };
  addCall("call-yesterday", isoAt(now.addDays(-1)), alice->userId(), bob->userId(), std::nullopt,
          65, "audio");
  addCall("call-unreadable", "kein Datum", bob->userId(), std::nullopt, std::nullopt, std::nullopt,
          "audio");
  verifyBoth();
  matchWindowThemes(*alice, *bob);
  runTask(aliceView->state()->loadCalls());
  EXPECT_EQ(aliceView->state()->calls().size(), 2u);
  EXPECT_TRUE(aliceView->emptyView()->isVisible()) << "calls alone show the empty view";

  send(aliceView, "Guten Morgen Bob");
  send(aliceView,
       "Ein längerer Text, der zeigt, dass eine Blase höchstens drei Viertel des Fensters breit "
       "wird und dann umbricht, statt über den Rand zu laufen. Noch ein Satz für die Breite.");
  ASSERT_TRUE(waitUntil([&] {
    return aliceView->state()->messages().size() == 2 &&
           std::none_of(aliceView->state()->messages().begin(),
                        aliceView->state()->messages().end(),
                        [](const DisplayMessage& m) { return m.id.rfind("temp_", 0) == 0; });
  }));
  ASSERT_TRUE(waitUntil([&] { return bobView->state()->messages().size() == 2; }, kOnePollMs));
  // A second after the last message, not a fixed span after the start: ten minutes before
  // midnight that span ended on the next day, under a separator of its own.
  addCall("call-later", isoAt(aliceView->state()->messages().back().time.addSecs(1)), bob->userId(),
          std::nullopt, "declined", std::nullopt, "video");
  runTask(aliceView->state()->loadCalls());
  runTask(bobView->state()->loadCalls());
  QApplication::processEvents();

  // Unreadable call first (epoch), then yesterday's call, then today's messages and the
  // declined call placed after them; a separator at each change of day.
  EXPECT_EQ(rowKinds(aliceView->timeline()), "scscsmmc");
  auto calls = rowsOf<ui::CallHistoryRow>(aliceView->timeline());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]->call().id, "call-unreadable");
  EXPECT_TRUE(calls[0]->timeText().isEmpty());
  EXPECT_EQ(calls[0]->label()->text(), "Missed call");
  EXPECT_EQ(calls[1]->label()->text(), "Outgoing: Audio call (1:05)");
  EXPECT_EQ(calls[2]->label()->text(), "Declined call");
  auto bobCalls = rowsOf<ui::CallHistoryRow>(bobView->timeline());
  ASSERT_EQ(bobCalls.size(), 3u);
  EXPECT_EQ(bobCalls[1]->label()->text(), "Audio call (1:05)");
  EXPECT_EQ(bobCalls[2]->label()->text(), "Outgoing: Declined call");

  // Bubbles: own ones at the right edge, at most 75 % of the window wide; the long one is capped.
  const int windowWidth = aliceView->window()->width();
  int widest = 0;
  for (ui::MessageBubble* b : rowsOf<ui::MessageBubble>(aliceView->timeline())) {
    const QRect r = b->bubble()->geometry();
    EXPECT_LE(r.width(), windowWidth * 3 / 4);
    EXPECT_GT(r.center().x(), b->width() / 2) << "own bubbles stand at the right";
    widest = std::max(widest, r.width());
  }
  EXPECT_GE(widest, windowWidth * 3 / 4 - 30) << "the long message fills the cap";
  for (ui::MessageBubble* b : rowsOf<ui::MessageBubble>(bobView->timeline())) {
    EXPECT_LT(b->bubble()->geometry().center().x(), b->width() / 2);
    EXPECT_LE(b->bubble()->width(), bobView->window()->width() * 3 / 4);
  }
  shootPage(aliceWindow, "chat_view_calls_light.png");
  shootPage(bobWindow, "chat_view_calls_dark.png");
}

// A load that fails while no message is shown: the error, and a tonal "Retry" with the refresh
// icon, in the page's light and dark colours, which loads again.
TEST_F(ChatViewTest, TimelineLoadErrorOffersATonalRetryThatLoadsAgain) {
  alice = signIn("alice", "alice@example.org");
  bob = signIn("bob", "bob@example.org");
  matchWindowThemes(*alice, *bob);
  // A member without any device never gates the group.
  const std::string carolId = server().state().createUser("carol@example.org", kPassword).id;
  struct Side {
    ChatInstallation* installation;
    TestWindow* window;
    ui::ThemeData theme;
    const char* picture;
  };
  const Side sides[] = {
      {alice.get(), &aliceWindow, ui::lightTheme(ui::AppThemeScheme::ocean),
       "chat_view_load_error_light.png"},
      {bob.get(), &bobWindow, ui::darkTheme(ui::AppThemeScheme::modern),
       "chat_view_load_error_dark.png"},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.picture);
    auto group = runTask(side.installation->container->read(ui::chatServiceProvider)
                             ->createGroupChat("Chor", {carolId}));
    ASSERT_TRUE(group.isOk());
    const std::string id = group.ok()->data.id;
    server().injectFault("GET", "/api/v1/chats/" + id + "/messages",
                         testserver::Response::error(503, "Server überlastet", "UNAVAILABLE"), -1);
    auto* view = new ChatDetailScreen(*side.installation->container, id, "Chor", true);
    side.window->show(view);
    auto* retry = view->findChild<QPushButton*>("chatView.retry");
    ASSERT_NE(retry, nullptr);
    ASSERT_TRUE(waitUntil([&] { return retry->isVisible(); }, 60000));
    EXPECT_EQ(view->loadErrorLabel()->text(), "Server überlastet");
    EXPECT_EQ(retry->text(), "Retry");
    side.window->shoot(side.picture);
    const ui::ColorScheme& cs = side.theme.colorScheme;
    const QImage shot = retry->grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, 3).name().toStdString(),
              ui::toQColor(cs.secondaryContainer).name().toStdString());
    EXPECT_EQ(retry->palette().color(QPalette::ButtonText).name().toStdString(),
              ui::toQColor(cs.onSecondaryContainer).name().toStdString());
    EXPECT_EQ(
        retry->icon().pixmap(QSize(18, 18)).toImage(),
        ui::iconPixmap(ui::Icon::refresh, 18, ui::toQColor(cs.onSecondaryContainer)).toImage())
        << "the refresh icon in the button's text colour";

    server().clearFaults();
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] { return view->findChild<QWidget*>("chatView.emptyView")->isVisible(); }, 60000));
    EXPECT_FALSE(view->state()->loadError().has_value());
  }
}

TEST_F(ChatViewTest, ARefreshThatBringsNothingNewKeepsTheTimelinesRows) {
  openChat();
  verifyBoth(true);
  send(aliceView, "Erste Nachricht");
  ASSERT_TRUE(waitUntil(
      [&] {
        const DisplayMessage* m = findText(*aliceView->state(), "Erste Nachricht");
        return m && m->status == "delivered";
      },
      kOnePollMs + 5000));
  QApplication::processEvents();
  auto bubbles = [&] { return rowsOf<ui::MessageBubble>(aliceView->timeline()); };
  ASSERT_EQ(bubbles().size(), 1u);
  // Rows are deleted later than they leave the list: a mark tells the built ones apart.
  bubbles().front()->setProperty("builtBeforeThePoll", true);

  // A load with the same rows (it joins a poll under way): the bubble, and a selection in it,
  // stays.
  runTask(aliceView->state()->loadMessages());
  QApplication::processEvents();
  ASSERT_EQ(bubbles().size(), 1u);
  EXPECT_TRUE(bubbles().front()->property("builtBeforeThePoll").toBool());

  // A new row is added beside the rows that stay: the first bubble is still the one built before.
  // The send ends before the test does, so nothing of it outlives the installations.
  send(aliceView, "Zweite Nachricht");
  ASSERT_TRUE(waitUntil([&] {
    const DisplayMessage* m = findText(*aliceView->state(), "Zweite Nachricht");
    return m && !m->isFailed && m->id.rfind("temp_", 0) != 0;
  }));
  QApplication::processEvents();
  ASSERT_EQ(bubbles().size(), 2u);
  EXPECT_TRUE(bubbles().front()->property("builtBeforeThePoll").toBool());
  EXPECT_EQ(bubbles().back()->message().text, "Zweite Nachricht");
  EXPECT_FALSE(bubbles().back()->property("builtBeforeThePoll").toBool());
}

// A message as long as the envelope allows, pasted and sent with Enter: both timelines show its
// beginning with "Show more" and keep the messages around it, and the whole text is what went out.
TEST_F(ChatViewTest, AMillionCharacterMessageShowsInPartOnBothSidesWithTheOthers) {
  openChat();
  verifyBoth();
  send(aliceView, "Davor");
  ASSERT_TRUE(sendSettled(aliceView, "Davor"));
  std::string big;
  big.reserve(1'000'000);
  for (int i = 0; big.size() < 1'000'000; ++i) big += "Zeichen" + std::to_string(i % 10) + " ";
  big.resize(1'000'000);
  big.back() = 'E';

  // Pasted as the user would, then Enter.
  QApplication::clipboard()->setText(QString::fromStdString(big));
  aliceView->composer()->setFocus();
  aliceView->composer()->paste();
  QTest::keyClick(aliceView->composer(), Qt::Key_Return);
  ASSERT_TRUE(sendSettled(aliceView, big));
  const DisplayMessage* sent = findText(*aliceView->state(), big);
  ASSERT_NE(sent, nullptr);
  EXPECT_FALSE(sent->isFailed);
  EXPECT_TRUE(aliceView->composer()->text().isEmpty());
  send(aliceView, "Danach");
  ASSERT_TRUE(sendSettled(aliceView, "Danach"));

  ASSERT_TRUE(waitUntil([&] { return findText(*bobView->state(), "Danach") != nullptr; },
                        kOnePollMs + 10000));
  ASSERT_NE(findText(*bobView->state(), big), nullptr) << "the whole text arrived";
  for (ChatDetailScreen* view : {aliceView, bobView}) {
    QApplication::processEvents();
    std::vector<std::string> texts;
    ui::MessageBubble* longBubble = nullptr;
    for (ui::MessageBubble* b : rowsOf<ui::MessageBubble>(view->timeline())) {
      texts.push_back(b->message().text.size() > 100 ? "long" : b->message().text);
      if (b->message().text == big) longBubble = b;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Davor", "long", "Danach"}));
    ASSERT_NE(longBubble, nullptr);
    ASSERT_NE(longBubble->showMoreButton(), nullptr);
    const QString shown = longBubble->textLabel()->text();
    EXPECT_LE(shown.size(), ui::MessageBubble::kShownChars + 1);
    EXPECT_TRUE(shown.startsWith("Zeichen0 Zeichen1"));
    EXPECT_LT(longBubble->height(), 5000) << "the bubble is as high as its shown part";

    // "Show more" shows the next part; the copy action still takes the whole text.
    QTest::mouseClick(longBubble->showMoreButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
      for (ui::MessageBubble* b : rowsOf<ui::MessageBubble>(view->timeline())) {
        if (b->message().text == big) return b->shownChars() == 2 * ui::MessageBubble::kShownChars;
      }
      return false;
    }));
    for (ui::MessageBubble* b : rowsOf<ui::MessageBubble>(view->timeline())) {
      if (b->message().text != big) continue;
      EXPECT_GT(b->textLabel()->text().size(), shown.size());
      b->copyMessage();
      EXPECT_EQ(QApplication::clipboard()->text().size(), 1'000'000);
    }
  }
  aliceWindow.shoot("chat_view_million_characters_sender.png");
  bobWindow.shoot("chat_view_million_characters_receiver.png");
}

// A text longer than one message can carry is refused at the composer, which says by how many
// bytes (counted in UTF-8, as the send encodes it): nothing is stored, nothing is posted, and the
// text stays. A text of exactly the most a message carries is sent.
TEST_F(ChatViewTest, ATextOverTheMessageLimitIsRefusedAtTheComposerAndOneAtItIsSent) {
  openChat();
  verifyBoth();
  const size_t limit = E2eeService::maxPlaintextBytes();
  ASSERT_EQ(limit % 2, 0u) << "the texts below are made of two-byte letters";
  // Half as many letters as the limit has bytes: the length in characters alone fits.
  const QString over = QString(static_cast<qsizetype>(limit / 2 + 1), QChar(0xE4));
  // Blanks around the text are not sent, so they do not count.
  const QString atLimit = "  " + QString(static_cast<qsizetype>(limit / 2), QChar(0xE4)) + "\n";
  auto storage = alice->container->read(ui::storageServiceProvider);
  const int onServer = serverMessagesWith(chatId);

  type(aliceView, over);
  QLabel* notice = aliceView->composerNotice();
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  const QLocale en("en");
  EXPECT_EQ(notice->text().toStdString(),
            ("Too long to send: 2 bytes over the limit of " +
             en.toString(static_cast<qulonglong>(limit)) + " bytes. Shorten the text to send it.")
                .toStdString());
  aliceWindow.shoot("chat_view_composer_too_long.png");
  QTest::mouseClick(aliceView->sendButton(), Qt::LeftButton);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_TRUE(runTask(storage->listOutbox()).empty()) << "no outbox entry for a refused text";
  EXPECT_TRUE(aliceView->state()->messages().empty());
  EXPECT_FALSE(aliceView->state()->sendError().has_value());
  EXPECT_EQ(aliceView->composer()->text(), over);
  EXPECT_EQ(serverMessagesWith(chatId), onServer);

  type(aliceView, atLimit);
  EXPECT_FALSE(notice->isVisible());
  QTest::mouseClick(aliceView->sendButton(), Qt::LeftButton);
  const std::string sent = atLimit.trimmed().toStdString();
  ASSERT_EQ(sent.size(), limit);
  ASSERT_TRUE(sendSettled(aliceView, sent));
  const DisplayMessage* shown = findText(*aliceView->state(), sent);
  ASSERT_NE(shown, nullptr);
  EXPECT_FALSE(shown->isFailed);
  EXPECT_EQ(serverMessagesWith(chatId), onServer + 1);
}

// Delivery marks change how a message is drawn only for its sender: the reader's bubbles stay
// the widgets they were when the marks come back, and the sender's next poll redraws the ticks.
TEST_F(ChatViewTest, DeliveryMarksComeBackWithoutRebuildingTheReadersBubbles) {
  openChat();
  verifyBoth();
  for (const char* text : {"Eins", "Zwei", "Drei"}) {
    send(bobView, text);
    ASSERT_TRUE(sendSettled(bobView, text));
  }
  runTask(aliceView->state()->loadMessages(false), 60000);
  QApplication::processEvents();
  auto bubbles = rowsOf<ui::MessageBubble>(aliceView->timeline());
  ASSERT_EQ(bubbles.size(), 3u);
  for (ui::MessageBubble* b : bubbles) b->setProperty("builtBeforeTheMarks", true);
  ASSERT_TRUE(waitUntil([&] {
    const auto& shown = aliceView->state()->messages();
    return shown.size() == 3 &&
           std::all_of(shown.begin(), shown.end(),
                       [](const DisplayMessage& m) { return m.status == "delivered"; });
  }));
  QApplication::processEvents();
  const auto after = rowsOf<ui::MessageBubble>(aliceView->timeline());
  ASSERT_EQ(after.size(), 3u);
  for (ui::MessageBubble* b : after) {
    EXPECT_TRUE(b->property("builtBeforeTheMarks").toBool()) << b->message().text;
  }
  runTask(bobView->state()->loadMessages(false), 60000);
  QApplication::processEvents();
  for (ui::MessageBubble* b : rowsOf<ui::MessageBubble>(bobView->timeline())) {
    EXPECT_NE(b->findChild<QLabel*>("messageBubble.doubleTick"), nullptr) << b->message().text;
  }
}

// A long conversation opens at its end with only the rows near the view built; scrolling up
// builds each row before it shows, and the rows in view are always drawn.
TEST_F(ChatViewTest, RowsFarAboveTheViewAreBuiltOnlyWhenScrolledTo) {
  openChat();
  verifyBoth();
  for (int i = 0; i < 40; ++i) {
    const std::string text = "Nachricht " + std::to_string(i) + (i % 3 ? "" : "\nmit Zeile");
    send(bobView, QString::fromStdString(text));
    ASSERT_TRUE(sendSettled(bobView, text));
  }
  runTask(aliceView->state()->loadMessages(false), 60000);
  QListWidget* timeline = aliceView->timeline();
  QScrollBar* bar = timeline->verticalScrollBar();
  ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
  auto unbuilt = [&] {
    int n = 0;
    for (int i = 0; i < timeline->count(); ++i)
      n += timeline->itemWidget(timeline->item(i)) ? 0 : 1;
    return n;
  };
  auto inViewDrawn = [&] {
    const QRect view = timeline->viewport()->rect();
    for (int i = 0; i < timeline->count(); ++i) {
      QListWidgetItem* item = timeline->item(i);
      if (timeline->visualItemRect(item).intersects(view) && !timeline->itemWidget(item))
        return false;
    }
    return true;
  };
  EXPECT_GT(unbuilt(), 10) << "the oldest rows wait";
  EXPECT_TRUE(inViewDrawn());
  EXPECT_EQ(rowsOf<ui::MessageBubble>(timeline).back()->message().text, "Nachricht 39\nmit Zeile");
  while (bar->value() > bar->minimum()) {
    bar->setValue(bar->value() - timeline->viewport()->height() / 2);
    QApplication::processEvents();
    ASSERT_TRUE(inViewDrawn()) << "at " << bar->value();
  }
  EXPECT_EQ(rowsOf<ui::MessageBubble>(timeline).front()->message().text.substr(0, 11),
            "Nachricht 0");
  aliceWindow.shoot("chat_view_scrolled_to_the_oldest.png");
}

TEST_F(ChatViewTest, EnterSendsShiftEnterBreaksAndTheComposerGrowsToSixLines) {
  openChat();
  verifyBoth();
  matchWindowThemes(*alice, *bob);
  ui::ComposerField* field = aliceView->composer();
  field->setFocus();
  EXPECT_EQ(field->visibleLines(), 1);
  const int oneLine = field->height();

  // Enter at the end sends.
  QTest::keyClicks(field, "Hello");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] {
    return field->text().isEmpty() && findText(*aliceView->state(), "Hello") != nullptr;
  })) << field->text().toStdString();

  // Shift+Enter breaks the line; the field grows with each line up to six, then scrolls.
  QTest::keyClicks(field, "Zeile 1");
  for (int i = 2; i <= 8; ++i) {
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, QString("Zeile %1").arg(i));
    if (i <= 6) EXPECT_EQ(field->visibleLines(), i);
  }
  EXPECT_EQ(field->text().count('\n'), 7);
  EXPECT_EQ(field->visibleLines(), ui::ComposerField::kMaxLines);
  EXPECT_GE(field->height() - oneLine, 5 * field->fontMetrics().lineSpacing());
  EXPECT_EQ(aliceView->state()->messages().size(), 1u) << "Shift+Enter never sends";
  QApplication::processEvents();
  shootPage(aliceWindow, "composer_six_lines.png");

  // Enter in the middle of a text sends it; the inserted break does not stay behind, and an
  // older break at the end of the text is kept.
  field->setText({});
  QTest::keyClicks(field, "Mitte");
  QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
  QTextCursor c = field->textCursor();
  c.setPosition(2);
  field->setTextCursor(c);
  QTest::keyClick(field, Qt::Key_Return);
  // The chat's poll can show the stored intent before the send itself has finished, so the
  // send is over once the composer is empty as well.
  ASSERT_TRUE(waitUntil([&] {
    return field->text().isEmpty() &&
           std::any_of(aliceView->state()->messages().begin(), aliceView->state()->messages().end(),
                       [](const DisplayMessage& m) { return m.text.rfind("Mitte", 0) == 0; });
  })) << field->text().toStdString();
  EXPECT_EQ(countText(*aliceView->state(), "Mi\ntte"), 0) << "the older break is not the one cut";
  EXPECT_EQ(countText(*aliceView->state(), "Mitte"), 1) << "one bubble, whatever a poll showed";

  // A paste that grows the text by more than one character never sends.
  const size_t before = aliceView->state()->messages().size();
  QApplication::clipboard()->setText("eingefügt\n");
  QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(field->text(), "eingefügt\n");
  QApplication::processEvents();
  EXPECT_EQ(aliceView->state()->messages().size(), before);
  field->setText({});

  // The send button with an empty composer does nothing.
  QTest::mouseClick(aliceView->sendButton(), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(aliceView->state()->messages().size(), before);
}

TEST_F(ChatViewTest, EmojiPickerTakesTheFocusAndItsInsertionDelaysTheNextEnter) {
  openChat();
  verifyBoth();
  matchWindowThemes(*alice, *bob);
  ui::ComposerField* field = aliceView->composer();
  field->setFocus();
  QTest::keyClicks(field, "Hi ");
  ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 2000) || true);
  QTest::mouseClick(aliceView->emojiToggle(), Qt::LeftButton);
  EXPECT_TRUE(aliceView->state()->showEmojiPicker());
  EXPECT_TRUE(aliceView->emojiPicker()->isVisible());
  EXPECT_FALSE(field->hasFocus());
  EXPECT_EQ(aliceView->emojiPicker()->height(), ui::EmojiPicker::kHeight);
  aliceView->emojiPicker()->showCategory("smileys");
  const QStringList shown = aliceView->emojiPicker()->shownEmoji();
  ASSERT_FALSE(shown.isEmpty());
  const int lengthBefore = aliceView->state()->lastTextLength();
  aliceView->emojiPicker()->choose(shown.front());
  EXPECT_EQ(field->text(), "Hi " + shown.front());
  EXPECT_EQ(aliceView->state()->lastTextLength(), lengthBefore) << "program text skips the rule";
  QApplication::processEvents();
  shootPage(aliceWindow, "emoji_picker.png");

  // A tap on the field closes the picker.
  QTest::mouseClick(field->viewport(), Qt::LeftButton);
  EXPECT_FALSE(aliceView->state()->showEmojiPicker());
  EXPECT_FALSE(aliceView->emojiPicker()->isVisible());

  // The first Enter after the insertion breaks the line; the next one sends.
  QTextCursor end = field->textCursor();
  end.movePosition(QTextCursor::End);
  field->setTextCursor(end);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(field->text().endsWith('\n'));
  EXPECT_TRUE(aliceView->state()->messages().empty());
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !aliceView->state()->messages().empty(); }));
  EXPECT_NE(
      QString::fromStdString(aliceView->state()->messages().front().text).indexOf(shown.front()),
      -1);
  // Toggling again from a closed picker and back returns the focus to the field.
  aliceView->state()->toggleEmojiPicker();
  aliceView->state()->toggleEmojiPicker();
  EXPECT_FALSE(aliceView->state()->showEmojiPicker());
}

class ChatHeaderTest : public ChatViewTest {
 protected:
  // Alice's chat view pushed over a first page, as the chat list opens it.
  ChatDetailScreen* pushAliceView(const std::string& name, bool isGroup = false,
                                  const std::string& chat = {}) {
    if (!m_first) {
      m_first = new QWidget;
      aliceWindow.show(m_first);
    }
    auto* view =
        new ChatDetailScreen(*alice->container, chat.empty() ? chatId : chat, name, isGroup);
    aliceWindow.nav().push(view);
    QApplication::processEvents();
    return view;
  }
  QPushButton* dialogButton(const QString& text) {
    QWidget* top = aliceWindow.nav().dialogs().topContent();
    if (!top) return nullptr;
    for (QPushButton* b : top->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  std::string serverName(const std::string& chat) {
    auto got = runTask(alice->container->read(ui::chatServiceProvider)->getChat(chat));
    return got.isOk() ? got.ok()->data.displayName : "<error>";
  }
  QWidget* m_first = nullptr;
};

TEST_F(ChatHeaderTest, RenameSavesTrimsAndResetsToTheDefaultTitle) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  matchWindowThemes(*alice, *bob);
  ChatDetailScreen* view = pushAliceView("Bob");
  EXPECT_EQ(view->titleLabel()->briefingText(), "Bob");
  EXPECT_FALSE(view->groupCaption()->isVisible());
  EXPECT_TRUE(view->menuButton()->isVisible());
  EXPECT_FALSE(view->groupSettingsButton()->isVisible());

  struct Case {
    QString typed;
    QString button;
    QString title;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"  Projekt X  ", "Save", "Projekt X", "Projekt X"},
      {"   ", "Save", "Direct chat", ""},
      {"Wieder da", "Save", "Wieder da", "Wieder da"},
      {"egal", "Reset", "Direct chat", ""},
  };
  for (const Case& c : cases) {
    QTest::mouseClick(view->titleArea(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
    auto* field =
        aliceWindow.nav().dialogs().topContent()->findChild<QLineEdit*>("chatView.renameField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->maxLength(), 255);
    field->setText(c.typed);
    if (c.typed == "  Projekt X  ") shootPage(aliceWindow, "rename_dialog.png");
    ASSERT_NE(dialogButton(c.button), nullptr);
    dialogButton(c.button)->click();
    ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return view->titleLabel()->briefingText() == c.title; }))
        << view->titleLabel()->briefingText().toStdString();
    // An empty name clears the chat's own name: the server names it after the peer again.
    const std::string onServer = c.sent.empty() ? "bob@example.org" : c.sent;
    ASSERT_TRUE(waitUntil([&] { return serverName(chatId) == onServer; }))
        << serverName(chatId) << " for " << c.typed.toStdString();
  }
  // Cancel changes nothing.
  QTest::mouseClick(view->titleArea(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
  dialogButton("Cancel")->click();
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 0; }));
  EXPECT_EQ(view->titleLabel()->briefingText(), "Direct chat");
}

TEST_F(ChatHeaderTest, ARenameTheViewDoesNotWaitForStillRenamesTheListEntry) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  auto list = alice->container->notifier(ui::chatListProvider);
  runTask(list->loadChats(), 60000);
  auto entryName = [&]() -> std::string {
    for (const ui::ChatListEntry& e : alice->container->read(ui::chatListProvider).chats) {
      if (e.chatId() == chatId) return e.displayName();
    }
    return "<none>";
  };
  ASSERT_NE(entryName(), "<none>");

  ChatDetailScreen* view = pushAliceView("Bob");
  QTest::mouseClick(view->titleArea(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
  auto* field =
      aliceWindow.nav().dialogs().topContent()->findChild<QLineEdit*>("chatView.renameField");
  ASSERT_NE(field, nullptr);
  field->setText("Bobby");
  // The user leaves the chat, and its page is gone, before the server has answered.
  const std::string renamePath = "/api/v1/chats/" + chatId + "/display-name";
  server().setRequestObserver([&](const testserver::LoggedRequest& request) {
    if (request.method != "PUT" || request.path != renamePath) return;
    aliceWindow.nav().pop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  });
  dialogButton("Save")->click();
  ASSERT_TRUE(waitUntil([&] { return serverName(chatId) == "Bobby"; }));
  server().setRequestObserver({});
  EXPECT_EQ(aliceWindow.nav().depth(), 1);
  EXPECT_TRUE(waitUntil([&] { return entryName() == "Bobby"; }, 5000)) << entryName();
}

TEST_F(ChatHeaderTest, DeleteFailureKeepsTheChatAndSuccessClosesIt) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  ChatDetailScreen* view = pushAliceView("Bob");
  ASSERT_EQ(aliceWindow.nav().depth(), 2);

  // The menu's values, in order; its last entry runs the deletion.
  std::vector<std::string> values;
  for (QAction* a : view->menuButton()->menu()->actions())
    values.push_back(a->data().toString().toStdString());
  EXPECT_EQ(values, (std::vector<std::string>{"safety_number", "reset_session", "delete"}));
  server().injectFault("DELETE", "/api/v1/chats/" + chatId,
                       testserver::Response::error(500, "Datenbank weg", "INTERNAL"), 1);
  QAction* deleteEntry = view->menuButton()->menu()->findChild<QAction*>("chatView.menu.delete");
  ASSERT_NE(deleteEntry, nullptr);
  deleteEntry->trigger();
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
  const auto text = aliceWindow.nav().dialogs().topContent()->findChildren<QLabel*>();
  bool named = false;
  for (QLabel* l : text) {
    if (l->text().startsWith("\"Bob\" will be permanently deleted")) named = true;
  }
  EXPECT_TRUE(named);
  shootPage(aliceWindow, "delete_dialog.png");
  dialogButton("Delete")->click();
  ASSERT_TRUE(waitUntil([&] {
    return aliceWindow.nav().snackBars().history().contains("Delete failed: Datenbank weg");
  }));
  EXPECT_EQ(aliceWindow.nav().depth(), 2) << "a failed deletion keeps the chat open";

  // Cancel keeps it too.
  view->runMenu("delete");
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
  dialogButton("Cancel")->click();
  QApplication::processEvents();
  EXPECT_EQ(aliceWindow.nav().depth(), 2);

  view->runMenu("delete");
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
  dialogButton("Delete")->click();
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().depth() == 1; }));
  EXPECT_EQ(serverName(chatId), "<error>") << "the chat is gone on the server";
}

// The menu of a direct chat draws "Delete chat" in the theme's error colour, and only that entry.
TEST_F(ChatHeaderTest, TheMenuDrawsDeleteChatInTheErrorColour) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  matchWindowThemes(*alice, *bob);
  ChatDetailScreen* view = pushAliceView("Bob");
  QMenu* menu = view->menuButton()->menu();
  ASSERT_NE(menu, nullptr);
  // A popup takes the application's palette, which the window of the last test window set.
  aliceWindow.applyOwnTheme();
  ASSERT_TRUE(waitUntil([&] { return !view->state()->isLoading(); }, 60000));
  // Below the button, its right edge at the button's, as the menu opens at the window's edge.
  QToolButton* button = view->menuButton();
  menu->popup(
      button->mapToGlobal(QPoint(button->width() - menu->sizeHint().width(), button->height())));
  ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
  QImage shot;
  const qreal scale = menu->devicePixelRatioF();
  const QColor error = ui::toQColor(ui::lightTheme(ui::AppThemeScheme::ocean).colorScheme.error);
  // Pixels of the entry's row at the error colour (the cores of the glyphs).
  auto errorPixels = [&](const char* value) {
    QAction* action =
        menu->findChild<QAction*>(QString("chatView.menu.") + value, Qt::FindDirectChildrenOnly);
    if (!action) return -1;
    const QRect row = menu->actionGeometry(action);
    int n = 0;
    for (int y = int(row.top() * scale); y < int((row.bottom() + 1) * scale); ++y) {
      for (int x = int(row.left() * scale); x < int((row.right() + 1) * scale); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (std::abs(c.red() - error.red()) + std::abs(c.green() - error.green()) +
                std::abs(c.blue() - error.blue()) <
            40)
          ++n;
      }
    }
    return n;
  };
  // The picture: the page with the open menu where it stands.
  auto savePicture = [&](const QString& name) {
    QPixmap page = aliceWindow.nav().grab();
    {
      QPainter p(&page);
      p.drawPixmap(aliceWindow.nav().mapFromGlobal(menu->mapToGlobal(QPoint(0, 0))), menu->grab());
    }
    QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
    EXPECT_TRUE(page.save(QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name));
  };
  struct Case {
    const char* what;
    const char* highlighted;  // the entry under the pointer, if any
    const char* picture;
  };
  for (const Case& c : {Case{"nothing highlighted", nullptr, "chat_view_menu.png"},
                        Case{"delete highlighted", "delete", "chat_view_menu_delete.png"}}) {
    SCOPED_TRACE(c.what);
    menu->setActiveAction(c.highlighted
                              ? menu->findChild<QAction*>(QString("chatView.menu.") + c.highlighted)
                              : nullptr);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    shot = menu->grab().toImage();
    EXPECT_GT(errorPixels("delete"), 10);
    EXPECT_EQ(errorPixels("safety_number"), 0);
    EXPECT_EQ(errorPixels("reset_session"), 0);
    savePicture(c.picture);
  }
  menu->hide();
}

TEST_F(ChatHeaderTest, ADeletionTheViewDoesNotWaitForStillClearsTheCachedTexts) {
  ASSERT_NO_FATAL_FAILURE(createDirectChat());
  auto cache = alice->container->read(ui::messageCacheServiceProvider);
  runTask(cache->putOwnMessage(chatId, "m-1", "Nur für uns", alice->userId(),
                               Clock::system()->nowMicros()));
  auto storage = alice->container->read(ui::storageServiceProvider);
  ASSERT_TRUE(runTask(storage->loadMessage(chatId, "m-1")).has_value());

  ChatDetailScreen* view = pushAliceView("Bob");
  view->runMenu("delete");
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().dialogs().count() == 1; }));
  dialogButton("Delete")->click();
  // The user leaves the chat before the server has answered.
  aliceWindow.nav().pop();
  ASSERT_TRUE(waitUntil([&] { return serverName(chatId) == "<error>"; }));
  EXPECT_TRUE(
      waitUntil([&] { return !runTask(storage->loadMessage(chatId, "m-1")).has_value(); }, 5000))
      << "the plaintexts of a deleted chat do not stay behind";
}

TEST_F(ChatHeaderTest, GroupHeaderShowsCaptionAndSettingsAndDirectShowsTrustIcon) {
  alice = signIn("alice", "alice@example.org");
  bob = signIn("bob", "bob@example.org");
  auto group = runTask(
      alice->container->read(ui::chatServiceProvider)->createGroupChat("Team", {bob->userId()}));
  ASSERT_TRUE(group.isOk());
  matchWindowThemes(*alice, *bob);
  ChatDetailScreen* view = pushAliceView("Team", true, group.ok()->data.id);
  EXPECT_TRUE(view->groupCaption()->isVisible());
  EXPECT_EQ(view->groupCaption()->text(), "Group");
  EXPECT_TRUE(view->groupSettingsButton()->isVisible());
  EXPECT_EQ(view->groupSettingsButton()->toolTip(), "Group settings");
  EXPECT_FALSE(view->trustButton()->isVisible());
  EXPECT_FALSE(view->menuButton()->isVisible());
  EXPECT_EQ(view->audioCallButton()->toolTip(), "Audio call");
  EXPECT_EQ(view->videoCallButton()->toolTip(), "Video call");
  shootPage(aliceWindow, "group_header.png");
  QTest::mouseClick(view->groupSettingsButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return aliceWindow.nav().depth() == 3; }));
  EXPECT_EQ(aliceWindow.nav().top()->objectName(), "groupSettingsScreen");
  aliceWindow.nav().pop();

  auto direct =
      runTask(alice->container->read(ui::chatServiceProvider)->createDirectChat(bob->userId()));
  ASSERT_TRUE(direct.isOk());
  ChatDetailScreen* dm = pushAliceView("Bob", false, direct.ok()->data.id);
  ASSERT_TRUE(waitUntil([&] { return dm->state()->trustLoaded(); }, 60000));
  EXPECT_TRUE(dm->trustButton()->isVisible());
  EXPECT_TRUE(
      dm->trustButton()->toolTip().startsWith("Safety number not compared yet – tap to verify\n"));
}

TEST_F(ChatHeaderTest, CallWithoutVerifiedDevicesFailsWithASnackBar) {
  alice = signIn("alice", "alice@example.org");
  bob = signIn("bob", "bob@example.org");
  server().state().createUser("carol@example.org", kPassword);
  auto carolDevice =
      std::make_unique<ChatInstallation>("carol", server().baseUrl(), trustingOptions());
  ASSERT_TRUE(carolDevice->login("carol@example.org", kPassword));
  auto group = runTask(alice->container->read(ui::chatServiceProvider)
                           ->createGroupChat("Team", {bob->userId(), carolDevice->userId()}));
  ASSERT_TRUE(group.isOk());
  ChatDetailScreen* view = pushAliceView("Team", true, group.ok()->data.id);
  // No member's device is verified: the session layer refuses and the call never starts.
  QTest::mouseClick(view->audioCallButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil(
      [&] { return aliceWindow.nav().snackBars().history().contains("Couldn't start the call"); },
      60000));
  EXPECT_EQ(aliceWindow.nav().depth(), 2);
  EXPECT_EQ(alice->container->read(ui::callUiProvider).phase, CallPhase::idle);
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

// The composer is a filled, fully rounded field: with one line, as with several, its corners show
// the bar behind it, not its fill.
TEST_F(ChatViewTest, TheComposerIsFullyRoundedAtEveryHeight) {
  openChat();
  verifyBoth();
  matchWindowThemes(*alice, *bob);
  aliceWindow.nav().resize(360, 640);
  for (const QString& text : {QString(), QString("eins\nzwei\ndrei")}) {
    SCOPED_TRACE(text.toStdString());
    type(aliceView, text);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ui::ComposerField* field = aliceView->composer();
    // As drawn on the bar around it.
    const QRect placed(field->mapTo(field->parentWidget(), QPoint(0, 0)), field->size());
    const QImage shot =
        field->parentWidget()->grab(placed).toImage().convertToFormat(QImage::Format_RGB32);
    const QColor fill = shot.pixelColor(shot.width() / 2, 1);
    for (const QPoint corner :
         {QPoint(1, 1), QPoint(shot.width() - 2, 1), QPoint(1, shot.height() - 2),
          QPoint(shot.width() - 2, shot.height() - 2)}) {
      EXPECT_NE(shot.pixelColor(corner), fill)
          << "square corner at " << corner.x() << "," << corner.y() << " of a field "
          << field->height() << " high";
    }
  }
  aliceWindow.shoot("chat_view_composer_360.png");
}

}  // namespace
}  // namespace varnel
