// The message cache over the real box on disk: one decryption per message id, the cached
// record's form, the second cache read inside the transaction, the failure statuses, unreadable
// records, sender-key distributions (addressing, membership, the marker) and the retention
// prune with its boundaries.
#include "e2ee/message_cache_service.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include "core/iso_time.h"
#include "crypto/envelope.h"
#include "crypto/sender_keys.h"
#include "e2ee/e2ee_test_support.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Runs the message cache against a real encryption service and storage, while the test itself
// plays the peer that seals and signs packets. CacheTest builds the account, one trusted session
// with device p1 and the cache. The batch, distribution, group and prune fixtures add their own
// builders to it. A test typically builds a packet or plants a raw record, calls the cache, then
// compares the answer with the stored record, the held and stored session and the log. Packets
// have to be built in the order the peer is meant to seal them, because each sealing moves its
// ratchet on.
constexpr const char* kMe = "u1";
constexpr const char* kPeer = "peer";
constexpr const char* kChat = "chat-1";
constexpr const char* kGroup = "group-1";
// Both spans are in microseconds and come from the service itself, so the boundary tests below
// move with it when a limit changes.
constexpr int64_t kDay = MessageCacheService::kDayMicros;
constexpr int64_t kHour = MessageCacheService::kPruneIntervalMicros;

class CacheTest : public E2eeTest {
 protected:
  void SetUp() override {
    E2eeTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    runTask(service->init());
    // Envelopes made by direct() and distributions made by addressed() name this device as
    // recipient, so it must be known before any packet is built.
    ownDevice = runTask(service->deviceIdentity().deviceId());
    // Must come before connect(), which dereferences the public key for both the session and the
    // trust record.
    peerSigner->generateKeyPair();
    pair = connect(kPeer, "p1");
    // The fixture keeps ownership of the service. This pointer has a deleter that does nothing and
    // exists only because the cache takes a shared_ptr, so it does not keep the service alive.
    e2ee = std::shared_ptr<E2eeService>(service.get(), [](E2eeService*) {});
    cache = makeCache();
    // Set-up logs lines of its own. Clearing them here lets each test count log lines from zero.
    LogService::instance().clear();
  }
  // The cache and the non-owning pointer go first. The base TearDown runs last, so neither is left
  // pointing at a service that is already gone.
  void TearDown() override {
    cache.reset();
    e2ee.reset();
    E2eeTest::TearDown();
  }

  // Builds the cache with a member lookup that notes each group it is asked about and answers from
  // `groups`. The map is read at the time of the call, so a test may fill or change it after
  // SetUp.
  std::unique_ptr<MessageCacheService> makeCache() {
    auto lookup = [this](std::string groupId) -> Task<std::vector<std::string>> {
      askedGroups.push_back(groupId);
      const auto it = groups.find(groupId);
      // A group absent from the map stands for one the server does not know. The error travels
      // inside the task, so it surfaces where the cache awaits the answer and not at the call.
      if (it == groups.end()) {
        return Task<std::vector<std::string>>::fromError(
            std::make_exception_ptr(StateError("Chat " + groupId + " is not a group")));
      }
      return Task<std::vector<std::string>>::fromValue(it->second);
    };
    return std::make_unique<MessageCacheService>(storage, e2ee, lookup, clock);
  }

  // A live session with a device of `user`, held and stored by the service and trusted under
  // the peer's ML-DSA key, already used once so that both sides can send.
  SessionPair connect(const std::string& user, const std::string& device) {
    SessionPair made = makeSession(*peerSigner->publicKeyBase64());
    (void)made.peer->decryptBytes(made.mine->encryptBytes(asBytes("hello")));
    // The same ratchet is handed to the service and then exported to storage, so held and stored
    // state start out equal. The rollback tests rely on that when they compare sessionState() with
    // storedSession().
    service->putSession(user, device, made.mine);
    runTask(storage->saveSession(user, device, made.mine->exportState()));
    // Without this record packets of the device are refused with "Message signature or device
    // trust invalid", as the batch test shows with its stranger.
    runTask(storage->saveTrustedIdentity(user, device, base64Encode(made.peerIdentity),
                                         peerSigner->publicKeyBase64(), true));
    return made;
  }

  // A packet as the sending device signs it.
  Message signedPacket(std::string ciphertext, std::string id = "m1", std::string sender = kPeer,
                       std::string senderDevice = "p1", std::string nonce = "",
                       std::optional<std::string> blob = std::nullopt, std::string chatId = kChat) {
    Message m;
    m.id = std::move(id);
    m.chat_id = std::move(chatId);
    m.sender_id = std::move(sender);
    m.sender_device_id = std::move(senderDevice);
    m.ciphertext = std::move(ciphertext);
    m.nonce = std::move(nonce);
    m.sender_key_blob = std::move(blob);
    m.prev_message_hash = "prev";
    m.created_at = createdAt;
    // Signs the fields of `m`, as the parameters were moved from above. The message id and the
    // creation time are not among the signed values, so a test can change either without breaking
    // the signature, while changing prev_message_hash or the chat does break it. A packet without
    // a blob is signed like one with an empty blob.
    const OrderedJson fields =
        peerSigner->signMessage(m.chat_id, m.ciphertext, m.nonce, m.prev_message_hash,
                                m.sender_device_id, m.sender_id, m.sender_key_blob.value_or(""));
    m.signature = fields["signature"].get<std::string>();
    m.signing_key_algo = fields["signing_key_algo"].get<std::string>();
    m.sender_key_fingerprint = fields["sender_key_fingerprint"].get<std::string>();
    return m;
  }
  // A direct message of the peer's device p1 to this device.
  Message direct(ByteView plaintext, std::string id = "m1") {
    // One envelope, addressed to this device and sealed by the peer's end of the session. Each
    // call uses up a sending key, so the order of calls is the sealing order, whatever order the
    // packets are later handed over in.
    const EnvelopeSet set("p1", {MessageEnvelope{ownDevice, pair.peer->encryptBytes(plaintext),
                                                 std::nullopt, std::nullopt, std::nullopt}});
    return signedPacket(base64Encode(WireMessage{2, set.toBytes()}.toBytes()), std::move(id));
  }
  Message direct(const std::string& text, std::string id = "m1") {
    return direct(asBytes(text), std::move(id));
  }

