// The encryption service's start-up over the real box on disk: its steps, a second call for
// the same user (in turn or at once), a call for another user, damaged sender-key entries, and
// the clean slate after an own identity change.
#include "e2ee/e2ee_test_support.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Drives the encryption service's init() against a real on-disk store and checks three places
// after each run: the service's memory, the stored records and the log. The tests seed records
// through storage, run init() and then compare. Those that need a second full run call clearAll()
// in between, which empties memory but leaves the stored records, so the next init() loads them
// instead of being skipped. For a logout in mid-run, the helper hooks the disk box's reads and
// starts clearAll() from inside init()'s own read of a chosen key.
class InitTest : public E2eeTest {
 protected:
  // Runs init with a logout (clearAll) started at the first read of `key`; init must end with
  // the cancel error, and the logout is driven to its end.
  void initWithLogoutOnFirstRead(const std::string& key) {
    // Makes the hook fire once. It is set before clearAll() is called, so a read of the same key
    // during the logout returns early instead of starting another logout.
    bool wiped = false;
    // Declared outside the hook so that the logout task outlives the callback and can still be
    // driven to its end after init() has failed.
    std::optional<Task<void>> cleared;
    diskBox->onRead = [&](const std::string& read) {
      if (wiped || read != key) return;
      wiped = true;
      cleared.emplace(service->clearAll());
    };
    auto started = service->init();
    EXPECT_EQ(errorText<StateError>(started), E2eeService::kCancelledText);
    // The hook captures locals by reference, so it must be gone before this helper returns; a
    // later read would otherwise touch dead variables.
    diskBox->onRead = nullptr;
    // Without a read of the key, the optional is empty and the dereference below would be
    // undefined. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(wiped);
    runTask(*cleared);
  }
};

// Has no user id at its end: alone it counts completed runs for whichever user, and with "u1"
// appended it counts those of one user.
constexpr const char* kCompleted = "E2eeService.init() completed for userId=";

}  // namespace

TEST_F(InitTest, RunsItsStepsAndLoadsWhatIsStored) {
  const int64_t nowMs = clock->nowMillis();
  const int64_t nowS = clock->nowSeconds();
  runTask(storage->writeKey(storage->legacyKemPreKeyKey(), "{}"));
  runTask(storage->saveOtpkUsageCount(4));
  // Pre-key times are in seconds. Key 1 expires at 5, long before the clock's now, and must be
  // deleted; key 2 expires 604800 seconds (seven days) ahead and must stay.
  runTask(
      storage->saveOneTimePreKey(1, OrderedJson{{"id", 1}, {"issued_at", 0}, {"expires_at", 5}}));
  runTask(storage->saveOneTimePreKey(
      2, OrderedJson{{"id", 2}, {"issued_at", nowS}, {"expires_at", nowS + 604800}}));
  // Archive times are in milliseconds, unlike the pre-key times. 604'800'001 ms is seven days plus
  // one millisecond, so the entry is just past that age and is expected to be gone after init().
  runTask(storage->saveSessionArchive(
      "peer", "d1",
      {OrderedJson{{"archivedAt", nowMs - 604'800'001}, {"state", OrderedJson::object()}}}));

  runTask(service->init());

  EXPECT_TRUE(service->isInitialized());
  EXPECT_EQ(service->initializedUserId(), "u1");
  ASSERT_TRUE(service->identity());
  // The key pair in memory must be the one on disk, or the next start would come up with a
  // different identity.
  EXPECT_EQ(runTask(storage->loadIdentityKeyPair()), service->identity()->toJson());
  EXPECT_FALSE(storedValue(storage->legacyKemPreKeyKey()));
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(1)));
  EXPECT_TRUE(runTask(storage->loadOneTimePreKey(2)));
  EXPECT_TRUE(runTask(storage->loadSessionArchive("peer", "d1")).empty());
  EXPECT_EQ(service->otpkUsageCount(), 4);
  EXPECT_EQ(logLines("E2eeService.init(): _otpkUsageCount aus Storage geladen: 4"), 1);
  EXPECT_EQ(logLines(std::string(kCompleted) + "u1"), 1);
  // This device's own trust record: verified, with both public keys.
  const std::string deviceId = runTask(service->deviceIdentity().deviceId());
  const auto trust = runTask(storage->loadTrustedIdentity("u1", deviceId));
  ASSERT_TRUE(trust);
  EXPECT_EQ(compactJson(*trust),
            compactJson(OrderedJson{{"identityKey", base64Encode(service->identity()->publicKey)},
                                    {"verified", true},
                                    {"pqPublicKey", *signer->publicKeyBase64()}}));
}

