// A video call between two app processes under an X server of the test's own, each with its own
// HOME, media from the WebRTC service's test sources and every connection relayed through a
// local coturn: sign-in, a direct chat that both sides verify, the call placed from the chat
// view, the incoming screen, accept, remote video on both in-call screens with the own camera
// mirrored in the preview, the banner once the screen is left, and the hang-up that takes both
// sides back to idle.
#include <QImage>
#include <QStandardPaths>
#include <cmath>
#include <set>

#include "e2e/support/e2e_fixture.h"
#include "host/support/turn_server.h"

namespace varnel::e2e {
namespace {

// Generous bounds: media and relay set-up under Xvfb on a busy machine.
constexpr int kChatListMs = 60000;
constexpr int kTrustMs = 60000;
constexpr int kCallMs = 90000;

// What a picture of a video tile holds: a flat or black picture means no video came through.
struct PictureStats {
  double meanLuma = 0;
  double lumaSpread = 0;  // standard deviation
  size_t colours = 0;     // distinct colours at 4 bits a channel
};

PictureStats statsOf(const QImage& picture) {
  PictureStats s;
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  if (image.isNull()) return s;
  std::set<int> colours;
  double sum = 0, squares = 0;
  size_t n = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb px = line[x];
      const double luma = 0.299 * qRed(px) + 0.587 * qGreen(px) + 0.114 * qBlue(px);
      sum += luma;
      squares += luma * luma;
      ++n;
      colours.insert((qRed(px) >> 4) << 8 | (qGreen(px) >> 4) << 4 | qBlue(px) >> 4);
    }
  }
  if (n == 0) return s;
  s.meanLuma = sum / n;
  s.lumaSpread = std::sqrt(std::max(0.0, squares / n - s.meanLuma * s.meanLuma));
  s.colours = colours.size();
  return s;
}

bool showsVideo(const PictureStats& s) {
  return s.meanLuma > 20 && s.lumaSpread > 20 && s.colours >= 6;
}

// The test source's colour bars fall in brightness from left to right (white, yellow, cyan, green,
// magenta, red, blue), so the mean luma of the upper rows' left half against their right half
// tells which way round a picture is. The lower rows hold other patterns and are left out.
struct Halves {
  double left = 0;
  double right = 0;
};

Halves upperHalves(const QImage& picture) {
  Halves h;
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  const int rows = image.height() * 3 / 5;
  const int half = image.width() / 2;
  if (rows <= 0 || half <= 0) return h;
  double sums[2] = {0, 0};
  for (int y = 0; y < rows; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < 2 * half; ++x) {
      const QRgb px = line[x];
      sums[x < half ? 0 : 1] += 0.299 * qRed(px) + 0.587 * qGreen(px) + 0.114 * qBlue(px);
    }
  }
  h.left = sums[0] / (double(rows) * half);
  h.right = sums[1] / (double(rows) * half);
  return h;
}

// Clearly brighter on one side: the bars' halves differ by far more than coding noise does.
constexpr double kSideMargin = 25;

std::string describe(const PictureStats& s) {
  return "mean luma " + std::to_string(s.meanLuma) + ", spread " + std::to_string(s.lumaSpread) +
         ", " + std::to_string(s.colours) + " colours";
}

