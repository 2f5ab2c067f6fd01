// The call API and the wake-up stream against the in-process test server: the life of a call,
// signals handed out once and only to their addressee, members only, relay credentials, and a
// stream that wakes a device and comes back after the server drops it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "core/async/timers.h"
#include "core/iso_time.h"
#include "core/log_service.h"
#include "integration/support/server_fixture.h"
#include "calls/call_api_service.h"
#include "calls/call_signaling_client.h"
#include "support/async_test.h"

using namespace varnel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using varnel::test::runTask;

namespace {

// One signed-in user. The call service is built on this same ApiService, so a token changed
// through api also takes effect for calls, while the other members keep their own.
struct Member {
  std::string id;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<CallApiService> calls;
};

// Runs this thread's event loop in short slices until done() holds. Network replies and timers are
// delivered through that loop, so a plain sleep would hold up the very thing being waited for. The
// condition is tested before the deadline, so one that already holds succeeds even with a timeout
// of 0. A timeout only returns false, so callers have to assert the result.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// Qt's warnings while it lives: Qt tells of a reply whose end it reported twice only there.
class QtWarnings {
 public:
  // The handler replaces the previous one, so other messages are not passed on meanwhile. The sink
  // is static and shared: only one instance may live at a time, or the inner one's destructor
  // would leave the outer one without a sink.
  QtWarnings() : m_previous(qInstallMessageHandler(&QtWarnings::collect)) { s_sink = &m_texts; }
  ~QtWarnings() {
    // The old handler goes back first, so no new message reaches collect once the sink is cleared.
    qInstallMessageHandler(m_previous);
    s_sink = nullptr;
  }
  const std::vector<std::string>& texts() const { return m_texts; }

 private:
  // Static because Qt takes a plain function pointer. That is also why the texts are reached
  // through s_sink and not through a member.
  static void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg && s_sink) s_sink->push_back(text.toStdString());
  }
  static inline std::vector<std::string>* s_sink = nullptr;
  std::vector<std::string> m_texts;
  QtMessageHandler m_previous;
};

// The keys keep their insertion order, and the request table below compares them as text, so
// changing the order here breaks that test.
OrderedJson envelope(const std::string& toUser, const std::string& toDevice,
                     const std::string& ciphertext) {
  OrderedJson j = OrderedJson::object();
  j["to_user_id"] = toUser;
  j["to_device_id"] = toDevice;
  j["ciphertext"] = ciphertext;
  return j;
}

// Anna and Bob share chat-1, while Eve has a valid login but no part in it. Accounts and the chat
// are put straight into the server's state; the logins and the calls go over the network.
class CallApiTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    // The base creates the server that the lines below use, so it has to run first.
    ServerTest::SetUp();
    m_anna = signIn("anna@example.org");
    m_bob = signIn("bob@example.org");
    m_eve = signIn("eve@example.org");
    testserver::StoredChat chat;
    chat.id = "chat-1";
    // The ids are assigned by the server, so the sign-ins have to come before the chat.
    chat.participantIds = {m_anna.id, m_bob.id};
    chat.createdAt = chat.updatedAt = m_server->state().nowIso();
    m_server->state().chats.add(std::move(chat));
  }

  Member signIn(const std::string& email) {
    const std::string id = m_server->state().createUser(email, "pw").id;
    auto api = makeApi(trustingOptions());
    // The AuthService is only a temporary: the tokens it obtains stay in the ApiService, which the
    // returned member keeps.
    EXPECT_TRUE(runTask(AuthService(api).login(email, "pw")).isOk());
    return Member{id, api, std::make_shared<CallApiService>(api)};
  }

  Call placeCall(const std::string& kind = "audio") {
    auto r = runTask(m_anna.calls->createCall("a1", "chat-1", kind));
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function has
    // to return a Call.
    EXPECT_TRUE(r.isOk()) << (r.error() ? r.error()->message : "");
    return r.ok()->data;
  }

  // Takes a pointer so that a refusal can be checked in one statement: the temporary result that
  // owns the error lives until the end of the full expression. An ASSERT in here leaves only this
  // helper, and the test goes on.
  static void expectRefused(const ApiError* e, int status, const std::string& code) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->statusCode, status);
    ASSERT_TRUE(e->details);
    EXPECT_EQ(e->details->value("code", ""), code);
  }

  // The wake callback appends to woken by reference, so the vector must outlive the client; the
  // tests declare it first. With Timers::qt() the waits run in real time, with FakeTimers they
  // pass only when the test advances them.
  std::unique_ptr<CallSignalingClient> streamFor(const Member& m, const std::string& device,
                                                 std::vector<std::string>& woken,
                                                 std::shared_ptr<async::Timers> timers) {
    CallSignalingOptions options;
    options.trustAnchors = trustingOptions().trustAnchors;
    options.timers = std::move(timers);
    auto client = std::make_unique<CallSignalingClient>(
        m.api, [device] { return Task<std::string>::fromValue(device); }, std::move(options));
    client->setOnWake([&woken](const std::string& id) { woken.push_back(id); });
    return client;
  }

  Member m_anna;
  Member m_bob;
  Member m_eve;
};

