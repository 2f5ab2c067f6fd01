// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "kest/kest.h"
#include "storage/temp_kest_dir.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <functional>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/identity.h"
#include "crypto/signer.h"
#include "storage/kest_storage.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"
#include "support/forwarding_box.h"

using namespace varnel;
using varnel::test::drainEvents;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

constexpr const char* kDeviceA = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Unlike kDeviceA this id is in upper case. ExportNeedsTheWholeDeviceIdentity expects it back
// letter for letter, so a saved device id must not be folded to lower case.
constexpr const char* kDeviceB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
constexpr const char* kServer = "https://chat.example";

// The failure of a finished task as (type, text); ("", "") when it succeeded.
template <typename T>
std::pair<std::string, std::string> failureOf(const Task<T>& task) {
  try {
    // The result is dropped, since a failure is what counts here. An exception of a type not
    // listed below leaves the function, so a test then fails on the exception itself and not on a
    // comparison.
    runTask(task);
  } catch (const FormatError& e) {
    return {"FormatError", e.what()};
  } catch (const TypeError& e) {
    return {"TypeError", e.what()};
  } catch (const StateError& e) {
    return {"StateError", e.what()};
  } catch (const ArgumentError& e) {
    return {"ArgumentError", e.what()};
  } catch (const VaultLockedError& e) {
    return {"VaultLockedError", e.what()};
  }
  return {};
}

// Compared as a whole pair, so the wording is part of what the tests fix: a reworded message fails
// the sign-in tests as much as a different error type would.
const std::pair<std::string, std::string> kNoUser{
    "StateError", "StorageService: No user ID set. Call setCurrentUserId() first."};

// The 32-byte half is the public key, the 64-byte half the private one. Both are a plain fill and
// no generated pair, which is enough for code that stores and encodes keys. With a fill of 7, the
// export has to show base64 of 32 sevens.
OrderedJson identityRecord(uint8_t fill) {
  return IdentityKeyPair{Bytes(32, fill), Bytes(64, fill)}.toJson();
}

OrderedJson mlDsaRecord(uint8_t fill) {
  Bytes publicKey(MLDSAKeyPair::kPublicKeyBytes, fill);
  // Computed from the very key that goes into the record, so that the two agree. The key is copied
  // into the record afterwards, which is why it has a name of its own.
  const std::string fingerprint = MLDSAKeyPair::fingerprintOf(publicKey);
  return MLDSAKeyPair{publicKey, Bytes(MLDSAKeyPair::kPrivateKeyBytes, fill), fingerprint}.toJson();
}

// Holds every change (journal writes included) until released, so that queued work stays
// pending for as long as a test needs.
class GatedBox final : public test::ForwardingBox {
 public:
  using ForwardingBox::ForwardingBox;
  // Each hold needs a new completer, because a completed one would let later changes straight
  // through. Call release() before holding again: a second hold() replaces the completer that
  // earlier changes wait on, and release() would then complete just the new one.
  void hold() {
    m_gate = async::Completer<void>();
    m_holding = true;
  }
  // Changes that arrive from here on skip the gate, and those already waiting go on once the
  // completer is completed. Needs a hold() before it.
  void release() {
    m_holding = false;
    m_gate.complete();
  }

  // Key and value are taken by value, so the coroutine keeps its own copies while it waits at the
  // gate. Reads are not overridden, so this class adds no wait to them; a load that waits during a
  // hold does so because of the service.
  Task<void> write(std::string key, std::string value) override {
    co_await gate();
    co_await inner().write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    co_await gate();
    co_await inner().remove(std::move(key));
  }

 private:
  Task<void> gate() {
    // With the gate open a finished task is returned, so the change goes on to the inner box.
    // Otherwise the waiting changes share the task of one completer, and a single release() frees
    // them together.
    if (!m_holding) return Task<void>::done();
    return m_gate.task();
  }
  async::Completer<void> m_gate;
  bool m_holding = false;
};

// Puts the service on top of a chain for the secure records: switchable backend, then gate, then
// memory box. Tests act through the service and look into secureBox to see what arrived. Detaching
// the backend locks the vault, and holding the gate keeps changes pending. Settings have a memory
// box of their own.
class StorageMessagingTest : public ::testing::Test {
 protected:
  StorageMessagingTest()
      : settingsBox(std::make_shared<MemoryBox>()),
        secureBox(std::make_shared<MemoryBox>()),
        gated(std::make_shared<GatedBox>(secureBox)),
        secure(std::make_shared<SwitchableStorageBackend>()),
        clock(std::make_shared<FakeClock>(1'700'000'000'123'456)),
        service(settingsBox, secure) {
    // The backend starts without a box, which is the locked state, so the box is attached before a
    // test can write. The user id comes last and decides the "messenger/u1/" part of the keys.
    runTask(secure->attach(gated));
    service.setClock(clock);
    service.setCurrentUserId("u1");
  }

  // Looks straight into the memory box, past service, gate and vault lock. It therefore also sees
  // records of other accounts and records that the service refuses to parse. A missing key gives
  // nullopt, which differs from a stored empty text.
  std::optional<std::string> stored(const std::string& key) const {
    auto it = secureBox->live().find(key);
    if (it == secureBox->live().end()) return std::nullopt;
    return it->second;
  }
  // Plants a record below the service, without its key building or checks. This is how tests
  // create damaged values and records under the old key forms.
  void put(const std::string& key, const std::string& value) {
    runTask(secureBox->write(key, value));
  }
  // The changes the store received for one key, in the order they reached it.
  std::vector<std::string> changesOf(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& call : secureBox->calls) {
      // The box logs a change as its kind, a space and the key. Six characters hold "delete" in
      // full but "write " with its trailing space, so expected lists must spell it "write ".
      if (call == "write " + key || call == "delete " + key) out.push_back(call.substr(0, 6));
    }
    return out;
  }
  // The log service is shared by the whole process, so entries of earlier tests may still be in
  // it. Clear it before the step whose lines are to be counted.
  static std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    for (const auto& entry : LogService::instance().logs()) out.push_back(entry.message);
    return out;
  }

