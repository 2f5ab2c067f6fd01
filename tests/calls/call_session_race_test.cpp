// The call session when a user action, a lock or a wake-up comes while other work of the call is
// still waiting for the server or the encryption: each step is held at a gate the test opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/timers.h"
#include "calls/call_session_service.h"
#include "support/async_test.h"
#include "support/fake_call_server.h"
#include "support/gated_call_api.h"
#include "support/fake_webrtc.h"

namespace varnel {

void PrintTo(CallEndReason reason, std::ostream* os);

namespace {

using test::drainEvents;
using test::FakeCallServer;
using test::runTask;

using test::Gate;

using test::GatedCallApi;

class GatedCrypto final : public CallSignalCrypto {
 public:
  explicit GatedCrypto(std::string user) : inner(std::make_shared<test::FakeCallCrypto>(user)) {}

  std::optional<std::string> currentUserId() const override { return inner->currentUserId(); }
  Task<OrderedJson> encryptCallSignal(Bytes plaintext, std::string device,
                                      std::string user) override {
    if (encryptGate && device == encryptGateDevice) co_await encryptGate->wait();
    co_return co_await inner->encryptCallSignal(plaintext, device, user);
  }
  Task<Bytes> decryptCallSignal(CallSignal signal) override {
    return inner->decryptCallSignal(std::move(signal));
  }
  Task<std::vector<std::string>> ensureSessionsForAllDevices(
      std::string user, std::optional<std::string> exclude) override {
    if (ownDevicesGate) co_await ownDevicesGate->wait();
    co_return co_await inner->ensureSessionsForAllDevices(user, exclude);
  }

  std::shared_ptr<test::FakeCallCrypto> inner;
  std::shared_ptr<Gate> encryptGate;
  std::string encryptGateDevice;
  std::shared_ptr<Gate> ownDevicesGate;
};

class GatedWebRtc final : public service::WebRtcService {
 public:
  explicit GatedWebRtc(std::shared_ptr<test::FakeWebRtcService> inner) : inner(std::move(inner)) {}
  Task<std::shared_ptr<service::MediaStream>> getUserMedia(nlohmann::json constraints) override {
    if (captureGate) co_await captureGate->wait();
    co_return co_await inner->getUserMedia(constraints);
  }
  Task<std::shared_ptr<service::RtcPeerConnection>> createPeerConnection(
      nlohmann::json configuration) override {
    if (connectGate) co_await connectGate->wait();
    co_return co_await inner->createPeerConnection(std::move(configuration));
  }

  std::shared_ptr<test::FakeWebRtcService> inner;
  std::shared_ptr<Gate> captureGate;
  std::shared_ptr<Gate> connectGate;
};

struct Side {
  Side(std::shared_ptr<FakeCallServer> server, std::string userIn, std::string deviceIn)
      : user(std::move(userIn)), device(std::move(deviceIn)) {
    api = std::make_shared<GatedCallApi>(server, user);
    crypto = std::make_shared<GatedCrypto>(user);
    crypto->inner->ownDevices = {device};
    CallSessionService::Callbacks callbacks;
    callbacks.onPhase = [this](CallPhase p) { phases.push_back(p); };
    callbacks.onEnd = [this](CallEndReason r) { ends.push_back(r); };
    const std::string id = device;
    session = CallSessionService::create(
        crypto, api, nullptr, [id]() -> Task<std::string> { co_return id; }, gatedWebrtc,
        std::move(callbacks), timers);
  }

