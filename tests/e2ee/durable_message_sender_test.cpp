// The outbox against the test server (in-process, over TLS) and the real encrypted boxes on
// disk: intents, preparing inside a crypto transaction, the chain head, the chain error and its
// three-post limit, the receipt's echo check and verification, the finish step with the message
// cache, the receipt prune, retries, refusals that must not block later messages and answers
// that were lost after the server stored the message.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/server_fixture.h"
#include "models/message.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "storage/kest_storage.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/errors.h"
#include "support/forwarding_box.h"

using namespace varnel;
using varnel::test::errorText;
using varnel::test::runTask;

namespace {

constexpr const char* kPassword = "pa55word-long";

// The secure box, counting what is read from it.
class ReadCountingBox final : public varnel::test::ForwardingBox {
 public:
  using ForwardingBox::ForwardingBox;
  std::vector<std::string> reads;
  Task<std::optional<std::string>> read(std::string key) override {
    reads.push_back(key);
    return ForwardingBox::read(std::move(key));
  }
};
const std::string kMessagesPath = "/api/v1/messages";

class DurableMessageSenderTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    LogService::instance().clear();
    sodium->init();
    const std::string peer = m_server->state().createUser("bob@example.org", kPassword).id;
    me = createAccountAndLogin("alice@example.org", kPassword);
    const auto chat = runTask(ChatService(m_api).createDirectChat(peer));
    ASSERT_TRUE(chat.isOk());
    chatId = chat.ok()->data.id;

    settings = std::make_shared<KestStorage>("messenger_prefs", std::nullopt);
    box = std::make_shared<KestStorage>(StorageService::secureBoxName(0), Bytes(32, 0x42));
    secure = std::make_shared<SwitchableStorageBackend>();
    runTask(secure->attach(box));
    storage = std::make_shared<StorageService>(settings, secure);
    storage->setCurrentUserId(me);
    storage->setClock(m_clock);
    signer->generateKeyPair();
    e2ee = std::make_shared<E2eeService>(m_api, signer, sodium, storage, m_clock);
    e2ee->currentUserId = me;
    runTask(e2ee->init());
    devices = std::make_shared<DeviceIdentityService>(storage, m_api, m_clock);
    deviceId = runTask(devices->deviceId());
    cache = std::make_shared<MessageCacheService>(storage, e2ee,
                                                  MessageCacheService::GroupMembersLookup{}, m_clock);
    sender = std::make_shared<DurableMessageSender>(
        e2ee, storage, std::make_shared<MessageService>(m_api), cache, signer, devices, m_clock);
  }

  void TearDown() override {
    sender.reset();
    cache.reset();
    if (e2ee) runTask(e2ee->clearAll());
    e2ee.reset();
    storage.reset();
    runTask(secure->detach());
    runTask(settings->close());
    ServerTest::TearDown();
  }

  // A stand-in for the encryption: a ciphertext that is not an envelope set (so the receipt's
  // check needs no session), unique per call, and a count of the calls.
  DurableMessageSender::PacketBuilder builder(const std::string& text) {
    return [this, text]() -> Task<OrderedJson> {
      ++builds;
      m_clock->advanceMicros(1);
      const std::string raw = "\x01" + text + "#" + std::to_string(builds);
      co_return OrderedJson{{"ciphertext", base64Encode(Bytes(raw.begin(), raw.end()))},
                            {"nonce", ""}};
    };
  }

  ApiResult<Message> send(const std::string& id, const std::string& text) {
    runTask(sender->saveIntent(chatId, id, text, me));
    m_clock->advanceMicros(10);
    return runTask(sender->send(chatId, builder(text), id, me, text));
  }

  // `count` receipts "old_0"… of messages sent one microsecond apart, oldest first.
  void storeReceipts(int count) {
    for (int i = 0; i < count; ++i) {
      m_clock->advanceMicros(1);
      Message m;
      m.id = "r" + std::to_string(i);
      m.chat_id = chatId;
      m.sender_id = me;
      OrderedJson receipt = OrderedJson::object();
      receipt["chatId"] = chatId;
      receipt["senderId"] = me;
      receipt["createdAt"] = m_clock->nowMicros();
      receipt["receipt"] = m.toJson();
      runTask(storage->saveOutbox("old_" + std::to_string(i), receipt));
    }
  }

  std::optional<OrderedJson> entry(const std::string& id) {
    return runTask(storage->loadOutbox(id));
  }
  std::vector<std::string> keysOf(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }
  const std::vector<OrderedJson>& serverMessages() {
    return m_server->state().chats.find(chatId)->messages;
  }
  OrderedJson serverMessageById(const std::string& id) {
    for (const OrderedJson& m : serverMessages()) {
      if (m["id"] == id) return m;
    }
    return nullptr;
  }
  // The packets posted so far, in order.
  std::vector<OrderedJson> postedPackets() {
    std::vector<OrderedJson> out;
    for (const auto& r : m_server->requests()) {
      if (r.method == "POST" && r.path == kMessagesPath) out.push_back(parseJson(r.body.toStdString()));
    }
    return out;
  }
  int posts() { return m_server->countRequests("POST", kMessagesPath); }
  void failNextPosts(int status, const std::string& code, int times = 1) {
    m_server->injectFault("POST", kMessagesPath,
                          testserver::Response::error(status, "refused " + code, code), times);
  }
  // Another member's message lands in the chat behind the outbox's back.
  void foreignMessageLands() {
    auto* chat = m_server->state().chats.find(chatId);
    OrderedJson m = OrderedJson::object();
    m["id"] = "";
    m["chat_id"] = chatId;
    m["sender_id"] = "someone";
    m["ciphertext"] = "Zm9yZWlnbg==";
    m["nonce"] = "";
    m["signature"] = "sig";
    m["prev_message_hash"] = testserver::ChatStore::chainHead(*chat);
    m["created_at"] = m_server->state().nowIso();
    m_server->state().chats.appendMessage(*chat, m);
  }
  // A prepared entry as send leaves it when its post failed, chained to the empty chat.
  void seedPrepared(const std::string& id, const std::string& text) {
    m_clock->advanceMicros(1);
    const std::string raw = "\x01" + text;
    OrderedJson packet = OrderedJson::object();
    packet["ciphertext"] = base64Encode(Bytes(raw.begin(), raw.end()));
    packet["nonce"] = "";
    packet["chat_id"] = chatId;
    packet["sender_device_id"] = deviceId;
    packet["prev_message_hash"] = "";
    const OrderedJson fields = signer->signMessage(chatId, packet["ciphertext"].get<std::string>(),
                                                   "", "", deviceId, me, "");
    for (const auto& [key, value] : fields.items()) packet[key] = value;
    OrderedJson e = OrderedJson::object();
    e["id"] = id;
    e["chatId"] = chatId;
    e["senderId"] = me;
    e["createdAt"] = m_clock->nowMicros();
    e["body"] = packet;
    e["plaintext"] = text;
    runTask(storage->saveOutbox(id, e));
  }
  std::string leafOf(const OrderedJson& m) { return testserver::ChatStore::leafHash(m); }

  varnel::test::TempKestDir m_dir;
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> signer = std::make_shared<Signer>();
  std::shared_ptr<KestStorage> settings;
  std::shared_ptr<KestStorage> box;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<E2eeService> e2ee;
  std::shared_ptr<DeviceIdentityService> devices;
  std::shared_ptr<MessageCacheService> cache;
  std::shared_ptr<DurableMessageSender> sender;
  std::string me;
  std::string chatId;
  std::string deviceId;
  int builds = 0;
};

