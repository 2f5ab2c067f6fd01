// The stored key material, sessions and trust of the signed-in account: every record type
// through a real encrypted box and back after a restart, the upload cooldown and the archive
// window on their exact boundaries, the per-device trust adoption of an old per-user record,
// and damaged records that a listing or a prune passes over.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "storage/temp_kest_dir.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/async/async.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/app_ratchet.h"
#include "crypto/identity.h"
#include "crypto/key_bundle.h"
#include "crypto/pq_kem.h"
#include "crypto/sender_keys.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "kest/kest.h"
#include "storage/kest_storage.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"
#include "support/forwarding_box.h"

using namespace varnel;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

// Reservations and archives are timed in milliseconds: an hour is 3'600'000, a week 604'800'000.
// FakeClock is moved in microseconds, hence the factor 1000 where a test advances it.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kWeekMs = 7 * kDayMs;

using test::errorText;

// Warnings about skipped records logged since the last LogService::clear().
std::vector<std::string> skippedRecordWarnings() {
  std::vector<std::string> found;
  for (const auto& entry : LogService::instance().logs()) {
    // The start of the message alone is compared because the record's key and the cause in
    // brackets follow it; other warnings and other levels are left out.
    if (entry.level == LogLevel::warning &&
        entry.message.rfind("[Storage] Beschädigter Eintrag übersprungen: ", 0) == 0) {
      found.push_back(entry.message);
    }
  }
  return found;
}

// A box whose reads finish only on a later turn of the event loop, as a real box's may, so
// that operations started together can interleave.
class YieldingBox final : public test::ForwardingBox {
 public:
  using ForwardingBox::ForwardingBox;
  Task<std::optional<std::string>> read(std::string key) override {
    // Without this suspension a read would finish in the same turn, and a second operation could
    // not slip in between a first one's read and its write.
    co_await async::delay(0);
    co_return co_await inner().read(std::move(key));
  }
  // The memory box under it belongs to the test, which reads it after the service closed.
  Task<void> close() override { co_return; }
};

// The storage service over in-memory boxes, signed in as u1, with a clock the test moves.
class KeyMaterialTest : public ::testing::Test {
 protected:
  // The service sees the memory box through the switchable backend, so a test can lock the vault
  // by detaching it and still look into secureBox. The log is process-wide and is cleared last,
  // after the set-up.
  KeyMaterialTest()
      : secureBox(std::make_shared<MemoryBox>()),
        secure(std::make_shared<SwitchableStorageBackend>()),
        service(std::make_shared<MemoryBox>(), secure) {
    runTask(secure->attach(secureBox));
    service.setCurrentUserId("u1");
    service.setClock(clock);
    LogService::instance().clear();
  }

  int64_t nowMs() const { return service.clock()->nowMillis(); }
  // Reads the memory box's live map directly, so it works with a detached vault and adds nothing
  // to secureBox->calls.
  std::optional<std::string> stored(const std::string& key) const {
    auto it = secureBox->live().find(key);
    if (it == secureBox->live().end()) return std::nullopt;
    return it->second;
  }
  // Writes past the service, which is how tests plant damaged text and keys the service would not
  // write itself. The write does show up in secureBox->calls.
  void put(const std::string& key, const std::string& value) {
    runTask(secureBox->write(key, value));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<MemoryBox> secureBox;
  // Must stay above service: members are initialised in declaration order, and the constructor
  // builds the service from this one.
  std::shared_ptr<SwitchableStorageBackend> secure;
  StorageService service;
};

}  // namespace

// --- Every record type through a real encrypted box

namespace {

// Runs the service over real KestStorage files in a temporary directory, where the other fixture
// uses memory boxes. Both instances in the test take the same boxKey, as the second has to open
// what the first one encrypted.
class EncryptedBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    sodium.init();
  }

  // A storage service over a fresh instance of the secure box, as after a restart.
  struct Instance {
    std::shared_ptr<KestStorage> box;
    std::shared_ptr<SwitchableStorageBackend> secure = std::make_shared<SwitchableStorageBackend>();
    std::shared_ptr<KestStorage> settings =
        std::make_shared<KestStorage>("messenger_prefs", std::nullopt);
    StorageService service{settings, secure};

    explicit Instance(const Bytes& key)
        : box(std::make_shared<KestStorage>(StorageService::secureBoxName(0), key)) {
      runTask(secure->attach(box));
      service.setCurrentUserId("u1");
    }
    // Waits until detaching and closing are done, so that an instance made afterwards finds none
    // of this work pending.
    ~Instance() {
      runTask(secure->detach());
      runTask(settings->close());
    }
  };

  std::string boxFileText(Instance& instance) {
    auto open = runTask(instance.box->ensureOpen());
    std::ifstream in(open->backend().path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempKestDir m_dir;
  SodiumProvider sodium;
  Bytes boxKey = Bytes(32, 0x5a);
};

}  // namespace

