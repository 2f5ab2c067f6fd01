// The pairwise session store over the real box on disk: load and persist, pending responder
// sessions and their delivery window, commit, archives with their age window and trust checks,
// late messages through an archive, the user's reset and the post-quantum status.
#include "e2ee/e2ee_test_support.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// The same seven days in two units: archive entries are stamped in milliseconds, one-time pre-key
// records in seconds. The test cases add these to clock values, so each constant has to go with
// the matching clock call, nowMillis or nowSeconds.
constexpr int64_t kWeekMs = 604'800'000;
constexpr int64_t kWeek = 604800;

// Adds to the shared fixture an initialised service and two helpers that write trust records and
// archives straight to storage, so a test can pick states and timestamps that the service itself
// would not produce on demand.
class SessionStoreTest : public E2eeTest {
 protected:
  void SetUp() override {
    E2eeTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // next line would go on to use a service pointer that was never filled.
    if (HasFatalFailure()) return;
    runTask(service->init());
  }

  // Both keys come from the pair itself, so by default the record matches the session and passes
  // the trust checks. Passing verified = false or a changedAt value turns it into an unverified
  // device or one with a pending key change.
  void trust(const std::string& device, const SessionPair& pair, bool verified = true,
             std::optional<int64_t> changedAt = std::nullopt) {
    runTask(storage->saveTrustedIdentity("peer", device, base64Encode(pair.peerIdentity),
                                         pair.mine->state()->remotePqPublicKey, verified,
                                         changedAt));
  }
  // Writes the entries in the order given, which is the order they are tried in, so callers list
  // the newest first. Going around archiveSession lets a test choose archivedAt freely.
  void storeArchive(const std::string& device, std::vector<std::pair<int64_t, OrderedJson>> items) {
    std::vector<OrderedJson> entries;
    for (auto& [at, state] : items) {
      entries.push_back(OrderedJson{{"archivedAt", at}, {"state", state}});
    }
    runTask(storage->saveSessionArchive("peer", device, entries));
  }
};

}  // namespace

// --- Load and persist

