// Pre-key publication against the test server over TLS, with the client's keys in a real box
// on disk: the first bundle, its verification from the server's copy, the refresh when the
// server runs low, the one-hour cooldown, and a transient server failure that does not hold the
// next try off.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <set>

#include "core/log_service.h"
#include "crypto/bundle_authentication.h"
#include "crypto/envelope.h"
#include "crypto/pq_kem.h"
#include "crypto/signer.h"
#include "integration/support/e2ee_server_test.h"
#include "integration/support/server_fixture.h"
#include "crypto/sodium_provider.h"
#include "e2ee/e2ee_service.h"
#include "storage/kest_storage.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"

using namespace varnel;
using testserver::Response;
using varnel::test::runTask;

namespace {

constexpr int64_t kWeek = 604800;

class PublicationTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    m_sodium->init();
    m_signer->generateKeyPair();
    m_userId = createAccountAndLogin("keys@example.org", "pa55word-long");
    // The client's own clock, so that moving it (the upload cooldown) leaves the server's
    // tokens alone.
    m_clientClock = std::make_shared<FakeClock>(m_clock->nowMicros());
    m_box = std::make_shared<KestStorage>(StorageService::secureBoxName(0), Bytes(32, 0x17));
    m_settings = std::make_shared<KestStorage>("messenger_prefs", std::nullopt);
    runTask(m_secure->attach(m_box));
    m_storage = std::make_shared<StorageService>(m_settings, m_secure);
    m_storage->setCurrentUserId(m_userId);
    m_storage->setClock(m_clientClock);
    m_service = std::make_unique<E2eeService>(m_api, m_signer, m_sodium, m_storage, m_clientClock);
    m_service->currentUserId = m_userId;
    runTask(m_service->init());
    runTask(m_service->deviceIdentity().registerWithServer());
    m_deviceId = runTask(m_service->deviceIdentity().deviceId());
    m_server->enableRequestLog();
    LogService::instance().clear();
  }

  void TearDown() override {
    m_service.reset();
    runTask(m_secure->detach());
    runTask(m_settings->close());
    ServerTest::TearDown();
  }

  ApiResult<OrderedJson> upload() { return runTask(m_service->uploadKeyBundle(), 120000); }
  OrderedJson serverBundle() {
    const auto r = runTask(m_service->fetchKeyBundle(m_userId, m_deviceId, false));
    if (!r.isOk()) throw std::runtime_error("no bundle: " + r.error()->message);
    return r.ok()->data;
  }
  // The served bundle checks out as a peer checks it, and its one-time pre-key (id `id`) opens
  // with what this device keeps for it.
  void expectServedKeyOpens(const OrderedJson& bundle, int64_t id) {
    // The signed pre-key under the identity key.
    EXPECT_TRUE(m_sodium->ed25519Verify(
        base64Decode(bundle["signed_pre_key"].get<std::string>()),
        base64Decode(bundle["signed_pre_key_signature"].get<std::string>()),
        m_service->identity()->publicKey));
    // The one-time pre-key entry under the device's ML-DSA key, exactly as a peer checks it.
    ASSERT_EQ(bundle["one_time_pre_keys"].size(), 1u);
    const OrderedJson& entry = bundle["one_time_pre_keys"][0];
    EXPECT_EQ(entry["id"], id);
    EXPECT_EQ(entry["ratchet_profile"], "messenger-pq-kem-ratchet-v1");
    EXPECT_EQ(entry["expires_at"].get<int64_t>() - entry["issued_at"].get<int64_t>(), kWeek);
    const Bytes input = bundleSignatureInput(
        m_userId, m_deviceId, bundle["identity_key"].get<std::string>(),
        bundle["signed_pre_key"].get<std::string>(), entry["kem_key"].get<std::string>(),
        bundle["pq_public_key"].get<std::string>(), entry["id"].get<int64_t>(),
        entry["key"].get<std::string>(), entry["issued_at"].get<int64_t>(),
        entry["expires_at"].get<int64_t>());
    Signer verifier;
    EXPECT_TRUE(verifier.verifyBytes(input, bundle["pq_public_key"].get<std::string>(),
                                     entry["kem_signature"].get<std::string>()));
    // The served ML-KEM key is the pair of the secret kept for that one-time pre-key.
    const auto record = runTask(m_storage->loadOneTimePreKey(id));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["publicKey"], entry["key"]);
    const KemEncapsulation sealed =
        PqKem::encapsulate(base64Decode(entry["kem_key"].get<std::string>()));
    EXPECT_EQ(PqKem::decapsulate(sealed.ciphertext,
                                 base64Decode((*record)["kemPrivateKey"].get<std::string>())),
              sealed.sharedSecret);
  }
  int bundlePosts() const {
    return m_server->countRequests("POST", "/api/v1/users/" + m_userId + "/key-bundle");
  }

  varnel::test::TempKestDir m_dir;
  std::shared_ptr<SodiumProvider> m_sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> m_signer = std::make_shared<Signer>();
  std::shared_ptr<FakeClock> m_clientClock;
  std::shared_ptr<KestStorage> m_box;
  std::shared_ptr<KestStorage> m_settings;
  std::shared_ptr<SwitchableStorageBackend> m_secure = std::make_shared<SwitchableStorageBackend>();
  std::shared_ptr<StorageService> m_storage;
  std::unique_ptr<E2eeService> m_service;
  std::string m_userId;
  std::string m_deviceId;
};

}  // namespace

