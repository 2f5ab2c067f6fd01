// The call screens through the real root, over real call sessions (in-process call server, fake
// WebRTC with test frames): the incoming-call screen the root pushes, accept into the in-call
// screen with local and remote video, the switches, decline and the caller's hang-up, the banner
// over every route and dialog, and the hang-up back to idle. Pictures of every screen are kept.
#include "ui/root_app_fixture.h"
// The engine's headers (through the fixture) come before Qt's.
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QTextDocument>

#include "engine/texture_registry.h"
#include "integration/support/server_fixture.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "calls/call_signaling_client.h"
#include "server/chat_service.h"
#include "storage/storage_backend_fakes.h"
#include "server/token_store.h"
#include "support/fake_call_server.h"
#include "support/fake_webrtc.h"
#include "ui/state/call_ui_notifier.h"
#include "ui/screens/calls/active_call_banner.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/calls/in_call_screen.h"
#include "ui/screens/calls/incoming_call_screen.h"
#include "ui/screens/screens.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/appearance_notifiers.h"
#include "ui/widgets/call_controls.h"
#include "ui/widgets/video_renderer.h"

namespace varnel::test {
namespace {

class SilentConnection final : public CallStreamConnection {};

std::shared_ptr<ApiService> unreachableApi() {
  auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>());
  api->updateBaseUrl("https://127.0.0.1:9");
  return api;
}

// One device: its call session behind a call UI state holder, its own fake WebRTC service.
struct CallDevice {
  CallDevice(std::shared_ptr<FakeCallServer> server, std::string userIn, std::string deviceIn,
             std::string trackPrefix)
      : user(std::move(userIn)), device(std::move(deviceIn)) {
    crypto = std::make_shared<FakeCallCrypto>(user);
    crypto->ownDevices = {device};
    webrtc->trackPrefix = std::move(trackPrefix);
    CallSignalingOptions options;
    options.timers = timers;
    options.opener = [](const CallStreamRequest&, CallStreamEvents) {
      return std::make_unique<SilentConnection>();
    };
    const std::string id = device;
    auto fail = failDeviceId;
    auto gate = deviceIdGate;
    auto deviceId = [id, fail, gate]() -> Task<std::string> {
      if (*gate) co_await (*gate)->task();
      if (*fail) throw std::runtime_error("device id unreadable");
      co_return id;
    };
    signaling = std::make_shared<CallSignalingClient>(unreachableApi(), deviceId, options);
    notifier = std::make_shared<ui::CallUiNotifier>(std::make_shared<FakeCallApi>(server, user),
                                                    deviceId, crypto, signaling, webrtc, timers);
  }
  void wake(const std::string& callId) {
    runTask(notifier->service()->handleHint(callId));
    drainEvents();
  }
  CallPhase phase() const { return notifier->state().phase; }

  std::string user, device;
  std::shared_ptr<bool> failDeviceId = std::make_shared<bool>(false);
  // While set, reading the device id waits for it.
  std::shared_ptr<std::optional<async::Completer<void>>> deviceIdGate =
      std::make_shared<std::optional<async::Completer<void>>>();
  std::shared_ptr<FakeCallCrypto> crypto;
  std::shared_ptr<FakeWebRtcService> webrtc = std::make_shared<FakeWebRtcService>();
  std::shared_ptr<async::FakeTimers> timers = std::make_shared<async::FakeTimers>();
  std::shared_ptr<CallSignalingClient> signaling;
  std::shared_ptr<ui::CallUiNotifier> notifier;
};

// The root's call hooks over the container's call UI state holder; signalling is driven by the
// test's wake-ups instead of a stream.
class ContainerCallHooks final : public ui::RootCallHooks {
 public:
  explicit ContainerCallHooks(std::function<ui::ProviderContainer&()> container)
      : m_container(std::move(container)) {}
  std::string phaseName() const override { return inner().phaseName(); }
  bool callIsIdle() const override { return inner().callIsIdle(); }
  Listening listenPhase(PhaseHandler handler) override {
    return inner().listenPhase(std::move(handler));
  }
  void startSignaling() override {}
  void stopSignaling() override {}

 private:
  ui::RootCallHooks& inner() const {
    if (!m_inner) m_inner = ui::makeProviderRootCallHooks(m_container());
    return *m_inner;
  }
  std::function<ui::ProviderContainer&()> m_container;
  mutable std::shared_ptr<ui::RootCallHooks> m_inner;
};

// A test frame: a diagonal gradient with a big name on it.
QImage testFrame(QColor from, QColor to, const QString& name) {
  QImage frame(640, 480, QImage::Format_RGB32);
  QPainter p(&frame);
  QLinearGradient g(0, 0, 640, 480);
  g.setColorAt(0, from);
  g.setColorAt(1, to);
  p.fillRect(frame.rect(), g);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPixelSize(96);
  f.setBold(true);
  p.setFont(f);
  p.drawText(frame.rect(), Qt::AlignCenter, name);
  return frame;
}

class CallScreensTest : public RootAppTest {
 protected:
  void TearDown() override {
    if (b.phase() != CallPhase::idle) runTask(b.notifier->hangUp());
    if (a.phase() != CallPhase::idle) runTask(a.notifier->hangUp());
    RootAppTest::TearDown();
    for (const char* id : {"A-video1", "B-video1"}) engine::TextureRegistry::instance().clear(id);
  }

