// The crypto-transaction queue over the real box on disk: a failed body leaves sessions,
// pending pre-keys, sender keys, the usage count and storage exactly as before; nested calls
// from any continuation of a body join it; bodies run one after another; clearAll cancels what
// runs or waits, and a later init does not bring a cancelled transaction back.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2ee/e2ee_test_support.h"

using namespace varnel;
using namespace varnel::test;

namespace {

class CryptoTransactionTest : public E2eeTest {
 protected:
  void SetUp() override {
    E2eeTest::SetUp();
    if (HasFatalFailure()) return;
    runTask(service->init());
  }

  // Every session's key and exported state, in map order.
  std::vector<std::pair<PeerKey, std::string>> exports() {
    std::vector<std::pair<PeerKey, std::string>> out;
    for (const auto& [key, session] : service->sessions().entries()) {
      out.emplace_back(key, compactJson(session->exportState()));
    }
    return out;
  }
};

using test::Gate;

}  // namespace

TEST_F(CryptoTransactionTest, AFailedBodyLeavesSessionsAndStorageExactlyAsBefore) {
  auto a = makeSession();
  auto b = makeSession();
  service->putSession("peer", "d1", a.mine);
  service->putSession("peer", "d2", b.mine);
  runTask(storage->saveSession("peer", "d1", a.mine->exportState()));
  service->senderKeyStore().generateSenderKey("g1", sodium->randomBytes(32));
  runTask(storage->saveOtpkUsageCount(3));
  runTask(service->incrementOtpkUsage());  // 1 in memory, 1 stored

  const auto sessionsBefore = exports();
  const std::string senderKeysBefore = compactJson(service->senderKeyStore().toJson());
  const auto storedSessionBefore = storedValue(storage->sessionKey("peer", "d1"));
  const auto storedCountBefore = storedValue(storage->otpkUsageCountKey());
  ASSERT_TRUE(storedSessionBefore);

  auto body = [&]() -> Task<int> {
    // Advances a live session, stores it, adds and drops sessions, marks a pending pre-key,
    // adds a sender key, counts a used pre-key and writes storage; then fails.
    (void)service->session("peer", "d1")->encryptBytes(asBytes("hello"));
    co_await service->persistSession("peer", "d1", service->session("peer", "d1"));
    service->putSession("peer", "d3", makeSession().mine);
    service->removeSession("peer", "d2");
    service->setPendingOneTimePreKey("peer", "d3", 5);
    service->senderKeyStore().generateSenderKey("g2", sodium->randomBytes(32));
    co_await service->incrementOtpkUsage();
    co_await storage->saveGroupMemberFingerprint("g2", "fp");
    co_await async::delay(1);
    throw std::runtime_error("body failed");
  };
  auto tx = service->cryptoTransaction(body);
  EXPECT_EQ(errorText<std::runtime_error>(tx), "body failed");

  EXPECT_EQ(exports(), sessionsBefore);
  EXPECT_TRUE(service->pendingOneTimePreKeys().empty());
  EXPECT_EQ(compactJson(service->senderKeyStore().toJson()), senderKeysBefore);
  EXPECT_EQ(service->otpkUsageCount(), 1);
  EXPECT_EQ(storedValue(storage->sessionKey("peer", "d1")), storedSessionBefore);
  EXPECT_EQ(storedValue(storage->otpkUsageCountKey()), storedCountBefore);
  EXPECT_FALSE(storedValue(storage->groupMembersKey("g2")));
  // The restored sessions are fresh objects, and still work with the peer.
  EXPECT_NE(service->session("peer", "d1"), a.mine);
  const Bytes sealed = service->session("peer", "d1")->encryptBytes(asBytes("after"));
  EXPECT_EQ(a.peer->decryptBytes(sealed), toBytes("after"));
}

TEST_F(CryptoTransactionTest, TheSnapshotIsNotReachedByLaterChangesToTheLiveSession) {
  auto a = makeSession();
  service->putSession("peer", "d1", a.mine);
  const std::string before = compactJson(a.mine->exportState());
  auto body = [&]() -> Task<void> {
    // Several steps, so that any state the copy shared with the live object would move.
    for (int i = 0; i < 3; ++i) (void)a.mine->encryptBytes(asBytes("m"));
    (void)a.peer->decryptBytes(a.mine->encryptBytes(asBytes("x")));
    (void)a.mine->decryptBytes(a.peer->encryptBytes(asBytes("reply")));
    co_await async::delay(0);
    throw std::runtime_error("no");
  };
  auto tx = service->cryptoTransaction(body);
  EXPECT_EQ(errorText<std::runtime_error>(tx), "no");
  EXPECT_EQ(compactJson(service->session("peer", "d1")->exportState()), before);
}

