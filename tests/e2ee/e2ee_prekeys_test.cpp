// Identity and pre-key publication over the real box on disk, with the server's answers from a
// script: the keep rule on its boundaries, the bundle and the records an upload makes, its
// limits and refusals, the one-hour reservation (kept after a refusal or success, given back
// after a local or transient failure), single flight, the refresh decision and the maintenance
// cadence.
#include <limits>

#include "crypto/bundle_authentication.h"
#include "crypto/pq_kem.h"
#include "e2ee/e2ee_test_support.h"

using namespace varnel;
using namespace varnel::test;

namespace {

// Seven days in seconds, 7 * 86400. The tests use it as the lifetime of a one-time pre-key and
// also as the time a record is still kept after its expiry.
constexpr int64_t kWeek = 604800;

// Returns the names in the object's iteration order, so comparing the result with a list checks
// the order of the fields as well as their presence.
std::vector<std::string> keysOf(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Fixture with an initialized service over real storage. The service records its requests in calls
// and takes the server's replies from answer; time moves only through clock, so the tests can land
// exactly on a boundary second.
class PreKeyTest : public E2eeTest {
 protected:
  void SetUp() override {
    E2eeTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // here before service is used.
    if (HasFatalFailure()) return;
    runTask(service->init());
    // Requests made by init are forgotten, so the counts and indexes in the tests cover only what
    // the test itself triggers.
    service->calls.clear();
  }

  std::string deviceId() { return runTask(service->deviceIdentity().deviceId()); }

  // A one-time pre-key record valid from now, as an upload stores it.
  OrderedJson validRecord(int64_t id) {
    // The span is exactly kWeek, the longest the keep rule accepts; one second more and the record
    // would be pruned.
    const int64_t now = clock->nowSeconds();
    return OrderedJson{{"id", id}, {"issued_at", now}, {"expires_at", now + kWeek}};
  }
  // Fills the pool with live records in one transaction. Their ids start at 50'000, away from the
  // ranges that uploads give out in these tests (from 0, 100 or 1000), so no record is
  // overwritten. The coroutine lambda is a named local because its captures live in the closure
  // object, which must outlast the run.
  void storeValidRecords(int64_t count) {
    auto write = [this, count]() -> Task<void> {
      for (int64_t id = 0; id < count; ++id) {
        co_await storage->saveOneTimePreKey(50'000 + id, validRecord(50'000 + id));
      }
    };
    runTask(storage->atomic(write), 120000);
  }
  // The predicate selects the records to delete, so answering true for each one empties the pool.
  // The next id and the signed pre-key are left as they are.
  void dropAllOneTimePreKeys() {
    runTask(storage->pruneOneTimePreKeys([](const OrderedJson&) { return true; }));
  }
  size_t heldOneTimePreKeys() { return runTask(storage->loadAllOneTimePreKeys()).size(); }
  ApiResult<OrderedJson> upload() { return runTask(service->uploadKeyBundle(), 120000); }
  // Searches from the newest request backwards and returns null if nothing was posted. The pointer
  // refers into service->calls, so it must not be used after calls is cleared or another request
  // is recorded.
  const RestCall* lastPost() const {
    for (auto it = service->calls.rbegin(); it != service->calls.rend(); ++it) {
      if (it->method == "POST") return &*it;
    }
    return nullptr;
  }
};

}  // namespace

// --- Keep rule

TEST(PreKeyKeepRuleTest, Boundaries) {
  const int64_t now = 1'700'000'000;
  const int64_t max = std::numeric_limits<int64_t>::max();
  // A record is kept when both times are integers in int64 range, it is issued before it expires,
  // the span is at most 604800 s and less than 604800 s have passed since expiry. With expires_at
  // = now - 604800 + 1 the age is 604799 and it stays; one second older and it goes. The last row
  // has an expiry at the int64 maximum, where adding a week to expires_at would overflow.
  struct Case {
    const char* name;
    OrderedJson record;
    bool kept;
  } cases[] = {
      {"valid", {{"issued_at", now}, {"expires_at", now + kWeek}}, true},
      {"issued at 0", {{"issued_at", 0}, {"expires_at", kWeek}}, false},
      {"issued negative", {{"issued_at", -5}, {"expires_at", 100}}, false},
      {"span one second too long", {{"issued_at", now}, {"expires_at", now + kWeek + 1}}, false},
      {"issued at expiry", {{"issued_at", now}, {"expires_at", now}}, false},
      {"issued after expiry", {{"issued_at", now}, {"expires_at", now - 1}}, false},
      {"expired 604799 s ago",
       {{"issued_at", now - 2 * kWeek + 1}, {"expires_at", now - kWeek + 1}},
       true},
      {"expired 604800 s ago",
       {{"issued_at", now - 2 * kWeek}, {"expires_at", now - kWeek}},
       false},
      {"issued in the future", {{"issued_at", now + 10}, {"expires_at", now + 20}}, true},
      {"times as text", {{"issued_at", "1"}, {"expires_at", "2"}}, false},
      {"time as fraction", {{"issued_at", 1.5}, {"expires_at", now}}, false},
      {"no times", OrderedJson::object(), false},
      {"expiry beyond int64",
       {{"issued_at", 1}, {"expires_at", static_cast<uint64_t>(max) + 1}},
       false},
      {"expiry near int64 max", {{"issued_at", max - 10}, {"expires_at", max}}, true},
  };
  for (const auto& c : cases) {
    // The rule takes the time as an argument and needs no service object, so the table runs
    // without storage or clock.
    EXPECT_EQ(E2eeService::keepsOneTimePreKey(c.record, now), c.kept) << c.name;
  }
}