// Sets an environment variable for the app processes this test starts (they inherit the test's
// environment) and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : m_name(name) {
    m_had = qEnvironmentVariableIsSet(name);
    m_old = qgetenv(name);
    qputenv(name, value);
  }
  ~ScopedEnv() {
    if (m_had) {
      qputenv(m_name, m_old);
    } else {
      qunsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  bool m_had = false;
  QByteArray m_old;
};

class CallProcessTest : public TwoProcessTest {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("turnserver").isEmpty()) {
      GTEST_SKIP() << "turnserver is not installed (package coturn)";
    }
    TwoProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(m_turn.start()) << m_turn.error();
    testserver::TurnSettings& turn = server().state().turn;
    turn.secret = m_turn.secret();
    turn.urls.clear();
    const nlohmann::ordered_json relay = m_turn.iceServer();
    for (const auto& url : relay["urls"]) turn.urls.push_back(url.get<std::string>());
    ASSERT_FALSE(turn.urls.empty());
    // Test pictures and tones instead of a camera and a microphone; loopback candidates only.
    m_env.push_back(std::make_unique<ScopedEnv>("VARNEL_WEBRTC_TEST_MEDIA", "1"));
    m_env.push_back(std::make_unique<ScopedEnv>("VARNEL_WEBRTC_LOCAL_ADDRESSES", "127.0.0.1"));
  }

  void TearDown() override {
    // Each process's whole output, for a look at the call's way through signalling and media.
    for (auto& [name, app] : m_apps) {
      if (!app) continue;
      QFile out(artifactPath(QString::fromStdString("call_" + name + ".log")));
      if (out.open(QIODevice::WriteOnly)) out.write(QByteArray::fromStdString(app->log()));
    }
    TwoProcessTest::TearDown();
    m_turn.stop();
    m_env.clear();
  }

  // Both accounts exist with display names, so that screens show names rather than ids.
  void createAccounts() {
    server().state().createUser("alice@example.org", kPassword).displayName = "Alice";
    server().state().createUser("bob@example.org", kPassword).displayName = "Bob";
  }

  // On the home screen: the new-chat screen, the peer found by a search, the chat created; the
  // chat view opens.
  ::testing::AssertionResult startDirectChat(DrivenApp& app, const std::string& search,
                                             const std::string& peerName) {
    auto failed = [&](const char* step) {
      return ::testing::AssertionFailure() << step << ": " << app.describe();
    };
    if (!app.click(byName("chatList.newChat"))) return failed("new chat");
    if (!app.waitFor(byName("newChatScreen"))) return failed("no new-chat screen");
    if (!app.type(byName("newChat.search"), search)) return failed("search");
    if (!app.waitFor(byName("newChat.results"), kChatListMs)) return failed("no results");
    if (!app.clickItem(byName("newChat.results"), peerName)) return failed("result");
    if (!app.waitFor(byName("newChat.create"))) return failed("no create button");
    if (!app.click(byName("newChat.create"))) return failed("create");
    if (!app.waitFor(byName("chatDetailScreen"), kChatListMs)) return failed("no chat view");
    return ::testing::AssertionSuccess();
  }

  // In an open direct chat: the trust gate, the safety-number screen, the peer's device marked
  // verified, back to the chat, whose gate lifts.
  ::testing::AssertionResult verifyPeer(DrivenApp& app, const QString& shotPrefix) {
    auto failed = [&](const char* step) {
      return ::testing::AssertionFailure() << step << ": " << app.describe();
    };
    if (!app.waitFor(byName("trustGate.compare"), kTrustMs)) return failed("no trust gate");
    app.grab(shotPrefix + "_trust_gate.png");
    if (!app.click(byName("trustGate.compare"))) return failed("compare");
    if (!app.waitFor(byName("safetyNumber.markVerified"), kTrustMs)) return failed("no toggle");
    if (!app.click(byName("safetyNumber.markVerified"))) return failed("mark verified");
    // The screen redraws the device once the trust store holds the verification.
    if (!app.waitFor(json{{"name", "safetyNumber.verifiedSubtitle"},
                          {"text", "You have compared this number."}},
                     kTrustMs)) {
      return failed("not verified");
    }
    app.grab(shotPrefix + "_safety_number_verified.png");
    if (!app.click(byName("safetyNumber.back"))) return failed("back");
    if (!app.waitFor(byName("chatView.inputBar"), kTrustMs)) return failed("the gate stays");
    if (!app.waitGone(byName("chatView.directGate"), kTrustMs)) return failed("gate shown");
    return ::testing::AssertionSuccess();
  }

  // The remote video tile of an in-call screen as a picture, once it shows moving video.
  ::testing::AssertionResult remoteVideoShows(DrivenApp& app, const QString& file) {
    const QString path = artifactPath(file);
    PictureStats last;
    std::string error;
    const bool shown = spinUntil(
        [&] {
          const json answer = app.call({{"cmd", "grab"},
                                        {"select", {{"namePrefix", "inCall.remote."}}},
                                        {"path", path.toStdString()}});
          if (!answer.value("ok", false)) {
            error = answer.dump();
            return false;
          }
          last = statsOf(QImage(path));
          return showsVideo(last);
        },
        kCallMs);
    if (!shown) {
      return ::testing::AssertionFailure()
             << "no video in the remote tile (" << describe(last) << ") " << error << "\n"
             << app.describe();
    }
    return ::testing::AssertionSuccess() << describe(last);
  }

  // The own camera in the in-call screen's preview: the test source's video, mirrored like a
  // looking glass (the bars come brighter on the right).
  ::testing::AssertionResult localPreviewShowsMirroredVideo(DrivenApp& app, const QString& file) {
    const QString path = artifactPath(file);
    PictureStats last;
    Halves halves;
    std::string error;
    const bool shown = spinUntil(
        [&] {
          const json answer = app.call({{"cmd", "grab"},
                                        {"select", byName("inCall.localPreview")},
                                        {"path", path.toStdString()}});
          if (!answer.value("ok", false)) {
            error = answer.dump();
            return false;
          }
          const QImage picture(path);
          last = statsOf(picture);
          halves = upperHalves(picture);
          return showsVideo(last) && halves.right > halves.left + kSideMargin;
        },
        kCallMs);
    const std::string sides =
        "left " + std::to_string(halves.left) + ", right " + std::to_string(halves.right);
    if (!shown) {
      return ::testing::AssertionFailure()
             << "no mirrored video in the local preview (" << describe(last) << "; " << sides
             << ") " << error << "\n"
             << app.describe();
    }
    return ::testing::AssertionSuccess() << describe(last) << "; " << sides;
  }

  // The remote tile's picture as it came, not mirrored: the bars come brighter on the left.
  ::testing::AssertionResult remoteTileUnmirrored(const QString& file) {
    const Halves halves = upperHalves(QImage(artifactPath(file)));
    if (halves.left > halves.right + kSideMargin) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the remote tile is the wrong way round (left "
                                         << halves.left << ", right " << halves.right << ")";
  }

  std::string bannerText(DrivenApp& app) { return app.text(byName("callBanner.text")); }

  test::TurnServer m_turn;
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

TEST_F(CallProcessTest, VideoCallFromTheChatViewThroughTheRelayToHangUp) {
  createAccounts();
  DrivenApp& alice = launch("alice", 0);
  DrivenApp& bob = launch("bob", 1);
  ASSERT_TRUE(enterThroughLogin(alice, "alice@example.org", false));
  ASSERT_TRUE(enterThroughLogin(bob, "bob@example.org", false));

  // Alice opens a direct chat with Bob. Until the safety number is compared the call buttons
  // find no verified device to call.
  ASSERT_TRUE(startDirectChat(alice, "bob", "Bob"));
  ASSERT_TRUE(alice.waitFor(byName("trustGate.compare"), kTrustMs)) << alice.describe();
  ASSERT_TRUE(alice.click(byName("chatView.videoCall"))) << alice.describe();
  EXPECT_TRUE(
      alice.waitFor(json{{"name", "snackBar"}, {"text", "Couldn't start the call"}}, kCallMs))
      << alice.describe();
  EXPECT_TRUE(alice.find(byName("inCallScreen")).empty());
  ASSERT_TRUE(verifyPeer(alice, "call_alice"));

  // Bob finds the chat in his list and verifies Alice.
  ASSERT_TRUE(bob.waitFor(json{{"namePrefix", "chatList.tile."}}, kChatListMs)) << bob.describe();
  ASSERT_TRUE(bob.click(json{{"namePrefix", "chatList.tile."}})) << bob.describe();
  ASSERT_TRUE(bob.waitFor(byName("chatDetailScreen"))) << bob.describe();
  ASSERT_TRUE(verifyPeer(bob, "call_bob"));
  shootScreen(alice, "call_01_both_verified.png");

  // Alice calls Bob (video) from the chat view.
  ASSERT_TRUE(alice.click(byName("chatView.videoCall"))) << alice.describe();
  ASSERT_TRUE(alice.waitFor(byName("inCallScreen"), kCallMs)) << alice.describe();

  // Bob's device rings: the incoming screen names the caller and the kind.
  ASSERT_TRUE(bob.waitFor(byName("incomingCallScreen"), kCallMs)) << bob.describe();
  EXPECT_TRUE(bob.waitFor(json{{"name", "incomingCall.callerName"}, {"text", "Alice"}}, kCallMs))
      << bob.describe();
  EXPECT_EQ(bob.text(byName("incomingCall.kind")), "Incoming video call");
  EXPECT_TRUE(bob.find(byName("callBanner.pill")).empty()) << "no banner while ringing";
  // Alice's screen names whom she calls, and says once that it rings: in the banner.
  EXPECT_TRUE(alice.waitFor(json{{"name", "inCall.peerName"}, {"text", "Bob"}}, kCallMs))
      << alice.describe();
  EXPECT_TRUE(alice.find(byName("inCall.status")).empty());
  EXPECT_EQ(bannerText(alice), "Ringing…");
  ASSERT_TRUE(bob.grab("call_02_bob_incoming.png")) << bob.describe();
  ASSERT_TRUE(alice.grab("call_02_alice_ringing.png")) << alice.describe();

  // Bob accepts; both in-call screens reach the active phase and show the other's test video.
  ASSERT_TRUE(bob.click(byName("incomingCall.accept"))) << bob.describe();
  ASSERT_TRUE(bob.waitFor(byName("inCallScreen"), kCallMs)) << bob.describe();
  EXPECT_TRUE(bob.waitGone(byName("incomingCallScreen"), kCallMs)) << bob.describe();
  for (DrivenApp* app : {&alice, &bob}) {
    ASSERT_TRUE(app->waitFor(json{{"name", "callBanner.text"}, {"text", "Connected"}}, kCallMs))
        << app->describe();
    EXPECT_TRUE(app->waitGone(byName("inCall.status"), kCallMs)) << app->describe();
    EXPECT_TRUE(app->waitFor(json{{"namePrefix", "inCall.remote."}}, kCallMs)) << app->describe();
    EXPECT_TRUE(app->read(byName("inCall.localPreview")).has_value()) << app->describe();
  }
  EXPECT_TRUE(remoteVideoShows(alice, "call_03_alice_remote_tile.png"));
  EXPECT_TRUE(remoteVideoShows(bob, "call_03_bob_remote_tile.png"));
  EXPECT_TRUE(remoteTileUnmirrored("call_03_alice_remote_tile.png"));
  EXPECT_TRUE(remoteTileUnmirrored("call_03_bob_remote_tile.png"));
  // Each side also sees its own camera in the preview, mirrored.
  EXPECT_TRUE(localPreviewShowsMirroredVideo(alice, "call_03_alice_local_preview.png"));
  EXPECT_TRUE(localPreviewShowsMirroredVideo(bob, "call_03_bob_local_preview.png"));
  ASSERT_TRUE(alice.grab("call_03_alice_in_call.png")) << alice.describe();
  ASSERT_TRUE(bob.grab("call_03_bob_in_call.png")) << bob.describe();
  shootScreen(alice, "call_03_both_in_call.png");

  // Alice leaves the in-call screen: the chat view is back, with the banner over it.
  ASSERT_TRUE(alice.key(byName("inCallScreen"), "Back")) << alice.describe();
  ASSERT_TRUE(alice.waitGone(byName("inCallScreen"))) << alice.describe();
  EXPECT_TRUE(alice.waitFor(byName("chatDetailScreen"))) << alice.describe();
  EXPECT_TRUE(alice.waitFor(byName("callBanner.pill"))) << alice.describe();
  EXPECT_EQ(bannerText(alice), "Connected");
  ASSERT_TRUE(alice.grab("call_04_alice_banner_over_chat.png")) << alice.describe();

  // A tap on the banner opens the in-call screen again, still with Bob's video.
  ASSERT_TRUE(alice.click(byName("callBanner.pill"))) << alice.describe();
  ASSERT_TRUE(alice.waitFor(byName("inCallScreen"))) << alice.describe();
  EXPECT_TRUE(remoteVideoShows(alice, "call_05_alice_remote_tile_again.png"));
  ASSERT_TRUE(alice.grab("call_05_alice_in_call_again.png")) << alice.describe();

  // Bob leaves his in-call screen too; his banner shows over the chat.
  ASSERT_TRUE(bob.key(byName("inCallScreen"), "Back")) << bob.describe();
  ASSERT_TRUE(bob.waitGone(byName("inCallScreen"))) << bob.describe();
  EXPECT_TRUE(bob.waitFor(byName("callBanner.pill"))) << bob.describe();
  ASSERT_TRUE(bob.grab("call_06_bob_banner.png")) << bob.describe();

  // Alice hangs up: both sides are idle again, no call screen and no banner anywhere.
  ASSERT_TRUE(alice.click(byName("inCall.hangUp"))) << alice.describe();
  for (DrivenApp* app : {&alice, &bob}) {
    EXPECT_TRUE(app->waitGone(byName("inCallScreen"), kCallMs)) << app->describe();
    EXPECT_TRUE(app->waitGone(byName("callBanner.pill"), kCallMs)) << app->describe();
    EXPECT_TRUE(app->find(byName("incomingCallScreen")).empty()) << app->describe();
    EXPECT_TRUE(app->waitFor(byName("chatDetailScreen"))) << app->describe();
  }
  // The media went through the relay on both sides: every candidate pair in use is relay/relay.
  for (DrivenApp* app : {&alice, &bob}) {
    const std::string log = app->log();
    const std::string marker = ": Kandidatenpaar ";
    size_t pairs = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      ++pairs;
      const size_t end = log.find_first_of("\r\n\x1b", at);
      EXPECT_EQ(log.substr(at + marker.size(), end - at - marker.size()), "relay/relay");
    }
    EXPECT_GE(pairs, 1u) << "no candidate pair logged";
  }
  ASSERT_TRUE(alice.grab("call_07_alice_after_hang_up.png")) << alice.describe();
  ASSERT_TRUE(bob.grab("call_07_bob_after_hang_up.png")) << bob.describe();
  shootScreen(alice, "call_07_both_idle.png");
}