TEST_F(PublicationTest, TheFirstBundleIsPublishedAndVerifiesFromTheServersCopy) {
  EXPECT_EQ(runTask(m_service->remoteKeyBundleNeedsRefresh(m_userId)), true);
  EXPECT_FALSE(runTask(m_service->hasLocalKeyBundle()));

  const ApiResult<OrderedJson> published = upload();
  ASSERT_TRUE(published.isOk()) << published.error()->message;
  EXPECT_EQ(published.ok()->statusCode, 200);
  EXPECT_TRUE(runTask(m_service->hasLocalKeyBundle()));
  EXPECT_EQ(runTask(m_storage->loadNextOneTimePreKeyId()), 100);
  const auto local = runTask(m_storage->loadAllOneTimePreKeys());
  ASSERT_EQ(local.size(), 100u);
  std::set<int64_t> ids;
  for (const auto& record : local) ids.insert(record["id"].get<int64_t>());
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 99);
  EXPECT_EQ(ids.size(), 100u);

  const OrderedJson bundle = serverBundle();
  EXPECT_EQ(bundle["identity_key"], base64Encode(m_service->identity()->publicKey));
  EXPECT_EQ(bundle["pq_public_key"], *m_signer->publicKeyBase64());
  EXPECT_EQ(bundle["kem_pre_key"], "one-time-v3");
  EXPECT_EQ(bundle["available_pre_keys"], 100);
  expectServedKeyOpens(bundle, 0);

  EXPECT_EQ(runTask(m_service->remoteKeyBundleNeedsRefresh(m_userId, 20)), false);
}

TEST_F(PublicationTest, ABundleThatRunsLowIsRefreshedByTheMaintenance) {
  ASSERT_TRUE(upload().isOk());
  // Peers consume 81 of the 100 one-time pre-keys.
  for (int i = 0; i < 81; ++i) {
    ASSERT_TRUE(runTask(m_service->fetchKeyBundle(m_userId, m_deviceId)).isOk());
  }
  EXPECT_EQ(serverBundle()["available_pre_keys"], 19);
  EXPECT_EQ(runTask(m_service->remoteKeyBundleNeedsRefresh(m_userId, 20)), true);

  m_clientClock->advanceSeconds(3600);  // past the upload cooldown
  runTask(m_service->maintainPreKeyPool(), 120000);
  EXPECT_EQ(bundlePosts(), 2);
  const OrderedJson bundle = serverBundle();
  EXPECT_EQ(bundle["available_pre_keys"], 119);
  EXPECT_EQ(bundle["one_time_pre_keys"][0]["id"], 81);  // the oldest left is served first
  EXPECT_EQ(runTask(m_storage->loadNextOneTimePreKeyId()), 200);
  // The refreshed bundle keeps the signed pre-key.
  EXPECT_EQ(runTask(m_service->remoteKeyBundleNeedsRefresh(m_userId, 20)), false);
}