  // Members are initialized in this order, whatever the constructor's list says: gated needs
  // secureBox, and service needs settingsBox and secure. Moving service up would hand it pointers
  // that are not yet set. Being last, it is also destroyed first.
  std::shared_ptr<MemoryBox> settingsBox;
  std::shared_ptr<MemoryBox> secureBox;
  std::shared_ptr<GatedBox> gated;
  std::shared_ptr<SwitchableStorageBackend> secure;
  std::shared_ptr<FakeClock> clock;
  StorageService service;
};

}  // namespace

// --- Every record type through a real encrypted box, and back after a reopen.

namespace {

// Runs the service on real encrypted boxes in a temporary directory, so that closing and reopening
// shows what was really stored. It has no gate and no view into the raw records; results are read
// back through the service.
class MessagingBoxTest : public ::testing::Test {
 protected:
  // One installation of the app: its two boxes and the service that works on them. The service is
  // declared last and so is destroyed before the boxes it uses.
  struct Install {
    std::shared_ptr<KestStorage> settings;
    std::shared_ptr<SwitchableStorageBackend> secure;
    std::unique_ptr<StorageService> service;
  };

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no box is opened without its
    // directory.
    ASSERT_TRUE(m_dir.init());
  }

  // The two box keys are fixed and differ from each other. Opening the same names a second time
  // therefore uses the same keys and can read what the first installation wrote, while other names
  // give a separate installation. The user is "u1" in both cases.
  static Install open(const std::string& prefsBox, const std::string& secureBox) {
    Install install{std::make_shared<KestStorage>(prefsBox, Bytes(32, 0x51)),
                    std::make_shared<SwitchableStorageBackend>(), nullptr};
    runTask(install.secure->attach(std::make_shared<KestStorage>(secureBox, Bytes(32, 0x52))));
    install.service = std::make_unique<StorageService>(install.settings, install.secure);
    install.service->setCurrentUserId("u1");
    return install;
  }
  // Has to run before the same box names are opened again. The service object lives on inside the
  // Install, but its vault is locked and its settings box closed, so it is of no further use.
  static void close(Install& install) {
    runTask(install.secure->detach());
    runTask(install.settings->close());
  }

  test::TempKestDir m_dir;
};

}  // namespace