TEST_F(CallApiTest, CreateGetAnswerEndAndList) {
  auto created = runTask(m_anna.calls->createCall("a1", "chat-1", "video"));
  ASSERT_TRUE(created.isOk()) << created.error()->message;
  EXPECT_EQ(created.statusCode(), 201);
  const Call call = created.ok()->data;
  EXPECT_FALSE(call.id.empty());
  EXPECT_EQ(call.chatId, "chat-1");
  // The body checked below names no caller, so the server takes it from the access token.
  EXPECT_EQ(call.callerId, m_anna.id);
  EXPECT_EQ(call.callerDeviceId, "a1");
  EXPECT_EQ(call.kind, "video");
  EXPECT_EQ(call.status, "ringing");
  EXPECT_FALSE(call.createdAt.empty());
  EXPECT_FALSE(call.answeredByUserId);
  const auto& sent = m_server->requests().back();
  // Parsing and writing the body again removes differences in spacing but keeps the order of the
  // keys.
  EXPECT_EQ(compactJson(parseJson(sent.body.toStdString())),
            R"({"chat_id":"chat-1","kind":"video","caller_device_id":"a1"})");

  auto seen = runTask(m_bob.calls->getCall(call.id));
  ASSERT_TRUE(seen.isOk());
  // The whole record is compared: the other member sees the same call as the one who placed it.
  EXPECT_EQ(seen.ok()->data, call);

  auto answered = runTask(m_bob.calls->answer(call.id, "b1"));
  ASSERT_TRUE(answered.isOk()) << answered.error()->message;
  EXPECT_EQ(answered.ok()->data.status, "active");
  EXPECT_EQ(answered.ok()->data.answeredByUserId, m_bob.id);
  EXPECT_TRUE(answered.ok()->data.startedAt);
  // The same device again is the same answer; any other device comes too late.
  EXPECT_TRUE(runTask(m_bob.calls->answer(call.id, "b1")).isOk());
  auto late = runTask(m_bob.calls->answer(call.id, "b2"));
  expectRefused(late.error(), 409, "CALL_ALREADY_ANSWERED");
  // The lock holds for the caller's side too, not just for Bob's second device.
  expectRefused(runTask(m_anna.calls->answer(call.id, "a2")).error(), 409, "CALL_ALREADY_ANSWERED");

  // An answered call can be ended by either side; here the caller hangs up first.
  auto ended = runTask(m_anna.calls->endCall(call.id, "hangup"));
  ASSERT_TRUE(ended.isOk());
  EXPECT_EQ(ended.ok()->data.value("status", ""), "ended");
  // Both sides may hang up at once: the first reason stays.
  ASSERT_TRUE(runTask(m_bob.calls->endCall(call.id, "failed")).isOk());
  // Bob's later end succeeded with the reason "failed", so only a fresh read shows which reason
  // was kept.
  const Call after = runTask(m_bob.calls->getCall(call.id)).ok()->data;
  EXPECT_EQ(after.status, "ended");
  EXPECT_EQ(after.endedReason, "hangup");
  EXPECT_TRUE(after.endedAt);

  // A call that ended before anyone answered cannot be answered any more.
  const Call cancelled = placeCall();
  ASSERT_TRUE(runTask(m_anna.calls->endCall(cancelled.id, "hangup")).isOk());
  // The code differs from the one for a late answer: this call was never answered, it was over.
  expectRefused(runTask(m_bob.calls->answer(cancelled.id, "b1")).error(), 409, "CALL_ENDED");
}