TEST_F(SessionStoreTest, LoadSessionRestoresAStoredSessionAndLeavesTheMapWithoutOne) {
  // This session is in memory but not on disk. The load therefore finds nothing and returns null,
  // and it must leave the live map entry alone.
  auto kept = makeSession().mine;
  service->putSession("peer", "d1", kept);
  EXPECT_EQ(runTask(service->loadSession("peer", "d1")), nullptr);
  EXPECT_EQ(service->session("peer", "d1"), kept);

  // A second handshake gives a state different from the one in the map, so the checks below show
  // that the load replaced the live entry with the stored one.
  auto stored = makeSession();
  runTask(storage->saveSession("peer", "d1", stored.mine->exportState()));
  auto loaded = runTask(service->loadSession("peer", "d1"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(service->session("peer", "d1"), loaded);
  EXPECT_EQ(compactJson(loaded->exportState()), compactJson(stored.mine->exportState()));
  // It is the live session with the peer.
  EXPECT_EQ(stored.peer->decryptBytes(loaded->encryptBytes(asBytes("hi"))), toBytes("hi"));
}

// The window runs for one week past expires_at and its end is exclusive. With expires_at = now -
// kWeek + 1 one second is left and the session is stored; with now - kWeek the end equals now and
// it is refused. A missing record counts as expired too.
TEST_F(SessionStoreTest, PersistChecksThePendingPreKeysDeliveryWindow) {
  const int64_t now = clock->nowSeconds();
  struct Case {
    const char* name;
    std::optional<OrderedJson> record;
    bool passes;
  } cases[] = {
      {"within the window", OrderedJson{{"id", 5}, {"issued_at", now - kWeek}, {"expires_at", now}},
       true},
      {"one second before its end",
       OrderedJson{{"id", 5}, {"issued_at", now - 2 * kWeek + 1}, {"expires_at", now - kWeek + 1}},
       true},
      {"window just passed",
       OrderedJson{{"id", 5}, {"issued_at", now - 2 * kWeek}, {"expires_at", now - kWeek}}, false},
      {"record gone", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share device d1 and pre-key 5, so what the previous case stored is cleared or
    // overwritten first. Otherwise a session left on disk could hide a failed save.
    runTask(storage->deleteSession("peer", "d1"));
    if (c.record) {
      runTask(storage->saveOneTimePreKey(5, *c.record));
    } else {
      runTask(storage->deleteOneTimePreKey(5));
    }
    auto session = makeSession().mine;
    service->putSession("peer", "d1", session);
    service->setPendingOneTimePreKey("peer", "d1", 5);
    // errorText gives the message of the thrown StateError, or "<no error>" when the task finishes
    // normally, so one call serves both outcomes.
    const std::string failure =
        errorText<StateError>(service->persistSession("peer", "d1", session));
    if (c.passes) {
      EXPECT_EQ(failure, "<no error>");
      EXPECT_EQ(service->session("peer", "d1"), session);
      EXPECT_TRUE(runTask(storage->loadSession("peer", "d1")));
      // Persisting does not use up the pre-key: its record stays until the session is committed.
      EXPECT_TRUE(runTask(storage->loadOneTimePreKey(5)));
    } else {
      EXPECT_EQ(failure, "Unconfirmed pre-key session delivery window expired");
      // Expiry removes all three traces: the live session, the stored session and the pre-key
      // record.
      EXPECT_FALSE(service->session("peer", "d1"));
      EXPECT_FALSE(runTask(storage->loadSession("peer", "d1")));
      EXPECT_FALSE(runTask(storage->loadOneTimePreKey(5)));
    }
  }
}

TEST_F(SessionStoreTest, AnExpiredPendingPreKeyInATransactionRollsTheSessionBackAndPrunes) {
  const int64_t now = clock->nowSeconds();
  // These times put the end of the delivery window exactly at now, the first moment that counts as
  // expired.
  runTask(storage->saveOneTimePreKey(
      5, OrderedJson{{"id", 5}, {"issued_at", now - 2 * kWeek}, {"expires_at", now - kWeek}}));
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives the whole transaction.
  auto body = [&]() -> Task<void> {
    auto session = makeSession().mine;
    service->putSession("peer", "d1", session);
    service->setPendingOneTimePreKey("peer", "d1", 5);
    co_await service->commitInboundSession("peer", "d1", session);
  };
  EXPECT_EQ(errorText<StateError>(service->cryptoTransaction(body)),
            "Unconfirmed pre-key session delivery window expired");
  // The session and its pending mark were both set inside the transaction, so the rollback has to
  // take both out of memory again.
  EXPECT_TRUE(service->sessions().empty());
  EXPECT_TRUE(service->pendingOneTimePreKeys().empty());
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(5)));  // pruned again after the rollback
}

TEST_F(SessionStoreTest, CommitStoresTheSessionAndConsumesThePendingPreKey) {
  const int64_t now = clock->nowSeconds();
  runTask(storage->saveOneTimePreKey(
      5, OrderedJson{{"id", 5}, {"issued_at", now}, {"expires_at", now + kWeek}}));
  // Created outside the transaction body so that the stored state can be compared with it
  // afterwards.
  auto session = makeSession().mine;
  auto body = [&]() -> Task<void> {
    service->putSession("peer", "d1", session);
    service->setPendingOneTimePreKey("peer", "d1", 5);
    co_await service->commitInboundSession("peer", "d1", session);
  };
  runTask(service->cryptoTransaction(body));
  EXPECT_EQ(compactJson(*runTask(storage->loadSession("peer", "d1"))),
            compactJson(session->exportState()));
  EXPECT_FALSE(service->pendingOneTimePreKey("peer", "d1"));
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(5)));
  // The usage count must agree in memory and on disk, or a restart would resume from a different
  // number.
  EXPECT_EQ(service->otpkUsageCount(), 1);
  EXPECT_EQ(runTask(storage->loadOtpkUsageCount()), 1);

  // A session that consumed nothing is only stored.
  runTask(service->commitInboundSession("peer", "d1", session));
  // The first commit cleared the pending mark, so the second finds no pre-key to consume and the
  // count stays at 1.
  EXPECT_EQ(service->otpkUsageCount(), 1);
}

// --- Archives

