// Sender keys that arrive in a direct chat, read by the distribution inbox of the recipient on the
// test server: Bob (B1) hands his group key to Alice's device A1 as a direct message, then writes
// to the group. A1 never opens the direct chat; its inbox queues the delivery, applies it (at
// once, or from the queue once the sender can be checked), and the group message decrypts. The
// delivery never shows as a chat message; a second sync of the chat is skipped while one runs. A
// device linked under a long history reads past what was never meant for it in one sync.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/log_service.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/inbox_support.h"
#include "integration/support/server_fixture.h"
#include "models/message.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/message_cache_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::runTask;

namespace {

constexpr const char* kPassword = "pa55word-long";

class DistributionInboxTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    LogService::instance().clear();
    m_server->state().createUser("alice@example.org", kPassword);
    m_server->state().createUser("bob@example.org", kPassword);
    a1 = makeClient("ia1", "alice@example.org");
    b1 = makeClient("ib1", "bob@example.org");
    // Bob has checked Alice's device; Alice has not checked Bob's yet.
    b1->pin(*a1);
    const auto group = runTask(b1->chats().createGroupChat("Zwei", {a1->userId()}));
    ASSERT_TRUE(group.isOk()) << group.error()->message;
    groupId = group.ok()->data.id;
    inbox = varnel::test::makeInbox(*a1);
  }

  void TearDown() override {
    inbox.reset();
    a1.reset();
    b1.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<E2eeClient> makeClient(const std::string& name, const std::string& email) {
    varnel::test::E2eeClientOptions options;
    options.name = name;
    options.email = email;
    options.password = kPassword;
    options.baseUrl = m_server->baseUrl();
    options.apiOptions = trustingOptions();
    options.clock = m_clock;
    auto client = std::make_unique<E2eeClient>(std::move(options));
    client->start();
    return client;
  }

  // Bob's new own key of the group, delivered to A1.
  varnel::test::PostedDelivery deliverNewKey() {
    runTask(b1->e2ee().rotateOwnSenderKey(groupId), 60000);
    return varnel::test::postSenderKeyDelivery(*b1, groupId, a1->userId(), a1->deviceId());
  }

  void sync(const std::string& chatId) { runTask(inbox->sync(chatId, a1->userId()), 120000); }

  CachedMessage readGroup(const Message& m) {
    return runTask(a1->cache().getOrDecrypt(m, groupId, true, a1->userId()), 60000);
  }
  std::vector<std::string> queued(const std::string& chatId) {
    std::vector<std::string> ids;
    for (const OrderedJson& p : runTask(a1->storage().pendingInboundPackets(chatId))) {
      ids.push_back(p["message"]["id"].get<std::string>());
    }
    return ids;
  }
  std::optional<std::string> cursor(const std::string& chatId) {
    return runTask(a1->storage().loadLastDistributionCheckId("inbox_v2_" + chatId));
  }
  // The ids the chat view lists for display.
  std::vector<std::string> displayed(const std::string& chatId) {
    MessagePageOptions options;
    options.displayOnly = true;
    options.limit = 100;
    const auto page = runTask(a1->messages().getMessages(chatId, options));
    EXPECT_TRUE(page.isOk());
    std::vector<std::string> ids;
    if (page.isOk()) {
      for (const Message& m : page.ok()->data) ids.push_back(m.id);
    }
    return ids;
  }
  // The texts the message cache holds for the chat, by message id.
  std::map<std::string, std::string> cachedTexts(const std::string& chatId) {
    std::map<std::string, std::string> texts;
    for (const auto& [key, record] : runTask(a1->storage().listAllMessages())) {
      if (key.rfind(a1->storage().chatMessagesPrefix(chatId), 0) != 0) continue;
      if (!record.contains("text")) continue;
      texts[toString(base64UrlDecode(key.substr(a1->storage().chatMessagesPrefix(chatId).size())))] =
          record["text"].get<std::string>();
    }
    return texts;
  }

  static int receiptsDeferred() {
    int n = 0;
    for (const LogEntry& e : LogService::instance().logs()) {
      n += e.level == LogLevel::warning &&
           e.message.rfind("[Distribution inbox] Receipt deferred: ", 0) == 0;
    }
    return n;
  }

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<E2eeClient> a1, b1;
  std::unique_ptr<DistributionInboxSync> inbox;
  std::string groupId;
};

}  // namespace

