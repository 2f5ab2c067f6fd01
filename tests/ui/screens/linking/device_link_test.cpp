// Device linking between two installations of one account (each its own container and boxes) on
// the in-process test server: the new device shows its code, the old device takes it typed or by
// scanning a picture of the QR code through the host's code scanner, and the new device imports
// the old one's authorization and finishes its paused bootstrap. The new device's timers and
// clock are fakes, so the countdown and polling are driven by hand; a code left alone reaches the
// expired phase. Each phase is photographed.
#include "crypto/device_link.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "core/async/async.h"
#include "core/async/timers.h"
#include "engine/channel_names.h"
#include "engine/plugin_registry.h"
#include "host/services/code_scanner.h"
#include "integration/support/server_fixture.h"
#include "server/api_service.h"
#include "server/device_identity_service.h"
#include "server/device_link_service.h"
#include "e2ee/e2ee_service.h"
#include "storage/storage_backend_fakes.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/linking/new_device_link_screen.h"
#include "ui/screens/linking/old_device_link_screen.h"
#include "ui/screens/widget_test_helpers.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::TestWindow;
using test::waitUntil;
using ui::DeviceLinkNewDeviceScreen;
using ui::DeviceLinkOldDeviceScreen;
using ui::LinkPhase;

constexpr const char* kEmail = "dana@example.org";

void shoot(TestWindow& window, const QString& name) {
  test::shootSettled(window, name);
}

// A text of the screen; replaced widgets linger until their deferred deletion, so flush it.
QString textOf(QWidget* screen, const char* name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* label = screen->findChild<QLabel*>(name);
  return label ? label->text() : QString();
}

QPushButton* buttonOf(QWidget* screen, const char* name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return screen->findChild<QPushButton*>(name);
}

class DeviceLinkTest : public test::ChatServerTest {
 protected:
  void SetUp() override {
    ChatServerTest::SetUp();
    if (HasFatalFailure()) return;
    server().state().createUser(kEmail, kPassword);
    oldDevice = std::make_unique<ChatInstallation>("old", server().baseUrl(), trustingOptions());
    ASSERT_TRUE(oldDevice->login(kEmail, kPassword));
    newDevice = std::make_unique<ChatInstallation>("new", server().baseUrl(), trustingOptions(),
                                                   ChatInstallation::Time::fake);
    ASSERT_TRUE(newDevice->login(kEmail, kPassword));
    // The account has another device: the new one's bootstrap waits for the link.
    ASSERT_EQ(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider),
              newDevice->userId());
    newDevice->container->set(ui::pendingDeviceLinkSuggestionProvider, std::nullopt);
  }
  void TearDown() override {
    engine::ChannelRegistry::instance().reset();
    ServerTest::TearDown();
  }

  DeviceLinkNewDeviceScreen* openNew(TestWindow& window) {
    window.show(new QLabel("settings"));
    auto* screen = new DeviceLinkNewDeviceScreen(*newDevice->container, newDevice->userId(), true);
    window.nav().push(screen);
    EXPECT_TRUE(waitUntil([&] { return screen->phase() != LinkPhase::creating; }));
    EXPECT_EQ(screen->phase(), LinkPhase::waiting);
    return screen;
  }
  DeviceLinkOldDeviceScreen* openOld(TestWindow& window) {
    window.show(new QLabel("settings"));
    auto* screen = new DeviceLinkOldDeviceScreen(*oldDevice->container);
    window.nav().push(screen);
    return screen;
  }
  int devicesOfAccount() {
    return static_cast<int>(runTask(oldDevice->container->read(ui::deviceIdentityServiceProvider)
                                        ->listDevices(oldDevice->userId(), true))
                                .size());
  }
  // Polls until the new device has imported and finished, photographing the import on the way.
  void pollToSuccess(TestWindow& window, DeviceLinkNewDeviceScreen* screen, bool tryLeaving) {
    newDevice->timers->advance(DeviceLinkNewDeviceScreen::kPollMs);
    ASSERT_TRUE(waitUntil([&] { return screen->phase() != LinkPhase::waiting; }));
    if (tryLeaving && screen->phase() == LinkPhase::importing) {
      shoot(window, "new_device_link_importing.png");
      // Leaving is refused while the import runs: the page stays, nothing is re-offered.
      EXPECT_FALSE(screen->handleLeave());
      buttonOf(screen, "newDeviceLink.back")->click();
      EXPECT_EQ(window.nav().top(), screen);
    }
    ASSERT_TRUE(waitUntil([&] { return screen->phase() != LinkPhase::importing; }, 120000));
    ASSERT_EQ(screen->phase(), LinkPhase::success)
        << (screen->errorText() ? screen->errorText()->toStdString() : "");
    EXPECT_FALSE(screen->hasSecrets());
    EXPECT_FALSE(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider));
    runTask(newDevice->auth->whenSettled(), 120000);
    EXPECT_EQ(devicesOfAccount(), 2);  // the bootstrap registered the new device
  }

  std::unique_ptr<ChatInstallation> oldDevice;
  std::unique_ptr<ChatInstallation> newDevice;
};