TEST_F(MessagingBoxTest, EveryRecordRoundTripsThroughAnEncryptedBoxAndAReopen) {
  // Umlauts, a check mark and quotation marks make the text depend on UTF-8 and JSON escaping both
  // surviving the trip.
  const OrderedJson message = {
      {"ts", "2024-05-01T12:00:00.000Z"}, {"text", "Grüße ✓ \"q\""}, {"isOwn", true}};
  const OrderedJson intent = {
      {"chatId", "c1"}, {"plaintext", "hi"}, {"createdAt", int64_t{1'714'564'800'000'000}}};
  const OrderedJson serverMessage = {{"id", "m2"}, {"chatId", "c1"}, {"content", "b64=="}};
  // Microseconds for 2024-05-01T12:00:00Z, the moment that the message's "ts" names. The queue
  // time is kept in milliseconds, so the packet is later expected with 1714564800000.
  const auto clock = std::make_shared<FakeClock>(1'714'564'800'000'000);
  {
    Install a = open("messenger_prefs", StorageService::secureBoxName(0));
    StorageService& s = *a.service;
    s.setClock(clock);
    runTask(s.saveMessage("c1", "m1", message));
    // Space, slash and umlaut in the id have to survive its use as part of a key. An unencoded
    // slash would look like a key separator.
    runTask(s.saveOutbox("tmp 1/ü", intent));
    runTask(s.queueInboundPacket("c1", "m2", serverMessage));
    runTask(s.saveLastDistributionCheckId("inbox_v2_c1", "m2"));
    runTask(s.saveLastSyncId("c1", "m1"));
    runTask(s.saveDraft(kServer, "c 1/x", "Entwurf ✓"));
    runTask(s.saveIdentityKeyPair(identityRecord(7)));
    runTask(s.saveMLDSAKeyPair(mlDsaRecord(8)));
    runTask(s.saveDeviceId(kDeviceA, "u1"));
    close(a);
  }

  // Both Install objects use the same names and keys, and the first one is closed and destroyed by
  // now. What is read below can thus come from nothing but the stored boxes.
  Install a = open("messenger_prefs", StorageService::secureBoxName(0));
  StorageService& s = *a.service;
  EXPECT_EQ(runTask(s.loadMessage("c1", "m1")), message);
  const auto messages = runTask(s.listAllMessages());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, s.messageKey("c1", "m1"));
  EXPECT_EQ(messages[0].second, message);

  // Saving an intent puts its id into the record, so what comes back is the intent as given plus
  // "id".
  OrderedJson storedIntent = intent;
  storedIntent["id"] = "tmp 1/ü";
  EXPECT_EQ(runTask(s.loadOutbox("tmp 1/ü")), storedIntent);
  EXPECT_EQ(runTask(s.listOutbox()), std::vector<OrderedJson>{storedIntent});

  const OrderedJson packet = {{"queuedAt", int64_t{1'714'564'800'000}}, {"message", serverMessage}};
  EXPECT_EQ(runTask(s.pendingInboundPackets("c1")), std::vector<OrderedJson>{packet});
  EXPECT_EQ(runTask(s.loadLastDistributionCheckId("inbox_v2_c1")), "m2");
  EXPECT_EQ(runTask(s.loadLastSyncId("c1")), "m1");
  EXPECT_EQ(runTask(s.loadDraft(kServer, "c 1/x")), "Entwurf ✓");

  // The authorization carries the public halves only, in their fixed order.
  const auto bundle = runTask(s.exportE2eeMaterial());
  // The expected text is built by hand from the public fills, 7 for the identity key and 8 for the
  // post-quantum key. A changed member order or an added member would break the comparison.
  const std::string identityKey = base64Encode(Bytes(32, 7));
  const std::string pqKey = base64Encode(Bytes(MLDSAKeyPair::kPublicKeyBytes, 8));
  EXPECT_EQ(
      bundle,
      (std::map<std::string, std::string>{
          {"device_authorization", R"({"schema":2,"userId":"u1","sourceDeviceId":")" +
                                       std::string(kDeviceA) + R"(","identityKey":")" +
                                       identityKey + R"(","pqPublicKey":")" + pqKey + R"("})"}}));

  // A second install of the same account takes the first one as a verified device.
  Install b = open("other_prefs", "other_secure");
  runTask(b.service->saveDeviceId(kDeviceB, "u1"));
  runTask(b.service->importE2eeMaterial(bundle));
  EXPECT_EQ(
      runTask(b.service->loadTrustedIdentity("u1", kDeviceA)),
      (OrderedJson{{"identityKey", identityKey}, {"verified", true}, {"pqPublicKey", pqKey}}));
  close(b);

  // Deletes reach the box as well.
  runTask(s.deleteMessage("c1", "m1"));
  runTask(s.deleteOutbox("tmp 1/ü"));
  runTask(s.removePendingInboundPacket("c1", "m2"));
  // An empty draft is not stored as an empty text: saving it deletes the record, which is why the
  // load after the reopen gives nullopt.
  runTask(s.saveDraft(kServer, "c 1/x", ""));
  close(a);
  Install again = open("messenger_prefs", StorageService::secureBoxName(0));
  EXPECT_EQ(runTask(again.service->loadMessage("c1", "m1")), std::nullopt);
  EXPECT_TRUE(runTask(again.service->listOutbox()).empty());
  EXPECT_TRUE(runTask(again.service->pendingInboundPackets("c1")).empty());
  EXPECT_EQ(runTask(again.service->loadDraft(kServer, "c 1/x")), std::nullopt);
  close(again);
}

// --- Keys and value forms

TEST_F(StorageMessagingTest, RecordsLieUnderTheirKeysInTheirForms) {
  // Expected keys, traced: message ids are base64 one by one, so "c1" and "m9" become "YzE=/bTk=".
  // Packet keys hold these ids as they are. A draft key holds the server URL in base64 and the
  // chat id percent-encoded, so "a/b c*" becomes "a%2Fb%20c*".
  runTask(service.saveMessage("c1", "m9", {{"text", "t"}}));
  runTask(service.saveOutbox("intent 1", {{"createdAt", 5}}));
  runTask(service.queueInboundPacket("c1", "m9", {{"id", "m9"}}));
  runTask(service.saveLastDistributionCheckId("inbox_v2_c1", "m8"));
  runTask(service.saveLastSyncId("c1", "m7"));
  runTask(service.saveDraft("https://chat.example:8443/", "a/b c*", "hello"));
  runTask(service.saveDraft("https://other.example", "a/b c*", "elsewhere"));

  // Comparing the whole map also shows that nothing else is left in the box. The clock's
  // 1700000000123456 microseconds become 1700000000123, the last three digits being cut off. The
  // slash at the end of the first URL is kept, so the same URL without it would be another draft
  // key.
  EXPECT_EQ(secureBox->live(),
            (std::map<std::string, std::string>{
                {"messenger/u1/messages_v2/YzE=/bTk=", R"({"text":"t"})"},
                {"messenger/u1/outbox/aW50ZW50IDE=", R"({"createdAt":5,"id":"intent 1"})"},
                {"messenger/u1/inbound_packets_v1/c1/m9",
                 R"({"queuedAt":1700000000123,"message":{"id":"m9"}})"},
                {"messenger/u1/meta/last_dist_inbox_v2_c1", "m8"},
                {"messenger/u1/meta/last_sync_c1", "m7"},
                {"messenger/u1/drafts/aHR0cHM6Ly9jaGF0LmV4YW1wbGU6ODQ0My8=/a%2Fb%20c*", "hello"},
                {"messenger/u1/drafts/aHR0cHM6Ly9vdGhlci5leGFtcGxl/a%2Fb%20c*", "elsewhere"},
            }));
  EXPECT_EQ(runTask(service.loadDraft("https://chat.example:8443/", "a/b c*")), "hello");
  EXPECT_EQ(runTask(service.loadDraft("https://other.example", "a/b c*")), "elsewhere");
  EXPECT_EQ(runTask(service.loadLastSyncId("c2")), std::nullopt);
  EXPECT_EQ(runTask(service.loadLastDistributionCheckId("inbox_v2_c2")), std::nullopt);
}

TEST_F(StorageMessagingTest, EveryAccessorNeedsASignedInUser) {
  service.setCurrentUserId(std::nullopt);
  // Several of these lambdas are coroutines, whose captures live in the lambda object and not in
  // the coroutine. The array keeps those objects alive until each task has finished. The wrappers
  // with co_await also drop the results, so that one signature fits calls with different return
  // types.
  const std::function<Task<void>()> calls[] = {
      [&] { return service.saveMessage("c", "m", OrderedJson::object()); },
      [&]() -> Task<void> { co_await service.listAllMessages(); },
      [&]() -> Task<void> { co_await service.clearAllMessages(); },
      [&] { return service.saveOutbox("i", OrderedJson::object()); },
      [&]() -> Task<void> { co_await service.listOutbox(); },
      [&] { return service.queueInboundPacket("c", "m", OrderedJson::object()); },
      [&]() -> Task<void> { co_await service.pendingInboundPackets("c"); },
      [&] { return service.saveLastSyncId("c", "m"); },
      [&] { return service.saveDraft(kServer, "c", "t"); },
      [&] { return service.clearDraftIfMatches(kServer, "c", "t"); },
      [&]() -> Task<void> { co_await service.loadDraft(kServer, "c"); },
      [&]() -> Task<void> { co_await service.exportE2eeMaterial(); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    // The call is made before failureOf enters its try block, so the error has to arrive through
    // the task. An accessor that threw at the call itself would fail this test.
    EXPECT_EQ(failureOf(calls[i]()), kNoUser);
  }
  // The missing user has to be noticed before the store is touched; a zero count of steps means
  // not even a read took place.
  EXPECT_EQ(secureBox->steps(), 0);
}

TEST_F(StorageMessagingTest, WritesJoinTheCallersTransaction) {
  // The three saves must join the transaction that atomic() has opened. If one of them committed
  // by itself, its record would still be in the box after the exception, and the check for an
  // empty box would fail. The body's own exception has to reach the caller unchanged.
  auto body = [&]() -> Task<void> {
    co_await service.saveOutbox("i1", {{"createdAt", 1}});
    co_await service.queueInboundPacket("c1", "m1", {{"id", "m1"}});
    co_await service.saveMessage("c1", "m1", {{"text", "t"}});
    // Seen inside the transaction before anything is stored.
    EXPECT_EQ((co_await service.listOutbox()).size(), 1u);
    throw std::runtime_error("body failed");
  };
  EXPECT_THROW(runTask(service.atomic(body)), std::runtime_error);
  EXPECT_TRUE(secureBox->live().empty());
}

TEST_F(StorageMessagingTest, LockedVaultReadsNothingAndRefusesChanges) {
  runTask(service.saveOutbox("i1", {{"createdAt", 1}}));
  runTask(service.saveDraft(kServer, "c1", "draft"));
  // With the vault locked, reads answer as if nothing were stored, although an outbox entry and a
  // draft exist. A caller therefore can't take an empty list as proof that there is no data.
  // Changes throw, so none is lost silently.
  runTask(secure->detach());
  EXPECT_TRUE(runTask(service.listOutbox()).empty());
  EXPECT_TRUE(runTask(service.listAllMessages()).empty());
  EXPECT_EQ(runTask(service.loadDraft(kServer, "c1")), std::nullopt);
  EXPECT_THROW(runTask(service.saveDraft(kServer, "c1", "x")), VaultLockedError);
  EXPECT_THROW(runTask(service.queueInboundPacket("c1", "m1", {})), VaultLockedError);
  // Export reads its parts first, and absent parts give this StateError and not VaultLockedError.
  // This fixture has stored no device identity either.
  EXPECT_EQ(
      failureOf(service.exportE2eeMaterial()),
      (std::pair<std::string, std::string>{"StateError", "Device identity is not initialized"}));
}

// --- Messages

TEST_F(StorageMessagingTest, MessagesAreListedClearedPerChatAndCounted) {
  EXPECT_EQ(runTask(service.clearAllMessages()), 0u);
  runTask(service.saveMessage("c1", "m1", {{"n", 1}}));
  runTask(service.saveMessage("c1", "m2", {{"n", 2}}));
  runTask(service.saveMessage("c2", "m1", {{"n", 3}}));
  // The same chat and message ids for a second account. This record may show up neither in the
  // listing of "u1" nor in its counts, and has to survive the final clear.
  service.setCurrentUserId("u2");
  runTask(service.saveMessage("c1", "m1", {{"n", 4}}));
  service.setCurrentUserId("u1");

  const auto all = runTask(service.listAllMessages());
  ASSERT_EQ(all.size(), 3u);
  // The third entry in key order as well as in order of saving: "YzE=/bTE=", "YzE=/bTI=", then
  // "YzI=/bTE=".
  EXPECT_EQ(all[2].first, "messenger/u1/messages_v2/YzI=/bTE=");
  EXPECT_EQ(all[2].second, (OrderedJson{{"n", 3}}));

  runTask(service.clearChatMessages("c1"));
  EXPECT_EQ(runTask(service.loadMessage("c1", "m1")), std::nullopt);
  EXPECT_EQ(runTask(service.loadMessage("c2", "m1")), (OrderedJson{{"n", 3}}));

  runTask(service.deleteMessageByKey(all[2].first));
  EXPECT_EQ(runTask(service.loadMessage("c2", "m1")), std::nullopt);

  runTask(service.saveMessage("c3", "m1", {{"n", 5}}));
  // A record under the old prefix that isn't JSON. Clearing works on keys and must not stumble
  // over the value: this one and the message of "c3" make the count of 2.
  put("messenger/u1/messages/c3_m2", "damaged");
  EXPECT_EQ(runTask(service.clearAllMessages()), 2u);
  EXPECT_EQ(stored("messenger/u1/messages/c3_m2"), std::nullopt);
  EXPECT_EQ(stored("messenger/u2/messages_v2/YzE=/bTE="), R"({"n":4})");  // other accounts untouched
}

// Chat id and message id are encoded one by one, so no two pairs share a key; records and
// delivery marks stored under the keys of before (the raw ids joined) still read and delete.
TEST_F(StorageMessagingTest, CollidingIdPairsStayApartAndTheOldKeyFormStillReads) {
  // Joined with an underscore, both pairs would give "a_b_c", and the second save would overwrite
  // the first. Clearing chat "a" must then take its own record and leave that of "a_b".
  runTask(service.saveMessage("a_b", "c", {{"n", 1}}));
  runTask(service.saveMessage("a", "b_c", {{"n", 2}}));
  EXPECT_EQ(runTask(service.loadMessage("a_b", "c")), (OrderedJson{{"n", 1}}));
  EXPECT_EQ(runTask(service.loadMessage("a", "b_c")), (OrderedJson{{"n", 2}}));
  runTask(service.clearChatMessages("a"));
  EXPECT_EQ(runTask(service.loadMessage("a_b", "c")), (OrderedJson{{"n", 1}}));

  // The same trap with a slash: both triples would join to "g/m/x/d". Clearing "g" must not reach
  // into the group "g/m", whose id begins with the same text.
  runTask(service.markSenderKeyDelivered("g", "m/x", "d", 1));
  runTask(service.markSenderKeyDelivered("g/m", "x", "d", 2));
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g", "m/x", "d")), 1);
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g/m", "x", "d")), 2);
  runTask(service.clearSenderKeyDelivered("g"));
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g", "m/x", "d")), std::nullopt);
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g/m", "x", "d")), 2);

  put("messenger/u1/messages/c9_m9", R"({"text":"alt"})");
  put("messenger/u1/meta/skd_sent/g9/m/d", "7");
  // Nothing exists under the new keys here, so the reads fall back to the old ones. readMessage
  // gives the stored text as it is, loadMessage the parsed object.
  EXPECT_EQ(runTask(service.loadMessage("c9", "m9")), (OrderedJson{{"text", "alt"}}));
  EXPECT_EQ(runTask(service.readMessage("c9", "m9")), R"({"text":"alt"})");
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g9", "m", "d")), 7);
  bool listed = false;
  for (const auto& [key, record] : runTask(service.listAllMessages())) {
    listed = listed || key == "messenger/u1/messages/c9_m9";
  }
  EXPECT_TRUE(listed);
  // A record written since takes the place of the old one.
  runTask(service.saveMessage("c9", "m9", {{"text", "neu"}}));
  EXPECT_EQ(runTask(service.loadMessage("c9", "m9")), (OrderedJson{{"text", "neu"}}));
  // The delete has to leave neither form behind. If just the new record went, the next load would
  // fall back to the old one and the deleted message would be back.
  runTask(service.deleteMessage("c9", "m9"));
  EXPECT_EQ(runTask(service.loadMessage("c9", "m9")), std::nullopt);
  EXPECT_EQ(stored("messenger/u1/messages/c9_m9"), std::nullopt);
  runTask(service.clearSenderKeyDelivered("g9"));
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g9", "m", "d")), std::nullopt);
}

// An old key joined the raw ids, so "messages/a_b_c" is chat "a_b"'s message "c" as well as
// chat "a"'s "b_c"; the server picks both ids. Such a key is read, deleted and cleared for
// neither pair, while old keys that name one pair and every new key stay exact.
TEST_F(StorageMessagingTest, AnOldKeyThatTwoPairsShareServesNeither) {
  // Two underscores allow two readings, ("a", "b_c") and ("a_b", "c"). The key "a_x" has one
  // underscore and so one reading, which makes its owner certain.
  const std::string shared = "messenger/u1/messages/a_b_c";
  const std::string ownOld = "messenger/u1/messages/a_x";
  put(shared, R"({"text":"of a or of a_b"})");
  put(ownOld, R"({"text":"a's own"})");
  runTask(service.saveMessage("a_b", "d", {{"text", "a_b's new"}}));
  runTask(service.saveMessage("a", "y", {{"text", "a's new"}}));

  for (const auto& [chat, message] : {std::pair{"a_b", "c"}, std::pair{"a", "b_c"}}) {
    SCOPED_TRACE(std::string(chat) + " / " + message);
    EXPECT_EQ(runTask(service.readMessage(chat, message)), std::nullopt);
    runTask(service.deleteMessage(chat, message));
    EXPECT_TRUE(stored(shared).has_value());
  }
  EXPECT_EQ(runTask(service.loadMessage("a", "x")), (OrderedJson{{"text", "a's own"}}));

  // The shared key starts with "a_" too, so a clear by that prefix alone would take it along. The
  // old key "a_x" and the new record of "y" go, while the shared one stays.
  runTask(service.clearChatMessages("a"));
  EXPECT_EQ(stored(ownOld), std::nullopt);
  EXPECT_EQ(runTask(service.loadMessage("a", "y")), std::nullopt);
  EXPECT_TRUE(stored(shared).has_value());
  EXPECT_EQ(runTask(service.loadMessage("a_b", "d")), (OrderedJson{{"text", "a_b's new"}}));
  runTask(service.clearChatMessages("a_b"));
  EXPECT_TRUE(stored(shared).has_value());
  EXPECT_EQ(runTask(service.loadMessage("a_b", "d")), std::nullopt);

  // The prune still reaches it, and a clear of the whole history removes it.
  const auto all = runTask(service.listAllMessages());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, shared);
  EXPECT_EQ(runTask(service.clearAllMessages()), 1u);
  EXPECT_EQ(stored(shared), std::nullopt);
}

// --- Outbox

TEST_F(StorageMessagingTest, OutboxIsSortedByCreatedAtAndAlwaysCarriesItsId) {
  // Neither the order of saving nor that of the base64 keys gives the expected result: the first
  // is late, early, middle, the second early, late, middle. The listing thus has to sort by the
  // numbers 10, 20 and 30.
  runTask(service.saveOutbox("late", {{"createdAt", 30}, {"chatId", "c1"}}));
  runTask(service.saveOutbox("early", {{"id", "wrong"}, {"createdAt", 10}}));
  runTask(service.saveOutbox("middle", {{"createdAt", 20}}));
  // The given id is replaced where it stands; a missing one is appended.
  EXPECT_EQ(stored(service.outboxKey("early")), R"({"id":"early","createdAt":10})");
  EXPECT_EQ(stored(service.outboxKey("late")), R"({"createdAt":30,"chatId":"c1","id":"late"})");

  std::vector<std::string> ids;
  for (const auto& entry : runTask(service.listOutbox())) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "middle", "late"}));

  // An outbox record must be a JSON object, since the id is written into it as a member. An array
  // is refused before it is stored.
  EXPECT_THROW(runTask(service.saveOutbox("x", OrderedJson::array({1}))), TypeError);
  runTask(service.deleteOutbox("middle"));
  EXPECT_EQ(runTask(service.loadOutbox("middle")), std::nullopt);
  EXPECT_EQ(runTask(service.listOutbox()).size(), 2u);
}

// --- One damaged record: logged and skipped by listings, an error for a direct load.

TEST_F(StorageMessagingTest, ListingsLogAndPassOverDamagedRecords) {
  runTask(service.saveOutbox("ok-2", {{"createdAt", 2}}));
  runTask(service.saveOutbox("ok-1", {{"createdAt", 1}}));
  runTask(service.saveMessage("c1", "good", {{"text", "t"}}));
  runTask(service.queueInboundPacket("c1", "good", {{"id", "good"}}));

  struct Damaged {
    std::string key;
    std::string value;
  };
  // The outbox entries fail in two ways: as records (broken JSON, an array) and by their time,
  // which has to be present and an integer. The text "5" and the number 1.5 are both passed over,
  // not converted.
  const Damaged damaged[] = {
      {service.outboxKey("not-json"), "{broken"},
      {service.outboxKey("array"), "[1,2]"},
      {service.outboxKey("no-time"), R"({"id":"no-time"})"},
      {service.outboxKey("text-time"), R"({"createdAt":"5"})"},
      {service.outboxKey("float-time"), R"({"createdAt":1.5})"},
      {service.messageKey("c1", "bad"), "not json"},
      {service.messageKey("c1", "list"), "[]"},
      {service.inboundPacketKey("c1", "bad"), "\"text\""},
  };
  for (const auto& d : damaged) put(d.key, d.value);

  // Clears lines of earlier steps and tests, because the count below is exact: five outbox
  // entries, two messages and one packet give eight lines. Each listing may run just once, as a
  // second run would log its damaged records again.
  LogService::instance().clear();
  std::vector<std::string> outbox;
  for (const auto& entry : runTask(service.listOutbox())) outbox.push_back(entry["id"]);
  EXPECT_EQ(outbox, (std::vector<std::string>{"ok-1", "ok-2"}));
  const auto messages = runTask(service.listAllMessages());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, service.messageKey("c1", "good"));
  const auto packets = runTask(service.pendingInboundPackets("c1"));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]["message"]["id"], "good");

  const auto lines = logMessages();
  ASSERT_EQ(lines.size(), std::size(damaged));
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.key);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      // Searching from position 0 makes this a test for the start of the line. The reason after
      // the bracket is left open, and any_of leaves the order of the lines open.
      return line.rfind("[Storage] Beschädigter Eintrag übersprungen: " + d.key + " (", 0) == 0;
    }));
    EXPECT_EQ(stored(d.key), d.value);  // nothing deletes it
  }

  // A direct load still reports the damage.
  EXPECT_EQ(failureOf(service.loadOutbox("not-json")),
            (std::pair<std::string, std::string>{"FormatError", "Invalid JSON"}));
  EXPECT_EQ(failureOf(service.loadOutbox("array")).first, "TypeError");
  EXPECT_EQ(failureOf(service.loadMessage("c1", "bad")).first, "FormatError");
}