  // Runs one lookup to its end. The chat is passed apart from the packet's own chat_id, so a test
  // can ask for a message under a chat it was not signed for.
  CachedMessage lookup(const Message& m, bool isGroup = false, std::string chatId = kChat) {
    return runTask(cache->getOrDecrypt(m, std::move(chatId), isGroup, kMe));
  }
  // Reads the raw text from the box and not through the cache, so tests can compare the exact
  // bytes of a record, key order included.
  std::optional<std::string> record(const std::string& id, const std::string& chatId = kChat) {
    return storedValue(storage->messageKey(chatId, id));
  }
  // Writes the text as it is, without checking that it is JSON. That is how damaged records get
  // into the box.
  void putRecord(const std::string& id, const std::string& text,
                 const std::string& chatId = kChat) {
    runTask(storage->writeKey(storage->messageKey(chatId, id), text));
  }
  // The fields and their order match what the cache writes for a received message. The time is
  // taken as plain text so that an invalid one can be planted.
  std::string plaintextRecord(const std::string& ts, const std::string& text = "old") {
    return compactJson(
        OrderedJson{{"v", 1}, {"text", text}, {"senderId", kPeer}, {"ts", ts}, {"isOwn", false}});
  }
  // The held session as the service has it now (a rollback replaces the object).
  std::string sessionState() { return compactJson(service->session(kPeer, "p1")->exportState()); }
  // The persisted counterpart of sessionState(). Equal values mean that the held ratchet and the
  // one on disk went through the same commit or the same rollback.
  std::optional<std::string> storedSession() {
    auto stored = runTask(storage->loadSession(kPeer, "p1"));
    if (!stored) return std::nullopt;
    return compactJson(*stored);
  }
  // Counts attempts that were started, whether or not they succeeded, since the log was last
  // cleared.
  int directDecryptions() { return logLines("[E2EE decryptDM] start"); }

  std::shared_ptr<Signer> peerSigner = std::make_shared<Signer>();
  SessionPair pair;
  std::string ownDevice;
  std::string createdAt = "2023-11-14T22:13:20.000Z";  // the fixture clock's start
  std::shared_ptr<E2eeService> e2ee;
  std::unique_ptr<MessageCacheService> cache;
  // Members by group id, as the lookup of makeCache() returns them.
  std::map<std::string, std::vector<std::string>> groups;
  // Each group the cache asked about, in order. An empty list shows that processing ended before
  // the membership check.
  std::vector<std::string> askedGroups;
};

}  // namespace

// --- Lookups

TEST_F(CacheTest, ADecryptedTextIsStoredOnceInItsRecordFormAndAnsweredFromTheCache) {
  const Message m = direct("grüß dich");
  const CachedMessage first = lookup(m);
  // The fields are text, sender, time in microseconds, own-message flag and status. The time is
  // the packet's created_at, not the moment of the lookup.
  EXPECT_EQ(first, (CachedMessage{"grüß dich", kPeer, *parseIso8601(createdAt), false,
                                  MessageDecryptStatus::ok}));
  // Compared as a whole string, which pins the key order and shows that the umlauts are stored as
  // plain UTF-8 and not as escapes.
  EXPECT_EQ(record("m1"),
            R"({"v":1,"text":"grüß dich","senderId":"peer","ts":"2023-11-14T22:13:20.000Z",)"
            R"("isOwn":false})");
  // The advanced ratchet was saved along with the text. If only the text had been saved, a restart
  // would bring back a session that is behind.
  EXPECT_EQ(storedSession(), sessionState());

  // The message key is consumed: only the cache can answer now.
  EXPECT_EQ(lookup(m), first);
  EXPECT_EQ(directDecryptions(), 1);
  EXPECT_FALSE(cache->isInFlight("m1"));
}

TEST_F(CacheTest, TwoSimultaneousLookupsOfOneMessageRunOneDecryption) {
  const Message m = direct("once");
  // Both tasks exist before either is run to its end, so the second lookup meets the first one
  // still in flight.
  Task<CachedMessage> a = cache->getOrDecrypt(m, kChat, false, kMe);
  Task<CachedMessage> b = cache->getOrDecrypt(m, kChat, false, kMe);
  const CachedMessage ra = runTask(a);
  const CachedMessage rb = runTask(b);
  EXPECT_EQ(ra.status, MessageDecryptStatus::ok);
  EXPECT_EQ(ra.text, "once");
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(directDecryptions(), 1);
  // A second decryption would have found the message key consumed and logged a failure, so silence
  // here confirms the join as well.
  EXPECT_EQ(logLines("[MessageCache]"), 0);
  EXPECT_FALSE(cache->isInFlight("m1"));
}

TEST_F(CacheTest, ConcurrentLookupsJoinByMessageIdAloneAndAFailedOneIsTriedAgainLater) {
  // Both callers get the one decryption's outcome, though the second names another chat.
  const Message m = direct("x");
  // An unchanged copy. What differs is the chat passed to the lookup: the first call names chat-2,
  // for which the packet was not signed. The second names the right chat and would succeed alone,
  // so its failure shows that it joined the first.
  Message wrongChat = m;
  Task<CachedMessage> a = cache->getOrDecrypt(m, "chat-2", false, kMe);
  Task<CachedMessage> b = cache->getOrDecrypt(wrongChat, kChat, false, kMe);
  EXPECT_EQ(runTask(a).status, MessageDecryptStatus::failed);
  EXPECT_EQ(runTask(b).status, MessageDecryptStatus::failed);
  // Two callers got the failure, but it is logged once because only one decryption ran.
  EXPECT_EQ(logLines("[MessageCache] Entschlüsselung von m1 fehlgeschlagen: Bad state: "
                     "Unverified legacy or invalid message",
                     LogLevel::error),
            1);
  EXPECT_FALSE(record("m1", "chat-2"));
  EXPECT_FALSE(cache->isInFlight("m1"));
  // Not cached: the next lookup decrypts.
  EXPECT_EQ(lookup(m).text, "x");
}

TEST_F(CacheTest, ALookupThatWaitedBehindAWriterReturnsTheTextStoredMeanwhile) {
  // While the lookup's first read (a miss) is under way, a sender's transaction takes its turn
  // ahead of the lookup's decryption and stores the text.
  const Message m = direct("from the wire");
  const std::string key = storage->messageKey(kChat, "m1");
  std::optional<Task<void>> writing;
  // Kept in a named variable because a coroutine lambda reads its captures from the lambda object,
  // which must outlive the running task.
  auto writer = [&]() -> Task<void> {
    co_await cache->putOwnMessage(kChat, "m1", "stored meanwhile", kMe, 5'000'000);
  };
  // The hook fires on the first read of this message's key and starts the transaction there. The
  // check on `writing` stops later reads of the same key from starting another one.
  diskBox->onRead = [&](const std::string& read) {
    if (writing || read != key) return;
    writing.emplace(service->cryptoTransaction(writer));
  };
  const CachedMessage got = lookup(m);
  // The hook refers to local variables, so it is removed before anything else reads the box.
  diskBox->onRead = nullptr;
  ASSERT_TRUE(writing);
  runTask(*writing);
  // The sender, the own flag and the time of 5 seconds after the epoch all come from the writer's
  // record. The packet would have given the peer, false and its created_at.
  EXPECT_EQ(got,
            (CachedMessage{"stored meanwhile", kMe, 5'000'000, true, MessageDecryptStatus::ok}));
  // The first read missed, so only a second read inside the transaction can have found the text
  // before a decryption began.
  EXPECT_EQ(directDecryptions(), 0);
  EXPECT_NE(record("m1")->find("stored meanwhile"), std::string::npos);
}