TEST_F(PreKeyTest, PruneDeletesTheRecordsTheKeepRuleDrops) {
  const int64_t now = clock->nowSeconds();
  runTask(storage->saveOneTimePreKey(1, validRecord(1)));
  // Expired exactly 604800 s ago, the first second at which the rule drops a record.
  runTask(storage->saveOneTimePreKey(
      2, OrderedJson{{"id", 2}, {"issued_at", now - 2 * kWeek}, {"expires_at", now - kWeek}}));
  // A record without times can't be shown to be valid, so pruning removes it too instead of
  // keeping it forever.
  runTask(storage->saveOneTimePreKey(3, OrderedJson{{"id", 3}}));
  runTask(service->pruneExpiredPreKeys());
  EXPECT_TRUE(runTask(storage->loadOneTimePreKey(1)));
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(2)));
  EXPECT_FALSE(runTask(storage->loadOneTimePreKey(3)));
}

TEST_F(PreKeyTest, IncrementOtpkUsageStoresTheCount) {
  runTask(service->incrementOtpkUsage());
  runTask(service->incrementOtpkUsage());
  EXPECT_EQ(service->otpkUsageCount(), 2);
  // Read from storage and not from the service, which shows that the count is written out and not
  // just held in memory.
  EXPECT_EQ(runTask(storage->loadOtpkUsageCount()), 2);
}

TEST_F(PreKeyTest, IdentityQueries) {
  EXPECT_TRUE(runTask(service->hasLocalIdentity()));
  EXPECT_EQ(service->pqPublicKeyBase64(), signer->publicKeyBase64());
  // A null signer is allowed at construction; the key query then gives an empty result instead of
  // failing.
  auto noSigner = std::make_unique<ScriptedE2eeService>(api, nullptr, sodium, storage, clock);
  EXPECT_FALSE(noSigner->pqPublicKeyBase64());
  runTask(storage->deleteIdentityKeyPair());
  // The answer follows the stored key pair: the same service object says no as soon as the pair is
  // deleted.
  EXPECT_FALSE(runTask(service->hasLocalIdentity()));
}

// --- Publication