// --- Inbound packet queue

TEST_F(StorageMessagingTest, QueuedPacketKeepsItsFirstQueueTimeAndChatsStayApart) {
  runTask(service.queueInboundPacket("c1", "m1", {{"id", "m1"}, {"v", 1}}));
  clock->advanceSeconds(60);
  // Queueing the same packet again changes neither its time nor its content: "v" stays 1. The
  // second packet shows that the clock did move, with 60 seconds more in its time, 1700000060123.
  runTask(service.queueInboundPacket("c1", "m1", {{"id", "m1"}, {"v", 2}}));
  runTask(service.queueInboundPacket("c1", "m2", {{"id", "m2"}}));
  // "c10" begins with "c1", so a listing by a prefix without its closing slash would return this
  // packet for "c1" as well.
  runTask(service.queueInboundPacket("c10", "m3", {{"id", "m3"}}));

  const auto packets = runTask(service.pendingInboundPackets("c1"));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], (OrderedJson{{"queuedAt", int64_t{1'700'000'000'123}},
                                     {"message", {{"id", "m1"}, {"v", 1}}}}));
  EXPECT_EQ(packets[1]["queuedAt"], int64_t{1'700'000'060'123});

  runTask(service.removePendingInboundPacket("c1", "m1"));
  EXPECT_EQ(runTask(service.pendingInboundPackets("c1")).size(), 1u);
  EXPECT_EQ(runTask(service.pendingInboundPackets("c10")).size(), 1u);
  EXPECT_TRUE(runTask(service.pendingInboundPackets("c2")).empty());
}