TEST_F(CacheTest, AnOwnMessageIsStoredAsOwnAndNeverDecrypted) {
  runTask(cache->putOwnMessage(kChat, "m7", "sent here", kMe, *parseIso8601(createdAt)));
  EXPECT_EQ(record("m7"),
            R"({"v":1,"text":"sent here","senderId":"u1","ts":"2023-11-14T22:13:20.000Z",)"
            R"("isOwn":true})");
  // The packet has the id of the own message but comes from the peer. The cached record wins, so
  // the answer keeps the own sender and flag.
  Message m = direct("ignored", "m7");
  EXPECT_EQ(lookup(m), (CachedMessage{"sent here", kMe, *parseIso8601(createdAt), true,
                                      MessageDecryptStatus::ok}));
  EXPECT_EQ(directDecryptions(), 0);
}

TEST_F(CacheTest, AMessageTimeThatDoesNotParseIsTheTimeOfTheLookup) {
  // Must be set before direct() is called, which copies it into the packet.
  createdAt = "not a time";
  const CachedMessage got = lookup(direct("x"));
  EXPECT_EQ(got.ts, clock->nowMicros());
  // The replacement time is also what gets stored, so later answers from the cache do not depend
  // on when they are asked for.
  EXPECT_NE(record("m1")->find(formatIso8601Utc(clock->nowMicros())), std::string::npos);
}

// --- Unreadable records

TEST_F(CacheTest, AnUnreadableRecordIsDiscardedWithAWarningAndTheMessageDecryptedAnew) {
  // `error` is only the start of the logged reason. Where the rest comes from the JSON library,
  // the case names just the kind of error.
  struct Case {
    const char* name;
    std::string stored;
    std::string error;
  } cases[] = {
      {"ts not a time", plaintextRecord("yesterday"),
       "FormatException: Cache record field \"ts\" is not a valid time"},
      {"text not a text", R"({"v":1,"text":7,"senderId":"peer","ts":"2023-11-14T22:13:20.000Z"})",
       "TypeError: Cache record field \"text\" is not a text"},
      {"senderId missing", R"({"v":1,"text":"a","ts":"2023-11-14T22:13:20.000Z"})",
       "TypeError: Cache record field \"senderId\" is not a text"},
      {"isOwn not a truth value",
       R"({"v":1,"text":"a","senderId":"peer","ts":"2023-11-14T22:13:20.000Z","isOwn":"yes"})",
       "TypeError: Cache record field \"isOwn\" is not a truth value"},
      {"a JSON array", "[1,2]", "TypeError: "},
      // Not JSON at all: the storage accessor alone would throw this at every look-up.
      {"not JSON at all", "{broken", "FormatException: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogService::instance().clear();
    // Each case gets its own id, so that the record stored by the previous case cannot answer this
    // one.
    const std::string id = "m" + std::to_string(++n);
    putRecord(id, c.stored);
    EXPECT_EQ(lookup(direct("fresh " + id, id)).text, "fresh " + id);
    EXPECT_EQ(
        logLines("[MessageCache] Cache-Eintrag " + id + " unlesbar (" + c.error, LogLevel::warning),
        1);
    bool endsRight = false;
    for (const LogEntry& e : LogService::instance().logs()) {
      if (e.message.rfind("[MessageCache] Cache-Eintrag", 0) == 0) {
        // The expected ending is 20 bytes long, as the dash alone takes 3 bytes in UTF-8. The size
        // check comes first because a shorter message would wrap the subtraction around and make
        // substr throw.
        endsRight = e.message.size() > 20 &&
                    e.message.substr(e.message.size() - 20) == ") – wird verworfen";
      }
    }
    EXPECT_TRUE(endsRight);
    // The new text replaced the damaged record under the same key, so the next lookup is an
    // ordinary hit.
    EXPECT_NE(record(id)->find("\"fresh " + id + "\""), std::string::npos);
  }
}

TEST_F(CacheTest, AnUnreadableRecordOfAConsumedMessageLeavesAFailureAndNoRecord) {
  const Message m = direct("gone");
  ASSERT_EQ(lookup(m).status, MessageDecryptStatus::ok);
  // Overwrites the only copy of the text. The message key went with the first lookup, so nothing
  // can bring the text back.
  putRecord("m1", "not json");
  EXPECT_EQ(lookup(m).status, MessageDecryptStatus::failed);
  // The record is discarded even though the decryption after it fails. If it stayed, each later
  // lookup would stumble over it and warn again.
  EXPECT_FALSE(record("m1"));
  // Only one warning: the record is gone, later look-ups fail quietly as decryptions.
  EXPECT_EQ(lookup(m).status, MessageDecryptStatus::failed);
  EXPECT_EQ(logLines("[MessageCache] Cache-Eintrag m1 unlesbar", LogLevel::warning), 1);
}

TEST_F(CacheTest, AnUnreadableRecordIsNoDistributionMarker) {
  putRecord("m1", "{broken");
  // An unreadable record answers false and does not throw, so a damaged entry cannot block a
  // distribution from being processed.
  EXPECT_FALSE(runTask(cache->isDistributionProcessed(kChat, "m1")));
  putRecord("m1", R"({"v":1,"type":"skd"})");
  EXPECT_TRUE(runTask(cache->isDistributionProcessed(kChat, "m1")));
  // A marker is no text: a lookup misses it and decrypts.
  EXPECT_EQ(lookup(direct("behind a marker")).text, "behind a marker");
}

// --- Batches

class BatchTest : public CacheTest {
 protected:
  // Each message is handed over as a direct message of chat-1, whatever chat it was signed for.
  // That mismatch is what makes `elsewhere` fail.
  std::vector<IncomingMessage> incoming(const std::vector<Message>& messages) {
    std::vector<IncomingMessage> out;
    for (const Message& m : messages) out.push_back({m, kChat, false});
    return out;
  }
  // The log lines of the cache and the encryption service since the last clear.
  static std::vector<std::string> decryptLog() {
    // Keeps the order of the lines, so comparing two runs also compares the sequence of their
    // steps.
    std::vector<std::string> lines;
    for (const LogEntry& e : LogService::instance().logs()) {
      if (e.message.rfind("[MessageCache]", 0) == 0 || e.message.rfind("[E2EE", 0) == 0) {
        lines.push_back(e.message);
      }
    }
    // Returned by value, so the lines of one run survive the log being cleared for the next.
    return lines;
  }
  // Puts the held and the stored session back to an earlier state and forgets every text.
  void rewind(const std::string& sessionJson) {
    // Both the texts and the session have to go back: leftover records would answer the second run
    // from the cache, and an advanced session would have no keys left for it. The log is cleared
    // last because clearing the history writes a line too.
    runTask(cache->clearAllHistory());
    auto restored = std::make_shared<AppRatchet>(*sodium, clock);
    restored->restore(parseJson(sessionJson));
    service->putSession(kPeer, "p1", restored);
    runTask(storage->saveSession(kPeer, "p1", restored->exportState()));
    LogService::instance().clear();
  }
};

TEST_F(BatchTest, ABatchGivesExactlyWhatLookupsOneAfterTheOtherGive) {
  // Sealed in this order, handed over in another.
  const Message first = direct("first", "a");
  const Message second = direct("second", "b");
  Message forged = direct("forged", "forged");
  // Changes one character of the base64 signature and keeps it valid base64. Choosing between A
  // and B guarantees a real change whatever stood there.
  forged.signature[20] = forged.signature[20] == 'A' ? 'B' : 'A';
  const Message third = direct("third", "c");
  // Signed by a device this account has no trust record of.
  const Message stranger = signedPacket(third.ciphertext, "stranger", "someone", "s1");
  // The signature still holds, as the id is not signed. The cache knows nothing under the new id,
  // and by then the message key has been used by `first`.
  Message replayed = first;
  replayed.id = "replayed";
  const Message elsewhere =
      signedPacket(second.ciphertext, "elsewhere", kPeer, "p1", "", std::nullopt, "chat-2");
  // Starting with the last one sealed forces the ratchet to keep keys for `first` and `second`,
  // which are opened late. The second `first` can only be answered by what the batch has already
  // decrypted.
  const std::vector<Message> order = {third,    first,    forged, first,
                                      stranger, replayed, elsewhere, second};

  // Taken after all packets are sealed. Sealing uses the peer's ratchet only, so this is still the
  // state before anything was received.
  const std::string before = sessionState();
  const std::vector<CachedMessage> batched =
      runTask(cache->getOrDecryptBatch(incoming(order), kMe));
  // Log, session and records of the batch run are all collected before rewind() erases them.
  const std::vector<std::string> batchLog = decryptLog();
  const std::optional<std::string> batchSession = storedSession();
  EXPECT_EQ(batchSession, sessionState());
  std::vector<std::optional<std::string>> batchRecords;
  for (const Message& m : order) batchRecords.push_back(record(m.id));

  rewind(before);
  std::vector<CachedMessage> serial;
  for (const Message& m : order) serial.push_back(lookup(m));
  EXPECT_EQ(batched, serial);
  // Whole lists are compared, so the batch must log the same lines in the same order as the single
  // lookups.
  EXPECT_EQ(batchLog, decryptLog());
  // A ratchet step draws fresh keys; what was received, and kept for late messages, is the same.
  const auto received = [](const std::optional<std::string>& session) {
    const OrderedJson state = parseJson(session.value_or("{}"));
    return compactJson(OrderedJson::array({state["classical"]["receivingChain"],
                                           state["classical"]["skippedMessageKeys"].size(),
                                           state["pq"]["receive"], state["pq"]["skipped"]}));
  };
  EXPECT_EQ(received(batchSession), received(storedSession()));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(batchRecords[i], record(order[i].id)) << i;

  // Matches `order` position by position. An empty text marks a message that must fail, which the
  // loop below turns into the expected status.
  const std::vector<std::string> texts = {"third", "first", "", "first", "", "", "", "second"};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(batched[i].text, texts[i]) << i;
    EXPECT_EQ(batched[i].status, texts[i].empty() ? MessageDecryptStatus::failed
                                                  : MessageDecryptStatus::ok)
        << i;
  }
  for (const char* refusal :
       {"[MessageCache] Entschlüsselung von forged fehlgeschlagen: Bad state: Message signature "
        "or device trust invalid",
        "[MessageCache] Entschlüsselung von stranger fehlgeschlagen: Bad state: Message "
        "signature or device trust invalid",
        "[MessageCache] Entschlüsselung von elsewhere fehlgeschlagen: Bad state: Unverified "
        "legacy or invalid message"}) {
    EXPECT_EQ(std::count(batchLog.begin(), batchLog.end(), refusal), 1) << refusal;
  }
  // The log now holds the one-by-one run, as rewind() cleared the batch's lines. Equality of the
  // two logs was checked above, so the count holds for both.
  EXPECT_EQ(logLines("[MessageCache] Entschlüsselung von replayed fehlgeschlagen"), 1);
  EXPECT_FALSE(cache->isInFlight("a"));
}