TEST_F(CallApiTest, EveryOperationSendsTheRequestOfItsTable) {
  // Without a secret the server refuses the credentials request, as the TURN test below shows.
  m_server->state().turn.secret = "s";
  const Call call = placeCall();
  // Placing the call is not part of the table, so its request is dropped here. From here on the
  // calls must run in the order of the table, which is compared by position.
  m_server->clearRequestLog();
  (void)runTask(m_bob.calls->getCall(call.id));
  (void)runTask(m_bob.calls->answer(call.id, "b1"));
  (void)runTask(m_bob.calls->popSignals(call.id, "b1"));
  (void)runTask(m_bob.calls->sendSignals(call.id, "b1", {envelope(m_anna.id, "a1", "eA==")}));
  (void)runTask(m_bob.calls->listCalls("chat-1"));
  (void)runTask(m_bob.calls->getTurnCredentials());
  (void)runTask(m_bob.calls->endCall(call.id, "failed"));
  const std::string base = "/api/v1/calls/" + call.id;
  const struct {
    const char* method;
    std::string path;
    std::string query;
    std::string body;
  } expected[] = {
      {"GET", base, "", ""},
      {"PUT", base + "/answer", "", R"({"device_id":"b1"})"},
      {"GET", base + "/signals", "device_id=b1", ""},
      {"POST", base + "/signals", "",
       R"({"from_device_id":"b1","signals":[{"to_user_id":")" + m_anna.id +
           R"(","to_device_id":"a1","ciphertext":"eA=="}]})"},
      {"GET", "/api/v1/calls", "chat_id=chat-1&limit=50", ""},
      {"GET", "/api/v1/calls/turn-credentials", "", ""},
      {"PUT", base + "/end", "", R"({"reason":"failed"})"},
  };
  const auto& log = m_server->requests();
  // ASSERT, because the loop indexes both lists with the same counter and must not run with
  // different lengths.
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(log[i].method, expected[i].method);
    EXPECT_EQ(log[i].path, expected[i].path);
    EXPECT_EQ(log[i].rawQuery.toStdString(), expected[i].query);
    EXPECT_TRUE(log[i].hadAuthorization);
    // An empty body is not JSON and cannot be parsed, so it is compared as it is.
    const std::string body = log[i].body.toStdString();
    EXPECT_EQ(body.empty() ? body : compactJson(parseJson(body)), expected[i].body);
  }
}

TEST_F(CallApiTest, ListsTheChatsCallsNewestFirstWithTheLimit) {
  const Call first = placeCall();
  const Call second = placeCall("video");
  m_server->clearRequestLog();
  auto list = runTask(m_bob.calls->listCalls("chat-1"));
  ASSERT_TRUE(list.isOk()) << list.error()->message;
  std::vector<std::string> ids;
  for (const auto& c : list.ok()->data) ids.push_back(c.id);
  // The video call was placed last and comes first, and Bob sees both although Anna placed them.
  EXPECT_THAT(ids, ElementsAre(second.id, first.id));
  EXPECT_EQ(m_server->requests().back().rawQuery, "chat_id=chat-1&limit=50");

  testserver::StoredChat other;
  other.id = "chat-2";
  other.participantIds = {m_anna.id, m_bob.id};
  m_server->state().chats.add(std::move(other));
  // A chat without calls gives an empty list and not an error.
  EXPECT_TRUE(runTask(m_bob.calls->listCalls("chat-2")).ok()->data.empty());
}

