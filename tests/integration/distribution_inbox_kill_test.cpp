// The distribution inbox survives SIGKILL between queuing a message and receiving it. Alice's
// device is a child process (this test program, started again as InboxCrashChild.Run) with its
// boxes on disk and the parent's test server over TLS; Bob's device lives in the parent and
// writes: a sender-key delivery and a text into the direct chat, a message into the group. The
// child is killed the moment a receipt begins, once for the delivery and once for the text; each
// restart finds the killed message queued with the cursor past it, its replay receives it, and
// in the end the group message decrypts and nothing is left in the queue.
//
// A campaign kills the device at random moments while it catches up with batches of new texts
// (VARNEL_INBOX_KILLS kills when set, the long run started by hand, 200 kills in about 14
// minutes; else a few, about 16 s): at every start
// nothing the cursor passed is missing from both the queue and the cache, every cached text is
// the one sent, and in the end every text opened exactly once (the stored session kept no key
// of a message it skipped) and the queue is empty.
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
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/inbox_support.h"
#include "integration/support/kill_child.h"
#include "integration/support/server_fixture.h"
#include "kest/kest.h"
#include "models/message.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "e2ee/distribution_inbox_sync.h"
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

const varnel::test::KillChildProgram kProgram{"VARNEL_INBOX_CHILD", "InboxCrashChild.Run",
                                             "@@inbox "};
constexpr const char* kZero = "00000000-0000-0000-0000-000000000000";

// ---------------------------------------------------------------------------------------------
// The child: Alice's one device.

void say(const std::string& line) { varnel::test::childSay(kProgram, line); }

class CutInbox final : public DistributionInboxSync {
 public:
  using DistributionInboxSync::DistributionInboxSync;
  std::string cutAt;  // the message id whose receipt the kill interrupts; empty: none

 private:
  void receiving(const Message& message, const std::string&) override {
    if (cutAt.empty() || message.id != cutAt) return;
    say("at " + message.id);
    for (;;) pause();
  }
};

class ChildDevice : public varnel::test::ChildInstallation {
 public:
  explicit ChildDevice(const OrderedJson& config) : ChildInstallation(config, 0x35) {
    m_chats = std::make_shared<ChatService>(api);
    m_messages = std::make_shared<MessageService>(api);
    m_cache = std::make_shared<MessageCacheService>(
        storage, e2ee, MessageCacheService::membersFromChatService(m_chats));
    m_inbox = std::make_shared<CutInbox>(m_cache, m_messages, storage);
  }

  void setUp() { say("ready " + registerAndVerifyPeer(e2ee->deviceIdentity())); }

  // A sync of the direct chat as a catch-up, without a cut: the parent kills it when it likes.
  void catchUp() {
    say("before " + compactJson(catchUpState()));
    say("syncing");
    runTask(m_inbox->sync(text("chatId"), me), 600000);
    say("after " + compactJson(catchUpState()));
  }

  void sync() {
    say("before " + compactJson(state()));
    m_inbox->cutAt = text("cut");
    runTask(m_inbox->sync(text("chatId"), me), 120000);
    say("after " + compactJson(state()));
  }

 private:
  // The chat's queue and cursor, and the texts the cache holds for it.
  OrderedJson inboxState() {
    const std::string chatId = text("chatId");
    OrderedJson out = OrderedJson::object();
    OrderedJson queued = OrderedJson::array();
    for (const OrderedJson& p : runTask(storage->pendingInboundPackets(chatId))) {
      queued.push_back(p["message"]["id"]);
    }
    out["queued"] = queued;
    const auto cursor =
        runTask(storage->loadLastDistributionCheckId(std::string("inbox_v2_") + chatId));
    out["cursor"] = cursor.value_or("");
    OrderedJson texts = OrderedJson::object();
    const std::string prefix = storage->chatMessagesPrefix(chatId);
    for (const auto& [key, record] : runTask(storage->listAllMessages())) {
      if (key.rfind(prefix, 0) == 0 && record.contains("text")) {
        texts[toString(base64UrlDecode(key.substr(prefix.size())))] = record["text"];
      }
    }
    out["texts"] = texts;
    return out;
  }