TEST_F(CryptoTransactionTest, ANestedTransactionFromAContinuationJoinsTheOuterOne) {
  std::vector<std::string> order;
  auto inner = [&]() -> Task<int> {
    order.push_back("inner");
    co_await storage->saveGroupMemberFingerprint("g", "inner");
    co_return 7;
  };
  auto outer = [&]() -> Task<int> {
    order.push_back("outer start");
    co_await async::delay(5);  // the nested call comes from a later continuation
    const int v = co_await service->cryptoTransaction(inner);
    EXPECT_TRUE(service->inCryptoTransaction());
    order.push_back("outer end");
    co_return v + 1;
  };
  EXPECT_EQ(runTask(service->cryptoTransaction(outer), 5000), 8);
  EXPECT_EQ(order, (std::vector<std::string>{"outer start", "inner", "outer end"}));
  EXPECT_EQ(storedValue(storage->groupMembersKey("g")), "inner");
  EXPECT_FALSE(service->inCryptoTransaction());
}

TEST_F(CryptoTransactionTest, AnUncaughtNestedFailureRollsBackBoth) {
  auto a = makeSession();
  auto inner = [&]() -> Task<void> {
    service->putSession("peer", "inner", a.mine);
    co_await storage->saveGroupMemberFingerprint("g", "inner");
    throw StateError("inner failed");
  };
  auto outer = [&]() -> Task<void> {
    service->putSession("peer", "outer", a.mine);
    co_await storage->saveGroupMemberFingerprint("g0", "outer");
    co_await async::delay(1);
    co_await service->cryptoTransaction(inner);
  };
  auto tx = service->cryptoTransaction(outer);
  EXPECT_EQ(errorText<StateError>(tx), "inner failed");
  EXPECT_TRUE(service->sessions().empty());
  EXPECT_FALSE(storedValue(storage->groupMembersKey("g")));
  EXPECT_FALSE(storedValue(storage->groupMembersKey("g0")));
}

TEST_F(CryptoTransactionTest, TransactionsStartedBackToBackRunInOrder) {
  std::vector<std::string> events;
  auto first = [&]() -> Task<void> {
    events.push_back("first start");
    co_await async::delay(20);
    events.push_back("first end");
    throw std::runtime_error("first failed");
  };
  auto second = [&]() -> Task<int> {
    events.push_back("second start");
    co_await async::delay(1);
    events.push_back("second end");
    co_return 2;
  };
  auto third = [&]() -> Task<void> {
    events.push_back("third");
    co_return;
  };
  auto t1 = service->cryptoTransaction(first);
  auto t2 = service->cryptoTransaction(second);
  auto t3 = service->cryptoTransaction(third);
  EXPECT_EQ(runTask(t2), 2);
  runTask(t3);
  EXPECT_EQ(errorText<std::runtime_error>(t1), "first failed");
  EXPECT_EQ(events, (std::vector<std::string>{"first start", "first end", "second start",
                                              "second end", "third"}));
}

TEST_F(CryptoTransactionTest, ClearAllDuringABodyLetsItFinishThenCancelsItAndDiscardsItsWrites) {
  Gate gate;
  bool finished = false;
  auto body = [&]() -> Task<void> {
    service->putSession("peer", "d1", makeSession().mine);
    co_await storage->saveGroupMemberFingerprint("g", "written");
    co_await gate.wait();
    finished = true;
  };
  auto tx = service->cryptoTransaction(body);
  drainEvents();
  ASSERT_TRUE(gate.reached);
  auto cleared = service->clearAll();
  drainEvents();
  EXPECT_FALSE(cleared.isReady());  // waits for the running body
  gate.open();
  EXPECT_EQ(errorText<StateError>(tx), E2eeService::kCancelledText);
  runTask(cleared);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(storedValue(storage->groupMembersKey("g")));
  EXPECT_TRUE(service->sessions().empty());
  EXPECT_FALSE(service->identity());
  EXPECT_FALSE(service->isInitialized());
}

