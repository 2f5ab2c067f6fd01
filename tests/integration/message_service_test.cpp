// Messages against the test server: the per-chat hash chain, the receipt's echo of the packet,
// pages with and without a cursor, and the delivery mark.
#include "server/message_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/signer.h"
#include "integration/support/server_fixture.h"
#include "server/chat_service.h"
#include "support/async_test.h"

using namespace varnel;
using testserver::Response;
using varnel::test::runTask;

namespace {

constexpr const char* kNilCursor = "00000000-0000-0000-0000-000000000000";

struct Client {
  std::string id;
  std::string deviceId;
  std::shared_ptr<ApiService> api;
  std::shared_ptr<ChatService> chats;
  std::shared_ptr<MessageService> messages;
};

// The chain head a client computes from a chat's newest message.
std::string leafOf(const Message& m) {
  return Signer::computeLeafHash(m.id, m.sender_id, m.ciphertext, m.nonce, m.signature,
                                 m.prev_message_hash);
}

std::vector<std::string> idsOf(const std::vector<Message>& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  return ids;
}

class MessageServiceTest : public varnel::test::ServerTest {
 protected:
  static void SetUpTestSuite() {
    s_signer = new Signer();
    s_signer->generateKeyPair();
  }
  static void TearDownTestSuite() {
    delete s_signer;
    s_signer = nullptr;
  }

  Client signIn(const std::string& email) {
    const std::string id = m_server->state().createUser(email, "pw").id;
    auto api = makeApi(trustingOptions());
    EXPECT_TRUE(runTask(AuthService(api).login(email, "pw")).isOk());
    return Client{id, "device-of-" + email, api, std::make_shared<ChatService>(api),
                  std::make_shared<MessageService>(api)};
  }

  std::string directChat(const Client& a, const Client& b) {
    return runTask(a.chats->createDirectChat(b.id)).ok()->data.id;
  }

  // A prepared packet the way the outbox completes it: chat, device, chain head, signature.
  static OrderedJson packet(const Client& sender, const std::string& chatId,
                            const std::string& ciphertext, const std::string& head,
                            const std::string& blob = "") {
    OrderedJson p = OrderedJson::object();
    p["ciphertext"] = ciphertext;
    p["nonce"] = blob.empty() ? "" : "ZGlzdF8x";
    if (!blob.empty()) p["sender_key_blob"] = blob;
    p["chat_id"] = chatId;
    p["sender_device_id"] = sender.deviceId;
    p["prev_message_hash"] = head;
    const OrderedJson sig = s_signer->signMessage(chatId, ciphertext, p["nonce"].get<std::string>(),
                                                  head, sender.deviceId, sender.id, blob);
    for (const auto& [key, value] : sig.items()) p[key] = value;
    return p;
  }

  // Posts and returns the receipt; fails the test when the post is refused.
  Message post(const Client& sender, const std::string& chatId, const std::string& ciphertext,
               const std::string& head, const std::string& blob = "") {
    auto r = runTask(sender.messages->sendPrepared(packet(sender, chatId, ciphertext, head, blob)));
    EXPECT_TRUE(r.isOk()) << r.error()->message;
    return r.isOk() ? r.ok()->data : Message{};
  }