  // The root with this device (bob, B1) as the container's call UI state holder, signed in, on
  // the home route.
  void startApp() {
    realCallScreens = true;
    extraOverrides.push_back(ui::callUiProvider.overrideWithValue(b.notifier));
    extraOverrides.push_back(
        ui::rootCallHooksProvider.overrideWithValue(std::make_shared<ContainerCallHooks>(
            [this]() -> ui::ProviderContainer& { return *container; })));
    extraOverrides.push_back(ui::chatServiceProvider.overrideWithValue(chats));
    start();
    setAuth(AuthStatus::authenticated);
    drainEvents();
  }

  // Alice (A1) calls this device, which starts ringing.
  std::string ringFromAlice(const std::string& kind) {
    runTask(a.notifier->startCall("chat-1", kind, {{"B1", "bob"}}));
    const std::string id = a.notifier->state().call->id;
    b.wake(id);
    return id;
  }
  void pump(const std::string& callId) {
    for (int i = 0; i < 20 && !server->mailbox.empty(); ++i) {
      a.wake(callId);
      b.wake(callId);
    }
  }

  template <typename W>
  W* find(const char* name) const {
    return app->findChild<W*>(name);
  }
  ui::ActiveCallBanner* banner() const {
    return dynamic_cast<ui::ActiveCallBanner*>(app->banner());
  }
  QString bannerText() const { return find<QLabel>("callBanner.text")->text(); }
  bool bannerShown() const { return banner() && banner()->isVisible(); }
  std::string top() const { return nav().top()->objectName().toStdString(); }
  ui::InCallScreen* inCall() const { return dynamic_cast<ui::InCallScreen*>(nav().top()); }

  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    drainEvents();
  }
  // Clicks whatever lies at this point of the window, as a real click would find it.
  void clickAt(QPoint inApp) {
    QWidget* w = app->childAt(inApp);
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->mapFrom(app.get(), inApp));
    drainEvents();
  }
  bool hitsBanner(QPoint inApp) const {
    QWidget* w = app->childAt(inApp);
    return w && (w == banner() || banner()->isAncestorOf(w));
  }
  QPoint pillCentre() const {
    QWidget* pill = banner()->pill();
    // The left part of the bar: its text, away from the hang-up button.
    return pill->mapTo(app.get(), QPoint(pill->width() / 3, pill->height() / 2));
  }

  void shoot(const QString& name) {
    QApplication::processEvents();
    const QPixmap shot = app->grab();
    QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
    EXPECT_TRUE(shot.save(QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name));
  }

  // Where the screens look up names; nothing answers unless a test puts a server behind it.
  std::shared_ptr<ChatService> chats = std::make_shared<ChatService>(unreachableApi());
  std::shared_ptr<FakeCallServer> server = std::make_shared<FakeCallServer>();
  CallDevice a{server, "alice", "A1", "A-"};
  CallDevice b{server, "bob", "B1", "B-"};
};