  // The inbox state and the keys of skipped messages the stored session with the peer keeps.
  OrderedJson catchUpState() {
    OrderedJson out = inboxState();
    size_t skipped = 0;
    const auto session = runTask(storage->loadSession(text("peerUserId"), text("peerDeviceId")));
    if (session) {
      skipped += (*session)["classical"]["skippedMessageKeys"].size();
      if (session->contains("pq")) skipped += (*session)["pq"]["skipped"].size();
    }
    out["skipped"] = skipped;
    return out;
  }

  // The inbox state and how the group message reads now.
  OrderedJson state() {
    OrderedJson out = inboxState();
    MessagePageOptions page;
    page.after = kZero;
    page.limit = 100;
    const auto listed = runTask(m_messages->getMessages(text("groupId"), page));
    if (!listed.isOk()) throw std::runtime_error("no group messages");
    for (const Message& m : listed.ok()->data) {
      if (m.id != text("groupMessageId")) continue;
      const CachedMessage read =
          runTask(m_cache->getOrDecrypt(m, text("groupId"), true, me), 60000);
      out["group"] = read.text.empty() ? toString(read.status) : read.text;
    }
    return out;
  }

  std::shared_ptr<ChatService> m_chats;
  std::shared_ptr<MessageService> m_messages;
  std::shared_ptr<MessageCacheService> m_cache;
  std::shared_ptr<CutInbox> m_inbox;
};