  static Signer* s_signer;
};

Signer* MessageServiceTest::s_signer = nullptr;

TEST_F(MessageServiceTest, PostsFormAChainAndAStaleHeadIsRefused) {
  const Client anna = signIn("anna@example.org");
  const Client bob = signIn("bob@example.org");
  const std::string chat = directChat(anna, bob);

  // The first message of an empty chat names the empty head; each next one the leaf hash of the
  // newest message, whoever sent it.
  std::string head;
  std::vector<Message> receipts;
  const Client* senders[] = {&anna, &bob, &anna};
  for (int i = 0; i < 3; ++i) {
    const Client& sender = *senders[i];
    const OrderedJson sent = packet(sender, chat, "Y2lwaGVy" + std::to_string(i), head);
    m_server->clearRequestLog();
    auto r = runTask(sender.messages->sendPrepared(sent));
    ASSERT_TRUE(r.isOk()) << r.error()->message;
    EXPECT_EQ(r.statusCode(), 200);  // the server answered 201
    EXPECT_EQ(m_server->requests().back().path, "/api/v1/messages");
    EXPECT_EQ(parseJson(m_server->requests().back().body.toStdString()), sent);

    // The receipt echoes the packet, with the server's id, time and index.
    const Message& m = r.ok()->data;
    EXPECT_FALSE(m.id.empty());
    EXPECT_EQ(m.chat_id, chat);
    EXPECT_EQ(m.sender_id, sender.id);
    EXPECT_EQ(m.sender_device_id, sender.deviceId);
    EXPECT_EQ(m.ciphertext, sent["ciphertext"]);
    EXPECT_EQ(m.nonce, "");
    EXPECT_EQ(m.prev_message_hash, head);
    EXPECT_EQ(m.signature, sent["signature"]);
    EXPECT_EQ(m.signing_key_algo, "ML-DSA-65-v2");
    EXPECT_EQ(m.sender_key_fingerprint, s_signer->keyPair()->keyFingerprint);
    EXPECT_EQ(m.merkle_leaf_index, i);
    EXPECT_EQ(m.status, "sent");
    EXPECT_FALSE(m.created_at.empty());
    EXPECT_FALSE(m.sender_key_blob || m.ratchet_pub_key || m.x3dh_ephemeral_key ||
                 m.used_one_time_pre_key_id);
    // ...so the receipt verifies like an incoming message.
    EXPECT_TRUE(s_signer->verifyMessageSignature(
        m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash, m.sender_device_id, m.sender_id, "",
        *s_signer->publicKeyBase64(), m.signature));
    receipts.push_back(m);
    head = leafOf(m);
  }

  // A fourth message chained to the second one, or to nothing, is refused.
  for (const std::string& stale : {leafOf(receipts[1]), std::string()}) {
    auto refused = runTask(anna.messages->sendPrepared(packet(anna, chat, "c3RhbGU=", stale)));
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(refused.error()->statusCode, 409);
    ASSERT_TRUE(refused.error()->details);
    EXPECT_EQ(refused.error()->details->value("code", ""), "HASH_CHAIN_BROKEN");
  }

  // Nothing was stored; the newest message still gives the head, and the right one is taken.
  auto newest = runTask(anna.messages->getMessages(chat, {.limit = 1}));
  ASSERT_TRUE(newest.isOk());
  ASSERT_EQ(newest.ok()->data.size(), 1u);
  EXPECT_EQ(newest.ok()->data[0], receipts[2]);
  EXPECT_EQ(leafOf(newest.ok()->data[0]), head);
  EXPECT_EQ(post(anna, chat, "Zm91cg==", head).merkle_leaf_index, 3);

  // Every chat has a chain of its own.
  const std::string self = runTask(anna.chats->createDirectChat(anna.id)).ok()->data.id;
  EXPECT_EQ(post(anna, self, "c2VsZg==", "").merkle_leaf_index, 0);
}

TEST_F(MessageServiceTest, ReceiptKeepsTheOptionalFields) {
  const Client anna = signIn("anna@example.org");
  const Client bob = signIn("bob@example.org");
  const std::string chat = directChat(anna, bob);

  OrderedJson p = packet(anna, chat, "group_key_distribution", "", "YmxvYg==");
  p["ratchet_pub_key"] = "cmF0Y2hldA==";
  p["x3dh_ephemeral_key"] = "ZXBo";
  p["used_one_time_pre_key_id"] = 17;
  auto r = runTask(anna.messages->sendPrepared(p));
  ASSERT_TRUE(r.isOk()) << r.error()->message;
  const Message& m = r.ok()->data;
  EXPECT_EQ(m.sender_key_blob, "YmxvYg==");
  EXPECT_EQ(m.nonce, "ZGlzdF8x");
  EXPECT_EQ(m.ratchet_pub_key, "cmF0Y2hldA==");
  EXPECT_EQ(m.x3dh_ephemeral_key, "ZXBo");
  EXPECT_EQ(m.used_one_time_pre_key_id, "17");
  // The stored form of a receipt reads back as the same record.
  EXPECT_EQ(Message::fromJson(m.toJson()), m);

  // Only members post, and a packet needs its texts.
  const Client carla = signIn("carla@example.org");
  auto outsider = runTask(carla.messages->sendPrepared(packet(carla, chat, "eA==", leafOf(m))));
  EXPECT_EQ(outsider.error()->statusCode, 403);
  OrderedJson noHead = packet(anna, chat, "eA==", leafOf(m));
  noHead.erase("prev_message_hash");
  auto bad = runTask(anna.messages->sendPrepared(noHead));
  EXPECT_EQ(bad.error()->statusCode, 400);
}

TEST_F(MessageServiceTest, PagesWithAndWithoutACursor) {
  const Client anna = signIn("anna@example.org");
  const Client bob = signIn("bob@example.org");
  const std::string chat = directChat(anna, bob);

  // Five messages; the fourth is a sender-key delivery, not meant for display.
  std::vector<Message> m;
  std::string head;
  for (int i = 0; i < 5; ++i) {
    const Client& sender = i % 2 ? bob : anna;
    m.push_back(post(sender, chat, i == 3 ? "group_key_distribution" : "bXNn" + std::to_string(i),
                     head, i == 3 ? "YmxvYg==" : ""));
    head = leafOf(m.back());
  }
  const auto& log = m_server->requests();

  // Without a cursor: the newest messages, newest first; "limit" is always sent.
  auto all = runTask(bob.messages->getMessages(chat));
  ASSERT_TRUE(all.isOk()) << all.error()->message;
  EXPECT_EQ(all.statusCode(), 200);
  EXPECT_EQ(log.back().path, "/api/v1/chats/" + chat + "/messages");
  EXPECT_EQ(log.back().rawQuery, "limit=50");
  EXPECT_EQ(idsOf(all.ok()->data), idsOf({m[4], m[3], m[2], m[1], m[0]}));
  EXPECT_EQ(all.ok()->data[1], m[3]);

  auto newest = runTask(bob.messages->getMessages(chat, {.limit = 2}));
  EXPECT_EQ(log.back().rawQuery, "limit=2");
  EXPECT_EQ(idsOf(newest.ok()->data), idsOf({m[4], m[3]}));

  // With a cursor: the messages after it, in chat order, at most `limit`.
  auto page = runTask(bob.messages->getMessages(chat, {.after = m[1].id, .limit = 2}));
  EXPECT_EQ(log.back().rawQuery, QString::fromStdString("limit=2&after=" + m[1].id));
  EXPECT_EQ(idsOf(page.ok()->data), idsOf({m[2], m[3]}));
  auto rest = runTask(bob.messages->getMessages(chat, {.after = m[3].id, .limit = 2}));
  EXPECT_EQ(idsOf(rest.ok()->data), idsOf({m[4]}));
  auto none = runTask(bob.messages->getMessages(chat, {.after = m[4].id, .limit = 100}));
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none.ok()->data.empty());
  // The all-zero cursor of a first sync lies before every message.
  auto first = runTask(bob.messages->getMessages(chat, {.after = kNilCursor, .limit = 100}));
  EXPECT_EQ(idsOf(first.ok()->data), idsOf(m));