TEST_F(DeviceLinkTest, TypedCodeLinksTheNewDevice) {
  TestWindow newWindow(false, {700, 820});
  TestWindow oldWindow(true, {700, 820});
  DeviceLinkNewDeviceScreen* fresh = openNew(newWindow);
  ASSERT_TRUE(fresh->code());
  const std::string code = *fresh->code();
  EXPECT_EQ(code.size(), DeviceLinkCode::kLength);
  EXPECT_EQ(textOf(fresh, "newDeviceLink.validity"), "Valid for 10m 00s");
  // Shown with an invisible line break after each hyphen, which entering it drops again.
  EXPECT_EQ(textOf(fresh, "newDeviceLink.code").remove(QChar(0x200B)).toStdString(),
            DeviceLinkCode::format(code));
  EXPECT_EQ(DeviceLinkCode::normalize(textOf(fresh, "newDeviceLink.code").toStdString()), code);
  shoot(newWindow, "new_device_link_waiting.png");
  newDevice->timers->advance(5000);
  EXPECT_EQ(textOf(fresh, "newDeviceLink.validity"), "Valid for 9m 55s");

  DeviceLinkOldDeviceScreen* old = openOld(oldWindow);
  shoot(oldWindow, "old_device_link_input_dark.png");
  // A code that keeps only 103 valid characters is refused before any request.
  old->codeField()->setText(QString::fromStdString(code.substr(0, 103)) + "0189");
  buttonOf(old, "oldDeviceLink.confirm")->click();
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::error);
  EXPECT_EQ(*old->errorText(), "Invalid code – please enter all 104 characters correctly.");
  shoot(oldWindow, "old_device_link_invalid_code_dark.png");

  // Letters are capitalised as they are typed, wherever the cursor is; the rest stays as typed.
  old->codeField()->setText(QString());
  QTest::keyClicks(old->codeField(), "ab-c d");
  old->codeField()->setCursorPosition(2);
  QTest::keyClicks(old->codeField(), "x");
  EXPECT_EQ(old->codeField()->text(), "ABX-C D");
  EXPECT_EQ(old->codeField()->cursorPosition(), 3);

  // Lower case with separators and a line break is the same code.
  QString typed = QString::fromStdString(DeviceLinkCode::format(code)).toLower();
  typed.insert(20, "\n ");
  old->codeField()->setText(typed);
  QTest::keyClick(old->codeField(), Qt::Key_Return);
  EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::verifying);
  shoot(oldWindow, "old_device_link_verifying_dark.png");
  ASSERT_TRUE(
      waitUntil([&] { return old->phase() != DeviceLinkOldDeviceScreen::Phase::verifying; }));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success)
      << old->errorText().value_or("").toStdString();
  // The code served its one use: nothing of it stays in the field, nor in its undo history.
  EXPECT_TRUE(old->codeField()->text().isEmpty());
  EXPECT_FALSE(old->codeField()->isUndoAvailable());
  shoot(oldWindow, "old_device_link_sent_dark.png");

  pollToSuccess(newWindow, fresh, true);
  shoot(newWindow, "new_device_link_success.png");

  // The session is gone once consumed: a second try gets the not-found text.
  (void)old->submit(code);
  ASSERT_TRUE(waitUntil([&] { return old->phase() == DeviceLinkOldDeviceScreen::Phase::error; }));
  EXPECT_EQ(*old->errorText(), "Code is invalid or expired.");
  shoot(oldWindow, "old_device_link_expired_code_dark.png");

  // "Done" closes the page without re-offering the suggestion.
  buttonOf(fresh, "newDeviceLink.done")->click();
  EXPECT_EQ(newWindow.nav().depth(), 1);
  EXPECT_FALSE(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider));
}

// The texts of the screen a user can see.
QStringList visibleTexts(QWidget* screen) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList texts;
  for (QLabel* l : screen->findChildren<QLabel*>()) {
    if (l->isVisibleTo(screen) && !l->text().isEmpty()) texts << l->text();
  }
  return texts;
}

// The code's second half is the new device's secret and carries nothing the old device could
// check: with its last character changed, the code passes every test here and the bundle is
// delivered, sealed under a key the new device does not derive. Only the new device learns that
// it cannot open it. So the old device, here in German as in the report, says that it sent the
// bundle and what to do when the new device reports a failure, and never that the link worked;
// "Enter a new code" takes the code the new device shows after "Retry".
TEST_F(DeviceLinkTest, AMistypedCodeIsSentButNeverReportedAsLinked) {
  const QVariant appLanguage = qApp->property(ui::kScopeProperty);
  qApp->setProperty(ui::kScopeProperty, "de");
  TestWindow newWindow(false, {700, 820});
  TestWindow oldWindow(true, {700, 820});
  oldWindow.nav().setProperty(ui::kScopeProperty, "de");
  DeviceLinkNewDeviceScreen* fresh = openNew(newWindow);
  ASSERT_TRUE(fresh->code());
  std::string mistyped = *fresh->code();
  mistyped.back() = mistyped.back() == 'A' ? 'Q' : 'A';
  ASSERT_TRUE(DeviceLinkCode::isValid(mistyped));
  DeviceLinkOldDeviceScreen* old = openOld(oldWindow);
  qApp->setProperty(ui::kScopeProperty, appLanguage);
  old->codeField()->setText(QString::fromStdString(DeviceLinkCode::format(mistyped)));
  buttonOf(old, "oldDeviceLink.confirm")->click();
  ASSERT_TRUE(
      waitUntil([&] { return old->phase() != DeviceLinkOldDeviceScreen::Phase::verifying; }));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success)
      << old->errorText().value_or("").toStdString();

  newDevice->timers->advance(DeviceLinkNewDeviceScreen::kPollMs);
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() == LinkPhase::error; }, 60000));
  EXPECT_EQ(textOf(fresh, "newDeviceLink.errorText"), "Import failed: Decryption failed");
  shoot(newWindow, "new_device_link_mistyped_code_error.png");

  const QStringList shown = visibleTexts(old);
  EXPECT_TRUE(shown.contains("An das neue Gerät gesendet.")) << shown.join(" | ").toStdString();
  for (const QString& text : shown) {
    EXPECT_FALSE(text.contains("Identität erfolgreich")) << text.toStdString();
    EXPECT_FALSE(text.contains("übernommen.")) << text.toStdString();
  }
  EXPECT_TRUE(textOf(old, "oldDeviceLink.sentOutcome").contains("„Import fehlgeschlagen“"));
  EXPECT_TRUE(textOf(old, "oldDeviceLink.sentOutcome").contains("„Erneut versuchen“"));
  shoot(oldWindow, "old_device_link_sent_mistyped_de_dark.png");

  // "Erneut versuchen" there, the new code entered here: the link goes through.
  buttonOf(fresh, "newDeviceLink.retry")->click();
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() == LinkPhase::waiting; }));
  buttonOf(old, "oldDeviceLink.enterNewCode")->click();
  EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::input);
  EXPECT_TRUE(old->codeField()->isVisibleTo(old));
  EXPECT_TRUE(old->codeField()->text().isEmpty());
  EXPECT_FALSE(old->findChild<QLabel*>("oldDeviceLink.error")->isVisibleTo(old));
  old->codeField()->setText(QString::fromStdString(DeviceLinkCode::format(*fresh->code())));
  buttonOf(old, "oldDeviceLink.confirm")->click();
  ASSERT_TRUE(
      waitUntil([&] { return old->phase() != DeviceLinkOldDeviceScreen::Phase::verifying; }));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success)
      << old->errorText().value_or("").toStdString();
  pollToSuccess(newWindow, fresh, false);
}