// A server that ignores the limit and lists 100,000 records: what is read stays within the REST
// client's answer limit, and the history holds the newest kMaxHistory of them.
TEST_F(CallApiTest, AHistoryOfAHundredThousandCallsKeepsTheNewest) {
  QByteArray body = "{\"calls\":[";
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) body += ',';
    // Newest first, as the server lists them.
    const int64_t at = int64_t{1'700'000'000} - i;
    body += "{\"id\":\"k" + QByteArray::number(i) + "\",\"chat_id\":\"chat-1\",\"created_at\":\"" +
            QByteArray::fromStdString(formatIso8601Utc(at * 1'000'000)) + "\"}";
  }
  body += "]}";
  // Guards the first half of the test: a larger body would be refused for its size and would not
  // show how the history is cut.
  ASSERT_LT(body.size(), ApiServiceOptions::kDefaultMaxAnswerBytes);
  m_server->injectFault("GET", "/api/v1/calls",
                        testserver::Response::raw(200, "application/json", body));
  const auto list = runTask(m_bob.calls->listCalls("chat-1"), 60000);
  ASSERT_TRUE(list.isOk()) << list.error()->message;
  // The cut drops the tail. Numbering starts at 0, so the last record kept is number kMaxHistory -
  // 1.
  ASSERT_EQ(list.ok()->data.size(), CallApiService::kMaxHistory);
  EXPECT_EQ(list.ok()->data.front().id, "k0");
  EXPECT_EQ(list.ok()->data.back().id, "k" + std::to_string(CallApiService::kMaxHistory - 1));

  // Past the answer limit nothing is kept, and the error says why.
  QByteArray flood = body;
  // Position 1 is just behind the opening brace, so the flood is still valid JSON and only its
  // size can be the reason for the refusal. The padding alone is as long as the limit, and the
  // list comes on top.
  flood.insert(1, "\"pad\":\"" + QByteArray(ApiServiceOptions::kDefaultMaxAnswerBytes, 'x') + "\",");
  m_server->injectFault("GET", "/api/v1/calls",
                        testserver::Response::raw(200, "application/json", flood));
  const auto refused = runTask(m_bob.calls->listCalls("chat-1"), 60000);
  ASSERT_FALSE(refused.isOk());
  // The server did send a 200, but the client gave up on the answer, so the error carries no HTTP
  // status.
  EXPECT_EQ(refused.error()->statusCode, 0);
  EXPECT_THAT(refused.error()->message, ::testing::HasSubstr("The answer is larger than"));
}

TEST_F(CallApiTest, OnlyMembersOfTheChatReachItsCalls) {
  const Call call = placeCall();
  // Eve is signed in, so these refusals are 403 and not 401: they are about membership and not
  // about the token.
  expectRefused(runTask(m_eve.calls->createCall("e1", "chat-1", "audio")).error(), 403,
                "NOT_A_MEMBER");
  expectRefused(runTask(m_eve.calls->getCall(call.id)).error(), 403, "NOT_A_MEMBER");
  expectRefused(runTask(m_eve.calls->answer(call.id, "e1")).error(), 403, "NOT_A_MEMBER");
  expectRefused(runTask(m_eve.calls->endCall(call.id, "hangup")).error(), 403, "NOT_A_MEMBER");
  expectRefused(runTask(m_eve.calls->listCalls("chat-1")).error(), 403, "NOT_A_MEMBER");
  // Naming Bob's device does not help, because membership is checked for the signed-in user.
  expectRefused(runTask(m_eve.calls->popSignals(call.id, "b1")).error(), 403, "NOT_A_MEMBER");
  expectRefused(
      runTask(m_eve.calls->sendSignals(call.id, "e1", {envelope(m_bob.id, "b1", "eA==")})).error(),
      403, "NOT_A_MEMBER");
  // Unknown calls and chats.
  expectRefused(runTask(m_anna.calls->getCall("nope")).error(), 404, "CALL_NOT_FOUND");
  expectRefused(runTask(m_anna.calls->popSignals("nope", "a1")).error(), 404, "CALL_NOT_FOUND");
  // An unknown chat is a 404, while an existing one without the caller is a 403.
  expectRefused(runTask(m_anna.calls->createCall("a1", "chat-x", "audio")).error(), 404,
                "CHAT_NOT_FOUND");
  expectRefused(runTask(m_anna.calls->createCall("a1", "chat-1", "hologram")).error(), 400,
                "BAD_REQUEST");
  // Eve's call state is untouched by her attempts.
  const Call still = runTask(m_anna.calls->getCall(call.id)).ok()->data;
  // Her attempts to answer and to end the call changed nothing, and the signal she sent was not
  // stored.
  EXPECT_EQ(still.status, "ringing");
  EXPECT_EQ(m_server->state().calls.postedSignals(call.id), 0);
}