// --- Drafts

TEST_F(StorageMessagingTest, DraftChangesOfOneChatLandInCallOrder) {
  const std::string key = service.draftKey(kServer, "c1");
  // None of the tasks below is awaited while the gate is shut, so the changes pile up and their
  // order depends on the service alone. The drain then gives them every chance to run early, and
  // the box must still have seen none.
  gated->hold();
  std::vector<Task<void>> steps;
  steps.push_back(service.saveDraft(kServer, "c1", "h"));
  steps.push_back(service.saveDraft(kServer, "c1", "he"));
  steps.push_back(service.clearDraftIfMatches(kServer, "c1", "he"));  // matches: deletes
  steps.push_back(service.saveDraft(kServer, "c1", "hel"));
  steps.push_back(service.saveDraft(kServer, "c1", ""));  // empty: deletes
  steps.push_back(service.saveDraft(kServer, "c1", "hello"));
  steps.push_back(service.clearDraftIfMatches(kServer, "c1", "hel"));  // stale: keeps "hello"
  drainEvents();
  EXPECT_TRUE(changesOf(key).empty());
  gated->release();
  for (const auto& step : steps) runTask(step);

  // Seven calls, six changes. Traced: "h", "he", delete on the match, "hel", delete for the empty
  // text, "hello". The last clear compares "hel" with "hello" and leaves the store alone.
  EXPECT_EQ(changesOf(key),
            (std::vector<std::string>{"write ", "write ", "delete", "write ", "delete", "write "}));
  EXPECT_EQ(runTask(service.loadDraft(kServer, "c1")), "hello");
}