TEST_F(PreKeyTest, TheFirstPublicationMakesIds0To99AndTheExactRequest) {
  // Taken before the upload. The clock stands still during the call, so the whole batch must carry
  // exactly this second.
  const int64_t issued = clock->nowSeconds();
  const ApiResult<OrderedJson> r = upload();
  ASSERT_TRUE(r.isOk());
  // The upload asks the server for its own profile first; the user id u1 ends up in the post path
  // and in the signed input below.
  EXPECT_EQ(service->count("GET", "/api/v1/users/me"), 1);
  const RestCall* post = lastPost();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->path, "/api/v1/users/u1/key-bundle");
  const OrderedJson& body = post->body;
  // The list is compared in order, so moving a field in the request fails here even if the content
  // is the same.
  EXPECT_EQ(keysOf(body),
            (std::vector<std::string>{"device_id", "identity_key", "signed_pre_key",
                                      "signed_pre_key_signature", "one_time_pre_keys",
                                      "kem_pre_key", "kem_pre_key_signature", "pq_public_key"}));
  EXPECT_EQ(body["device_id"], deviceId());
  EXPECT_EQ(body["identity_key"], base64Encode(service->identity()->publicKey));
  // At the top level there is only a marker and an empty signature. The ML-KEM keys and their
  // signatures travel with the single one-time entries, one pair for each id.
  EXPECT_EQ(body["kem_pre_key"], "one-time-v3");
  EXPECT_EQ(body["kem_pre_key_signature"], "");
  EXPECT_EQ(body["pq_public_key"], *signer->publicKeyBase64());
  // The signed pre-key is signed with the identity key.
  EXPECT_TRUE(
      sodium->ed25519Verify(base64Decode(body["signed_pre_key"].get<std::string>()),
                            base64Decode(body["signed_pre_key_signature"].get<std::string>()),
                            service->identity()->publicKey));

  const OrderedJson& entries = body["one_time_pre_keys"];
  ASSERT_EQ(entries.size(), 100u);
  for (int64_t i = 0; i < 100; ++i) {
    const OrderedJson& e = entries[i];
    ASSERT_EQ(keysOf(e),
              (std::vector<std::string>{"id", "key", "kem_key", "issued_at", "expires_at",
                                        "ratchet_profile", "kem_signature"}));
    ASSERT_EQ(e["id"], i);
    ASSERT_EQ(e["issued_at"], issued);
    ASSERT_EQ(e["expires_at"], issued + kWeek);
    ASSERT_EQ(e["ratchet_profile"], "messenger-pq-kem-ratchet-v1");
    ASSERT_EQ(base64Decode(e["kem_key"].get<std::string>()).size(), PqKem::kPublicKeyBytes);
    // The signed input is rebuilt from the posted body together with the user and device id. It
    // ties the ML-KEM key to the identity key, the signed pre-key, the ML-DSA key, the one-time
    // key, its id and both times, so an entry whose fields differ from what was signed fails the
    // check below.
    const Bytes input = bundleSignatureInput(
        "u1", deviceId(), body["identity_key"].get<std::string>(),
        body["signed_pre_key"].get<std::string>(), e["kem_key"].get<std::string>(),
        body["pq_public_key"].get<std::string>(), i, e["key"].get<std::string>(), issued,
        issued + kWeek);
    ASSERT_TRUE(signer->verifyBytes(input, body["pq_public_key"].get<std::string>(),
                                    e["kem_signature"].get<std::string>()))
        << i;
  }

  // First id plus batch size, 0 + 100: the stored value is the next unused id, not the last used
  // one.
  EXPECT_EQ(runTask(storage->loadNextOneTimePreKeyId()), 100);
  EXPECT_EQ(heldOneTimePreKeys(), 100u);
  // One record from the middle of the batch stands for the rest. It holds the private halves,
  // which are absent from the field list of the published entry checked above.
  const auto record = runTask(storage->loadOneTimePreKey(42));
  ASSERT_TRUE(record);
  EXPECT_EQ(keysOf(*record),
            (std::vector<std::string>{"id", "publicKey", "privateKey", "kemPrivateKey",
                                      "ratchet_profile", "issued_at", "expires_at"}));
  EXPECT_EQ((*record)["publicKey"], entries[42]["key"]);
  EXPECT_EQ(base64Decode((*record)["kemPrivateKey"].get<std::string>()).size(),
            PqKem::kSecretKeyBytes);
  // The stored ML-KEM secret opens what is sealed to the published ML-KEM key.
  const KemEncapsulation sealed =
      PqKem::encapsulate(base64Decode(entries[42]["kem_key"].get<std::string>()));
  // ML-KEM decapsulation with a wrong secret key doesn't report an error but yields a different
  // secret, so only comparing the two shared secrets proves that the stored and the published key
  // belong together.
  EXPECT_EQ(PqKem::decapsulate(sealed.ciphertext,
                               base64Decode((*record)["kemPrivateKey"].get<std::string>())),
            sealed.sharedSecret);
  const auto signedPreKey = runTask(storage->loadSignedPreKey());
  ASSERT_TRUE(signedPreKey);
  EXPECT_EQ((*signedPreKey)["id"], 0);
  EXPECT_EQ((*signedPreKey)["publicKey"], body["signed_pre_key"]);
  // This mark is set on the stored signed pre-key by the publication. The refresh decision reads
  // it: without it the bundle counts as unpublished and is renewed.
  EXPECT_EQ((*signedPreKey)["publishedRatchetProfile"], "messenger-pq-kem-ratchet-v1");
  EXPECT_TRUE(runTask(service->hasLocalKeyBundle()));
}

TEST_F(PreKeyTest, WithoutANextIdButWithASignedPreKeyIdsStartAt1000) {
  // A signed pre-key without a stored next id means that ids may have been given out before.
  // Starting at 1000 instead of 0 keeps the new batch away from such low ids.
  const auto pair = sodium->generateX25519KeyPair();
  runTask(storage->saveSignedPreKey(OrderedJson{{"id", 0},
                                                {"publicKey", base64Encode(pair.publicKey)},
                                                {"privateKey", base64Encode(pair.secretKey)}}));
  // The signed pre-key alone is not a bundle: there are no one-time pre-keys yet and it has no
  // publishedRatchetProfile.
  EXPECT_FALSE(runTask(service->hasLocalKeyBundle()));
  ASSERT_TRUE(upload().isOk());
  const OrderedJson& entries = lastPost()->body["one_time_pre_keys"];
  EXPECT_EQ(entries.front()["id"], 1000);
  EXPECT_EQ(entries.back()["id"], 1099);
  // 1000 + 100, so the jump happens once and later batches continue from the stored id.
  EXPECT_EQ(runTask(storage->loadNextOneTimePreKeyId()), 1100);
  // The stored signed pre-key is kept.
  EXPECT_EQ(lastPost()->body["signed_pre_key"], base64Encode(pair.publicKey));
}