TEST_F(CallScreensTest, VideoCallFromRingingThroughTheInCallScreenToHangUp) {
  startApp();
  ASSERT_NE(banner(), nullptr);
  EXPECT_FALSE(bannerShown());
  engine::TextureRegistry::instance().publish(
      "A-video1", testFrame(QColor(0xF5, 0x7C, 0x00), QColor(0xC2, 0x18, 0x5B), "Alice"));
  engine::TextureRegistry::instance().publish(
      "B-video1", testFrame(QColor(0x15, 0x65, 0xC0), QColor(0x00, 0x89, 0x7B), "Bob"));

  const std::string id = ringFromAlice("video");
  ASSERT_EQ(b.phase(), CallPhase::incomingRinging);
  ASSERT_EQ(top(), "incomingCallScreen");
  // The chat cannot be loaded: the caller shows by id. The banner stays away while ringing.
  EXPECT_EQ(find<QLabel>("incomingCall.callerName")->text(), "alice");
  EXPECT_EQ(find<QLabel>("incomingCall.kind")->text(), "Incoming video call");
  EXPECT_EQ(find<QLabel>("incomingCall.acceptLabel")->text(), "Accept");
  EXPECT_EQ(find<QLabel>("incomingCall.declineLabel")->text(), "Decline");
  EXPECT_FALSE(bannerShown());
  shoot("incoming_video.png");

  click(find<QWidget>("incomingCall.accept"));
  // The in-call screen took the incoming screen's place.
  ASSERT_EQ(top(), "inCallScreen");
  EXPECT_EQ(nav().depth(), 2);
  EXPECT_EQ(b.phase(), CallPhase::connecting);
  EXPECT_EQ(find<QLabel>("inCall.status")->text(), "Connecting…");
  // Said by the banner, not twice.
  EXPECT_FALSE(find<QLabel>("inCall.status")->isVisible());
  EXPECT_TRUE(bannerShown());
  EXPECT_EQ(bannerText(), "Connecting…");
  shoot("in_call_connecting.png");

  pump(id);
  ASSERT_EQ(b.phase(), CallPhase::active);
  ui::InCallScreen* screen = inCall();
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(find<QLabel>("inCall.status")->isVisible());
  EXPECT_EQ(bannerText(), "Connected");
  // Remote video of alice's device, the own capture mirrored in the preview.
  ASSERT_EQ(screen->remoteKeys(), std::vector<std::string>{"alice|A1"});
  ui::VideoRenderer* remote = screen->remoteRenderer("alice|A1");
  EXPECT_EQ(remote->trackId(), "A-video1");
  EXPECT_FALSE(remote->mirrored());
  EXPECT_FALSE(remote->frameRect().isEmpty());
  ui::VideoRenderer* local = screen->localRenderer();
  EXPECT_EQ(local->trackId(), "B-video1");
  EXPECT_TRUE(local->mirrored());
  EXPECT_TRUE(local->isVisible());
  EXPECT_EQ(local->geometry(), QRect(screen->width() - 116, 16, 100, 140));
  EXPECT_FALSE(local->frameRect().isEmpty());
  shoot("in_call_connected_video.png");

  // The switches: texts, icons and the session's flags.
  auto* mute = find<ui::RoundCallButton>("inCall.mute");
  auto* camera = find<ui::RoundCallButton>("inCall.camera");
  EXPECT_EQ(mute->toolTip(), "Mute");
  EXPECT_EQ(camera->toolTip(), "Camera off");
  click(mute);
  EXPECT_EQ(mute->toolTip(), "Unmute");
  EXPECT_EQ(mute->shownIcon(), ui::Icon::micOff);
  EXPECT_TRUE(b.notifier->service()->muted());
  click(camera);
  EXPECT_EQ(camera->toolTip(), "Camera on");
  EXPECT_EQ(camera->shownIcon(), ui::Icon::callVideoOff);
  EXPECT_FALSE(b.notifier->service()->videoEnabled());
  // The switched-off camera shows black in the preview.
  EXPECT_TRUE(local->frameRect().isEmpty());
  click(mute);
  EXPECT_EQ(mute->toolTip(), "Mute");
  EXPECT_EQ(mute->shownIcon(), ui::Icon::mic);
  EXPECT_FALSE(b.notifier->service()->muted());
  click(camera);
  EXPECT_TRUE(b.notifier->service()->videoEnabled());

  // Leaving the screen: the banner stays over home, and over a dialog; outside its bar the
  // clicks reach what lies below.
  nav().pop();
  drainEvents();
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_TRUE(bannerShown());
  EXPECT_TRUE(hitsBanner(pillCentre()));
  EXPECT_FALSE(hitsBanner(QPoint(8, 8)));
  EXPECT_FALSE(hitsBanner(QPoint(app->width() - 8, 8)));
  shoot("banner_over_home.png");
  auto dialog = nav().dialogs().open(new QLabel("A dialog under the banner"));
  drainEvents();
  EXPECT_TRUE(hitsBanner(pillCentre()));
  QWidget* beside = app->childAt(QPoint(8, 8));
  EXPECT_TRUE(beside && nav().isAncestorOf(beside));
  shoot("banner_over_dialog.png");
  nav().dialogs().closeAll();
  drainEvents();

  // A tap on the bar opens the in-call screen, also over one that is open already.
  clickAt(pillCentre());
  ASSERT_EQ(top(), "inCallScreen");
  clickAt(pillCentre());
  ASSERT_EQ(top(), "inCallScreen");
  EXPECT_EQ(nav().depth(), 3);
  EXPECT_EQ(inCall()->remoteKeys(), std::vector<std::string>{"alice|A1"});

  // Hang-up from the banner's button: both in-call screens close, the banner goes.
  click(find<QWidget>("callBanner.hangUp"));
  EXPECT_EQ(b.phase(), CallPhase::idle);
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_EQ(top(), "homeScreen");
  EXPECT_FALSE(bannerShown());
  pump(id);
  EXPECT_EQ(a.phase(), CallPhase::idle);
}

// The in-call screen has no back control: the platform's back (the Back key, a mouse's back
// button) leaves it while the call goes on, and the banner leads back.
TEST_F(CallScreensTest, ThePlatformsBackLeavesTheInCallScreenAndTheCallGoesOn) {
  startApp();
  const std::string id = ringFromAlice("video");
  click(find<QWidget>("incomingCall.accept"));
  pump(id);
  ASSERT_EQ(b.phase(), CallPhase::active);
  ASSERT_EQ(top(), "inCallScreen");

  // Other keys and buttons leave it where it is.
  QTest::keyClick(inCall(), Qt::Key_A);
  QTest::mouseClick(inCall(), Qt::RightButton, {}, QPoint(40, 200));
  drainEvents();
  EXPECT_EQ(top(), "inCallScreen");

  // The key reaches the screen from the focused control inside it, too.
  find<QWidget>("inCall.mute")->setFocus();
  QTest::keyClick(find<QWidget>("inCall.mute"), Qt::Key_Back);
  drainEvents();
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_EQ(top(), "homeScreen");
  EXPECT_EQ(b.phase(), CallPhase::active);
  EXPECT_TRUE(bannerShown());
  EXPECT_EQ(bannerText(), "Connected");
  // The keyboard focus the screen had does not pass to the banner's hang-up button, where the
  // next Space would end the call.
  auto pressSpace = [&] {
    QWidget* focused = app->window()->focusWidget();
    EXPECT_NE(focused, find<QWidget>("callBanner.hangUp"));
    if (focused) QTest::keyClick(focused, Qt::Key_Space);
    drainEvents();
    EXPECT_EQ(b.phase(), CallPhase::active);
  };
  pressSpace();

  clickAt(pillCentre());
  ASSERT_EQ(top(), "inCallScreen");
  find<QWidget>("inCall.hangUp")->setFocus(Qt::TabFocusReason);
  QTest::keyClick(find<QWidget>("inCall.hangUp"), Qt::Key_Escape);
  drainEvents();
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_EQ(b.phase(), CallPhase::active);
  pressSpace();

  clickAt(pillCentre());
  ASSERT_EQ(top(), "inCallScreen");
  QTest::mouseClick(inCall(), Qt::BackButton, {}, QPoint(40, 200));
  drainEvents();
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_EQ(b.phase(), CallPhase::active);
  EXPECT_TRUE(bannerShown());

  click(find<QWidget>("callBanner.hangUp"));
  EXPECT_EQ(b.phase(), CallPhase::idle);
  pump(id);
}

