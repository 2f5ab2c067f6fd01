// Calls between full device stacks through the test server: every device has its own boxes,
// tokens, encryption service, call API, wake-up stream and call session; only the media are the
// in-process fake. Alice (A1) calls Bob (B1, B2); Carol (C1) calls Bob while he is busy.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log_service.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/e2ee_server_test.h"
#include "calls/call_api_service.h"
#include "calls/call_session_service.h"
#include "calls/call_signaling_client.h"
#include "server/chat_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/fake_webrtc.h"

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::runTask;

namespace {

// One device's call stack over its installation.
struct CallDevice {
  explicit CallDevice(E2eeClient& c, const ApiServiceOptions& options) : client(c) {
    E2eeClient* device = &client;
    auto deviceId = [device]() -> Task<std::string> { co_return device->deviceId(); };
    CallSignalingOptions signalingOptions;
    signalingOptions.trustAnchors = options.trustAnchors;
    signaling = std::make_shared<CallSignalingClient>(client.api(), deviceId, signalingOptions);
    CallSessionService::Callbacks callbacks;
    callbacks.onPhase = [this](CallPhase p) { phases.push_back(p); };
    callbacks.onEnd = [this](CallEndReason r) { ends.push_back(r); };
    callbacks.onRemoteStream = [this](const std::string& u, const std::string& d,
                                      std::shared_ptr<service::MediaStream>) {
      remote.push_back(u + "|" + d);
    };
    session =
        CallSessionService::create(client.e2eePtr(), std::make_shared<CallApiService>(client.api()),
                                   signaling, deviceId, webrtc, std::move(callbacks));
    std::weak_ptr<CallSessionService> weak = session;
    signaling->setOnWake([weak](const std::string& callId) {
      if (auto s = weak.lock()) (void)s->handleHint(callId);
    });
    signaling->start();
  }
  ~CallDevice() { signaling->stop(); }

  CallPhase phase() const { return session->phase(); }

  E2eeClient& client;
  std::shared_ptr<test::FakeWebRtcService> webrtc = std::make_shared<test::FakeWebRtcService>();
  std::shared_ptr<CallSignalingClient> signaling;
  std::shared_ptr<CallSessionService> session;
  std::vector<CallPhase> phases;
  std::vector<CallEndReason> ends;
  std::vector<std::string> remote;
};

class CallSessionFlowTest : public varnel::test::E2eeServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    m_server->state().createUser("alice@example.org", kPassword);
    m_server->state().createUser("bob@example.org", kPassword);
    m_server->state().createUser("carol@example.org", kPassword);
    // Calls go through a relay only; the fake media never contacts it.
    m_server->state().turn.secret = "s";
    m_server->state().turn.urls = {"turn:127.0.0.1:3478"};
    a1 = makeClient("a1", "alice@example.org");
    b1 = makeClient("b1", "bob@example.org");
    b2 = makeClient("b2", "bob@example.org");
    c1 = makeClient("c1", "carol@example.org");
    // Everybody has compared safety numbers with everybody (Bob's devices with each other too).
    for (E2eeClient* who : {a1.get(), b1.get(), b2.get(), c1.get()}) {
      for (E2eeClient* peer : {a1.get(), b1.get(), b2.get(), c1.get()}) {
        if (who != peer) who->pin(*peer);
      }
    }
    m_aliceBob = chatWith(*a1, b1->userId());
    m_carolBob = chatWith(*c1, b1->userId());
    const ApiServiceOptions options = trustingOptions();
    ca1 = std::make_unique<CallDevice>(*a1, options);
    cb1 = std::make_unique<CallDevice>(*b1, options);
    cb2 = std::make_unique<CallDevice>(*b2, options);
    cc1 = std::make_unique<CallDevice>(*c1, options);
    // A call that starts before a device's stream is open would ring it only at the next event.
    ASSERT_TRUE(eventually([&] {
      for (CallDevice* d : {ca1.get(), cb1.get(), cb2.get(), cc1.get()}) {
        if (!d->signaling->isStreaming()) return false;
      }
      return true;
    }));
  }

  void TearDown() override {
    // Every call ends and its last signals and requests settle while the server still runs, so
    // no session is left waiting on a connection when the process goes.
    std::vector<CallDevice*> devices = {ca1.get(), cb1.get(), cb2.get(), cc1.get()};
    for (CallDevice* d : devices) {
      if (d && d->phase() != CallPhase::idle) runTask(d->session->hangUp());
    }
    EXPECT_TRUE(eventually([&] {
      for (CallDevice* d : devices) {
        if (d && d->phase() != CallPhase::idle) return false;
      }
      return true;
    }));
    for (CallDevice* d : devices) {
      if (d) d->signaling->stop();
    }
    varnel::test::drainEvents(50);
    ca1.reset();
    cb1.reset();
    cb2.reset();
    cc1.reset();
    a1.reset();
    b1.reset();
    b2.reset();
    c1.reset();
    ServerTest::TearDown();
  }

  std::string chatWith(E2eeClient& who, const std::string& otherUserId) {
    const auto chat = runTask(ChatService(who.api()).createDirectChat(otherUserId));
    if (!chat.isOk()) throw std::runtime_error(chat.error()->message);
    return chat.ok()->data.id;
  }

  // What the chat view does before placing a call: a session with every device of the member.
  std::vector<CallTarget> targetsOf(E2eeClient& caller, const E2eeClient& member) {
    std::vector<CallTarget> targets;
    for (const std::string& device :
         runTask(caller.e2ee().ensureSessionsForAllDevices(member.userId()))) {
      targets.push_back({device, member.userId()});
    }
    return targets;
  }

  // Spins the event loop (wake-up streams, REST, fake media) until the condition holds.
  static bool eventually(const std::function<bool()>& condition, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
  }

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<E2eeClient> a1, b1, b2, c1;
  std::unique_ptr<CallDevice> ca1, cb1, cb2, cc1;
  std::string m_aliceBob, m_carolBob;
};