  // Display only: sender-key deliveries are left out.
  auto preview = runTask(bob.messages->getMessages(chat, {.displayOnly = true, .limit = 2}));
  EXPECT_EQ(log.back().rawQuery, "limit=2&display_only=true");
  EXPECT_EQ(idsOf(preview.ok()->data), idsOf({m[4], m[2]}));
  auto shown = runTask(
      bob.messages->getMessages(chat, {.after = m[2].id, .displayOnly = true, .limit = 100}));
  EXPECT_EQ(log.back().rawQuery,
            QString::fromStdString("limit=100&after=" + m[2].id + "&display_only=true"));
  EXPECT_EQ(idsOf(shown.ok()->data), idsOf({m[4]}));

  // An empty chat has an empty page; an outsider gets the refusal unchanged.
  const std::string empty = runTask(anna.chats->createDirectChat(anna.id)).ok()->data.id;
  auto nothing = runTask(anna.messages->getMessages(empty, {.limit = 1}));
  ASSERT_TRUE(nothing.isOk());
  EXPECT_TRUE(nothing.ok()->data.empty());
  auto outsider = runTask(bob.messages->getMessages(empty));
  ASSERT_FALSE(outsider.isOk());
  EXPECT_EQ(outsider.error()->statusCode, 403);
  EXPECT_EQ(outsider.error()->details->value("code", ""), "NOT_A_MEMBER");
}