// The ringing comes while the user types somewhere: the focus that the page below loses does not
// pass to a button of the incoming screen, where the next Space would answer or decline.
TEST_F(CallScreensTest, TypingOnWhenTheCallComesNeitherAnswersNorDeclines) {
  startApp();
  QWidget* typing = nullptr;
  for (QWidget* w : nav().top()->findChildren<QWidget*>()) {
    if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) {
      typing = w;
      break;
    }
  }
  ASSERT_NE(typing, nullptr);
  typing->setFocus(Qt::TabFocusReason);
  const std::string id = ringFromAlice("audio");
  ASSERT_EQ(top(), "incomingCallScreen");
  QWidget* focused = app->window()->focusWidget();
  EXPECT_NE(focused, find<QWidget>("incomingCall.accept"));
  EXPECT_NE(focused, find<QWidget>("incomingCall.decline"));
  if (focused) QTest::keyClick(focused, Qt::Key_Space);
  drainEvents();
  EXPECT_EQ(b.phase(), CallPhase::incomingRinging);
  EXPECT_EQ(top(), "incomingCallScreen");
  runTask(a.notifier->hangUp());
  pump(id);
  ASSERT_EQ(nav().depth(), 1);

  // Typing in a dialog: the dialog stays over the pages and keeps the focus.
  auto* field = new QLineEdit;
  auto dialog = nav().dialogs().open(field);
  drainEvents();
  field->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(app->window()->focusWidget(), field);
  const std::string second = ringFromAlice("audio");
  ASSERT_EQ(top(), "incomingCallScreen");
  EXPECT_EQ(app->window()->focusWidget(), field);
  nav().dialogs().closeAll();
  runTask(a.notifier->hangUp());
  pump(second);
}

// Likewise for the in-call screen opened over a page that had the focus (from the chat view, a
// tap on the banner): the next Space neither mutes nor hangs up.
TEST_F(CallScreensTest, TypingOnWhenTheInCallScreenOpensLeavesTheControlsAlone) {
  startApp();
  runTask(b.notifier->startCall("chat-1", "video", {{"A1", "alice"}}));
  ASSERT_EQ(b.phase(), CallPhase::outgoingRinging);
  QWidget* typing = nullptr;
  for (QWidget* w : nav().top()->findChildren<QWidget*>()) {
    if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) {
      typing = w;
      break;
    }
  }
  ASSERT_NE(typing, nullptr);
  typing->setFocus(Qt::TabFocusReason);
  nav().push(ui::createInCallScreen(*container));
  drainEvents();
  ASSERT_EQ(top(), "inCallScreen");
  QWidget* focused = app->window()->focusWidget();
  for (const char* control : {"inCall.mute", "inCall.camera", "inCall.hangUp"}) {
    EXPECT_NE(focused, find<QWidget>(control)) << control;
  }
  if (focused) QTest::keyClick(focused, Qt::Key_Space);
  drainEvents();
  EXPECT_FALSE(b.notifier->state().muted);
  EXPECT_TRUE(b.notifier->state().videoEnabled);
  EXPECT_EQ(b.phase(), CallPhase::outgoingRinging);
  runTask(b.notifier->hangUp());
  drainEvents();
}

TEST_F(CallScreensTest, DeclineAndTheCallersHangUpCloseTheIncomingScreen) {
  startApp();
  std::string id = ringFromAlice("audio");
  ASSERT_EQ(top(), "incomingCallScreen");
  EXPECT_EQ(find<QLabel>("incomingCall.kind")->text(), "Incoming audio call");
  shoot("incoming_audio.png");
  click(find<QWidget>("incomingCall.decline"));
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_EQ(b.notifier->state().lastEndReason, CallEndReason::declined);
  pump(id);
  EXPECT_EQ(a.phase(), CallPhase::idle);

  // The caller gives up while this device rings: the screen closes without a message.
  id = ringFromAlice("audio");
  ASSERT_EQ(top(), "incomingCallScreen");
  runTask(a.notifier->hangUp());
  pump(id);
  EXPECT_EQ(b.phase(), CallPhase::idle);
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_TRUE(nav().snackBars().history().isEmpty());
}

