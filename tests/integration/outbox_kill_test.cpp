// Sending survives SIGKILL. Device A of Alice is a child process (this test program, started
// again as OutboxCrashChild.Run) with its boxes on disk, real encryption and the test server of
// the parent over TLS; Bob's device lives in the parent and reads what arrives. A is killed at
// each step of a send, started again, and recovers as the app does (retryPending, then the
// user's retry of a message still shown as failed): every message reaches Bob exactly once,
// in order, and decrypts; none is lost, none is encrypted twice.
//
// A second case kills A at random moments while it sends message after message. Its rounds:
// VARNEL_OUTBOX_KILLS when set (the long run, started by hand), else a few.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/kill_child.h"
#include "integration/support/server_fixture.h"
#include "kest/kest.h"
#include "models/message.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "e2ee/durable_message_sender.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/identity_trust_service.h"
#include "storage/kest_storage.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "server/token_store.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::runTask;

namespace {

const varnel::test::KillChildProgram kProgram{"VARNEL_OUTBOX_CHILD", "OutboxCrashChild.Run",
                                             "@@outbox "};

// ---------------------------------------------------------------------------------------------
// The child: one installation of device A.

void say(const std::string& line) { varnel::test::childSay(kProgram, line); }

// The cut: tell the parent where we are and wait for its SIGKILL.
[[noreturn]] void stopAt(const std::string& step) {
  say("at " + step);
  for (;;) pause();
}

class CutSender final : public DurableMessageSender {
 public:
  using DurableMessageSender::DurableMessageSender;
  // Where the send under way stops; empty: nowhere.
  std::string cut;

 protected:
  Task<ApiResult<Message>> postPacket(OrderedJson packet) override {
    if (cut == "prepared") stopAt(cut);
    ApiResult<Message> answer = co_await DurableMessageSender::postPacket(std::move(packet));
    if (answer.isOk() && cut == "posted") stopAt(cut);
    co_return answer;
  }
};

class ChildDevice : public varnel::test::ChildInstallation {
 public:
  explicit ChildDevice(const OrderedJson& config) : ChildInstallation(config, 0x33) {
    m_devices = std::make_shared<DeviceIdentityService>(storage, api);
    m_cache = std::make_shared<MessageCacheService>(storage, e2ee);
    m_sender = std::make_shared<CutSender>(e2ee, storage, std::make_shared<MessageService>(api),
                                           m_cache, signer, m_devices);
  }

  void setUp() { say("ready " + registerAndVerifyPeer(*m_devices)); }

  // What the app does after a start: the chat list's retry, then the user's retry of each
  // message still shown as failed.
  void recover() {
    say("found " + compactJson(forms()));
    runTask(m_sender->retryPending(), 60000);
    for (const OrderedJson& e : runTask(storage->listOutbox())) {
      if (DurableMessageSender::formOf(e) != DurableMessageSender::EntryForm::intent) continue;
      const std::string plaintext = e["plaintext"].get<std::string>();
      const auto result = runTask(sendPrepared(e["id"].get<std::string>(), plaintext), 60000);
      if (!result.isOk()) throw std::runtime_error("retry failed: " + result.error()->message);
    }
  }

  // One new message, cut where `cut` says.
  void sendOne(const std::string& id, const std::string& plaintext, const std::string& cut) {
    runTask(m_sender->saveIntent(text("chatId"), id, plaintext, me));
    say("intent " + id);
    if (cut == "intent") stopAt(cut);
    m_builderCut = cut == "built";
    m_sender->cut = cut;
    const auto result = runTask(sendPrepared(id, plaintext), 60000);
    m_sender->cut.clear();
    m_builderCut = false;
    if (!result.isOk()) throw std::runtime_error("send failed: " + result.error()->message);
    if (cut == "receipt") stopAt(cut);
    say("sent " + id);
  }

