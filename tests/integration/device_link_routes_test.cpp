// Linking a new device of an account through the test server's link sessions: the new device
// (signed in, not yet set up) publishes its ephemeral bundle, the old device (a full
// installation) reads it, seals its device authorization to it and delivers, and the new device
// polls until the answer is there and opens it. Around that: who may see a session, how long it
// lives, one delivery per session, the bounds on what is stored, and the diagnostics upload.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/device_link.h"
#include "crypto/sodium_provider.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/server_fixture.h"
#include "server/auth_service.h"
#include "server/device_link_service.h"
#include "server/device_log_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::E2eeClient;
using varnel::test::runTask;

namespace {

constexpr const char* kPassword = "correct horse battery staple";

class DeviceLinkRoutesTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_dir.init());
    m_aliceId = m_server->state().createUser("alice@example.org", kPassword).id;
    m_server->state().createUser("bob@example.org", kPassword);
    m_sodium->init();
    m_newApi = signedIn("alice@example.org");
    m_newDevice = std::make_unique<DeviceLinkService>(m_newApi);
    m_bob = std::make_unique<DeviceLinkService>(signedIn("bob@example.org"));
    m_anonymous = std::make_unique<DeviceLinkService>(makeApi(trustingOptions()));
  }

  void TearDown() override {
    m_old.reset();
    m_oldDevice.reset();
    m_newDevice.reset();
    m_bob.reset();
    m_anonymous.reset();
    m_newApi.reset();
    ServerTest::TearDown();
  }

  std::shared_ptr<ApiService> signedIn(const std::string& email) {
    auto api = makeApi(trustingOptions());
    const auto login = runTask(AuthService(api).login(email, kPassword));
    if (!login.isOk()) throw std::runtime_error("login failed: " + login.error()->message);
    return api;
  }

  // Alice's already set-up device.
  void startOldDevice() {
    varnel::test::E2eeClientOptions options;
    options.name = "linkold";
    options.email = "alice@example.org";
    options.password = kPassword;
    options.baseUrl = m_server->baseUrl();
    options.apiOptions = trustingOptions();
    options.clock = m_clock;
    m_old = std::make_unique<E2eeClient>(std::move(options));
    m_old->start();
    // The app shell keeps the device's ML-DSA key pair in the store; the export reads it there.
    runTask(m_old->storage().saveMLDSAKeyPair(m_old->signer().keyPair()->toJson()));
    m_oldDevice = std::make_unique<DeviceLinkService>(m_old->api());
  }

  ApiResult<OrderedJson> create(DeviceLinkService& service, const DeviceLinkOffer& offer) {
    return runTask(service.createSession(base64Encode(offer.bundle()), offer.serverId()));
  }

  static bool hasAnswer(const OrderedJson& record) {
    for (const char* key : {"ciphertext", "nonce", "ephemeral_pub_old"}) {
      if (!record.contains(key) || !record[key].is_string()) return false;
    }
    return true;
  }

  varnel::test::TempKestDir m_dir;
  std::shared_ptr<SodiumProvider> m_sodium = std::make_shared<SodiumProvider>();
  std::string m_aliceId;
  std::shared_ptr<ApiService> m_newApi;
  std::unique_ptr<DeviceLinkService> m_newDevice;
  std::unique_ptr<DeviceLinkService> m_bob;
  std::unique_ptr<DeviceLinkService> m_anonymous;
  std::unique_ptr<E2eeClient> m_old;
  std::unique_ptr<DeviceLinkService> m_oldDevice;
};