TEST_F(DeviceLinkTest, ScannedQrPictureLinksTheNewDevice) {
  TestWindow newWindow(false, {700, 820});
  TestWindow oldWindow(false, {700, 820});
  DeviceLinkNewDeviceScreen* fresh = openNew(newWindow);
  ASSERT_TRUE(fresh->code());
  const std::string code = *fresh->code();
  // The picture the camera would see: the QR code as the new device draws it.
  QTemporaryDir pictures;
  ASSERT_TRUE(pictures.isValid());
  const QString picture = pictures.path() + "/qr.png";
  auto* qr = fresh->findChild<QWidget*>("newDeviceLink.qr");
  ASSERT_NE(qr, nullptr);
  ASSERT_TRUE(qr->grab().save(picture));
  qr->grab().save(QString(VARNEL_TEST_ARTIFACTS_DIR) + "/device_link_qr_code.png");
  ASSERT_EQ(host::decodeCodes(QImage(picture)).size(), 1u);
  EXPECT_EQ(host::decodeCodes(QImage(picture))[0].text, code);

  // The host's scanner with the picture as its camera.
  host::CodeScannerService::setTestImageSource(picture);
  engine::PluginRegistry plugins;
  host::registerCodeScanner(plugins.registrarFor("code_scanner"));
  host::CodeScannerService::setTestImageSource({});

  DeviceLinkOldDeviceScreen* old = openOld(oldWindow);
  // Every text the field shows: the exchange that the filled field starts may end, and empty
  // the field, within the same turn of the event loop as the scanner's close.
  QStringList fieldTexts;
  QObject::connect(old->codeField(), &QLineEdit::textChanged,
                   [&](const QString& t) { fieldTexts << t; });
  old->openScanner();
  EXPECT_TRUE(old->scannerShown());
  // A capture that is no link code keeps the scanner open.
  old->onDetect({"https://example.org/"});
  EXPECT_TRUE(old->scannerShown());
  EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::input);
  shoot(oldWindow, "old_device_link_scanner.png");
  ASSERT_TRUE(waitUntil([&] { return !old->scannerShown(); }));
  EXPECT_TRUE(fieldTexts.contains(QString::fromStdString(DeviceLinkCode::format(code))))
      << fieldTexts.join(" | ").toStdString();
  ASSERT_TRUE(
      waitUntil([&] { return old->phase() != DeviceLinkOldDeviceScreen::Phase::verifying; }));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success)
      << old->errorText().value_or("").toStdString();
  EXPECT_TRUE(old->codeField()->text().isEmpty());
  shoot(oldWindow, "old_device_link_sent.png");
  pollToSuccess(newWindow, fresh, false);
  // Back after success, like "Done", closes the page without re-offering the suggestion.
  buttonOf(fresh, "newDeviceLink.back")->click();
  EXPECT_EQ(newWindow.nav().depth(), 1);
  EXPECT_FALSE(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider));
}

// A screen removed while it imports (the vault locks, the user signs out) lets the import run to
// its end, bootstrap included, and shows nothing more.
TEST_F(DeviceLinkTest, AScreenRemovedWhileImportingStillFinishesTheLink) {
  TestWindow newWindow(false, {700, 820});
  TestWindow oldWindow(false, {700, 820});
  QPointer<DeviceLinkNewDeviceScreen> fresh = openNew(newWindow);
  ASSERT_TRUE(fresh->code());
  DeviceLinkOldDeviceScreen* old = openOld(oldWindow);
  runTask(old->submit(*fresh->code()));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success);
  newDevice->timers->advance(DeviceLinkNewDeviceScreen::kPollMs);
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() != LinkPhase::waiting; }));
  ASSERT_EQ(fresh->phase(), LinkPhase::importing);
  newWindow.nav().popToFirst();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(fresh.isNull());
  EXPECT_TRUE(waitUntil([&] { return devicesOfAccount() == 2; }, 120000));
  runTask(newDevice->auth->whenSettled(), 120000);
  EXPECT_FALSE(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider));
  EXPECT_EQ(newDevice->timers->pending(), 0u);
}

TEST_F(DeviceLinkTest, UnusedCodeExpiresAndLeavingReoffersTheSuggestion) {
  TestWindow window(false, {700, 820});
  DeviceLinkNewDeviceScreen* fresh = openNew(window);
  EXPECT_TRUE(fresh->hasSecrets());
  // The last second still shows 0m 00s; the next tick expires the session.
  newDevice->timers->advance(600'000);
  ASSERT_EQ(fresh->phase(), LinkPhase::waiting);
  EXPECT_EQ(textOf(fresh, "newDeviceLink.validity"), "Valid for 0m 00s");
  newDevice->timers->advance(1000);
  ASSERT_EQ(fresh->phase(), LinkPhase::expired);
  EXPECT_FALSE(fresh->hasSecrets());
  EXPECT_FALSE(fresh->code());
  EXPECT_FALSE(fresh->ticking());
  EXPECT_FALSE(fresh->polling());
  EXPECT_EQ(textOf(fresh, "newDeviceLink.expiredText"),
            "The code expired before a connection was established.");
  shoot(window, "new_device_link_expired.png");

  // "Generate new code" starts anew with another code.
  buttonOf(fresh, "newDeviceLink.generate")->click();
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() == LinkPhase::waiting; }));
  EXPECT_TRUE(fresh->hasSecrets());

  // Back from the suggestion's screen offers the suggestion again, once.
  buttonOf(fresh, "newDeviceLink.back")->click();
  EXPECT_EQ(window.nav().depth(), 1);
  EXPECT_EQ(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider),
            newDevice->userId());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The removed screen's timers are gone: time passing polls nothing.
  newDevice->timers->advance(10'000);
  EXPECT_EQ(newDevice->timers->pending(), 0u);
}