TEST_F(StorageMessagingTest, ClearDraftIfMatchesSeesTheQueuedSaves) {
  struct Case {
    std::vector<std::pair<bool, std::string>> changes;  // (is clear, text)
    std::optional<std::string> left;
  };
  // A clear must compare with the draft as the calls before it leave it, not with what is stored
  // at that moment. In the second case it finds "AB" and keeps it; in the third it removes "A",
  // and the later save puts "AB" in place. A clear without a draft does nothing.
  const Case cases[] = {
      {{{false, "A"}, {true, "A"}}, std::nullopt},
      {{{false, "A"}, {false, "AB"}, {true, "A"}}, "AB"},
      {{{false, "A"}, {true, "A"}, {false, "AB"}}, "AB"},
      {{{true, "A"}}, std::nullopt},
  };
  int chat = 0;
  for (const auto& c : cases) {
    // A chat of its own for each case, so that no draft left by one case can decide the next.
    const std::string chatId = "chat" + std::to_string(++chat);
    SCOPED_TRACE(chatId);
    gated->hold();
    std::vector<Task<void>> steps;
    for (const auto& [isClear, text] : c.changes) {
      steps.push_back(isClear ? service.clearDraftIfMatches(kServer, chatId, text)
                              : service.saveDraft(kServer, chatId, text));
    }
    gated->release();
    for (const auto& step : steps) runTask(step);
    EXPECT_EQ(runTask(service.loadDraft(kServer, chatId)), c.left);
  }
}