using Form = DurableMessageSender::EntryForm;

TEST_F(DurableMessageSenderTest, IntentIsStoredOnceAndOtherContentIsRefused) {
  runTask(sender->saveIntent(chatId, "temp_1", "hallo", me));
  const OrderedJson first = *entry("temp_1");
  EXPECT_EQ(keysOf(first),
            (std::vector<std::string>{"chatId", "senderId", "plaintext", "createdAt", "id"}));
  EXPECT_EQ(first["createdAt"], m_clock->nowMicros());
  m_clock->advanceMicros(5);
  runTask(sender->saveIntent(chatId, "temp_1", "hallo", me));
  EXPECT_EQ(*entry("temp_1"), first);

  EXPECT_EQ(errorText<StateError>(sender->saveIntent(chatId, "temp_1", "anders", me)),
            "Outbox operation context mismatch");
  EXPECT_EQ(errorText<StateError>(sender->saveIntent("other-chat", "temp_1", "hallo", me)),
            "Outbox operation context mismatch");
  EXPECT_EQ(errorText<StateError>(sender->saveIntent(chatId, "temp_2", "hallo", "someone-else")),
            "Outgoing account changed");
  e2ee->currentUserId = "someone-else";
  EXPECT_EQ(errorText<StateError>(sender->saveIntent(chatId, "temp_2", "hallo", me)),
            "Outgoing account changed");
  e2ee->currentUserId = me;
  EXPECT_FALSE(entry("temp_2"));
  EXPECT_EQ(*entry("temp_1"), first);
}