TEST_F(DeviceLinkTest, AnswerOfTheWrongLengthFailsTheImport) {
  TestWindow window(false, {700, 820});
  DeviceLinkNewDeviceScreen* fresh = openNew(window);
  ASSERT_TRUE(fresh->code());
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  const std::string answer = base64Encode(sodium->randomBytes(DeviceLinkCrypto::kAnswerBytes - 1));
  auto delivered =
      runTask(oldDevice->container->read(ui::deviceLinkServiceProvider)
                  ->deliverPayload("AAAA", answer, DeviceLinkCode::serverId(*fresh->code()),
                                   base64Encode(sodium->randomBytes(24))));
  ASSERT_TRUE(delivered.isOk()) << delivered.error()->message;
  newDevice->timers->advance(DeviceLinkNewDeviceScreen::kPollMs);
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() == LinkPhase::error; }));
  EXPECT_EQ(textOf(fresh, "newDeviceLink.errorText"),
            "Import failed: Expired or invalid hybrid link");
  EXPECT_FALSE(fresh->hasSecrets());
  EXPECT_FALSE(fresh->ticking());
  EXPECT_FALSE(fresh->polling());
  shoot(window, "new_device_link_error.png");
  // "Retry" starts over with a new session.
  buttonOf(fresh, "newDeviceLink.retry")->click();
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() == LinkPhase::waiting; }));
  EXPECT_TRUE(fresh->hasSecrets());
}

// Each way an import can fail ends in the error phase with "Import failed: " and the failure's
// message; the secrets are zeroed, both timers stopped, and the session is kept on the server
// (it is deleted only after a successful import).
TEST_F(DeviceLinkTest, EveryImportFailureShowsItsTextAndKeepsTheSession) {
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  const DeviceLinkBundleMap authorization =
      runTask(oldDevice->container->read(ui::storageServiceProvider)->exportE2eeMaterial());
  const struct {
    const char* name;
    // The old device's delivery for the new device's code and bundle.
    std::function<DeviceLinkDelivery(const std::string& code, const Bytes& bundle)> deliver;
    bool late;  // the answer is opened after the ten minutes
    std::string text;
  } cases[] = {
      {"answer one byte long",
       [&](const std::string&, const Bytes&) {
         return DeviceLinkDelivery{
             base64Encode(sodium->randomBytes(DeviceLinkCrypto::kAnswerBytes + 1)), "AAAA",
             base64Encode(sodium->randomBytes(24))};
       },
       false, "Import failed: Expired or invalid hybrid link"},
      {"answer opened too late",
       [&](const std::string& code, const Bytes& bundle) {
         return answerDeviceLink(code, bundle, authorization, oldDevice->userId(), *sodium);
       },
       true, "Import failed: Expired or invalid hybrid link"},
      {"sealed for another account",
       [&](const std::string& code, const Bytes& bundle) {
         return answerDeviceLink(code, bundle, authorization, "someone-else", *sodium);
       },
       false, "Import failed: Decryption failed"},
      {"not a device authorization",
       [&](const std::string& code, const Bytes& bundle) {
         return answerDeviceLink(code, bundle, {{"identity", "x"}}, oldDevice->userId(), *sodium);
       },
       false, "Import failed: Only a v2 public device authorization may be imported"},
  };
  auto links = oldDevice->container->read(ui::deviceLinkServiceProvider);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow window(false, {700, 820});
    DeviceLinkNewDeviceScreen* fresh = openNew(window);
    ASSERT_TRUE(fresh->code());
    const std::string code = *fresh->code();
    const std::string serverId = DeviceLinkCode::serverId(code);
    auto session = runTask(links->getSession(serverId));
    ASSERT_TRUE(session.isOk());
    const Bytes bundle = base64Decode(session.ok()->data["ephemeral_pub_new"].get<std::string>());
    const DeviceLinkDelivery delivery = c.deliver(code, bundle);
    auto delivered = runTask(
        links->deliverPayload(delivery.ciphertext, delivery.answer, serverId, delivery.nonce));
    ASSERT_TRUE(delivered.isOk()) << delivered.error()->message;
    if (c.late) {
      // The answer comes in after the ten minutes, before a countdown tick could notice.
      newDevice->clock->advanceMicros(DeviceLinkNewDeviceScreen::kValidityMicros + 1);
      runTask(fresh->importBundle(delivery.ciphertext, delivery.answer, delivery.nonce));
    } else {
      newDevice->timers->advance(DeviceLinkNewDeviceScreen::kPollMs);
    }
    ASSERT_TRUE(waitUntil([&] { return fresh->phase() == LinkPhase::error; }));
    EXPECT_EQ(textOf(fresh, "newDeviceLink.errorText").toStdString(), c.text);
    EXPECT_FALSE(fresh->hasSecrets());
    EXPECT_FALSE(fresh->ticking());
    EXPECT_NE(buttonOf(fresh, "newDeviceLink.retry"), nullptr);
    EXPECT_TRUE(runTask(links->getSession(serverId)).isOk());
    EXPECT_EQ(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider), std::nullopt);
  }
}