TEST_F(StorageMessagingTest, LoadDraftWaitsForThePendingChange) {
  runTask(service.saveDraft(kServer, "c1", "old"));
  gated->hold();
  auto one = service.saveDraft(kServer, "c1", "one");
  // Still waiting in the draft chain behind "one" when the load is issued, so the store has
  // not seen it yet.
  auto two = service.saveDraft(kServer, "c1", "two");
  auto load = service.loadDraft(kServer, "c1");
  drainEvents();
  // The gate doesn't hold reads, so the load waits for the changes queued before it. Reading at
  // once would give "old", and waiting for the first change alone would give "one".
  EXPECT_FALSE(load.isReady());
  gated->release();
  EXPECT_EQ(runTask(load), "two");
  runTask(one);
  runTask(two);
}

TEST_F(StorageMessagingTest, AFailedDraftChangeReachesItsCallersAndNotTheNextChange) {
  gated->hold();
  auto first = service.saveDraft(kServer, "c1", "first");
  // The load is issued while this change is the latest one pending, so it gets the same error. The
  // save after it must still run, or one bad text would block the chat's drafts for good.
  auto bad = service.saveDraft(kServer, "c1", "\xff\xfe");  // not UTF-8: cannot be journaled
  auto load = service.loadDraft(kServer, "c1");             // waits on the bad one
  auto next = service.saveDraft(kServer, "c1", "next");
  gated->release();
  runTask(first);
  const std::pair<std::string, std::string> notUtf8{"ArgumentError",
                                                    "Storage value is not valid UTF-8"};
  EXPECT_EQ(failureOf(bad), notUtf8);
  EXPECT_EQ(failureOf(load), notUtf8);
  runTask(next);
  EXPECT_EQ(runTask(service.loadDraft(kServer, "c1")), "next");
  // The refused value must not leave a half-finished change behind that a later start would have
  // to repair.
  EXPECT_FALSE(service.secure().needsRecovery());

  // A draft key too wide for the engine fails its own change only.
  const std::string wideUrl = "https://" + std::string(220, 'w') + ".example";
  EXPECT_THROW(runTask(service.saveDraft(wideUrl, "c1", "x")), ArgumentError);
  runTask(service.saveDraft(kServer, "c1", "still fine"));
  EXPECT_EQ(runTask(service.loadDraft(kServer, "c1")), "still fine");

  // A change that has ended, failed or not, is no longer waited for.
  gated->hold();
  auto kept = service.saveDraft(kServer, "c1", "kept");
  auto failed = service.saveDraft(kServer, "c1", "\xff");
  gated->release();
  // Both tasks are awaited to their end before the load is issued. That is the difference from the
  // load above, which was issued while the bad change was pending and got its error; this one
  // reads the last draft that was stored.
  runTask(kept);
  EXPECT_THROW(runTask(failed), ArgumentError);
  EXPECT_EQ(runTask(service.loadDraft(kServer, "c1")), "kept");
}

// --- Device authorization

namespace {

// Plays the receiving side: this installation is device B of "u1", and the authorizations it is
// offered come from device A. The base fixture is built first, so the vault is open and the user
// set when the device id is saved.
class DeviceAuthorizationTest : public StorageMessagingTest {
 protected:
  DeviceAuthorizationTest() { runTask(service.saveDeviceId(kDeviceB, "u1")); }

  // The accepted starting point. A refused case changes this object or its bundle, so that the
  // refusal can be traced to that change.
  static OrderedJson validAuthorization() {
    return {{"schema", 2},
            {"userId", "u1"},
            {"sourceDeviceId", kDeviceA},
            {"identityKey", base64Encode(Bytes(32, 1))},
            {"pqPublicKey", base64Encode(Bytes(MLDSAKeyPair::kPublicKeyBytes, 2))}};
  }
  static std::map<std::string, std::string> bundleOf(const OrderedJson& authorization) {
    return {{"device_authorization", compactJson(authorization)}};
  }
};

}  // namespace

TEST_F(DeviceAuthorizationTest, ExportNeedsTheWholeDeviceIdentity) {
  const std::pair<std::string, std::string> notInitialized{"StateError",
                                                           "Device identity is not initialized"};
  // The parts are missing in turn: first both key pairs, then the post-quantum pair, then the
  // device id. The error is the same each time and doesn't tell which one is absent.
  EXPECT_EQ(failureOf(service.exportE2eeMaterial()), notInitialized);
  runTask(service.saveIdentityKeyPair(identityRecord(1)));
  EXPECT_EQ(failureOf(service.exportE2eeMaterial()), notInitialized);
  runTask(service.saveMLDSAKeyPair(mlDsaRecord(2)));
  service.setCurrentUserId("u2");  // no device id for this account
  runTask(service.saveIdentityKeyPair(identityRecord(1)));
  runTask(service.saveMLDSAKeyPair(mlDsaRecord(2)));
  EXPECT_EQ(failureOf(service.exportE2eeMaterial()), notInitialized);

  // The records belong to an account, so going back to "u1" finds its three parts complete.
  service.setCurrentUserId("u1");
  const auto bundle = runTask(service.exportE2eeMaterial());
  ASSERT_EQ(bundle.size(), 1u);
  const OrderedJson exported = parseJson(bundle.at("device_authorization"));
  EXPECT_EQ(exported["sourceDeviceId"], kDeviceB);
  EXPECT_EQ(exported["identityKey"], base64Encode(Bytes(32, 1)));
  EXPECT_EQ(exported.size(), 5u);  // no secret key travels
}