TEST_F(DurableMessageSenderTest, SendChainsSignsConfirmsAndCachesThePlaintext) {
  const auto first = send("temp_1", "erste");
  ASSERT_TRUE(first.isOk()) << first.error()->message;
  const auto second = send("temp_2", "zweite");
  ASSERT_TRUE(second.isOk()) << second.error()->message;

  ASSERT_EQ(serverMessages().size(), 2u);
  const std::vector<OrderedJson> packets = postedPackets();
  ASSERT_EQ(packets.size(), 2u);
  // An empty chat has the empty chain head; the next message chains to the first.
  EXPECT_EQ(packets[0]["prev_message_hash"], "");
  EXPECT_EQ(packets[1]["prev_message_hash"], leafOf(serverMessages()[0]));
  EXPECT_EQ(keysOf(packets[0]),
            (std::vector<std::string>{"ciphertext", "nonce", "chat_id", "sender_device_id",
                                      "prev_message_hash", "signature", "signing_key_algo",
                                      "sender_key_fingerprint"}));
  EXPECT_EQ(packets[0]["sender_device_id"], deviceId);
  EXPECT_TRUE(signer->verifyMessageSignature(
      chatId, packets[1]["ciphertext"].get<std::string>(), "",
      packets[1]["prev_message_hash"].get<std::string>(), deviceId, me, "",
      *signer->publicKeyBase64(), packets[1]["signature"].get<std::string>()));

  const OrderedJson receipt = *entry("temp_2");
  EXPECT_EQ(DurableMessageSender::formOf(receipt), Form::receipt);
  EXPECT_EQ(keysOf(receipt),
            (std::vector<std::string>{"chatId", "senderId", "createdAt", "receipt", "id"}));
  // The server's record without what only its delivery needs: the envelopes, the signature and
  // a sender-key blob.
  Message kept = second.ok()->data;
  ASSERT_FALSE(kept.ciphertext.empty());
  kept.ciphertext.clear();
  kept.signature.clear();
  kept.sender_key_blob.reset();
  EXPECT_EQ(Message::fromJson(receipt["receipt"]), kept);
  EXPECT_EQ(second.ok()->statusCode, 200);

  const auto cached = runTask(storage->loadMessage(chatId, second.ok()->data.id));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["text"], "zweite");
  EXPECT_EQ((*cached)["isOwn"], true);
  EXPECT_EQ((*cached)["senderId"], me);

  // A second send of a confirmed id answers from the receipt: no request, no encryption.
  const int postsBefore = posts();
  const int getsBefore = static_cast<int>(m_server->requests().size());
  const auto again = runTask(sender->send(chatId, builder("zweite"), "temp_2", me, "zweite"));
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again.ok()->data, kept);
  EXPECT_EQ(again.ok()->statusCode, 200);
  EXPECT_EQ(posts(), postsBefore);
  EXPECT_EQ(static_cast<int>(m_server->requests().size()), getsBefore);
  EXPECT_EQ(builds, 2);
}

TEST_F(DurableMessageSenderTest, SendRefusesAnEntryOfAnotherContext) {
  runTask(sender->saveIntent(chatId, "temp_1", "hallo", me));
  EXPECT_EQ(errorText<StateError>(sender->send("other", builder("hallo"), "temp_1", me, "hallo")),
            "Outbox operation context mismatch");
  EXPECT_EQ(errorText<StateError>(sender->send(chatId, builder("x"), "temp_1", me, "anders")),
            "Outbox intent changed");
  EXPECT_EQ(errorText<StateError>(sender->send(chatId, builder("x"), "temp_1", me, std::nullopt)),
            "Outbox intent changed");
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(posts(), 0);
}

TEST_F(DurableMessageSenderTest, AFailedCryptoTransactionKeepsTheIntentAndDropsItsWrites) {
  runTask(sender->saveIntent(chatId, "temp_1", "hallo", me));
  const OrderedJson intent = *entry("temp_1");
  // The builder's own write (a ratchet step, say) and a packet that cannot be signed.
  auto broken = [this]() -> Task<OrderedJson> {
    co_await storage->writeKey(storage->userIdPrefix() + "/probe", "advanced");
    co_return OrderedJson{{"ciphertext", 42}, {"nonce", ""}};
  };
  EXPECT_NE(errorText<TypeError>(sender->send(chatId, broken, "temp_1", me, "hallo")),
            "<no error>");
  EXPECT_EQ(*entry("temp_1"), intent);
  EXPECT_FALSE(runTask(storage->readKey(storage->userIdPrefix() + "/probe")));
  EXPECT_EQ(posts(), 0);
}

TEST_F(DurableMessageSenderTest, AnOlderPacketThatFailsToPostHoldsBackTheNewMessage) {
  failNextPosts(503, "UNAVAILABLE");
  const auto first = send("temp_1", "erste");
  ASSERT_FALSE(first.isOk());
  EXPECT_EQ(first.error()->statusCode, 503);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::prepared);

  failNextPosts(503, "UNAVAILABLE");
  const auto second = send("temp_2", "zweite");
  ASSERT_FALSE(second.isOk());
  EXPECT_EQ(second.error()->statusCode, 503);
  EXPECT_EQ(builds, 1);  // the new message was not encrypted
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_2")), Form::intent);

  // Once the server takes posts again, the older packet goes first, unchanged.
  const OrderedJson prepared = *entry("temp_1");
  const auto third = send("temp_2", "zweite");
  ASSERT_TRUE(third.isOk()) << third.error()->message;
  ASSERT_EQ(serverMessages().size(), 2u);
  EXPECT_EQ(serverMessages()[0]["ciphertext"], prepared["body"]["ciphertext"]);
  EXPECT_EQ(serverMessages()[0]["signature"], prepared["body"]["signature"]);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::receipt);
}

