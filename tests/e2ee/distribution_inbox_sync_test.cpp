// The distribution inbox over the real encrypted box on disk and the real message cache and
// encryption service; only the chat's message pages come from a script (a route of the
// in-process test server, reached through the real REST client). Covered: the replay and its
// age limits (a clock moved back included), paging and its four-page limit, the full queue, the
// processed-distribution marker, packets kept until they can be received, the single sync per
// chat, a sign-out under way and the texts of the log.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "e2ee/distribution_inbox_sync.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "crypto/envelope.h"
#include "integration/support/server_fixture.h"
#include "e2ee/e2ee_test_support.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "support/errors.h"

using namespace varnel;
using namespace varnel::test;

namespace {

constexpr const char* kMe = "u1";
constexpr const char* kPeer = "peer";
constexpr const char* kChat = "chat-1";
constexpr int64_t kWeekMs = DistributionInboxSync::kMaxPacketAgeMs;

struct PageRequest {
  std::string chatId;
  std::optional<std::string> after;
  std::string limit;
};

// "m0001" and so on: ids that ascend in chat order, as the server's do.
std::string idOf(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "m%04d", n);
  return text;
}

class InboxTest : public E2eeTest {
 protected:
  void SetUp() override {
    E2eeTest::SetUp();
    if (HasFatalFailure()) return;
    runTask(service->init());
    ownDevice = runTask(service->deviceIdentity().deviceId());
    peerSigner->generateKeyPair();
    e2ee = std::shared_ptr<E2eeService>(service.get(), [](E2eeService*) {});
    cache = std::make_shared<MessageCacheService>(
        storage, e2ee, MessageCacheService::GroupMembersLookup{}, clock);
    startPages();
    inbox = std::make_unique<DistributionInboxSync>(cache, messages, storage, clock);
    LogService::instance().clear();
  }
  void TearDown() override {
    inbox.reset();
    messages.reset();
    pageApi.reset();
    server.reset();
    drainEvents();
    cache.reset();
    e2ee.reset();
    E2eeTest::TearDown();
  }