TEST_F(CryptoTransactionTest, ATransactionQueuedBeforeClearAllStaysCancelledAfterANewInit) {
  // A service that has not finished an init, so a new init runs (and sets it active again)
  // while clearAll still waits for the queue.
  service = makeService();
  service->currentUserId = "u1";
  Gate gate;
  bool secondRan = false;
  auto first = [&]() -> Task<void> { co_await gate.wait(); };
  auto second = [&]() -> Task<void> {
    secondRan = true;
    co_return;
  };
  auto t1 = service->cryptoTransaction(first);
  auto t2 = service->cryptoTransaction(second);
  drainEvents();
  ASSERT_TRUE(gate.reached);
  auto cleared = service->clearAll();
  auto reinit = service->init();
  EXPECT_TRUE(service->isActive());  // by the queued one's turn
  gate.open();
  EXPECT_EQ(errorText<StateError>(t1), E2eeService::kCancelledText);
  EXPECT_EQ(errorText<StateError>(t2), E2eeService::kCancelledText);
  runTask(cleared);
  // The overlapping init either finished first or met the wipe; a new one completes.
  try {
    runTask(reinit);
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), E2eeService::kCancelledText);
  }
  EXPECT_FALSE(secondRan);
  runTask(service->init());
  EXPECT_TRUE(service->isInitialized());
  auto third = [&]() -> Task<int> { co_return 3; };
  EXPECT_EQ(runTask(service->cryptoTransaction(third)), 3);
}

TEST_F(CryptoTransactionTest, AnAccountChangeDuringTheBodyCancelsIt) {
  auto body = [&]() -> Task<void> {
    co_await storage->saveGroupMemberFingerprint("g", "written");
    service->currentUserId = "u2";
    co_return;
  };
  auto tx = service->cryptoTransaction(body);
  EXPECT_EQ(errorText<StateError>(tx), E2eeService::kCancelledText);
  service->currentUserId = "u1";
  EXPECT_FALSE(storedValue(storage->groupMembersKey("g")));
}

TEST_F(CryptoTransactionTest, ARollbackPrunesExpiredPreKeysAgain) {
  // An expired pre-key that the failed body's own prune deleted is deleted again afterwards.
  OrderedJson expired{{"id", 9}, {"issued_at", 1}, {"expires_at", 2}};
  runTask(storage->saveOneTimePreKey(9, expired));
  auto body = [&]() -> Task<void> {
    co_await service->pruneExpiredPreKeys();
    throw std::runtime_error("later failure");
  };
  auto tx = service->cryptoTransaction(body);
  EXPECT_EQ(errorText<std::runtime_error>(tx), "later failure");
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(9)));
}

// A caller that holds the sender-key store across a failed transaction (the group paths read
// and change it between transactions) still holds the service's store, now as before the body.
TEST_F(CryptoTransactionTest, ARollbackReloadsTheSenderKeyStoreInPlace) {
  SenderKeyStore& held = service->senderKeyStore();
  held.generateSenderKey("g1", sodium->randomBytes(32));
  const std::string before = compactJson(held.toJson());
  auto body = [&]() -> Task<void> {
    service->senderKeyStore().generateSenderKey("g2", sodium->randomBytes(32));
    co_await storage->saveGroupMemberFingerprint("g2", "written");
    throw std::runtime_error("body failed");
  };
  auto tx = service->cryptoTransaction(body);
  EXPECT_EQ(errorText<std::runtime_error>(tx), "body failed");
  ASSERT_EQ(&service->senderKeyStore(), &held);
  EXPECT_EQ(compactJson(held.toJson()), before);
}