TEST_F(DurableMessageSenderTest, ThreeChainErrorsMeanThreePostsEachAfterTheFirstFreshlySigned) {
  int chainErrors = 0;
  m_server->setRequestObserver([&](const testserver::LoggedRequest& r) {
    if (r.method != "POST" || r.path != kMessagesPath) return;
    // Every post meets a chat that moved on since its head was read.
    foreignMessageLands();
    ++chainErrors;
    m_server->injectFault("POST", kMessagesPath,
                          testserver::Response::error(409, "Hash chain broken", "HASH_CHAIN_BROKEN"));
  });
  const auto result = send("temp_1", "hallo");
  m_server->setRequestObserver(nullptr);
  ASSERT_FALSE(result.isOk());
  EXPECT_EQ(result.error()->statusCode, 409);
  EXPECT_EQ((*result.error()->details)["code"], "HASH_CHAIN_BROKEN");
  EXPECT_EQ(chainErrors, 3);

  const std::vector<OrderedJson> packets = postedPackets();
  ASSERT_EQ(packets.size(), 3u);
  const auto& foreign = serverMessages();
  ASSERT_EQ(foreign.size(), 3u);
  EXPECT_EQ(packets[0]["prev_message_hash"], "");
  EXPECT_EQ(packets[1]["prev_message_hash"], leafOf(foreign[0]));
  EXPECT_EQ(packets[2]["prev_message_hash"], leafOf(foreign[1]));
  EXPECT_NE(packets[1]["signature"], packets[0]["signature"]);
  EXPECT_NE(packets[2]["signature"], packets[1]["signature"]);
  for (const auto& p : packets) EXPECT_EQ(p["ciphertext"], packets[0]["ciphertext"]);
  EXPECT_EQ(builds, 1);

  const OrderedJson kept = *entry("temp_1");
  EXPECT_EQ(DurableMessageSender::formOf(kept), Form::prepared);
  EXPECT_EQ(kept["body"], packets[2]);
  EXPECT_FALSE(DurableMessageSender::isRefused(kept));
}

TEST_F(DurableMessageSenderTest, AChainErrorIsCuredByReSigningOnTheNewHead) {
  auto racing = [this]() -> Task<OrderedJson> {
    ++builds;
    foreignMessageLands();  // another device posts while this one encrypts
    co_return OrderedJson{{"ciphertext", base64Encode(Bytes{1, 2, 3})}, {"nonce", ""}};
  };
  runTask(sender->saveIntent(chatId, "temp_1", "hallo", me));
  const auto result = runTask(sender->send(chatId, racing, "temp_1", me, "hallo"));
  ASSERT_TRUE(result.isOk()) << result.error()->message;
  ASSERT_EQ(serverMessages().size(), 2u);
  EXPECT_EQ(serverMessages()[1]["prev_message_hash"], leafOf(serverMessages()[0]));
  EXPECT_EQ(posts(), 2);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::receipt);
}

