// The call session against an in-process call server, a stand-in encryption and the fake WebRTC
// service: a table of (phase, event) with the phase, end reason and signals that follow, the
// media edge cases and the failure paths.
#include "calls/call_session_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/timers.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "server/api_service.h"
#include "calls/call_signaling_client.h"
#include "server/token_store.h"
#include "support/async_test.h"
#include "support/fake_call_server.h"
#include "support/fake_webrtc.h"

namespace varnel {

// Runs whole call sessions without network, media hardware or real time. Each test builds a World
// whose four devices share one fake server; a signal is put into the server's mailbox and the
// receiver's session fetches it when it is woken through handleHint. Timeouts run on a separate
// fake clock per device, so time passes just for the device a test advances. The usual path is
// prepare to reach a phase, a mark of what was already sent or recorded, one event, then a
// comparison of what was added. World::callId must be set before a signal is sent without naming
// its call.
void PrintTo(CallPhase phase, std::ostream* os) { *os << toString(phase); }
// Kept outside the unnamed namespace on purpose: gtest finds it by argument-dependent lookup in
// varnel, and call_session_race_test.cpp declares the same overload without a body and relies on
// linking to this one.
void PrintTo(CallEndReason reason, std::ostream* os) { *os << toString(reason); }

namespace {

using test::drainEvents;
using test::FakeCallServer;
using test::runTask;

// Stands for an open event stream on which nothing arrives. The opener in Device also drops the
// event handlers it is given, so a session hears of a signal because a test woke it, not because
// the stream pushed something.
class SilentConnection final : public CallStreamConnection {};

// One client device with its own session, encryption, media service, clock and signaling client;
// just the server is shared with other devices. The session's callbacks hold a pointer to this
// object, so a Device must stay where it was built and must not be copied or moved while its
// session lives.
struct Device {
  // The body can already use webrtc and timers although the initializer list does not name them,
  // because their default member initializers run before the constructor body.
  Device(std::shared_ptr<FakeCallServer> server, std::string userId, std::string deviceIdIn,
         std::vector<std::string> ownDevices)
      : user(std::move(userId)), device(std::move(deviceIdIn)) {
    api = std::make_shared<test::FakeCallApi>(server, user);
    crypto = std::make_shared<test::FakeCallCrypto>(user);
    // The list holds the account's devices including this one. On accept the session must leave
    // itself out: with B1 and B2 listed, B1's accept is expected to send cancel_own_devices to B2
    // alone.
    crypto->ownDevices = std::move(ownDevices);
    CallSignalingOptions options;
    options.timers = timers;
    options.opener = [](const CallStreamRequest&, CallStreamEvents) {
      return std::make_unique<SilentConnection>();
    };
    // The id is copied into the closures instead of being read through this. A coroutine lambda
    // reads its captures from the closure object and not from the coroutine frame, so the closure
    // has to live until the task it returned has finished.
    const std::string id = device;
    signaling = std::make_shared<CallSignalingClient>(
        std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>()),
        [id]() -> Task<std::string> { co_return id; }, options);
    // The callbacks append and never clear, so the vectors hold the device's history over several
    // calls. Tests that care about one event therefore remember the size beforehand and look at
    // what follows it.
    CallSessionService::Callbacks callbacks;
    callbacks.onPhase = [this](CallPhase p) { phases.push_back(p); };
    callbacks.onEnd = [this](CallEndReason r) { ends.push_back(r); };
    callbacks.onRemoteStream = [this](const std::string& u, const std::string& d,
                                      std::shared_ptr<service::MediaStream> s) {
      // Recorded as user, device and stream id, such as "bob|B1=" followed by the id. The part
      // before the equals sign has the same form as the keys in session->peers().
      remoteStreams.push_back(u + "|" + d + "=" + s->id());
    };
    // Passing the fake clock here puts the ring, connect and retry delays under the test's
    // control: they elapse through timers->advance and not by waiting.
    session = CallSessionService::create(
        crypto, api, signaling, [id]() -> Task<std::string> { co_return id; }, webrtc,
        std::move(callbacks), timers);
  }

  // Finishing the hint is not enough, since handling a signal can start further work on the event
  // loop; draining it afterwards lets checks made right after wake see the settled state.
  void wake(const std::string& callId) {
    runTask(session->handleHint(callId));
    drainEvents();
  }
  // The newest connection, not the one of a particular peer: with two peers it belongs to
  // whichever offer came last. At least one connection must exist, because back() on an empty
  // vector is undefined.
  test::FakePeerConnection& lastConnection() { return *webrtc->connections.back(); }

  std::string user;
  std::string device;
  std::shared_ptr<test::FakeCallApi> api;
  std::shared_ptr<test::FakeCallCrypto> crypto;
  std::shared_ptr<test::FakeWebRtcService> webrtc = std::make_shared<test::FakeWebRtcService>();
  std::shared_ptr<async::FakeTimers> timers = std::make_shared<async::FakeTimers>();
  std::shared_ptr<CallSignalingClient> signaling;
  std::shared_ptr<CallSessionService> session;
  std::vector<CallPhase> phases;
  std::vector<CallEndReason> ends;
  std::vector<std::string> remoteStreams;
};

// Alice (A1) calls Bob, who has two devices (B1, B2); Carol (C1) stands apart.
struct World {
  // Must stay the first member: the devices below take it in their initializers, and members are
  // initialized in the order they are declared.
  std::shared_ptr<FakeCallServer> server = std::make_shared<FakeCallServer>();
  Device a1{server, "alice", "A1", {"A1"}};
  // Bob's two devices carry the same own-device list, which is what lets one tell the other that
  // the call was taken.
  Device b1{server, "bob", "B1", {"B1", "B2"}};
  Device b2{server, "bob", "B2", {"B1", "B2"}};
  Device c1{server, "carol", "C1", {"C1"}};
  // The call that send and pump refer to by default. startCall does not fill it in; prepare does,
  // and tests that start a call themselves copy the id from the session.
  std::string callId;
  // What the last startCall reported, including the text for a start that succeeded. Keeping it as
  // a string lets an event in the table check a refusal that would otherwise leave the lambda as
  // an exception.
  std::string error;

  // An id that is none of A1, B1 or B2 falls through to Carol's device, so a mistyped id does not
  // fail here but acts as C1.
  Device& device(const std::string& id) {
    if (id == "A1") return a1;
    if (id == "B1") return b1;
    if (id == "B2") return b2;
    return c1;
  }
  std::vector<CallTarget> bobsDevices() const { return {{"B1", "bob"}, {"B2", "bob"}}; }

