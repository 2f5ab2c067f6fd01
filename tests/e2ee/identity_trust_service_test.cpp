// Trust records of peer devices over the real box on disk: pinning on first sight, change
// detection and its state table, accepting and verifying, the aggregate, the sending gate, the
// safety-number rows and how damaged records and a locked vault reach the caller.
#include "e2ee/identity_trust_service.h"

#include <map>

#include "core/iso_time.h"
#include "crypto/safety_number.h"
#include "e2ee/e2ee_test_support.h"

using namespace varnel;
using namespace varnel::test;

namespace varnel {
// Readable failures.
void PrintTo(IdentityTrustStatus status, std::ostream* os) { *os << toString(status); }
// Only the first eight base64 characters of a key are printed, enough to tell the test keys apart.
// substr(0, 8) also accepts shorter text, so the empty identity key of a record without keys
// prints as nothing and does not throw.
void PrintTo(const IdentityTrust& t, std::ostream* os) {
  *os << toString(t.status) << " " << t.identityKey.substr(0, 8) << "… "
      << (t.pqPublicKey ? t.pqPublicKey->substr(0, 8) + "…" : std::string("none"));
}
void PrintTo(const AggregateTrust& t, std::ostream* os) { *os << toString(t.status); }
// Prints the device id and the first ten characters of its safety number, then the trust part,
// which a row may lack; the optional is tested before it is dereferenced.
void PrintTo(const DeviceTrust& t, std::ostream* os) {
  *os << t.deviceId << " " << t.safetyNumber.substr(0, 10) << "… ";
  if (t.trust) {
    PrintTo(*t.trust, os);
  } else {
    *os << "no trust";
  }
}
}  // namespace varnel

namespace {

// The encryption service with the peer's device list and key bundles from a script.
class TrustE2ee final : public E2eeService {
 public:
  using E2eeService::E2eeService;

  // Device lists by user id; a user not listed has none.
  std::map<std::string, std::vector<std::string>> deviceLists;
  // (user id, forceRefresh) of every device-list request.
  std::vector<std::pair<std::string, bool>> deviceListCalls;
  // Key-bundle answers by device id; a device not listed gets 404.
  std::map<std::string, ApiResult<OrderedJson>> bundles;
  // REST requests in the order they were started, GET and POST alike, so that a test can check
  // paths and queries afterwards.
  std::vector<RestCall> calls;

  // Scripts a successful answer holding both keys. A second call for the same device replaces the
  // first, which is how a test lets a device change its keys between two visits. Answers with a
  // missing key or an error status have to be put into bundles directly.
  void serve(const std::string& deviceId, const std::string& identityKey,
             const std::string& pqKey) {
    bundles.insert_or_assign(
        deviceId, ApiResult<OrderedJson>(ApiOk<OrderedJson>{
                      OrderedJson{{"identity_key", identityKey}, {"pq_public_key", pqKey}}, 200}));
  }

  // Stands in for the device-list request. An unlisted user yields an empty list and no error, and
  // the sending gate treats an empty list as a case of its own.
  Task<std::vector<std::string>> remoteDeviceIds(std::string userId,
                                                 bool forceRefresh = false) override {
    // Recorded before the co_await, so the entries follow the order in which requests began.
    // forceRefresh is only noted here; the scripted list is the same either way.
    deviceListCalls.emplace_back(userId, forceRefresh);
    co_await async::delay(0);
    const auto it = deviceLists.find(userId);
    co_return it == deviceLists.end() ? std::vector<std::string>{} : it->second;
  }