// A poll that finds no complete delivery keeps the screen waiting; a session the server no longer
// knows ends it as expired, with the secrets zeroed and both timers stopped.
TEST_F(DeviceLinkTest, PollAnswersWithoutABundleWaitAndAMissingSessionExpires) {
  TestWindow window(false, {700, 820});
  DeviceLinkNewDeviceScreen* fresh = openNew(window);
  ASSERT_TRUE(fresh->code());
  const std::string path =
      "/api/v1/device-link-sessions/" + DeviceLinkCode::serverId(*fresh->code());
  const struct {
    const char* name;
    testserver::Response answer;
    LinkPhase phase;
  } cases[] = {
      {"no ciphertext",
       testserver::Response::json(200, {{"ephemeral_pub_old", "AAAA"}, {"nonce", "AAAA"}}),
       LinkPhase::waiting},
      {"no nonce",
       testserver::Response::json(200, {{"ephemeral_pub_old", "AAAA"}, {"ciphertext", "AAAA"}}),
       LinkPhase::waiting},
      {"no answer", testserver::Response::json(200, {{"nonce", "AAAA"}, {"ciphertext", "AAAA"}}),
       LinkPhase::waiting},
      {"answer not a text",
       testserver::Response::json(
           200, {{"ephemeral_pub_old", 7}, {"nonce", "AAAA"}, {"ciphertext", "AAAA"}}),
       LinkPhase::waiting},
      {"server failure", testserver::Response::error(500, "busy", "INTERNAL"), LinkPhase::waiting},
      {"session gone", testserver::Response::error(404, "gone", "LINK_SESSION_NOT_FOUND"),
       LinkPhase::expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().injectFault("GET", path, c.answer);
    runTask(fresh->poll());
    EXPECT_EQ(fresh->phase(), c.phase);
    const bool waiting = c.phase == LinkPhase::waiting;
    EXPECT_EQ(fresh->polling(), waiting);
    EXPECT_EQ(fresh->ticking(), waiting);
    EXPECT_EQ(fresh->hasSecrets(), waiting);
    EXPECT_EQ(fresh->code().has_value(), waiting);
  }
  EXPECT_EQ(textOf(fresh, "newDeviceLink.expiredText"),
            "The code expired before a connection was established.");
}

// Polls are not serialised: of two answers that both carry the delivery, only the first imports
// it; an answer that comes back after the countdown expired the session is dropped.
TEST_F(DeviceLinkTest, APollAnswerAfterTheImportBeganOrTheSessionExpiredIsDropped) {
  TestWindow newWindow(false, {700, 820});
  TestWindow oldWindow(false, {700, 820});
  DeviceLinkNewDeviceScreen* fresh = openNew(newWindow);
  ASSERT_TRUE(fresh->code());
  DeviceLinkOldDeviceScreen* old = openOld(oldWindow);
  runTask(old->submit(*fresh->code()));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success);
  Task<void> first = fresh->poll();
  Task<void> second = fresh->poll();
  runTask(std::move(first), 120000);
  runTask(std::move(second), 120000);
  // A second import would have found the secrets gone and failed.
  ASSERT_EQ(fresh->phase(), LinkPhase::success) << fresh->errorText().value_or("").toStdString();
  runTask(newDevice->auth->whenSettled(), 120000);

  // A session whose delivery answer is still on its way when the ten minutes pass.
  DeviceLinkNewDeviceScreen* late = openNew(newWindow);
  ASSERT_TRUE(late->code());
  server().injectFault(
      "GET", "/api/v1/device-link-sessions/" + DeviceLinkCode::serverId(*late->code()),
      testserver::Response::json(
          200, {{"ephemeral_pub_old", "AAAA"}, {"nonce", "AAAA"}, {"ciphertext", "AAAA"}}));
  Task<void> pending = late->poll();
  newDevice->clock->advanceMicros(DeviceLinkNewDeviceScreen::kValidityMicros);
  newDevice->timers->advance(DeviceLinkNewDeviceScreen::kTickMs);
  ASSERT_EQ(late->phase(), LinkPhase::expired);
  runTask(std::move(pending));
  EXPECT_EQ(late->phase(), LinkPhase::expired);
  EXPECT_FALSE(late->errorText());
}

// Going back re-offers the suggestion only to a screen the suggestion opened and only once; a
// screen opened from the settings changes nothing. Any phase but success counts.
TEST_F(DeviceLinkTest, GoingBackReoffersTheSuggestionOnlyWhenItOpenedTheScreen) {
  const struct {
    const char* name;
    bool fromSuggestion;
    bool failCreation;
    LinkPhase phase;
    bool reoffered;
  } cases[] = {
      {"suggestion, waiting", true, false, LinkPhase::waiting, true},
      {"settings, waiting", false, false, LinkPhase::waiting, false},
      {"suggestion, error", true, true, LinkPhase::error, true},
      {"settings, error", false, true, LinkPhase::error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failCreation) {
      server().injectFault("POST", "/api/v1/device-link-sessions",
                           testserver::Response::error(500, "busy", "INTERNAL"));
    }
    TestWindow window(false, {700, 820});
    window.show(new QLabel("settings"));
    auto* fresh =
        new DeviceLinkNewDeviceScreen(*newDevice->container, newDevice->userId(), c.fromSuggestion);
    window.nav().push(fresh);
    ASSERT_TRUE(waitUntil([&] { return fresh->phase() != LinkPhase::creating; }));
    ASSERT_EQ(fresh->phase(), c.phase);
    // The leave handling runs once: asked again, it re-offers nothing more.
    EXPECT_TRUE(fresh->handleLeave());
    const auto expected = c.reoffered ? std::optional<std::string>(newDevice->userId())
                                      : std::optional<std::string>();
    EXPECT_EQ(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider), expected);
    newDevice->container->set(ui::pendingDeviceLinkSuggestionProvider, std::nullopt);
    buttonOf(fresh, "newDeviceLink.back")->click();
    EXPECT_EQ(window.nav().depth(), 1);
    EXPECT_EQ(newDevice->container->read(ui::pendingDeviceLinkSuggestionProvider), std::nullopt);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(DeviceLinkTest, TamperedSessionFailsTheSecurityCheck) {
  TestWindow window(false, {700, 820});
  DeviceLinkOldDeviceScreen* old = openOld(window);
  // A session whose bundle is not the one the code commits to.
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  Bytes bundle = sodium->randomBytes(DeviceLinkCrypto::kBundleBytes);
  const std::string code = DeviceLinkCode::create(bundle, sodium->randomBytes(32));
  bundle[0] ^= 1;
  auto created = runTask(oldDevice->container->read(ui::deviceLinkServiceProvider)
                             ->createSession(base64Encode(bundle), DeviceLinkCode::serverId(code)));
  ASSERT_TRUE(created.isOk()) << created.error()->message;
  runTask(old->submit(code));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::error);
  EXPECT_EQ(old->errorText()->toStdString(),
            "Security check failed: the code doesn't match the transmitted key. Aborting – the "
            "connection may have been tampered with.");
  shoot(window, "old_device_link_security_check.png");
}