  // Each entry's form; for a receipt, whether the cache holds its text.
  OrderedJson forms() {
    OrderedJson out = OrderedJson::object();
    for (const OrderedJson& e : runTask(storage->listOutbox())) {
      const std::string id = e["id"].get<std::string>();
      switch (DurableMessageSender::formOf(e)) {
        case DurableMessageSender::EntryForm::intent: out[id] = "intent"; break;
        case DurableMessageSender::EntryForm::prepared:
          out[id] = DurableMessageSender::isRefused(e) ? "refused" : "prepared";
          break;
        case DurableMessageSender::EntryForm::receipt: {
          const auto cached = runTask(storage->loadMessage(
              text("chatId"), e["receipt"]["id"].get<std::string>()));
          out[id] = cached && cached->contains("text") ? "receipt+cached" : "receipt";
          break;
        }
      }
    }
    return out;
  }

 private:
  Task<ApiResult<Message>> sendPrepared(const std::string& id, const std::string& plaintext) {
    // The chat view makes sure of the session before it sends.
    co_await e2ee->ensureDirectSession(text("peerUserId"));
    std::shared_ptr<E2eeService> service = e2ee;
    const std::string chatId = text("chatId");
    const std::string peer = text("peerUserId");
    const bool* builderCut = &m_builderCut;
    auto builder = [service, chatId, peer, plaintext, builderCut]() -> Task<OrderedJson> {
      OrderedJson sealed = co_await service->encryptDirectMessage(
          chatId, Bytes(plaintext.begin(), plaintext.end()), peer);
      // Inside the crypto transaction: the ratchet moved in memory, nothing is committed.
      if (*builderCut) stopAt("built");
      co_return sealed;
    };
    co_return co_await m_sender->send(chatId, builder, id, me, plaintext);
  }