TEST_F(DeviceLinkRoutesTest, NewDeviceReceivesTheOldDevicesAuthorizationThroughTheServer) {
  startOldDevice();

  // New device: a fresh offer and its session.
  DeviceLinkOffer offer = DeviceLinkOffer::create(*m_sodium);
  const auto created = create(*m_newDevice, offer);
  ASSERT_TRUE(created.isOk()) << created.error()->message;
  const std::string linkId = offer.serverId();  // the offer forgets its code once it opened

  // Before the old device answers, a poll finds no answer and the new device keeps waiting.
  const auto early = runTask(m_newDevice->getSession(linkId));
  ASSERT_TRUE(early.isOk()) << early.error()->message;
  EXPECT_FALSE(hasAnswer(early.ok()->data));

  // Old device: the code arrives by QR code; it fetches the bundle, checks it against the code,
  // and delivers its sealed authorization with its answer.
  const std::string code = DeviceLinkCode::normalize(DeviceLinkCode::format(offer.code()));
  ASSERT_TRUE(DeviceLinkCode::isValid(code));
  const auto fetched = runTask(m_oldDevice->getSession(DeviceLinkCode::serverId(code)));
  ASSERT_TRUE(fetched.isOk()) << fetched.error()->message;
  const Bytes bundle = base64Decode(fetched.ok()->data.at("ephemeral_pub_new").get<std::string>());
  EXPECT_EQ(bundle, offer.bundle());
  const std::map<std::string, std::string> material =
      runTask(m_old->storage().exportE2eeMaterial());
  DeviceLinkDelivery delivery =
      answerDeviceLink(code, bundle, material, m_old->userId(), *m_sodium);
  const auto delivered = runTask(m_oldDevice->deliverPayload(
      delivery.ciphertext, delivery.answer, DeviceLinkCode::serverId(code), delivery.nonce));
  ASSERT_TRUE(delivered.isOk()) << delivered.error()->message;

  // A second delivery to the same session is refused; the first one stays.
  const DeviceLinkDelivery second =
      answerDeviceLink(code, bundle, {{"device_authorization", "{}"}}, m_aliceId, *m_sodium);
  const auto again = runTask(m_oldDevice->deliverPayload(second.ciphertext, second.answer,
                                                         linkId, second.nonce));
  ASSERT_FALSE(again.isOk());
  EXPECT_EQ(again.error()->statusCode, 409);

  // New device: polls until the answer is complete, then opens it.
  std::optional<OrderedJson> record;
  for (int poll = 0; poll < 10 && !record; ++poll) {
    const auto got = runTask(m_newDevice->getSession(linkId));
    ASSERT_TRUE(got.isOk()) << got.error()->message;
    if (hasAnswer(got.ok()->data)) record = got.ok()->data;
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("ephemeral_pub_old"), delivery.answer);
  Bytes answer = base64Decode(record->at("ephemeral_pub_old").get<std::string>());
  const auto opened =
      offer.openAnswer(answer, record->at("nonce").get<std::string>(),
                       record->at("ciphertext").get<std::string>(), m_aliceId, *m_sodium);
  secureWipe(answer);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, material);
  EXPECT_FALSE(offer.hasSecrets());
  const OrderedJson authorization = parseJson(opened->at("device_authorization"));
  EXPECT_EQ(authorization.at("sourceDeviceId"), m_old->deviceId());
  EXPECT_EQ(authorization.at("identityKey"), m_old->identityKeyBase64());
  EXPECT_EQ(authorization.at("pqPublicKey"), m_old->pqPublicKeyBase64());

  // Done: the new device removes the session, which is gone for everyone.
  const auto removed = runTask(m_newDevice->deleteSession(linkId));
  ASSERT_TRUE(removed.isOk()) << removed.error()->message;
  const auto gone = runTask(m_oldDevice->getSession(linkId));
  ASSERT_FALSE(gone.isOk());
  EXPECT_EQ(gone.error()->statusCode, 404);
}

TEST_F(DeviceLinkRoutesTest, OnlyTheCreatingAccountSeesAndAnswersItsSession) {
  DeviceLinkOffer offer = DeviceLinkOffer::create(*m_sodium);
  ASSERT_TRUE(create(*m_newDevice, offer).isOk());
  const std::string id = offer.serverId();

  struct Case {
    const char* name;
    DeviceLinkService* who;
    int status;
  } cases[] = {{"other account", m_bob.get(), 404}, {"no token", m_anonymous.get(), 401}};
  for (const Case& c : cases) {
    EXPECT_EQ(runTask(c.who->getSession(id)).statusCode(), c.status) << c.name;
    EXPECT_EQ(runTask(c.who->deliverPayload("c2VhbGVk", "YW5zd2Vy", id, "bm9uY2U=")).statusCode(),
              c.status)
        << c.name;
    EXPECT_EQ(runTask(c.who->deleteSession(id)).statusCode(), c.status) << c.name;
  }
  EXPECT_EQ(runTask(m_anonymous->createSession(base64Encode(offer.bundle()),
                                               DeviceLinkCode::fromEphemeralPublicKey(
                                                   toBytes("another bundle"))))
                .statusCode(),
            401);
  // Another account cannot take over an id in use either.
  EXPECT_EQ(create(*m_bob, offer).statusCode(), 409);

  // Nothing of that reached the session.
  const auto own = runTask(m_newDevice->getSession(id));
  ASSERT_TRUE(own.isOk());
  EXPECT_FALSE(hasAnswer(own.ok()->data));
}

TEST_F(DeviceLinkRoutesTest, AnExpiredSessionReports404) {
  m_server->state().deviceLinks.setLifetime(std::chrono::seconds(5));
  DeviceLinkOffer offer = DeviceLinkOffer::create(*m_sodium);
  ASSERT_TRUE(create(*m_newDevice, offer).isOk());

  m_clock->advanceMicros(4'999'999);
  EXPECT_TRUE(runTask(m_newDevice->getSession(offer.serverId())).isOk());
  m_clock->advanceMicros(1);
  const auto expired = runTask(m_newDevice->getSession(offer.serverId()));
  ASSERT_FALSE(expired.isOk());
  EXPECT_EQ(expired.error()->statusCode, 404);
  EXPECT_EQ(runTask(m_newDevice->deliverPayload("c2VhbGVk", "YW5zd2Vy", offer.serverId(),
                                                "bm9uY2U="))
                .statusCode(),
            404);

  // A clock moved back counts as expired too.
  DeviceLinkOffer later = DeviceLinkOffer::create(*m_sodium);
  ASSERT_TRUE(create(*m_newDevice, later).isOk());
  m_clock->advanceMicros(-1'000'000);
  EXPECT_EQ(runTask(m_newDevice->getSession(later.serverId())).statusCode(), 404);
  // The expired id is free again.
  EXPECT_TRUE(create(*m_newDevice, later).isOk());
}