 protected:
  // Answers from bundles by the device_id query value alone and ignores the path, so a test that
  // cares about the path must check it in calls.
  Task<ApiResult<OrderedJson>> restGet(std::string path, QueryParams query) override {
    RestCall call{"GET", std::move(path), std::move(query), nullptr};
    // A copy goes into the list and the loop below reads the local one. A reference into calls
    // could dangle if another request were pushed during the delay and the vector moved its
    // elements.
    calls.push_back(call);
    co_await async::delay(0);
    for (const auto& [name, value] : call.query) {
      if (name != "device_id") continue;
      const auto it = bundles.find(value);
      // Returns a copy, so the entry stays scripted for later requests. It may just as well be an
      // error, such as the 500 set for d2 in the device-row test.
      if (it != bundles.end()) co_return it->second;
    }
    co_return ApiError{"Not found", 404, OrderedJson{{"message", "Not found"}}};
  }
  // No scripted POST exists: each one is recorded and answered with status 500.
  Task<ApiResult<OrderedJson>> restPost(std::string path, OrderedJson body) override {
    calls.push_back(RestCall{"POST", std::move(path), {}, std::move(body)});
    co_await async::delay(0);
    co_return ApiError{"Unexpected", 500, std::nullopt};
  }
};

// Builds a key as one byte repeated size times, in base64. keyOf(32, 0x01) decodes to 32 bytes of
// 0x01; sizes off by one, such as 31 or 33, give well-formed base64 with a wrong key length.
std::string keyOf(size_t size, uint8_t fill) { return base64Encode(Bytes(size, fill)); }

// The six keys use six different fill bytes, so a swapped or mixed-up key shows in a comparison. K
// keys are 32-byte identity keys, P keys are ML-DSA public keys of full length.
const std::string K1 = keyOf(32, 0x01);
const std::string K2 = keyOf(32, 0x02);
const std::string K3 = keyOf(32, 0x03);
const std::string P1 = keyOf(MLDSAKeyPair::kPublicKeyBytes, 0x11);
const std::string P2 = keyOf(MLDSAKeyPair::kPublicKeyBytes, 0x12);
const std::string P3 = keyOf(MLDSAKeyPair::kPublicKeyBytes, 0x13);

// A trust record's stored text, members in their written order.
std::string record(const std::string& identityKey, bool verified,
                   std::optional<std::string> pqKey = std::nullopt,
                   std::optional<std::string> changedAt = std::nullopt) {
  // OrderedJson keeps the order of insertion. The tests compare stored records as text, so these
  // assignments must stay in the order in which the service writes its members.
  OrderedJson r;
  r["identityKey"] = identityKey;
  r["verified"] = verified;
  // A missing value leaves the member out and does not write null. record(K2, false) therefore has
  // just identityKey and verified, which is what accepting without an ML-DSA key must store.
  if (pqKey) r["pqPublicKey"] = *pqKey;
  if (changedAt) r["changedAt"] = *changedAt;
  return compactJson(r);
}

using Logged = std::vector<std::pair<LogLevel, std::string>>;
// Collects the level and text of the trust messages logged since the last clear(). rfind with
// position 0 matches only at the start of a message, so entries of other components do not disturb
// the comparison.
Logged trustLog() {
  Logged out;
  for (const LogEntry& e : LogService::instance().logs()) {
    if (e.message.rfind("[Trust]", 0) == 0) out.emplace_back(e.level, e.message);
  }
  return out;
}

// These texts are compared in full and name user "peer" and device "d1", so the state table has to
// use exactly these ids.
const std::string kPinnedLog = "[Trust] Identity-Key von peer/d1 erstmals gepinnt";
const std::string kChangedLog =
    "[Trust] Identity-Key von peer/d1 hat sich GEÄNDERT – möglicher Neuaufbau dieses Geräts "
    "oder ein Angriff";
const std::string kAcceptedLog =
    "[Trust] Geänderter Identity-Key von peer/d1 übernommen (Verifikation zurückgesetzt)";

// Puts the trust service on top of the scripted encryption service, with storage, signer and clock
// from the base fixture. Since the tests share that storage object with the service, they can
// plant a record behind its back and read back exactly what it wrote.
class TrustTest : public E2eeTest {
 protected:
  void SetUp() override {
    E2eeTest::SetUp();
    // A failed ASSERT in the base set-up only returns from that function. Without this check the
    // lines below would go on with a fixture that is only partly built.
    if (HasFatalFailure()) return;
    e2ee = makeE2ee();
    // Needed before expectedNumber() can be used, as that dereferences the own identity. Tests for
    // a missing identity build a second service and leave this step out.
    runTask(e2ee->loadOrCreateIdentity());
    trust = std::make_unique<IdentityTrustService>(storage, e2ee, clock);
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the trust service first, then the encryption
    // service, then the base fixture on whose objects both were built.
    trust.reset();
    e2ee.reset();
    E2eeTest::TearDown();
  }

  // Makes a service for user "u1" without loading an identity; the caller decides whether to do
  // that. Without an argument it uses the fixture's signer, while a new Signer stands for an
  // account without an ML-DSA key.
  std::shared_ptr<TrustE2ee> makeE2ee(std::shared_ptr<Signer> withSigner = nullptr) {
    auto made =
        std::make_shared<TrustE2ee>(api, withSigner ? withSigner : signer, sodium, storage, clock);
    made->currentUserId = "u1";
    return made;
  }

  // Writes the text as it is, past the trust service, so damaged records can be planted too. An
  // empty optional deletes the record, which is how a table row starts from "never seen".
  void store(const std::string& device, const std::optional<std::string>& text,
             const std::string& user = "peer") {
    if (text) {
      runTask(storage->writeKey(storage->trustKey(user, device), *text));
    } else {
      runTask(storage->deleteKey(storage->trustKey(user, device)));
    }
  }
  std::optional<std::string> stored(const std::string& device, const std::string& user = "peer") {
    return storedValue(storage->trustKey(user, device));
  }