TEST_F(PreKeyTest, AtMost2000OneTimePreKeysAreHeld) {
  // The limit counts the new batch as well: 1901 + 100 = 2001 is refused, while 1900 + 100 = 2000
  // below just fits.
  storeValidRecords(1901);
  const ApiResult<OrderedJson> refused = upload();
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.error()->message, "Pre-key retention limit reached");
  // Status 0 marks an error without an HTTP answer. The limit is checked before the first request,
  // so not even the own profile is fetched.
  EXPECT_EQ(refused.error()->statusCode, 0);
  EXPECT_TRUE(service->calls.empty());

  runTask(storage->deleteOneTimePreKey(50'000));  // 1900 left
  // This succeeds at the same clock second as the refusal, so the refusal can't have left a
  // reservation behind.
  ASSERT_TRUE(upload().isOk());
  EXPECT_EQ(heldOneTimePreKeys(), 2000u);
}

TEST_F(PreKeyTest, RefusalsWithoutIdentityOrSigningKey) {
  // A missing signer and a signer without a key pair must end in the same message, because neither
  // can sign the ML-KEM keys.
  struct Case {
    const char* name;
    bool identity;
    std::shared_ptr<Signer> signer;
    const char* message;
  } cases[] = {
      {"no identity", false, signer, "Identity not initialized"},
      {"no signer", true, nullptr, "ML-DSA signing key required"},
      {"signer without key pair", true, std::make_shared<Signer>(), "ML-DSA signing key required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service on the same storage and clock, not initialized: its identity is loaded only
    // when the row asks for it.
    auto other = std::make_unique<ScriptedE2eeService>(api, c.signer, sodium, storage, clock);
    other->currentUserId = "u1";
    if (c.identity) runTask(other->loadOrCreateIdentity());
    const ApiResult<OrderedJson> r = runTask(other->uploadKeyBundle());
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->message, c.message);
    EXPECT_EQ(r.error()->statusCode, 0);
    EXPECT_TRUE(other->calls.empty());
  }
  // Nothing was reserved by the refusals.
  EXPECT_TRUE(upload().isOk());
}

TEST_F(PreKeyTest, ASecondUploadWithinTheHourIsDeferredAndGeneratesNothing) {
  ASSERT_TRUE(upload().isOk());
  service->calls.clear();
  // One second short of the hour. The reservation runs for 3600 s from the first upload, and the
  // step of one second further down reaches it exactly.
  clock->advanceSeconds(3599);
  const ApiResult<OrderedJson> deferred = upload();
  ASSERT_FALSE(deferred.isOk());
  EXPECT_EQ(deferred.error()->message, "Pre-key upload deferred by persistent cooldown");
  EXPECT_EQ(deferred.error()->statusCode, 429);
  ASSERT_TRUE(deferred.error()->details);
  // The status is the one a server would use for its own limit; the code in the details names the
  // local cooldown.
  EXPECT_EQ(compactJson(*deferred.error()->details), R"({"code":"pre_key_upload_cooldown"})");
  EXPECT_TRUE(service->calls.empty());
  // An unchanged next id and pool size show that the cooldown is checked before keys are made, so
  // deferred tries don't use up ids.
  EXPECT_EQ(runTask(storage->loadNextOneTimePreKeyId()), 100);
  EXPECT_EQ(heldOneTimePreKeys(), 100u);
  clock->advanceSeconds(1);
  // The deferred try at 3599 s must not have renewed the reservation, otherwise this one would be
  // deferred as well.
  EXPECT_TRUE(upload().isOk());
}

// Each row lets one upload end in a certain way and then tries again a minute later. As 60 s is
// far inside the hour, the second try gets through only if the first gave its reservation back. A
// 400 or 429 is a decision of the server and keeps it; status 0, 500 and 503 may pass on their own
// and release it.
TEST_F(PreKeyTest, OnlyALocalOrTransientFailureGivesTheReservationBack) {
  struct Case {
    const char* name;
    std::function<ApiResult<OrderedJson>(const RestCall&)> answer;
    bool damagedSignedPreKey;
    bool released;
  } cases[] = {
      {"own profile unreachable",
       [](const RestCall& c) -> ApiResult<OrderedJson> {
         if (c.path == "/api/v1/users/me") return ApiError{"Network error: refused", 0, {}};
         return ScriptedE2eeService::defaultAnswer(c);
       },
       false, true},
      {"upload lost on the way",
       [](const RestCall& c) -> ApiResult<OrderedJson> {
         if (c.method == "POST") return ApiError{"Network error: reset", 0, {}};
         return ScriptedE2eeService::defaultAnswer(c);
       },
       false, true},
      {"server error 500",
       [](const RestCall& c) -> ApiResult<OrderedJson> {
         if (c.method == "POST") return ApiError{"HTTP 500", 500, OrderedJson::object()};
         return ScriptedE2eeService::defaultAnswer(c);
       },
       false, true},
      {"server unavailable 503",
       [](const RestCall& c) -> ApiResult<OrderedJson> {
         if (c.method == "POST") return ApiError{"HTTP 503", 503, OrderedJson::object()};
         return ScriptedE2eeService::defaultAnswer(c);
       },
       false, true},
      {"stored signed pre-key damaged", ScriptedE2eeService::defaultAnswer, true, true},
      {"refused by the server 400",
       [](const RestCall& c) -> ApiResult<OrderedJson> {
         if (c.method == "POST") return ApiError{"Bad Request", 400, OrderedJson::object()};
         return ScriptedE2eeService::defaultAnswer(c);
       },
       false, false},
      {"server cooldown 429",
       [](const RestCall& c) -> ApiResult<OrderedJson> {
         if (c.method == "POST") return ApiError{"Too Many Requests", 429, OrderedJson::object()};
         return ScriptedE2eeService::defaultAnswer(c);
       },
       false, false},
      {"accepted", ScriptedE2eeService::defaultAnswer, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->advanceSeconds(3600);  // past any earlier reservation
    dropAllOneTimePreKeys();
    if (c.damagedSignedPreKey) {
      // The value is not valid JSON, so reading the signed pre-key throws. This is the one row
      // where the upload ends in an exception instead of an error result, and the reservation must
      // be released on that path too.
      runTask(storage->writeKey(storage->signedPreKeyKey(0), "damaged"));
    }
    service->answer = c.answer;
    bool thrown = false;
    try {
      (void)upload();
    } catch (const std::exception&) {
      thrown = true;
    }
    EXPECT_EQ(thrown, c.damagedSignedPreKey);
    // The damaged value has to go before the second try, which would otherwise throw again and say
    // nothing about the reservation.
    if (c.damagedSignedPreKey) runTask(storage->deleteKey(storage->signedPreKeyKey(0)));

    // The next try, a minute later, with a server that accepts.
    clock->advanceSeconds(60);
    service->answer = ScriptedE2eeService::defaultAnswer;
    service->calls.clear();
    const ApiResult<OrderedJson> next = upload();
    if (c.released) {
      EXPECT_TRUE(next.isOk());
      EXPECT_EQ(service->count("POST", "/key-bundle"), 1);
    } else {
      ASSERT_FALSE(next.isOk());
      // The scripted server would accept now and no request was recorded, so this 429 comes from
      // the stored reservation.
      EXPECT_EQ(next.error()->statusCode, 429);
      EXPECT_TRUE(service->calls.empty());
    }
  }
}

// The release names the time of the reservation it wants to undo and does nothing if another one
// is stored. Otherwise an upload that fails late could free the hour that a newer upload has
// claimed.
TEST_F(PreKeyTest, TheReleaseLeavesALaterReservationAlone) {
  const std::string device = deviceId();
  ASSERT_TRUE(runTask(storage->reservePreKeyUpload(device, 1000)));
  // Exactly one hour after the first, in milliseconds: 1000 + 3'600'000 = 3'601'000. At that
  // distance the old reservation no longer blocks and is replaced.
  ASSERT_TRUE(runTask(storage->reservePreKeyUpload(device, 1000 + 3'600'000)));
  runTask(storage->releasePreKeyUpload(device, 1000));
  EXPECT_EQ(storedValue(storage->preKeyUploadKey(device)), "3601000");
  runTask(storage->releasePreKeyUpload(device, 3'601'000));
  EXPECT_FALSE(storedValue(storage->preKeyUploadKey(device)));
}

// Both tasks exist before either is waited for. The second joins the running upload and gets its
// result; a run of its own would meet the fresh reservation and end in 429.
TEST_F(PreKeyTest, TwoUploadsAtOnceMakeOnePost) {
  auto first = service->uploadKeyBundle();
  auto second = service->uploadKeyBundle();
  const ApiResult<OrderedJson> a = runTask(first, 120000);
  const ApiResult<OrderedJson> b = runTask(second, 120000);
  ASSERT_TRUE(a.isOk());
  ASSERT_TRUE(b.isOk());
  EXPECT_EQ(compactJson(a.ok()->data), compactJson(b.ok()->data));
  EXPECT_EQ(service->count("POST", "/key-bundle"), 1);
  EXPECT_EQ(heldOneTimePreKeys(), 100u);
}

// --- Refresh decision

TEST_F(PreKeyTest, TheRefreshDecisionFollowsTheServersBundle) {
  const std::string ownPq = *signer->publicKeyBase64();
  // Builds a bundle that needs no refresh and overwrites single fields. A nullptr in changes
  // leaves the field in place with the value null; it doesn't remove it.
  const auto bundle = [&](OrderedJson changes) {
    OrderedJson b{
        {"kem_pre_key", "one-time-v3"}, {"pq_public_key", ownPq}, {"available_pre_keys", 50}};
    for (const auto& [key, value] : changes.items()) b[key] = value;
    return b;
  };
  // An empty expected value means undecided: after a server error the caller is told neither to
  // renew nor to leave the bundle. With the limit 20, 19 left asks for a refresh and 20 doesn't. A
  // count that is negative, text or null is not read as low, so a malformed count alone triggers
  // no upload. A null log means that the row checks no message.
  struct Case {
    const char* name;
    ApiResult<OrderedJson> answer;
    std::optional<bool> expected;
    const char* log;
  } cases[] = {
      {"no bundle", ApiError{"Not found", 404, OrderedJson::object()}, true,
       "[E2EE] Kein Server-Bundle für dieses Gerät ("},
      {"server error", ApiError{"HTTP 500", 500, OrderedJson::object()}, std::nullopt,
       "[E2EE] Bundle-Prüfung für dieses Gerät nicht möglich: HTTP 500"},
      {"19 left of 20", ApiOk<OrderedJson>{bundle({{"available_pre_keys", 19}}), 200}, true,
       nullptr},
      {"20 left of 20", ApiOk<OrderedJson>{bundle({{"available_pre_keys", 20}}), 200}, false,
       nullptr},
      {"0 left", ApiOk<OrderedJson>{bundle({{"available_pre_keys", 0}}), 200}, true, nullptr},
      {"-1 left", ApiOk<OrderedJson>{bundle({{"available_pre_keys", -1}}), 200}, false, nullptr},
      {"count as text", ApiOk<OrderedJson>{bundle({{"available_pre_keys", "19"}}), 200}, false,
       nullptr},
      {"no count", ApiOk<OrderedJson>{bundle({{"available_pre_keys", nullptr}}), 200}, false,
       nullptr},
      {"no ML-KEM pre-key", ApiOk<OrderedJson>{bundle({{"kem_pre_key", "legacy"}}), 200}, true,
       "[E2EE] Server-Bundle für dieses Gerät hat keinen ML-KEM-Pre-Key – es wird erneuert "
       "(Post-Quanten-Anteil)"},
      {"foreign ML-DSA key", ApiOk<OrderedJson>{bundle({{"pq_public_key", "other"}}), 200}, true,
       "[E2EE] Server-Bundle für dieses Gerät trägt einen fremden ML-DSA-Schlüssel – es wird "
       "erneuert, sonst bleibt der KEM-Pre-Key für die Gegenseite unprüfbar"},
      {"no ML-DSA key", ApiOk<OrderedJson>{bundle({{"pq_public_key", nullptr}}), 200}, true,
       "[E2EE] Server-Bundle für dieses Gerät trägt einen fremden ML-DSA-Schlüssel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by the whole process; without clearing it, lines from earlier rows would
    // be counted again.
    LogService::instance().clear();
    service->calls.clear();
    const ApiResult<OrderedJson> answer = c.answer;
    service->answer = [answer](const RestCall&) { return answer; };
    EXPECT_EQ(runTask(service->remoteKeyBundleNeedsRefresh("u1", 20)), c.expected);
    if (c.log) EXPECT_EQ(logLines(c.log), 1);
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].path, "/api/v1/users/u1/key-bundle");
    // The check must send consume_otpk=false, or looking at the own bundle would use up one of the
    // one-time keys it is counting.
    EXPECT_EQ(service->calls[0].query,
              (QueryParams{{"device_id", deviceId()}, {"consume_otpk", "false"}}));
  }
}

TEST_F(PreKeyTest, AnUnpublishedSignedPreKeyOrABadKeyTypeDecideFirst) {
  const std::string ownPq = *signer->publicKeyBase64();
  service->answer = [ownPq](const RestCall&) -> ApiResult<OrderedJson> {
    return ApiOk<OrderedJson>{
        OrderedJson{
            {"kem_pre_key", "one-time-v3"}, {"pq_public_key", ownPq}, {"available_pre_keys", 50}},
        200};
  };
  // No signed pre-key is stored yet, so the server's bundle alone decides, and 50 keys are enough
  // for the default limit.
  EXPECT_EQ(runTask(service->remoteKeyBundleNeedsRefresh("u1")), false);
  // Without publishedRatchetProfile the local state already calls for a refresh, although the
  // server's answer is the same healthy bundle as before.
  runTask(storage->saveSignedPreKey(OrderedJson{{"id", 0}, {"publicKey", "AA=="}}));
  EXPECT_EQ(runTask(service->remoteKeyBundleNeedsRefresh("u1")), true);

  service->answer = [](const RestCall&) -> ApiResult<OrderedJson> {
    return ApiOk<OrderedJson>{OrderedJson{{"kem_pre_key", "one-time-v3"}, {"pq_public_key", 5}},
                              200};
  };
  // The mark is needed to get past the local check; only then is the numeric pq_public_key looked
  // at. A null there counts as a foreign key, but a number is a type error and is thrown.
  runTask(storage->saveSignedPreKey(
      OrderedJson{{"id", 0},
                  {"publicKey", "AA=="},
                  {"publishedRatchetProfile", "messenger-pq-kem-ratchet-v1"}}));
  EXPECT_NE(errorText<TypeError>(service->remoteKeyBundleNeedsRefresh("u1")), "<no error>");
}

TEST_F(PreKeyTest, FetchKeyBundleConsumesUnlessTold) {
  (void)runTask(service->fetchKeyBundle("peer/x", "dev 1"));
  (void)runTask(service->fetchKeyBundle("peer", "d2", false));
  ASSERT_EQ(service->calls.size(), 2u);
  // The slash in the user id is escaped, so it can't split the path into another segment. The
  // query values are recorded unescaped.
  EXPECT_EQ(service->calls[0].path, "/api/v1/users/peer%2Fx/key-bundle");
  EXPECT_EQ(service->calls[0].query, (QueryParams{{"device_id", "dev 1"}}));
  EXPECT_EQ(service->calls[1].query, (QueryParams{{"device_id", "d2"}, {"consume_otpk", "false"}}));
}

// --- Maintenance

TEST_F(PreKeyTest, MaintenanceRunsAtMostEvery300Seconds) {
  // Counts the bundle checks only. Posts are no measure of the cadence, since the one-hour
  // reservation can defer them even when maintenance runs.
  const auto bundleChecks = [&] { return service->count("GET", "/key-bundle"); };
  runTask(service->maintainPreKeyPool());
  EXPECT_EQ(bundleChecks(), 1);
  EXPECT_EQ(service->count("POST", "/key-bundle"), 1);  // 404: a bundle is uploaded
  clock->advanceSeconds(299);
  runTask(service->maintainPreKeyPool());
  EXPECT_EQ(bundleChecks(), 1);
  // 299 + 1 = 300 s after the first start, the earliest moment for the next run. The skipped try
  // at 299 s must not have moved the start time.
  clock->advanceSeconds(1);
  runTask(service->maintainPreKeyPool());
  EXPECT_EQ(bundleChecks(), 2);
  // A clock set back waits until it is 300 s past the last start again.
  clock->advanceSeconds(-1000);
  runTask(service->maintainPreKeyPool());
  EXPECT_EQ(bundleChecks(), 2);
  // The last start was at 300 s. Setting the clock back leads to -700 s, and 1300 s more to 600 s,
  // again exactly 300 s past that start.
  clock->advanceSeconds(1300);
  runTask(service->maintainPreKeyPool());
  EXPECT_EQ(bundleChecks(), 3);
}

TEST_F(PreKeyTest, MaintenanceSkipsWhileOneRunsAndWithoutAnInitializedUser) {
  auto first = service->maintainPreKeyPool();
  // The task runs on its own up to its first wait, so the flag is set by the call itself, before
  // runTask.
  EXPECT_TRUE(service->isMaintenanceRunning());
  // More than 300 s, so the cadence would allow a new run and only the running one can stop the
  // second call.
  clock->advanceSeconds(400);
  auto second = service->maintainPreKeyPool();
  // A skipped run is finished on return; it doesn't wait for the run in progress.
  EXPECT_TRUE(second.isReady());
  runTask(first, 120000);
  EXPECT_FALSE(service->isMaintenanceRunning());
  EXPECT_EQ(service->count("GET", "/key-bundle"), 1);

  // The user id is set but init was not run, so the missing initialization is what keeps this
  // service silent.
  auto fresh = makeService();
  fresh->currentUserId = "u1";
  runTask(fresh->maintainPreKeyPool());
  EXPECT_TRUE(fresh->calls.empty());
}

TEST_F(PreKeyTest, MaintenanceUploadsNothingWhenTheCheckFailsAndNeverThrows) {
  service->answer = [](const RestCall& c) -> ApiResult<OrderedJson> {
    // The own profile stays reachable, so an upload could go through; that there is no post shows
    // that the undecided check held it back.
    if (c.method == "GET" && c.path != "/api/v1/users/me") {
      return ApiError{"HTTP 500", 500, OrderedJson::object()};
    }
    return ScriptedE2eeService::defaultAnswer(c);
  };
  runTask(service->maintainPreKeyPool());
  EXPECT_EQ(service->count("POST", "/key-bundle"), 0);

  clock->advanceSeconds(300);
  // The default answer to the bundle check is 404, so this run does reach the upload and gets its
  // refusal as an error result, which is logged as a warning and not thrown.
  service->answer = [](const RestCall& c) -> ApiResult<OrderedJson> {
    if (c.method == "POST") return ApiError{"Bad Request", 400, OrderedJson::object()};
    return ScriptedE2eeService::defaultAnswer(c);
  };
  runTask(service->maintainPreKeyPool());
  EXPECT_EQ(logLines("Pre-key maintenance: Bad Request", LogLevel::warning), 1);

  clock->advanceSeconds(300);
  runTask(storage->writeKey(storage->sessionArchivePrefix() + "x", "[1]"));  // prune logs, goes on
  service->answer = [](const RestCall&) -> ApiResult<OrderedJson> {
    return ApiOk<OrderedJson>{OrderedJson{{"kem_pre_key", "one-time-v3"}, {"pq_public_key", 7}},
                              200};
  };
  // Marked as published, so the decision goes on to the numeric pq_public_key and throws there
  // instead of asking for an upload first.
  runTask(storage->saveSignedPreKey(
      OrderedJson{{"id", 0},
                  {"publicKey", "AA=="},
                  {"publishedRatchetProfile", "messenger-pq-kem-ratchet-v1"}}));
  runTask(service->maintainPreKeyPool());
  // An exception is logged with its own prefix, which differs from the one for a returned error,
  // so the two warnings can be told apart.
  EXPECT_EQ(logLines("Pre-key maintenance failed: ", LogLevel::warning), 1);
  // The flag must be cleared on the exception path as well; left set, it would make later
  // maintenance calls skip.
  EXPECT_FALSE(service->isMaintenanceRunning());
}

// A stored next id whose batch would run past the largest integer fails the upload with a clear
// error instead of wrapping into earlier ids; the reservation is given back and no key is made.
TEST_F(PreKeyTest, ANextIdWithoutRoomForABatchFailsTheUpload) {
  const size_t heldBefore = heldOneTimePreKeys();
  // The largest int64 ends in 5807, so from 5800 there is room for only a few ids and not for a
  // batch of 100.
  runTask(storage->writeKey(storage->nextOneTimePreKeyIdKey(), "9223372036854775800"));
  auto uploading = service->uploadKeyBundle();
  EXPECT_EQ(errorText<FormatError>(uploading), "Next one-time pre-key id out of range");
  EXPECT_EQ(service->count("POST", "/key-bundle"), 0);
  EXPECT_EQ(heldOneTimePreKeys(), heldBefore);
  // The clock hasn't moved, so this reservation succeeds only if the failed upload gave its own
  // back.
  EXPECT_TRUE(runTask(storage->reservePreKeyUpload(deviceId(), clock->nowMillis())));
}

// After a post whose answer was lost, the server's copy of this device's bundle decides: one that
// carries the posted signed pre-key may hold the batch and may have handed its keys out, so the
// next publication makes new ids; one that holds nothing of the device, or other keys, did not
// take it, and the same batch is offered again. A refusal always offers the same batch again.
TEST_F(PreKeyTest, AfterALostAnswerTheServersCopyDecidesBetweenTheSameBatchAndNewIds) {
  // serverCopy receives the signed pre-key of the first post, so a row can answer with the very
  // key that was sent. A firstIdOfTheRetry of 0 means the same batch again, 100 a new one.
  struct Case {
    const char* name;
    int firstStatus;  // of the first post
    std::function<ApiResult<OrderedJson>(const std::string& postedSignedPreKey)> serverCopy;
    int64_t firstIdOfTheRetry;
  } cases[] = {
      {"lost, the server carries the posted keys", 0,
       [](const std::string& spk) -> ApiResult<OrderedJson> {
         return ApiOk<OrderedJson>{OrderedJson{{"signed_pre_key", spk}}, 200};
       },
       100},
      {"lost, the server's copy cannot be read", 0,
       [](const std::string&) -> ApiResult<OrderedJson> {
         return ApiError{"Network error: reset", 0, {}};
       },
       100},
      {"lost, the server holds nothing of this device", 0,
       [](const std::string&) -> ApiResult<OrderedJson> {
         return ApiError{"Not found", 404, OrderedJson::object()};
       },
       0},
      {"lost, the server carries other keys", 0,
       [](const std::string&) -> ApiResult<OrderedJson> {
         return ApiOk<OrderedJson>{OrderedJson{{"signed_pre_key", "b3RoZXI="}}, 200};
       },
       0},
      {"refused with 503", 503,
       [](const std::string& spk) -> ApiResult<OrderedJson> {
         return ApiOk<OrderedJson>{OrderedJson{{"signed_pre_key", spk}}, 200};
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the device back to its state before a first publication and moves past the reservation
    // of the previous row, so each first post offers the ids 0 to 99.
    runTask(storage->deleteKey(storage->signedPreKeyKey(0)));
    runTask(storage->saveNextOneTimePreKeyId(0));
    dropAllOneTimePreKeys();
    clock->advanceSeconds(3600);
    service->answer = [&c](const RestCall& call) -> ApiResult<OrderedJson> {
      if (call.method == "POST") {
        // Status 0 without details is how a lost connection looks; a real HTTP answer such as 503
        // comes with a details object.
        return ApiError{"failed", c.firstStatus,
                        c.firstStatus ? std::optional<OrderedJson>(OrderedJson::object())
                                      : std::nullopt};
      }
      return ScriptedE2eeService::defaultAnswer(call);
    };
    ASSERT_FALSE(upload().isOk());
    // Copied as a string because calls is cleared before the retry, which would leave a reference
    // into the body dangling.
    const std::string posted = lastPost()->body["signed_pre_key"].get<std::string>();

    clock->advanceSeconds(3600);
    // Only reading the bundle is answered by the row; the profile request and the second post get
    // the default answers, so the retry itself succeeds.
    service->answer = [&c, posted](const RestCall& call) -> ApiResult<OrderedJson> {
      if (call.method == "GET" && call.path.find("/key-bundle") != std::string::npos) {
        return c.serverCopy(posted);
      }
      return ScriptedE2eeService::defaultAnswer(call);
    };
    service->calls.clear();
    ASSERT_TRUE(upload().isOk());
    const OrderedJson& entries = lastPost()->body["one_time_pre_keys"];
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front()["id"], c.firstIdOfTheRetry);
    // The signed pre-key stays the same in all rows, also when the one-time ids are new.
    EXPECT_EQ(lastPost()->body["signed_pre_key"], posted);
    // The keys of a batch not offered again stay until they are used or expire.
    EXPECT_EQ(heldOneTimePreKeys(), c.firstIdOfTheRetry == 0 ? 100u : 200u);
    EXPECT_TRUE(runTask(service->hasLocalKeyBundle()));
  }
}