TEST_F(PublicationTest, ASecondUploadWithinTheHourIsDeferred) {
  ASSERT_TRUE(upload().isOk());
  m_clientClock->advanceSeconds(3599);
  const ApiResult<OrderedJson> deferred = upload();
  ASSERT_FALSE(deferred.isOk());
  EXPECT_EQ(deferred.error()->statusCode, 429);
  ASSERT_TRUE(deferred.error()->details);
  EXPECT_EQ((*deferred.error()->details)["code"], "pre_key_upload_cooldown");
  EXPECT_EQ(bundlePosts(), 1);
  EXPECT_EQ(runTask(m_storage->loadNextOneTimePreKeyId()), 100);
  EXPECT_EQ(runTask(m_storage->loadAllOneTimePreKeys()).size(), 100u);
  EXPECT_EQ(serverBundle()["available_pre_keys"], 100);
}

TEST_F(PublicationTest, ATransientServerFailureDoesNotHoldTheNextTryOff) {
  const std::string path = "/api/v1/users/" + m_userId + "/key-bundle";
  m_server->injectFault("POST", path, Response::error(503, "Service Unavailable", "UNAVAILABLE"));
  const ApiResult<OrderedJson> failed = upload();
  ASSERT_FALSE(failed.isOk());
  EXPECT_EQ(failed.error()->statusCode, 503);
  m_clientClock->advanceSeconds(60);
  const ApiResult<OrderedJson> retried = upload();
  ASSERT_TRUE(retried.isOk()) << retried.error()->message;
  EXPECT_EQ(serverBundle()["available_pre_keys"], 100);
  // The retry offered the batch of the failed attempt again instead of holding a second one.
  EXPECT_EQ(runTask(m_storage->loadAllOneTimePreKeys()).size(), 100u);
  EXPECT_EQ(runTask(m_storage->loadNextOneTimePreKeyId()), 100);
  EXPECT_EQ(serverBundle()["one_time_pre_keys"][0]["id"], 0);
}

TEST_F(PublicationTest, ADayOfServerFailuresHoldsOneBatchAndTheFirstTryAfterwardsPublishesIt) {
  const std::string path = "/api/v1/users/" + m_userId + "/key-bundle";
  m_server->injectFault("POST", path, Response::error(503, "Service Unavailable", "UNAVAILABLE"),
                        -1);
  // The maintenance tries every 300 s while the server holds no bundle of this device.
  constexpr int kTries = 24 * 3600 / 300;
  for (int i = 0; i < kTries; ++i) {
    m_clientClock->advanceSeconds(300);
    runTask(m_service->maintainPreKeyPool(), 120000);
  }
  EXPECT_EQ(bundlePosts(), kTries);
  EXPECT_EQ(runTask(m_storage->loadAllOneTimePreKeys()).size(), 100u);

  m_server->clearFaults();
  m_clientClock->advanceSeconds(300);
  runTask(m_service->maintainPreKeyPool(), 120000);
  EXPECT_EQ(bundlePosts(), kTries + 1);
  EXPECT_TRUE(runTask(m_service->hasLocalKeyBundle()));
  const OrderedJson bundle = serverBundle();
  EXPECT_EQ(bundle["available_pre_keys"], 100);
  // The batch made by the first try, signed again for the one that got through.
  expectServedKeyOpens(bundle, 0);
  EXPECT_LE(runTask(m_storage->loadAllOneTimePreKeys()).size(),
            static_cast<size_t>(E2eeService::kMaxHeldOneTimePreKeys));
  for (const LogEntry& entry : LogService::instance().logs()) {
    EXPECT_EQ(entry.message.find("Pre-key retention limit reached"), std::string::npos);
  }
}

TEST_F(PublicationTest, RemoteDeviceIdsListTheServersDevices) {
  m_server->state().devices.registerDevice(m_userId, "second", "Second", "linux",
                                           m_server->state().nowIso());
  EXPECT_EQ(runTask(m_service->remoteDeviceIds(m_userId, true)),
            (std::vector<std::string>{m_deviceId, "second"}));
}