TEST_F(DistributionInboxTest, ADeliveryInADirectChatIsQueuedConsumedAndNeverShown) {
  const varnel::test::PostedDelivery first = deliverNewKey();
  const std::string direct = first.directChatId;
  const Message hello = varnel::test::postDirectText(*b1, direct, a1->userId(), "Hallo Alice");
  const Message early = varnel::test::postGroupText(*b1, groupId, "vor der Prüfung");
  // Unreadable while Bob's device is unchecked.
  EXPECT_EQ(readGroup(early).status, MessageDecryptStatus::failed);

  // Bob's device cannot be checked yet: both messages are queued, the cursor is past them, and
  // the receipt is only deferred.
  sync(direct);
  EXPECT_EQ(queued(direct), (std::vector<std::string>{first.message.id, hello.id}));
  EXPECT_EQ(cursor(direct), hello.id);
  EXPECT_EQ(receiptsDeferred(), 1);  // the delivery; the text's failure is the cache's own
  EXPECT_EQ(readGroup(early).status, MessageDecryptStatus::failed);

  // Once Alice has checked Bob's device, the next sync's replay applies the key from the queue.
  a1->pin(*b1);
  EXPECT_EQ(readGroup(early).status, MessageDecryptStatus::keyNotYetReceived);
  sync(direct);
  EXPECT_TRUE(queued(direct).empty());
  EXPECT_EQ(readGroup(early), (CachedMessage{"vor der Prüfung", b1->userId(), readGroup(early).ts,
                                             false, MessageDecryptStatus::ok}));

  // A later key is applied straight away, in the same sync that reads it.
  const varnel::test::PostedDelivery second = deliverNewKey();
  EXPECT_EQ(second.directChatId, direct);
  const Message later = varnel::test::postGroupText(*b1, groupId, "mit neuem Schlüssel");
  sync(direct);
  EXPECT_TRUE(queued(direct).empty());
  EXPECT_EQ(cursor(direct), second.message.id);
  EXPECT_EQ(readGroup(later).text, "mit neuem Schlüssel");
  EXPECT_EQ(readGroup(later).status, MessageDecryptStatus::ok);

  // Never shown: the chat's display listing holds only the text, and the cache holds a text for
  // it alone (the deliveries are kept as processed markers).
  EXPECT_EQ(displayed(direct), std::vector<std::string>{hello.id});
  EXPECT_EQ(cachedTexts(direct),
            (std::map<std::string, std::string>{{hello.id, "Hallo Alice"}}));
  EXPECT_TRUE(runTask(a1->cache().isDistributionProcessed(direct, first.message.id)));
  EXPECT_TRUE(runTask(a1->cache().isDistributionProcessed(direct, second.message.id)));
}

TEST_F(DistributionInboxTest, ASecondSyncOfTheSameChatIsSkippedWhileOneRuns) {
  a1->pin(*b1);
  const varnel::test::PostedDelivery delivery = deliverNewKey();
  const std::string direct = delivery.directChatId;
  const std::string pages = "/api/v1/chats/" + direct + "/messages";
  const int before = m_server->countRequests("GET", pages);

  Task<void> running = inbox->sync(direct, a1->userId());
  Task<void> skipped = inbox->sync(direct, a1->userId());
  EXPECT_TRUE(skipped.isReady());
  EXPECT_FALSE(skipped.hasError());
  EXPECT_TRUE(inbox->isSyncing(direct));
  runTask(running, 120000);
  EXPECT_FALSE(inbox->isSyncing(direct));
  // One page, read by the running sync alone.
  EXPECT_EQ(m_server->countRequests("GET", pages) - before, 1);
  EXPECT_TRUE(runTask(a1->cache().isDistributionProcessed(direct, delivery.message.id)));
  const Message m = varnel::test::postGroupText(*b1, groupId, "angekommen");
  EXPECT_EQ(readGroup(m).text, "angekommen");
}