TEST_F(CallScreensTest, FailedAcceptsTellOrCloseAsTheCallLeftThem) {
  startApp();
  const std::string id = ringFromAlice("video");
  ASSERT_EQ(top(), "incomingCallScreen");
  auto* screen = dynamic_cast<ui::IncomingCallScreen*>(nav().top());
  auto* accept = find<QWidget>("incomingCall.accept");
  auto* decline = find<QWidget>("incomingCall.decline");

  // A failure before anything reached the server: still ringing, the buttons come back and the
  // failure is reported. While it runs both buttons are off.
  *b.failDeviceId = true;
  b.deviceIdGate->emplace();
  click(accept);
  EXPECT_TRUE(screen->busy());
  EXPECT_FALSE(accept->isEnabled());
  EXPECT_FALSE(decline->isEnabled());
  EXPECT_TRUE(find<QWidget>("incomingCall.acceptBusy")->isVisible());
  EXPECT_FALSE(find<QWidget>("incomingCall.declineBusy")->isVisible());
  shoot("incoming_accepting.png");
  // A second tap while busy does nothing.
  (void)screen->accept();
  async::Completer<void> release = std::move(**b.deviceIdGate);
  b.deviceIdGate->reset();
  release.complete();
  drainEvents();
  EXPECT_FALSE(screen->busy());
  EXPECT_TRUE(accept->isEnabled());
  EXPECT_TRUE(decline->isEnabled());
  EXPECT_FALSE(find<QWidget>("incomingCall.acceptBusy")->isVisible());
  EXPECT_EQ(b.phase(), CallPhase::incomingRinging);
  ASSERT_EQ(nav().snackBars().history().size(), 1);
  EXPECT_EQ(nav().snackBars().history().back(), "Call failed");
  EXPECT_EQ(loggedPrefix("[IncomingCall] Annehmen fehlgeschlagen: "), 1);

  // Another device of the account answered first: the ringing ends, the screen closes, no
  // message.
  *b.failDeviceId = false;
  server->answerError = ApiError{"already answered", 409, std::nullopt};
  click(accept);
  EXPECT_EQ(b.phase(), CallPhase::idle);
  EXPECT_EQ(b.notifier->state().lastEndReason, CallEndReason::answeredElsewhere);
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_EQ(nav().snackBars().history().size(), 1);
  server->answerError.reset();
  runTask(a.notifier->hangUp());
  pump(id);
}

TEST_F(CallScreensTest, OutgoingAudioCallShowsTheAudioViewAndEndsFromTheBanner) {
  startApp();
  runTask(b.notifier->startCall("chat-1", "audio", {{"A1", "alice"}}));
  ASSERT_EQ(b.phase(), CallPhase::outgoingRinging);
  nav().push(ui::createInCallScreen(*container));
  drainEvents();
  EXPECT_EQ(bannerText(), "Ringing…");
  // The banner says it rings; the screen's own pill would say it twice.
  EXPECT_FALSE(find<QWidget>("inCall.status")->isVisible());
  // An audio call: the avatar view, no preview, no camera control, "Connected" only when active.
  EXPECT_TRUE(find<QWidget>("inCall.audioView")->isVisible());
  EXPECT_FALSE(find<QWidget>("inCall.videoGrid")->isVisible());
  EXPECT_FALSE(find<QWidget>("inCall.localPreview")->isVisible());
  EXPECT_FALSE(find<QWidget>("inCall.camera")->isVisible());
  EXPECT_FALSE(find<QWidget>("inCall.connected")->isVisible());
  shoot("in_call_audio_ringing.png");

  const std::string id = b.notifier->state().call->id;
  a.wake(id);
  runTask(a.notifier->accept());
  pump(id);
  ASSERT_EQ(b.phase(), CallPhase::active);
  EXPECT_TRUE(find<QWidget>("inCall.connected")->isVisible());
  EXPECT_EQ(find<QLabel>("inCall.connected")->text(), "Connected");
  EXPECT_FALSE(find<QWidget>("inCall.status")->isVisible());
  shoot("in_call_audio_connected.png");
  runTask(b.notifier->hangUp());
  pump(id);
  EXPECT_EQ(nav().depth(), 1);

  // Hanging up from the banner while it still rings out.
  runTask(b.notifier->startCall("chat-1", "audio", {{"A1", "alice"}}));
  drainEvents();
  ASSERT_TRUE(bannerShown());
  EXPECT_EQ(bannerText(), "Ringing…");
  click(find<QWidget>("callBanner.hangUp"));
  EXPECT_EQ(b.phase(), CallPhase::idle);
  EXPECT_FALSE(bannerShown());
}

// The screen of a call Bob places names Alice once, from the chat on the server, and says that
// it rings once: the banner over it says so already. The same while it connects.
TEST_F(CallScreensTest, TheCallingScreenNamesTheCalleeOnceAndSaysItRingsOnce) {
  testserver::TestServerOptions options;
  options.certificate = testCertificates().server;
  options.privateKey = testCertificates().key;
  testserver::TestServer chatServer(options);
  ASSERT_NE(chatServer.listenLocal(0), 0);
  const std::string bobId = chatServer.state().createUser("bob@example.org", "bob-password-1").id;
  const std::string aliceId =
      chatServer.state().createUser("alice@example.org", "alice-password-1").id;
  chatServer.state().findUser(aliceId)->displayName = "Alice Liddell";
  ApiServiceOptions trusting;
  trusting.trustAnchors = QList<QSslCertificate>{testCertificates().ca};
  auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), trusting);
  api->updateBaseUrl(chatServer.baseUrl());
  ASSERT_TRUE(runTask(AuthService(api).login("bob@example.org", "bob-password-1")).isOk());
  chats = std::make_shared<ChatService>(api);
  const auto chat = runTask(chats->createDirectChat(aliceId));
  ASSERT_TRUE(chat.isOk());
  a = CallDevice(server, aliceId, "A1", "A-");
  b = CallDevice(server, bobId, "B1", "B-");
  startApp();

  const auto shownWithText = [this](const QString& text) {
    int n = 0;
    for (const QLabel* label : app->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == text) ++n;
    }
    return n;
  };
  runTask(b.notifier->startCall(chat.ok()->data.id, "audio", {{"A1", aliceId}}));
  nav().push(ui::createInCallScreen(*container));
  drainEvents();
  ASSERT_NE(inCall(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return inCall()->peerNameLookupDone(); }));
  drainEvents();
  EXPECT_EQ(find<QLabel>("inCall.peerName")->text(), "Alice Liddell");
  EXPECT_EQ(shownWithText("Alice Liddell"), 1);
  EXPECT_EQ(shownWithText("Ringing…"), 1);
  EXPECT_EQ(bannerText(), "Ringing…");
  // The name lies below the banner, not under it.
  EXPECT_GE(find<QWidget>("inCall.peerName")->y(),
            find<QWidget>("activeCallBanner")->sizeHint().height());
  shoot("in_call_calling_named.png");

  const std::string id = b.notifier->state().call->id;
  a.wake(id);
  runTask(a.notifier->accept());
  b.wake(id);
  drainEvents();
  ASSERT_EQ(b.phase(), CallPhase::connecting);
  EXPECT_EQ(shownWithText("Alice Liddell"), 1);
  EXPECT_EQ(shownWithText("Connecting…"), 1);
  shoot("in_call_connecting_named.png");
}