TEST_F(DurableMessageSenderTest, AReceiptThatDoesNotEchoThePacketLeavesItPrepared) {
  struct Case {
    const char* member;
    OrderedJson value;
  };
  const std::vector<Case> cases = {{"nonce", "other-nonce"},
                                   {"ciphertext", "b3RoZXI="},
                                   {"sender_device_id", "another-device"},
                                   {"sender_key_blob", "unexpected"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string id = "temp_" + std::to_string(++n);
    m_server->setRequestObserver([&](const testserver::LoggedRequest& r) {
      if (r.method != "POST" || r.path != kMessagesPath) return;
      OrderedJson echo = parseJson(r.body.toStdString());
      echo["id"] = "00000000-0000-4000-8000-00000000abcd";
      echo["sender_id"] = me;
      echo["created_at"] = m_server->state().nowIso();
      echo[c.member] = c.value;
      m_server->injectFault("POST", kMessagesPath, testserver::Response::json(201, echo));
    });
    runTask(sender->saveIntent(chatId, id, "hallo", me));
    EXPECT_EQ(errorText<StateError>(sender->send(chatId, builder("hallo"), id, me, "hallo")),
              "Outbox receipt does not match the committed packet");
    m_server->setRequestObserver(nullptr);
    const OrderedJson kept = *entry(id);
    EXPECT_EQ(DurableMessageSender::formOf(kept), Form::prepared);
    EXPECT_FALSE(runTask(storage->loadMessage(chatId, "00000000-0000-4000-8000-00000000abcd")));
    // The next attempt posts the same packet, which the server now takes.
    runTask(sender->retryPending());
    const OrderedJson done = *entry(id);
    ASSERT_EQ(DurableMessageSender::formOf(done), Form::receipt);
    EXPECT_EQ(serverMessageById(done["receipt"]["id"].get<std::string>())["ciphertext"],
              kept["body"]["ciphertext"]);
  }
  EXPECT_EQ(builds, 4);
}

// The message id of a receipt is the server's word alone. Naming a message the chat already
// holds, of the user's or of the peer's, must not overwrite that message's text; the new message
// stays prepared and lands once when the post is tried again.
TEST_F(DurableMessageSenderTest, AReceiptNamingAnOlderMessageLeavesItsTextAndTheNewOneLandsOnce) {
  ASSERT_TRUE(send("temp_own", "erste").isOk());
  const std::string ownId = serverMessages().back()["id"].get<std::string>();
  foreignMessageLands();
  const std::string peerId = serverMessages().back()["id"].get<std::string>();
  OrderedJson peerRecord = OrderedJson{{"v", 1}, {"text", "von bob"}, {"senderId", "someone"},
                                       {"ts", "2026-01-01T00:00:00.000Z"}, {"isOwn", false}};
  runTask(storage->saveMessage(chatId, peerId, peerRecord));

  struct Case {
    std::string older;
    std::string olderText;
  };
  const std::vector<Case> cases = {{ownId, "erste"}, {peerId, "von bob"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.olderText);
    const std::string id = "temp_new" + std::to_string(++n);
    const std::string text = "neu " + std::to_string(n);
    m_server->injectRewriteAfterHandling("POST", kMessagesPath, [&](testserver::Response r) {
      OrderedJson stored = parseJson(r.body.toStdString());
      stored["id"] = c.older;
      return testserver::Response::json(r.status, stored);
    });
    LogService::instance().clear();
    runTask(sender->saveIntent(chatId, id, text, me));
    EXPECT_EQ(errorText<StateError>(sender->send(chatId, builder(text), id, me, text)),
              "Outbox receipt does not match the committed packet");
    bool logged = false;
    for (const LogEntry& e : LogService::instance().logs()) {
      logged = logged || (e.level == LogLevel::warning &&
                          e.message.find("nennt die Nachricht " + c.older) != std::string::npos);
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ((*runTask(storage->loadMessage(chatId, c.older)))["text"], c.olderText);
    const OrderedJson kept = *entry(id);
    ASSERT_EQ(DurableMessageSender::formOf(kept), Form::prepared);

    // The server stored the packet; posted again it is found there under its real id.
    runTask(sender->retryPending());
    const OrderedJson done = *entry(id);
    ASSERT_EQ(DurableMessageSender::formOf(done), Form::receipt);
    const std::string realId = done["receipt"]["id"].get<std::string>();
    EXPECT_NE(realId, c.older);
    int copies = 0;
    for (const OrderedJson& m : serverMessages()) {
      copies += m["ciphertext"] == kept["body"]["ciphertext"] ? 1 : 0;
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ((*runTask(storage->loadMessage(chatId, realId)))["text"], text);
    EXPECT_EQ((*runTask(storage->loadMessage(chatId, c.older)))["text"], c.olderText);
  }
}

TEST_F(DurableMessageSenderTest, AReceiptThatFailsVerificationLeavesItPrepared) {
  m_server->setRequestObserver([&](const testserver::LoggedRequest& r) {
    if (r.method != "POST" || r.path != kMessagesPath) return;
    OrderedJson echo = parseJson(r.body.toStdString());
    echo["id"] = "00000000-0000-4000-8000-00000000abcd";
    echo["sender_id"] = me;
    echo["created_at"] = m_server->state().nowIso();
    echo["signature"] = "AAAA";
    m_server->injectFault("POST", kMessagesPath, testserver::Response::json(201, echo));
  });
  runTask(sender->saveIntent(chatId, "temp_1", "hallo", me));
  EXPECT_EQ(errorText<StateError>(sender->send(chatId, builder("hallo"), "temp_1", me, "hallo")),
            "Message signature or device trust invalid");
  m_server->setRequestObserver(nullptr);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::prepared);
}

TEST_F(DurableMessageSenderTest, OnlyTheNewestHundredReceiptsRemain) {
  // 100 older receipts, an intent and a refused packet older than all of them.
  runTask(sender->saveIntent(chatId, "temp_intent", "wartet", me));
  OrderedJson refused = OrderedJson::object();
  refused["id"] = "temp_refused";
  refused["chatId"] = chatId;
  refused["senderId"] = me;
  refused["createdAt"] = m_clock->nowMicros();
  refused["body"] = OrderedJson{{"ciphertext", "AQ=="}, {"nonce", ""}, {"sender_device_id", deviceId}};
  refused[DurableMessageSender::kRefusedMember] = OrderedJson{{"statusCode", 403}};
  runTask(storage->saveOutbox("temp_refused", refused));
  storeReceipts(100);
  m_clock->advanceMicros(1);
  ASSERT_TRUE(send("temp_new", "neu").isOk());

  const std::vector<OrderedJson> all = runTask(storage->listOutbox());
  int receipts = 0;
  for (const auto& e : all) receipts += DurableMessageSender::formOf(e) == Form::receipt;
  EXPECT_EQ(receipts, 100);
  EXPECT_FALSE(entry("old_0"));
  EXPECT_TRUE(entry("old_1"));
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_intent")), Form::intent);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_refused")), Form::prepared);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_new")), Form::receipt);
}

// A message written before a hundred others and sent only now keeps its receipt: it is what
// answers a second send of the same id, which would otherwise encrypt and post it again.
TEST_F(DurableMessageSenderTest, AReceiptJustWrittenIsNotPrunedEvenWhenItsMessageIsTheOldest) {
  runTask(sender->saveIntent(chatId, "temp_late", "spät", me));
  storeReceipts(100);
  const auto first = runTask(sender->send(chatId, builder("spät"), "temp_late", me, "spät"));
  ASSERT_TRUE(first.isOk()) << first.error()->message;
  const auto again = runTask(sender->send(chatId, builder("spät"), "temp_late", me, "spät"));
  ASSERT_TRUE(again.isOk()) << again.error()->message;
  EXPECT_EQ(again.ok()->data.id, first.ok()->data.id);
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(serverMessages().size(), 1u);

  int receipts = 0;
  for (const auto& e : runTask(storage->listOutbox())) {
    receipts += DurableMessageSender::formOf(e) == Form::receipt;
  }
  EXPECT_EQ(receipts, 100);
  EXPECT_FALSE(entry("old_0"));
  EXPECT_TRUE(entry("old_1"));
}