// What a body did to the sessions is undone by a failure and kept by a success, whether it
// advanced held sessions, set a new one up or dropped one; sessions it did not touch stay the
// very objects they were.
TEST_F(CryptoTransactionTest, ARolledBackBodyLeavesTheStateAsBeforeAndACommittedOneAsItLeftIt) {
  struct Case {
    const char* name;
    std::function<Task<void>()> body;
  };
  const Case cases[] = {
      {"advances A and B",
       [this]() -> Task<void> {
         for (const char* device : {"a", "b"}) {
           auto held = service->session("peer", device);
           (void)held->encryptBytes(asBytes("m"));
           co_await service->persistSession("peer", device, held);
         }
       }},
      {"sets a session up",
       [this]() -> Task<void> {
         auto fresh = makeSession().mine;
         service->putSession("peer", "new", fresh);
         co_await service->persistSession("peer", "new", fresh);
       }},
      {"drops a session",
       [this]() -> Task<void> {
         service->removeSession("peer", "a");
         co_await storage->deleteSession("peer", "a");
       }},
  };
  for (const Case& c : cases) {
    for (const bool fails : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fails ? ", rolled back" : ", committed"));
      service->removeSession("peer", "new");
      runTask(storage->deleteSession("peer", "new"));
      for (const char* device : {"a", "b", "c"}) {
        auto pair = makeSession();
        service->putSession("peer", device, pair.mine);
        runTask(storage->saveSession("peer", device, pair.mine->exportState()));
      }
      const auto before = exports();
      const auto untouched = service->session("peer", "c");
      std::vector<std::pair<PeerKey, std::string>> atEnd;
      auto body = [&]() -> Task<void> {
        co_await c.body();
        co_await async::delay(0);
        atEnd = exports();
        if (fails) throw std::runtime_error("body failed");
      };
      auto tx = service->cryptoTransaction(body);
      EXPECT_EQ(errorText<std::runtime_error>(tx), fails ? "body failed" : "<no error>");
      const auto expected = fails ? before : atEnd;
      EXPECT_EQ(exports(), expected);
      // Storage holds what memory holds, for every session.
      for (const auto& [key, state] : expected) {
        EXPECT_EQ(storedValue(storage->sessionKey(key.first, key.second)),
                  StorageService::encodeJson(parseJson(state)))
            << key.second;
      }
      EXPECT_EQ(storedValue(storage->sessionKey("peer", "a")).has_value(),
                service->session("peer", "a") != nullptr);
      EXPECT_EQ(storedValue(storage->sessionKey("peer", "new")).has_value(),
                service->session("peer", "new") != nullptr);
      if (!fails) EXPECT_EQ(service->session("peer", "c"), untouched);
    }
  }
}

// The periodic refresh restores from storage only what storage holds differently from what the
// service last read or wrote; everything else stays the live object it is.
TEST_F(CryptoTransactionTest, TheRefreshRestoresOnlySessionsWhoseStoredRecordChanged) {
  auto a = makeSession();
  auto b = makeSession();
  runTask(storage->saveSession("peer", "a", a.mine->exportState()));
  runTask(storage->saveSession("peer", "b", b.mine->exportState()));
  runTask(service->restoreSessions());
  const auto heldA = service->session("peer", "a");
  const auto heldB = service->session("peer", "b");
  ASSERT_TRUE(heldA && heldB);

  // Used and stored through a transaction: storage agrees with memory.
  auto use = [&]() -> Task<void> {
    (void)heldA->encryptBytes(asBytes("m"));
    co_await service->persistSession("peer", "a", heldA);
  };
  runTask(service->cryptoTransaction(use));
  // Changed in storage behind the service's back.
  auto other = makeSession();
  runTask(storage->saveSession("peer", "b", other.mine->exportState()));

  runTask(service->restoreSessions());
  EXPECT_EQ(service->session("peer", "a"), heldA);
  EXPECT_NE(service->session("peer", "b"), heldB);
  EXPECT_EQ(compactJson(service->session("peer", "b")->exportState()),
            compactJson(other.mine->exportState()));

  // A rolled-back write leaves storage as it was; memory went back with it, and the next refresh
  // reads the stored record again.
  auto failing = [&]() -> Task<void> {
    (void)service->session("peer", "a")->encryptBytes(asBytes("lost"));
    co_await service->persistSession("peer", "a", service->session("peer", "a"));
    throw std::runtime_error("no");
  };
  EXPECT_EQ(errorText<std::runtime_error>(service->cryptoTransaction(failing)), "no");
  const std::string stored = compactJson(*runTask(storage->loadSession("peer", "a")));
  runTask(service->restoreSessions());
  EXPECT_EQ(compactJson(service->session("peer", "a")->exportState()), stored);
}
