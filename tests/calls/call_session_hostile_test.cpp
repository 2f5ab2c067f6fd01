// The call session when the server's answers cannot be read: a record of the wrong JSON types
// fails the API task with a TypeError, as CallApiService does. Whatever the server sends, the
// call must still come to an end and nothing may escape from work nobody awaits.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/timers.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "calls/call_session_service.h"
#include "support/async_test.h"
#include "support/fake_call_server.h"
#include "support/gated_call_api.h"
#include "support/fake_webrtc.h"

namespace varnel {

void PrintTo(CallPhase phase, std::ostream* os);

namespace {

using test::drainEvents;
using test::FakeCallServer;
using test::runTask;

using test::Gate;

using test::GatedCallApi;

// Peer connections that refuse every operation once closed, as the host forgets a closed one; the
// offer can be held at a gate.
class ClosablePeerConnection final : public service::RtcPeerConnection {
 public:
  explicit ClosablePeerConnection(std::shared_ptr<service::RtcPeerConnection> inner)
      : m_inner(std::move(inner)) {}
  Task<void> addTrack(std::shared_ptr<service::MediaStreamTrack> track,
                      std::shared_ptr<service::MediaStream> stream) override {
    refuseWhenClosed();
    co_await m_inner->addTrack(std::move(track), std::move(stream));
  }
  Task<service::RtcSessionDescription> createOffer() override {
    if (offerGate) co_await offerGate->wait();
    refuseWhenClosed();
    co_return co_await m_inner->createOffer();
  }
  Task<service::RtcSessionDescription> createAnswer() override {
    refuseWhenClosed();
    co_return co_await m_inner->createAnswer();
  }
  Task<void> setLocalDescription(service::RtcSessionDescription description) override {
    refuseWhenClosed();
    co_await m_inner->setLocalDescription(std::move(description));
  }
  Task<void> setRemoteDescription(service::RtcSessionDescription description) override {
    refuseWhenClosed();
    co_await m_inner->setRemoteDescription(std::move(description));
  }
  Task<void> addIceCandidate(service::RtcIceCandidate candidate) override {
    refuseWhenClosed();
    co_await m_inner->addIceCandidate(std::move(candidate));
  }
  Task<void> close() override {
    closed = true;
    co_await m_inner->close();
  }

  std::shared_ptr<Gate> offerGate;
  bool closed = false;

 private:
  void refuseWhenClosed() const {
    if (closed) throw service::WebRtcError("notFound", "Unbekannte Verbindung");
  }
  std::shared_ptr<service::RtcPeerConnection> m_inner;
};

class ClosableWebRtc final : public service::WebRtcService {
 public:
  explicit ClosableWebRtc(std::shared_ptr<test::FakeWebRtcService> inner)
      : m_inner(std::move(inner)) {}
  Task<std::shared_ptr<service::MediaStream>> getUserMedia(nlohmann::json constraints) override {
    return m_inner->getUserMedia(std::move(constraints));
  }
  Task<std::shared_ptr<service::RtcPeerConnection>> createPeerConnection(
      nlohmann::json configuration) override {
    auto connection = std::make_shared<ClosablePeerConnection>(
        co_await m_inner->createPeerConnection(std::move(configuration)));
    connection->offerGate = offerGate;
    connections.push_back(connection);
    co_return connection;
  }

  std::shared_ptr<Gate> offerGate;
  std::vector<std::shared_ptr<ClosablePeerConnection>> connections;

 private:
  std::shared_ptr<test::FakeWebRtcService> m_inner;
};

struct Side {
  Side(std::shared_ptr<FakeCallServer> server, std::string userIn, std::string deviceIn)
      : user(std::move(userIn)), device(std::move(deviceIn)) {
    api = std::make_shared<GatedCallApi>(server, user);
    crypto = std::make_shared<test::FakeCallCrypto>(user);
    crypto->ownDevices = {device};
    CallSessionService::Callbacks callbacks;
    callbacks.onPhase = [this](CallPhase p) { phases.push_back(p); };
    callbacks.onEnd = [this](CallEndReason r) { ends.push_back(r); };
    const std::string id = device;
    session = CallSessionService::create(
        crypto, api, nullptr, [id]() -> Task<std::string> { co_return id; }, webrtc,
        std::move(callbacks), timers);
  }

  std::string user;
  std::string device;
  std::shared_ptr<GatedCallApi> api;
  std::shared_ptr<test::FakeCallCrypto> crypto;
  std::shared_ptr<ClosableWebRtc> webrtc =
      std::make_shared<ClosableWebRtc>(std::make_shared<test::FakeWebRtcService>());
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

bool logged(LogLevel level, const std::string& start) {
  for (const auto& e : LogService::instance().logs()) {
    if (e.level == level && e.message.rfind(start, 0) == 0) return true;
  }
  return false;
}

// Nobody answers and the server's call record, asked once at the time-out, cannot be read: the
// caller must still give up ringing instead of ringing on with no timer left.
TEST(CallSessionHostileServer, CallerRingTimeOutWithAnUnreadableCallRecordStillEnds) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  runTask(alice.session->startCall("chat-1", "audio", {{"B1", "bob"}}));
  drainEvents();
  const std::string callId = alice.session->call()->id;
  alice.api->unreadableGetCall = true;
  LogService::instance().clear();