TEST_F(InitTest, RestoresStoredSessions) {
  runTask(service->init());
  auto a = makeSession();
  // The same exported state is stored under three names, so the distinct keys found after the
  // restore can only come from where each record was stored.
  runTask(storage->saveSession("peer", "d1", a.mine->exportState()));
  runTask(storage->saveSession("peer", "d2", a.mine->exportState()));
  runTask(storage->saveSession("other", "x", a.mine->exportState()));
  runTask(service->clearAll());
  EXPECT_TRUE(service->sessions().empty());
  runTask(service->init());
  std::vector<PeerKey> keys;
  for (const auto& [key, session] : service->sessions().entries()) keys.push_back(key);
  // The comparison depends on order: entries come sorted by user and then device, so "other" is
  // first although it was saved last.
  EXPECT_EQ(keys, (std::vector<PeerKey>{{"other", "x"}, {"peer", "d1"}, {"peer", "d2"}}));
  EXPECT_EQ(compactJson(service->session("peer", "d1")->exportState()),
            compactJson(a.mine->exportState()));
}

TEST_F(InitTest, ASecondInitForTheSameUserIsSkipped) {
  runTask(service->init());
  // A copy, so the check below compares with the value from before the second call.
  const IdentityKeyPair first = *service->identity();
  runTask(service->init());
  EXPECT_EQ(*service->identity(), first);
  EXPECT_EQ(logLines("E2eeService.init() already initialized for user=u1 – skipping"), 1);
  EXPECT_EQ(logLines(kCompleted), 1);
}

TEST_F(InitTest, TwoInitsAtOnceAreJoinedIntoOneRun) {
  // Both would find no identity and each store a key of its own.
  auto first = service->init();
  auto second = service->init();
  runTask(first);
  runTask(second);
  EXPECT_EQ(logLines(kCompleted), 1);
  // The skip message belongs to a call made after a finished run. Its absence shows that the
  // second caller joined the first run.
  EXPECT_EQ(logLines("E2eeService.init() already initialized"), 0);
  ASSERT_TRUE(service->identity());
  EXPECT_EQ(runTask(storage->loadIdentityKeyPair()), service->identity()->toJson());
}

TEST_F(InitTest, JoinedCallersGetTheFailureOfTheOneRun) {
  runTask(storage->writeKey(storage->identityKeyPairKey(), "not a record"));
  auto first = service->init();
  auto second = service->init();
  const std::string failure = errorText<FormatError>(first);
  // Rules out success first: two tasks without an error would both give "<no error>" and pass the
  // equality check below.
  EXPECT_NE(failure, "<no error>");
  EXPECT_EQ(errorText<FormatError>(second), failure);
  // The two flags are separate: a failed init() leaves the service uninitialized but still active.
  EXPECT_FALSE(service->isInitialized());
  EXPECT_TRUE(service->isActive());
  // The damaged record stays; nothing replaced it.
  EXPECT_EQ(storedValue(storage->identityKeyPairKey()), "not a record");
}