// The old device tests the server's answers in order, and each failure shows its own text with
// no prefix naming its kind; a bundle that fails the check is never answered. A second delivery
// to a session that already holds one is refused.
TEST_F(DeviceLinkTest, EveryExchangeFailureShowsItsText) {
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  auto links = oldDevice->container->read(ui::deviceLinkServiceProvider);
  DeviceLinkOffer offer = DeviceLinkOffer::create(*sodium);
  const std::string path = "/api/v1/device-link-sessions/" + offer.serverId();
  ASSERT_TRUE(runTask(links->createSession(base64Encode(offer.bundle()), offer.serverId())).isOk());
  Bytes shorter = offer.bundle();
  shorter.pop_back();
  Bytes longer = offer.bundle();
  longer.push_back(0);
  const std::string security =
      "Security check failed: the code doesn't match the transmitted key. Aborting – the "
      "connection may have been tampered with.";
  const struct {
    const char* name;
    QString method;
    testserver::Response answer;
    std::string text;
  } cases[] = {
      {"no bundle", "GET", testserver::Response::json(200, {{"link_id", offer.serverId()}}),
       "Incomplete server response"},
      {"bundle not a text", "GET", testserver::Response::json(200, {{"ephemeral_pub_new", 5}}),
       "Incomplete server response"},
      {"bundle one byte short", "GET",
       testserver::Response::json(200, {{"ephemeral_pub_new", base64Encode(shorter)}}), security},
      {"bundle one byte long", "GET",
       testserver::Response::json(200, {{"ephemeral_pub_new", base64Encode(longer)}}), security},
      {"bundle not base64", "GET", testserver::Response::json(200, {{"ephemeral_pub_new", "%%"}}),
       security},
      {"delivery refused", "PUT", testserver::Response::error(500, "busy", "INTERNAL"),
       "Transfer failed: busy"},
  };
  TestWindow window(false, {700, 820});
  DeviceLinkOldDeviceScreen* old = openOld(window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().injectFault(c.method, path, c.answer);
    runTask(old->submit(offer.code()));
    ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::error);
    EXPECT_EQ(old->errorText().value_or("").toStdString(), c.text);
    auto* line = old->findChild<QLabel*>("oldDeviceLink.error");
    EXPECT_TRUE(line->isVisibleTo(old));
    EXPECT_EQ(line->text().toStdString(), c.text);
    // The user can scan or type again at once.
    for (const char* button : {"oldDeviceLink.scan", "oldDeviceLink.confirm"}) {
      EXPECT_TRUE(buttonOf(old, button)->isVisibleTo(old)) << button;
      EXPECT_TRUE(buttonOf(old, button)->isEnabled()) << button;
    }
    // Nothing reached the session.
    auto session = runTask(links->getSession(offer.serverId()));
    ASSERT_TRUE(session.isOk());
    EXPECT_FALSE(session.ok()->data.contains("ciphertext"));
  }
  runTask(old->submit(offer.code()));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success)
      << old->errorText().value_or("").toStdString();
  runTask(old->submit(offer.code()));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::error);
  EXPECT_EQ(*old->errorText(), "This link has already been completed or has expired.");
}

// The scanner takes the first code of a capture and only one valid one per opening: further
// detections are dropped until it is opened again, which after a failed exchange accepts a new
// one.
TEST_F(DeviceLinkTest, OneScannedCodePerOpeningOfTheScanner) {
  TestWindow window(false, {700, 820});
  DeviceLinkOldDeviceScreen* old = openOld(window);
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  auto newCode = [&] {
    return DeviceLinkCode::create(sodium->randomBytes(DeviceLinkCrypto::kBundleBytes),
                                  sodium->randomBytes(32));
  };
  const std::string first = newCode();
  const std::string second = newCode();
  const QString firstShown = QString::fromStdString(DeviceLinkCode::format(first));
  const QString secondShown = QString::fromStdString(DeviceLinkCode::format(second));
  old->openScanner();
  // A capture without codes, and one whose first code is no link code, keep it scanning.
  old->onDetect({});
  old->onDetect({"https://example.org/", first});
  EXPECT_TRUE(old->scannerShown());
  EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::input);
  // Lower case with separators, as another app might have encoded it.
  old->onDetect({firstShown.toLower().toStdString()});
  EXPECT_FALSE(old->scannerShown());
  EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::verifying);
  EXPECT_EQ(old->codeField()->text(), firstShown);
  // One exchange at a time: the form and its buttons give way to the spinner.
  EXPECT_FALSE(old->findChild<QWidget*>("oldDeviceLink.form")->isVisibleTo(old));
  EXPECT_TRUE(old->findChild<QWidget*>("oldDeviceLink.verifyingBox")->isVisibleTo(old));
  old->onDetect({second});
  EXPECT_EQ(old->codeField()->text(), firstShown);
  ASSERT_TRUE(waitUntil([&] { return old->phase() == DeviceLinkOldDeviceScreen::Phase::error; }));
  EXPECT_EQ(*old->errorText(), "Code is invalid or expired.");
  // Still dropped after the failure, until the scanner is opened again.
  old->onDetect({second});
  EXPECT_EQ(old->codeField()->text(), firstShown);
  EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::error);
  old->openScanner();
  old->onDetect({second});
  EXPECT_FALSE(old->scannerShown());
  EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::verifying);
  EXPECT_EQ(old->codeField()->text(), secondShown);
  ASSERT_TRUE(waitUntil([&] { return old->phase() == DeviceLinkOldDeviceScreen::Phase::error; }));
}