TEST_F(CallApiTest, SignalsAreHandedOutOnceAndOnlyToTheirAddressee) {
  const Call call = placeCall();
  // This first signal carries the optional handshake fields and the later ones do not, so both
  // forms are read back below.
  OrderedJson withHandshake = envelope(m_bob.id, "b1", "Zmlyc3Q=");
  withHandshake["x3dh_ephemeral_key"] = "ZXBo";
  withHandshake["used_one_time_pre_key_id"] = "17";
  withHandshake["kem_ciphertext"] = "a2Vt";
  // The body's claim of a sender is not what the addressee reads.
  withHandshake["from_user_id"] = m_eve.id;
  auto sent = runTask(m_anna.calls->sendSignals(
      call.id, "a1",
      {withHandshake, envelope(m_bob.id, "b2", "b3RoZXI="), envelope(m_bob.id, "b1", "c2Vjb25k"),
       envelope(m_anna.id, "a2", "b3du")}));
  ASSERT_TRUE(sent.isOk()) << sent.error()->message;
  // All four count as posted: two for b1, one for b2 and one for Anna's own second device.
  EXPECT_EQ(m_server->state().calls.postedSignals(call.id), 4);

  // Anna's own device id under Bob's name reads nothing, nor does Bob under another device.
  EXPECT_TRUE(runTask(m_anna.calls->popSignals(call.id, "b1")).ok()->data.empty());
  EXPECT_TRUE(runTask(m_bob.calls->popSignals(call.id, "a2")).ok()->data.empty());

  auto b1 = runTask(m_bob.calls->popSignals(call.id, "b1"));
  ASSERT_TRUE(b1.isOk());
  // Only the two for b1 arrive, in the order in which they were sent, although the one for b2 lay
  // between them.
  ASSERT_EQ(b1.ok()->data.size(), 2u);
  const CallSignal& s = b1.ok()->data[0];
  EXPECT_GT(s.id, 0);
  // The body claimed Eve as the sender; the addressee reads Anna, whose token sent the batch.
  EXPECT_EQ(s.fromUserId, m_anna.id);
  EXPECT_EQ(s.fromDeviceId, "a1");
  EXPECT_EQ(s.ciphertext, "Zmlyc3Q=");
  EXPECT_EQ(s.x3dhEphemeralKey, "ZXBo");
  EXPECT_EQ(s.usedOneTimePreKeyId, "17");
  EXPECT_EQ(s.kemCiphertext, "a2Vt");
  EXPECT_EQ(b1.ok()->data[1].ciphertext, "c2Vjb25k");
  EXPECT_LT(s.id, b1.ok()->data[1].id);
  // An optional field that was not sent stays unset and does not become an empty text.
  EXPECT_FALSE(b1.ok()->data[1].x3dhEphemeralKey);

  // Once only.
  EXPECT_TRUE(runTask(m_bob.calls->popSignals(call.id, "b1")).ok()->data.empty());
  auto b2 = runTask(m_bob.calls->popSignals(call.id, "b2"));
  ASSERT_EQ(b2.ok()->data.size(), 1u);
  EXPECT_EQ(b2.ok()->data[0].ciphertext, "b3RoZXI=");
  // Two for b1 and one for b2 make three delivered. Of the four posted, only the one for a2 is
  // left waiting.
  EXPECT_EQ(m_server->state().calls.deliveredSignals(call.id), 3);
  const auto pending = m_server->state().calls.pendingSignals(call.id);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].toDeviceId, "a2");

  // A batch with an outsider or a malformed signal is refused as a whole.
  for (const OrderedJson& bad :
       {envelope(m_eve.id, "e1", "eA=="), OrderedJson(OrderedJson::object()), OrderedJson("text"),
        envelope(m_bob.id, "", "eA==")}) {
    // Each batch starts with a valid signal for b1. If the server stored signals one by one, that
    // one would remain after the refusal.
    auto refused =
        runTask(m_anna.calls->sendSignals(call.id, "a1", {envelope(m_bob.id, "b1", "eA=="), bad}));
    ASSERT_NE(refused.error(), nullptr) << compactJson(bad);
    EXPECT_EQ(refused.error()->statusCode, 400) << compactJson(bad);
  }
  // The count is still four and b1 finds nothing, so no valid first signal slipped through.
  EXPECT_EQ(m_server->state().calls.postedSignals(call.id), 4);
  EXPECT_TRUE(runTask(m_bob.calls->popSignals(call.id, "b1")).ok()->data.empty());
  // Even an empty batch needs an existing call.
  expectRefused(runTask(m_anna.calls->sendSignals("nope", "a1", {})).error(), 404,
                "CALL_NOT_FOUND");
}

