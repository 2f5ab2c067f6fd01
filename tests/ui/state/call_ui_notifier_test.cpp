// The call UI state holder over real call sessions (in-process call server, fake WebRTC): what the
// screens see through a call, the stream map, the switches, failing starts, the wake-up hook and
// its provider.
#include "ui/state/call_ui_notifier.h"

#include <gtest/gtest.h>

#include "core/async/timers.h"
#include "server/api_service.h"
#include "calls/call_signaling_client.h"
#include "storage/storage_backend_fakes.h"
#include "server/token_store.h"
#include "support/async_test.h"
#include "support/fake_call_server.h"
#include "support/fake_webrtc.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::drainEvents;
using test::runTask;

// Adds nothing to its base: a stream opened with it delivers something only when a test calls the
// callbacks that the opener was given.
class SilentConnection final : public CallStreamConnection {};

// One device with its holder; every published state is kept.
struct Holder {
  // The options, the notifier and its publisher get lambdas that capture this, so a Holder must
  // stay where it was built; Calls constructs its three in place. The body may already use webrtc
  // and timers, because their default initializers run before it.
  Holder(std::shared_ptr<test::FakeCallServer> server, std::string userIn, std::string deviceIn,
         std::vector<std::string> own)
      : user(std::move(userIn)), device(std::move(deviceIn)) {
    crypto = std::make_shared<test::FakeCallCrypto>(user);
    crypto->ownDevices = std::move(own);
    CallSignalingOptions options;
    options.timers = timers;
    // Keeps the callbacks so that a test can play the server side of the stream. Each opening
    // replaces the previous ones, and stream stays empty until the signalling client opens one.
    options.opener = [this](const CallStreamRequest&, CallStreamEvents events) {
      stream = std::move(events);
      return std::make_unique<SilentConnection>();
    };
    const std::string id = device;
    // The captured id lives in the lambda object, not in the coroutine's frame, so a task made
    // from it must end while that lambda still exists. Capturing a copy instead of this keeps it
    // independent of the Holder.
    auto deviceId = [id]() -> Task<std::string> { co_return id; };
    signaling = std::make_shared<CallSignalingClient>(
        std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>()), deviceId, options);
    notifier = std::make_shared<CallUiNotifier>(std::make_shared<test::FakeCallApi>(server, user),
                                                deviceId, crypto, signaling, webrtc, timers);
    // Stores copies, so later changes of the notifier's state do not alter what was recorded.
    // Anything before this line is not in states.
    notifier->setPublisher([this](const CallUiState& s) { states.push_back(s); });
  }
  // Gives the hint straight to the session and so skips the signalling stream; the drain lets work
  // that the hint set off run before the test looks at the state.
  void wake(const std::string& callId) {
    runTask(notifier->service()->handleHint(callId));
    drainEvents();
  }

  std::string user, device;
  std::shared_ptr<test::FakeCallCrypto> crypto;
  std::shared_ptr<test::FakeWebRtcService> webrtc = std::make_shared<test::FakeWebRtcService>();
  std::shared_ptr<async::FakeTimers> timers = std::make_shared<async::FakeTimers>();
  std::shared_ptr<CallSignalingClient> signaling;
  std::shared_ptr<CallUiNotifier> notifier;
  std::optional<CallStreamEvents> stream;
  std::vector<CallUiState> states;
};

// The order of the members matters: server must be initialized before the holders, which take it
// in their initializers. Alice is the caller, and targets names the devices of the other two.
struct Calls {
  std::shared_ptr<test::FakeCallServer> server = std::make_shared<test::FakeCallServer>();
  Holder a1{server, "alice", "A1", {"A1"}};
  Holder b1{server, "bob", "B1", {"B1"}};
  Holder c1{server, "carol", "C1", {"C1"}};
  std::vector<CallTarget> targets{{"B1", "bob"}, {"C1", "carol"}};

  // Needs a start that succeeds, because the call is dereferenced without a check; the failing
  // starts therefore call startCall themselves.
  std::string ring(const std::string& kind = "video") {
    runTask(a1.notifier->startCall("chat-1", kind, targets));
    return a1.notifier->state().call->id;
  }
  // One device's handling can leave mail for another, hence the rounds over all three until the
  // mailbox is empty. The limit of 20 rounds ends the loop should mail remain, and the
  // expectations after it then fail instead of the test hanging.
  void pump(const std::string& callId) {
    for (int i = 0; i < 20 && !server->mailbox.empty(); ++i) {
      for (Holder* h : {&a1, &b1, &c1}) h->wake(callId);
    }
  }
};