  std::string user;
  std::string device;
  std::shared_ptr<GatedCallApi> api;
  std::shared_ptr<GatedCrypto> crypto;
  std::shared_ptr<test::FakeWebRtcService> webrtc = std::make_shared<test::FakeWebRtcService>();
  std::shared_ptr<GatedWebRtc> gatedWebrtc = std::make_shared<GatedWebRtc>(webrtc);
  std::shared_ptr<async::FakeTimers> timers = std::make_shared<async::FakeTimers>();
  std::shared_ptr<CallSessionService> session;
  std::vector<CallPhase> phases;
  std::vector<CallEndReason> ends;
};

std::vector<std::string> kindsSentBy(const FakeCallServer& server, const std::string& device) {
  std::vector<std::string> out;
  for (const auto& s : server.sentBy(device)) {
    out.push_back(std::string(s.payload.kind.wireValue()) + ">" + s.toDeviceId);
  }
  return out;
}

// Alice's device A1 rings Bob's device B1: the invite waits in B1's list.
std::string ringBob(Side& alice) {
  auto started = alice.session->startCall("chat-1", "audio", {{"B1", "bob"}});
  runTask(started);
  drainEvents();
  return alice.session->call()->id;
}

// The same, and Bob's device B1 has fetched the invite: it rings.
std::string ringAndWakeBob(Side& alice, Side& bob) {
  const std::string callId = ringBob(alice);
  runTask(bob.session->handleHint(callId));
  drainEvents();
  return callId;
}

TEST(CallSessionRaces, LockDuringTheServerRoundTripRingsNothing) {
  // startCall: the lock comes while the server creates the call.
  {
    auto server = std::make_shared<FakeCallServer>();
    Side alice(server, "alice", "A1");
    alice.api->createGate = std::make_shared<Gate>();
    auto started = alice.session->startCall("chat-1", "audio", {{"B1", "bob"}});
    drainEvents();
    ASSERT_TRUE(alice.api->createGate->reached);
    runTask(alice.session->suspend());
    alice.api->createGate->open();
    drainEvents();

    EXPECT_EQ(test::errorText<std::exception>(started),
              "Anruf konnte nicht angelegt werden: Anrufe sind pausiert");
    EXPECT_EQ(alice.session->phase(), CallPhase::idle);
    EXPECT_FALSE(alice.session->call());
    EXPECT_TRUE(alice.phases.empty());
    EXPECT_TRUE(alice.webrtc->streams.empty());
    EXPECT_TRUE(kindsSentBy(*server, "A1").empty());
    ASSERT_EQ(server->ended.size(), 1u);
    EXPECT_EQ(server->ended[0].second, "failed");
  }
  // An invite: the lock comes while the invited call is fetched.
  {
    auto server = std::make_shared<FakeCallServer>();
    Side alice(server, "alice", "A1");
    Side bob(server, "bob", "B1");
    const std::string callId = ringBob(alice);
    bob.api->getCallGate = std::make_shared<Gate>();
    auto hint = bob.session->handleHint(callId);
    drainEvents();
    ASSERT_TRUE(bob.api->getCallGate->reached);
    runTask(bob.session->suspend());
    bob.api->getCallGate->open();
    runTask(hint);
    drainEvents();

    EXPECT_EQ(bob.session->phase(), CallPhase::idle);
    EXPECT_FALSE(bob.session->call());
    EXPECT_TRUE(bob.phases.empty());
    EXPECT_TRUE(kindsSentBy(*server, "B1").empty());
  }
}

TEST(CallSessionRaces, HangUpWhileTheInvitesAreEncryptedPostsNoInvite) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  const auto held = std::make_shared<Gate>();
  alice.crypto->encryptGate = held;
  alice.crypto->encryptGateDevice = "B2";
  auto started = alice.session->startCall("chat-1", "audio", {{"B1", "bob"}, {"B2", "bob"}});
  drainEvents();
  ASSERT_TRUE(held->reached);
  ASSERT_EQ(alice.session->phase(), CallPhase::outgoingRinging);

  alice.crypto->encryptGate.reset();  // the hang-up's own signals pass
  runTask(alice.session->hangUp());
  drainEvents();
  ASSERT_EQ(alice.session->phase(), CallPhase::idle);