TEST_F(MessageServiceTest, DeliveryStatus) {
  const Client anna = signIn("anna@example.org");
  const Client bob = signIn("bob@example.org");
  const std::string chat = directChat(anna, bob);
  const Message first = post(anna, chat, "aGk=", "");
  const Message second = post(anna, chat, "aGkgYWdhaW4=", leafOf(first));

  auto marked = runTask(bob.messages->markAsRead(first.id));
  ASSERT_TRUE(marked.isOk()) << marked.error()->message;
  EXPECT_EQ(marked.statusCode(), 200);
  const auto& request = m_server->requests().back();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/api/v1/messages/" + first.id + "/status");
  EXPECT_EQ(request.body.toStdString(), R"({"status":"delivered"})");
  EXPECT_EQ(marked.ok()->data.id, first.id);
  EXPECT_EQ(marked.ok()->data.status, "delivered");

  // The sender sees it; the other message is still only sent, and the chain is untouched.
  auto seen = runTask(anna.messages->getMessages(chat));
  ASSERT_EQ(seen.ok()->data.size(), 2u);
  EXPECT_EQ(seen.ok()->data[1].status, "delivered");
  EXPECT_EQ(seen.ok()->data[0].status, "sent");
  post(anna, chat, "dGhyZWU=", leafOf(second));

  // The sender cannot mark its own message; unknown ids and outsiders are refused.
  EXPECT_EQ(runTask(anna.messages->markAsRead(second.id)).error()->statusCode, 403);
  EXPECT_EQ(runTask(bob.messages->markAsRead("no-such-message")).error()->statusCode, 404);
  const Client carla = signIn("carla@example.org");
  EXPECT_EQ(runTask(carla.messages->markAsRead(second.id)).error()->statusCode, 403);
}

TEST_F(MessageServiceTest, AnswersOfTheWrongShapeFailTheTask) {
  const Client anna = signIn("anna@example.org");
  m_server->injectFault("GET", "/api/v1/chats/c1/messages",
                        Response::raw(200, "application/json", R"([{"id":"m1"},[]])"));
  EXPECT_THROW(runTask(anna.messages->getMessages("c1")), TypeError);
  m_server->injectFault("GET", "/api/v1/chats/c1/messages",
                        Response::raw(200, "application/json", R"([{"merkle_leaf_index":1.5}])"));
  EXPECT_THROW(runTask(anna.messages->getMessages("c1")), TypeError);
  m_server->injectFault("POST", "/api/v1/messages",
                        Response::raw(201, "application/json", R"({"id":5})"));
  EXPECT_THROW(runTask(anna.messages->sendPrepared(OrderedJson::object())), TypeError);
  m_server->injectFault("PUT", "/api/v1/messages/m1/status",
                        Response::raw(200, "application/json", R"({"status":true})"));
  EXPECT_THROW(runTask(anna.messages->markAsRead("m1")), TypeError);

  // A page that is not a list is the REST client's error, passed on.
  m_server->injectFault("GET", "/api/v1/chats/c1/messages",
                        Response::raw(200, "application/json", R"({"messages":[]})"));
  auto notAList = runTask(anna.messages->getMessages("c1"));
  ASSERT_FALSE(notAList.isOk());
  EXPECT_EQ(notAList.error()->message, "Unexpected response type: expected list");
}

}  // namespace

