// Two accounts writing into one direct chat at the same time, each through its durable sender,
// on the test server: A1 is Alice's device, B1 and B2 Bob's. The server accepts a message only
// when it names the chat's newest message as its predecessor, so a sender that read the chain
// head before the other one posted is refused with "HASH_CHAIN_BROKEN" and must sign again over
// the new head. Nothing may be lost or doubled on the way, and the chain stays one line.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "crypto/signer.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/e2ee_server_test.h"
#include "models/message.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"

#if __has_include("e2ee/durable_message_sender.h")
#include "e2ee/durable_message_sender.h"
#include "e2ee/message_cache_service.h"
#endif

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::runTask;

namespace {

class DurableSendTest : public varnel::test::E2eeServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    m_server->state().createUser("alice@example.org", kPassword);
    m_server->state().createUser("bob@example.org", kPassword);
    a1 = makeClient("da1", "alice@example.org");
    b1 = makeClient("db1", "bob@example.org");
    b2 = makeClient("db2", "bob@example.org");
    for (E2eeClient* who : all()) {
      for (E2eeClient* peer : all()) {
        if (who != peer) who->pin(*peer);
      }
    }
    const auto chat = runTask(a1->chats().createDirectChat(b1->userId()));
    ASSERT_TRUE(chat.isOk()) << chat.error()->message;
    m_chatId = chat.ok()->data.id;
  }

  void TearDown() override {
    a1.reset();
    b1.reset();
    b2.reset();
    ServerTest::TearDown();
  }

  std::vector<E2eeClient*> all() { return {a1.get(), b1.get(), b2.get()}; }

  static std::string leafHash(const Message& m) {
    return Signer::computeLeafHash(m.id, m.sender_id, m.ciphertext, m.nonce, m.signature,
                                   m.prev_message_hash);
  }

  // Every record names its predecessor's leaf hash, the first one the empty text.
  static void expectOneChain(const std::vector<Message>& messages) {
    std::string previous;
    for (const Message& m : messages) {
      EXPECT_EQ(m.prev_message_hash, previous) << m.id;
      previous = leafHash(m);
    }
  }

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<E2eeClient> a1, b1, b2;
  std::string m_chatId;
};

}  // namespace

// The server side of the race, which every durable sender relies on: two packets signed over
// the same head, the second one refused with the chain error and accepted once signed again.
TEST_F(DurableSendTest, TheServerRefusesAPacketSignedOverAStaleHead) {
  auto packet = [](const std::string& ciphertext) {
    OrderedJson p = OrderedJson::object();
    p["ciphertext"] = ciphertext;
    p["nonce"] = "";
    return p;
  };
  const std::string head = a1->chainHead(m_chatId);
  EXPECT_EQ(head, "");
  const auto first = b1->post(m_chatId, packet("Yg=="), head);
  ASSERT_TRUE(first.isOk()) << first.error()->message;
  const auto stale = a1->post(m_chatId, packet("YQ=="), head);
  ASSERT_FALSE(stale.isOk());
  EXPECT_EQ(stale.error()->statusCode, 409);
  ASSERT_TRUE(stale.error()->details);
  EXPECT_EQ(stale.error()->details->value("code", ""), "HASH_CHAIN_BROKEN");
  EXPECT_EQ(m_server->state().chainRefusals, 1);
  EXPECT_EQ(a1->allMessages(m_chatId).size(), 1u);

  const auto again = a1->post(m_chatId, packet("YQ=="));
  ASSERT_TRUE(again.isOk()) << again.error()->message;
  EXPECT_EQ(again.ok()->data.prev_message_hash, leafHash(first.ok()->data));
  expectOneChain(a1->allMessages(m_chatId));
}

#if __has_include("e2ee/durable_message_sender.h")

namespace {

// The chat view's build step for a direct text message: the envelopes for every device of the
// peer and the sender's other devices.
DurableMessageSender::PacketBuilder directText(E2eeClient& from, std::string chatId,
                                               std::string peerUserId, std::string text) {
  std::shared_ptr<E2eeService> e2ee = from.e2eePtr();
  return [e2ee, chatId, peerUserId, text]() -> Task<OrderedJson> {
    co_return co_await e2ee->encryptDirectMessage(chatId, Bytes(text.begin(), text.end()),
                                                  peerUserId);
  };
}

std::string textOf(E2eeClient& reader, const Message& m) {
  const CachedMessage got =
      runTask(reader.cache().getOrDecrypt(m, m.chat_id, false, reader.userId()), 60000);
  EXPECT_EQ(got.status, MessageDecryptStatus::ok) << reader.name() << " reading " << m.id;
  return got.text;
}

}  // namespace