// Writes records through a first service, ends it, and reads them back through a second one with
// the same box key. The values come from the real crypto classes, so both the JSON and the objects
// rebuilt from it can be compared.
TEST_F(EncryptedBoxTest, EveryRecordTypeSurvivesARestartUnchanged) {
  auto clock = std::make_shared<FakeClock>();
  const auto identityPair = sodium.generateEd25519KeyPair();
  const IdentityKeyPair identity{identityPair.publicKey, identityPair.secretKey};
  Signer signer;
  signer.generateKeyPair();
  const MLDSAKeyPair& mlDsa = *signer.keyPair();
  const KeyBundle bundle =
      KeyBundle::generate(sodium, identity.publicKey, identity.secretKey, 1000);
  OrderedJson signedPreKey = bundle.signedPreKey.preKey.toJson();
  // Set on top of what toJson() gives; the service has to hand the record back whole, added
  // members included.
  signedPreKey["publishedRatchetProfile"] = "messenger-pq-kem-ratchet-v1";
  std::vector<OrderedJson> oneTimePreKeys;
  // The bundle was generated with 1000 as first id, so these three are 1000, 1001 and 1002, which
  // is why loadOneTimePreKey(1001) later returns oneTimePreKeys[1].
  for (int i = 0; i < 3; ++i) {
    OrderedJson record = bundle.oneTimePreKeys[i].toJson();
    record["kemPrivateKey"] = base64Encode(PqKem::generateKeyPair().secretKey);
    record["ratchet_profile"] = "messenger-pq-kem-ratchet-v1";
    record["issued_at"] = 1'700'000'000;
    record["expires_at"] = 1'700'604'800;
    oneTimePreKeys.push_back(record);
  }

  AppRatchet session(sodium, clock);
  const auto ephemeral = sodium.generateX25519KeyPair();
  const auto peerIdentity = sodium.generateEd25519KeyPair();
  session.initializeAlice(sodium.randomBytes(32), ephemeral.secretKey, ephemeral.publicKey,
                          identity.publicKey, peerIdentity.publicKey,
                          sodium.generateX25519KeyPair().publicKey);
  // The ciphertext is dropped; the call matters for the state exported next, which is then that of
  // a session in use and not of a fresh one.
  session.encryptBytes(asBytes("advances the sending chain"));
  const OrderedJson sessionState = session.exportState();
  const std::vector<OrderedJson> archive = {
      {{"archivedAt", clock->nowMillis() - kDayMs}, {"state", sessionState}},
      {{"archivedAt", clock->nowMillis() - 2 * kDayMs}, {"state", sessionState}},
  };

  SenderKeyStore senderKeys(sodium, clock);
  senderKeys.generateSenderKey("group-1", sodium.randomBytes(32));
  senderKeys.generateSenderKey("group-1", sodium.randomBytes(32));
  const OrderedJson senderKeyState = senderKeys.toJson();
  const std::string peerPq = base64Encode(mlDsa.publicKey);
  const std::string peerIdentityB64 = base64Encode(peerIdentity.publicKey);

  {
    // The enclosing block destroys this instance before the second is made, so what is read below
    // has to come from the box file and not from memory.
    Instance first(boxKey);
    StorageService& s = first.service;
    runTask(s.saveIdentityKeyPair(identity.toJson()));
    runTask(s.saveMLDSAKeyPair(mlDsa.toJson()));
    runTask(s.saveSignedPreKey(signedPreKey));
    for (const auto& record : oneTimePreKeys) {
      runTask(s.saveOneTimePreKey(record["id"].get<int64_t>(), record));
    }
    runTask(s.saveOtpkUsageCount(7));
    runTask(s.saveNextOneTimePreKeyId(1100));
    // Granted because nothing is reserved yet. The second instance asks one millisecond later and
    // is refused, which shows that the cooldown outlives a restart.
    EXPECT_TRUE(runTask(s.reservePreKeyUpload("device-a", clock->nowMillis())));
    runTask(s.saveSession("peer", "device-p", sessionState));
    runTask(s.saveSessionArchive("peer", "device-p", archive));
    runTask(s.saveTrustedIdentity("peer", "device-p", peerIdentityB64, peerPq, true,
                                  clock->nowMicros()));
    // No PQ key, no time and not verified: the expected record below has just identityKey and
    // verified, with no null members for the rest.
    runTask(s.saveTrustedIdentity("peer", "device-q", peerIdentityB64, std::nullopt, false));
    runTask(s.saveSenderKeys("group-1", senderKeyState));
    runTask(s.saveGroupMemberFingerprint("group-1", "3f9a…c0"));
    runTask(s.markSenderKeyDelivered("group-1", "peer", "device-p", 1));

    // Nothing secret is readable in the file.
    const std::string file = boxFileText(first);
    // The search uses base64, the form in which the JSON holds the keys; for the long ones the
    // first 64 characters are enough to find a readable copy.
    for (const std::string& secret :
         {base64Encode(identity.secretKey), base64Encode(mlDsa.privateKey).substr(0, 64),
          signedPreKey["privateKey"].get<std::string>(), peerPq.substr(0, 64)}) {
      EXPECT_EQ(file.find(secret), std::string::npos);
    }
  }

  Instance second(boxKey);
  StorageService& s = second.service;
  EXPECT_EQ(IdentityKeyPair::fromJson(*runTask(s.loadIdentityKeyPair())), identity);
  const MLDSAKeyPair loadedMlDsa = MLDSAKeyPair::fromJson(*runTask(s.loadMLDSAKeyPair()));
  EXPECT_EQ(loadedMlDsa.publicKey, mlDsa.publicKey);
  EXPECT_EQ(loadedMlDsa.privateKey, mlDsa.privateKey);
  EXPECT_EQ(loadedMlDsa.keyFingerprint, mlDsa.keyFingerprint);
  EXPECT_EQ(runTask(s.loadSignedPreKey()), signedPreKey);
  EXPECT_EQ(runTask(s.loadAllOneTimePreKeys()), oneTimePreKeys);
  EXPECT_EQ(runTask(s.loadOneTimePreKey(1001)), oneTimePreKeys[1]);
  EXPECT_EQ(runTask(s.loadOtpkUsageCount()), 7);
  EXPECT_EQ(runTask(s.loadNextOneTimePreKeyId()), 1100);
  EXPECT_FALSE(runTask(s.reservePreKeyUpload("device-a", clock->nowMillis() + 1)));

  const auto loadedSession = runTask(s.loadSession("peer", "device-p"));
  ASSERT_TRUE(loadedSession);
  EXPECT_EQ(*loadedSession, sessionState);
  // Restoring and exporting again must give the same state: the loaded record is complete enough
  // to rebuild the ratchet.
  AppRatchet restored(sodium, clock);
  restored.restore(*loadedSession);
  EXPECT_EQ(restored.exportState(), sessionState);
  EXPECT_EQ(runTask(s.loadSessionArchive("peer", "device-p")), archive);

  // The test does not move the clock, so changedAt shows FakeClock's start, 1'700'000'000 seconds
  // after the epoch, as ISO 8601 in UTC with milliseconds.
  const OrderedJson verifiedTrust = {{"identityKey", peerIdentityB64},
                                     {"verified", true},
                                     {"pqPublicKey", peerPq},
                                     {"changedAt", "2023-11-14T22:13:20.000Z"}};
  EXPECT_EQ(runTask(s.loadTrustedIdentity("peer", "device-p")), verifiedTrust);
  const OrderedJson pinnedTrust = {{"identityKey", peerIdentityB64}, {"verified", false}};
  EXPECT_EQ(runTask(s.loadTrustedIdentity("peer", "device-q")), pinnedTrust);
  EXPECT_EQ(runTask(s.listTrustedDeviceIds("peer")),
            (std::vector<std::string>{"device-p", "device-q"}));

  const auto loadedSenderKeys = runTask(s.loadSenderKeys("group-1"));
  ASSERT_TRUE(loadedSenderKeys);
  SenderKeyStore reloaded(sodium, clock);
  reloaded.loadFromJson(*loadedSenderKeys);
  EXPECT_EQ(reloaded.keys(), senderKeys.keys());
  EXPECT_EQ(runTask(s.loadGroupMemberFingerprint("group-1")), "3f9a…c0");
  EXPECT_EQ(runTask(s.loadSenderKeyDelivered("group-1", "peer", "device-p")), 1);
  EXPECT_EQ(runTask(s.listSessionUserIds()), (std::vector<std::string>{"peer"}));
  EXPECT_EQ(runTask(s.listSessionDeviceIds("peer")), (std::vector<std::string>{"device-p"}));
  EXPECT_EQ(runTask(s.listSenderKeyGroupIds()), (std::vector<std::string>{"group-1"}));

  runTask(s.deleteIdentityKeyPair());
  runTask(s.deleteOneTimePreKey(1000));
  runTask(s.deleteSession("peer", "device-p"));
  runTask(s.deleteSenderKeys("group-1"));
  EXPECT_EQ(runTask(s.loadIdentityKeyPair()), std::nullopt);
  EXPECT_EQ(runTask(s.loadAllOneTimePreKeys()).size(), 2u);
  EXPECT_EQ(runTask(s.loadSession("peer", "device-p")), std::nullopt);
  EXPECT_EQ(runTask(s.loadSenderKeys("group-1")), std::nullopt);
}