// Whoever rings sets the name: one longer than the window is wide stays on the screen, cut at
// its end, whole in the tooltip, and shown as typed (no markup); a short one stays centred. In
// English and German, at the normal and the largest text size, narrow and wide.
TEST_F(CallScreensTest, TheCallersNameStaysOnTheScreenHoweverLongItIs) {
  startApp();
  const std::string longName =
      "<b>Maximiliane</b> Alexandra Friederike von Hohenzollern-Sigmaringen und Waldburg-Zeil";
  struct Case {
    const char* what;
    std::string caller;
    int width;
    const char* language;
    double scale;
  };
  const Case cases[] = {
      {"short, wide", "alice", 1000, "en", 1.0},
      {"long, wide", longName, 1000, "en", 1.0},
      {"long, narrow", longName, 360, "en", 1.0},
      {"long, narrow, German, largest text", longName, 360, "de", 1.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runTask(container->notifier(ui::localeProvider)->setLocale(ui::Locale{c.language, ""}));
    container->set(ui::textScaleProvider, c.scale);
    app->resize(c.width, 700);
    drainEvents();
    CallDevice caller(server, c.caller, "C1", "C-");
    runTask(caller.notifier->startCall("chat-1", "video", {{"B1", "bob"}}));
    const std::string id = caller.notifier->state().call->id;
    b.wake(id);
    ASSERT_EQ(top(), "incomingCallScreen");
    QWidget* screen = nav().top();
    auto* name = find<QLabel>("incomingCall.callerName");
    QApplication::processEvents();
    const QString whole = QString::fromStdString(c.caller);
    EXPECT_EQ(name->text(), whole);
    // Nothing of the screen reaches past the window.
    EXPECT_LE(screen->minimumSizeHint().width(), c.width);
    const QRect box(name->mapTo(screen, QPoint(0, 0)), name->size());
    EXPECT_GE(box.left(), 0);
    EXPECT_LE(box.right(), screen->width() - 1);
    if (name->fontMetrics().horizontalAdvance(whole) <= screen->width() - 48) {
      EXPECT_NEAR(box.center().x(), screen->width() / 2, 2);
    } else {
      // The tooltip gives the whole name back, as plain text.
      QTextDocument tip;
      tip.setHtml(name->toolTip());
      EXPECT_EQ(tip.toPlainText(), whole);
    }
    shoot(QString("incoming_name_%1_%2_%3_%4.png")
              .arg(c.caller.size() > 20 ? "long" : "short")
              .arg(c.width)
              .arg(c.language)
              .arg(static_cast<int>(c.scale * 100)));
    runTask(caller.notifier->hangUp());
    for (int i = 0; i < 20 && !server->mailbox.empty(); ++i) {
      caller.wake(id);
      b.wake(id);
    }
    ASSERT_EQ(nav().depth(), 1);
  }
}

// The texts of the in-call screen and of the banner follow the text size the user chose, also
// when it changes while they are shown.
TEST_F(CallScreensTest, CallTextsFollowTheTextSize) {
  startApp();
  runTask(b.notifier->startCall("chat-1", "audio", {{"A1", "alice"}}));
  const std::string id = b.notifier->state().call->id;
  auto sizes = [&] {
    std::vector<int> out;
    for (const char* name : {"inCall.status", "inCall.connected", "callBanner.text"}) {
      auto* label = find<QLabel>(name);
      label->ensurePolished();
      out.push_back(label->font().pixelSize());
    }
    return out;
  };
  nav().push(ui::createInCallScreen(*container));
  drainEvents();
  const std::vector<int> normal = sizes();
  auto scaled = [&](double scale) {
    std::vector<int> out;
    for (int px : normal) out.push_back(static_cast<int>(std::lround(px * scale)));
    return out;
  };
  // Changed while the screen is open.
  container->set(ui::textScaleProvider, 1.3);
  drainEvents();
  EXPECT_EQ(sizes(), scaled(1.3));
  // The status pill stays below the banner and holds its text.
  auto* status = find<QLabel>("inCall.status");
  EXPECT_GE(status->y(), find<QWidget>("activeCallBanner")->sizeHint().height());
  EXPECT_GE(status->height(), status->fontMetrics().height());
  shoot("in_call_audio_ringing_largest_text.png");
  // A screen opened at that size.
  nav().pop();
  drainEvents();
  nav().push(ui::createInCallScreen(*container));
  drainEvents();
  EXPECT_EQ(sizes(), scaled(1.3));
  container->set(ui::textScaleProvider, 0.85);
  drainEvents();
  EXPECT_EQ(sizes(), scaled(0.85));
  runTask(b.notifier->hangUp());
  drainEvents();
  EXPECT_EQ(nav().depth(), 1);
}

// This device calls a group: one tile per device that joined, in the order they joined, laid out
// in the column count of their number.
// The start of a call returns normally when the call ended meanwhile (hung up from the banner,
// declined at once), and the chat view then opens the in-call screen of a call that is over.
TEST_F(CallScreensTest, AnInCallScreenOpenedAfterTheCallEndedClosesItself) {
  startApp();
  runTask(b.notifier->startCall("chat-1", "audio", {{"A1", "alice"}}));
  runTask(b.notifier->hangUp());
  ASSERT_EQ(b.phase(), CallPhase::idle);
  nav().push(ui::createInCallScreen(*container));
  drainEvents();
  EXPECT_EQ(nav().depth(), 1);
  EXPECT_NE(top(), "inCallScreen");
}

TEST_F(CallScreensTest, GroupVideoTilesFillTheColumnsRowByRow) {
  startApp();
  std::vector<std::unique_ptr<CallDevice>> others;
  std::vector<CallTarget> targets;
  const QColor colours[] = {QColor(0xF5, 0x7C, 0x00), QColor(0x7B, 0x1F, 0xA2),
                            QColor(0x00, 0x89, 0x7B), QColor(0xC6, 0x28, 0x28),
                            QColor(0x55, 0x8B, 0x2F)};
  for (int i = 0; i < 5; ++i) {
    const std::string user = "user" + std::to_string(i + 1);
    const std::string device = "D" + std::to_string(i + 1);
    others.push_back(std::make_unique<CallDevice>(server, user, device, device + "-"));
    targets.push_back({device, user});
    engine::TextureRegistry::instance().publish(
        device + "-video1",
        testFrame(colours[i], colours[i].darker(180), QString::fromStdString(user)));
  }
  engine::TextureRegistry::instance().publish(
      "B-video1", testFrame(QColor(0x15, 0x65, 0xC0), QColor(0x00, 0x89, 0x7B), "Bob"));
  runTask(b.notifier->startCall("chat-g", "video", targets));
  const std::string id = b.notifier->state().call->id;
  nav().push(ui::createInCallScreen(*container));
  drainEvents();
  ui::InCallScreen* screen = inCall();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->remoteKeys().empty());
  EXPECT_EQ(find<QLabel>("inCall.status")->text(), "Ringing…");

  auto join = [&](size_t n) {
    CallDevice& d = *others[n];
    d.wake(id);
    runTask(d.notifier->accept());
    for (int i = 0; i < 20 && !server->mailbox.empty(); ++i) {
      b.wake(id);
      for (auto& o : others) o->wake(id);
    }
  };
  // Tiles by their key: the row and column of each in the grid.
  auto cells = [&]() {
    std::vector<std::pair<int, int>> out;
    std::vector<int> xs, ys;
    for (const std::string& key : screen->remoteKeys()) {
      const QRect g = screen->remoteRenderer(key)->geometry();
      xs.push_back(g.x());
      ys.push_back(g.y());
    }
    auto rank = [](const std::vector<int>& v, int value) {
      std::vector<int> distinct = v;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      return int(std::find(distinct.begin(), distinct.end(), value) - distinct.begin());
    };
    for (size_t i = 0; i < xs.size(); ++i) out.emplace_back(rank(ys, ys[i]), rank(xs, xs[i]));
    return out;
  };
  using Cells = std::vector<std::pair<int, int>>;
  for (size_t n = 0; n < 3; ++n) join(n);
  QApplication::processEvents();
  ASSERT_EQ(screen->remoteKeys(), (std::vector<std::string>{"user1|D1", "user2|D2", "user3|D3"}));
  EXPECT_EQ(cells(), (Cells{{0, 0}, {0, 1}, {1, 0}}));
  shoot("in_call_group_three.png");
  for (size_t n = 3; n < 5; ++n) join(n);
  QApplication::processEvents();
  ASSERT_EQ(screen->remoteKeys().size(), 5u);
  EXPECT_EQ(cells(), (Cells{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}));
  for (const std::string& key : screen->remoteKeys()) {
    EXPECT_FALSE(screen->remoteRenderer(key)->mirrored());
  }
  shoot("in_call_group_five.png");

  // A device that leaves keeps its tile until the call ends.
  runTask(others[1]->notifier->hangUp());
  for (int i = 0; i < 20 && !server->mailbox.empty(); ++i) b.wake(id);
  EXPECT_EQ(screen->remoteKeys().size(), 5u);
  runTask(b.notifier->hangUp());
  drainEvents();
  EXPECT_EQ(nav().depth(), 1);
  for (auto& o : others) {
    for (int i = 0; i < 5 && !server->mailbox.empty(); ++i) o->wake(id);
    if (o->phase() != CallPhase::idle) runTask(o->notifier->hangUp());
    engine::TextureRegistry::instance().clear(o->device + "-video1");
  }
}