  // The chat's pages as the server would list them: the messages after "after", at most
  // "limit" of them.
  void startPages() {
    testserver::TestServerOptions options;
    options.certificate = testCertificates().server;
    options.privateKey = testCertificates().key;
    server = std::make_unique<testserver::TestServer>(options);
    ASSERT_NE(server->listenLocal(0), 0);
    server->router().add(
        "GET", "/api/v1/chats/{id}/messages", [this](const testserver::Request& req) {
          PageRequest asked{req.param("id"), req.queryValue("after"),
                            req.queryValue("limit").value_or("")};
          pageRequests.push_back(asked);
          if (onPage) {
            if (auto canned = onPage(asked)) return *canned;
          }
          const size_t limit = std::stoul(asked.limit);
          OrderedJson list = OrderedJson::array();
          for (const Message& m : chats[asked.chatId]) {
            if (list.size() == limit) break;
            if (!asked.after || m.id > *asked.after) list.push_back(m.toJson());
          }
          return testserver::Response::json(200, list);
        });
    ApiServiceOptions apiOptions;
    apiOptions.trustAnchors = QList<QSslCertificate>{testCertificates().ca};
    pageApi = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), apiOptions);
    pageApi->updateBaseUrl(server->baseUrl());
    messages = std::make_shared<MessageService>(pageApi);
  }

  // A live session with the peer's device p1, held and stored, trusted under the peer's key.
  void connect() {
    pair = makeSession(*peerSigner->publicKeyBase64());
    (void)pair.peer->decryptBytes(pair.mine->encryptBytes(asBytes("hello")));
    service->putSession(kPeer, "p1", pair.mine);
    runTask(storage->saveSession(kPeer, "p1", pair.mine->exportState()));
    trustPeer();
  }
  void trustPeer() {
    runTask(storage->saveTrustedIdentity(kPeer, "p1", base64Encode(pair.peerIdentity),
                                         peerSigner->publicKeyBase64(), true));
  }

  // A packet as the peer's device signs it.
  Message signedPacket(std::string id, std::string ciphertext,
                       std::optional<std::string> blob = std::nullopt) {
    Message m;
    m.id = std::move(id);
    m.chat_id = kChat;
    m.sender_id = kPeer;
    m.sender_device_id = "p1";
    m.ciphertext = std::move(ciphertext);
    m.sender_key_blob = std::move(blob);
    m.prev_message_hash = "prev";
    m.created_at = "2023-11-14T22:13:20.000Z";
    const OrderedJson fields =
        peerSigner->signMessage(m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash,
                                m.sender_device_id, m.sender_id, m.sender_key_blob.value_or(""));
    m.signature = fields["signature"].get<std::string>();
    m.signing_key_algo = fields["signing_key_algo"].get<std::string>();
    m.sender_key_fingerprint = fields["sender_key_fingerprint"].get<std::string>();
    return m;
  }
  // A direct message of the peer's device p1 to this device (needs connect()).
  Message direct(std::string id, const std::string& text) {
    const EnvelopeSet set("p1", {MessageEnvelope{ownDevice, pair.peer->encryptBytes(asBytes(text)),
                                                 std::nullopt, std::nullopt, std::nullopt}});
    return signedPacket(std::move(id), base64Encode(WireMessage{2, set.toBytes()}.toBytes()));
  }
  // A direct message of p1 sealed for another device of this account only, as one sent before
  // this device existed.
  Message forAnotherDevice(std::string id) {
    const EnvelopeSet set("p1", {MessageEnvelope{"other-device", Bytes(16, 0x5a), std::nullopt,
                                                 std::nullopt, std::nullopt}});
    return signedPacket(std::move(id), base64Encode(WireMessage{2, set.toBytes()}.toBytes()));
  }
  // A message that no one can read (unsigned, no envelope): its receipt fails every time.
  static Message unreadable(std::string id) {
    Message m;
    m.id = std::move(id);
    m.chat_id = kChat;
    m.sender_id = kPeer;
    m.sender_device_id = "p1";
    m.ciphertext = "not a packet";
    m.created_at = "2023-11-14T22:13:20.000Z";
    return m;
  }
  void serve(int from, int to) {
    for (int n = from; n <= to; ++n) chats[kChat].push_back(unreadable(idOf(n)));
  }

  void sync(const std::string& chatId = kChat) { runTask(inbox->sync(chatId, kMe), 120000); }

  std::vector<std::string> queuedIds(const std::string& chatId = kChat) {
    std::vector<std::string> ids;
    for (const OrderedJson& p : runTask(storage->pendingInboundPackets(chatId))) {
      ids.push_back(p["message"]["id"].get<std::string>());
    }
    return ids;
  }
  std::optional<OrderedJson> packet(const std::string& id) {
    const auto stored = storedValue(storage->inboundPacketKey(kChat, id));
    if (!stored) return std::nullopt;
    return parseJson(*stored);
  }
  // A packet as queueing writes it, dated by the fixture clock moved by offsetMs.
  void queueAt(const Message& m, int64_t offsetMs) {
    clock->advanceMicros(offsetMs * 1000);
    runTask(storage->queueInboundPacket(kChat, m.id, m.toJson()));
    clock->advanceMicros(-offsetMs * 1000);
  }
  std::optional<std::string> cursor(const std::string& chatId = kChat) {
    return runTask(storage->loadLastDistributionCheckId(std::string("inbox_v2_") + chatId));
  }
  int attempts(const std::string& id) {
    return logLines("[MessageCache] Entschlüsselung von " + id + " fehlgeschlagen");
  }
  std::vector<std::optional<std::string>> askedAfter() {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : pageRequests) out.push_back(r.after);
    return out;
  }
  std::optional<std::string> cachedText(const std::string& id) {
    const auto record = runTask(storage->loadMessage(kChat, id));
    if (!record || !record->contains("text")) return std::nullopt;
    return (*record)["text"].get<std::string>();
  }

  std::shared_ptr<Signer> peerSigner = std::make_shared<Signer>();
  SessionPair pair;
  std::string ownDevice;
  std::shared_ptr<E2eeService> e2ee;
  std::shared_ptr<MessageCacheService> cache;
  std::unique_ptr<testserver::TestServer> server;
  std::shared_ptr<ApiService> pageApi;
  std::shared_ptr<MessageService> messages;
  std::unique_ptr<DistributionInboxSync> inbox;
  std::map<std::string, std::vector<Message>> chats;
  std::vector<PageRequest> pageRequests;
  std::function<std::optional<testserver::Response>(const PageRequest&)> onPage;
};

const std::string kZero = DistributionInboxSync::kInitialCursor;

}  // namespace

// --- Replay and age