TEST_F(CallSessionFlowTest, InviteRingAcceptConnectHangUp) {
  runTask(ca1->session->startCall(m_aliceBob, "video", targetsOf(*a1, *b1)));
  ASSERT_EQ(ca1->phase(), CallPhase::outgoingRinging);
  const std::string callId = ca1->session->call()->id;

  ASSERT_TRUE(eventually([&] {
    return cb1->phase() == CallPhase::incomingRinging && cb2->phase() == CallPhase::incomingRinging;
  }));
  EXPECT_EQ(cb1->session->call()->callerDeviceId, a1->deviceId());

  runTask(cb1->session->accept());
  ASSERT_TRUE(eventually(
      [&] { return ca1->phase() == CallPhase::active && cb1->phase() == CallPhase::active; }));
  // Bob's other device stopped ringing when B1 took the call.
  ASSERT_TRUE(eventually([&] { return cb2->phase() == CallPhase::idle; }));
  EXPECT_EQ(cb2->ends, (std::vector<CallEndReason>{CallEndReason::answeredElsewhere}));
  ASSERT_TRUE(eventually([&] { return !ca1->remote.empty() && !cb1->remote.empty(); }));
  EXPECT_EQ(ca1->remote.front(), b1->userId() + "|" + b1->deviceId());
  EXPECT_EQ(cb1->remote.front(), a1->userId() + "|" + a1->deviceId());

  runTask(cb1->session->hangUp());
  EXPECT_EQ(cb1->phase(), CallPhase::idle);
  ASSERT_TRUE(eventually([&] { return ca1->phase() == CallPhase::idle; }));
  EXPECT_EQ(ca1->ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
  const auto ended = runTask(CallApiService(a1->api()).getCall(callId));
  ASSERT_TRUE(ended.isOk());
  EXPECT_EQ(ended.ok()->data.status, "ended");
}

TEST_F(CallSessionFlowTest, DeclineEndsTheCallersRinging) {
  runTask(ca1->session->startCall(m_aliceBob, "audio", targetsOf(*a1, *b1)));
  const std::string callId = ca1->session->call()->id;
  ASSERT_TRUE(eventually([&] {
    return cb1->phase() == CallPhase::incomingRinging && cb2->phase() == CallPhase::incomingRinging;
  }));
  runTask(cb1->session->decline());
  EXPECT_EQ(cb1->ends, (std::vector<CallEndReason>{CallEndReason::declined}));
  // Bob's second device rings on: one device's no is not the account's.
  runTask(ca1->session->handleHint(callId));
  EXPECT_EQ(ca1->phase(), CallPhase::outgoingRinging);
  runTask(cb2->session->handleHint(callId));
  EXPECT_EQ(cb2->phase(), CallPhase::incomingRinging);
  // Once every device has declined, the caller stops ringing and the record says why.
  runTask(cb2->session->decline());
  ASSERT_TRUE(eventually([&] { return ca1->phase() == CallPhase::idle; }));
  EXPECT_EQ(ca1->ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
  const auto ended = runTask(CallApiService(a1->api()).getCall(callId));
  ASSERT_TRUE(ended.isOk());
  EXPECT_EQ(ended.ok()->data.status, "ended");
  EXPECT_EQ(ended.ok()->data.endedReason, std::optional<std::string>("declined"));
}

TEST_F(CallSessionFlowTest, BusyReachesTheInvitingCall) {
  runTask(ca1->session->startCall(m_aliceBob, "audio", targetsOf(*a1, *b1)));
  ASSERT_TRUE(eventually([&] { return cb1->phase() == CallPhase::incomingRinging; }));
  runTask(cb1->session->accept());
  ASSERT_TRUE(eventually([&] { return cb1->phase() == CallPhase::active; }));
  const std::string aliceCall = ca1->session->call()->id;

  // Carol rings only B1; B1 is in Alice's call and answers busy into Carol's call.
  (void)targetsOf(*c1, *b1);
  runTask(cc1->session->startCall(m_carolBob, "audio", {{b1->deviceId(), b1->userId()}}));
  ASSERT_TRUE(eventually([&] { return cc1->phase() == CallPhase::idle; }));
  EXPECT_EQ(cc1->ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
  EXPECT_EQ(cb1->phase(), CallPhase::active);
  EXPECT_EQ(cb1->session->call()->id, aliceCall);
  runTask(ca1->session->hangUp());
  ASSERT_TRUE(eventually([&] { return cb1->phase() == CallPhase::idle; }));
}

TEST_F(CallSessionFlowTest, AnsweredElsewhereOnTheSecondOwnDevice) {
  runTask(ca1->session->startCall(m_aliceBob, "audio", targetsOf(*a1, *b1)));
  ASSERT_TRUE(eventually([&] {
    return cb1->phase() == CallPhase::incomingRinging && cb2->phase() == CallPhase::incomingRinging;
  }));
  runTask(cb2->session->accept());
  ASSERT_TRUE(eventually([&] { return cb1->phase() == CallPhase::idle; }));
  EXPECT_EQ(cb1->ends, (std::vector<CallEndReason>{CallEndReason::answeredElsewhere}));
  // A late accept on B1 would meet the server's 409; here B1 has already stopped and does nothing.
  runTask(cb1->session->accept());
  EXPECT_EQ(cb1->phase(), CallPhase::idle);
  ASSERT_TRUE(eventually([&] { return ca1->phase() == CallPhase::active; }));
  runTask(ca1->session->hangUp());
  ASSERT_TRUE(eventually([&] { return cb2->phase() == CallPhase::idle; }));
}

TEST_F(CallSessionFlowTest, ADeviceBobNeverVerifiedCannotRingHim) {
  // Carol's new device knows Bob, but Bob has never compared safety numbers with it.
  auto c2 = makeClient("c2", "carol@example.org");
  c2->pin(*b1);
  c2->pin(*b2);
  CallDevice cc2(*c2, trustingOptions());
  ASSERT_TRUE(eventually([&] { return cc2.signaling->isStreaming(); }));
  LogService::instance().clear();
  (void)targetsOf(*c2, *b1);
  runTask(cc2.session->startCall(m_carolBob, "audio", {{b1->deviceId(), b1->userId()}}));
  const std::string refused =
      " von " + c2->userId() + "/" + c2->deviceId() + " nicht verarbeitbar: ";
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : LogService::instance().logs()) {
      if (e.message.find(refused) != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(cb1->phase(), CallPhase::idle);
  EXPECT_TRUE(cb1->phases.empty());
  runTask(cc2.session->hangUp());
}

TEST_F(CallSessionFlowTest, AcceptAfterAnotherDeviceAnsweredMeets409) {
  runTask(ca1->session->startCall(m_aliceBob, "audio", targetsOf(*a1, *b1)));
  ASSERT_TRUE(eventually([&] {
    return cb1->phase() == CallPhase::incomingRinging && cb2->phase() == CallPhase::incomingRinging;
  }));
  // B1 stops listening, so it still rings when B2 has taken the call.
  cb1->signaling->stop();
  runTask(cb2->session->accept());
  runTask(cb1->session->accept());
  EXPECT_EQ(cb1->ends, (std::vector<CallEndReason>{CallEndReason::answeredElsewhere}));
  EXPECT_EQ(cb1->phase(), CallPhase::idle);
}

}  // namespace

TEST_F(CallSessionFlowTest, ACallThatRingsWhileSignallingIsDownRingsOnceItComesBack) {
  // B1 is locked (its session suspended, its stream closed); B2 has no stream open, as an app
  // that has not started yet.
  runTask(cb1->session->suspend());
  cb2->signaling->stop();
  runTask(ca1->session->startCall(m_aliceBob, "audio", targetsOf(*a1, *b1)));
  ASSERT_EQ(ca1->phase(), CallPhase::outgoingRinging);
  varnel::test::drainEvents(200);
  EXPECT_EQ(cb1->phase(), CallPhase::idle);
  EXPECT_EQ(cb2->phase(), CallPhase::idle);

  // The unlock resumes B1, the start opens B2's stream: both ring for the call in progress.
  cb1->session->resume();
  cb2->signaling->start();
  ASSERT_TRUE(eventually([&] {
    return cb1->phase() == CallPhase::incomingRinging && cb2->phase() == CallPhase::incomingRinging;
  }));
  EXPECT_EQ(cb1->session->call()->id, ca1->session->call()->id);
  EXPECT_EQ(cb2->session->call()->id, ca1->session->call()->id);
  EXPECT_EQ(ca1->phase(), CallPhase::outgoingRinging);
}