// The peer leaves the call when the other side signs out or locks in the middle of it, within
// a few seconds; a call placed two seconds after the callee signed in again rings there, and so
// does one placed while the callee's app is locked, once it is unlocked.
TEST_F(CallProcessTest, LogoutAndLockEndTheCallForThePeerAndACallRightAfterSignInRings) {
  createAccounts();
  // An unlock step, so that the security settings offer the immediate lock.
  OrderedJson policy = testserver::SecurityPolicyStore::defaultPolicy();
  policy["require_biometric_unlock"] = true;
  server().state().securityPolicy.setPolicy(policy);
  DrivenApp& alice = launch("alice", 0);
  DrivenApp& bob = launch("bob", 1);
  ASSERT_TRUE(enterThroughLogin(alice, "alice@example.org", false));
  ASSERT_TRUE(enterThroughLogin(bob, "bob@example.org", false));
  ASSERT_TRUE(startDirectChat(alice, "bob", "Bob"));
  ASSERT_TRUE(verifyPeer(alice, "leave_alice"));
  ASSERT_TRUE(bob.waitFor(json{{"namePrefix", "chatList.tile."}}, kChatListMs)) << bob.describe();
  ASSERT_TRUE(bob.click(json{{"namePrefix", "chatList.tile."}})) << bob.describe();
  ASSERT_TRUE(bob.waitFor(byName("chatDetailScreen"))) << bob.describe();
  ASSERT_TRUE(verifyPeer(bob, "leave_bob"));

  // Alice calls, Bob takes the call, both are connected; then Bob goes back to his home screen.
  auto connectedCall = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(alice.click(byName("chatView.audioCall"))) << alice.describe();
    ASSERT_TRUE(bob.waitFor(byName("incomingCallScreen"), kCallMs)) << bob.describe();
    ASSERT_TRUE(bob.click(byName("incomingCall.accept"))) << bob.describe();
    for (DrivenApp* app : {&alice, &bob}) {
      ASSERT_TRUE(app->waitFor(json{{"name", "callBanner.text"}, {"text", "Connected"}}, kCallMs))
          << app->describe();
    }
    ASSERT_TRUE(bob.key(byName("inCallScreen"), "Back")) << bob.describe();
    ASSERT_TRUE(bob.waitGone(byName("inCallScreen"))) << bob.describe();
    if (!bob.find(byName("chatDetailScreen")).empty()) {
      ASSERT_TRUE(bob.click(byName("chatView.back"))) << bob.describe();
      ASSERT_TRUE(bob.waitGone(byName("chatDetailScreen"))) << bob.describe();
    }
    ASSERT_TRUE(bob.waitFor(byName("callBanner.pill"))) << bob.describe();
  };
  // Alice's side has left the call: no call screen, no banner, back in the chat.
  constexpr int kPeerLeavesMs = 10000;
  auto aliceLeft = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(alice.waitGone(byName("inCallScreen"), kPeerLeavesMs)) << alice.describe();
    EXPECT_TRUE(alice.waitGone(byName("callBanner.pill"), kPeerLeavesMs)) << alice.describe();
    EXPECT_TRUE(alice.waitFor(byName("chatDetailScreen"))) << alice.describe();
  };

  ASSERT_NO_FATAL_FAILURE(connectedCall("first call"));
  ASSERT_TRUE(bob.click(byName("homeScreen.logout"))) << bob.describe();
  ASSERT_TRUE(bob.waitFor(byName("loginScreen.server"), kCallMs)) << bob.describe();
  aliceLeft("after Bob's logout");
  ASSERT_TRUE(alice.grab("leave_01_alice_after_peer_logout.png")) << alice.describe();
  ASSERT_TRUE(bob.grab("leave_01_bob_logged_out.png")) << bob.describe();

  // Bob signs in again; two seconds later Alice calls, and Bob's device rings.
  ASSERT_TRUE(enterThroughLogin(bob, "bob@example.org", false));
  spinUntil([] { return false; }, 2000);
  ASSERT_NO_FATAL_FAILURE(connectedCall("call right after the sign-in"));

  // Bob locks from the security settings in the middle of the call.
  for (const char* step : {"homeScreen.settings", "settingsScreen.entry.security",
                           "localSecurityCard.lockNow"}) {
    ASSERT_TRUE(bob.waitFor(byName(step), kCallMs)) << step << ": " << bob.describe();
    ASSERT_TRUE(bob.click(byName(step))) << step << ": " << bob.describe();
  }
  ASSERT_TRUE(bob.waitFor(byName("vaultUnlockScreen"), kCallMs)) << bob.describe();
  aliceLeft("after Bob's lock");
  ASSERT_TRUE(alice.grab("leave_02_alice_after_peer_lock.png")) << alice.describe();
  ASSERT_TRUE(bob.grab("leave_02_bob_locked.png")) << bob.describe();
  shootScreen(alice, "leave_02_both_after_lock.png");

  // Alice calls while Bob's app is locked; it rings on her side only. Bob unlocks a few seconds
  // later, well within the ring time, and his device rings at once.
  ASSERT_TRUE(alice.click(byName("chatView.audioCall"))) << alice.describe();
  ASSERT_TRUE(alice.waitFor(byName("callBanner.text"), kCallMs)) << alice.describe();
  EXPECT_EQ(bannerText(alice), "Ringing…");
  spinUntil([] { return false; }, 5000);
  EXPECT_TRUE(bob.find(byName("incomingCallScreen")).empty()) << bob.describe();
  ASSERT_TRUE(alice.grab("leave_03_alice_ringing_locked_peer.png")) << alice.describe();
  ASSERT_TRUE(bob.click(byName("vaultUnlockScreen.keychainUnlock"))) << bob.describe();
  constexpr int kWithinRingTimeMs = 30000;
  ASSERT_TRUE(bob.waitFor(byName("incomingCallScreen"), kWithinRingTimeMs)) << bob.describe();
  EXPECT_TRUE(bob.waitFor(json{{"name", "incomingCall.callerName"}, {"text", "Alice"}}, kCallMs))
      << bob.describe();
  ASSERT_TRUE(bob.grab("leave_03_bob_rings_after_unlock.png")) << bob.describe();
  ASSERT_TRUE(bob.click(byName("incomingCall.accept"))) << bob.describe();
  for (DrivenApp* app : {&alice, &bob}) {
    ASSERT_TRUE(app->waitFor(json{{"name", "callBanner.text"}, {"text", "Connected"}}, kCallMs))
        << app->describe();
  }
  shootScreen(alice, "leave_04_both_connected_after_unlock.png");
  ASSERT_TRUE(alice.click(byName("inCall.hangUp"))) << alice.describe();
  EXPECT_TRUE(bob.waitGone(byName("inCallScreen"), kCallMs)) << bob.describe();
}

}  // namespace
}  // namespace varnel::e2e