TEST_F(BatchTest, AFailingStepBeforeTheCommitStoresNothingOfTheBatch) {
  const std::string before = sessionState();
  const std::optional<std::string> storedBefore = storedSession();
  const Message one = direct("one", "m1");
  const Message two = direct("two", "m2");
  std::vector<CachedMessage> handed;
  auto failing = [&handed](const std::vector<CachedMessage>& results) -> Task<void> {
    handed = results;
    // The co_return below is not reached, but it makes the lambda a coroutine. The error is
    // therefore delivered through the task and not thrown by the call.
    throw StateError("queue unavailable");
    co_return;
  };
  EXPECT_THROW(runTask(cache->getOrDecryptBatch(incoming({one, two}), kMe, failing)),
               StateError);
  // The step received both results already decrypted, so the error struck after the work was done
  // but before it was committed.
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].text, "two");
  EXPECT_EQ(record("m1"), std::nullopt);
  EXPECT_EQ(record("m2"), std::nullopt);
  // Both the held ratchet and the stored one are back at their earlier state. If only one were,
  // the next message would be opened against a session that disagrees with the disk.
  EXPECT_EQ(sessionState(), before);
  EXPECT_EQ(storedSession(), storedBefore);
  EXPECT_FALSE(cache->isInFlight("m1"));

  // Nothing was consumed: the same messages open afterwards.
  const std::vector<CachedMessage> again = runTask(cache->getOrDecryptBatch(incoming({one, two}), kMe));
  EXPECT_EQ(again[0].text, "one");
  EXPECT_EQ(again[1].text, "two");
}

// The batch reads every cached text in one turn of the store: a damaged record among them is
// still discarded and its message opened anew, and a locked vault still fails each message the
// way one lookup after the other fails it.
TEST_F(BatchTest, TheBatchsCacheReadsDiscardAndFailAsLookupsDo) {
  const Message cached = direct("cached", "m1");
  ASSERT_EQ(lookup(cached).text, "cached");
  const Message damaged = direct("damaged", "m2");
  // The message itself has not been opened yet, so its key is still there once the damaged record
  // is thrown away.
  putRecord("m2", "{broken");
  const Message fresh = direct("fresh", "m3");
  // Also drops the decryption of `cached` from the log. The count of 2 below is therefore
  // `damaged` and `fresh` alone.
  LogService::instance().clear();
  const std::vector<CachedMessage> read =
      runTask(cache->getOrDecryptBatch(incoming({cached, damaged, fresh}), kMe));
  EXPECT_EQ(read[0].text, "cached");
  EXPECT_EQ(read[1].text, "damaged");
  EXPECT_EQ(read[2].text, "fresh");
  EXPECT_EQ(logLines("[MessageCache] Cache-Eintrag m2 unlesbar", LogLevel::warning), 1);
  EXPECT_NE(record("m2")->find("\"damaged\""), std::string::npos);
  EXPECT_EQ(directDecryptions(), 2);

  const Message later = direct("later", "m4");
  runTask(secure->detach());
  const std::vector<CachedMessage> locked =
      runTask(cache->getOrDecryptBatch(incoming({cached, later}), kMe));
  std::vector<CachedMessage> oneByOne;
  for (const Message& m : {cached, later}) oneByOne.push_back(lookup(m));
  // The batch is compared with single lookups under the same lock, so this holds for the already
  // cached message whatever its answer is.
  EXPECT_EQ(locked, oneByOne);
  EXPECT_EQ(locked[1].status, MessageDecryptStatus::failed);
}