TEST_F(SessionStoreTest, ArchivingAThirdSessionKeepsTheNewestTwo) {
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i) {
    auto s = makeSession().mine;
    states.push_back(compactJson(s->exportState()));
    runTask(service->archiveSession("peer", "d1", s));
    // Gives the three archives distinct times T, T+1 s and T+2 s. The clock ends at T+3 s, which
    // is why the newest entry is expected at now minus 1000 ms.
    clock->advanceSeconds(1);
  }
  const auto entries = runTask(storage->loadSessionArchive("peer", "d1"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(compactJson(entries[0]["state"]), states[2]);
  EXPECT_EQ(compactJson(entries[1]["state"]), states[1]);
  EXPECT_EQ(entries[0]["archivedAt"], clock->nowMillis() - 1000);
}

// An entry is tried while its age lies between 0 and 604,800,000 ms, both ends included. One
// millisecond more, or a date one millisecond ahead of the clock, rules it out.
TEST_F(SessionStoreTest, ArchivedSessionsAreTriedWithinSevenDaysOnly) {
  const int64_t now = clock->nowMillis();
  struct Case {
    const char* name;
    int64_t archivedAt;
    bool tried;
  } cases[] = {
      {"exactly seven days old", now - kWeekMs, true},
      {"one ms older", now - kWeekMs - 1, false},
      {"archived just now", now, true},
      {"dated in the future", now + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = makeSession();
    trust("d1", pair);
    storeArchive("d1", {{c.archivedAt, pair.mine->exportState()}});
    int attempts = 0;
    // The callback always succeeds, so the age check alone decides whether it runs and whether a
    // result comes back.
    auto result = runTask(service->receiveArchived("peer", "d1", [&](AppRatchet&) {
      ++attempts;
      return 1;
    }));
    EXPECT_EQ(attempts, c.tried ? 1 : 0);
    EXPECT_EQ(result.has_value(), c.tried);
  }
}

// Each case breaks a single condition while the archive entry is fresh, so a refusal can be put
// down to that condition.
TEST_F(SessionStoreTest, ArchivedSessionsNeedATrustedDeviceWithTheSameKeys) {
  struct Case {
    const char* name;
    bool record;
    bool verified;
    bool changed;
    bool otherIdentity;
    // The ML-DSA key written to the trust record. makeSession puts "peer-pq-key" in the session,
    // so the last case alone mismatches here.
    const char* pq;
  } cases[] = {
      {"no trust record", false, true, false, false, "peer-pq-key"},
      {"unverified", true, false, false, false, "peer-pq-key"},
      {"key change pending", true, true, true, false, "peer-pq-key"},
      {"other identity key", true, true, false, true, "peer-pq-key"},
      {"other ML-DSA key", true, true, false, false, "another-pq-key"},
  };
  int device = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate device per case keeps a trust record saved for one from vouching for another.
    const std::string id = "dev" + std::to_string(device++);
    auto pair = makeSession();
    if (c.record) {
      const Bytes identity = c.otherIdentity ? sodium->randomBytes(32) : pair.peerIdentity;
      runTask(storage->saveTrustedIdentity(
          "peer", id, base64Encode(identity), std::string(c.pq), c.verified,
          c.changed ? std::optional<int64_t>(clock->nowMicros()) : std::nullopt));
    }
    runTask(storage->saveSessionArchive(
        "peer", id,
        {OrderedJson{{"archivedAt", clock->nowMillis()}, {"state", pair.mine->exportState()}}}));
    int attempts = 0;
    auto result = runTask(service->receiveArchived("peer", id, [&](AppRatchet&) {
      ++attempts;
      return 1;
    }));
    EXPECT_FALSE(result);
    // Zero attempts shows that trust is checked before the session is handed to the callback, not
    // after a message has opened.
    EXPECT_EQ(attempts, 0);
  }
}

TEST_F(SessionStoreTest, ALateMessageOpensThroughTheArchiveAndAdvancesOnlyTheArchive) {
  auto old = makeSession();
  // The peer answers only once it has heard from this side.
  (void)old.peer->decryptBytes(old.mine->encryptBytes(asBytes("first")));
  auto older = makeSession();  // another session of the same peer device, archived before
  older.peerIdentity = old.peerIdentity;
  // This pair comes from its own handshake with another identity key. Unless it is aligned with
  // the trust record, the entry would be refused before the callback and the expected two attempts
  // would not happen.
  older.mine->state()->remoteIdentityPublicKey = old.peerIdentity;
  trust("d1", old);
  storeArchive("d1", {{clock->nowMillis() - 1000, older.mine->exportState()},
                      {clock->nowMillis() - 2000, old.mine->exportState()}});
  // Taken after the first message was encrypted, so it equals the state just stored in the
  // archive.
  const std::string archivedBefore = compactJson(old.mine->exportState());
  auto live = makeSession().mine;
  service->putSession("peer", "d1", live);
  const std::string liveBefore = compactJson(live->exportState());

  const Bytes late = old.peer->encryptBytes(asBytes("late message"));
  int attempts = 0;
  auto opened = runTask(service->receiveArchived("peer", "d1", [&](AppRatchet& s) {
    ++attempts;
    return s.decryptBytes(late);  // the newer entry cannot open it and throws
  }));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, toBytes("late message"));
  // The newer entry throws and the search moves on to the older one, which opens the message.
  EXPECT_EQ(attempts, 2);
  const auto entries = runTask(storage->loadSessionArchive("peer", "d1"));
  ASSERT_EQ(entries.size(), 2u);
  // A failed try must not be written back: the entry that threw keeps its exact state, and the
  // order of the archive is unchanged.
  EXPECT_EQ(compactJson(entries[0]["state"]), compactJson(older.mine->exportState()));
  EXPECT_NE(compactJson(entries[1]["state"]), archivedBefore);
  // The stored state has moved on: the same message does not open twice.
  AppRatchet advanced(*sodium, clock);
  advanced.restore(entries[1]["state"]);
  EXPECT_ANY_THROW(advanced.decryptBytes(late));
  EXPECT_EQ(compactJson(service->session("peer", "d1")->exportState()), liveBefore);
}