TEST_F(DurableMessageSenderTest, RetryPendingPostsPreparedPacketsInOrderOnceAtATime) {
  seedPrepared("temp_1", "erste");
  seedPrepared("temp_2", "zweite");
  runTask(sender->saveIntent(chatId, "temp_3", "dritte", me));

  // A failing first packet ends the run before the second.
  failNextPosts(500, "BROKEN");
  runTask(sender->retryPending());
  EXPECT_EQ(posts(), 1);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::prepared);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_2")), Form::prepared);

  // Two calls while one runs share it.
  Task<void> a = sender->retryPending();
  EXPECT_TRUE(sender->isRetryRunning());
  Task<void> b = sender->retryPending();
  runTask(a);
  runTask(b);
  EXPECT_FALSE(sender->isRetryRunning());
  ASSERT_EQ(serverMessages().size(), 2u);
  EXPECT_EQ(serverMessages()[0]["nonce"], "");
  EXPECT_EQ(serverMessages()[0]["id"], (*entry("temp_1"))["receipt"]["id"]);
  EXPECT_EQ(serverMessages()[1]["id"], (*entry("temp_2"))["receipt"]["id"]);
  // temp_1 once; temp_2 was chained to the empty chat, so it met the chain error once.
  EXPECT_EQ(posts(), 4);
  // Intents are never touched by a retry.
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_3")), Form::intent);
  runTask(sender->retryPending());
  EXPECT_EQ(posts(), 4);
  EXPECT_EQ(builds, 0);
}

// However many receipts the outbox keeps, a send reads the one entry it sends; the receipt it
// keeps holds the record without its envelopes and signature, and receipts of the older, whole
// form still answer a second send of their id.
TEST_F(DurableMessageSenderTest, ASendReadsOnlyItsOwnEntryAndKeepsASlimReceipt) {
  storeReceipts(99);
  OrderedJson whole = *entry("old_1");
  whole["receipt"]["ciphertext"] = "AQID";
  whole["receipt"]["signature"] = "c2ln";
  runTask(storage->saveOutbox("old_1", whole));
  m_clock->advanceMicros(1);
  ASSERT_TRUE(send("temp_1", "erste").isOk());

  auto counting = std::make_shared<ReadCountingBox>(box);
  runTask(secure->attach(counting));
  ASSERT_TRUE(send("temp_2", "zweite").isOk());
  const std::string prefix = storage->outboxPrefix();
  std::vector<std::string> outboxReads;
  for (const std::string& key : counting->reads) {
    if (key.rfind(prefix, 0) == 0) outboxReads.push_back(key);
  }
  EXPECT_EQ(outboxReads,
            (std::vector<std::string>(2, storage->outboxKey("temp_2"))));  // intent, then send

  const OrderedJson kept = (*entry("temp_2"))["receipt"];
  EXPECT_EQ(kept["ciphertext"], "");
  EXPECT_EQ(kept["signature"], "");
  EXPECT_FALSE(kept.contains("sender_key_blob"));
  EXPECT_EQ(kept["id"], serverMessages().back()["id"]);
  EXPECT_EQ(kept["chat_id"], chatId);
  EXPECT_FALSE(entry("old_0")) << "the 101st receipt pruned the oldest";

  const auto again = runTask(sender->send(chatId, builder("x"), "old_1", me, std::nullopt));
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again.ok()->data.id, "r1");
  EXPECT_EQ(again.ok()->data.ciphertext, "AQID");
  EXPECT_EQ(builds, 2);
}

// The chat view asks for a chat's unsent entries on every poll: the receipts are known from the
// index, so once it holds them only the unsent entries of that chat are read, and entries written
// or removed behind the sender's back are seen all the same.
TEST_F(DurableMessageSenderTest, UnsentEntriesOfAChatReadNoReceiptOnceIndexed) {
  storeReceipts(100);
  runTask(sender->saveIntent("other-chat", "temp_other", "anderswo", me));
  seedPrepared("temp_failed", "abgelehnt");
  m_clock->advanceMicros(1);
  runTask(sender->saveIntent(chatId, "temp_waiting", "wartet", me));
  const auto idsOf = [](const std::vector<OrderedJson>& entries) {
    std::vector<std::string> ids;
    for (const OrderedJson& e : entries) ids.push_back(e["id"].get<std::string>());
    return ids;
  };
  const std::vector<std::string> unsent{"temp_failed", "temp_waiting"};
  EXPECT_EQ(idsOf(runTask(sender->unsentEntries(chatId))), unsent);

  auto counting = std::make_shared<ReadCountingBox>(box);
  runTask(secure->attach(counting));
  EXPECT_EQ(idsOf(runTask(sender->unsentEntries(chatId))), unsent);
  std::set<std::string> outboxReads;
  for (const std::string& key : counting->reads) {
    if (key.rfind(storage->outboxPrefix(), 0) == 0) EXPECT_TRUE(outboxReads.insert(key).second);
  }
  EXPECT_EQ(outboxReads, (std::set<std::string>{storage->outboxKey("temp_failed"),
                                                storage->outboxKey("temp_waiting")}));

  // Written and removed by another service: the new intent is read once, the removed one gone.
  m_clock->advanceMicros(1);
  OrderedJson later = *entry("temp_waiting");
  later["createdAt"] = m_clock->nowMicros();
  runTask(storage->saveOutbox("temp_later", later));
  runTask(storage->deleteOutbox("temp_failed"));
  EXPECT_EQ(idsOf(runTask(sender->unsentEntries(chatId))),
            (std::vector<std::string>{"temp_waiting", "temp_later"}));
}