  // The last invite's encryption finishes after the hang-up: invites posted behind the hangups
  // would ring Bob's devices for a call that is over.
  held->open();
  runTask(started);
  drainEvents();
  EXPECT_EQ(kindsSentBy(*server, "A1"), (std::vector<std::string>{"hangup>B1", "hangup>B2"}));
  EXPECT_EQ(alice.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
}

TEST(CallSessionRaces, CalleeHangingUpBeforeItsOfferTellsTheCaller) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  Side bob(server, "bob", "B1");
  const std::string callId = ringAndWakeBob(alice, bob);

  // Bob accepts and hangs up while his accept still tells his other devices: no connection to
  // Alice exists yet.
  const auto held = std::make_shared<Gate>();
  bob.crypto->ownDevicesGate = held;
  auto accepted = bob.session->accept();
  drainEvents();
  ASSERT_TRUE(held->reached);
  ASSERT_EQ(bob.session->phase(), CallPhase::connecting);
  runTask(bob.session->hangUp());
  drainEvents();
  held->open();
  runTask(accepted);
  drainEvents();
  EXPECT_EQ(bob.session->phase(), CallPhase::idle);
  EXPECT_EQ(kindsSentBy(*server, "B1"), (std::vector<std::string>{"hangup>A1"}));

  // Alice stops ringing at once instead of waiting for the ring time-out.
  runTask(alice.session->handleHint(callId));
  drainEvents();
  EXPECT_EQ(alice.session->phase(), CallPhase::idle);
  EXPECT_EQ(alice.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
}

TEST(CallSessionRaces, TheAnswersRecordCannotRedirectTheCall) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  Side bob(server, "bob", "B1");
  const std::string callId = ringAndWakeBob(alice, bob);
  ASSERT_EQ(bob.session->phase(), CallPhase::incomingRinging);

  // The server's answer names another caller device than the one whose invite rang here.
  server->calls[callId].callerId = "mallory";
  server->calls[callId].callerDeviceId = "M1";
  runTask(bob.session->accept());
  drainEvents();

  ASSERT_TRUE(bob.session->call());
  EXPECT_EQ(bob.session->call()->id, callId);
  EXPECT_EQ(bob.session->call()->callerId, "alice");
  EXPECT_EQ(bob.session->call()->callerDeviceId, "A1");
  EXPECT_TRUE(bob.session->call()->answeredByUserId);
  EXPECT_EQ(kindsSentBy(*server, "B1"), (std::vector<std::string>{"offer>A1", "ice_candidate>A1"}));
}

TEST(CallSessionRaces, CallerHangingUpTellsADeviceThatJoinedWhileItHungUp) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  runTask(alice.session->startCall("chat-1", "audio", {{"B1", "bob"}, {"C1", "carol"}}));
  drainEvents();
  const std::string callId = alice.session->call()->id;
  const auto offer = [&](const std::string& userId, const std::string& deviceId) {
    CallSignalPayload p;
    p.kind = CallSignalKind::offer;
    p.callId = callId;
    p.body = {{"sdp", "fake-sdp:nowhere"}};
    server->inject(callId, userId, deviceId, "A1", p);
    return alice.session->handleHint(callId);
  };
  runTask(offer("bob", "B1"));
  drainEvents();
  ASSERT_EQ(alice.session->peers().size(), 1u);

  // Carol's offer waits for the relay credentials of her connection ...
  const auto turn = std::make_shared<Gate>();
  alice.api->turnGate = turn;
  auto carolJoins = offer("carol", "C1");
  drainEvents();
  ASSERT_TRUE(turn->reached);
  // ... while Alice hangs up and her hangup to Bob is still being encrypted.
  const auto toBob = std::make_shared<Gate>();
  alice.crypto->encryptGate = toBob;
  alice.crypto->encryptGateDevice = "B1";
  const size_t before = server->sentBy("A1").size();
  auto hungUp = alice.session->hangUp();
  drainEvents();
  ASSERT_TRUE(toBob->reached);
  alice.api->turnGate.reset();
  turn->open();
  drainEvents();
  alice.crypto->encryptGate.reset();
  toBob->open();
  runTask(hungUp);
  runTask(carolJoins);
  drainEvents();