namespace {

// Three people, each on one device: Alice publishes, Bob and Carol write to her first.
class LostAnswerTest : public varnel::test::E2eeServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    for (const char* email : {"alice@example.org", "bob@example.org", "carol@example.org"}) {
      m_server->state().createUser(email, kPassword);
    }
    alice = makeClient("pa", "alice@example.org");
    bob = makeClient("pb", "bob@example.org");
    carol = makeClient("pc", "carol@example.org");
    for (auto* who : {alice.get(), bob.get(), carol.get()}) {
      for (auto* peer : {alice.get(), bob.get(), carol.get()}) {
        if (who != peer) who->pin(*peer);
      }
    }
  }
  void TearDown() override {
    alice.reset();
    bob.reset();
    carol.reset();
    ServerTest::TearDown();
  }

  // A first message to Alice, and the one-time pre-key id it names for her device.
  std::pair<OrderedJson, std::string> firstMessage(varnel::test::E2eeClient& from,
                                                   const std::string& text) {
    const OrderedJson sealed = runTask(
        from.e2ee().encryptDirectMessage("chat", Bytes(text.begin(), text.end()), alice->userId()),
        60000);
    const WireMessage wire =
        WireMessage::fromBytes(base64Decode(sealed["ciphertext"].get<std::string>()));
    const EnvelopeSet set = EnvelopeSet::fromBytes(wire.payload);
    const MessageEnvelope* envelope = set.forDevice(alice->deviceId());
    if (!envelope || !envelope->usedOneTimePreKeyId) throw std::runtime_error("no handshake");
    return {sealed, *envelope->usedOneTimePreKeyId};
  }
  std::string open(varnel::test::E2eeClient& from, const OrderedJson& sealed) {
    std::shared_ptr<E2eeService> e2ee = alice->e2eePtr();
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!sealed.contains(key)) return std::nullopt;
      return sealed[key].get<std::string>();
    };
    auto body = [e2ee, sealed, text, me = alice->userId(), user = from.userId(),
                 device = from.deviceId()]() {
      return e2ee->decryptDirectMessage(sealed["ciphertext"].get<std::string>(), me,
                                        sealed["nonce"].get<std::string>(), text("ratchet_pub_key"),
                                        user, device, text("x3dh_ephemeral_key"));
    };
    const Bytes plain = runTask(e2ee->cryptoTransaction(std::move(body)), 60000);
    return std::string(plain.begin(), plain.end());
  }

  varnel::test::TempKestDir m_dir;
  std::unique_ptr<varnel::test::E2eeClient> alice, bob, carol;
};

}  // namespace

TEST_F(LostAnswerTest, ABatchWhoseAnswerWasLostIsNeverOfferedAgain) {
  // Peers have taken every key of Alice's first batch.
  const int64_t now = m_clock->nowSeconds();
  while (m_server->state().keyBundles.availablePreKeys(alice->userId(), alice->deviceId(), now)) {
    m_server->state().keyBundles.fetch(alice->userId(), alice->deviceId(), true, now);
  }
  // The next publication reaches the server, which takes it; its answer is lost.
  m_clock->advanceSeconds(3600);
  const std::string path = "/api/v1/users/" + alice->userId() + "/key-bundle";
  m_server->injectDropAfterHandling("POST", path);
  const ApiResult<OrderedJson> lost = runTask(alice->e2ee().uploadKeyBundle(), 120000);
  ASSERT_FALSE(lost.isOk());
  EXPECT_EQ(m_server->handledCount("POST", path), 1);

  // Bob writes first and is handed a key of that batch; Alice's app starts again and publishes
  // before it reads Bob's message.
  const auto [fromBob, bobsKey] = firstMessage(*bob, "von Bob");
  alice->restart();
  m_clock->advanceSeconds(3600);
  const ApiResult<OrderedJson> published = runTask(alice->e2ee().uploadKeyBundle(), 120000);
  ASSERT_TRUE(published.isOk()) << published.error()->message;
  EXPECT_EQ(open(*bob, fromBob), "von Bob");

  // Carol's first message, with the next key the server hands out.
  const auto [fromCarol, carolsKey] = firstMessage(*carol, "von Carol");
  EXPECT_NE(carolsKey, bobsKey);
  EXPECT_EQ(open(*carol, fromCarol), "von Carol");
}