  void startCall(const std::string& kind = "audio") {
    auto t = a1.session->startCall("chat-1", kind, bobsDevices());
    // errorText runs the task and turns its exception into a string, so a refused start does not
    // abort the test; the caller decides whether error matters.
    error = test::errorText<std::exception>(t);
    drainEvents();
  }
  CallSignalPayload payload(CallSignalKind kind, const std::string& id, OrderedJson body = {}) {
    CallSignalPayload p;
    p.kind = kind;
    p.callId = id;
    // A default OrderedJson is null, not an empty object. Null and other non-object bodies become
    // {} here, so a signal sent without a body still carries an object.
    p.body = body.is_object() ? body : OrderedJson::object();
    return p;
  }
  // A signal from one device to another in `resource`'s signals, then the receiver wakes.
  void send(const std::string& from, const std::string& to, CallSignalKind kind,
            OrderedJson body = {}, std::optional<std::string> resource = std::nullopt) {
    // The same id is used for the mailbox and inside the payload, so the two agree. Naming another
    // resource, as with "call-other", makes a signal that belongs wholly to that other call.
    const std::string res = resource.value_or(callId);
    // The signal goes straight into the mailbox under the sender's account, without the sender's
    // session knowing. That is how B1 can send an offer while its own session is still idle.
    server->inject(res, device(from).user, from, to, payload(kind, res, std::move(body)));
    device(to).wake(res);
  }
  // Carol's own call, whose invite reaches `to`.
  void inviteFromCarol(const std::string& to) {
    // Carol's session takes no part in this call. The record is put on the server by hand because
    // the receiver fetches the invited call and compares its caller device with the sender;
    // without a record naming C1 the invite could not ring.
    Call c;
    c.id = "call-carol";
    c.callerId = "carol";
    c.callerDeviceId = "C1";
    server->calls[c.id] = c;
    send("C1", to, CallSignalKind::invite, {{"chat_id", "chat-9"}, {"call_kind", "audio"}}, c.id);
  }
  // Wakes every device for the call until no signal waits any more.
  void pump() {
    // Several rounds are needed because handling one signal posts others: an offer brings an
    // answer and candidates, which the other side takes up in its next turn. The limit of 20 ends
    // the loop when something stays in the mailbox, such as a signal for C1, which is not woken
    // here, or one of another call.
    for (int round = 0; round < 20 && !server->mailbox.empty(); ++round) {
      for (Device* d : {&a1, &b1, &b2}) d->wake(callId);
    }
  }
};

// The starting point of a table row. The caller states are about A1 and the callee states about
// B1, so a row's subject has to match its setup.
enum class Setup {
  idle,
  callerRinging,
  calleeRinging,
  calleeConnecting,
  callerConnecting,
  callerActive
};

// Expects a fresh World and stops at the requested phase. Except for idle it leaves callId set and
// two invites from A1 already posted, which is why several tests skip the first two signals.
void prepare(World& w, Setup setup) {
  if (setup == Setup::idle) return;
  w.startCall();
  w.callId = w.a1.session->call()->id;
  if (setup == Setup::callerRinging) return;
  if (setup == Setup::callerConnecting || setup == Setup::callerActive) {
    // An offer whose other side the fake cannot find: negotiated, never connected by itself.
    w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:nowhere"}});
    if (setup == Setup::callerConnecting) return;
    // Reported on A1's side alone. B1's own session never accepted and B2 never replied, so B2
    // still counts as ringing; this is why leaving an active call also has to send a hangup to B2.
    w.a1.lastConnection().emitState("connected");
    drainEvents();
    return;
  }
  // B2 is not woken: its invite stays in the mailbox and its session idle until a test wakes it.
  w.b1.wake(w.callId);
  if (setup == Setup::calleeRinging) return;
  // A1 is not woken afterwards, so B1's offer and candidate wait in the mailbox and B1 remains
  // connecting without an answer.
  runTask(w.b1.session->accept());
  drainEvents();
}

// Turns sent signals into strings such as "hangup>B1", in posting order. The start position counts
// in server->posted over all senders, not per device, so a mark has to be taken as posted.size():
// after B1's accept it also covers Alice's two invites.
std::vector<std::string> sentSummary(const World& w, const std::string& device, size_t from) {
  std::vector<std::string> out;
  for (const auto& s : w.server->sentBy(device, from)) {
    out.push_back(std::string(s.payload.kind.wireValue()) + ">" + s.toDeviceId);
  }
  return out;
}

// One row of the table. An empty reason is itself a claim, that the event ends no call on the
// subject, and sent is compared exactly, so order and the absence of further signals count too.
struct Case {
  const char* name;
  Setup setup;
  const char* subject;
  std::function<void(World&)> event;
  CallPhase phase;
  std::optional<CallEndReason> reason;
  std::vector<std::string> sent;
};

TEST(CallSessionTable, PhaseEventOutcome) {
  const auto acceptWith = [](int status) {
    return [status](World& w) {
      // Set when the event runs, after prepare, so the ringing itself is undisturbed and just the
      // answer is refused. Status 409 has to be read as taken by another device, while 500 stands
      // for other refusals and ends as failed.
      w.server->answerError = ApiError{"refused", status, std::nullopt};
      runTask(w.b1.session->accept());
      drainEvents();
    };
  };
  const std::vector<Case> cases = {
      {"idle: startCall rings two devices",
       Setup::idle,
       "A1",
       [](World& w) { w.startCall(); },
       CallPhase::outgoingRinging,
       std::nullopt,
       {"invite>B1", "invite>B2"}},
      {"ringing: a second startCall is refused",
       Setup::callerRinging,
       "A1",
       [](World& w) {
         // Goes through World::startCall so that the refusal ends up in w.error; calling the
         // session directly would need its own handling of the exception.
         w.startCall();
         EXPECT_EQ(w.error, "Es läuft bereits ein Anruf (phase=CallPhase.outgoingRinging)");
       },
       CallPhase::outgoingRinging,
       std::nullopt,
       {}},
      {"idle: an invite rings",
       Setup::idle,
       "B1",
       [](World& w) { w.inviteFromCarol("B1"); },
       CallPhase::incomingRinging,
       std::nullopt,
       {}},
      {"ringing out: an invite gets busy",
       Setup::callerRinging,
       "A1",
       [](World& w) { w.inviteFromCarol("A1"); },
       CallPhase::outgoingRinging,
       std::nullopt,
       {"busy>C1"}},
      {"active: an invite gets busy",
       Setup::callerActive,
       "A1",
       [](World& w) { w.inviteFromCarol("A1"); },
       CallPhase::active,
       std::nullopt,
       {"busy>C1"}},
      {"ringing out: an offer connects",
       Setup::callerRinging,
       "A1",
       [](World& w) {
         // This description points to no connection the fake knows, so negotiation completes with
         // an answer and a local candidate but the call stays at connecting.
         w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:elsewhere"}});
       },
       CallPhase::connecting,
       std::nullopt,
       {"answer>B1", "ice_candidate>B1"}},
      {"ringing in: an offer is not answered before accept",
       Setup::calleeRinging,
       "B1",
       [](World& w) {
         // An offer before the user has accepted must not cause an answer, since that would open a
         // connection the callee never agreed to; the row therefore expects no signal at all.
         w.send("A1", "B1", CallSignalKind::offer, {{"sdp", "fake-sdp:elsewhere"}});
       },
       CallPhase::incomingRinging,
       std::nullopt,
       {}},
      {"connecting: connected makes it active",
       Setup::callerConnecting,
       "A1",
       [](World& w) {
         w.a1.lastConnection().emitState("connected");
         drainEvents();
       },
       CallPhase::active,
       std::nullopt,
       {}},
      {"ringing out: hangUp tells the invited devices",
       Setup::callerRinging,
       "A1",
       [](World& w) { runTask(w.a1.session->hangUp()); },
       CallPhase::idle,
       CallEndReason::hangup,
       {"hangup>B1", "hangup>B2"}},
      {"ringing out: one device's decline leaves the other one ringing",
       Setup::callerRinging,
       "A1",
       [](World& w) {
         w.send("B1", "A1", CallSignalKind::decline, {{"reason", "declined"}});
       },
       CallPhase::outgoingRinging,
       std::nullopt,
       {}},
      {"ringing out: one device's busy leaves the other one ringing",
       Setup::callerRinging,
       "A1",
       [](World& w) { w.send("B2", "A1", CallSignalKind::busy); },
       CallPhase::outgoingRinging,
       std::nullopt,
       {}},
      {"ringing out: the call ends when every device has said no",
       Setup::callerRinging,
       "A1",
       [](World& w) {
         // A refusal takes one device off the ringing ones. After B1's decline B2 is still left
         // and the call rings on; B2's busy leaves nobody and ends it, with no hangup sent because
         // both have already said no.
         w.send("B1", "A1", CallSignalKind::decline, {{"reason", "declined"}});
         w.send("B2", "A1", CallSignalKind::busy);
       },
       CallPhase::idle,
       CallEndReason::hangup,
       {}},
      {"ringing in: the caller hangs up",
       Setup::calleeRinging,
       "B1",
       [](World& w) { w.send("A1", "B1", CallSignalKind::hangup); },
       CallPhase::idle,
       CallEndReason::hangup,
       {}},
      {"ringing in: answered on an own device",
       Setup::calleeRinging,
       "B1",
       [](World& w) { w.send("B2", "B1", CallSignalKind::cancelOwnDevices); },
       CallPhase::idle,
       CallEndReason::answeredElsewhere,
       {}},
      {"connecting: answered elsewhere changes nothing",
       Setup::calleeConnecting,
       "B1",
       [](World& w) { w.send("B2", "B1", CallSignalKind::cancelOwnDevices); },
       CallPhase::connecting,
       std::nullopt,
       {}},
      {"ringing in: accept offers to the caller",
       Setup::calleeRinging,
       "B1",
       [](World& w) {
         // The expected order matters: B2 is told to stop ringing before the offer goes to the
         // caller, and the candidate follows the offer it belongs to.
         runTask(w.b1.session->accept());
         drainEvents();
       },
       CallPhase::connecting,
       std::nullopt,
       {"cancel_own_devices>B2", "offer>A1", "ice_candidate>A1"}},
      {"ringing in: accept refused with 409",
       Setup::calleeRinging,
       "B1",
       acceptWith(409),
       CallPhase::idle,
       CallEndReason::answeredElsewhere,
       {}},
      {"ringing in: accept refused otherwise",
       Setup::calleeRinging,
       "B1",
       acceptWith(500),
       CallPhase::idle,
       CallEndReason::failed,
       {}},
      {"ringing in: decline",
       Setup::calleeRinging,
       "B1",
       [](World& w) { runTask(w.b1.session->decline()); },
       CallPhase::idle,
       CallEndReason::declined,
       {"decline>A1"}},
      {"ringing out: nobody answers in time",
       Setup::callerRinging,
       "A1",
       [](World& w) {
         // Just Alice's clock moves. Her timeout has to tell both invited devices, which would
         // otherwise go on ringing for a call she has given up.
         w.a1.timers->advance(CallSessionService::kRingTimeoutMs);
         drainEvents();
       },
       CallPhase::idle,
       CallEndReason::hangup,
       {"hangup>B1", "hangup>B2"}},
      {"ringing in: the user does not answer in time",
       Setup::calleeRinging,
       "B1",
       [](World& w) {
         // Bob's clock reaches the limit while Alice's stands still. B1 stops silently, because a
         // hangup from it would end a call that B2 could still take.
         w.b1.timers->advance(CallSessionService::kRingTimeoutMs);
         drainEvents();
       },
       CallPhase::idle,
       CallEndReason::hangup,
       {}},
      {"idle: a stray hangup is ignored",
       Setup::idle,
       "B1",
       [](World& w) {
         // send needs a call id and the idle setup provides none, so an id the server has no
         // record of is set first.
         w.callId = "call-unknown";
         w.send("A1", "B1", CallSignalKind::hangup);
       },
       CallPhase::idle,
       std::nullopt,
       {}},
      {"ringing in: a hangup of another call is ignored",
       Setup::calleeRinging,
       "B1",
       [](World& w) { w.send("A1", "B1", CallSignalKind::hangup, {}, "call-other"); },
       CallPhase::incomingRinging,
       std::nullopt,
       {}},
      {"ringing in: a hangup from outside the call is ignored",
       Setup::calleeRinging,
       "B1",
       [](World& w) { w.send("C1", "B1", CallSignalKind::hangup); },
       CallPhase::incomingRinging,
       std::nullopt,
       {}},
      {"ringing in: cancel_own_devices of another account is ignored",
       Setup::calleeRinging,
       "B1",
       [](World& w) { w.send("A1", "B1", CallSignalKind::cancelOwnDevices); },
       CallPhase::incomingRinging,
       std::nullopt,
       {}},
      {"active: hangUp tells the peer and the device still ringing",
       Setup::callerActive,
       "A1",
       [](World& w) { runTask(w.a1.session->hangUp()); },
       CallPhase::idle,
       CallEndReason::hangup,
       {"hangup>B1", "hangup>B2"}},
      {"active: the last peer leaves",
       Setup::callerActive,
       "A1",
       [](World& w) { w.send("B1", "A1", CallSignalKind::hangup); },
       CallPhase::idle,
       CallEndReason::hangup,
       {"hangup>B2"}},
      {"connecting: a decline of another invited device leaves the peer",
       Setup::callerConnecting,
       "A1",
       [](World& w) { w.send("B2", "A1", CallSignalKind::decline); },
       CallPhase::connecting,
       std::nullopt,
       {}},
      {"connecting callee: hangUp",
       Setup::calleeConnecting,
       "B1",
       [](World& w) { runTask(w.b1.session->hangUp()); },
       CallPhase::idle,
       CallEndReason::hangup,
       {"hangup>A1"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    prepare(w, c.setup);
    // Fetched after prepare, and the marks below are taken after it as well, so what the setup
    // itself sent or recorded does not count as the outcome of the event.
    Device& subject = w.device(c.subject);
    const size_t sentMark = w.server->posted.size();
    const size_t endMark = subject.ends.size();
    const size_t phaseMark = subject.phases.size();
    c.event(w);
    drainEvents();

    EXPECT_EQ(subject.session->phase(), c.phase);
    std::vector<CallEndReason> ends(subject.ends.begin() + endMark, subject.ends.end());
    if (c.reason) {
      // Exactly one end is required: a call reported as ended twice would notify the user twice.
      // The assertion also protects the element access after it.
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0], *c.reason);
      // The end passes through ended on its way to idle.
      std::vector<CallPhase> tail(subject.phases.end() - 2, subject.phases.end());
      EXPECT_EQ(tail, (std::vector<CallPhase>{CallPhase::ended, CallPhase::idle}));
      EXPECT_FALSE(subject.session->call());
      EXPECT_TRUE(subject.session->peers().empty());
      // Once the call is over the signaling client must no longer follow its id, or it would keep
      // asking for signals of a finished call.
      EXPECT_TRUE(subject.signaling->trackedCallIds().empty());
    } else {
      EXPECT_TRUE(ends.empty());
    }
    // For rows that stay idle, equal phases before and after are not enough, since the session
    // might have rung briefly and returned. An unchanged history shows that nothing happened in
    // between.
    if (c.phase == CallPhase::idle && !c.reason) EXPECT_EQ(subject.phases.size(), phaseMark);
    EXPECT_EQ(sentSummary(w, c.subject, sentMark), c.sent);
  }
}

TEST(CallSessionSignals, InvitesCarryOwnSequenceNumbersAndTheChat) {
  World w;
  runTask(w.a1.session->startCall("chat-1", "video", w.bobsDevices()));
  const auto sent = w.server->sentBy("A1");
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // One counter runs over the receiving devices: the invite to B1 carries 0 and the one to B2
    // carries 1, instead of each device starting again at 0.
    EXPECT_EQ(sent[i].payload.seq, static_cast<int64_t>(i));
    EXPECT_EQ(sent[i].payload.body, (OrderedJson{{"chat_id", "chat-1"}, {"call_kind", "video"}}));
    EXPECT_EQ(sent[i].resourceCallId, w.a1.session->call()->id);
  }
  EXPECT_EQ(w.a1.signaling->trackedCallIds(), (std::vector<std::string>{w.a1.session->call()->id}));
}