  // The number both users see for a peer device with these keys.
  std::string expectedNumber(const std::string& identityKey, const std::string& pqKey) {
    // Each side is its identity key followed by its ML-DSA key, as raw bytes. The order within a
    // side matters, and so does which user id goes with which side. The number is computed without
    // the trust service, so it can serve as the expected value.
    const Bytes local =
        concat({e2ee->identity()->publicKey, base64Decode(*signer->publicKeyBase64())});
    const Bytes remote = concat({base64Decode(identityKey), base64Decode(pqKey)});
    return SafetyNumber::compute(local, "u1", remote, "peer");
  }

  // Expected records call this before the service runs and are then compared as text, so the tests
  // depend on the clock standing still in between.
  std::string now() const { return formatIso8601Utc(clock->nowMicros()); }
  // 86,400 seconds times 1,000,000 microseconds is one day.
  std::string dayAgo() const { return formatIso8601Utc(clock->nowMicros() - 86'400'000'000); }

  std::shared_ptr<TrustE2ee> e2ee;
  std::unique_ptr<IdentityTrustService> trust;
};

}  // namespace

TEST(IdentityTrustStatusTest, TextForm) {
  EXPECT_EQ(toString(IdentityTrustStatus::pinned), "IdentityTrustStatus.pinned");
  EXPECT_EQ(toString(IdentityTrustStatus::verified), "IdentityTrustStatus.verified");
  EXPECT_EQ(toString(IdentityTrustStatus::changed), "IdentityTrustStatus.changed");
}

// --- The state table

TEST_F(TrustTest, StateTransitions) {
  using S = IdentityTrustStatus;
  // pin calls checkAndPin and accept calls acceptChangedIdentity; verify and unverify both call
  // markVerified, with true and false.
  enum class Event { pin, accept, verify, unverify };
  struct Row {
    const char* name;
    std::optional<std::string> before;
    Event event;
    std::string identityKey;
    // Only accept, verify and unverify rows may leave this empty. For pin rows the loop
    // dereferences it, because checkAndPin needs an ML-DSA key.
    std::optional<std::string> pqKey;
    std::optional<IdentityTrust> returned;  // what checkAndPin gives
    std::string after;
    // The status peek derives from the stored record afterwards, without being given any keys.
    S peeked;
    Logged log;
  };
  // A day in the past, so that a change time that was kept can be told from one newly written: had
  // the service dated the record again, it would hold now() and the row would fail.
  const std::string earlier = dayAgo();
  // On a mismatch the answer carries the keys just offered, while the record keeps the old ones,
  // loses its verification and gets a change time. Example: K1 and P1 are verified and K1 with P2
  // arrives. The answer is changed with K1 and P2; the record still holds K1 and P1, now with
  // verified false and changedAt now. Only accept, verify or unverify replaces the keys and drops
  // the mark.
  const Row rows[] = {
      {"first sight pins, unverified",
       std::nullopt,
       Event::pin,
       K1,
       P1,
       IdentityTrust{S::pinned, K1, P1},
       record(K1, false, P1),
       S::pinned,
       {{LogLevel::info, kPinnedLog}}},
      {"pinned, the pinned keys",
       record(K1, false, P1),
       Event::pin,
       K1,
       P1,
       IdentityTrust{S::pinned, K1, P1},
       record(K1, false, P1),
       S::pinned,
       {}},
      {"verified, the pinned keys",
       record(K1, true, P1),
       Event::pin,
       K1,
       P1,
       IdentityTrust{S::verified, K1, P1},
       record(K1, true, P1),
       S::verified,
       {}},
      {"pinned, another identity key: old keys kept, dated now",
       record(K1, false, P1),
       Event::pin,
       K2,
       P1,
       IdentityTrust{S::changed, K2, P1},
       record(K1, false, P1, now()),
       S::changed,
       {{LogLevel::warning, kChangedLog}}},
      {"verified, only the ML-DSA key changed",
       record(K1, true, P1),
       Event::pin,
       K1,
       P2,
       IdentityTrust{S::changed, K1, P2},
       record(K1, false, P1, now()),
       S::changed,
       {{LogLevel::warning, kChangedLog}}},
      {"changed, other keys again: the first change time stays",
       record(K1, false, P1, earlier),
       Event::pin,
       K3,
       P3,
       IdentityTrust{S::changed, K3, P3},
       record(K1, false, P1, earlier),
       S::changed,
       {{LogLevel::warning, kChangedLog}}},
      {"changed, the pinned (old) keys again: still changed",
       record(K1, false, P1, earlier),
       Event::pin,
       K1,
       P1,
       IdentityTrust{S::changed, K1, P1},
       record(K1, false, P1, earlier),
       S::changed,
       {}},
      {"a change mark that is no date, the pinned keys: not changed",
       record(K1, true, P1, "soon"),
       Event::pin,
       K1,
       P1,
       IdentityTrust{S::verified, K1, P1},
       record(K1, true, P1, "soon"),
       S::verified,
       {}},
      {"a change mark that is no date, other keys: dated now",
       record(K1, true, P1, "soon"),
       Event::pin,
       K2,
       P2,
       IdentityTrust{S::changed, K2, P2},
       record(K1, false, P1, now()),
       S::changed,
       {{LogLevel::warning, kChangedLog}}},
      {"a record without keys: the empty identity key is kept",
       R"({"verified":true})",
       Event::pin,
       K1,
       P1,
       IdentityTrust{S::changed, K1, P1},
       record("", false, std::nullopt, now()),
       S::changed,
       {{LogLevel::warning, kChangedLog}}},
      {"changed, accepted: the new keys, unverified",
       record(K1, true, P1, earlier),
       Event::accept,
       K2,
       P2,
       std::nullopt,
       record(K2, false, P2),
       S::pinned,
       {{LogLevel::info, kAcceptedLog}}},
      {"accepted without an ML-DSA key",
       record(K1, false, P1, earlier),
       Event::accept,
       K2,
       std::nullopt,
       std::nullopt,
       record(K2, false),
       S::pinned,
       {{LogLevel::info, kAcceptedLog}}},
      {"changed, verified: settles the change with the given keys",
       record(K1, false, P1, earlier),
       Event::verify,
       K2,
       P2,
       std::nullopt,
       record(K2, true, P2),
       S::verified,
       {}},
      {"no record, verified",
       std::nullopt,
       Event::verify,
       K1,
       P1,
       std::nullopt,
       record(K1, true, P1),
       S::verified,
       {}},
      {"verified, verification taken back",
       record(K1, true, P1),
       Event::unverify,
       K1,
       P1,
       std::nullopt,
       record(K1, false, P1),
       S::pinned,
       {}},
      {"changed, verification taken back",
       record(K1, true, P1, earlier),
       Event::unverify,
       K2,
       P2,
       std::nullopt,
       record(K2, false, P2),
       S::pinned,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows reuse device d1, so the record must be set or deleted first and the log emptied
    // after that; otherwise messages of the previous row would count for this one.
    store("d1", row.before);
    LogService::instance().clear();
    switch (row.event) {
      case Event::pin:
        EXPECT_EQ(runTask(trust->checkAndPin("peer", "d1", row.identityKey, *row.pqKey)),
                  row.returned);
        break;
      case Event::accept:
        runTask(trust->acceptChangedIdentity("peer", "d1", row.identityKey, row.pqKey));
        break;
      case Event::verify:
      case Event::unverify:
        runTask(trust->markVerified("peer", "d1", row.identityKey, row.pqKey,
                                    row.event == Event::verify));
        break;
    }
    EXPECT_EQ(stored("d1"), row.after);
    const std::optional<IdentityTrust> peeked = runTask(trust->peek("peer", "d1"));
    // Fatal on purpose, since the next line dereferences the result.
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->status, row.peeked);
    // Read after peek, so the row also shows that peek adds no trust message of its own.
    EXPECT_EQ(trustLog(), row.log);
  }
}

TEST_F(TrustTest, AChangeShowsTheOldKeysUntilAcceptedAndTheNewOnesAfter) {
  EXPECT_EQ(runTask(trust->peek("peer", "d1")), std::nullopt);
  EXPECT_EQ(runTask(trust->checkAndPin("peer", "d1", K1, P1)).status, IdentityTrustStatus::pinned);
  // The first call pins the keys, this one takes the other path and compares them with the record.
  // Repeating the same keys does not raise the status to verified.
  EXPECT_EQ(runTask(trust->checkAndPin("peer", "d1", K1, P1)).status, IdentityTrustStatus::pinned);
  runTask(trust->markVerified("peer", "d1", K1, P1, true));
  EXPECT_EQ(runTask(trust->checkAndPin("peer", "d1", K1, P1)).status,
            IdentityTrustStatus::verified);

  // checkAndPin reports the keys it was handed and peek those in the record, so during a pending
  // change the two answers name different keys under the same status.
  EXPECT_EQ(runTask(trust->checkAndPin("peer", "d1", K2, P2)),
            (IdentityTrust{IdentityTrustStatus::changed, K2, P2}));
  EXPECT_EQ(runTask(trust->peek("peer", "d1")),
            (IdentityTrust{IdentityTrustStatus::changed, K1, P1}));

  runTask(trust->acceptChangedIdentity("peer", "d1", K2, P2));
  EXPECT_EQ(runTask(trust->peek("peer", "d1")),
            (IdentityTrust{IdentityTrustStatus::pinned, K2, P2}));
  EXPECT_EQ(runTask(trust->checkAndPin("peer", "d1", K2, P2)).status, IdentityTrustStatus::pinned);
}

// A server that shows a device's new keys once and then its old ones again must not make the
// screen show the device as settled while the change is still pending.
TEST_F(TrustTest, ThePinnedKeysWhileAChangeIsPendingStillShowTheChange) {
  // Creates the record directly as verified, with no pinning before it.
  runTask(trust->markVerified("peer", "d1", K1, P1, true));
  e2ee->deviceLists["peer"] = {"d1"};
  e2ee->serve("d1", K2, P2);
  std::vector<DeviceTrust> rows = runTask(trust->devicesFor("u1", "peer"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trust, (IdentityTrust{IdentityTrustStatus::changed, K2, P2}));
  // The record after the first visit, change time included. The comparison further down shows that
  // the second visit neither clears the mark nor rewrites anything.
  const std::optional<std::string> marked = stored("d1");

  e2ee->serve("d1", K1, P1);
  rows = runTask(trust->devicesFor("u1", "peer"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trust, (IdentityTrust{IdentityTrustStatus::changed, K1, P1}));
  // The number follows the keys served on this visit, K1 and P1, although the status still says
  // changed.
  EXPECT_EQ(rows[0].safetyNumber, expectedNumber(K1, P1));
  EXPECT_EQ(stored("d1"), marked);
  // Compares an optional with false, so the "nothing to judge" answer without a value would fail
  // here as well.
  EXPECT_EQ(runTask(trust->allDevicesVerifiedForSending("peer")), false);
}

// --- Aggregate and sending gate

TEST_F(TrustTest, AggregateOverTheStoredDevices) {
  using S = IdentityTrustStatus;
  struct Row {
    const char* name;
    std::map<std::string, std::string> records;
    std::optional<AggregateTrust> expected;
  };
  // Verified needs every stored record to be verified. With a verified and b not, the result is
  // pinned; one pending change among verified devices makes the whole result changed.
  const Row rows[] = {
      {"no record", {}, std::nullopt},
      {"all verified",
       {{"a", record(K1, true, P1)}, {"b", record(K2, true, P2)}},
       AggregateTrust{S::verified}},
      {"one pinned",
       {{"a", record(K1, true, P1)}, {"b", record(K2, false, P2)}},
       AggregateTrust{S::pinned}},
      {"one changed among verified ones",
       {{"a", record(K1, true, P1)},
        {"b", record(K2, false, P2, now())},
        {"c", record(K3, true, P3)}},
       AggregateTrust{S::changed}},
      // The walk ends at the first changed device: a damaged record after it is not read.
      {"changed before a damaged record",
       {{"a", record(K1, false, P1, now())}, {"b", R"({"identityKey":"x","changedAt":5})"}},
       AggregateTrust{S::changed}},
      {"a change mark that is no date",
       {{"a", record(K1, true, P1, "soon")}},
       AggregateTrust{S::verified}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes what the previous row left behind. A record b from an earlier row would otherwise
    // enter the aggregate of a row that lists only a.
    for (const std::string& device : runTask(storage->listTrustedDeviceIds("peer"))) {
      store(device, std::nullopt);
    }
    for (const auto& [device, text] : row.records) store(device, text);
    EXPECT_EQ(runTask(trust->peekAggregate("peer")), row.expected);
  }
}

TEST_F(TrustTest, SendingNeedsEveryListedDeviceVerifiedWithItsMlDsaKey) {
  struct Row {
    const char* name;
    std::vector<std::string> listed;
    std::map<std::string, std::string> records;
    // Three answers: true, false, or no value when the server lists no device, in which case
    // stored records do not count as a substitute.
    std::optional<bool> expected;
  };
  // The pending-change row keeps verified true beside the mark, so it is the mark alone that
  // yields false. The gate is also stricter and quieter than peek: a change mark that is a number
  // gives false here, whereas peek raises a TypeError for it.
  const Row rows[] = {
      {"every device verified",
       {"a", "b"},
       {{"a", record(K1, true, P1)}, {"b", record(K2, true, P2)}},
       true},
      {"a listed device without record", {"a", "b"}, {{"a", record(K1, true, P1)}}, false},
      {"one device unverified",
       {"a", "b"},
       {{"a", record(K1, true, P1)}, {"b", record(K2, false, P2)}},
       false},
      {"a pending change", {"a"}, {{"a", record(K1, true, P1, now())}}, false},
      {"a change mark that is no date", {"a"}, {{"a", record(K1, true, P1, "soon")}}, false},
      {"a change mark that is no text",
       {"a"},
       {{"a", R"({"identityKey":"x","verified":true,"pqPublicKey":"p","changedAt":5})"}},
       false},
      {"no ML-DSA key", {"a"}, {{"a", record(K1, true)}}, false},
      {"verified not a literal true",
       {"a"},
       {{"a", R"({"identityKey":"x","verified":"true","pqPublicKey":"p"})"}},
       false},
      {"an empty device list, records stored", {}, {{"a", record(K1, true, P1)}}, std::nullopt},
      {"stored but unlisted devices do not count",
       {"a"},
       {{"a", record(K1, true, P1)}, {"z", record(K2, false)}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& device : runTask(storage->listTrustedDeviceIds("peer"))) {
      store(device, std::nullopt);
    }
    for (const auto& [device, text] : row.records) store(device, text);
    e2ee->deviceLists["peer"] = row.listed;
    // Emptied for each row, so the comparison below means exactly one request per question to the
    // gate.
    e2ee->deviceListCalls.clear();
    EXPECT_EQ(runTask(trust->allDevicesVerifiedForSending("peer")), row.expected);
    // The list is always fetched afresh.
    EXPECT_EQ(e2ee->deviceListCalls, (std::vector<std::pair<std::string, bool>>{{"peer", true}}));
  }
  // A mark that is no date does not read as changed, yet holds sending back (row above).
  store("a", record(K1, true, P1, "soon"));
  EXPECT_EQ(runTask(trust->peek("peer", "a"))->status, IdentityTrustStatus::verified);
}

// --- Safety numbers

TEST_F(TrustTest, SafetyNumberOfOneDevice) {
  // d1 has both keys, nopq only the identity key, and "other" no record at all, so rows for
  // "other" depend on the given arguments alone.
  store("d1", record(K1, true, P1));
  store("nopq", record(K1, true));
  struct Row {
    const char* name;
    std::string device;
    std::optional<std::string> identityKey;
    std::optional<std::string> pqKey;
    std::optional<std::string> expected;
  };
  // Each missing key is filled in separately: for d1 with K2 given and no ML-DSA key, the number
  // is that of K2 and P1. A key of the wrong length gives no number and no exception; one byte too
  // few and one too many are tried for both kinds.
  const Row rows[] = {
      {"both keys given", "other", K2, P2, expectedNumber(K2, P2)},
      {"both keys from the record", "d1", std::nullopt, std::nullopt, expectedNumber(K1, P1)},
      {"the missing ML-DSA key from the record", "d1", K2, std::nullopt, expectedNumber(K2, P1)},
      {"no record, no keys", "other", std::nullopt, std::nullopt, std::nullopt},
      {"the record has no ML-DSA key", "nopq", std::nullopt, std::nullopt, std::nullopt},
      {"identity key of 31 bytes", "other", keyOf(31, 1), P1, std::nullopt},
      {"identity key of 33 bytes", "other", keyOf(33, 1), P1, std::nullopt},
      {"ML-DSA key of 1951 bytes", "other", K1, keyOf(1951, 1), std::nullopt},
      {"ML-DSA key of 1953 bytes", "other", K1, keyOf(1953, 1), std::nullopt},
      {"empty identity key", "other", "", P1, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(runTask(trust->safetyNumber(row.device, "u1", row.identityKey, row.pqKey, "peer")),
              row.expected);
  }
  // The peer computes the same digits from its side.
  const std::string number = *runTask(trust->safetyNumber("other", "u1", K2, P2, "peer"));
  EXPECT_EQ(number.size(), 60u);
  EXPECT_EQ(number, SafetyNumber::compute(concat({base64Decode(K2), base64Decode(P2)}), "peer",
                                          concat({e2ee->identity()->publicKey,
                                                  base64Decode(*signer->publicKeyBase64())}),
                                          "u1"));

  // Without the own identity key or the own ML-DSA key there is no number.
  auto noIdentity = makeE2ee();
  // This encryption service never loaded an identity. The trust service does not load one by
  // itself but answers without a number.
  IdentityTrustService withoutIdentity(storage, noIdentity, clock);
  EXPECT_EQ(runTask(withoutIdentity.safetyNumber("d1", "u1", K1, P1, "peer")), std::nullopt);
  // Here the identity is loaded, so the missing ML-DSA key is the only reason for there being no
  // number.
  auto noPq = makeE2ee(std::make_shared<Signer>());
  runTask(noPq->loadOrCreateIdentity());
  IdentityTrustService withoutPq(storage, noPq, clock);
  EXPECT_EQ(runTask(withoutPq.safetyNumber("d1", "u1", K1, P1, "peer")), std::nullopt);
}

// --- Rows of the safety-number screen

TEST_F(TrustTest, DeviceRowsAreSortedDedupedAndPinOrDetectFromTheServedBundles) {
  // Listed by the server, stored, or both; each once, in text order.
  e2ee->deviceLists["peer"] = {"d3", "d1", "d6", "d4"};
  // The server lists d1, d3, d4 and d6 while d1, d2, d5 and d6 are stored; together that makes d1
  // to d6, and the server's order is deliberately unsorted.
  store("d1", record(K1, true, P1));
  store("d2", record(K2, false, P2));
  // No bundle is scripted for d5, so its fetch gets 404 and the service falls back on this record.
  // Its ML-DSA key is one byte short, hence no number and no row.
  store("d5", record(K3, true, keyOf(1951, 5)));
  store("d6", record(K3, true, P3));
  e2ee->serve("d1", K1, P1);  // the pinned keys
  e2ee->bundles.insert_or_assign(
      "d2", ApiResult<OrderedJson>(ApiError{"Server error", 500, std::nullopt}));
  e2ee->serve("d3", K3, P3);       // first sight
  e2ee->bundles.insert_or_assign(  // no ML-DSA key served: nothing to pin, nothing stored
      "d4", ApiResult<OrderedJson>(ApiOk<OrderedJson>{OrderedJson{{"identity_key", K1}}, 200}));
  e2ee->serve("d6", K2, P2);  // other keys than pinned

  const std::vector<DeviceTrust> rows = runTask(trust->devicesFor("u1", "peer"));
  using S = IdentityTrustStatus;
  // Four of the six devices get a row. For d6 both the number and the trust entry use the served
  // K2 and P2, not the pinned K3 and P3, so the user compares what the device presents now.
  const std::vector<DeviceTrust> expected = {
      {"d1", expectedNumber(K1, P1), IdentityTrust{S::verified, K1, P1}},
      // The failed fetch: the row comes from the stored record.
      {"d2", expectedNumber(K2, P2), IdentityTrust{S::pinned, K2, P2}},
      {"d3", expectedNumber(K3, P3), IdentityTrust{S::pinned, K3, P3}},
      // d4 has neither a record nor a served ML-DSA key; d5's stored key is 1951 bytes.
      {"d6", expectedNumber(K2, P2), IdentityTrust{S::changed, K2, P2}},
  };
  EXPECT_EQ(rows, expected);

  EXPECT_EQ(stored("d3"), record(K3, false, P3));
  EXPECT_EQ(stored("d4"), std::nullopt);
  // Building the rows writes to storage: d6 was verified before and now has verified false and a
  // change time, still with its old keys.
  EXPECT_EQ(stored("d6"), record(K3, false, P3, now()));
  // The device list fetched afresh; every bundle fetched once, without taking a one-time
  // pre-key.
  EXPECT_EQ(e2ee->deviceListCalls, (std::vector<std::pair<std::string, bool>>{{"peer", true}}));
  std::vector<std::string> fetched;
  for (const RestCall& call : e2ee->calls) {
    // Fatal checks here and on the query size, because the lines below index into the query and a
    // POST is recorded with an empty one.
    ASSERT_EQ(call.method, "GET");
    EXPECT_EQ(call.path, "/api/v1/users/peer/key-bundle");
    ASSERT_EQ(call.query.size(), 2u);
    EXPECT_EQ(call.query[0].first, "device_id");
    EXPECT_EQ(call.query[1], (std::pair<std::string, std::string>{"consume_otpk", "false"}));
    fetched.push_back(call.query[0].second);
  }
  // Devices known only from storage, d2 and d5, are fetched as well, and the requests go out in
  // the order of the sorted ids.
  EXPECT_EQ(fetched, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5", "d6"}));
}

TEST_F(TrustTest, OwnDeviceRowsLeaveThisDeviceOutAndShowOneLinkedAMomentAgo) {
  const std::string self = runTask(e2ee->deviceIdentity().deviceId());
  // This device's own record, as the set-up stores it, and another device that the server
  // lists for the first time.
  store(self, record(base64Encode(e2ee->identity()->publicKey), true, signer->publicKeyBase64()),
        "u1");
  e2ee->deviceLists["u1"] = {self, "d9"};
  e2ee->serve("d9", K1, P1);
  // This device is listed, stored and served with matching keys, so nothing but the filter on the
  // own device can keep it out of the rows.
  e2ee->serve(self, base64Encode(e2ee->identity()->publicKey), *signer->publicKeyBase64());

  const std::vector<DeviceTrust> rows = runTask(trust->devicesFor("u1", "u1"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].deviceId, "d9");
  ASSERT_TRUE(rows[0].trust);
  EXPECT_EQ(rows[0].trust->status, IdentityTrustStatus::pinned);
  EXPECT_EQ(e2ee->deviceListCalls, (std::vector<std::pair<std::string, bool>>{{"u1", true}}));
  // Another user's list that happens to hold this device's id keeps it.
  e2ee->deviceLists["peer"] = {self};
  // Trust records are kept per user and device, so the record stored under u1 does not apply here;
  // the same id under "peer" is seen for the first time, with other keys.
  e2ee->serve(self, K2, P2);
  EXPECT_EQ(runTask(trust->devicesFor("u1", "peer")).size(), 1u);
}

TEST_F(TrustTest, NoOwnKeysNoRows) {
  auto noIdentity = makeE2ee();
  noIdentity->deviceLists["peer"] = {"d1"};
  noIdentity->serve("d1", K1, P1);
  // Shares storage with the fixture but has no own identity key, so no safety number can be
  // computed, and a device without a number gets no row.
  IdentityTrustService service(storage, noIdentity, clock);
  EXPECT_TRUE(runTask(service.devicesFor("u1", "peer")).empty());
  // Opening the screen still pinned the device.
  EXPECT_EQ(stored("d1"), record(K1, false, P1));
}

// --- Failures reach the caller

TEST_F(TrustTest, DamagedRecordsAreRaisedAndStayStored) {
  struct Row {
    const char* name;
    std::string text;
  };
  // All of these are well-formed JSON with one member of the wrong type, which record() cannot
  // produce. A change mark that is text but no date, "soon" in the state table, is not an error.
  const Row rows[] = {
      {"change mark is a number", R"({"identityKey":"a","verified":false,"changedAt":5})"},
      {"identity key is a number", R"({"identityKey":5,"verified":false})"},
      {"ML-DSA key is an object", R"({"identityKey":"a","verified":false,"pqPublicKey":{}})"},
      {"verified is text", R"({"identityKey":"a","verified":"yes"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store("d1", row.text);
    EXPECT_THROW(runTask(trust->peek("peer", "d1")), TypeError);
    // Raising matters most here: if a damaged record counted as missing, the offered keys would be
    // pinned as a first sight and the old record lost.
    EXPECT_THROW(runTask(trust->checkAndPin("peer", "d1", K1, P1)), TypeError);
    EXPECT_EQ(stored("d1"), row.text);
  }

  // Keys that are not base64.
  store("d1", record("not base64!", true, P1));
  // No keys are passed, so both come from the record and its identity key fails to decode. That
  // raises, unlike a key of the wrong length, which only gives no number.
  EXPECT_THROW(runTask(trust->safetyNumber("d1", "u1", std::nullopt, std::nullopt, "peer")),
               FormatError);
  e2ee->deviceLists["peer"] = {"d1"};
  // No bundle is served for d1, so the stored keys are used. The undecodable key fails the whole
  // call; the device is not quietly left out of the rows.
  EXPECT_THROW(runTask(trust->devicesFor("u1", "peer")), FormatError);
  EXPECT_EQ(stored("d1"), record("not base64!", true, P1));
}

TEST_F(TrustTest, ALockedVaultIsRaisedUnchanged) {
  // Pinned while the vault is still open, so that accepting and verifying below have an existing
  // record to work on.
  runTask(trust->checkAndPin("peer", "d1", K1, P1));
  runTask(secure->detach());
  // Comparing the text as well as the type shows that the error arrives as raised, without being
  // wrapped or reworded on the way.
  const std::string locked = VaultLockedError::kText;
  // Uses d2, which has no record, so the first sight of a device also fails openly and does not
  // report a pin that was never stored.
  EXPECT_EQ(errorText<VaultLockedError>(trust->checkAndPin("peer", "d2", K1, P1)), locked);
  EXPECT_EQ(errorText<VaultLockedError>(trust->acceptChangedIdentity("peer", "d1", K2, P2)),
            locked);
  EXPECT_EQ(errorText<VaultLockedError>(trust->markVerified("peer", "d1", K1, P1, true)), locked);
}