TEST_F(DeviceLinkRoutesTest, FieldsAndSessionsAreBounded) {
  DeviceLinkOffer offer = DeviceLinkOffer::create(*m_sodium);
  const std::string bundle = base64Encode(offer.bundle());
  struct Case {
    const char* name;
    std::string bundle;
    std::string linkId;
  } cases[] = {
      {"empty bundle", "", offer.serverId()},
      {"oversized bundle", std::string(4097, 'A'), offer.serverId()},
      {"short link id", bundle, offer.serverId().substr(1)},
      {"lower-case link id", bundle, "a" + offer.serverId().substr(1)},
      {"link id with a slash", bundle, "/" + offer.serverId().substr(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runTask(m_newDevice->createSession(c.bundle, c.linkId)).statusCode(), 400)
        << c.name;
  }

  ASSERT_TRUE(create(*m_newDevice, offer).isOk());
  const std::string id = offer.serverId();
  EXPECT_EQ(runTask(m_newDevice->deliverPayload(std::string(65537, 'A'), "YW5zd2Vy", id,
                                                "bm9uY2U="))
                .statusCode(),
            400);
  EXPECT_EQ(runTask(m_newDevice->deliverPayload("c2VhbGVk", "YW5zd2Vy", id,
                                                std::string(257, 'A')))
                .statusCode(),
            400);
  EXPECT_EQ(runTask(m_newDevice->deliverPayload("c2VhbGVk", std::string(4097, 'A'), id,
                                                "bm9uY2U="))
                .statusCode(),
            400);
  // A refused delivery leaves the session open for the real one.
  EXPECT_TRUE(
      runTask(m_newDevice->deliverPayload("c2VhbGVk", "YW5zd2Vy", id, "bm9uY2U=")).isOk());

  // One account holds a bounded number of live sessions.
  size_t made = 1;
  int status = 201;
  for (int i = 0; i < 40 && status != 429; ++i) {
    const std::string linkId = DeviceLinkCode::fromEphemeralPublicKey(toBytes(std::to_string(i)));
    const auto result = runTask(m_newDevice->createSession(bundle, linkId));
    status = result.statusCode();
    if (result.isOk()) ++made;
  }
  EXPECT_EQ(status, 429);
  EXPECT_EQ(made, testserver::DeviceLinkStore::kMaxSessionsPerAccount);
}

// Longest run of characters from `alphabet` in text.
size_t longestRun(const std::string& text, const std::string& alphabet) {
  size_t best = 0, run = 0;
  for (char c : text) {
    run = alphabet.find(c) != std::string::npos ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

TEST_F(DeviceLinkRoutesTest, UploadedLogHoldsNoKeyLikeRuns) {
  LogService& log = LogService::instance();
  log.clear();
  const Bytes key = m_sodium->randomBytes(32);
  log.i("[Test] identity key " + base64Encode(key));
  log.w("[Test] fingerprint " + hexEncode(key) + " changed");
  log.d("[Test] token=" + base64UrlEncode(m_sodium->randomBytes(48)) + "; nonce " +
        hexEncode(m_sodium->randomBytes(24)).substr(0, 17));
  log.e("[Test] link " + base64Encode(m_sodium->randomBytes(1216)));  // wraps over many lines
  log.i("[Test] short ids stay: abcdef0123456 and QUJDREVGR0hJSks");
  size_t lines = 0;
  for (const LogEntry& e : log.logs()) lines += e.lines.size();

  DeviceLogService service(m_newApi, [] { return Task<std::string>::fromValue("new-device"); });
  EXPECT_EQ(runTask(service.upload()), static_cast<int>(lines));

  const auto* stored = m_server->state().diagnostics.latest(m_aliceId, "new-device");
  ASSERT_NE(stored, nullptr);
  const std::string base64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string hex = "0123456789abcdefABCDEF";
  EXPECT_LT(longestRun(stored->content, base64), 16u) << stored->content;
  EXPECT_LT(longestRun(stored->content, hex), 16u);
  EXPECT_NE(stored->content.find("<redacted"), std::string::npos);
  EXPECT_NE(stored->content.find("abcdef0123456"), std::string::npos);
  EXPECT_NE(stored->content.find("QUJDREVGR0hJSks"), std::string::npos);
  log.clear();
}

}  // namespace