  EXPECT_EQ(alice.session->phase(), CallPhase::idle);
  std::vector<std::string> hangups;
  for (const auto& sent : server->sentBy("A1", before)) {
    if (sent.payload.kind.wireValue() == "hangup") hangups.push_back(sent.toDeviceId);
  }
  std::sort(hangups.begin(), hangups.end());
  EXPECT_EQ(hangups, (std::vector<std::string>{"B1", "C1"}));
}

TEST(CallSessionRaces, LockWhileTheAcceptedCallCapturesEndsItForTheCallerToo) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  Side bob(server, "bob", "B1");
  const std::string callId = ringAndWakeBob(alice, bob);

  // The server took Bob's answer; his capture is still starting when the lock comes.
  const auto capture = std::make_shared<Gate>();
  bob.gatedWebrtc->captureGate = capture;
  auto accepted = bob.session->accept();
  drainEvents();
  ASSERT_TRUE(capture->reached);
  ASSERT_EQ(server->answered.size(), 1u);
  runTask(bob.session->suspend());
  capture->open();
  runTask(accepted);
  drainEvents();

  EXPECT_EQ(bob.session->phase(), CallPhase::idle);
  EXPECT_EQ(kindsSentBy(*server, "B1"), (std::vector<std::string>{"hangup>A1"}));
  ASSERT_EQ(server->ended.size(), 1u);
  EXPECT_EQ(server->ended[0], std::make_pair(callId, std::string("hangup")));
  runTask(alice.session->handleHint(callId));
  drainEvents();
  EXPECT_EQ(alice.session->phase(), CallPhase::idle);
}

// Both ring time-outs fall while Bob has accepted and his capture is still starting: neither side
// may end the call the user just took; it goes on to connect once the capture is there.
TEST(CallSessionRaces, RingTimeOutsSpareACallAcceptedWhileItsCaptureStarts) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  Side bob(server, "bob", "B1");
  const std::string callId = ringAndWakeBob(alice, bob);
  ASSERT_EQ(bob.session->phase(), CallPhase::incomingRinging);

  const auto capture = std::make_shared<Gate>();
  bob.gatedWebrtc->captureGate = capture;
  auto accepted = bob.session->accept();
  drainEvents();
  ASSERT_TRUE(capture->reached);
  ASSERT_EQ(server->answered.size(), 1u);

  bob.timers->advance(CallSessionService::kRingTimeoutMs);
  alice.timers->advance(CallSessionService::kRingTimeoutMs);
  drainEvents();
  EXPECT_NE(bob.session->phase(), CallPhase::idle) << "the callee's own accept stands";
  EXPECT_EQ(alice.session->phase(), CallPhase::outgoingRinging)
      << "the server says the call was answered: the caller waits for the answer";
  EXPECT_TRUE(server->ended.empty());
  EXPECT_EQ(kindsSentBy(*server, "A1"), (std::vector<std::string>{"invite>B1"}));

  capture->open();
  runTask(accepted);
  drainEvents();
  runTask(alice.session->handleHint(callId));
  drainEvents();
  for (Side* side : {&alice, &bob}) {
    const CallPhase phase = side->session->phase();
    EXPECT_TRUE(phase == CallPhase::connecting || phase == CallPhase::active) << side->device;
  }
}