// The caller's name comes from the chat's member list on the server; a caller who is not in it,
// or has no display name there, shows by the caller id.
class IncomingCallerNameTest : public ServerTest {};

TEST_F(IncomingCallerNameTest, NameFromTheChatsMembersElseTheCallerId) {
  const std::string alice = createAccountAndLogin("alice@example.org", "alice-password-1");
  const std::string carol = createAccountAndLogin("carol@example.org", "carol-password-1");
  const std::string bob = createAccountAndLogin("bob@example.org", "bob-password-1");
  server().state().findUser(alice)->displayName = "Alice Liddell";
  auto chats = std::make_shared<ChatService>(m_api);
  const auto withAlice = runTask(chats->createDirectChat(alice));
  const auto withCarol = runTask(chats->createDirectChat(carol));
  ASSERT_TRUE(withAlice.isOk() && withCarol.isOk());

  struct Case {
    const char* what;
    std::string chatId;
    std::string expected;
  };
  const Case cases[] = {
      {"a member with a name", withAlice.ok()->data.id, "Alice Liddell"},
      {"not a member of that chat", withCarol.ok()->data.id, alice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto calls = std::make_shared<FakeCallServer>();
    CallDevice a(calls, alice, "A1", "A-");
    CallDevice b(calls, bob, "B1", "B-");
    ui::ProviderContainer container(
        {ui::storageBackendProvider.overrideWithValue(
             std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>())),
         ui::secureStorageBackendProvider.overrideWithValue(
             std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>())),
         ui::callUiProvider.overrideWithValue(b.notifier),
         ui::chatServiceProvider.overrideWithValue(chats)});
    // The look of the test window: ocean in light.
    runTask(container.notifier(ui::themeSchemeProvider)->setScheme(ui::AppThemeScheme::ocean));
    runTask(container.notifier(ui::themeModeProvider)->setThemeMode(ui::ThemeMode::light));
    runTask(a.notifier->startCall(c.chatId, "audio", {{"B1", bob}}));
    b.wake(a.notifier->state().call->id);
    {
      TestWindow window;
      auto* screen = new ui::IncomingCallScreen(container);
      window.show(new QWidget);
      window.nav().push(screen);
      EXPECT_EQ(screen->findChild<QLabel*>("incomingCall.callerName")->text(),
                QString::fromStdString(alice));
      ASSERT_TRUE(waitUntil([&] { return screen->callerNameLookupDone(); }));
      EXPECT_EQ(screen->findChild<QLabel*>("incomingCall.callerName")->text(),
                QString::fromStdString(c.expected));
      if (&c == &cases[0]) {
        window.applyOwnTheme();
        QApplication::processEvents();
        const QPixmap shot = window.nav().grab();
        QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
        EXPECT_TRUE(shot.save(QString(VARNEL_TEST_ARTIFACTS_DIR) + "/incoming_audio_light.png"));
        // The screen stands on the theme's surface, which in ocean light is not the pages'
        // background.
        const ui::ThemeData theme = ui::lightTheme(ui::AppThemeScheme::ocean);
        ASSERT_NE(theme.colorScheme.surface, theme.pageBackground);
        const QImage image = screen->grab().toImage();
        for (const QPoint corner : {QPoint(2, 2), QPoint(image.width() - 3, image.height() - 3)}) {
          EXPECT_EQ(image.pixelColor(corner), ui::toQColor(theme.colorScheme.surface));
        }
      }
    }
    runTask(a.notifier->hangUp());
    b.wake(a.notifier->state().call ? a.notifier->state().call->id : "");
  }
}