TEST_F(CallApiTest, TurnCredentialsAreTimeLimitedRestCredentials) {
  // The settings have no secret yet, and the server says so with a 503 instead of issuing unusable
  // credentials.
  expectRefused(runTask(m_anna.calls->getTurnCredentials()).error(), 503, "TURN_NOT_CONFIGURED");

  m_server->state().turn = testserver::TurnSettings{
      "relay-secret", {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}, 600};
  auto r = runTask(m_anna.calls->getTurnCredentials());
  ASSERT_TRUE(r.isOk()) << r.error()->message;
  const TurnCredentials& t = r.ok()->data;
  EXPECT_THAT(t.urls, ElementsAre("turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"));
  // The username starts with the expiry in seconds. With the clock at 1,000,000,000 microseconds
  // this is 1000 + 600 = 1600, so the name reads "1600:" and Anna's id. The clock is read after
  // the answer, so it must not move on to another second in between.
  const int64_t expiry = m_clock->nowMicros() / 1'000'000 + 600;
  EXPECT_EQ(t.username, std::to_string(expiry) + ":" + m_anna.id);
  // The password is the base64 form of an HMAC-SHA1 over the username with the shared secret, so a
  // relay can check it without asking the server. Qt takes the message first and the key second.
  const QByteArray mac = QMessageAuthenticationCode::hash(QByteArray::fromStdString(t.username),
                                                          "relay-secret", QCryptographicHash::Sha1);
  EXPECT_EQ(t.password, mac.toBase64().toStdString());

  // Without a token there are none.
  auto anonymous = makeApi(trustingOptions());
  // This service never logged in, so its request carries no token.
  EXPECT_EQ(runTask(CallApiService(anonymous).getTurnCredentials()).statusCode(), 401);
}

TEST_F(CallApiTest, TheStreamWakesADeviceForItsSignalsAndNewCalls) {
  // The log is a process-wide instance, so a message left by an earlier test could otherwise
  // satisfy the check below.
  LogService::instance().clear();
  std::vector<std::string> woken;
  auto bob = streamFor(m_bob, "b1", woken, async::Timers::qt());
  bob->start();
  // Both ends are awaited: the server may have registered the stream before the client has seen
  // the answer.
  ASSERT_TRUE(
      waitUntil([&] { return m_server->state().callStreams.openCount(m_bob.id, "b1") == 1; }));
  ASSERT_TRUE(waitUntil([&] { return bob->isStreaming(); }));
  bool connectedLogged = false;
  for (const auto& e : LogService::instance().logs()) {
    connectedLogged |= e.message == "[CallSignaling] Stream verbunden";
  }
  EXPECT_TRUE(connectedLogged);

  // A new call rings every device of the other members.
  const Call call = placeCall();
  ASSERT_TRUE(waitUntil([&] { return !woken.empty(); }));
  EXPECT_THAT(woken, ElementsAre(call.id));
  // Emptied so that the next wait cannot end on the wake that was just checked.
  woken.clear();

  // A signal for another device of Bob's does not wake this one; one for it does, once.
  ASSERT_TRUE(
      runTask(m_anna.calls->sendSignals(call.id, "a1", {envelope(m_bob.id, "b2", "eA==")})).isOk());
  // Two signals in one batch give one wake, since the wake carries only the call id and the device
  // then fetches all that is waiting.
  ASSERT_TRUE(runTask(m_anna.calls->sendSignals(
                          call.id, "a1",
                          {envelope(m_bob.id, "b1", "eQ=="), envelope(m_bob.id, "b1", "eg==")}))
                  .isOk());
  ASSERT_TRUE(waitUntil([&] { return !woken.empty(); }));
  // Let anything else that was on its way arrive.
  test::drainEvents(50);
  // The signal for b2 went out earlier, so a wrong wake for it would show up here as a second
  // entry.
  EXPECT_THAT(woken, ElementsAre(call.id));

  // A change of the call wakes the devices in it: the answer the caller, the end everyone.
  std::vector<std::string> annaWoken;
  auto anna = streamFor(m_anna, "a1", annaWoken, async::Timers::qt());
  anna->start();
  ASSERT_TRUE(waitUntil([&] { return anna->isStreaming(); }));
  // Bob's list starts empty before the answer, so its size of one below covers both the answer and
  // the end.
  woken.clear();
  ASSERT_TRUE(runTask(m_bob.calls->answer(call.id, "b1")).isOk());
  ASSERT_TRUE(waitUntil([&] { return !annaWoken.empty(); }));
  EXPECT_THAT(annaWoken, ElementsAre(call.id));
  ASSERT_TRUE(runTask(m_anna.calls->endCall(call.id, "hangup")).isOk());
  // Anna has been woken twice, by the answer and by the end, even though she hung up herself.
  // Bob's device gave the answer and is woken just for the end.
  ASSERT_TRUE(waitUntil([&] { return annaWoken.size() == 2 && woken.size() == 1; }));
  EXPECT_THAT(woken, ElementsAre(call.id)) << "the answering device hears only of the end";

  anna->stop();
  bob->stop();
  // stop() acts on the client; the server learns of the closed connections a little later.
  ASSERT_TRUE(waitUntil([&] { return m_server->state().callStreams.openCount() == 0; }));
}