// Messages from the server are shown as text: markup in them is neither drawn nor obeyed.
TEST_F(DeviceLinkTest, ServerMessagesHoldingMarkupShowAsTyped) {
  const std::string markup = "<img width=99999 height=400 src=x><b>loud</b>";
  server().injectFault("POST", "/api/v1/device-link-sessions",
                       testserver::Response::error(500, markup, "INTERNAL"));
  TestWindow newWindow(false, {700, 820});
  newWindow.show(new QLabel("settings"));
  auto* fresh = new DeviceLinkNewDeviceScreen(*newDevice->container, newDevice->userId(), false);
  newWindow.nav().push(fresh);
  ASSERT_TRUE(waitUntil([&] { return fresh->phase() != LinkPhase::creating; }));
  ASSERT_EQ(fresh->phase(), LinkPhase::error);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto* newError = fresh->findChild<QLabel*>("newDeviceLink.errorText");
  ASSERT_NE(newError, nullptr);
  EXPECT_EQ(newError->textFormat(), Qt::PlainText);
  EXPECT_EQ(newError->text().toStdString(), "Could not create link: " + markup);
  EXPECT_LT(newError->sizeHint().width(), 2000);
  shoot(newWindow, "new_device_link_markup_error.png");

  TestWindow oldWindow(false, {700, 820});
  DeviceLinkOldDeviceScreen* old = openOld(oldWindow);
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  const std::string code = DeviceLinkCode::create(
      sodium->randomBytes(DeviceLinkCrypto::kBundleBytes), sodium->randomBytes(32));
  server().injectFault("GET", "/api/v1/device-link-sessions/" + DeviceLinkCode::serverId(code),
                       testserver::Response::error(500, markup, "INTERNAL"));
  runTask(old->submit(code));
  ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::error);
  auto* oldError = old->findChild<QLabel*>("oldDeviceLink.error");
  ASSERT_NE(oldError, nullptr);
  EXPECT_EQ(oldError->textFormat(), Qt::PlainText);
  EXPECT_EQ(oldError->text().toStdString(), "Error fetching data: " + markup);
  EXPECT_LT(oldError->sizeHint().width(), 2000);
  shoot(oldWindow, "old_device_link_markup_error.png");
}

// In a narrow window, in the languages with the longest titles and at the largest text size,
// each screen's app bar fits: its title gives way (cut with an ellipsis) rather than widening the
// bar past the window and being clipped at both ends.
TEST_F(DeviceLinkTest, TheTitlesFitANarrowWindow) {
  const struct {
    bool fresh;
    const char* language;
    double textScale;
    QString title;
    bool sent = false;  // the old screen after its delivery, with its longest texts and buttons
  } cases[] = {
      {true, "de", 1.0, "Von anderem Gerät übernehmen"},
      {false, "de", 1.3, "Neues Gerät verknüpfen"},
      {false, "es", 1.3, "Vincular nuevo dispositivo"},
      {true, "en", 1.3, {}},
      {true, "de", 1.3, {}},
      {true, "es", 1.3, {}},
      {true, "fr", 1.3, {}},
      {false, "en", 1.3, {}},
      {false, "fr", 1.3, {}},
      {false, "es", 1.3, {}, true},
      {false, "fr", 1.3, {}, true},
  };
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  auto links = oldDevice->container->read(ui::deviceLinkServiceProvider);
  const QFont appFont = QApplication::font();
  const QVariant appLanguage = qApp->property(ui::kScopeProperty);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    // A page builds its texts before it is pushed: in the application's language, as in the app.
    qApp->setProperty(ui::kScopeProperty, c.language);
    TestWindow window(false, {360, 640});
    window.nav().setProperty(ui::kScopeProperty, c.language);
    // The title's size at the text size, as the root scales it in the style sheet.
    ui::ThemeData theme = ui::lightTheme(ui::AppThemeScheme::ocean);
    theme.appBar.titleStyle.size = std::round(theme.appBar.titleStyle.size * c.textScale);
    window.nav().setStyleSheet(QString());
    ui::applyTheme(window.nav(), theme);
    // The rest of the page's text at the text size, as the root scales the application's font.
    QFont scaled = appFont;
    if (scaled.pixelSize() > 0) {
      scaled.setPixelSize(qRound(scaled.pixelSize() * c.textScale));
    } else {
      scaled.setPointSizeF(scaled.pointSizeF() * c.textScale);
    }
    QApplication::setFont(scaled);
    window.show(new QLabel("settings"));
    QWidget* screen = nullptr;
    if (c.fresh) {
      auto* page = new DeviceLinkNewDeviceScreen(*newDevice->container, newDevice->userId(), false);
      screen = page;
      window.nav().push(page);
      ASSERT_TRUE(waitUntil([&] { return page->phase() != LinkPhase::creating; }));
    } else {
      DeviceLinkOldDeviceScreen* old = openOld(window);
      screen = old;
      if (c.sent) {
        DeviceLinkOffer offer = DeviceLinkOffer::create(*sodium);
        ASSERT_TRUE(
            runTask(links->createSession(base64Encode(offer.bundle()), offer.serverId())).isOk());
        runTask(old->submit(offer.code()));
        ASSERT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::success);
      }
    }
    test::drainEvents();
    // Under load the page's phase texts may arrive after the first layout pass; what is judged is
    // the layout once it settled, so a text that stays cut still fails below.
    (void)waitUntil(
        [&] { return test::cutAtTheRight(screen).empty() && test::cutInside(screen).empty(); },
        3000);
    QLabel* title = nullptr;
    for (QLabel* l : screen->findChildren<QLabel*>())
      if (l->property("themeRole").toString() == "appBarTitle") title = l;
    ASSERT_NE(title, nullptr);
    if (!c.title.isEmpty()) EXPECT_EQ(title->text(), c.title);
    EXPECT_EQ(test::cutAtTheRight(screen), std::vector<std::string>{});
    EXPECT_EQ(test::cutInside(screen), std::vector<std::string>{});
    const QWidget* bar = title->parentWidget();
    EXPECT_LE(bar->minimumSizeHint().width(), window.nav().width());
    EXPECT_LE(title->mapTo(&window.nav(), QPoint(title->width(), 0)).x(), window.nav().width());
    const char* kind = c.fresh ? "new" : (c.sent ? "old_sent" : "old");
    test::saveShot(window.nav(), QString("%1_device_link_narrow_%2_%3.png")
                                     .arg(kind, QString::fromLatin1(c.language))
                                     .arg(qRound(c.textScale * 100)));
  }
  qApp->setProperty(ui::kScopeProperty, appLanguage);
  QApplication::setFont(appFont);
}