TEST_F(InitTest, InitForAnotherUserFirstWipesTheMemory) {
  runTask(service->init());
  const IdentityKeyPair firstIdentity = *service->identity();
  // One entry in each in-memory store, so that the emptiness checks after the user change cannot
  // pass trivially.
  service->putSession("peer", "d1", makeSession().mine);
  service->setPendingOneTimePreKey("peer", "d1", 3);
  service->senderKeyStore().generateSenderKey("g1", sodium->randomBytes(32));

  // Service and storage each hold a user id of their own, so both are switched before init() runs.
  service->currentUserId = "u2";
  storage->setCurrentUserId("u2");
  runTask(service->init());

  EXPECT_EQ(logLines("E2eeService.init() user change detected: u1 → u2 – reinitializing"), 1);
  EXPECT_TRUE(service->sessions().empty());
  EXPECT_TRUE(service->pendingOneTimePreKeys().empty());
  EXPECT_TRUE(service->senderKeyStore().keys().empty());
  ASSERT_TRUE(service->identity());
  EXPECT_FALSE(*service->identity() == firstIdentity);
  EXPECT_EQ(service->initializedUserId(), "u2");
}

TEST_F(InitTest, ADamagedSenderKeyEntryIsDeletedAndTheOtherGroupsLoad) {
  SenderKeyStore keys(*sodium, clock);
  keys.generateSenderKey("good", sodium->randomBytes(32));
  runTask(storage->saveSenderKeys("good", keys.toJson()["good"]));
  // Two kinds of damage: text that does not parse, and valid JSON of the wrong shape, an array
  // where a group's entry is expected. Both must end in the same warning and deletion.
  runTask(storage->writeKey(storage->senderKeysKey("broken"), "{not json"));
  runTask(storage->writeKey(storage->senderKeysKey("wrong"), "[1,2]"));

  runTask(service->init());

  const std::string warning = "[E2EE] Sender Keys für Gruppe ";
  const std::string tail =
      " konnten nicht wiederhergestellt werden (inkompatibles/altes Format?) – verwerfe Eintrag: ";
  EXPECT_EQ(logLines(warning + "broken" + tail, LogLevel::warning), 1);
  EXPECT_EQ(logLines(warning + "wrong" + tail, LogLevel::warning), 1);
  EXPECT_FALSE(storedValue(storage->senderKeysKey("broken")));
  EXPECT_FALSE(storedValue(storage->senderKeysKey("wrong")));
  EXPECT_TRUE(storedValue(storage->senderKeysKey("good")));
  // Comparing the whole store shows both that "good" came back unchanged and that nothing of the
  // damaged groups got in.
  EXPECT_EQ(compactJson(service->senderKeyStore().toJson()), compactJson(keys.toJson()));
}

TEST_F(InitTest, AnIdentityChangeDropsOnlyUnboundSessionsOfAnotherIdentity) {
  runTask(service->init());
  // A foreign identity for two of the sessions. They differ in the binding key alone, so that key
  // decides which one survives.
  const auto other = sodium->generateEd25519KeyPair();
  auto bound = makeSessionPair(other.publicKey, other.secretKey);
  bound.mine->state()->sessionBindingKey = sodium->randomBytes(32);
  auto unbound = makeSessionPair(other.publicKey, other.secretKey);
  unbound.mine->state()->sessionBindingKey.reset();  // made before binding keys existed
  auto current = makeSession();
  runTask(storage->saveSession("peer", "bound", bound.mine->exportState()));
  runTask(storage->saveSession("peer", "old", unbound.mine->exportState()));
  runTask(storage->saveSession("peer", "current", current.mine->exportState()));
  // Forces the next init() to load the sessions from disk. The log and the recorded calls are then
  // emptied, so the counts below cover that second run alone.
  runTask(service->clearAll());
  LogService::instance().clear();
  service->calls.clear();

  runTask(service->init());

  EXPECT_TRUE(service->session("peer", "bound"));
  EXPECT_TRUE(service->session("peer", "current"));
  EXPECT_FALSE(service->session("peer", "old"));
  EXPECT_TRUE(runTask(storage->loadSession("peer", "bound")));
  EXPECT_FALSE(runTask(storage->loadSession("peer", "old")));
  EXPECT_TRUE(runTask(storage->loadSessionArchive("peer", "old")).empty());  // not archived
  EXPECT_EQ(logLines("[E2EE] Identity-Change-Check: Session (peer, bound) hat sessionBindingKey "
                     "(Version 2+) – behalten"),
            1);
  EXPECT_EQ(logLines("[E2EE] Identity-Key-Wechsel erkannt! 1 Session(s) ohne sessionBindingKey "
                     "haben abweichenden localIdentityPublicKey – invalidiere alle (Clean-Slate). "
                     "Betroffen: peer/old",
                     LogLevel::warning),
            1);
  EXPECT_EQ(logLines("[E2EE] Identity-Key-Wechsel: 1 Sessions invalidiert, "
                     "Key-Bundle-Veröffentlichung angefragt",
                     LogLevel::info),
            1);
  // Dropping a session asks for one new publication of the key bundle.
  EXPECT_EQ(service->count("POST", "/key-bundle"), 1);
}