// A poll that finds the page it found last time gets the same messages without reading them
// again, and is told so; any change (a delivery mark, a new message) and any page that does not
// read is read in full, every time.
TEST_F(MessageServiceTest, APolledPageThatComesAgainIsToldApartFromAChangedOne) {
  const Client anna = signIn("anna@example.org");
  const Client bob = signIn("bob@example.org");
  const std::string chat = directChat(anna, bob);
  const Message first = post(anna, chat, "aGk=", "");
  auto memo = std::make_shared<MessagePageMemo>();
  const auto poll = [&] { return runTask(bob.messages->getMessages(chat, {.memo = memo})); };

  auto page = poll();
  ASSERT_TRUE(page.isOk());
  EXPECT_FALSE(memo->unchanged());
  EXPECT_EQ(idsOf(page.ok()->data), idsOf({first}));
  page = poll();
  EXPECT_TRUE(memo->unchanged());
  EXPECT_EQ(idsOf(page.ok()->data), idsOf({first}));
  EXPECT_EQ(page.ok()->data[0].status, "sent");
  // The server tagged the page, so the poll asked with the tag and got 304 without a body.
  EXPECT_FALSE(memo->answer->etag.isEmpty());

  // A 304 that answers no tag of this poller's is no page, and never "unchanged".
  auto fresh = std::make_shared<MessagePageMemo>();
  m_server->injectFault("GET", "/api/v1/chats/" + chat + "/messages", Response::empty(304));
  EXPECT_FALSE(runTask(bob.messages->getMessages(chat, {.memo = fresh})).isOk());
  EXPECT_FALSE(fresh->unchanged());

  ASSERT_TRUE(runTask(bob.messages->markAsRead(first.id)).isOk());
  page = poll();
  EXPECT_FALSE(memo->unchanged());
  EXPECT_EQ(page.ok()->data[0].status, "delivered");
  const Message second = post(anna, chat, "aGkgYWdhaW4=", leafOf(first));
  page = poll();
  EXPECT_FALSE(memo->unchanged());
  EXPECT_EQ(idsOf(page.ok()->data), idsOf({second, first}));

  // An error leaves the last page as it was; the same page after it is still the same.
  m_server->injectFault("GET", "/api/v1/chats/" + chat + "/messages",
                        Response::raw(500, "application/json", R"({"message":"busy"})"));
  EXPECT_FALSE(poll().isOk());
  m_server->clearFaults();
  page = poll();
  EXPECT_TRUE(memo->unchanged());
  EXPECT_EQ(idsOf(page.ok()->data), idsOf({second, first}));

  // A page that does not read fails again when it comes again, and one that is no list too.
  for (const char* body : {R"([{"merkle_leaf_index":1.5}])", R"({"id":"m1"})"}) {
    m_server->injectFault("GET", "/api/v1/chats/" + chat + "/messages",
                          Response::raw(200, "application/json", body), 2);
    for (int i = 0; i < 2; ++i) {
      bool failed = false;
      try {
        failed = !poll().isOk();
      } catch (const TypeError&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << body << " #" << i;
      EXPECT_FALSE(memo->unchanged()) << body << " #" << i;
    }
    m_server->clearFaults();
  }
  page = poll();
  EXPECT_FALSE(memo->unchanged());
  EXPECT_EQ(idsOf(page.ok()->data), idsOf({second, first}));
}