TEST_F(BatchTest, ALookupOfAMessageTheBatchDecryptsJoinsIt) {
  const Message m = direct("shared", "m1");
  Task<std::vector<CachedMessage>> batch = cache->getOrDecryptBatch(incoming({m}), kMe);
  // Started while the batch is under way. The message key allows one opening, so this lookup has
  // to share the batch's result.
  Task<CachedMessage> single = cache->getOrDecrypt(m, kChat, false, kMe);
  EXPECT_EQ(runTask(std::move(batch))[0].text, "shared");
  EXPECT_EQ(runTask(std::move(single)).text, "shared");
  EXPECT_EQ(directDecryptions(), 1);
}

// A logout or an account change cancels the decryption: that tells nothing about the message,
// which is marked so, logged as no failure, and read as usual once the service runs again.
TEST_F(BatchTest, ACancelledReadIsMarkedSoAndNoFailure) {
  const Message m = direct("später", "m1");
  runTask(service->clearAll());
  // Both entry points are checked, the batch first and then the single lookup. The status is still
  // `failed`, so a caller must look at `cancelled` to tell the two apart.
  for (const CachedMessage& r :
       {runTask(cache->getOrDecryptBatch(incoming({m}), kMe))[0], lookup(m)}) {
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.status, MessageDecryptStatus::failed);
    EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(record("m1"), std::nullopt);
  EXPECT_EQ(logLines("[MessageCache] Entschlüsselung von m1 fehlgeschlagen"), 0);

  // The stored session comes back through restoreSessions(). The message opens because the
  // cancelled reads consumed nothing and stored nothing.
  runTask(service->init());
  runTask(service->restoreSessions());
  const CachedMessage read = runTask(cache->getOrDecryptBatch(incoming({m}), kMe))[0];
  EXPECT_EQ(read.text, "später");
  EXPECT_FALSE(read.cancelled);
}

// --- Sender-key distributions

class DistributionTest : public CacheTest {
 protected:
  // A distribution packet of the peer's device p1 in the direct chat, carrying `distribution`.
  Message distributionPacket(const OrderedJson& distribution, std::string id = "d1") {
    // The distribution travels as base64 of its JSON in the sender-key blob. The ciphertext field
    // holds only a fixed word and no sealed data.
    const std::string blob = base64Encode(asBytes(compactJson(distribution)));
    return signedPacket("group_key_distribution", std::move(id), kPeer, "p1",
                        base64Encode(asBytes("dist_1")), blob);
  }
  // Names this user and device as recipient. Tests of the addressing checks remove or change these
  // fields one at a time.
  OrderedJson addressed(OrderedJson distribution) {
    distribution["recipientUserId"] = kMe;
    distribution["recipientDeviceId"] = ownDevice;
    return distribution;
  }
  // The key is 80 bytes of filler that cannot be opened, so this suits only tests in which
  // processing ends before the key is unwrapped. The senderId inside is the peer's identity key in
  // base64, not its user id.
  OrderedJson fakeDistribution() {
    return OrderedJson{{"groupId", kGroup},
                       {"senderId", base64Encode(pair.peerIdentity)},
                       {"keyId", 0},
                       {"encryptedKey", base64Encode(Bytes(80, 7))}};
  }
  void queue(const Message& m) { runTask(storage->queueInboundPacket(kChat, m.id, m.toJson())); }
  size_t queued() { return runTask(storage->pendingInboundPackets(kChat)).size(); }
};

TEST_F(DistributionTest, AnAlreadyMarkedDistributionOnlyRemovesItsQueuedPacket) {
  Message m = distributionPacket(addressed(fakeDistribution()));
  m.signature = "";  // would fail verification, which is not reached
  queue(m);
  runTask(cache->markDistributionProcessed(kChat, "d1"));
  EXPECT_EQ(record("d1"), R"({"v":1,"type":"skd"})");
  runTask(cache->processDistribution(m, kChat));
  EXPECT_EQ(queued(), 0u);
  // The marker ended the processing before the group was looked up, so a repeated delivery costs
  // no server request.
  EXPECT_TRUE(askedGroups.empty());
  EXPECT_EQ(record("d1"), R"({"v":1,"type":"skd"})");
}

TEST_F(DistributionTest, ARefusedDistributionIsNotMarkedAndItsPacketStaysQueued) {
  // The peer is missing from the list on purpose, which makes the third case fail. The last case
  // names a group that is not in the map at all.
  groups[kGroup] = {kMe, "someone-else"};
  OrderedJson noDevice = fakeDistribution();
  noDevice["recipientUserId"] = kMe;
  OrderedJson emptyDevice = addressed(fakeDistribution());
  emptyDevice["recipientDeviceId"] = "";
  OrderedJson otherGroup = addressed(fakeDistribution());
  otherGroup["groupId"] = "unknown-group";
  struct Case {
    const char* name;
    OrderedJson distribution;
    std::string error;
  } cases[] = {
      {"no recipient device", noDevice, "Sender-key distribution without recipient device"},
      {"empty recipient device", emptyDevice, "Sender-key distribution without recipient device"},
      {"sender not a member", addressed(fakeDistribution()),
       "Sender-key distribution from peer, who is not a member of group group-1"},
      {"group the server does not know", otherGroup, "Chat unknown-group is not a group"},
  };
  // The cases share the id d1. The queue still holds one packet after each round, so queuing the
  // same id again adds no second entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = distributionPacket(c.distribution);
    queue(m);
    EXPECT_EQ(errorText<StateError>(cache->processDistribution(m, kChat)), c.error);
    EXPECT_FALSE(record("d1"));
    EXPECT_EQ(queued(), 1u);
    EXPECT_FALSE(runTask(cache->isDistributionProcessed(kChat, "d1")));
  }
  // Four cases but two questions: the packets without a usable recipient device were refused
  // before anyone asked for the members.
  EXPECT_EQ(askedGroups, (std::vector<std::string>{kGroup, "unknown-group"}));
}

TEST_F(DistributionTest, WithoutAMemberLookupNoDistributionIsAccepted) {
  // Replaces the fixture's cache with one that has no member lookup. The distribution must then be
  // refused, since accepting it would skip the membership check.
  cache = std::make_unique<MessageCacheService>(storage, e2ee);
  const Message m = distributionPacket(addressed(fakeDistribution()));
  queue(m);
  EXPECT_EQ(errorText<StateError>(cache->processDistribution(m, kChat)),
            "Sender-key distribution for group group-1 cannot be checked: no member lookup");
  EXPECT_EQ(queued(), 1u);
}