TEST(CallUiNotifierTest, EndWhileMutedAndCameraOffKeepsOnlyTheReason) {
  Calls calls;
  const std::string id = calls.ring();
  calls.a1.notifier->toggleMute();
  calls.a1.notifier->toggleVideo();
  EXPECT_TRUE(calls.a1.notifier->state().muted);
  EXPECT_FALSE(calls.a1.notifier->state().videoEnabled);
  // Drops the states of the ringing and the two switches, so that the count below covers the
  // hang-up alone.
  calls.a1.states.clear();

  runTask(calls.a1.notifier->hangUp());
  const auto& seen = calls.a1.states;
  ASSERT_EQ(seen.size(), 4u);
  // Ended with the call still shown, then the reason, then idle, at once replaced by the fresh
  // idle state.
  EXPECT_EQ(seen[0].phase, CallPhase::ended);
  ASSERT_TRUE(seen[0].call);
  EXPECT_EQ(seen[0].call->id, id);
  EXPECT_EQ(seen[1].lastEndReason, CallEndReason::hangup);
  // A default state plus the reason: comparing whole states also proves that mute is off and the
  // camera switch is back to its default of on.
  CallUiState idle;
  idle.lastEndReason = CallEndReason::hangup;
  EXPECT_EQ(seen[2].phase, CallPhase::idle);
  EXPECT_EQ(seen[3], idle);
  EXPECT_EQ(calls.a1.notifier->state(), idle);
  // The switch has to be reset in the session too, or the next call would start muted behind a
  // screen that shows it unmuted.
  EXPECT_FALSE(calls.a1.notifier->service()->muted());
}

TEST(CallUiNotifierTest, RemoteStreamsOnePerDeviceInArrivalOrder) {
  Calls calls;
  const std::string id = calls.ring();
  calls.b1.wake(id);
  calls.c1.wake(id);
  runTask(calls.b1.notifier->accept());
  // Bob's exchange is completed before Carol accepts. That fixes the arrival order which the
  // entries are checked against.
  calls.pump(id);
  runTask(calls.c1.notifier->accept());
  calls.pump(id);

  const CallUiState& s = calls.a1.notifier->state();
  EXPECT_EQ(s.phase, CallPhase::active);
  // Each device sent audio and video of one stream: two reports, one entry.
  ASSERT_EQ(s.remoteStreams.size(), 2u);
  EXPECT_EQ(s.remoteStreams[0].first, "bob|B1");
  EXPECT_EQ(s.remoteStreams[1].first, "carol|C1");
  // Bob is expected to hold just the caller's stream, although Carol is in the call by now as
  // well.
  EXPECT_EQ(calls.b1.notifier->state().remoteStreams.size(), 1u);
  EXPECT_EQ(calls.b1.notifier->state().remoteStreams[0].first, "alice|A1");
  // The in-call screen reads the capture from the session.
  EXPECT_TRUE(calls.a1.notifier->service()->localStream());

  runTask(calls.a1.notifier->hangUp());
  // Bob and Carol handle the end of the call here; without the pump they would not have been woken
  // for it.
  calls.pump(id);
  EXPECT_TRUE(calls.a1.notifier->state().remoteStreams.empty());
  EXPECT_EQ(calls.b1.notifier->state().phase, CallPhase::idle);
  EXPECT_EQ(calls.c1.notifier->state().lastEndReason, CallEndReason::hangup);
}

TEST(CallUiNotifierTest, ToggleMuteTwiceReadsTheSessionBack) {
  Calls calls;
  calls.a1.notifier->toggleMute();
  EXPECT_TRUE(calls.a1.notifier->state().muted);
  calls.a1.notifier->toggleMute();
  EXPECT_FALSE(calls.a1.notifier->state().muted);
  EXPECT_FALSE(calls.a1.notifier->service()->muted());
  calls.a1.notifier->toggleVideo();
  // Compared with the session and not with a fixed value: the point is that the state repeats what
  // the session says after the switch, with no call running.
  EXPECT_EQ(calls.a1.notifier->state().videoEnabled, calls.a1.notifier->service()->videoEnabled());
}

TEST(CallUiNotifierTest, FailingStarts) {
  {
    Calls calls;
    calls.a1.webrtc->failGetUserMedia = true;
    auto t = calls.a1.notifier->startCall("chat-1", "audio", calls.targets);
    EXPECT_EQ(test::errorText<service::WebRtcError>(t), "fake: capture refused");
    std::vector<CallPhase> phases;
    // Collapses neighbouring states of equal phase, since several can be published within one
    // phase: ringing, ringing, ended, idle, idle would become ringing, ended, idle.
    for (const auto& s : calls.a1.states) {
      if (phases.empty() || phases.back() != s.phase) phases.push_back(s.phase);
    }
    EXPECT_EQ(phases, (std::vector<CallPhase>{CallPhase::outgoingRinging, CallPhase::ended,
                                              CallPhase::idle}));
    EXPECT_EQ(calls.a1.notifier->state().lastEndReason, CallEndReason::failed);
  }
  {
    Calls calls;
    // Here the server refuses the call itself, so no phase is ever entered: nothing is published
    // and not even an end reason is left, unlike after the refused capture above.
    calls.server->createError = ApiError{"nope", 403, std::nullopt};
    auto t = calls.a1.notifier->startCall("chat-1", "audio", calls.targets);
    EXPECT_EQ(test::errorText<StateError>(t), "Anruf konnte nicht angelegt werden: nope");
    EXPECT_TRUE(calls.a1.states.empty());
    EXPECT_EQ(calls.a1.notifier->state(), CallUiState{});
  }
}