// No targets is not an error. The call exists, rings and is tracked for signals, although there is
// nobody to invite.
TEST(CallSessionSignals, EmptyTargetListRingsButSendsNothing) {
  World w;
  runTask(w.a1.session->startCall("chat-1", "audio", {}));
  EXPECT_EQ(w.a1.session->phase(), CallPhase::outgoingRinging);
  EXPECT_TRUE(w.server->posted.empty());
  EXPECT_EQ(w.a1.signaling->trackedCallIds().size(), 1u);
}

TEST(CallSessionSignals, BusyIsPostedToTheInvitingCall) {
  World w;
  prepare(w, Setup::callerRinging);
  w.inviteFromCarol("A1");
  // The 2 skips the invites to B1 and B2 that prepare caused, so the list starts with the reply to
  // Carol.
  const auto sent = w.server->sentBy("A1", 2);
  ASSERT_EQ(sent.size(), 1u);
  // The busy has to travel in Carol's call, both as mailbox and in the payload. Sent in Alice's
  // own call it would not reach the session that is ringing for Carol's, and it would count
  // against the wrong call.
  EXPECT_EQ(sent[0].resourceCallId, "call-carol");
  EXPECT_EQ(sent[0].payload.callId, "call-carol");
  EXPECT_EQ(w.a1.session->call()->id, w.callId);
}

TEST(CallSessionSignals, RepeatedInviteToTheRingingCallIsNotBusy) {
  World w;
  prepare(w, Setup::calleeRinging);
  // The invite names the call that is already ringing, so it is a repeat and not a competing call;
  // answering busy here would make Alice drop the call Bob is about to take.
  w.send("A1", "B1", CallSignalKind::invite);
  EXPECT_TRUE(w.server->sentBy("B1").empty());
  EXPECT_EQ(w.b1.session->phase(), CallPhase::incomingRinging);
}

TEST(CallSessionSignals, InviteFromADeviceOtherThanTheCallerIsDropped) {
  World w;
  prepare(w, Setup::callerRinging);
  // Carol forwards Alice's call id as if it were hers; Alice's own invite is gone.
  w.server->mailbox.clear();
  // The server's record names A1 as the caller device, while this invite comes from C1. The
  // mismatch must keep B2 from ringing at all, which is why its phase history has to be empty and
  // not merely end in idle.
  w.send("C1", "B2", CallSignalKind::invite);
  EXPECT_EQ(w.b2.session->phase(), CallPhase::idle);
  EXPECT_TRUE(w.b2.phases.empty());
}