TEST_F(DistributionInboxTest, ADeviceLinkedUnderALongHistoryGetsANewKeyInOneSync) {
  // A long direct history between Bob and Alice's first device, from before her second existed.
  a1->pin(*b1);
  const std::string direct = deliverNewKey().directChatId;
  varnel::test::postDirectText(*b1, direct, a1->userId(), "vorher");
  auto* chat = m_server->state().chats.find(direct);
  ASSERT_NE(chat, nullptr);
  const OrderedJson record = chat->messages.back();
  for (int n = 1; n < 1000; ++n) m_server->state().chats.appendMessage(*chat, record);

  // The linked device, checked by Bob and checking him, gets his new key after that history.
  auto a2 = makeClient("ia2", "alice@example.org");
  varnel::test::pinDevice(*b1, a1->userId(), a2->deviceId());
  a2->pin(*b1);
  runTask(b1->e2ee().rotateOwnSenderKey(groupId), 60000);
  const varnel::test::PostedDelivery delivery =
      varnel::test::postSenderKeyDelivery(*b1, groupId, a2->userId(), a2->deviceId());
  ASSERT_EQ(delivery.directChatId, direct);
  const Message text = varnel::test::postGroupText(*b1, groupId, "für beide Geräte");

  LogService::instance().clear();
  auto inbox2 = varnel::test::makeInbox(*a2);
  runTask(inbox2->sync(direct, a2->userId()), 120000);
  EXPECT_TRUE(runTask(a2->cache().isDistributionProcessed(direct, delivery.message.id)));
  EXPECT_EQ(runTask(a2->cache().getOrDecrypt(text, groupId, true, a2->userId()), 60000).text,
            "für beide Geräte");
  // Nothing of the history waits in the queue to be tried again, and one line tells of it: the
  // 1,000 texts and the first key, which went to the first device.
  EXPECT_TRUE(runTask(a2->storage().pendingInboundPackets(direct)).empty());
  EXPECT_EQ(runTask(a2->storage().loadLastDistributionCheckId("inbox_v2_" + direct)),
            delivery.message.id);
  int lines = 0;
  for (const LogEntry& e : LogService::instance().logs()) {
    if (e.message.rfind("[Distribution inbox] ", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(e.message, "[Distribution inbox] 1001 messages of chat " + direct +
                             " hold nothing for this device; skipped");
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(DistributionInboxTest,
       APacketThatCanNeverOpenLeavesTheQueueOnceWhileOneThatMayStillOpenStays) {
  a1->pin(*b1);
  const auto chat = runTask(b1->chats().createDirectChat(a1->userId()));
  ASSERT_TRUE(chat.isOk()) << chat.error()->message;
  const std::string direct = chat.ok()->data.id;
  const std::string bobsBundle = "/api/v1/users/" + b1->userId() + "/key-bundle";
  m_server->enableRequestLog();

  // Bob's first message, sealed once and posted.
  const std::string text = "Hallo Alice";
  const OrderedJson sealed = runTask(
      b1->e2ee().encryptDirectMessage(direct, Bytes(text.begin(), text.end()), a1->userId()),
      60000);
  const auto first = b1->post(direct, sealed);
  ASSERT_TRUE(first.isOk()) << first.error()->message;

  // While Bob's bundle cannot be fetched the message may still open: it stays.
  m_server->injectFault("GET", bobsBundle,
                        testserver::Response::error(503, "Service Unavailable", "UNAVAILABLE"), -1);
  sync(direct);
  EXPECT_EQ(queued(direct), std::vector<std::string>{first.ok()->data.id});
  m_server->clearFaults();
  sync(direct);
  EXPECT_TRUE(queued(direct).empty());
  EXPECT_EQ(cachedTexts(direct)[first.ok()->data.id], text);

  // The same packet again under a new id, as a replaying server or proxy hands it out: its
  // one-time pre-key is used up here, so it leaves the queue with one line.
  LogService::instance().clear();
  const auto copy = b1->post(direct, sealed);
  ASSERT_TRUE(copy.isOk()) << copy.error()->message;
  sync(direct);
  EXPECT_TRUE(queued(direct).empty());
  int dropped = 0;
  for (const LogEntry& e : LogService::instance().logs()) {
    dropped += e.message.rfind("[Distribution inbox] Queued packet " + copy.ok()->data.id, 0) == 0;
  }
  EXPECT_EQ(dropped, 1);

  // Later syncs neither try it again nor fetch Bob's bundle for it.
  const int fetches = m_server->countRequests("GET", bobsBundle);
  for (int i = 0; i < 3; ++i) {
    m_clock->advanceSeconds(10);
    sync(direct);
  }
  EXPECT_EQ(m_server->countRequests("GET", bobsBundle), fetches);
  EXPECT_TRUE(queued(direct).empty());
  EXPECT_EQ(cachedTexts(direct), (std::map<std::string, std::string>{{first.ok()->data.id, text}}));
}