TEST_F(InitTest, AFailedRecoveryPublicationIsOnlyLogged) {
  runTask(service->init());
  const auto other = sodium->generateEd25519KeyPair();
  auto unbound = makeSessionPair(other.publicKey, other.secretKey);
  unbound.mine->state()->sessionBindingKey.reset();
  runTask(storage->saveSession("peer", "old", unbound.mine->exportState()));
  runTask(service->clearAll());
  LogService::instance().clear();
  // Only POST requests fail; the rest get the default answer, so the publication is what goes
  // wrong and init() must still complete.
  service->answer = [](const RestCall& call) -> ApiResult<OrderedJson> {
    if (call.method == "POST") return ApiError{"Bad Request", 400, OrderedJson::object()};
    return ScriptedE2eeService::defaultAnswer(call);
  };
  runTask(service->init());
  EXPECT_TRUE(service->isInitialized());
  EXPECT_EQ(logLines("Identity recovery pre-key publication: Bad Request", LogLevel::warning), 1);
  // The line reporting consistent sessions must not appear, since one session was dropped even
  // though the publication failed.
  EXPECT_EQ(logLines("[E2EE] Identity-Key-Wechsel-Prüfung: Alle Sessions konsistent"), 0);
}

// A logout while init reads the identity: whether the record was stored or is still to be
// made, init stops with the cancel error and no identity comes back into the wiped memory (nor
// is a new one stored for the signed-out account).
TEST_F(InitTest, AWipeDuringTheIdentityLoadLeavesNoIdentityBehind) {
  for (const bool storedBefore : {true, false}) {
    SCOPED_TRACE(storedBefore ? "identity stored" : "no identity yet");
    // A new service for each pass, so the second does not start from the state the first logout
    // left. The disk is shared, which is why the second pass has to delete the identity record.
    service = makeService();
    service->currentUserId = "u1";
    if (!storedBefore) runTask(storage->deleteKey(storage->identityKeyPairKey()));
    if (storedBefore) {
      runTask(service->init());
      runTask(service->clearAll());
    }
    // Holds the record in the first pass and nullopt in the second, so one comparison covers both
    // "unchanged" and "nothing was stored".
    const std::optional<std::string> recordBefore = storedValue(storage->identityKeyPairKey());
    initWithLogoutOnFirstRead(storage->identityKeyPairKey());
    EXPECT_FALSE(service->identity());
    EXPECT_FALSE(service->isInitialized());
    EXPECT_EQ(storedValue(storage->identityKeyPairKey()), recordBefore);
  }
}

// A logout while init reads a group's sender keys: the keys read are not loaded into the fresh
// store, and the stored entries stay.
TEST_F(InitTest, AWipeDuringTheSenderKeyLoadLoadsNothingIntoTheFreshStore) {
  // A separate store makes a valid entry, so an empty result after init() cannot be put down to
  // damaged data.
  SenderKeyStore keys(*sodium, clock);
  keys.generateSenderKey("g1", sodium->randomBytes(32));
  runTask(storage->saveSenderKeys("g1", keys.toJson()["g1"]));
  initWithLogoutOnFirstRead(storage->senderKeysKey("g1"));
  EXPECT_TRUE(service->senderKeyStore().keys().empty());
  EXPECT_FALSE(service->identity());
  EXPECT_TRUE(storedValue(storage->senderKeysKey("g1")));
}