  std::shared_ptr<DeviceIdentityService> m_devices;
  std::shared_ptr<MessageCacheService> m_cache;
  std::shared_ptr<CutSender> m_sender;
  bool m_builderCut = false;
};

// Not a test of its own: the body of the child process, run only when the parent names it.
TEST(OutboxCrashChild, Run) {
  const char* env = std::getenv(kProgram.configEnv);
  if (!env) GTEST_SKIP() << "runs only as the child of the outbox kill tests";
  const OrderedJson config = parseJson(env);
  try {
    ChildDevice device(config);
    const std::string mode = config["mode"].get<std::string>();
    if (mode == "setup") {
      device.setUp();
    } else if (mode == "send") {
      device.recover();
      device.sendOne(device.text("id"), device.text("plaintext"), device.text("cut"));
    } else if (mode == "recover") {
      device.recover();
    } else if (mode == "loop") {
      device.recover();
      say("looping");
      for (int64_t i = config["first"].get<int64_t>();; ++i) {
        device.sendOne("temp_" + std::to_string(i), "msg " + std::to_string(i), "");
      }
    }
    say("outbox " + compactJson(device.forms()));
  } catch (const std::exception& e) {
    say(std::string("error ") + e.what());
    FAIL() << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// The parent.

class OutboxKillTest : public varnel::test::KillCampaignTest {
 protected:
  OutboxKillTest() : KillCampaignTest(kProgram, "b1") {}

  void SetUp() override {
    KillCampaignTest::SetUp();
    const auto chat = runTask(ChatService(bob->api()).createDirectChat(m_alice));
    ASSERT_TRUE(chat.isOk());
    m_chatId = chat.ok()->data.id;
    m_base["chatId"] = m_chatId;
    setUpChild();
  }

  // Every message of the chat that Bob has not read yet, opened by Bob in chat order.
  std::vector<std::string> bobReads() {
    MessagePageOptions page;
    page.after = m_lastRead.value_or("00000000-0000-0000-0000-000000000000");
    page.limit = 1000;
    const auto listed = runTask(MessageService(bob->api()).getMessages(m_chatId, page));
    if (!listed.isOk()) throw std::runtime_error("no messages: " + listed.error()->message);
    std::vector<std::string> texts;
    for (const Message& m : listed.ok()->data) {
      std::shared_ptr<E2eeService> e2ee = bob->e2eePtr();
      auto body = [e2ee, m, me = bob->userId()]() -> Task<Bytes> {
        co_await e2ee->verifyIncomingMessage(m, m.chat_id);
        co_return co_await e2ee->decryptDirectMessage(m.ciphertext, me, m.nonce, m.ratchet_pub_key,
                                                      m.sender_id, m.sender_device_id,
                                                      m.x3dh_ephemeral_key);
      };
      try {
        const Bytes plain = runTask(e2ee->cryptoTransaction(std::move(body)), 60000);
        texts.emplace_back(plain.begin(), plain.end());
      } catch (const std::exception& e) {
        // A second copy of a packet is a replay to Bob's ratchet.
        texts.push_back(std::string("<unreadable: ") + e.what() + ">");
      }
      m_lastRead = m.id;
    }
    return texts;
  }

  std::string m_chatId;
  std::optional<std::string> m_lastRead;
};

TEST_F(OutboxKillTest, AKillAtEveryStepOfASendEndsWithTheMessageSentExactlyOnce) {
  struct Cut {
    const char* step;
    // What the restarted device finds in the outbox for the message, before it recovers.
    const char* found;
    // Another device of the chat posts between the kill and the restart.
    bool otherPostsMeanwhile;
  };
  const std::vector<Cut> cuts = {
      {"intent", "intent", false},            // shown as failed; the user's retry sends it
      {"built", "intent", false},             // the crypto transaction never committed
      {"prepared", "prepared", false},        // retryPending posts the packet unchanged
      {"prepared", "prepared", true},         // ... and re-signs it on the new chain head
      {"posted", "prepared", false},          // the stored copy is taken as the receipt
      {"posted", "prepared", true},           // ... also when the chat moved on meanwhile
      {"receipt", "receipt+cached", false},   // nothing left to do
  };
  std::cout << "cut point | found after restart | other post meanwhile | on the server | Bob reads\n";
  int n = 0;
  int bobsOwn = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(std::string(cut.step) + (cut.otherPostsMeanwhile ? " + other post" : ""));
    const std::string id = "temp_" + std::to_string(++n);
    const std::string text = "message " + std::to_string(n);
    OrderedJson c = config("send");
    c["id"] = id;
    c["plaintext"] = text;
    c["cut"] = cut.step;
    {
      varnel::test::KillChild sending(kProgram, c);
      ASSERT_TRUE(sending.waitFor(std::string("at ") + cut.step)) << sending.transcript();
      sending.sigkill();
    }
    std::vector<std::string> expected;
    if (cut.otherPostsMeanwhile) {
      // Bob writes too; the chain head the killed packet was signed on is gone. Bob reads
      // Alice's message first when it already reached the server.
      for (const std::string& t : bobReads()) expected.push_back(t);
      const std::string own = "from bob " + std::to_string(++bobsOwn);
      OrderedJson sealed = runTask(bob->e2ee().encryptDirectMessage(
          m_chatId, Bytes(own.begin(), own.end()), m_alice), 60000);
      const auto head = runTask(MessageService(bob->api()).getMessages(m_chatId, {.limit = 1}));
      ASSERT_TRUE(head.isOk());
      std::string prev;
      if (!head.ok()->data.empty()) {
        const Message& h = head.ok()->data.front();
        prev = Signer::computeLeafHash(h.id, h.sender_id, h.ciphertext, h.nonce, h.signature,
                                       h.prev_message_hash);
      }
      sealed["sender_device_id"] = bob->deviceId();
      sealed["prev_message_hash"] = prev;
      const OrderedJson fields = bob->signer().signMessage(
          m_chatId, sealed["ciphertext"].get<std::string>(), sealed["nonce"].get<std::string>(),
          prev, bob->deviceId(), bob->userId(), "");
      for (const auto& [key, value] : fields.items()) sealed[key] = value;
      ASSERT_TRUE(runTask(MessageService(bob->api()).sendPrepared(sealed)).isOk());
      const auto page = runTask(MessageService(bob->api()).getMessages(m_chatId, {.limit = 1}));
      m_lastRead = page.ok()->data.front().id;  // Bob's own message is not read back
    }

    varnel::test::KillChild restarted(kProgram, config("recover"));
    const auto found = restarted.waitFor("found ");
    ASSERT_TRUE(found) << restarted.transcript();
    ASSERT_TRUE(restarted.finishedCleanly()) << restarted.transcript();
    const OrderedJson before = parseJson(*found);
    EXPECT_EQ(before.value(id, std::string("none")), cut.found);
    const OrderedJson after = parseJson(*restarted.waitFor("outbox "));
    for (const auto& [key, value] : after.items()) {
      EXPECT_EQ(value, "receipt+cached") << key;  // nothing pending, every text cached
    }

    for (const std::string& t : bobReads()) expected.push_back(t);
    int copies = 0;
    for (const std::string& t : expected) copies += t == text;
    EXPECT_EQ(copies, 1) << "Bob read: " << compactJson(OrderedJson(expected));
    int fromAlice = 0;
    for (const auto& m : m_server->state().chats.find(m_chatId)->messages) {
      fromAlice += m["sender_id"] == m_alice;
    }
    EXPECT_EQ(fromAlice, n) << "Bob read: " << compactJson(OrderedJson(expected));
    const size_t onServer = m_server->state().chats.find(m_chatId)->messages.size();
    std::cout << cut.step << " | " << before.value(id, std::string("none")) << " | "
              << (cut.otherPostsMeanwhile ? "yes" : "no") << " | " << onServer
              << " messages in all | " << copies << "x \"" << text << "\"\n";
  }
  // Alice's messages, one each, plus Bob's.
  EXPECT_EQ(m_server->state().chats.find(m_chatId)->messages.size(), cuts.size() + bobsOwn);
}

TEST_F(OutboxKillTest, KillsAtRandomMomentsLoseNoMessageAndSendNoneTwice) {
  const char* env = std::getenv("VARNEL_OUTBOX_KILLS");
  const int rounds = env && std::atoi(env) > 0 ? std::atoi(env) : 10;
  std::mt19937 rng(20261216);
  const auto started = std::chrono::steady_clock::now();
  int64_t next = 0;
  int64_t highestIntent = -1;
  std::vector<std::string> read;
  // Where the kills landed, as the next start found the outbox: per form, the rounds that
  // found an entry of it still unconfirmed.
  std::map<std::string, int> landed;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    OrderedJson c = config("loop");
    c["first"] = next;
    varnel::test::KillChild looping(kProgram, c);
    ASSERT_TRUE(looping.waitFor("looping", 60000)) << looping.transcript();
    std::set<std::string> pending;
    const OrderedJson found = parseJson(*looping.waitFor("found "));
    for (const auto& [key, value] : found.items()) {
      if (value != "receipt+cached") pending.insert(value.get<std::string>());
    }
    for (const std::string& form : pending) ++landed[form];
    if (pending.empty() && round > 0) ++landed["between messages"];
    looping.runFor(static_cast<int>(rng() % 1500));
    looping.sigkill();
    for (const std::string& intent : looping.all("intent temp_")) {
      highestIntent = std::max<int64_t>(highestIntent, std::stoll(intent));
    }
    next = highestIntent + 1;
    for (const std::string& t : bobReads()) read.push_back(t);
  }
  varnel::test::KillChild restarted(kProgram, config("recover"));
  ASSERT_TRUE(restarted.finishedCleanly()) << restarted.transcript();
  const OrderedJson after = parseJson(*restarted.waitFor("outbox "));
  for (const auto& [key, value] : after.items()) EXPECT_EQ(value, "receipt+cached") << key;
  for (const std::string& t : bobReads()) read.push_back(t);

  // Every message whose intent was stored, once each, in the order written.
  std::vector<std::string> expected;
  for (int64_t i = 0; i < static_cast<int64_t>(read.size()); ++i) {
    expected.push_back("msg " + std::to_string(i));
  }
  EXPECT_EQ(read, expected);
  EXPECT_GE(static_cast<int64_t>(read.size()), highestIntent + 1);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << rounds << " kills at random moments: " << read.size()
            << " messages sent, each read once, in order; " << seconds << " s\n";
  for (const auto& [form, count] : landed) {
    std::cout << "  restarts that found " << form << ": " << count << "\n";
  }
}

}  // namespace