TEST_F(CallApiTest, TheStreamReconnectsAfterTheServerDropsOrRefusesIt) {
  // Time stands still until advance() is called, so no reconnect can happen before the test allows
  // it.
  auto timers = std::make_shared<async::FakeTimers>();
  std::vector<std::string> woken;
  // The first connect is refused with a canned answer, like a server in trouble.
  m_server->injectFault("GET", "/api/v1/calls/stream",
                        testserver::Response::error(503, "Busy", "UNAVAILABLE"), 1);
  auto bob = streamFor(m_bob, "b1", woken, timers);
  // Installed before start(), so that it covers the whole life of the refused reply.
  const QtWarnings warnings;
  bob->start();
  ASSERT_TRUE(
      waitUntil([&] { return m_server->countRequests("GET", "/api/v1/calls/stream") == 1; }));
  // backoffMs is the wait after the one already scheduled: the first retry is due in 1000 ms, and
  // the value has already doubled to 2000.
  ASSERT_TRUE(waitUntil([&] { return bob->backoffMs() == 2000; }));
  EXPECT_FALSE(bob->isStreaming());
  // The refused reply ends once: the end Qt has queued is not preceded by an abort of ours.
  test::drainEvents(50);
  EXPECT_THAT(warnings.texts(), IsEmpty());
  timers->advance(1000);
  ASSERT_TRUE(waitUntil([&] { return bob->isStreaming(); }));
  // A stream that opened resets the wait, so the next drop starts again at 1000 ms.
  EXPECT_EQ(bob->backoffMs(), 1000);

  m_server->state().callStreams.dropAll();
  ASSERT_TRUE(waitUntil([&] { return !bob->isStreaming(); }));
  // The drop has to be gone on the server as well, or the count of one below could still be the
  // old stream.
  EXPECT_EQ(m_server->state().callStreams.openCount(m_bob.id, "b1"), 0u);
  timers->advance(1000);
  ASSERT_TRUE(
      waitUntil([&] { return m_server->state().callStreams.openCount(m_bob.id, "b1") == 1; }));
  ASSERT_TRUE(waitUntil([&] { return bob->isStreaming(); }));

  const Call call = placeCall();
  ASSERT_TRUE(waitUntil([&] { return !woken.empty(); }));
  EXPECT_THAT(woken, ElementsAre(call.id));

  // An expired token is refused (401) and retried like any other failure.
  m_server->state().callStreams.dropAll();
  ASSERT_TRUE(waitUntil([&] { return !bob->isStreaming(); }));
  // The token is replaced while the client is waiting, and the next attempt picks it up from the
  // store.
  m_bob.api->tokenStore().setAccessToken("stale");
  const int before = m_server->countRequests("GET", "/api/v1/calls/stream");
  timers->advance(1000);
  // Refused: the next wait has doubled.
  ASSERT_TRUE(waitUntil([&] { return bob->backoffMs() == 4000; }));
  // The wait was 1000 ms after the drop with 2000 to follow, so this refusal schedules 2000 and
  // doubles to 4000. Exactly one more request shows that it did not retry at once.
  EXPECT_EQ(m_server->countRequests("GET", "/api/v1/calls/stream"), before + 1);
  EXPECT_FALSE(bob->isStreaming());
  EXPECT_EQ(m_server->state().callStreams.openCount(), 0u);

  // A server that goes away with a stream open ends it like a drop.
  m_bob.api->tokenStore().setAccessToken(*m_anna.api->tokenStore().accessToken());
  // 2000 ms is the wait that the refusal scheduled; the 4000 seen above would be the one after it.
  timers->advance(2000);
  ASSERT_TRUE(waitUntil([&] { return bob->isStreaming(); }));
  stopServer();
  ASSERT_TRUE(waitUntil([&] { return !bob->isStreaming(); }));
  // Running is not the same as streaming: the client keeps trying until stop() is called.
  EXPECT_TRUE(bob->isRunning());
  bob->stop();
}