  alice.timers->advance(CallSessionService::kRingTimeoutMs);
  drainEvents();
  EXPECT_EQ(alice.api->getCalls, 1);
  EXPECT_EQ(alice.session->phase(), CallPhase::idle);
  EXPECT_EQ(alice.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
  EXPECT_EQ(kindsSentBy(*server, "A1"), (std::vector<std::string>{"invite>B1", "hangup>B1"}));
  ASSERT_EQ(server->ended.size(), 1u);
  EXPECT_EQ(server->ended[0], std::make_pair(callId, std::string("hangup")));
  EXPECT_FALSE(logged(LogLevel::error, "[Async]")) << "a failure escaped the time-out";
  EXPECT_TRUE(logged(LogLevel::warning, "[Call] Anruf " + callId + " nicht lesbar: "));
  EXPECT_EQ(alice.timers->pending(), 0u);
}

// The caller hangs up while the callee's offer is still being made: the callee's connection is
// closed by the end of the call, and the offer that fails on it is no failure of the accept. The
// call ended as a hang-up; it must not be reported, logged or ended on the server as failed.
TEST(CallSessionHostileServer, AnAcceptOvertakenByTheCallersHangUpEndsAsAHangUp) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  Side bob(server, "bob", "B1");
  runTask(alice.session->startCall("chat-1", "audio", {{"B1", "bob"}}));
  drainEvents();
  const std::string callId = alice.session->call()->id;
  runTask(bob.session->handleHint(callId));
  drainEvents();
  ASSERT_EQ(bob.session->phase(), CallPhase::incomingRinging);

  const auto offer = std::make_shared<Gate>();
  bob.webrtc->offerGate = offer;
  auto accepted = bob.session->accept();
  drainEvents();
  ASSERT_TRUE(offer->reached);

  runTask(alice.session->hangUp());
  drainEvents();
  runTask(bob.session->handleHint(callId));
  drainEvents();
  ASSERT_EQ(bob.session->phase(), CallPhase::idle);
  ASSERT_TRUE(bob.webrtc->connections.back()->closed);

  LogService::instance().clear();
  offer->open();
  EXPECT_EQ(test::errorText<std::exception>(accepted), "<no error>");
  drainEvents();
  EXPECT_EQ(bob.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
  for (const auto& ended : server->ended) EXPECT_NE(ended.second, "failed") << ended.first;
  EXPECT_FALSE(logged(LogLevel::error, "[Call] accept() nach ClaimAnswer fehlgeschlagen: "));
  EXPECT_EQ(kindsSentBy(*server, "B1"), std::vector<std::string>{})
      << "no offer for a call that is over";
}

// The user accepts just before the ringing would time out, and the server is still taking the
// answer when it does: the ringing must not end under the accept, or the server would hold an
// answer from a device that left, and the caller would wait on for an offer that never comes.
TEST(CallSessionHostileServer, RingTimeOutSparesAnAcceptWhoseAnswerIsOnItsWay) {
  auto server = std::make_shared<FakeCallServer>();
  Side alice(server, "alice", "A1");
  Side bob(server, "bob", "B1");
  runTask(alice.session->startCall("chat-1", "audio", {{"B1", "bob"}}));
  drainEvents();
  const std::string callId = alice.session->call()->id;
  runTask(bob.session->handleHint(callId));
  drainEvents();
  ASSERT_EQ(bob.session->phase(), CallPhase::incomingRinging);

  const auto answer = std::make_shared<Gate>();
  bob.api->answerGate = answer;
  auto accepted = bob.session->accept();
  drainEvents();
  ASSERT_TRUE(answer->reached);
  bob.timers->advance(CallSessionService::kRingTimeoutMs);
  drainEvents();
  EXPECT_EQ(bob.session->phase(), CallPhase::incomingRinging) << "the user's accept stands";
  EXPECT_TRUE(bob.ends.empty());

  answer->open();
  EXPECT_EQ(test::errorText<std::exception>(accepted), "<no error>");
  drainEvents();
  EXPECT_EQ(bob.session->phase(), CallPhase::connecting);
  EXPECT_EQ(kindsSentBy(*server, "B1"), std::vector<std::string>{"offer>A1"});

  // Should the answer be refused after all, the ringing still ends.
  Side carol(server, "carol", "C1");
  runTask(alice.session->hangUp());
  runTask(carol.session->startCall("chat-2", "audio", {{"B1", "bob"}}));
  drainEvents();
  runTask(bob.session->handleHint(callId));
  runTask(bob.session->handleHint(carol.session->call()->id));
  drainEvents();
  ASSERT_EQ(bob.session->phase(), CallPhase::incomingRinging);
  bob.api->answerGate = std::make_shared<Gate>();
  server->answerError = ApiError{"refused", 500, std::nullopt};
  auto refused = bob.session->accept();
  drainEvents();
  bob.timers->advance(CallSessionService::kRingTimeoutMs);
  drainEvents();
  bob.api->answerGate->open();
  runTask(refused);
  drainEvents();
  EXPECT_EQ(bob.session->phase(), CallPhase::idle);
  EXPECT_EQ(bob.ends, (std::vector<CallEndReason>{CallEndReason::hangup, CallEndReason::failed}));
}

}  // namespace

}  // namespace varnel