// --- Keys and value forms

TEST_F(KeyMaterialTest, RecordsLieUnderTheirKeysInTheirValueForms) {
  runTask(service.saveSignedPreKey({{"id", 0}, {"publicKey", "cHVi"}}));
  runTask(service.saveSignedPreKey({{"id", 5}, {"publicKey", "b3RoZXI="}}));
  runTask(service.saveOneTimePreKey(12, {{"id", 12}}));
  runTask(service.saveOtpkUsageCount(3));
  runTask(service.saveNextOneTimePreKeyId(200));
  // The last argument counts microseconds: 1'714'564'800'123'000 becomes 2024-05-01T12:00:00.123Z.
  // The next call leaves out the PQ key and the time, and the stored record then lacks those
  // members, while the empty identity key is kept as "".
  runTask(service.saveTrustedIdentity("p", "d1", "aWs=", "cHE=", true, 1'714'564'800'123'000));
  runTask(service.saveTrustedIdentity("p", "d2", "", std::nullopt, false));
  runTask(service.saveGroupMemberFingerprint("g", "abc def"));
  runTask(service.markSenderKeyDelivered("g", "m", "d", 42));
  runTask(service.saveSessionArchive("p\"q", "d", {{{"archivedAt", 5}, {"state", {{"x", 1}}}}}));

  // The literal keys and texts fix the stored format: a change to it would leave existing records
  // unfound or unreadable. Delivery marks and archives carry their ids encoded in the key, whereas
  // trust and fingerprint keys hold them as they are.
  const std::pair<std::string, std::string> expected[] = {
      {"messenger/u1/pre_keys/signed_pre_key_0", R"({"id":0,"publicKey":"cHVi"})"},
      {"messenger/u1/pre_keys/signed_pre_key_5", R"({"id":5,"publicKey":"b3RoZXI="})"},
      {"messenger/u1/pre_keys/one_time_pre_key_12", R"({"id":12})"},
      {"messenger/u1/meta/otpk_usage_count", "3"},
      {"messenger/u1/meta/next_otpk_id", "200"},
      {"messenger/u1/trust/p/d1",
       R"({"identityKey":"aWs=","verified":true,"pqPublicKey":"cHE=","changedAt":"2024-05-01T12:00:00.123Z"})"},
      {"messenger/u1/trust/p/d2", R"({"identityKey":"","verified":false})"},
      {"messenger/u1/meta/group_members_g", "abc def"},
      {"messenger/u1/meta/skd_sent_v2/Zw==/bQ==/ZA==", "42"},
      {"messenger/u1/session_archives/WyJwXCJxIiwiZCJd", R"([{"archivedAt":5,"state":{"x":1}}])"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(stored(key), value) << key;
  // Only id 0 is the signed pre-key in use.
  EXPECT_EQ(runTask(service.loadSignedPreKey()), (OrderedJson{{"id", 0}, {"publicKey", "cHVi"}}));
  runTask(service.deleteLegacyKemPreKey());
  put("messenger/u1/pre_keys/kem_pre_key", "{}");
  runTask(service.deleteLegacyKemPreKey());
  EXPECT_EQ(stored("messenger/u1/pre_keys/kem_pre_key"), std::nullopt);

  // A record without an integer id has no key to go under.
  for (const OrderedJson& bad : {OrderedJson{{"publicKey", "x"}}, OrderedJson{{"id", "0"}}}) {
    EXPECT_THROW(runTask(service.saveSignedPreKey(bad)), TypeError);
  }
}

TEST_F(KeyMaterialTest, CountersAndDeliveryMarksReadLeniently) {
  // Nothing is stored yet: the counters start at 0, while a delivery mark is nullopt, so that
  // never delivered differs from any stored number.
  EXPECT_EQ(runTask(service.loadOtpkUsageCount()), 0);
  EXPECT_EQ(runTask(service.loadNextOneTimePreKeyId()), 0);
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g", "m", "d")), std::nullopt);
  // A word or a fraction is not an integer, so the loads answer as if nothing were stored instead
  // of failing.
  put("messenger/u1/meta/otpk_usage_count", "many");
  put("messenger/u1/meta/next_otpk_id", "1.5");
  put("messenger/u1/meta/skd_sent/g/m/d", "latest");
  EXPECT_EQ(runTask(service.loadOtpkUsageCount()), 0);
  EXPECT_EQ(runTask(service.loadNextOneTimePreKeyId()), 0);
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g", "m", "d")), std::nullopt);
}

TEST_F(KeyMaterialTest, DamagedSingleRecordsFailTheirLoadAndStay) {
  struct Case {
    std::string key;
    // A function and not a task, because each record is loaded twice and a load must be started
    // afresh each time.
    std::function<Task<std::optional<OrderedJson>>()> load;
  };
  const Case cases[] = {
      {"messenger/u1/identity/key_pair", [&] { return service.loadIdentityKeyPair(); }},
      {"messenger/u1/pq_keys/ml_dsa_keypair", [&] { return service.loadMLDSAKeyPair(); }},
      {"messenger/u1/pre_keys/signed_pre_key_0", [&] { return service.loadSignedPreKey(); }},
      {"messenger/u1/pre_keys/one_time_pre_key_3", [&] { return service.loadOneTimePreKey(3); }},
      {"messenger/u1/sessions/p/d", [&] { return service.loadSession("p", "d"); }},
      {"messenger/u1/trust/p/d", [&] { return service.loadTrustedIdentity("p", "d"); }},
      {"messenger/u1/sender_keys/g", [&] { return service.loadSenderKeys("g"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    put(c.key, "{\"cut off");
    EXPECT_EQ(errorText<FormatError>(c.load()), "Invalid JSON");
    // Valid JSON this time, but an array where an object is needed, so the error is TypeError and
    // not FormatError.
    put(c.key, "[1,2]");
    EXPECT_THROW(runTask(c.load()), TypeError);
    EXPECT_EQ(stored(c.key), "[1,2]");
  }
  const std::string archiveKey = service.sessionArchiveKey("p", "d");
  // An archive is an array of objects, so here the lone object is the wrong shape, and so is an
  // array with the number 7 in it.
  for (const char* bad : {R"({"archivedAt":1})", R"([{"archivedAt":1},7])"}) {
    put(archiveKey, bad);
    EXPECT_THROW(runTask(service.loadSessionArchive("p", "d")), TypeError);
  }
}

// --- Pre-key upload reservations

TEST_F(KeyMaterialTest, ReservationCooldownIsOneHourToTheMillisecond) {
  const int64_t t = nowMs();
  const std::string key = service.preKeyUploadKey("device-a");
  struct Step {
    int64_t advanceMs;  // clock move before the reservation
    bool granted;
    int64_t storedMs;  // the reservation time on disk afterwards
  };
  // The moves add up. From t the clock goes to t+1h-1ms, t+1h, t-1h, t+2h-1ms and t+2h. After the
  // first, a reservation is granted at t+1h and t+2h, each exactly 3'600'000 ms after the last
  // granted one, and refused in between and when the clock lies behind it.
  const Step steps[] = {
      {0, true, t},
      {kHourMs - 1, false, t},                // one millisecond short
      {1, true, t + kHourMs},                 // exactly the cooldown
      {-2 * kHourMs, false, t + kHourMs},     // clock moved back behind the last reservation
      {3 * kHourMs - 1, false, t + kHourMs},  // back at t + 2h - 1
      {1, true, t + 2 * kHourMs},
  };
  for (const auto& step : steps) {
    clock->advanceMicros(step.advanceMs * 1000);
    SCOPED_TRACE(nowMs() - t);
    EXPECT_EQ(runTask(service.reservePreKeyUpload("device-a", nowMs())), step.granted);
    // A refusal must leave the earlier time in place; if it were overwritten, repeated attempts
    // would push the end of the cooldown ahead of them.
    EXPECT_EQ(stored(key), std::to_string(step.storedMs));
  }
  // Another device id has its own reservation.
  EXPECT_TRUE(runTask(service.reservePreKeyUpload("device-b", nowMs())));
  EXPECT_EQ(stored(service.preKeyUploadKey("device-b")), std::to_string(nowMs()));
}

TEST_F(KeyMaterialTest, InvalidReservationTimesFailAndBlockNothingLater) {
  const std::string key = service.preKeyUploadKey("device-a");
  // A stored time that is negative, not a number or empty is an error. It does not count as no
  // reservation, and the text stays in the box.
  for (const char* bad : {"-5", "soon", ""}) {
    SCOPED_TRACE(bad);
    put(key, bad);
    EXPECT_EQ(errorText<StateError>(service.reservePreKeyUpload("device-a", nowMs())),
              "Invalid persisted pre-key upload reservation");
    EXPECT_EQ(stored(key), bad);
  }
  runTask(secureBox->remove(key));
  EXPECT_EQ(errorText<StateError>(service.reservePreKeyUpload("device-a", -1)),
            "Invalid pre-key upload time");
  EXPECT_EQ(stored(key), std::nullopt);
  // A stored time still wins over a negative now: within the cooldown is a refusal.
  put(key, "0");
  // -1 minus the stored 0 is -1, less than the cooldown, so the answer is false and not the error
  // for a negative time.
  EXPECT_FALSE(runTask(service.reservePreKeyUpload("device-a", -1)));
  runTask(secureBox->remove(key));
  EXPECT_TRUE(runTask(service.reservePreKeyUpload("device-a", 0)));
  EXPECT_EQ(stored(key), "0");
}

TEST_F(KeyMaterialTest, ConcurrentReservationsOfOneDeviceTakeTurns) {
  // MemoryBox answers reads without suspending, so over it alone one reservation could be finished
  // before the next begins, and the test would prove nothing about turns.
  runTask(secure->attach(std::make_shared<YieldingBox>(secureBox)));
  const int64_t t = nowMs();
  // Started together: without the per-key chain each would read no reservation.
  std::vector<Task<bool>> sameDevice;
  // The times are t, t+1 and t+2. In turn, the first stores t and the other two find it one and
  // two milliseconds old.
  for (int i = 0; i < 3; ++i) sameDevice.push_back(service.reservePreKeyUpload("device-a", t + i));
  Task<bool> otherDevice = service.reservePreKeyUpload("device-b", t);
  EXPECT_TRUE(runTask(sameDevice[0]));
  EXPECT_FALSE(runTask(sameDevice[1]));
  EXPECT_FALSE(runTask(sameDevice[2]));
  EXPECT_TRUE(runTask(otherDevice));
  EXPECT_EQ(stored(service.preKeyUploadKey("device-a")), std::to_string(t));

  // A failing reservation in the chain hands on to the next one.
  Task<bool> failing = service.reservePreKeyUpload("device-c", -1);
  Task<bool> next = service.reservePreKeyUpload("device-c", t);
  // The error reaches the caller of the failing reservation; the one queued behind it still runs
  // and finds nothing stored, so it is granted.
  EXPECT_THROW(runTask(failing), StateError);
  EXPECT_TRUE(runTask(next));
  // Afterwards the chain starts afresh.
  EXPECT_FALSE(runTask(service.reservePreKeyUpload("device-c", t + kHourMs - 1)));
  EXPECT_TRUE(runTask(service.reservePreKeyUpload("device-c", t + kHourMs)));
}

// --- Session archives

TEST_F(KeyMaterialTest, ArchivePruneKeepsTwoEntriesOfTheLastSevenDays) {
  // An entry is kept when its age is between 0 and seven days, both included, and at most two such
  // entries stay, the first in list order.
  struct Case {
    const char* name;
    std::vector<int64_t> agesMs;      // stored newest first; negative ages lie in the future
    std::vector<int64_t> keptAgesMs;  // empty: the archive is deleted
  };
  // In the last case -1 is in the future and kWeekMs + 1 too old, so 6 days and 7 days fill the
  // two places. The entry one millisecond old comes after them and is dropped: the place in the
  // list counts, not the age.
  const Case cases[] = {
      {"first two of three", {1 * kDayMs, 3 * kDayMs, 5 * kDayMs}, {1 * kDayMs, 3 * kDayMs}},
      {"exactly seven days", {0, kWeekMs}, {0, kWeekMs}},
      {"a millisecond over", {kWeekMs + 1, 2 * kDayMs}, {2 * kDayMs}},
      {"all too old", {8 * kDayMs, 30 * kDayMs}, {}},
      {"in the future", {-1, kDayMs}, {kDayMs}},
      {"clock moved back behind all", {-kHourMs, -kDayMs}, {}},
      {"old ones skipped before the limit",
       {-1, kWeekMs + 1, 6 * kDayMs, kWeekMs, 1},
       {6 * kDayMs, kWeekMs}},
  };
  const int64_t now = nowMs();
  auto entries = [&](const std::vector<int64_t>& ages) {
    std::vector<OrderedJson> list;
    for (int64_t age : ages) list.push_back({{"archivedAt", now - age}, {"state", {{"age", age}}}});
    return list;
  };
  for (const auto& c : cases) {
    // The case name serves as device id, which puts all archives in the box at once for a single
    // prune.
    runTask(service.saveSessionArchive("peer", c.name, entries(c.agesMs)));
  }
  // The saves above are not to be counted among the prune's writes below.
  secureBox->calls.clear();
  runTask(service.pruneSessionArchives(now));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deleted archive loads as an empty list, so this comparison alone would not show whether
    // the record is gone; the next line does.
    EXPECT_EQ(runTask(service.loadSessionArchive("peer", c.name)), entries(c.keptAgesMs));
    EXPECT_EQ(stored(service.sessionArchiveKey("peer", c.name)).has_value(), !c.keptAgesMs.empty());
  }
  // Everything the prune wrote went through one transaction: one journal record.
  int journalWrites = 0;
  for (const auto& call : secureBox->calls) {
    journalWrites += call == "write messenger/_transaction/v1";
  }
  EXPECT_EQ(journalWrites, 1);
  EXPECT_TRUE(skippedRecordWarnings().empty());

  runTask(service.saveSessionArchive("peer", "first two of three", {}));
  EXPECT_EQ(stored(service.sessionArchiveKey("peer", "first two of three")), std::nullopt);
}

TEST_F(KeyMaterialTest, ADamagedArchiveIsLoggedAndSkippedByThePrune) {
  const int64_t now = nowMs();
  // The texts fail at different points: the JSON parser, the outer array, its elements, a missing
  // time and a time given as text.
  const std::pair<const char*, const char*> damaged[] = {
      {"not json", "[{\"archivedAt\":"},
      {"not an array", R"({"archivedAt":1})"},
      {"not objects", "[1,2]"},
      {"no time", R"([{"state":{}}])"},
      {"text time", R"([{"archivedAt":"1700000000000","state":{}}])"},
  };
  for (const auto& [device, text] : damaged) put(service.sessionArchiveKey("peer", device), text);
  // Eight days old, so this archive has to disappear: the prune goes on in spite of the damaged
  // records.
  runTask(service.saveSessionArchive("peer", "old",
                                     {{{"archivedAt", now - 8 * kDayMs}, {"state", {}}}}));
  runTask(service.saveSessionArchive("peer", "recent", {{{"archivedAt", now - 1}, {"state", {}}}}));

  runTask(service.pruneSessionArchives(now));
  EXPECT_EQ(stored(service.sessionArchiveKey("peer", "old")), std::nullopt);
  EXPECT_EQ(runTask(service.loadSessionArchive("peer", "recent")).size(), 1u);
  for (const auto& [device, text] : damaged) {
    EXPECT_EQ(stored(service.sessionArchiveKey("peer", device)), text) << device;
  }
  const auto warnings = skippedRecordWarnings();
  // ASSERT, because warnings[0] is read next. Which damaged record comes first is left open, so
  // just the common key prefix is looked for.
  ASSERT_EQ(warnings.size(), std::size(damaged));
  EXPECT_NE(warnings[0].find("messenger/u1/session_archives/"), std::string::npos);
}

TEST_F(KeyMaterialTest, ArchivePruneNeedsAnUnlockedVault) {
  runTask(service.saveSessionArchive("peer", "d", {{{"archivedAt", 0}, {"state", {}}}}));
  runTask(secure->detach());
  // Leaves out what saving and detaching did; the prune must fail before it so much as lists the
  // keys.
  secureBox->calls.clear();
  EXPECT_THROW(runTask(service.pruneSessionArchives(nowMs())), VaultLockedError);
  EXPECT_TRUE(secureBox->calls.empty());
}

// --- One-time pre-keys

TEST_F(KeyMaterialTest, ADamagedOneTimePreKeyIsLoggedAndSkippedByTheListingAndThePrune) {
  for (int64_t id : {1, 2, 4}) runTask(service.saveOneTimePreKey(id, {{"id", id}}));
  // Record 3 is cut off and does not parse; record 5 is valid JSON but a string, not an object.
  put(service.oneTimePreKeyKey(3), "{\"id\":3,");
  put(service.oneTimePreKeyKey(5), "\"five\"");

  EXPECT_EQ(runTask(service.loadAllOneTimePreKeys()),
            (std::vector<OrderedJson>{{{"id", 1}}, {{"id", 2}}, {{"id", 4}}}));
  EXPECT_EQ(skippedRecordWarnings().size(), 2u);

  LogService::instance().clear();
  std::vector<int64_t> seen;
  // Returns true for a record to be deleted: 2 and 4 go, 1 stays. Records 3 and 5 are not passed
  // to it and stay too, since a damaged record is not judged.
  auto evenIds = [&](const OrderedJson& record) {
    seen.push_back(record["id"].get<int64_t>());
    return record["id"].get<int64_t>() % 2 == 0;
  };
  runTask(service.pruneOneTimePreKeys(evenIds));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(runTask(service.listKeys(service.oneTimePreKeyPrefix())),
            (std::vector<std::string>{service.oneTimePreKeyKey(1), service.oneTimePreKeyKey(3),
                                      service.oneTimePreKeyKey(5)}));
  const auto warnings = skippedRecordWarnings();
  ASSERT_EQ(warnings.size(), 2u);
  // The message names the key and gives the cause in brackets; 3 comes before 5 as the box lists
  // its keys in order.
  EXPECT_EQ(
      warnings[0].rfind(
          "[Storage] Beschädigter Eintrag übersprungen: " + service.oneTimePreKeyKey(3) + " (", 0),
      0u);
  // A single load still fails on it.
  EXPECT_THROW(runTask(service.loadOneTimePreKey(3)), FormatError);
}

// --- Sessions

TEST_F(KeyMaterialTest, SessionListingsKeepPeersApart) {
  // The id "u" is the beginning of "u2", and the saves alternate, so a listing that compared keys
  // without the closing "/" would mix the two.
  for (const auto& [user, device] : std::vector<std::pair<std::string, std::string>>{
           {"u", "d1"}, {"u2", "d3"}, {"u", "d2"}, {"u2", "d4"}, {"v", "d5"}}) {
    runTask(service.saveSession(user, device, {{"device", device}}));
  }
  put("messenger/u1/sessions/u/", "{}");         // empty device id
  put("messenger/u1/sessions//d6", "{}");        // empty user id
  put("messenger/u1/sessions/no-device", "{}");  // no "/"

  EXPECT_EQ(runTask(service.listSessionDeviceIds("u")), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(runTask(service.listSessionDeviceIds("u2")), (std::vector<std::string>{"d3", "d4"}));
  EXPECT_EQ(runTask(service.listSessionUserIds()), (std::vector<std::string>{"u", "u2", "v"}));

  runTask(service.deleteAllSessionsForUser("u"));
  EXPECT_TRUE(runTask(service.listSessionDeviceIds("u")).empty());
  // The listing passes over the entry with the empty device id, but deleting the user's sessions
  // has to remove it too.
  EXPECT_EQ(stored("messenger/u1/sessions/u/"), std::nullopt);
  EXPECT_EQ(runTask(service.listSessionDeviceIds("u2")), (std::vector<std::string>{"d3", "d4"}));
  EXPECT_EQ(runTask(service.loadSession("u2", "d3")), (OrderedJson{{"device", "d3"}}));
}

// --- Trust records

TEST_F(KeyMaterialTest, APerUserTrustRecordIsAdoptedPerDeviceButNeverAsVerified) {
  const std::string legacyKey = service.legacyTrustKey("peer");
  const std::string legacy = R"({"identityKey":"aWs=","verified":true,"pqPublicKey":"cHE="})";
  put(legacyKey, legacy);

  // No expected key, or another one: nothing is adopted.
  EXPECT_EQ(runTask(service.loadTrustedIdentity("peer", "d1")), std::nullopt);
  EXPECT_EQ(runTask(service.loadTrustedIdentity("peer", "d1", "b3RoZXI=")), std::nullopt);
  EXPECT_EQ(stored(service.trustKey("peer", "d1")), std::nullopt);

  // The user verified the old per-user record, not this device: it is copied unverified.
  const OrderedJson adopted = {
      {"identityKey", "aWs="}, {"verified", false}, {"pqPublicKey", "cHE="}};
  // This load also writes: the adopted copy is stored under the device's own key.
  EXPECT_EQ(runTask(service.loadTrustedIdentity("peer", "d1", "aWs=")), adopted);
  EXPECT_EQ(stored(service.trustKey("peer", "d1")),
            R"({"identityKey":"aWs=","verified":false,"pqPublicKey":"cHE="})");
  EXPECT_EQ(stored(legacyKey), legacy);  // kept for the user's other devices
  EXPECT_EQ(runTask(service.loadTrustedIdentity("peer", "d2", "aWs=")), adopted);

  // Once a device has its own record, that is the answer, verified or not.
  runTask(service.saveTrustedIdentity("peer", "d1", "aWs=", "cHE=", true));
  // The expected key differs from the stored one here, but it matters for adoption alone and does
  // not hide the device's record.
  EXPECT_EQ(runTask(service.loadTrustedIdentity("peer", "d1", "b3RoZXI="))->at("verified"), true);

  // A per-user record without a verified member, or with other members, keeps them in order.
  put(service.legacyTrustKey("peer2"),
      R"({"changedAt":"2024-01-01T00:00:00.000Z","identityKey":"aWs="})");
  // The old record has no verified member; the copy gets one, set to false, and changedAt is
  // carried over.
  EXPECT_EQ(runTask(service.loadTrustedIdentity("peer2", "d", "aWs=")),
            (OrderedJson{{"identityKey", "aWs="},
                         {"verified", false},
                         {"changedAt", "2024-01-01T00:00:00.000Z"}}));
  // A damaged per-user record fails the load and stays.
  put(service.legacyTrustKey("peer3"), "not json");
  EXPECT_THROW(runTask(service.loadTrustedIdentity("peer3", "d", "aWs=")), FormatError);
}

TEST_F(KeyMaterialTest, TrustedDeviceIdsSkipNestedSuffixesAndThePerUserRecord) {
  runTask(service.saveTrustedIdentity("peer", "d1", "aWs=", std::nullopt, false));
  runTask(service.saveTrustedIdentity("peer", "d2", "aWs=", std::nullopt, false));
  put(service.legacyTrustKey("peer"), R"({"identityKey":"aWs=","verified":true})");
  // Behind the user's prefix stands nested/d3, which contains a "/" and so is not listed as a
  // device id; in the next line nothing stands there.
  put("messenger/u1/trust/peer/nested/d3", "{}");
  put("messenger/u1/trust/peer/", "{}");
  // peer2 begins with peer, so d9 would slip in if the prefix were compared without its "/".
  runTask(service.saveTrustedIdentity("peer2", "d9", "aWs=", std::nullopt, false));
  EXPECT_EQ(runTask(service.listTrustedDeviceIds("peer")), (std::vector<std::string>{"d1", "d2"}));
}

// --- Group sender keys

TEST_F(KeyMaterialTest, SenderKeyGroupsAndDeliveryMarksArePerGroup) {
  runTask(service.saveSenderKeys("g", {{"k", 1}}));
  runTask(service.saveSenderKeys("g2", {{"k", 2}}));
  put("messenger/u1/sender_keys/", "{}");
  EXPECT_EQ(runTask(service.listSenderKeyGroupIds()), (std::vector<std::string>{"g", "g2"}));

  runTask(service.markSenderKeyDelivered("g", "m", "d1", 3));
  runTask(service.markSenderKeyDelivered("g", "m", "d2", 4));
  runTask(service.markSenderKeyDelivered("g2", "m", "d1", 5));
  // Clears the marks of g for both devices; the mark 5 of g2, whose id also begins with g, has to
  // stay.
  runTask(service.clearSenderKeyDelivered("g"));
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g", "m", "d1")), std::nullopt);
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g", "m", "d2")), std::nullopt);
  EXPECT_EQ(runTask(service.loadSenderKeyDelivered("g2", "m", "d1")), 5);
  EXPECT_EQ(runTask(service.loadGroupMemberFingerprint("g")), std::nullopt);
}

// --- Locked vault, no user, transactions

TEST_F(KeyMaterialTest, ALockedVaultReadsAsEmptyAndRefusesChanges) {
  // Stored before the vault is locked, so the empty answers below come from the lock and not from
  // missing data.
  runTask(service.saveIdentityKeyPair({{"publicKey", "x"}}));
  runTask(service.saveOneTimePreKey(1, {{"id", 1}}));
  runTask(service.saveOtpkUsageCount(9));
  runTask(service.saveSession("p", "d", {}));
  runTask(secure->detach());

  EXPECT_EQ(runTask(service.loadIdentityKeyPair()), std::nullopt);
  EXPECT_TRUE(runTask(service.loadAllOneTimePreKeys()).empty());
  EXPECT_EQ(runTask(service.loadOtpkUsageCount()), 0);
  EXPECT_TRUE(runTask(service.listSessionUserIds()).empty());
  EXPECT_TRUE(runTask(service.loadSessionArchive("p", "d")).empty());
  EXPECT_EQ(runTask(service.loadTrustedIdentity("p", "d", "aWs=")), std::nullopt);
  EXPECT_THROW(runTask(service.saveOtpkUsageCount(10)), VaultLockedError);
  EXPECT_THROW(runTask(service.deleteSession("p", "d")), VaultLockedError);
  // A reservation has to write, so a locked vault is an error here and not a plain refusal with
  // false.
  EXPECT_THROW(runTask(service.reservePreKeyUpload("dev", nowMs())), VaultLockedError);
  EXPECT_THROW(runTask(service.saveTrustedIdentity("p", "d", "", std::nullopt, true)),
               VaultLockedError);
}

TEST_F(KeyMaterialTest, EveryAccessorNeedsASignedInUser) {
  service.setCurrentUserId(std::nullopt);
  // The wrappers drop the results, which brings calls of different types to Task<void>. The
  // closures live in this array while their coroutines run, as a coroutine lambda reaches its
  // captures through the closure.
  const std::function<Task<void>()> calls[] = {
      [&]() -> Task<void> { co_await service.loadIdentityKeyPair(); },
      [&]() -> Task<void> { co_await service.loadAllOneTimePreKeys(); },
      [&]() -> Task<void> { co_await service.reservePreKeyUpload("d", 0); },
      [&]() -> Task<void> { co_await service.listSessionUserIds(); },
      [&]() -> Task<void> { co_await service.pruneSessionArchives(0); },
      [&]() -> Task<void> { co_await service.loadTrustedIdentity("p", "d", "k"); },
      [&]() { return service.clearSenderKeyDelivered("g"); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(errorText<StateError>(call()),
              "StorageService: No user ID set. Call setCurrentUserId() first.");
  }
  EXPECT_TRUE(secureBox->live().empty());
}

TEST_F(KeyMaterialTest, AccessorsJoinTheCallersTransaction) {
  // Starts at -1, which differs from both the unset count 0 and the saved 1, so the check shows
  // that the read inside the transaction ran.
  int64_t countInside = -1;
  std::vector<std::string> devicesInside;
  auto body = [&]() -> Task<void> {
    co_await service.saveOtpkUsageCount(1);
    co_await service.saveSession("p", "d", {{"x", 1}});
    countInside = co_await service.loadOtpkUsageCount();
    devicesInside = co_await service.listSessionDeviceIds("p");
    // Thrown after both writes and both reads: the reads have seen the uncommitted values, and the
    // exception makes atomic undo the writes and pass the error on.
    throw std::runtime_error("rolled back");
  };
  EXPECT_THROW(runTask(service.atomic(body)), std::runtime_error);
  EXPECT_EQ(countInside, 1);
  EXPECT_EQ(devicesInside, (std::vector<std::string>{"d"}));
  EXPECT_TRUE(secureBox->live().empty());
}