TEST_F(CallApiTest, TheStreamAnswersAsAnEventStreamWithKeepAlives) {
  // A short interval, so that two keep-alives arrive quickly.
  m_server->state().callStreams.setKeepAlive(std::chrono::milliseconds(20));
  // Plain Qt requests are used here instead of the client, because the test looks at the status,
  // the headers and the raw bytes.
  QNetworkAccessManager nam;
  QUrl url(QString::fromStdString(m_server->baseUrl() + "/api/v1/calls/stream?device_id=b1"));
  QNetworkRequest req(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The server's certificate comes from the test authority, which the system does not know, so the
  // TLS handshake needs it here.
  tls.setCaCertificates({test::testCertificates().ca});
  req.setSslConfiguration(tls);
  req.setRawHeader("Authorization",
                   QByteArray::fromStdString("Bearer " + *m_bob.api->tokenStore().accessToken()));
  req.setRawHeader("Accept", "text/event-stream");
  QNetworkReply* reply = nam.get(req);
  QByteArray body;
  QObject::connect(reply, &QNetworkReply::readyRead, [&] { body += reply->readAll(); });
  // A line that starts with a colon is a comment in an event stream, so it keeps the connection
  // busy without waking anyone. Waiting for two shows that they repeat.
  ASSERT_TRUE(waitUntil([&] { return body.count(": keep-alive\n\n") >= 2; }));
  EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(), "text/event-stream");
  // The reply has a status and data but no end, which is what sets a stream apart from an ordinary
  // answer.
  EXPECT_FALSE(reply->isFinished());
  reply->abort();
  reply->deleteLater();

  // Without a token or a device id it is an ordinary refusal.
  QNetworkRequest anonymous(url);
  // The same address with its device id but without a token, so the missing token is the only
  // cause of the 401.
  anonymous.setSslConfiguration(tls);
  QNetworkReply* refused = nam.get(anonymous);
  ASSERT_TRUE(waitUntil([&] { return refused->isFinished(); }));
  EXPECT_EQ(refused->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
  refused->deleteLater();
  QNetworkRequest noDevice(
      QUrl(QString::fromStdString(m_server->baseUrl() + "/api/v1/calls/stream")));
  noDevice.setSslConfiguration(tls);
  // Here the token is valid and the device id is missing, which gives a 400.
  noDevice.setRawHeader("Authorization", QByteArray::fromStdString(
                                             "Bearer " + *m_bob.api->tokenStore().accessToken()));
  QNetworkReply* bad = nam.get(noDevice);
  ASSERT_TRUE(waitUntil([&] { return bad->isFinished(); }));
  EXPECT_EQ(bad->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
  bad->deleteLater();
  // deleteLater only queues the deletion, so the event loop gets a turn while the manager still
  // exists.
  test::drainEvents();
}

TEST_F(CallApiTest, ADeviceKeepsAtMostFourStreamsAndLosesTheOldest) {
  // Declared before the clients, whose callbacks refer to it, so it is destroyed after them.
  std::vector<std::string> woken;
  std::vector<std::unique_ptr<CallSignalingClient>> clients;
  for (int i = 0; i < 5; ++i) {
    // The fake timers are never advanced. A displaced client therefore cannot reconnect and push
    // out another one, which would keep the set changing.
    clients.push_back(streamFor(m_bob, "b1", woken, std::make_shared<async::FakeTimers>()));
    clients.back()->start();
    // Each stream is open before the next one starts, so the order of age is certain and the first
    // client is the oldest.
    ASSERT_TRUE(waitUntil([&] { return clients.back()->isStreaming(); }));
  }
  // The fifth stream exceeds the limit of four and the first one is closed for it; the newcomer is
  // not refused.
  ASSERT_TRUE(waitUntil([&] { return !clients.front()->isStreaming(); }));
  EXPECT_EQ(m_server->state().callStreams.openCount(m_bob.id, "b1"), 4u);
  for (size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->isStreaming()) << i;
  for (auto& c : clients) c->stop();
}

}  // namespace