// A server message may hold a word longer than the window is wide (an address, a token): it is
// broken wherever it must be, so neither screen grows past a narrow window and every control
// stays on screen.
TEST_F(DeviceLinkTest, AServerMessageWithAVeryLongWordStaysInsideANarrowWindow) {
  const std::string message = "see https://example.org/" + std::string(200, 'x') + " for details";
  server().injectFault("POST", "/api/v1/device-link-sessions",
                       testserver::Response::error(500, message, "INTERNAL"));
  auto sodium = oldDevice->container->read(ui::sodiumProvider);
  const std::string code = DeviceLinkCode::create(
      sodium->randomBytes(DeviceLinkCrypto::kBundleBytes), sodium->randomBytes(32));
  server().injectFault("GET", "/api/v1/device-link-sessions/" + DeviceLinkCode::serverId(code),
                       testserver::Response::error(500, message, "INTERNAL"));
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "new device" : "old device");
    TestWindow window(false, {360, 640});
    window.show(new QLabel("settings"));
    QWidget* screen = nullptr;
    if (fresh) {
      auto* page = new DeviceLinkNewDeviceScreen(*newDevice->container, newDevice->userId(), false);
      screen = page;
      window.nav().push(page);
      ASSERT_TRUE(waitUntil([&] { return page->phase() == LinkPhase::error; }));
    } else {
      auto* page = openOld(window);
      screen = page;
      runTask(page->submit(code));
      ASSERT_EQ(page->phase(), DeviceLinkOldDeviceScreen::Phase::error);
    }
    test::drainEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    test::drainEvents();
    auto* error =
        screen->findChild<QLabel*>(fresh ? "newDeviceLink.errorText" : "oldDeviceLink.error");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->text().endsWith(QString::fromStdString(message)));
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    const int right = window.nav().width();
    const auto rightEdge = [&](QWidget* w) {
      return w->mapTo(&window.nav(), QPoint(w->width(), 0)).x();
    };
    EXPECT_LE(rightEdge(error), right);
    EXPECT_GE(error->height(), 3 * error->fontMetrics().height());  // broken over lines
    QPushButton* action = buttonOf(screen, fresh ? "newDeviceLink.retry" : "oldDeviceLink.confirm");
    ASSERT_NE(action, nullptr);
    EXPECT_LE(rightEdge(action), right);
    EXPECT_GE(action->mapTo(&window.nav(), QPoint(0, 0)).x(), 0);
    shoot(window,
          fresh ? "new_device_link_long_word_error.png" : "old_device_link_long_word_error.png");
  }
}

// A link service whose calls fail with an exception after a turn of the event loop, the way a
// lower layer fails while the screen is already shown.
class ThrowingLinkService : public DeviceLinkService {
 public:
  explicit ThrowingLinkService(std::function<void()> fail)
      : DeviceLinkService(nullptr), m_fail(std::move(fail)) {}
  Task<ApiResult<OrderedJson>> createSession(std::string, std::string) override {
    return failing();
  }
  Task<ApiResult<OrderedJson>> getSession(std::string) override { return failing(); }

 private:
  Task<ApiResult<OrderedJson>> failing() {
    co_await async::delay(1);
    m_fail();
    throw std::logic_error("the failure did not throw");
  }
  std::function<void()> m_fail;
};

struct ThrownCase {
  const char* name;
  std::function<void()> fail;
  std::string newDeviceText;  // the new device's error line
  std::string oldDeviceText;  // the old device's error line
};

// However the lower layers fail, neither screen stays in its spinner: each ends in its error
// phase, from which the user can try again, and the new device keeps no secret of the attempt.
TEST(DeviceLinkThrownFailureTest, EveryThrownFailureEndsInTheErrorPhase) {
  const ThrownCase cases[] = {
      {"library error", [] { throw std::runtime_error("socket gone"); },
       "Unexpected error: socket gone", "socket gone"},
      {"foreign exception", [] { throw 42; }, "Unexpected error: ?", "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto links = std::make_shared<ThrowingLinkService>(c.fail);
    ui::ProviderContainer container(std::vector<ui::Override>{
        ui::storageBackendProvider.overrideWithValue(
            std::shared_ptr<StorageBackend>(std::make_shared<test::MemoryBox>())),
        ui::secureStorageBackendProvider.overrideWithValue(
            std::shared_ptr<StorageBackend>(std::make_shared<test::MemoryBox>())),
        ui::deviceLinkServiceProvider.overrideWithValue(
            std::shared_ptr<DeviceLinkService>(links))});
    {
      TestWindow window(false, {700, 820});
      window.show(new QLabel("settings"));
      auto* fresh = new DeviceLinkNewDeviceScreen(container, "user-1", false);
      window.nav().push(fresh);
      ASSERT_TRUE(waitUntil([&] { return fresh->phase() != LinkPhase::creating; }));
      EXPECT_EQ(fresh->phase(), LinkPhase::error);
      EXPECT_EQ(fresh->errorText().value_or("").toStdString(), c.newDeviceText);
      EXPECT_FALSE(fresh->hasSecrets());
      EXPECT_FALSE(fresh->code());
      EXPECT_NE(buttonOf(fresh, "newDeviceLink.retry"), nullptr);
    }
    {
      TestWindow window(false, {700, 820});
      window.show(new QLabel("settings"));
      auto* old = new DeviceLinkOldDeviceScreen(container);
      window.nav().push(old);
      auto sodium = container.read(ui::sodiumProvider);
      sodium->init();
      const std::string code = DeviceLinkCode::create(
          sodium->randomBytes(DeviceLinkCrypto::kBundleBytes), sodium->randomBytes(32));
      auto submitted = old->submit(code);
      EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::verifying);
      runTask(std::move(submitted));
      EXPECT_EQ(old->phase(), DeviceLinkOldDeviceScreen::Phase::error);
      EXPECT_EQ(old->errorText().value_or("").toStdString(), c.oldDeviceText);
    }
  }
}

}  // namespace
}  // namespace varnel