// A poll runs beside a send rather than after it: asked while the packet is being posted, the
// sender answers at once with the prepared entry, and the send's receipt still lands in the index.
TEST_F(DurableMessageSenderTest, UnsentEntriesAnswerWhileASendPosts) {
  storeReceipts(100);
  std::vector<OrderedJson> duringPost;
  m_server->setRequestObserver([&](const testserver::LoggedRequest& request) {
    if (request.method == "POST" && request.path == kMessagesPath) {
      duringPost = runTask(sender->unsentEntries(chatId));
    }
  });
  ASSERT_TRUE(send("temp_1", "erste").isOk());
  m_server->setRequestObserver(nullptr);
  ASSERT_EQ(duringPost.size(), 1u);
  EXPECT_EQ(DurableMessageSender::formOf(duringPost[0]), Form::prepared);
  EXPECT_TRUE(runTask(sender->unsentEntries(chatId)).empty());
  // The index counted the new receipt: the next send prunes down to the newest hundred.
  m_clock->advanceMicros(1);
  ASSERT_TRUE(send("temp_2", "zweite").isOk());
  EXPECT_FALSE(entry("old_0"));
  EXPECT_FALSE(entry("old_1"));
  EXPECT_TRUE(entry("old_2"));
}

TEST_F(DurableMessageSenderTest, APacketOfAnotherDeviceFailsEveryRetry) {
  failNextPosts(503, "UNAVAILABLE");
  ASSERT_FALSE(send("temp_1", "erste").isOk());
  OrderedJson e = *entry("temp_1");
  e["body"]["sender_device_id"] = "another-device-of-mine";
  runTask(storage->saveOutbox("temp_1", e));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorText<StateError>(sender->retryPending()),
              "Outbox belongs to a different device");
  }
  EXPECT_FALSE(sender->isRetryRunning());
}

// A packet the server refuses for good (a 4xx other than the chain error and 401) is kept as
// failed, and the messages after it go on.
TEST_F(DurableMessageSenderTest, APacketRefusedForGoodIsMarkedAndNoLongerBlocksLaterOnes) {
  failNextPosts(403, "NOT_A_MEMBER");
  const auto first = send("temp_1", "erste");
  ASSERT_FALSE(first.isOk());
  EXPECT_EQ(first.error()->statusCode, 403);
  const OrderedJson refused = *entry("temp_1");
  ASSERT_TRUE(DurableMessageSender::isRefused(refused));
  EXPECT_EQ(refused[DurableMessageSender::kRefusedMember]["statusCode"], 403);
  EXPECT_EQ(refused[DurableMessageSender::kRefusedMember]["code"], "NOT_A_MEMBER");
  EXPECT_EQ(refused["plaintext"], "erste");  // what the chat view shows as failed

  const auto second = send("temp_2", "zweite");
  ASSERT_TRUE(second.isOk()) << second.error()->message;
  runTask(sender->retryPending());
  EXPECT_EQ(posts(), 2);  // the refused packet is not posted again behind the user's back
  EXPECT_TRUE(DurableMessageSender::isRefused(*entry("temp_1")));

  // The user retries it: posted once more, on the chain's new head, and confirmed.
  const auto retried = runTask(sender->send(chatId, builder("erste"), "temp_1", me, "erste"));
  ASSERT_TRUE(retried.isOk()) << retried.error()->message;
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::receipt);
  EXPECT_EQ(serverMessages().size(), 2u);
  EXPECT_EQ(builds, 2);
}

TEST_F(DurableMessageSenderTest, OnlyRefusalsThatCannotChangeAreFinal) {
  struct Case {
    int status;
    const char* code;
    bool final;
  };
  for (const Case& c : {Case{400, "BAD_REQUEST", true}, Case{403, "NOT_A_MEMBER", true},
                        Case{404, "CHAT_NOT_FOUND", true}, Case{413, "TOO_LARGE", true},
                        Case{409, "CONFLICT", true}, Case{409, "HASH_CHAIN_BROKEN", false},
                        Case{401, "UNAUTHORIZED", false}, Case{408, "TIMEOUT", false},
                        Case{429, "RATE_LIMITED", false}, Case{500, "BROKEN", false},
                        Case{0, "", false}}) {
    ApiError error{"x", c.status, OrderedJson{{"message", "x"}, {"code", c.code}}};
    EXPECT_EQ(DurableMessageSender::isFinalRefusal(error), c.final) << c.status << " " << c.code;
  }
}