// Not a test of its own: the body of the child process, run only when the parent names it.
TEST(InboxCrashChild, Run) {
  const char* env = std::getenv(kProgram.configEnv);
  if (!env) GTEST_SKIP() << "runs only as the child of the inbox kill test";
  const OrderedJson config = parseJson(env);
  try {
    ChildDevice device(config);
    if (config["mode"] == "setup") {
      device.setUp();
    } else if (config["mode"] == "catchup") {
      device.catchUp();
    } else {
      device.sync();
    }
  } catch (const std::exception& e) {
    say(std::string("error ") + e.what());
    FAIL() << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// The parent.

class InboxKillTest : public varnel::test::KillCampaignTest {
 protected:
  InboxKillTest() : KillCampaignTest(kProgram, "kb1") {}

  void SetUp() override {
    KillCampaignTest::SetUp();
    setUpChild();
  }

  // One start of Alice's device that syncs the direct chat; killed as the receipt of `cut`
  // begins, or left to finish when `cut` is empty. What it found before the sync (and after it,
  // when it finished).
  struct Run {
    OrderedJson before;
    std::optional<OrderedJson> after;
  };
  Run startAndSync(const std::string& cut) {
    OrderedJson c = config("sync");
    c["cut"] = cut;
    varnel::test::KillChild child(kProgram, c);
    Run run;
    const auto before = child.waitFor("before ");
    if (!before) throw std::runtime_error("child did not start: " + child.transcript());
    run.before = parseJson(*before);
    if (!cut.empty()) {
      const auto at = child.waitFor("at ");
      if (at != cut) throw std::runtime_error("child not stopped at " + cut + ": " +
                                              child.transcript());
      child.sigkill();
      return run;
    }
    const auto after = child.waitFor("after ");
    if (!after || !child.finishedCleanly()) {
      throw std::runtime_error("child did not finish: " + child.transcript());
    }
    run.after = parseJson(*after);
    return run;
  }

};

TEST_F(InboxKillTest, AKillBetweenQueuingAndReceivingLosesNothing) {
  const auto group = runTask(bob->chats().createGroupChat("Kill", {m_alice}));
  ASSERT_TRUE(group.isOk()) << group.error()->message;
  const std::string groupId = group.ok()->data.id;
  runTask(bob->e2ee().rotateOwnSenderKey(groupId), 60000);
  const varnel::test::PostedDelivery delivery =
      varnel::test::postSenderKeyDelivery(*bob, groupId, m_alice, m_aliceDevice);
  const std::string direct = delivery.directChatId;
  const Message text = varnel::test::postDirectText(*bob, direct, m_alice, "eins");
  const Message inGroup = varnel::test::postGroupText(*bob, groupId, "Gruppe liest mit");
  m_base["chatId"] = direct;
  m_base["groupId"] = groupId;
  m_base["groupMessageId"] = inGroup.id;
  const std::string d = delivery.message.id;

  // Killed as the delivery's receipt begins: it is queued, with the text that arrived together
  // with it, and the cursor is past both.
  const Run first = startAndSync(d);
  EXPECT_EQ(first.before["queued"], OrderedJson::array());
  EXPECT_EQ(first.before["cursor"], "");
  EXPECT_EQ(first.before["group"], "MessageDecryptStatus.keyNotYetReceived");

  // The restart's replay applies the key; then it is killed as the text's receipt begins.
  const Run second = startAndSync(text.id);
  EXPECT_EQ(second.before["queued"], OrderedJson::array({d, text.id}));
  EXPECT_EQ(second.before["cursor"], text.id);
  EXPECT_EQ(second.before["group"], "MessageDecryptStatus.keyNotYetReceived");

  // The last start finds the text queued, receives it from the queue and reads nothing new.
  const Run third = startAndSync("");
  EXPECT_EQ(third.before["queued"], OrderedJson::array({text.id}));
  EXPECT_EQ(third.before["cursor"], text.id);
  EXPECT_EQ(third.before["group"], "Gruppe liest mit");
  ASSERT_TRUE(third.after);
  EXPECT_EQ((*third.after)["queued"], OrderedJson::array());
  EXPECT_EQ((*third.after)["cursor"], text.id);
  EXPECT_EQ((*third.after)["texts"], (OrderedJson{{text.id, "eins"}}));
  EXPECT_EQ((*third.after)["group"], "Gruppe liest mit");
}

TEST_F(InboxKillTest, KillsDuringABatchedCatchUpLoseNothingAndDecryptNothingTwice) {
  const char* env = std::getenv("VARNEL_INBOX_KILLS");
  const int kills = env && std::atoi(env) > 0 ? std::atoi(env) : 4;
  constexpr int kPerRound = 30;
  const auto chat = runTask(ChatService(bob->api()).createDirectChat(m_alice));
  ASSERT_TRUE(chat.isOk());
  const std::string chatId = chat.ok()->data.id;
  m_base["chatId"] = chatId;
  std::mt19937 rng(20261217);
  const auto started = std::chrono::steady_clock::now();

  std::vector<std::string> order;  // message ids as sent
  std::map<std::string, std::string> sentText;
  int lost = 0;
  int wrong = 0;
  int killed = 0;
  // Everything the cursor has passed is queued or cached, and a cached text is the one sent.
  const auto check = [&](const OrderedJson& state) {
    const std::string cursor = state["cursor"].get<std::string>();
    const OrderedJson& texts = state["texts"];
    std::set<std::string> queued;
    for (const auto& id : state["queued"]) queued.insert(id.get<std::string>());
    const auto at = std::find(order.begin(), order.end(), cursor);
    if (at != order.end()) {
      for (auto it = order.begin(); it <= at; ++it) {
        if (!texts.contains(*it) && queued.count(*it) == 0) ++lost;
      }
    }
    for (const auto& [id, text] : texts.items()) {
      if (sentText.count(id) == 0 || text != sentText[id]) ++wrong;
    }
  };
  while (killed < kills) {
    for (int i = 0; i < kPerRound; ++i) {
      const std::string text = "catch-up " + std::to_string(order.size());
      const Message posted = varnel::test::postDirectText(*bob, chatId, m_alice, text);
      order.push_back(posted.id);
      sentText[posted.id] = text;
    }
    varnel::test::KillChild child(kProgram, config("catchup"));
    const auto before = child.waitFor("before ");
    ASSERT_TRUE(before) << child.transcript();
    check(parseJson(*before));
    ASSERT_TRUE(child.waitFor("syncing")) << child.transcript();
    child.runFor(static_cast<int>(rng() % 600));
    if (child.all("after ").empty()) {
      child.sigkill();
      ++killed;
    }
  }
  varnel::test::KillChild last(kProgram, config("catchup"));
  const auto after = last.waitFor("after ", 300000);
  ASSERT_TRUE(after && last.finishedCleanly()) << last.transcript();
  const OrderedJson end = parseJson(*after);
  check(end);
  int unopenable = 0;
  for (const std::string& id : order) unopenable += !end["texts"].contains(id);
  const size_t skipped = end["skipped"].get<size_t>();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(unopenable, 0);
  EXPECT_EQ(skipped, 0u) << "a message key was consumed by a decryption whose text was lost";
  EXPECT_EQ(end["queued"], OrderedJson::array());
  EXPECT_EQ(end["cursor"], order.back());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << killed << " kills during batched catch-up, " << order.size()
            << " messages: " << lost << " lost, " << skipped << " decrypted twice, "
            << unopenable + wrong << " unopenable; " << seconds << " s\n";
}

}  // namespace