TEST(CallSessionSignals, AFailingSignalCostsOnlyItself) {
  World w;
  prepare(w, Setup::callerRinging);
  // The log service is one instance shared by the whole process, so entries of earlier tests are
  // removed before this one looks for its own.
  LogService::instance().clear();
  // Both signals are put in the mailbox before the single wake, the unreadable one first. If its
  // failure stopped the loop over the fetched signals, the hangup behind it would be lost and the
  // call would ring on.
  w.server->injectRaw(w.callId, "bob", "B1", "A1", "!!not base64!!");
  w.server->inject(w.callId, "bob", "B1", "A1", w.payload(CallSignalKind::hangup, w.callId));
  w.a1.wake(w.callId);
  EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
  bool logged = false;
  for (const auto& e : LogService::instance().logs()) {
    // rfind with position 0 succeeds just for a message that starts with the text. The signal's id
    // between the two parts is left open by searching for the rest separately.
    if (e.level == LogLevel::error && e.message.rfind("[Call] Signal ", 0) == 0 &&
        e.message.find(" von bob/B1 nicht verarbeitbar: ") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(CallSessionSignals, UntrustedSenderIsRefusedAndUnreachableListOnlyWarns) {
  World w;
  prepare(w, Setup::callerRinging);
  w.a1.crypto->untrusted.insert("B1");
  w.send("B1", "A1", CallSignalKind::decline);
  EXPECT_EQ(w.a1.session->phase(), CallPhase::outgoingRinging);

  LogService::instance().clear();
  // Now the fetch itself fails, before there is a signal to handle. The hint must still finish,
  // leaving a log entry instead of ending the call.
  w.server->popError = ApiError{"offline", 0, std::nullopt};
  w.a1.wake(w.callId);
  const auto logs = LogService::instance().logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().message, "[Call] Signale für " + w.callId + " nicht abholbar: offline");
}

TEST(CallSessionSignals, FailedDeclineAndHangUpStillEnd) {
  {
    World w;
    prepare(w, Setup::calleeRinging);
    // Without a session the decline cannot be encrypted for A1. The user's decision still has to
    // count: the phone stops ringing with the reason declined even though nothing could be sent.
    w.b1.crypto->noSessionWith.insert("A1");
    runTask(w.b1.session->decline());
    EXPECT_EQ(w.b1.session->phase(), CallPhase::idle);
    EXPECT_EQ(w.b1.ends, (std::vector<CallEndReason>{CallEndReason::declined}));
  }
  {
    World w;
    prepare(w, Setup::callerRinging);
    // Two failures at once: the hangup to B1 cannot be encrypted and the one to B2 cannot be
    // posted. Ending the record on the server is a separate request and must still go out.
    w.a1.crypto->noSessionWith.insert("B1");
    w.server->sendError = ApiError{"down", 503, std::nullopt};
    runTask(w.a1.session->hangUp());
    EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
    EXPECT_EQ(w.a1.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
    EXPECT_EQ(w.server->ended.back(), std::make_pair(w.callId, std::string("hangup")));
  }
  {
    // One device without a session does not keep the other from being told.
    World w;
    prepare(w, Setup::callerRinging);
    w.a1.crypto->noSessionWith.insert("B1");
    runTask(w.a1.session->hangUp());
    EXPECT_EQ(sentSummary(w, "A1", 2), (std::vector<std::string>{"hangup>B2"}));
  }
}

TEST(CallSessionFailures, StartCallRefusals) {
  {
    World w;
    // The server refuses before a call exists, so nothing has to be undone: no phase was reported,
    // and the server's text follows the session's own prefix.
    w.server->createError = ApiError{"chat not found", 404, std::nullopt};
    auto t = w.a1.session->startCall("chat-1", "audio", w.bobsDevices());
    EXPECT_EQ(test::errorText<StateError>(t), "Anruf konnte nicht angelegt werden: chat not found");
    EXPECT_TRUE(w.a1.phases.empty());
  }
  {
    World w;
    // Capture fails after the call was created and ringing reported, so it has to be taken back:
    // ended, then idle, and the record closed as failed. No invite was posted, which shows that
    // capture comes before the invites and Bob's devices never rang.
    w.a1.webrtc->failGetUserMedia = true;
    auto t = w.a1.session->startCall("chat-1", "video", w.bobsDevices());
    EXPECT_EQ(test::errorText<service::WebRtcError>(t), "fake: capture refused");
    EXPECT_EQ(w.a1.phases, (std::vector<CallPhase>{CallPhase::outgoingRinging, CallPhase::ended,
                                                   CallPhase::idle}));
    EXPECT_EQ(w.a1.ends, (std::vector<CallEndReason>{CallEndReason::failed}));
    ASSERT_EQ(w.server->ended.size(), 1u);
    EXPECT_EQ(w.server->ended[0].second, "failed");
    EXPECT_TRUE(w.server->posted.empty());
  }
  {
    World w;
    // The call fails when an invited device has no encryption session. By then the microphone is
    // open, so the stream has to be released, and the count of 1 rules out both a leak and a
    // second release.
    w.a1.crypto->noSessionWith.insert("B2");
    auto t = w.a1.session->startCall("chat-1", "audio", w.bobsDevices());
    EXPECT_NE(test::errorText<StateError>(t).find("No Double Ratchet session"), std::string::npos);
    EXPECT_EQ(w.a1.ends, (std::vector<CallEndReason>{CallEndReason::failed}));
    EXPECT_EQ(w.a1.webrtc->streams.at(0)->disposeCount, 1);
  }
}

// Without relay access the call is not placed at all: nothing rings, no record is made that
// the callee's history could show as missed, and the microphone stays off.
TEST(CallSessionFailures, NoRelayRefusesTheCallBeforeItExists) {
  struct Case {
    const char* name;
    // Empty stands for a server that refuses credentials; a value with no URLs or with an
    // oversized password stands for credentials that came but cannot be used. The two lead to
    // different messages but the same refusal.
    std::optional<TurnCredentials> turn;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the server gives no credentials", std::nullopt, "Kein TURN-Relay erreichbar: no relay"},
      {"the credentials name no relay",
       TurnCredentials{{}, "u1", "p1"},
       "Kein TURN-Relay erreichbar: keine verwendbaren Zugangsdaten"},
      {"the platform would refuse the credentials",
       TurnCredentials{{"turn:127.0.0.1:3478"}, "u1",
                       std::string(CallSessionService::kMaxTurnCredentialBytes + 1, 'x')},
       "Kein TURN-Relay erreichbar: keine verwendbaren Zugangsdaten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Set before startCall, because the relay check runs ahead of creating the call. The empty
    // call list afterwards proves that order: a later check would have left a record behind.
    w.server->turn = c.turn;
    auto t = w.a1.session->startCall("chat-1", "audio", w.bobsDevices());
    EXPECT_EQ(test::errorText<RelayUnavailableError>(t), c.error);
    EXPECT_TRUE(w.a1.phases.empty());
    EXPECT_TRUE(w.server->calls.empty());
    EXPECT_TRUE(w.server->posted.empty());
    EXPECT_TRUE(w.a1.webrtc->streams.empty());
  }
}

TEST(CallSessionFailures, AcceptFailureAfterTheAnswerEndsAsFailed) {
  World w;
  prepare(w, Setup::calleeRinging);
  // The server takes Bob's answer first and capture fails after it. By then the record counts as
  // answered, so the session has to end it as failed as well as reporting the error to the caller
  // of accept.
  w.b1.webrtc->failGetUserMedia = true;
  auto t = w.b1.session->accept();
  EXPECT_EQ(test::errorText<service::WebRtcError>(t), "fake: capture refused");
  EXPECT_EQ(w.b1.ends, (std::vector<CallEndReason>{CallEndReason::failed}));
  EXPECT_EQ(w.server->ended.back(), std::make_pair(w.callId, std::string("failed")));
}

TEST(CallSessionFailures, RefusedRemoteDescriptionCostsTheSignal) {
  World w;
  prepare(w, Setup::callerRinging);
  // Alice's connection rejects the offer's description. That costs the one signal: no answer goes
  // out and she keeps ringing, so B2 can still take the call.
  w.a1.webrtc->failSetRemoteDescription = true;
  w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:x"}});
  EXPECT_EQ(w.a1.session->phase(), CallPhase::outgoingRinging);
  EXPECT_TRUE(w.server->sentBy("A1", 2).empty());
}

// ---- Peer connections and local media ------------------------------------------------------

TEST(CallSessionMedia, TwoDevicesConnectAndSeeEachOther) {
  World w;
  runTask(w.a1.session->startCall("chat-1", "video", w.bobsDevices()));
  w.callId = w.a1.session->call()->id;
  w.b1.wake(w.callId);
  // B2 has to be ringing before B1 accepts; a device that had not fetched its invite would have no
  // call to end as answered elsewhere.
  w.b2.wake(w.callId);
  runTask(w.b1.session->accept());
  w.pump();
  EXPECT_EQ(w.a1.session->phase(), CallPhase::active);
  EXPECT_EQ(w.b1.session->phase(), CallPhase::active);
  // B2 heard that B1 took the call.
  EXPECT_EQ(w.b2.ends, (std::vector<CallEndReason>{CallEndReason::answeredElsewhere}));
  // One report per remote track (audio and video) of the same stream.
  ASSERT_EQ(w.a1.remoteStreams.size(), 2u);
  EXPECT_EQ(w.a1.remoteStreams[0].rfind("bob|B1=remote-of-", 0), 0u);
  ASSERT_EQ(w.b1.remoteStreams.size(), 2u);
  EXPECT_EQ(w.b1.remoteStreams[0].rfind("alice|A1=remote-of-", 0), 0u);

  runTask(w.b1.session->hangUp());
  w.pump();
  EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
  EXPECT_EQ(w.a1.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
  EXPECT_TRUE(w.a1.lastConnection().closed);
  // The captured stream is released exactly once when the call ends from the other side, and the
  // session lets go of it, so the camera and microphone do not stay on.
  EXPECT_EQ(w.a1.webrtc->streams.at(0)->disposeCount, 1);
  EXPECT_FALSE(w.a1.session->localStream());
}

TEST(CallSessionMedia, ConnectsWhenTheCandidateOvertookTheOffer) {
  World w;
  prepare(w, Setup::calleeConnecting);
  // The server lists B1's candidate before its offer.
  auto& box = w.server->mailbox;
  // Moves the candidates in front of the remaining signals while each group keeps its own order.
  // A1 then meets B1's candidate before it knows of any connection to B1.
  std::stable_partition(box.begin(), box.end(), [](const FakeCallServer::Delivery& d) {
    // The fake encryption leaves the payload readable as base64 of its JSON, so the test can sort
    // by kind without asking the receiver to decrypt.
    const auto p =
        CallSignalPayload::fromJson(parseJson(toString(base64Decode(d.signal.ciphertext))));
    return p.kind == CallSignalKind::iceCandidate;
  });
  w.pump();
  EXPECT_EQ(w.a1.session->phase(), CallPhase::active);
  EXPECT_EQ(w.b1.session->phase(), CallPhase::active);
}

TEST(CallSessionMedia, EarlyCandidateWaitsInAPlaceholder) {
  World w;
  prepare(w, Setup::callerRinging);
  const OrderedJson early = {
      {"candidate", test::relayCandidateOf("early")}, {"sdp_mid", "0"}, {"sdp_m_line_index", 0}};
  w.send("B1", "A1", CallSignalKind::iceCandidate, early);
  // The candidate came before any offer, so the session keeps a peer entry without a connection
  // whose sole purpose is to hold the queue. No connection is created for a candidate alone.
  ASSERT_EQ(w.a1.session->peers().size(), 1u);
  EXPECT_FALSE(w.a1.session->peers()[0].second.connection);
  EXPECT_EQ(w.a1.session->peers()[0].second.pendingCandidates.size(), 1u);
  EXPECT_TRUE(w.a1.webrtc->connections.empty());

  w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:x"}});
  auto& pc = w.a1.lastConnection();
  // WebRTC takes candidates just after a remote description is set, so the queued one has to
  // follow it. The local track is added before createAnswer, or the answer would not offer Alice's
  // audio.
  const std::vector<std::string> expectedStart = {
      "addTrack:audio", "setRemoteDescription:offer",
      "addIceCandidate:" + test::relayCandidateOf("early"), "createAnswer",
      "setLocalDescription:answer"};
  // Compares a prefix, since further calls may follow the answer; the length check comes first
  // because the range built next must not run past the end.
  ASSERT_GE(pc.calls.size(), expectedStart.size());
  EXPECT_EQ(std::vector<std::string>(pc.calls.begin(), pc.calls.begin() + expectedStart.size()),
            expectedStart);
  EXPECT_TRUE(w.a1.session->peers()[0].second.pendingCandidates.empty());

  // With the remote description in place the queue is no longer used, and a late candidate goes to
  // the connection directly.
  w.send("B1", "A1", CallSignalKind::iceCandidate, {{"candidate", test::relayCandidateOf("late")}});
  EXPECT_EQ(pc.calls.back(), "addIceCandidate:" + test::relayCandidateOf("late"));
}

// The platform may refuse one of the queued candidates (a peer's malformed or unusable one): it
// is logged and skipped, the rest still go in in arrival order, and the description that let
// the queue go is still taken (an offer still gets its answer).
TEST(CallSessionMedia, ARefusedQueuedCandidateCostsOnlyItself) {
  struct DrainCase {
    const char* what;
    ::varnel::Setup setup;
    const char* from;
    const char* to;
    // The sender in the form used for peer entries, needed to build the exact warning expected at
    // the end.
    const char* fromKey;
    CallSignalKind description;
    std::vector<std::string> followUp;  // the receiver's calls after the candidates
    std::vector<std::string> sent;      // what else than candidates the receiver sends then
  };
  const std::vector<DrainCase> cases = {
      {"offer to the ringing caller",
       Setup::callerRinging,
       "B1",
       "A1",
       "bob|B1",
       CallSignalKind::offer,
       {"createAnswer", "setLocalDescription:answer"},
       {"answer>B1"}},
      {"answer to the offering callee",
       Setup::calleeConnecting,
       "A1",
       "B1",
       "alice|A1",
       CallSignalKind::answer,
       {},
       {}},
  };
  auto candidate = [](const std::string& text) {
    return OrderedJson{{"candidate", text}, {"sdp_mid", "0"}, {"sdp_m_line_index", 0}};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // Both sides refuse the same candidate because either can be the receiver. It is set before
    // prepare, which in the callee case already creates the connection.
    for (Device* d : {&w.a1, &w.b1}) {
      d->webrtc->refusedCandidates.insert(test::relayCandidateOf("bad"));
    }
    prepare(w, c.setup);
    Device& receiver = w.device(c.to);
    const size_t sentMark = w.server->posted.size();
    LogService::instance().clear();
    w.send(c.from, c.to, CallSignalKind::iceCandidate, candidate(test::relayCandidateOf("bad")));
    w.send(c.from, c.to, CallSignalKind::iceCandidate, candidate(test::relayCandidateOf("good")));
    ASSERT_EQ(receiver.session->peers().size(), 1u);
    // Both wait, even in the callee case where a connection exists: it has made an offer but has
    // no remote description until the answer arrives.
    EXPECT_EQ(receiver.session->peers()[0].second.pendingCandidates.size(), 2u);
    w.send(c.from, c.to, c.description, {{"sdp", "fake-sdp:nowhere"}});

    const auto& pc = receiver.lastConnection();
    std::vector<std::string> expected = {
        "setRemoteDescription:" + std::string(c.description.wireValue()),
        "addIceCandidate:" + test::relayCandidateOf("bad"),
        "addIceCandidate:" + test::relayCandidateOf("good")};
    expected.insert(expected.end(), c.followUp.begin(), c.followUp.end());
    // Skips what the connection did earlier, such as adding tracks, by starting at the
    // description. From there the calls must match without gaps, so a refused candidate is tried
    // once and not repeated.
    const auto start = std::find(pc.calls.begin(), pc.calls.end(), expected[0]);
    ASSERT_GE(pc.calls.end() - start, static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(start, start + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    // calls records attempts, whereas addedCandidates holds what was accepted; "bad" therefore
    // appears in the first and not in the second.
    ASSERT_EQ(pc.addedCandidates.size(), 1u);
    EXPECT_EQ(pc.addedCandidates[0].candidate, test::relayCandidateOf("good"));
    EXPECT_TRUE(receiver.session->peers()[0].second.pendingCandidates.empty());

    std::vector<std::string> sent;
    for (const auto& s : w.server->sentBy(c.to, sentMark)) {
      // The receiver's own local candidates are left out, as the row is about whether the
      // description still gets its reply.
      if (s.payload.kind == CallSignalKind::iceCandidate) continue;
      sent.push_back(std::string(s.payload.kind.wireValue()) + ">" + s.toDeviceId);
    }
    EXPECT_EQ(sent, c.sent);
    const std::string warning =
        std::string("[Call] ICE-Kandidat von ") + c.fromKey + " abgelehnt: fake: candidate refused";
    bool warned = false;
    for (const auto& e : LogService::instance().logs()) {
      if (e.level == LogLevel::warning && e.message == warning) warned = true;
    }
    EXPECT_TRUE(warned) << warning;
  }
}

TEST(CallSessionMedia, CandidateOfTheWrongTypeFailsTheSignal) {
  World w;
  prepare(w, Setup::callerRinging);
  // A number where a string is expected has to be rejected before a placeholder is made; otherwise
  // a malformed signal would leave a peer entry in the call.
  w.send("B1", "A1", CallSignalKind::iceCandidate, {{"candidate", 5}});
  EXPECT_TRUE(w.a1.session->peers().empty());
}

TEST(CallSessionMedia, AnswerFromUnknownDeviceOrPlaceholderIsIgnored) {
  World w;
  prepare(w, Setup::calleeConnecting);
  auto& pc = w.b1.lastConnection();
  const size_t before = pc.calls.size();
  // C1 is no peer of this call, so its answer must not touch the connection that waits for
  // Alice's. An unchanged number of calls shows that it was not even tried.
  w.send("C1", "B1", CallSignalKind::answer, {{"sdp", "fake-sdp:x"}});
  EXPECT_EQ(pc.calls.size(), before);

  World v;
  prepare(v, Setup::callerRinging);
  v.send("B1", "A1", CallSignalKind::iceCandidate, {{"candidate", test::relayCandidateOf("c")}});
  // B1 is known here, but just as a placeholder from its early candidate. An answer replies to an
  // offer Alice never made, so it must neither create a connection nor mark the description as
  // set.
  v.send("B1", "A1", CallSignalKind::answer, {{"sdp", "fake-sdp:x"}});
  EXPECT_TRUE(v.a1.webrtc->connections.empty());
  EXPECT_FALSE(v.a1.session->peers()[0].second.remoteDescriptionSet);
}

TEST(CallSessionMedia, CaptureConstraintsAndCameraSwitch) {
  {
    World w;
    runTask(w.a1.session->startCall("chat-1", "video", w.bobsDevices()));
    ASSERT_EQ(w.a1.webrtc->constraintsSeen.size(), 1u);
    EXPECT_EQ(w.a1.webrtc->constraintsSeen[0],
              (nlohmann::json{{"audio", true}, {"video", {{"facingMode", "user"}}}}));
    // Switching the camera off disables the track instead of removing it, so the stream stays as
    // it was captured and audio goes on.
    w.a1.session->toggleVideo();
    EXPECT_FALSE(w.a1.session->videoEnabled());
    EXPECT_FALSE(w.a1.session->localStream()->getVideoTracks().at(0)->enabled());
    EXPECT_TRUE(w.a1.session->localStream()->getAudioTracks().at(0)->enabled());
  }
  {
    World w;
    runTask(w.a1.session->startCall("chat-1", "audio", w.bobsDevices()));
    EXPECT_EQ(w.a1.webrtc->constraintsSeen[0], (nlohmann::json{{"audio", true}, {"video", false}}));
    const auto stream = w.a1.session->localStream();
    EXPECT_TRUE(stream->getVideoTracks().empty());
    // An audio call has no video track to switch, so the toggle must leave videoEnabled false;
    // reporting true would show a camera that does not exist.
    w.a1.session->toggleVideo();
    EXPECT_FALSE(w.a1.session->videoEnabled());
    EXPECT_TRUE(stream->getAudioTracks().at(0)->enabled());
    w.a1.session->toggleMute();
    EXPECT_TRUE(w.a1.session->muted());
    EXPECT_FALSE(stream->getAudioTracks().at(0)->enabled());
  }
}

TEST(CallSessionMedia, EndedWhileMutedStartsTheNextCallUnmuted) {
  World w;
  runTask(w.a1.session->startCall("chat-1", "video", w.bobsDevices()));
  // Both switches are turned off before the end. They belong to one call and must be reset,
  // because the next call captures fresh, enabled tracks and the flags would no longer match them.
  w.a1.session->toggleMute();
  w.a1.session->toggleVideo();
  runTask(w.a1.session->hangUp());
  EXPECT_FALSE(w.a1.session->muted());
  EXPECT_TRUE(w.a1.session->videoEnabled());
  runTask(w.a1.session->startCall("chat-1", "video", w.bobsDevices()));
  for (const auto& t : w.a1.session->localStream()->getTracks()) EXPECT_TRUE(t->enabled());
}

TEST(CallSessionMedia, RelayConfigurationPerConnection) {
  {
    World w;
    prepare(w, Setup::callerRinging);
    w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:x"}});
    w.send("B2", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:y"}});
    // One for the check before the call, then one for every connection.
    EXPECT_EQ(w.server->turnRequests, 3);
    ASSERT_EQ(w.a1.webrtc->configurations.size(), 2u);
    EXPECT_EQ(w.a1.webrtc->configurations[0],
              (nlohmann::json{
                  {"iceServers",
                   {{{"urls", {"turn:127.0.0.1:3478"}}, {"username", "u1"}, {"credential", "p1"}}}},
                  {"iceTransportPolicy", "relay"},
                  {"sdpSemantics", "unified-plan"}}));
  }
  {
    World w;
    prepare(w, Setup::callerRinging);
    // Removed after the call was placed, so the check at the start had passed. A connection made
    // later still goes ahead with an empty server list, and the reason it will probably fail is
    // logged as an error.
    w.server->turn.reset();
    LogService::instance().clear();
    w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:x"}});
    ASSERT_EQ(w.a1.webrtc->configurations.size(), 1u);
    EXPECT_EQ(w.a1.webrtc->configurations[0]["iceServers"], nlohmann::json::array());
    EXPECT_EQ(w.a1.session->phase(), CallPhase::connecting);
    bool logged = false;
    for (const auto& e : LogService::instance().logs()) {
      if (e.message ==
          "[Call] Keine TURN-Zugangsdaten erhalten – ICE wird vermutlich fehlschlagen "
          "(iceTransportPolicy=relay verlangt TURN)") {
        logged = e.level == LogLevel::error;
      }
    }
    EXPECT_TRUE(logged);
  }
}

// The platform refuses the whole connection for a relay server with more URLs, or a longer user
// name or password, than it takes: the session passes on the first URLs, and credentials too
// long to use count as none, so the connection is still made.
TEST(CallSessionMedia, RelayAccessIsCutToWhatThePlatformTakes) {
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("turn:relay" + std::to_string(i) + ".test:3478");
  // Nine URLs go in and the first eight must come out: relay9 is dropped and the order of the
  // others is kept.
  const std::vector<std::string> eight(nine.begin(), nine.begin() + 8);
  // The two sides of the limit: kMaxTurnCredentialBytes characters are still used, one more makes
  // the credentials count as none.
  const std::string longest(CallSessionService::kMaxTurnCredentialBytes, 'x');
  const std::string tooLong(CallSessionService::kMaxTurnCredentialBytes + 1, 'x');
  const auto server = [](const std::vector<std::string>& urls, const std::string& user,
                         const std::string& password) {
    return nlohmann::json::array({{{"urls", urls}, {"username", user}, {"credential", password}}});
  };
  struct Case {
    const char* name;
    TurnCredentials turn;
    nlohmann::json iceServers;
  };
  const std::vector<Case> cases = {
      {"nine URLs", {nine, "u1", "p1"}, server(eight, "u1", "p1")},
      {"eight URLs, longest credentials",
       {eight, longest, longest},
       server(eight, longest, longest)},
      {"user name one byte too long", {eight, tooLong, "p1"}, nlohmann::json::array()},
      {"password one byte too long", {nine, "u1", tooLong}, nlohmann::json::array()},
  };
  const std::string noRelay =
      "[Call] Keine TURN-Zugangsdaten erhalten – ICE wird vermutlich fehlschlagen "
      "(iceTransportPolicy=relay verlangt TURN)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    prepare(w, Setup::callerRinging);
    // Replaced after prepare, so the check before the call sees the usual credentials and just the
    // connection for B1's offer gets the row's values.
    w.server->turn = c.turn;
    LogService::instance().clear();
    const size_t mark = w.server->posted.size();
    w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:x"}});
    ASSERT_EQ(w.a1.webrtc->configurations.size(), 1u);
    EXPECT_EQ(w.a1.webrtc->configurations[0]["iceServers"], c.iceServers);
    EXPECT_EQ(w.a1.webrtc->configurations[0]["iceTransportPolicy"], "relay");
    EXPECT_EQ(w.a1.session->phase(), CallPhase::connecting);
    const auto sent = sentSummary(w, "A1", mark);
    EXPECT_NE(std::find(sent.begin(), sent.end(), "answer>B1"), sent.end());
    bool logged = false;
    for (const auto& e : LogService::instance().logs()) {
      if (e.message == noRelay && e.level == LogLevel::error) logged = true;
    }
    // The error has to appear exactly in the rows that end without a relay server; cutting nine
    // URLs to eight is not reported as missing credentials.
    EXPECT_EQ(logged, c.iceServers.empty());
  }
}

TEST(CallSessionMedia, SecondConnectedPeerChangesNothing) {
  World w;
  prepare(w, Setup::callerRinging);
  w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:x"}});
  w.send("B2", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:y"}});
  // The first connected peer makes the call active; the second joins a call that is already
  // active, so no further phase may be reported.
  w.a1.webrtc->connections[0]->emitState("connected");
  const size_t phases = w.a1.phases.size();
  w.a1.webrtc->connections[1]->emitState("connected");
  EXPECT_EQ(w.a1.phases.size(), phases);
  // B2's connection fails: only B2 leaves the group call, told why; B1 stays.
  const size_t mark = w.server->posted.size();
  w.a1.webrtc->connections[1]->emitState("failed");
  drainEvents();
  EXPECT_EQ(w.a1.phases.size(), phases);
  EXPECT_EQ(w.a1.session->phase(), CallPhase::active);
  EXPECT_TRUE(w.a1.webrtc->connections[1]->closed);
  ASSERT_EQ(w.a1.session->peers().size(), 1u);
  EXPECT_EQ(w.a1.session->peers()[0].first, "bob|B1");
  const auto told = w.server->sentBy("A1", mark);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].toDeviceId, "B2");
  EXPECT_EQ(told[0].payload.kind, CallSignalKind::hangup);
  // The reason in the body lets B2 end its side as failed instead of treating the hangup as Alice
  // leaving on purpose.
  EXPECT_EQ(told[0].payload.body.value("reason", ""), "failed");
  // The last one leaves: the call ends.
  w.send("B1", "A1", CallSignalKind::hangup);
  EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
  EXPECT_TRUE(w.a1.webrtc->connections[0]->closed);
  EXPECT_EQ(w.a1.ends, (std::vector<CallEndReason>{CallEndReason::hangup}));
}

TEST(CallSessionMedia, EventsOfAClosedCallAreIgnored) {
  World w;
  prepare(w, Setup::callerConnecting);
  // Held by its own pointer, since the session drops its peers on hanging up. A late report from
  // the platform on this closed connection must not bring the finished call back to active.
  auto old = w.a1.webrtc->connections.back();
  runTask(w.a1.session->hangUp());
  old->emitState("connected");
  EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
}

// ---- Lock and logout -----------------------------------------------------------------------

TEST(CallSessionSuspend, SuspendIgnoresWakeUpsAndEndsTheCall) {
  World w;
  prepare(w, Setup::callerActive);
  // Started explicitly, because prepare does not do so; otherwise isRunning would be false anyway
  // and the check after suspend would say nothing.
  w.a1.signaling->start();
  runTask(w.a1.session->suspend());
  EXPECT_FALSE(w.a1.signaling->isRunning());
  EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
  EXPECT_EQ(w.server->ended.back(), std::make_pair(w.callId, std::string("hangup")));

  // Signals stay on the server while suspended.
  w.inviteFromCarol("A1");
  EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
  // Counts just what is addressed to A1. The one waiting signal is Carol's invite: a suspended
  // session must not fetch it, since it could not handle it and the server would no longer have
  // it.
  size_t waiting = 0;
  for (const auto& d : w.server->mailbox) waiting += d.toDeviceId == "A1" ? 1 : 0;
  EXPECT_EQ(waiting, 1u);
  w.a1.session->resume();
  EXPECT_TRUE(w.a1.signaling->isRunning());
  // The same invite rings now, which proves that the ignored wake-up before did not use it up.
  w.a1.wake("call-carol");
  EXPECT_EQ(w.a1.session->phase(), CallPhase::incomingRinging);
  // resume started the signaling client again, so it is stopped and the loop drained before the
  // World is destroyed.
  w.a1.signaling->stop();
  drainEvents();
}

TEST(CallSessionSuspend, SuspendWhileRingingStopsOnlyThisDevice) {
  World w;
  prepare(w, Setup::calleeRinging);
  const size_t mark = w.server->posted.size();
  // Unlike suspending an active call, this sends no signal and leaves the server's record open.
  // The user has not refused the call, and B2 may still take it.
  runTask(w.b1.session->suspend());
  EXPECT_EQ(w.b1.session->phase(), CallPhase::idle);
  EXPECT_TRUE(w.server->sentBy("B1", mark).empty());
  EXPECT_TRUE(w.server->ended.empty());
  EXPECT_EQ(w.a1.session->phase(), CallPhase::outgoingRinging);
}


// ---- Relay only ----------------------------------------------------------------------------

// A peer's host or server-reflexive candidate never reaches the connection, before the offer
// (queued) or after it; a local one is not sent to the peer.
TEST(CallSessionRelayOnly, CandidatesOtherThanRelayAreDropped) {
  World w;
  prepare(w, Setup::callerRinging);
  const std::string host = "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host";
  const std::string srflx =
      "candidate:2 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0";
  // Sent before the offer, where a relay candidate would be queued in a placeholder. The filter
  // has to act before the queue, or the address would reach the connection as soon as the offer
  // arrives.
  w.send("B1", "A1", CallSignalKind::iceCandidate, {{"candidate", host}, {"sdp_m_line_index", 0}});
  EXPECT_TRUE(w.a1.session->peers().empty()) << "no placeholder for a dropped candidate";
  w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:nowhere"}});
  w.send("B1", "A1", CallSignalKind::iceCandidate,
         {{"candidate", srflx}, {"sdp_m_line_index", 0}});
  w.send("B1", "A1", CallSignalKind::iceCandidate,
         {{"candidate", test::relayCandidateOf("r")}, {"sdp_m_line_index", 0}});
  auto& pc = w.a1.lastConnection();
  ASSERT_EQ(pc.addedCandidates.size(), 1u);
  EXPECT_EQ(pc.addedCandidates[0].candidate, test::relayCandidateOf("r"));

  // The offer's own host candidate line is gone from the description the connection takes.
  w.send("B1", "A1", CallSignalKind::offer, {{"sdp", "fake-sdp:nowhere\na=candidate:" +
                                                          host.substr(10) + "\n"}});
  // The offer above rebuilt the candidate line: substr(10) cuts the leading "candidate:", ten
  // characters, so the prefix does not appear twice. lastConnection is asked again, so the check
  // holds whether or not the repeated offer made a new connection.
  ASSERT_TRUE(w.a1.lastConnection().remoteDescription);
  EXPECT_EQ(w.a1.lastConnection().remoteDescription->sdp.find("typ host"), std::string::npos);

  const size_t mark = w.server->posted.size();
  // Calls the handler as the platform would when it finds a local address. Posting it would tell
  // the peer Alice's own address despite the relay.
  w.a1.lastConnection().onIceCandidate(service::RtcIceCandidate{host, "0", 0});
  drainEvents();
  EXPECT_TRUE(w.server->sentBy("A1", mark).empty());
}

// ---- Connection failures -------------------------------------------------------------------

// A connection that fails, or that is still not connected when the bound has passed, ends the
// call as failed on both sides, and on the server.
TEST(CallSessionConnectionFailure, EndsTheCallOnBothSides) {
  struct Case {
    const char* name;
    // What goes wrong, on one side alone. The other side has to learn of it through the signals
    // that pump delivers afterwards.
    std::function<void(World&)> fail;
  };
  const std::vector<Case> cases = {
      {"the caller's connection fails",
       [](World& w) {
         w.a1.lastConnection().emitState("failed");
         drainEvents();
       }},
      {"the callee's connection fails",
       [](World& w) {
         w.b1.lastConnection().emitState("failed");
         drainEvents();
       }},
      {"the caller never connects",
       [](World& w) {
         // Alice's clock alone passes the limit, so Bob's end cannot come from a timeout of his
         // own.
         w.a1.timers->advance(CallSessionService::kConnectTimeoutMs);
         drainEvents();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // One invited device, so no second one is left ringing and losing this peer means losing the
    // call.
    runTask(w.a1.session->startCall("chat-1", "audio", {{"B1", "bob"}}));
    w.callId = w.a1.session->call()->id;
    w.b1.wake(w.callId);
    runTask(w.b1.session->accept());
    // Both sides take the offer and the answer, but no candidate: nothing connects.
    for (int round = 0; round < 3; ++round) {
      for (Device* d : {&w.a1, &w.b1}) {
        // Repeated before each wake because taking an offer or answer can bring new candidates. In
        // the first round A1 takes the offer and B1 the answer; with the candidates gone both
        // remain at connecting.
        std::erase_if(w.server->mailbox, [](const FakeCallServer::Delivery& m) {
          return CallSignalPayload::fromJson(
                     parseJson(toString(base64Decode(m.signal.ciphertext))))
                     .kind == CallSignalKind::iceCandidate;
        });
        d->wake(w.callId);
      }
    }
    ASSERT_EQ(w.a1.session->phase(), CallPhase::connecting);
    ASSERT_EQ(w.b1.session->phase(), CallPhase::connecting);

    c.fail(w);
    w.pump();
    EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
    EXPECT_EQ(w.b1.session->phase(), CallPhase::idle);
    EXPECT_EQ(w.a1.ends, (std::vector<CallEndReason>{CallEndReason::failed}));
    EXPECT_EQ(w.b1.ends, (std::vector<CallEndReason>{CallEndReason::failed}));
    ASSERT_FALSE(w.server->ended.empty());
    // The first entry counts: whichever side reaches the server first must already give failed as
    // the reason, even if the other side reports an end later.
    EXPECT_EQ(w.server->ended.front(), std::make_pair(w.callId, std::string("failed")));
  }
}

// Right after a sign-in the keys may still be loading: the invite waits on the server (it is
// handed out only once) and the hint is taken up again, so the call still rings.
TEST(CallSessionSuspend, AHintBeforeTheKeysAreReadyIsTakenUpLater) {
  World w;
  w.b1.crypto->keysReady = false;
  w.startCall();
  w.callId = w.a1.session->call()->id;
  w.b1.wake(w.callId);
  EXPECT_EQ(w.b1.session->phase(), CallPhase::idle);
  EXPECT_FALSE(w.server->mailbox.empty()) << "the invite stays on the server";
  // The keys are still missing at this retry, so the hint has to survive an unsuccessful attempt
  // and be scheduled again, not be dropped after the first.
  w.b1.timers->advance(1'000);  // past the retry interval
  drainEvents();
  EXPECT_EQ(w.b1.session->phase(), CallPhase::idle);
  w.b1.crypto->keysReady = true;
  w.b1.timers->advance(1'000);  // past the retry interval
  drainEvents();
  EXPECT_EQ(w.b1.session->phase(), CallPhase::incomingRinging);
}

// ---- Call records -------------------------------------------------------------------------

// A call nobody took ends on the server with why: both histories show it declined (or over)
// instead of "in progress".
TEST(CallSessionRecords, ADeclineOrBusyEndsTheRecord) {
  struct Case {
    CallSignalKind kind;
    const char* recorded;
  };
  for (const Case& c :
       {Case{CallSignalKind::decline, "declined"}, Case{CallSignalKind::busy, "busy"}}) {
    SCOPED_TRACE(c.recorded);
    World w;
    // A single target, so one refusal leaves nobody to ring and ends the call at once; with two
    // devices the first would change nothing.
    runTask(w.a1.session->startCall("chat-1", "audio", {{"B1", "bob"}}));
    w.callId = w.a1.session->call()->id;
    w.send("B1", "A1", c.kind);
    EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
    // Comparing the whole list also shows that the record is closed once, with the reason taken
    // from the signal and not a general hangup.
    EXPECT_EQ(w.server->ended, (std::vector<std::pair<std::string, std::string>>{
                                   {w.callId, c.recorded}}));
  }
}

// Bob declines on B1 while B2 rings too: B2 rings on and can still take the call, and nothing
// reaches the server's record before it does.
TEST(CallSessionRecords, OneOwnDevicesDeclineLeavesTheOtherToTakeTheCall) {
  World w;
  prepare(w, Setup::calleeRinging);
  w.b2.wake(w.callId);
  ASSERT_EQ(w.b2.session->phase(), CallPhase::incomingRinging);
  runTask(w.b1.session->decline());
  w.pump();
  EXPECT_EQ(w.b1.session->phase(), CallPhase::idle);
  EXPECT_EQ(w.b2.session->phase(), CallPhase::incomingRinging);
  EXPECT_EQ(w.a1.session->phase(), CallPhase::outgoingRinging);
  // An end recorded now would close the call on the server while B2 still rings, and B2's accept
  // would come too late.
  EXPECT_TRUE(w.server->ended.empty());

  runTask(w.b2.session->accept());
  w.pump();
  EXPECT_EQ(w.b2.session->phase(), CallPhase::active);
  EXPECT_EQ(w.a1.session->phase(), CallPhase::active);
}

// ---- Accepting and glare -------------------------------------------------------------------

// Bob's other device cannot be reached (no session with it): the ring there goes on, but the
// call Bob took on B1 connects.
TEST(CallSessionAccept, AnUnreachableOwnDeviceDoesNotFailTheAccept) {
  World w;
  // Set before prepare and on B1 alone, so Alice's invites are unaffected and just B1's message to
  // its sibling cannot be encrypted.
  w.b1.crypto->noSessionWith.insert("B2");
  prepare(w, Setup::calleeRinging);
  auto accepted = w.b1.session->accept();
  // "<no error>" is what errorText returns for a task that finished normally, so this line
  // requires the accept to succeed.
  EXPECT_EQ(test::errorText<std::exception>(accepted), "<no error>");
  w.pump();
  EXPECT_EQ(w.b1.session->phase(), CallPhase::active);
  EXPECT_EQ(w.a1.session->phase(), CallPhase::active);
  EXPECT_TRUE(w.b1.ends.empty());
}

// Alice and Bob call each other at once: both keep the call with the smaller id. The side
// whose call loses rings for the other's; nobody is left busy.
TEST(CallSessionAccept, GlareLeavesOneCall) {
  for (bool aliceWakesFirst : {true, false}) {
    SCOPED_TRACE(aliceWakesFirst ? "Alice hears first" : "Bob hears first");
    World w;
    // Both calls are placed before either device is woken, so each session is already ringing out
    // when it hears of the other's invite.
    runTask(w.a1.session->startCall("chat-1", "audio", {{"B1", "bob"}}));
    runTask(w.b1.session->startCall("chat-1", "audio", {{"A1", "alice"}}));
    const std::string aliceCall = w.a1.session->call()->id;
    const std::string bobCall = w.b1.session->call()->id;
    // The outcome depends on the order of the ids. Alice's call is created first and has to be the
    // smaller one, so the expectations after the loop name her call as the survivor.
    ASSERT_LT(aliceCall, bobCall);
    // Each device is woken for both calls, since the losing call also leaves signals behind.
    // Alice, hearing of Bob's call, keeps her smaller id; Bob, hearing of hers, gives his up and
    // rings.
    for (int round = 0; round < 4; ++round) {
      if (aliceWakesFirst) w.a1.wake(bobCall);
      w.b1.wake(aliceCall);
      w.b1.wake(bobCall);
      w.a1.wake(bobCall);
      w.a1.wake(aliceCall);
    }
    EXPECT_EQ(w.a1.session->phase(), CallPhase::outgoingRinging);
    ASSERT_EQ(w.b1.session->phase(), CallPhase::incomingRinging);
    EXPECT_EQ(w.b1.session->call()->id, aliceCall);
    EXPECT_EQ(w.a1.session->call()->id, aliceCall);
    for (const auto& s : w.server->posted) {
      EXPECT_NE(s.payload.kind, CallSignalKind::busy) << "busy from " << s.fromDeviceId;
    }
    runTask(w.b1.session->accept());
    // pump wakes the devices for callId, which has to name the surviving call or the offer and
    // answer would stay in the mailbox.
    w.callId = aliceCall;
    w.pump();
    EXPECT_EQ(w.a1.session->phase(), CallPhase::active);
    EXPECT_EQ(w.b1.session->phase(), CallPhase::active);
  }
}

// ---- Leaving before the keys go ----------------------------------------------------------------

// A lock or a logout waits for the hang-up only so long: a server that never answers the hang-up
// does not hold up the lock. The peer has its hangup already.
TEST(CallSessionSuspend, SuspendWithinIsBounded) {
  World w;
  prepare(w, Setup::callerActive);
  // Holds the request that ends the record, which comes after the peers were told. The hangups to
  // B1 and B2 are therefore out although suspend cannot finish by itself.
  w.a1.api->holdEndCall = true;
  auto suspended = w.a1.session->suspendWithin(2'000);
  drainEvents();
  // Draining the loop moves no time, so the suspend has to be waiting still. Being ready here
  // would mean it did not wait for the hang-up at all.
  EXPECT_FALSE(suspended.isReady());
  w.a1.timers->advance(2'000);
  drainEvents();
  EXPECT_TRUE(suspended.isReady());
  std::vector<std::string> hangups;
  for (const auto& s : w.server->sentBy("A1")) {
    if (s.payload.kind == CallSignalKind::hangup) hangups.push_back(s.toDeviceId);
  }
  EXPECT_EQ(hangups, (std::vector<std::string>{"B1", "B2"}));
  // Lets the held request return, so the work left behind by the time limit can finish and reach
  // idle before the World is destroyed.
  w.a1.api->releaseEndCall();
  drainEvents();
  EXPECT_EQ(w.a1.session->phase(), CallPhase::idle);
}

}  // namespace
}  // namespace varnel