// An answered call whose answer never comes still ends: the caller waits one more ring period.
TEST(CallSessionRaces, AnAnsweredCallWhoseAnswerNeverComesEndsAfterOneMorePeriod) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  const std::string callId = ringBob(alice);
  server->calls[callId].answeredByUserId = "bob";

  alice.timers->advance(CallSessionService::kRingTimeoutMs);
  drainEvents();
  EXPECT_EQ(alice.session->phase(), CallPhase::outgoingRinging);
  alice.timers->advance(CallSessionService::kRingTimeoutMs);
  drainEvents();
  EXPECT_EQ(alice.session->phase(), CallPhase::idle);
  EXPECT_EQ(kindsSentBy(*server, "A1"), (std::vector<std::string>{"invite>B1", "hangup>B1"}));
}

// A second hang-up while the first one still tells the devices adds nothing: each device is told
// once and the call ends once.
TEST(CallSessionRaces, ASecondHangUpWhileTheFirstRunsTellsNoDeviceTwice) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  ringBob(alice);
  const auto held = std::make_shared<Gate>();
  alice.crypto->encryptGate = held;
  alice.crypto->encryptGateDevice = "B1";
  auto first = alice.session->hangUp();
  drainEvents();
  ASSERT_TRUE(held->reached);
  auto second = alice.session->hangUp();
  drainEvents();
  held->open();
  runTask(first);
  runTask(second);
  drainEvents();
  EXPECT_EQ(alice.session->phase(), CallPhase::idle);
  EXPECT_EQ(kindsSentBy(*server, "A1"), (std::vector<std::string>{"invite>B1", "hangup>B1"}));
  EXPECT_EQ(alice.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
  EXPECT_EQ(server->ended.size(), 1u);
}