TEST_F(InboxTest, APacketQueuedInTheFutureIsReceivedNotDropped) {
  // The clock went back by an hour after both were queued; the cursor is already past them.
  connect();
  const Message readable = direct("m0001", "Schlüssel kommt");
  const Message later = unreadable("m0002");
  queueAt(readable, 3'600'000);
  queueAt(later, 3'600'000);
  runTask(storage->saveLastDistributionCheckId("inbox_v2_chat-1", "m0002"));

  sync();
  // The one that can be read is read and leaves the queue.
  EXPECT_EQ(cachedText("m0001"), "Schlüssel kommt");
  EXPECT_FALSE(packet("m0001"));
  // The other was tried and stays as it was queued.
  EXPECT_EQ(attempts("m0002"), 1);
  const std::optional<OrderedJson> kept = packet("m0002");
  ASSERT_TRUE(kept);
  EXPECT_EQ(compactJson(*kept),
            compactJson(OrderedJson{{"queuedAt", clock->nowMillis() + 3'600'000},
                                    {"message", later.toJson()}}));
  EXPECT_EQ(logLines("[Distribution inbox] Queued packet m0002 dated in the future",
                     LogLevel::warning),
            1);

  // From its own date it expires like any other packet: kept at exactly seven days, dropped
  // one millisecond later without another attempt.
  clock->advanceMicros((3'600'000 + kWeekMs) * 1000);
  sync();
  EXPECT_EQ(attempts("m0002"), 2);
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0002"});
  clock->advanceMicros(1000);
  sync();
  EXPECT_EQ(attempts("m0002"), 2);
  EXPECT_TRUE(queuedIds().empty());
  EXPECT_EQ(cursor(), "m0002");
}

TEST_F(InboxTest, APacketKeptThroughAClockSetBackIsStillQueuedOnceTheClockIsSetRight) {
  chats[kChat] = {unreadable("m0001")};
  sync();
  ASSERT_EQ(queuedIds(), std::vector<std::string>{"m0001"});
  // The clock goes back thirty days; the packet now lies in the future and is tried again.
  const int64_t backMs = 30 * 86'400'000LL;
  clock->advanceMicros(-backMs * 1000);
  sync();
  EXPECT_EQ(attempts("m0001"), 2);
  // An hour later the clock is set right: the packet was queued an hour ago, not thirty days.
  clock->advanceMicros((backMs + 3'600'000) * 1000);
  sync();
  EXPECT_EQ(attempts("m0001"), 3);
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0001"});
}