TEST_F(SessionStoreTest, AMalformedArchiveEntryFailsTheWholeTry) {
  auto pair = makeSession();
  trust("d1", pair);
  runTask(storage->saveSessionArchive(
      "peer", "d1",
      {OrderedJson{{"archivedAt", "yesterday"}, {"state", pair.mine->exportState()}}}));
  // This callback cannot fail, so an error below must come from reading the entry. That differs
  // from a callback that throws, which merely passes the search on to the next entry.
  auto attempt = [](AppRatchet&) { return 1; };
  EXPECT_NE(errorText<std::exception>(service->receiveArchived("peer", "d1", attempt)),
            "<no error>");
  // Here the time is valid but the state lacks what a session needs, so the restore is what fails.
  runTask(storage->saveSessionArchive(
      "peer", "d1",
      {OrderedJson{{"archivedAt", clock->nowMillis()}, {"state", OrderedJson{{"profile", 1}}}}}));
  EXPECT_NE(errorText<std::exception>(service->receiveArchived("peer", "d1", attempt)),
            "<no error>");
}

// --- Reset and status

TEST_F(SessionStoreTest, ResetArchivesCommittedSessionsAndDropsAllOfThePeer) {
  auto committed = makeSession().mine;
  auto pending = makeSession().mine;
  auto other = makeSession().mine;
  service->putSession("peer", "d1", committed);
  service->putSession("peer", "d2", pending);
  // The pending mark makes d2 an unconfirmed session, which the reset drops without archiving.
  service->setPendingOneTimePreKey("peer", "d2", 9);
  service->putSession("friend", "d1", other);
  runTask(storage->saveSession("peer", "d1", committed->exportState()));
  // Device d3 exists on disk but not in the map, so the reset has to go through the stored
  // sessions as well as the live ones.
  runTask(storage->saveSession("peer", "d3", committed->exportState()));
  runTask(storage->saveSession("friend", "d1", other->exportState()));

  runTask(service->resetDirectSession("peer"));

  EXPECT_FALSE(service->session("peer", "d1"));
  EXPECT_FALSE(service->session("peer", "d2"));
  EXPECT_TRUE(service->pendingOneTimePreKeys().empty());
  EXPECT_EQ(service->session("friend", "d1"), other);
  EXPECT_TRUE(runTask(storage->listSessionDeviceIds("peer")).empty());
  EXPECT_EQ(runTask(storage->listSessionDeviceIds("friend")), std::vector<std::string>{"d1"});
  const auto archived = runTask(storage->loadSessionArchive("peer", "d1"));
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(compactJson(archived[0]["state"]), compactJson(committed->exportState()));
  EXPECT_TRUE(runTask(storage->loadSessionArchive("peer", "d2")).empty());
  // The log was cleared in SetUp, so exactly one warning beginning with this text must come from
  // the reset.
  EXPECT_EQ(
      logLines("[E2EE] Sessions mit peer manuell zurückgesetzt (Nutzer-Aktion)", LogLevel::warning),
      1);
}

TEST_F(SessionStoreTest, PostQuantumStatusCountsThePeersAndTheOwnOtherDevices) {
  // With no session to the peer there is no answer at all, which is distinct from false.
  EXPECT_EQ(service->isPostQuantumWith("peer"), std::nullopt);
  auto peerSession = makeSession();
  service->putSession("peer", "d1", peerSession.mine);
  EXPECT_EQ(service->isPostQuantumWith("peer"), true);

  // An own other device on a classical-only session spoils it.
  auto classical = std::make_shared<AppRatchet>(*sodium, clock);
  // Restoring from the inner state's JSON instead of exportState leaves out the hybrid part, which
  // the assertion below confirms.
  classical->restore(makeSession().mine->state()->toJson());
  ASSERT_FALSE(classical->hasHybridRatchet());
  // The fixture signs in as u1, so this entry stands for another device of the own account.
  service->putSession("u1", "laptop", classical);
  EXPECT_EQ(service->isPostQuantumWith("peer"), false);
  // Sessions of third parties do not count, and alone they give no answer.
  service->removeSession("u1", "laptop");
  service->putSession("friend", "x", classical);
  EXPECT_EQ(service->isPostQuantumWith("peer"), true);
  EXPECT_EQ(service->isPostQuantumWith("nobody"), std::nullopt);
  // A peer session without the peer's ML-DSA key.
  auto noPq = makeSession();
  noPq.mine->state()->remotePqPublicKey.reset();
  service->putSession("peer", "d2", noPq.mine);
  // Device d1 still qualifies, but one peer session without the key is enough to turn the answer
  // to false.
  EXPECT_EQ(service->isPostQuantumWith("peer"), false);
}