TEST_F(DeviceAuthorizationTest, InvalidAuthorizationsAreRefusedWithTheirTexts) {
  const std::pair<std::string, std::string> onlyV2{
      "FormatError", "Only a v2 public device authorization may be imported"};
  const std::pair<std::string, std::string> invalid{"FormatError", "Invalid device authorization"};
  const auto with = [](const char* member, OrderedJson value) {
    OrderedJson a = validAuthorization();
    a[member] = std::move(value);
    return bundleOf(a);
  };
  const auto without = [](const char* member) {
    OrderedJson a = validAuthorization();
    a.erase(member);
    return bundleOf(a);
  };
  // The first entry is valid by itself. The bundle is refused because of the second one, since
  // exactly one entry is accepted.
  auto twoEntries = bundleOf(validAuthorization());
  twoEntries["identity_key_pair"] = "secret";

  struct Case {
    const char* name;
    std::map<std::string, std::string> bundle;
    std::pair<std::string, std::string> error;
  };
  // Two kinds of refusal meet here. A member that is absent or not text where text is needed gives
  // an error naming that member; a member of the right kind with an unacceptable value gives the
  // general text. Ids must match a UUID from first to last character, and 31 and 33 bytes enclose
  // the one accepted identity key length.
  const Case cases[] = {
      {"two entries", twoEntries, onlyV2},
      {"no entry", {}, onlyV2},
      {"another entry name", {{"e2ee_material", compactJson(validAuthorization())}}, onlyV2},
      {"not JSON", {{"device_authorization", "{schema"}}, {"FormatError", "Invalid JSON"}},
      {"not an object",
       {{"device_authorization", "[2]"}},
       {"TypeError", "stored record is not a JSON object"}},
      {"no source device",
       without("sourceDeviceId"),
       {"TypeError", "\"sourceDeviceId\" is not a string"}},
      {"numeric source device",
       with("sourceDeviceId", 7),
       {"TypeError", "\"sourceDeviceId\" is not a string"}},
      {"schema 1", with("schema", 1), invalid},
      {"schema as text", with("schema", "2"), invalid},
      {"no schema", without("schema"), invalid},
      {"another user", with("userId", "u2"), invalid},
      {"no user", without("userId"), invalid},
      {"device id not a UUID", with("sourceDeviceId", "device-1"), invalid},
      {"UUID with a non-hex digit", with("sourceDeviceId", "0f8fad5b-d9cb-469f-a165-70867728950g"),
       invalid},
      {"UUID without dashes", with("sourceDeviceId", "0f8fad5bd9cb469fa16570867728950e"), invalid},
      {"UUID with a line break after", with("sourceDeviceId", std::string(kDeviceA) + "\n"),
       invalid},
      {"UUID in braces", with("sourceDeviceId", "{" + std::string(kDeviceA) + "}"), invalid},
      {"31-byte identity key", with("identityKey", base64Encode(Bytes(31, 1))), invalid},
      {"33-byte identity key", with("identityKey", base64Encode(Bytes(33, 1))), invalid},
      {"identity key not base64",
       with("identityKey", "not base64!"),
       {"FormatError", "Invalid base64 data"}},
      {"numeric identity key",
       with("identityKey", 32),
       {"TypeError", "\"identityKey\" is not a string"}},
      {"no post-quantum key",
       without("pqPublicKey"),
       {"TypeError", "\"pqPublicKey\" is not a string"}},
      {"1951-byte post-quantum key", with("pqPublicKey", base64Encode(Bytes(1951, 2))), invalid},
      {"this install's own device id", with("sourceDeviceId", kDeviceB), invalid},
      // The first failing check decides: a bad schema comes before a malformed key.
      {"bad schema and bad key",
       [&] {
         OrderedJson a = validAuthorization();
         a["schema"] = 3;
         a["identityKey"] = 5;
         return bundleOf(a);
       }(),
       invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(service.importE2eeMaterial(c.bundle)), c.error);
  }
  // The refused imports must leave no trace: a trust record written before the last check would
  // show up here.
  EXPECT_TRUE(runTask(service.listKeys(service.prefixTrust())).empty());

  // The valid one is taken.
  runTask(service.importE2eeMaterial(bundleOf(validAuthorization())));
  // The record is checked as stored text, which fixes the member order as well. "verified" is set
  // by the import and is no part of the authorization.
  EXPECT_EQ(stored(service.trustKey("u1", kDeviceA)),
            R"({"identityKey":")" + base64Encode(Bytes(32, 1)) + R"(","verified":true,)" +
                R"("pqPublicKey":")" + base64Encode(Bytes(MLDSAKeyPair::kPublicKeyBytes, 2)) +
                R"("})");
}

TEST_F(DeviceAuthorizationTest, ImportNeedsAUserAndAnUnlockedVault) {
  service.setCurrentUserId(std::nullopt);
  // The bundle is valid in both steps, so the missing user and then the locked vault are the sole
  // causes of the errors.
  EXPECT_EQ(failureOf(service.importE2eeMaterial(bundleOf(validAuthorization()))), kNoUser);
  service.setCurrentUserId("u1");
  runTask(secure->detach());
  EXPECT_THROW(runTask(service.importE2eeMaterial(bundleOf(validAuthorization()))),
               VaultLockedError);
}