TEST_F(InboxTest, AnUnreadableMessageStaysQueuedAndIsTriedAgainUntilItIsOlderThanSevenDays) {
  chats[kChat] = {unreadable("m0001")};
  sync();
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0001"});
  EXPECT_EQ(cursor(), "m0001");
  EXPECT_EQ(attempts("m0001"), 1);
  const int64_t queuedAt = (*packet("m0001"))["queuedAt"].get<int64_t>();
  EXPECT_EQ(queuedAt, clock->nowMillis());

  // Each later sync replays it; the page after the cursor holds nothing new.
  clock->advanceSeconds(86'400);
  sync();
  EXPECT_EQ(attempts("m0001"), 2);
  clock->setMicros((queuedAt + kWeekMs) * 1000 + 999);  // 7 days, not a whole ms more
  sync();
  EXPECT_EQ(attempts("m0001"), 3);
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0001"});
  clock->setMicros((queuedAt + kWeekMs + 1) * 1000);
  sync();
  EXPECT_EQ(attempts("m0001"), 3);
  EXPECT_TRUE(queuedIds().empty());
  EXPECT_EQ(askedAfter(), (std::vector<std::optional<std::string>>{kZero, "m0001", "m0001",
                                                                    "m0001"}));
}

TEST_F(InboxTest, WhatCanNeverBeReceivedHereLeavesTheQueueAtOnceWithOneLineEach) {
  connect();
  const Message readable = direct("m0006", "bleibt lesbar");
  // Queued by an earlier sync: one sealed for another device, one dated two years ahead.
  queueAt(forAnotherDevice("m0002"), 0);
  queueAt(unreadable("m0003"), 2 * 365 * 86'400'000LL);
  runTask(storage->saveLastDistributionCheckId("inbox_v2_chat-1", "m0003"));
  // New ones: a key delivery addressed to another device and two texts sealed for it, around
  // one that is for this device.
  const Message delivery = signedPacket(
      "m0004", "",
      base64Encode(asBytes(R"({"recipientDeviceId":"other-device","recipientUserId":"u1"})")));
  chats[kChat] = {delivery, forAnotherDevice("m0005"), readable, forAnotherDevice("m0007")};

  sync();
  EXPECT_TRUE(queuedIds().empty());
  EXPECT_EQ(cursor(), "m0007");
  EXPECT_EQ(logLines("[Distribution inbox] Queued packet m0002 in chat chat-1 holds nothing for "
                     "this device; dropped"),
            1);
  EXPECT_EQ(logLines("[Distribution inbox] Queued packet m0003 in chat chat-1 dated more than a "
                     "year ahead; dropped"),
            1);
  EXPECT_EQ(logLines("[Distribution inbox] 3 messages of chat chat-1 hold nothing for this "
                     "device; skipped"),
            1);
  // None of them was tried; the one for this device was read.
  EXPECT_EQ(logLines("[MessageCache] Entschlüsselung"), 0);
  EXPECT_EQ(logLines("[Distribution inbox] Receipt deferred"), 0);
  EXPECT_EQ(cachedText("m0006"), "bleibt lesbar");

  // The next sync finds nothing left to try or to log.
  LogService::instance().clear();
  sync();
  EXPECT_EQ(logLines("[Distribution inbox]"), 0);
}

TEST_F(InboxTest, AMessageThatCannotBeReadYetIsReceivedOnceItsSenderIsTrusted) {
  connect();
  runTask(storage->deleteKey(storage->trustKey(kPeer, "p1")));
  chats[kChat] = {direct("m0001", "später")};
  sync();
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0001"});
  EXPECT_FALSE(cachedText("m0001"));

  trustPeer();
  sync();
  EXPECT_EQ(cachedText("m0001"), "später");
  EXPECT_TRUE(queuedIds().empty());
}

// --- Paging

TEST_F(InboxTest, NewMessagesAreReadInPagesOfAHundredAndAtMostFourPagesPerSync) {
  struct Case {
    int total;
    std::vector<std::optional<std::string>> firstSync;
    std::string cursorAfterFirst;
  };
  const std::vector<Case> cases = {
      {250, {kZero, idOf(100), idOf(200)}, idOf(250)},
      {450, {kZero, idOf(100), idOf(200), idOf(300)}, idOf(400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    const std::string chat = "chat-" + std::to_string(c.total);
    for (int n = 1; n <= c.total; ++n) {
      Message m = unreadable(idOf(n));
      m.chat_id = chat;
      chats[chat].push_back(m);
    }
    pageRequests.clear();
    sync(chat);
    EXPECT_EQ(askedAfter(), c.firstSync);
    for (const PageRequest& r : pageRequests) EXPECT_EQ(r.limit, "100");
    EXPECT_EQ(cursor(chat), c.cursorAfterFirst);
    const std::vector<std::string> queued = queuedIds(chat);
    EXPECT_EQ(queued.size(), static_cast<size_t>(std::min(c.total, 400)));

    // The rest waits for the next sync, which starts at the cursor.
    pageRequests.clear();
    sync(chat);
    EXPECT_EQ(cursor(chat), idOf(c.total));
    EXPECT_EQ(queuedIds(chat).size(), static_cast<size_t>(c.total));
    ASSERT_FALSE(pageRequests.empty());
    EXPECT_EQ(pageRequests.front().after, c.cursorAfterFirst);
  }
}

TEST_F(InboxTest, AFailedPageEndsTheSyncWithoutErrorAndTheNextSyncStartsAtTheSameCursor) {
  serve(1, 2);
  onPage = [](const PageRequest&) -> std::optional<testserver::Response> {
    return testserver::Response::error(500, "down", "DOWN");
  };
  sync();
  EXPECT_FALSE(cursor());
  EXPECT_TRUE(queuedIds().empty());
  onPage = nullptr;
  sync();
  EXPECT_EQ(cursor(), "m0002");
  EXPECT_EQ(askedAfter(), (std::vector<std::optional<std::string>>{kZero, kZero}));
}

// --- The full queue

TEST_F(InboxTest, AFullQueueFailsOnTheFirstNewMessageAndKeepsTheCursorBeforeIt) {
  struct Case {
    int alreadyQueued;
    std::optional<std::string> cursorAfter;  // 512 reached after this many new ones
  };
  for (const Case& c : {Case{512, std::nullopt}, Case{511, "m0001"}}) {
    SCOPED_TRACE(c.alreadyQueued);
    const std::string chat = "full-" + std::to_string(c.alreadyQueued);
    auto fill = [&]() -> Task<void> {
      for (int n = 0; n < c.alreadyQueued; ++n) {
        Message old = unreadable("a" + std::to_string(1000 + n));
        old.chat_id = chat;
        co_await storage->queueInboundPacket(chat, old.id, old.toJson());
      }
    };
    runTask(storage->atomic(fill), 120000);
    for (int n = 1; n <= 3; ++n) {
      Message m = unreadable(idOf(n));
      m.chat_id = chat;
      chats[chat].push_back(m);
    }
    const std::string failure = errorText<StateError>(inbox->sync(chat, kMe));
    EXPECT_EQ(failure, "Distribution inbox full; cursor retained for recovery");
    EXPECT_EQ(cursor(chat), c.cursorAfter);
    EXPECT_EQ(queuedIds(chat).size(), 512u);
    EXPECT_FALSE(inbox->isSyncing(chat));
  }
}

// --- Processed distributions

TEST_F(InboxTest, AProcessedDistributionMovesTheCursorIsNotQueuedAndIsStillHandedToTheReceipt) {
  // m0001 is marked but carries no key, so its receipt goes to the cache, which fails to read
  // it: had it been queued, the failure would have kept it. m0002 is an ordinary processed
  // delivery; m0003 is unmarked and unreadable.
  Message marked = unreadable("m0001");
  Message delivery = unreadable("m0002");
  delivery.sender_key_blob = base64Encode(asBytes("{}"));
  chats[kChat] = {marked, delivery, unreadable("m0003")};
  runTask(cache->markDistributionProcessed(kChat, "m0001"));
  runTask(cache->markDistributionProcessed(kChat, "m0002"));

  sync();
  EXPECT_EQ(cursor(), "m0003");
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0003"});
  EXPECT_EQ(attempts("m0001"), 1);
  EXPECT_EQ(logLines("[Distribution inbox] Receipt deferred"), 0);
}

TEST_F(InboxTest, ARefusedDeliveryIsLoggedAsDeferredAndStaysQueued) {
  Message delivery = unreadable("m0001");
  delivery.sender_key_blob = base64Encode(asBytes("{}"));
  chats[kChat] = {delivery};
  sync();
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0001"});
  EXPECT_EQ(cursor(), "m0001");
  EXPECT_EQ(logLines("[Distribution inbox] Receipt deferred: Bad state: ", LogLevel::warning), 1);
}

// --- One sync per chat, sign-out

TEST_F(InboxTest, ASecondSyncOfAChatWhileOneRunsReturnsAtOnceWithoutReading) {
  serve(1, 3);
  Task<void> first = inbox->sync(kChat, kMe);
  EXPECT_TRUE(inbox->isSyncing(kChat));
  Task<void> second = inbox->sync(kChat, kMe);
  EXPECT_TRUE(second.isReady());
  EXPECT_FALSE(second.hasError());
  // Another chat is not held back.
  Task<void> other = inbox->sync("chat-2", kMe);
  EXPECT_FALSE(other.isReady());
  runTask(first, 60000);
  runTask(other, 60000);
  EXPECT_FALSE(inbox->isSyncing(kChat));
  int asked = 0;
  for (const auto& r : pageRequests) asked += r.chatId == kChat;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(queuedIds().size(), 3u);
  // Once it ended, the chat syncs again.
  sync();
  asked = 0;
  for (const auto& r : pageRequests) asked += r.chatId == kChat;
  EXPECT_EQ(asked, 2);
}

TEST_F(InboxTest, ASignOutDuringTheSyncStopsItQuietlyBeforeTheNextMessage) {
  serve(1, 3);
  onPage = [this](const PageRequest&) -> std::optional<testserver::Response> {
    storage->setCurrentUserId(std::nullopt);
    return std::nullopt;
  };
  EXPECT_NO_THROW(sync());
  EXPECT_FALSE(inbox->isSyncing(kChat));
  storage->setCurrentUserId(kMe);
  EXPECT_FALSE(cursor());
  EXPECT_TRUE(queuedIds().empty());
}

TEST_F(InboxTest, AnUnreadableQueuedPacketLeavesTheQueueWithOneLineAndDoesNotHoldBackTheOthers) {
  // A record without an integer date, one whose message is not a record, and one not JSON.
  runTask(storage->writeKey(storage->inboundPacketKey(kChat, "m0000"), R"({"queuedAt":"x"})"));
  runTask(storage->writeKey(storage->inboundPacketKey(kChat, "m0001"),
                            R"({"queuedAt":1,"message":[]})"));
  runTask(storage->writeKey(storage->inboundPacketKey(kChat, "m0002"), "{"));
  chats[kChat] = {unreadable("m0003")};
  sync();
  EXPECT_EQ(logLines("[Distribution inbox] Unreadable queued packet in chat chat-1 dropped",
                     LogLevel::warning),
            3);
  EXPECT_EQ(queuedIds(), std::vector<std::string>{"m0003"});
  for (const char* id : {"m0000", "m0001", "m0002"}) {
    EXPECT_FALSE(storedValue(storage->inboundPacketKey(kChat, id))) << id;
  }
  EXPECT_EQ(cursor(), "m0003");
  // Gone for good: the next sync has nothing of them to read or log.
  sync();
  EXPECT_EQ(logLines("[Distribution inbox] Unreadable queued packet", LogLevel::warning), 3);
}