// The server stored the packet but its answer was lost: posting the same packet again meets
// the chain error, and the stored copy is the receipt. Signing anew would post it twice.
TEST_F(DurableMessageSenderTest, AnAnswerLostAfterTheServerStoredThePacketIsNotPostedTwice) {
  m_server->injectDropAfterHandling("POST", kMessagesPath, 1);
  const auto lost = send("temp_1", "hallo");
  ASSERT_FALSE(lost.isOk());
  EXPECT_EQ(lost.error()->statusCode, 0);
  ASSERT_EQ(serverMessages().size(), 1u);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::prepared);

  runTask(sender->retryPending());
  EXPECT_EQ(serverMessages().size(), 1u);
  const OrderedJson done = *entry("temp_1");
  ASSERT_EQ(DurableMessageSender::formOf(done), Form::receipt);
  EXPECT_EQ(done["receipt"]["id"], serverMessages()[0]["id"]);
  const auto cached = runTask(storage->loadMessage(chatId, serverMessages()[0]["id"].get<std::string>()));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["text"], "hallo");
}

// The copy lies behind more messages than one page holds: it is still found, right after the
// message the packet was chained to, and not posted a second time.
TEST_F(DurableMessageSenderTest, ACopyStoredBehindMoreThanAPageOfMessagesIsNotPostedTwice) {
  ASSERT_TRUE(send("temp_0", "davor").isOk());
  m_server->injectDropAfterHandling("POST", kMessagesPath, 1);
  ASSERT_FALSE(send("temp_1", "hallo").isOk());
  ASSERT_EQ(serverMessages().size(), 2u);
  const OrderedJson copy = serverMessages().back();
  for (int i = 0; i < DurableMessageSender::kStoredCopyLookback + 10; ++i) foreignMessageLands();

  runTask(sender->retryPending());
  int copies = 0;
  for (const OrderedJson& m : serverMessages()) copies += m["ciphertext"] == copy["ciphertext"];
  EXPECT_EQ(copies, 1);
  const OrderedJson done = *entry("temp_1");
  ASSERT_EQ(DurableMessageSender::formOf(done), Form::receipt);
  EXPECT_EQ(done["receipt"]["id"], copy["id"]);
}

// Whether the stored copy is there cannot be told while the chat cannot be read: signing anew
// then would put the message into the chat a second time.
TEST_F(DurableMessageSenderTest, AStoredCopyThatCannotBeLookedForIsNotPostedAgain) {
  m_server->injectDropAfterHandling("POST", kMessagesPath, 1);
  ASSERT_FALSE(send("temp_1", "hallo").isOk());
  ASSERT_EQ(serverMessages().size(), 1u);

  m_server->injectFault("GET", "/api/v1/chats/" + chatId + "/messages",
                        testserver::Response::error(503, "unavailable", "UNAVAILABLE"));
  EXPECT_EQ(errorText<StateError>(sender->retryPending()), "Cannot read chat head");
  EXPECT_EQ(serverMessages().size(), 1u);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::prepared);

  runTask(sender->retryPending());
  EXPECT_EQ(serverMessages().size(), 1u);
  EXPECT_EQ(DurableMessageSender::formOf(*entry("temp_1")), Form::receipt);
}

TEST_F(DurableMessageSenderTest, OperationsRunOneAtATimeInCallOrder) {
  runTask(sender->saveIntent(chatId, "temp_1", "erste", me));
  runTask(sender->saveIntent(chatId, "temp_2", "zweite", me));
  std::vector<std::string> order;
  auto tracing = [&](std::string text) -> DurableMessageSender::PacketBuilder {
    return [&, text]() -> Task<OrderedJson> {
      order.push_back("build " + text + " after " + std::to_string(posts()));
      co_return OrderedJson{{"ciphertext", base64Encode(Bytes(text.begin(), text.end()))},
                            {"nonce", ""}};
    };
  };
  Task<ApiResult<Message>> a = sender->send(chatId, tracing("erste"), "temp_1", me, "erste");
  Task<ApiResult<Message>> b = sender->send(chatId, tracing("zweite"), "temp_2", me, "zweite");
  const auto ra = runTask(a);
  const auto rb = runTask(b);
  ASSERT_TRUE(ra.isOk());
  ASSERT_TRUE(rb.isOk());
  EXPECT_EQ(order, (std::vector<std::string>{"build erste after 0", "build zweite after 1"}));
  ASSERT_EQ(serverMessages().size(), 2u);
  EXPECT_EQ(serverMessages()[0]["id"], ra.ok()->data.id);
  EXPECT_EQ(serverMessages()[1]["prev_message_hash"], leafOf(serverMessages()[0]));
  EXPECT_EQ(posts(), 2);  // no chain error: the second read its head after the first landed
}

}  // namespace