// Alice calls Bob (B1) and Carol (C1); Bob has joined. Carol hangs up while a signal of hers is
// still under way, or one comes after her hang-up: none of them may bring back a peer for her,
// so the call ends when Bob, the last one there, leaves.
TEST(CallSessionRaces, ADeviceThatLeftKeepsNoPeerInTheCall) {
  using Signal = std::function<Task<void>(const std::string& user, const std::string& device,
                                          CallSignalKind kind, OrderedJson body)>;
  struct Case {
    const char* name;
    std::function<void(Side& alice, const Signal& signal)> carolLeaves;
  };
  const OrderedJson offer = {{"sdp", "fake-sdp:nowhere"}};
  const OrderedJson candidate = {
      {"candidate", test::relayCandidateOf("late")}, {"sdp_mid", "0"}, {"sdp_m_line_index", 0}};
  // Carol's offer is held at `at` while her hang-up is handled.
  const auto heldOffer = [offer](std::shared_ptr<Gate>& at, const Signal& signal) {
    const auto gate = std::make_shared<Gate>();
    at = gate;
    auto late = signal("carol", "C1", CallSignalKind::offer, offer);
    drainEvents();
    ASSERT_TRUE(gate->reached);
    at.reset();
    runTask(signal("carol", "C1", CallSignalKind::hangup, OrderedJson::object()));
    drainEvents();
    gate->open();
    runTask(late);
    drainEvents();
  };
  const std::vector<Case> cases = {
      {"offer waiting for the relay credentials",
       [&](Side& alice, const Signal& signal) { heldOffer(alice.api->turnGate, signal); }},
      {"offer waiting for its connection",
       [&](Side& alice, const Signal& signal) {
         heldOffer(alice.gatedWebrtc->connectGate, signal);
       }},
      {"candidate after the hang-up",
       [&](Side&, const Signal& signal) {
         runTask(signal("carol", "C1", CallSignalKind::hangup, OrderedJson::object()));
         runTask(signal("carol", "C1", CallSignalKind::iceCandidate, candidate));
         drainEvents();
       }},
      {"offer after the hang-up",
       [&](Side&, const Signal& signal) {
         runTask(signal("carol", "C1", CallSignalKind::decline, {{"reason", "declined"}}));
         runTask(signal("carol", "C1", CallSignalKind::offer, offer));
         drainEvents();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<FakeCallServer>();
    Side alice(server, "alice", "A1");
    runTask(alice.session->startCall("chat-1", "audio", {{"B1", "bob"}, {"C1", "carol"}}));
    drainEvents();
    const std::string callId = alice.session->call()->id;
    const Signal signal = [&](const std::string& user, const std::string& device,
                              CallSignalKind kind, OrderedJson body) {
      CallSignalPayload p;
      p.kind = kind;
      p.callId = callId;
      p.body = std::move(body);
      server->inject(callId, user, device, "A1", p);
      return alice.session->handleHint(callId);
    };
    runTask(signal("bob", "B1", CallSignalKind::offer, offer));
    drainEvents();
    ASSERT_EQ(alice.session->peers().size(), 1u);

    c.carolLeaves(alice, signal);
    EXPECT_EQ(alice.session->phase(), CallPhase::connecting);
    EXPECT_EQ(alice.session->peers().size(), 1u);
    EXPECT_EQ(alice.session->peers().at(0).first, "bob|B1");
    std::vector<std::string> answered;
    for (const auto& sent : server->sentBy("A1")) {
      if (sent.payload.kind.wireValue() == "answer") answered.push_back(sent.toDeviceId);
    }
    EXPECT_EQ(answered, (std::vector<std::string>{"B1"}));

    runTask(signal("bob", "B1", CallSignalKind::hangup, OrderedJson::object()));
    drainEvents();
    EXPECT_EQ(alice.session->phase(), CallPhase::idle);
    EXPECT_EQ(alice.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
    EXPECT_TRUE(alice.session->peers().empty());
    for (const auto& connection : alice.webrtc->connections) EXPECT_TRUE(connection->closed);
  }
}

// Two offers of one device overlap, and the one that waited longer for its relay credentials
// replaces the connection that the other one already negotiated: the new connection starts over,
// so candidates wait for its own remote description instead of reaching it before it has one.
TEST(CallSessionRaces, AReplacedConnectionDoesNotInheritTheOldRemoteDescription) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  runTask(alice.session->startCall("chat-1", "audio", {{"B1", "bob"}}));
  drainEvents();
  const std::string callId = alice.session->call()->id;
  const auto fromBob = [&](CallSignalKind kind, OrderedJson body) {
    CallSignalPayload p;
    p.kind = kind;
    p.callId = callId;
    p.body = std::move(body);
    server->inject(callId, "bob", "B1", "A1", p);
    return alice.session->handleHint(callId);
  };

  const auto turn = std::make_shared<Gate>();
  alice.api->turnGate = turn;
  auto first = fromBob(CallSignalKind::offer, {{"sdp", "fake-sdp:first"}});
  drainEvents();
  ASSERT_TRUE(turn->reached);
  alice.api->turnGate.reset();
  runTask(fromBob(CallSignalKind::offer, {{"sdp", "fake-sdp:second"}}));
  drainEvents();
  ASSERT_EQ(alice.webrtc->connections.size(), 1u);
  ASSERT_TRUE(alice.session->peers().at(0).second.remoteDescriptionSet);

  // The first offer's connection takes the peer over and then refuses that offer.
  alice.webrtc->failSetRemoteDescription = true;
  turn->open();
  runTask(first);
  drainEvents();
  ASSERT_EQ(alice.webrtc->connections.size(), 2u);
  ASSERT_EQ(alice.session->peers().size(), 1u);
  EXPECT_EQ(alice.session->peers()[0].second.connection, alice.webrtc->connections[1]);
  EXPECT_TRUE(alice.webrtc->connections[0]->closed);
  EXPECT_FALSE(alice.session->peers()[0].second.remoteDescriptionSet);

  runTask(fromBob(CallSignalKind::iceCandidate, {{"candidate", test::relayCandidateOf("after")}}));
  drainEvents();
  EXPECT_TRUE(alice.webrtc->connections[1]->addedCandidates.empty());
  EXPECT_EQ(alice.session->peers()[0].second.pendingCandidates.size(), 1u);
}

}  // namespace

}  // namespace varnel