TEST(CallUiNotifierTest, CopyWithKeepsWhatIsNotGiven) {
  CallUiState s;
  Call call;
  call.id = "c";
  s = s.copyWith({.call = call, .lastEndReason = CallEndReason::declined, .muted = true});
  // Only the phase is given; the other fields of the argument are empty, which copyWith reads as
  // "keep".
  s = s.copyWith({.phase = CallPhase::active});
  EXPECT_EQ(s.call->id, "c");
  EXPECT_EQ(s.lastEndReason, CallEndReason::declined);
  EXPECT_TRUE(s.muted);
  EXPECT_TRUE(s.videoEnabled);
  EXPECT_EQ(s.phase, CallPhase::active);
  // None keeps the old value: copyWith cannot clear the call.
  s = s.copyWith({.call = std::nullopt});
  EXPECT_TRUE(s.call);
}

TEST(CallUiNotifierTest, WakeUpsOfTheStreamReachTheSession) {
  Calls calls;
  const std::string id = calls.ring();
  calls.b1.signaling->start();
  drainEvents();
  ASSERT_TRUE(calls.b1.stream);
  // The status comes before the data, as on a real response; the blank line at the end of the data
  // closes the event.
  calls.b1.stream->onStatus(200);
  calls.b1.stream->onData("data: {\"call_id\":\"" + id + "\"}\n\n");
  // Handling the wake-up takes several turns of the event loop. After 50 tries the loop gives up
  // and the expectation below reports the phase.
  for (int i = 0; i < 50 && calls.b1.notifier->state().phase != CallPhase::incomingRinging; ++i) {
    drainEvents();
  }
  EXPECT_EQ(calls.b1.notifier->state().phase, CallPhase::incomingRinging);
  EXPECT_EQ(calls.b1.notifier->state().call->id, id);

  // Locked: wake-ups are ignored, the ringing stops here, the stream is closed.
  runTask(calls.b1.notifier->suspendSignalling());
  EXPECT_FALSE(calls.b1.signaling->isRunning());
  EXPECT_EQ(calls.b1.notifier->state().phase, CallPhase::idle);
  calls.b1.notifier->resumeSignalling();
  EXPECT_TRUE(calls.b1.signaling->isRunning());
  calls.b1.signaling->stop();
  drainEvents();
}

TEST(CallUiNotifierTest, ProvidersWithoutAPlatformWebRtc) {
  CallSignalingOptions options;
  options.timers = std::make_shared<async::FakeTimers>();
  // Needs no callbacks: this test looks at whether signalling runs, not at what arrives.
  options.opener = [](const CallStreamRequest&, CallStreamEvents) {
    return std::make_unique<SilentConnection>();
  };
  auto signaling = std::make_shared<CallSignalingClient>(
      std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>()),
      []() -> Task<std::string> { co_return "D1"; }, options);
  std::vector<Override> overrides = {
      storageBackendProvider.overrideWithValue(std::make_shared<test::MemoryBox>()),
      secureStorageBackendProvider.overrideWithValue(std::make_shared<test::MemoryBox>()),
      callSignalingClientProvider.overrideWithValue(signaling)};
  ProviderContainer c(std::move(overrides));
  auto webrtc = c.read(webRtcServiceProvider);
  // The call stands outside the try block, so the error has to come out of the task when it is
  // run, not out of the call.
  auto capture = webrtc->getUserMedia({{"audio", true}, {"video", false}});
  try {
    runTask(capture);
    FAIL() << "no error";
  } catch (const service::WebRtcError& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
  EXPECT_EQ(c.read(callUiProvider), CallUiState{});
  auto holder = c.notifier(callUiProvider);
  EXPECT_EQ(holder->service()->phase(), CallPhase::idle);
  EXPECT_EQ(c.notifier(callUiProvider), holder);

  // Signalling follows the account and the lock, whatever path the shell takes.
  EXPECT_TRUE(holder->service()->suspended());
  // From here the test changes just the account and the lock and never starts or stops signalling
  // itself. It must run while signed in and unlocked, and stop on either a lock or a sign-out.
  AuthState signedIn;
  signedIn.status = AuthStatus::authenticated;
  c.notifier(authProvider)->setStateForTest(signedIn);
  EXPECT_FALSE(holder->service()->suspended());
  EXPECT_TRUE(signaling->isRunning());
  c.set(vaultLockedProvider, true);
  EXPECT_TRUE(holder->service()->suspended());
  EXPECT_FALSE(signaling->isRunning());
  c.set(vaultLockedProvider, false);
  EXPECT_TRUE(signaling->isRunning());
  c.notifier(authProvider)->setStateForTest(AuthState{});
  EXPECT_FALSE(signaling->isRunning());
  drainEvents();
}

}  // namespace
}  // namespace varnel::ui