// The banner lies over every page's top centre, where the pages have their titles: what lies
// below must not show through its bar next to the call's state.
TEST(ActiveCallBannerLookTest, TheBarHidesWhatLiesBelowIt) {
  auto calls = std::make_shared<FakeCallServer>();
  CallDevice b(calls, "bob", "B1", "B-");
  ui::ProviderContainer container(
      {ui::storageBackendProvider.overrideWithValue(
           std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>())),
       ui::secureStorageBackendProvider.overrideWithValue(
           std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>())),
       ui::callUiProvider.overrideWithValue(b.notifier)});
  runTask(b.notifier->startCall("chat-1", "audio", {{"A1", "alice"}}));
  ASSERT_EQ(b.phase(), CallPhase::outgoingRinging);
  {
    QWidget page;
    page.setAutoFillBackground(true);
    QPalette palette = page.palette();
    palette.setColor(QPalette::Window, Qt::white);
    page.setPalette(palette);
    page.resize(600, 120);
    auto* banner = new ui::ActiveCallBanner(container, &page);
    banner->setGeometry(0, 0, page.width(), banner->sizeHint().height());
    page.show();
    QApplication::processEvents();
    ASSERT_TRUE(banner->isVisible());
    const QImage shot = page.grab().toImage();
    QWidget* bar = banner->pill();
    // Inside the bar's left margin, away from its rounded corners and its contents.
    const QPoint inside = bar->mapTo(&page, QPoint(4, bar->height() / 2));
    EXPECT_EQ(shot.pixelColor(inside), QColor(0x21, 0x21, 0x21));
  }
  runTask(b.notifier->hangUp());
  drainEvents();
}

TEST(InCallGridTest, ColumnsFollowTheNumberOfStreams) {
  const std::pair<size_t, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 3}, {9, 3}};
  for (const auto& [streams, columns] : cases) {
    EXPECT_EQ(ui::InCallScreen::columnsFor(streams), columns) << streams << " streams";
  }
}

}  // namespace
}  // namespace varnel::test