TEST_F(DurableSendTest, AChainErrorMakesTheSenderSignAgainOverTheNewHeadAndSucceed) {
  // Bob's message lands after Alice's sender read the head and before it posts: her packet is
  // built over the empty chat, and the server has moved on by the time it arrives.
  std::optional<Message> bobs;
  auto inner = directText(*a1, m_chatId, b1->userId(), "Alice zuerst?");
  E2eeClient* bob = b1.get();
  const std::string chatId = m_chatId;
  const std::string aliceId = a1->userId();
  auto racing = [inner, bob, chatId, aliceId, &bobs]() -> Task<OrderedJson> {
    if (!bobs) {
      auto own = directText(*bob, chatId, aliceId, "Bob war schneller");
      const auto sent = co_await bob->outbox().send(chatId, own, "b-1", bob->userId(),
                                                    std::string("Bob war schneller"));
      if (!sent.isOk()) throw std::runtime_error("Bob not sent: " + sent.error()->message);
      bobs = sent.ok()->data;
    }
    co_return co_await inner();
  };
  runTask(a1->outbox().saveIntent(m_chatId, "a-1", "Alice zuerst?", a1->userId()));
  const auto sent = runTask(
      a1->outbox().send(m_chatId, racing, "a-1", a1->userId(), std::string("Alice zuerst?")),
      120000);
  ASSERT_TRUE(sent.isOk()) << sent.error()->message;
  ASSERT_TRUE(bobs);
  // One refusal, then the packet signed again went through.
  EXPECT_EQ(m_server->state().chainRefusals, 1);
  const Message& alices = sent.ok()->data;
  EXPECT_EQ(bobs->prev_message_hash, "");
  EXPECT_EQ(alices.prev_message_hash, leafHash(*bobs));

  const std::vector<Message> onServer = b2->allMessages(m_chatId);
  ASSERT_EQ(onServer.size(), 2u);
  EXPECT_EQ(onServer[0].id, bobs->id);
  EXPECT_EQ(onServer[1].id, alices.id);
  expectOneChain(onServer);

  // The packet the server took was signed again over the new head: every reader verifies it.
  EXPECT_EQ(textOf(*b1, onServer[1]), "Alice zuerst?");
  EXPECT_EQ(textOf(*b2, onServer[1]), "Alice zuerst?");
  EXPECT_EQ(textOf(*b2, onServer[0]), "Bob war schneller");
  EXPECT_EQ(textOf(*a1, onServer[0]), "Bob war schneller");
  // Each sender finds its own text in its cache, and its outbox holds the receipt only.
  EXPECT_EQ(textOf(*a1, onServer[1]), "Alice zuerst?");
  EXPECT_EQ(textOf(*b1, onServer[0]), "Bob war schneller");
  const auto entry = runTask(a1->storage().loadOutbox("a-1"));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->contains("receipt"));
  EXPECT_FALSE(entry->contains("body"));
  EXPECT_EQ((*entry)["receipt"]["id"], alices.id);

  // Sending the same id again returns the receipt without posting anything.
  const auto repeated = runTask(
      a1->outbox().send(m_chatId, racing, "a-1", a1->userId(), std::string("Alice zuerst?")));
  ASSERT_TRUE(repeated.isOk());
  EXPECT_EQ(repeated.ok()->data.id, alices.id);
  EXPECT_EQ(b2->allMessages(m_chatId).size(), 2u);
}

TEST_F(DurableSendTest, TwoSendersWritingAtOnceLoseAndDoubleNothing) {
  constexpr int kEach = 6;
  struct Pending {
    E2eeClient* from;
    std::string id;
    std::string text;
    Task<ApiResult<Message>> task;
  };
  std::vector<Pending> pending;
  // Every send starts at once: the two outboxes run side by side, each in its own order.
  for (int i = 0; i < kEach; ++i) {
    for (E2eeClient* from : {a1.get(), b1.get()}) {
      E2eeClient& peer = from == a1.get() ? *b1 : *a1;
      const std::string id = from->name() + "-" + std::to_string(i);
      const std::string text = "Nachricht " + std::to_string(i) + " von " + from->name();
      runTask(from->outbox().saveIntent(m_chatId, id, text, from->userId()));
      auto builder = directText(*from, m_chatId, peer.userId(), text);
      pending.push_back(
          {from, id, text, from->outbox().send(m_chatId, builder, id, from->userId(), text)});
    }
  }
  int refusedByChain = 0;
  for (Pending& p : pending) {
    const auto result = runTask(p.task, 120000);
    if (result.isOk()) continue;
    // Three chain errors in a row leave the packet prepared, to be posted again.
    ASSERT_TRUE(result.error()->details) << result.error()->message;
    EXPECT_EQ(result.error()->details->value("code", ""), "HASH_CHAIN_BROKEN");
    ++refusedByChain;
  }
  for (int round = 0; round < 5; ++round) {
    for (E2eeClient* from : {a1.get(), b1.get()}) runTask(from->outbox().retryPending(), 120000);
  }

  const std::vector<Message> onServer = b2->allMessages(m_chatId);
  // How hard the two raced, for the record: every refusal was answered by signing again.
  RecordProperty("chainRefusals", m_server->state().chainRefusals);
  RecordProperty("sendsThatGaveUp", refusedByChain);
  ASSERT_EQ(onServer.size(), static_cast<size_t>(2 * kEach)) << refusedByChain;
  expectOneChain(onServer);
  std::map<std::string, std::vector<std::string>> bySender;
  for (const Message& m : onServer) bySender[m.sender_id].push_back(textOf(*b2, m));
  for (E2eeClient* from : {a1.get(), b1.get()}) {
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) {
      expected.push_back("Nachricht " + std::to_string(i) + " von " + from->name());
    }
    // In the order each sender queued them, each exactly once.
    EXPECT_EQ(bySender[from->userId()], expected) << from->name();
    for (const Pending& p : pending) {
      if (p.from != from) continue;
      const auto entry = runTask(from->storage().loadOutbox(p.id));
      ASSERT_TRUE(entry) << p.id;
      EXPECT_TRUE(entry->contains("receipt")) << p.id;
    }
  }
}

#endif