TEST_F(DistributionTest, ABlobThatIsNoDistributionObjectIsRefusedAfterTheSignatureCheck) {
  struct Case {
    const char* name;
    std::optional<std::string> blob;
    std::string error;
  } cases[] = {
      {"not base64", "***", "Sender-key distribution blob is not base64"},
      {"not UTF-8", base64Encode(Bytes{0xff, 0xfe}),
       "Sender-key distribution blob is not UTF-8 text"},
      {"not JSON", base64Encode(asBytes("{")), "<FormatError>"},
      {"a JSON list", base64Encode(asBytes("[1]")),
       "Sender-key distribution blob is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = signedPacket("group_key_distribution", "d1", kPeer, "p1", "n", c.blob);
    queue(m);
    const std::string error = errorText<FormatError>(cache->processDistribution(m, kChat));
    // The parser's wording is not pinned here. The check asks only that an error of the expected
    // type came, as opposed to another type or none.
    if (c.error == "<FormatError>") {
      EXPECT_EQ(error.rfind("<other", 0), std::string::npos) << error;
      EXPECT_NE(error, "<no error>");
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(queued(), 1u);
    EXPECT_FALSE(record("d1"));
  }
  // A forged packet fails its signature before its blob is read.
  Message forged = signedPacket("group_key_distribution", "d2", kPeer, "p1", "n", "***");
  // Changed after signing, so the signature no longer fits. The blob is not base64 either, and
  // getting the signature error shows which check runs first.
  forged.prev_message_hash = "changed";
  EXPECT_EQ(errorText<StateError>(cache->processDistribution(forged, kChat)),
            "Message signature or device trust invalid");
}

// --- Clearing

TEST_F(CacheTest, ClearingAChatOrTheWholeHistoryDeletesItsRecordsMarkersIncluded) {
  runTask(cache->putOwnMessage(kChat, "a", "1", kMe, 0));
  runTask(cache->putOwnMessage("chat-2", "b", "2", kMe, 0));
  runTask(cache->markDistributionProcessed("chat-2", "c"));
  runTask(cache->clearChat(kChat));
  EXPECT_FALSE(record("a"));
  EXPECT_TRUE(record("b", "chat-2"));
  EXPECT_EQ(logLines("[MessageCache] Klartext-Cache für Chat chat-1 gelöscht", LogLevel::info), 1);

  // The two are the text b and the marker c, both in chat-2. The record of chat-1 is already gone
  // and is not counted again.
  EXPECT_EQ(runTask(cache->clearAllHistory()), 2);
  EXPECT_FALSE(record("b", "chat-2"));
  EXPECT_FALSE(record("c", "chat-2"));
  EXPECT_EQ(
      logLines("[MessageCache] Kompletter Klartext-Cache gelöscht (2 Einträge)", LogLevel::info),
      1);
}

// --- Retention prune

class PruneTest : public CacheTest {
 protected:
  // Returns the number of deleted records, or -1 when no prune was due. A result of 0 means that
  // it ran and found nothing old enough.
  int64_t prune(int64_t maxAge = 30 * kDay) { return runTask(cache->pruneOlderThan(maxAge)); }
  std::string at(int64_t micros) { return formatIso8601Utc(micros); }
};

TEST_F(PruneTest, APruneIsDueOnlyAfterMoreThanAnHourOrWhenTheClockWentBack) {
  const int64_t start = clock->nowMicros();
  putRecord("old", plaintextRecord(at(start - 31 * kDay)));
  // No earlier prune is stored at this point, so the first one is due at once.
  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(runTask(storage->loadLastRetentionPrune()), start);

  putRecord("old2", plaintextRecord(at(start - 31 * kDay)));
  EXPECT_EQ(prune(), -1);  // at once
  clock->setMicros(start + kHour);
  // The limit is exclusive: at exactly one hour nothing runs, one microsecond later it does.
  EXPECT_EQ(prune(), -1);  // exactly one hour later
  EXPECT_TRUE(record("old2"));
  // A skipped prune leaves the stored time alone. If it moved, frequent calls would keep pushing
  // the next prune away.
  EXPECT_EQ(runTask(storage->loadLastRetentionPrune()), start);

  clock->setMicros(start + kHour + 1);
  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(runTask(storage->loadLastRetentionPrune()), start + kHour + 1);

  // Nothing to delete: still stored as the last prune.
  clock->setMicros(start - 1);
  // The clock now stands before the stored prune time. Treating that as due, and storing the
  // earlier time, keeps pruning from stalling until the clock has caught up.
  EXPECT_EQ(prune(), 0);
  EXPECT_EQ(runTask(storage->loadLastRetentionPrune()), start - 1);
}

TEST_F(PruneTest, RecordsOlderThanTheMaximumAgeGoAndEveryOtherRecordStays) {
  const int64_t now = clock->nowMicros();
  // The age limit is exclusive as well: exactly 30 days old stays, one microsecond more goes.
  putRecord("exactly-30-days", plaintextRecord(at(now - 30 * kDay)));
  putRecord("one-micro-older", plaintextRecord(at(now - 30 * kDay - 1)));
  putRecord("a-year-old", plaintextRecord(at(now - 365 * kDay)));
  putRecord("fresh", plaintextRecord(at(now)));
  // Dated in the future (a wrong clock somewhere): kept, as it is the only copy of its text,
  // and dated now from here on.
  putRecord("tomorrow", plaintextRecord(at(now + kDay)));
  // Neither this text nor the number in the next record gives a usable time. Records whose age
  // cannot be told are kept.
  putRecord("yesterday", plaintextRecord("yesterday"));
  putRecord("ts-a-number", R"({"v":1,"text":"a","senderId":"peer","ts":5})");
  putRecord("damaged", "{broken");
  runTask(cache->markDistributionProcessed(kChat, "marker"));

  // The two are the record one microsecond over the limit and the one a year old.
  EXPECT_EQ(prune(), 2);
  EXPECT_TRUE(record("exactly-30-days"));
  EXPECT_FALSE(record("one-micro-older"));
  EXPECT_FALSE(record("a-year-old"));
  for (const char* kept : {"fresh", "tomorrow", "yesterday", "ts-a-number", "damaged", "marker"}) {
    EXPECT_TRUE(record(kept)) << kept;
  }
  EXPECT_EQ(logLines("[MessageCache] Aufbewahrungsfrist: 2 Einträge gelöscht (älter als 30 Tage)",
                     LogLevel::info),
            1);

  // The marker survives every later prune too, and the days are counted whole.
  clock->advanceMicros(400 * kDay);
  // The three are exactly-30-days, fresh and tomorrow, which the first prune had dated to its own
  // time. The limit of 30.5 days shows up in the log as 30, so the half day is cut off and not
  // rounded up.
  EXPECT_EQ(prune(30 * kDay + kDay / 2), 3);
  EXPECT_TRUE(record("marker"));
  EXPECT_FALSE(record("tomorrow"));  // now long in the past
  EXPECT_EQ(logLines("[MessageCache] Aufbewahrungsfrist: 3 Einträge gelöscht (älter als 30 Tage)",
                     LogLevel::info),
            1);
}

// A record dated far ahead would otherwise never be older than the retention period.
TEST_F(PruneTest, ARecordDatedInTheFutureCountsAsDatedNowAndAgesFromThere) {
  const int64_t now = clock->nowMicros();
  putRecord("far-ahead", plaintextRecord("9999-12-31T00:00:00.000Z", "später"));
  // Nothing is deleted, but the prune rewrites the record with the current time, as the next lines
  // check. Its text stays untouched.
  EXPECT_EQ(prune(), 0);
  const OrderedJson kept = parseJson(*record("far-ahead"));
  EXPECT_EQ(kept["ts"], at(now));
  EXPECT_EQ(kept["text"], "später");
  clock->setMicros(now + 30 * kDay);
  EXPECT_EQ(prune(), 0);
  EXPECT_TRUE(record("far-ahead"));
  // The prune just before set the stored time to exactly 30 days, so the next is due only after a
  // further hour and a microsecond. By then the record is past the limit too.
  clock->setMicros(now + 30 * kDay + kHour + 1);
  EXPECT_EQ(prune(), 1);
  EXPECT_FALSE(record("far-ahead"));
}

TEST_F(PruneTest, NoLogWhenNothingWasDeleted) {
  putRecord("fresh", plaintextRecord(at(clock->nowMicros())));
  EXPECT_EQ(prune(), 0);
  EXPECT_EQ(logLines("[MessageCache] Aufbewahrungsfrist"), 0);
}

TEST_F(PruneTest, ATimeWithoutZoneCountsAsTheSameInstantInUtc) {
  // In a zone east of UTC a local reading would make the record an hour older than it is.
  const char* previous = std::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const int64_t now = clock->nowMicros();
  std::string exact = at(now - 30 * kDay);
  // Removing the zone mark leaves the same digits. Read as Berlin time, both records would lie
  // past the limit and two would be deleted.
  exact.pop_back();  // no "Z"
  std::string older = at(now - 30 * kDay - 1);
  older.pop_back();
  putRecord("exact", plaintextRecord(exact));
  putRecord("older", plaintextRecord(older));
  const int64_t deleted = prune();
  // The zone applies to the whole process, so it is put back before the results are checked and
  // before other tests run.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(record("exact"));
  EXPECT_FALSE(record("older"));
}

// --- Group messages

namespace {

class GroupTest : public DistributionTest {
 protected:
  void SetUp() override {
    DistributionTest::SetUp();
    if (HasFatalFailure()) return;
    // Both are members, so distributions of the peer pass the membership check unless a test
    // changes the list.
    groups[kGroup] = {kMe, kPeer};
    // Creates the peer's first sender key in the peer's own store. This device knows nothing of it
    // until receivePeerKey() or a packet built by the test delivers it.
    peerKeys.generateSenderKey(kGroup, pair.peerIdentity);
  }

  // The peer's newest sender key of the group, wrapped for this device over the pairwise session.
  OrderedJson peerDistribution() {
    // Wrapping the key uses the pairwise session and so moves the peer's ratchet on, just as a
    // direct message would.
    return addressed(peerKeys.distributeToMember(kGroup, pair.peerIdentity, *pair.peer).toJson());
  }
  // Hands the peer's newest sender key to this device as the distribution inbox would.
  void receivePeerKey(const std::string& id = "d1") {
    const Message packet = distributionPacket(peerDistribution(), id);
    queue(packet);
    runTask(cache->processDistribution(packet, kChat));
  }
  // A group message as the sending device posts it: sealed under `sender`'s newest key in
  // `keys`, signed by the peer's device p1 unless another device is named.
  Message groupMessage(const std::string& text, std::string id = "g1",
                       std::optional<SenderKeyStore*> keys = std::nullopt,
                       std::optional<Bytes> sender = std::nullopt, std::string senderId = kPeer,
                       std::string senderDevice = "p1") {
    // Default arguments cannot refer to members of the fixture, so an empty optional stands for
    // the peer's store, and likewise for the peer's identity.
    SenderKeyStore& store = keys ? **keys : peerKeys;
    // The identity sealed into the message and the sender id on the packet are separate
    // parameters. The test of a posed sender sets them to different people.
    const Bytes sealed =
        store.encryptGroupMessage(kGroup, sender ? *sender : pair.peerIdentity, asBytes(text));
    return signedPacket(base64Encode(sealed), std::move(id), std::move(senderId),
                        std::move(senderDevice), "group_message", std::nullopt, kGroup);
  }
  CachedMessage lookupGroup(const Message& m) { return lookup(m, true, kGroup); }

  SenderKeyStore peerKeys{*sodium, clock};
};

}  // namespace

TEST_F(GroupTest, AMessageWhoseKeyHadNotArrivedIsDecryptedOnceTheDistributionWasApplied) {
  const Message m = groupMessage("hallo gruppe");
  // A missing key has its own status and no record is stored, so a later lookup can try again.
  EXPECT_EQ(lookupGroup(m).status, MessageDecryptStatus::keyNotYetReceived);
  EXPECT_EQ(logLines("[MessageCache] Sender-Key für g1 noch nicht eingetroffen – wird beim "
                     "nächsten Laden erneut versucht",
                     LogLevel::debug),
            1);
  EXPECT_FALSE(record("g1", kGroup));

  // Made after g1 was sealed, yet it still opens it: a distribution covers messages of its
  // generation that were sent before it.
  const Message packet = distributionPacket(peerDistribution());
  queue(packet);
  runTask(cache->processDistribution(packet, kChat));
  EXPECT_EQ(record("d1"), R"({"v":1,"type":"skd"})");
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(askedGroups, std::vector<std::string>{kGroup});
  // The received key is also on disk, so it does not depend on the service staying in memory.
  EXPECT_TRUE(runTask(storage->loadSenderKeys(kGroup)));

  EXPECT_EQ(lookupGroup(m), (CachedMessage{"hallo gruppe", kPeer, *parseIso8601(createdAt), false,
                                           MessageDecryptStatus::ok}));
  EXPECT_NE(record("g1", kGroup)->find("\"hallo gruppe\""), std::string::npos);
  // A second delivery of the same packet is not applied again.
  queue(packet);
  runTask(cache->processDistribution(packet, kChat));
  EXPECT_EQ(queued(), 0u);
  // Still one question to the member lookup. The marker stopped the second delivery, and its
  // packet left the queue all the same.
  EXPECT_EQ(askedGroups.size(), 1u);
}

TEST_F(GroupTest, EveryOutcomeHasItsStatusAndItsLogLine) {
  // Generation 0 is superseded by 1 before this device receives anything.
  const Message ofGeneration0 = groupMessage("zu alt", "old");
  peerKeys.generateSenderKey(kGroup, pair.peerIdentity);
  // Used twice: the first case meets it before its key has arrived, the last one after the second
  // case has received that key. The order of the cases therefore matters.
  const Message ofGeneration1 = groupMessage("aktuell", "current");
  const Message beforeReceipt = ofGeneration1;
  // A second device of the own account with a trusted session, so that its packet passes the
  // signature check and fails only for want of an envelope.
  connect(kMe, "o2");
  const EnvelopeSet noEnvelope(
      "o2", {MessageEnvelope{"elsewhere", Bytes(64, 1), std::nullopt, std::nullopt, std::nullopt}});
  const Message ownElsewhere =
      signedPacket(base64Encode(WireMessage{2, noEnvelope.toBytes()}.toBytes()), "own", kMe, "o2");
  const EnvelopeSet othersOnly(
      "p1", {MessageEnvelope{"elsewhere", Bytes(64, 1), std::nullopt, std::nullopt, std::nullopt}});
  const Message peerElsewhere =
      signedPacket(base64Encode(WireMessage{2, othersOnly.toBytes()}.toBytes()), "earlier");
  Message forged = direct("x", "forged");
  forged.prev_message_hash = "changed";
  // Opens as far as the ratchet is concerned and fails only when read as text. It checks that a
  // failure after a successful decryption still rolls the session back.
  const Message notText = direct(Bytes{0x61, 0xff, 0xfe}, "bytes");

  struct Case {
    const char* name;
    std::function<void()> before;
    Message message;
    bool isGroup;
    MessageDecryptStatus status;
    std::string log;  // the one [MessageCache] line, empty for none
    LogLevel level;
    bool predates;  // sent before this device joined its account
  } cases[] = {
      {"sender key not yet received", [] {}, beforeReceipt, true,
       MessageDecryptStatus::keyNotYetReceived,
       "[MessageCache] Sender-Key für current noch nicht eingetroffen – wird beim nächsten Laden "
       "erneut versucht",
       LogLevel::debug, false},
      {"generation no longer held", [&] { receivePeerKey(); }, ofGeneration0, true,
       MessageDecryptStatus::historyUnavailable, "", LogLevel::debug, false},
      {"own message without envelope", [] {}, ownElsewhere, false,
       MessageDecryptStatus::ownMessageUnavailable,
       "[MessageCache] eigene Nachricht own nicht im Cache – nicht wiederherstellbar (Forward "
       "Secrecy)",
       LogLevel::debug, false},
      {"a peer's message sealed only for other devices", [] {}, peerElsewhere, false,
       MessageDecryptStatus::failed,
       "[MessageCache] Nachricht earlier stammt aus der Zeit vor diesem Gerät – hier nicht lesbar",
       LogLevel::debug, true},
      {"signature invalid", [] {}, forged, false, MessageDecryptStatus::failed,
       "[MessageCache] Entschlüsselung von forged fehlgeschlagen: Bad state: Message signature "
       "or device trust invalid",
       LogLevel::error, false},
      {"plaintext not UTF-8", [] {}, notText, false, MessageDecryptStatus::failed,
       "[MessageCache] Entschlüsselung von bytes fehlgeschlagen: FormatException: Decrypted "
       "message is not valid UTF-8",
       LogLevel::error, false},
      {"decrypted", [] {}, ofGeneration1, true, MessageDecryptStatus::ok, "", LogLevel::debug,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the log is cleared and before the session is noted, because receiving a key
    // advances the session and writes lines that do not belong to the case.
    c.before();
    LogService::instance().clear();
    const std::string sessionBefore = sessionState();
    const std::string chatId = c.isGroup ? kGroup : kChat;
    const CachedMessage got = lookup(c.message, c.isGroup, chatId);
    const bool ok = c.status == MessageDecryptStatus::ok;
    CachedMessage expected{ok ? "aktuell" : "", c.message.sender_id, *parseIso8601(createdAt),
                           c.message.sender_id == kMe, c.status};
    expected.predatesDevice = c.predates;
    EXPECT_EQ(got, expected);
    // Counts each line of the cache, so an outcome meant to be silent must not log anything, and
    // the others log exactly once.
    EXPECT_EQ(logLines("[MessageCache]"), c.log.empty() ? 0 : 1);
    if (!c.log.empty()) EXPECT_EQ(logLines(c.log, c.level), 1);
    // Failures are not cached, and their transaction left the session as it was.
    EXPECT_EQ(record(c.message.id, chatId).has_value(), ok);
    if (!ok) {
      EXPECT_EQ(sessionState(), sessionBefore);
      EXPECT_EQ(storedSession(), sessionBefore);
    }
  }
}

TEST_F(GroupTest, AGroupMessageWhoseEmbeddedSenderIsNotThePacketsSignerIsRefused) {
  // Carol is a member too; this device holds her sender key.
  auto carolSigner = std::make_shared<Signer>();
  carolSigner->generateKeyPair();
  const Bytes carol = sodium->generateEd25519KeyPair().publicKey;
  groups[kGroup].push_back("carol");
  runTask(storage->saveTrustedIdentity("carol", "c1", base64Encode(carol),
                                       carolSigner->publicKeyBase64(), true));
  // Places Carol's key straight into this device's store, in place of a distribution from her.
  service->senderKeyStore().generateSenderKey(kGroup, carol);
  SenderKeyStore& held = service->senderKeyStore();

  // The peer's device posts a message sealed under Carol's key, as if she had written it.
  const Message posed = groupMessage("von carol?", "g1", &held, carol);
  // Proves that the message can be opened with the key held here. The refusal below is thus due to
  // the comparison of senders and not to a missing key.
  ASSERT_EQ(toString(held.decryptGroupMessage(kGroup, base64Decode(posed.ciphertext))),
            "von carol?");
  EXPECT_EQ(lookupGroup(posed).status, MessageDecryptStatus::failed);
  EXPECT_EQ(logLines("[MessageCache] Entschlüsselung von g1 fehlgeschlagen: Bad state: Group "
                     "sender identity mismatch",
                     LogLevel::error),
            1);
  EXPECT_FALSE(record("g1", kGroup));

  // The same sealed message signed by Carol's own device is hers.
  std::swap(peerSigner, carolSigner);
  const Message fromCarol =
      signedPacket(posed.ciphertext, "g2", "carol", "c1", "group_message", std::nullopt, kGroup);
  std::swap(peerSigner, carolSigner);
  const CachedMessage got = lookupGroup(fromCarol);
  EXPECT_EQ(got.status, MessageDecryptStatus::ok);
  EXPECT_EQ(got.text, "von carol?");
  EXPECT_EQ(got.senderId, "carol");
}

TEST_F(GroupTest, ADistributionTheEncryptionServiceRefusesStaysQueuedAndUnmarked) {
  OrderedJson damaged = peerDistribution();
  // Replaces the wrapped key by filler before the packet is signed. Signature, address and
  // membership all hold, so the refusal comes from unwrapping the key.
  damaged["encryptedKey"] = base64Encode(Bytes(120, 9));
  const Message packet = distributionPacket(damaged);
  queue(packet);
  const std::string sessionBefore = sessionState();
  EXPECT_THROW(runTask(cache->processDistribution(packet, kChat)), std::exception);
  EXPECT_EQ(queued(), 1u);
  EXPECT_FALSE(record("d1"));
  EXPECT_EQ(storedSession(), sessionBefore);
  // No part of the refused distribution took hold: the store has no key for the peer. With the
  // packet queued and unmarked, it can be processed again later.
  EXPECT_FALSE(service->senderKeyStore().getOwnSenderKey(kGroup, pair.peerIdentity));
}
