// This installation's device against the server: registration, listings in registration order
// with their 300-second cache, and the sign-off of a device with its trust record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_service.h"
#include "integration/support/server_fixture.h"
#include "server/device_identity_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"

using namespace varnel;
using ::testing::ElementsAre;
using testserver::Response;
using varnel::test::runTask;

namespace {

std::vector<std::string> idsOf(const std::vector<RemoteDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.deviceId);
  return ids;
}

// One installation: its own settings and secure boxes, its storage service and device service.
struct Install {
  explicit Install(std::shared_ptr<ApiService> api, std::shared_ptr<Clock> clock)
      : settings(std::make_shared<test::MemoryBox>()),
        storage(std::make_shared<StorageService>(settings, std::make_shared<test::MemoryBox>())),
        devices(
            std::make_shared<DeviceIdentityService>(storage, std::move(api), std::move(clock))) {}
  std::shared_ptr<test::MemoryBox> settings;
  std::shared_ptr<StorageService> storage;
  std::shared_ptr<DeviceIdentityService> devices;
};

class DeviceFlowTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The lists' own clock: the server's clock would also expire the access tokens.
    m_listClock = std::make_shared<FakeClock>();
    m_userId = createAccountAndLogin("dev@example.org", "pa55word");
    m_install = std::make_unique<Install>(m_api, m_listClock);
    m_install->storage->setCurrentUserId(m_userId);
    LogService::instance().clear();
  }

  DeviceIdentityService& devices() { return *m_install->devices; }
  int listRequests(const std::string& user = "me") const {
    return m_server->countRequests("GET", "/api/v1/users/" + user + "/devices");
  }
  void addServerDevice(const std::string& userId, const std::string& deviceId) {
    m_server->state().devices.registerDevice(userId, deviceId, "Server " + deviceId, "linux",
                                             m_server->state().nowIso());
  }
  bool logged(LogLevel level, const std::string& prefix) const {
    for (const LogEntry& e : LogService::instance().logs()) {
      if (e.level == level && e.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::shared_ptr<FakeClock> m_listClock;
  std::string m_userId;
  std::unique_ptr<Install> m_install;
};

TEST_F(DeviceFlowTest, RegisterListInRegistrationOrderAndRemove) {
  // Ids that sort the other way round from their registration.
  addServerDevice(m_userId, "zz-first");
  runTask(devices().registerWithServer());
  const std::string ownId = runTask(devices().deviceId());
  const auto& post = m_server->requests().back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/v1/users/me/devices");
  OrderedJson body = OrderedJson::object();
  body["device_id"] = ownId;
  body["display_name"] = devices().defaultDisplayName();
  body["platform"] = "macos";
  EXPECT_EQ(post.body.toStdString(), compactJson(body));
  EXPECT_TRUE(logged(LogLevel::debug, "[Device] Beim Server angemeldet: " + ownId));
  EXPECT_FALSE(devices().defaultDisplayName().empty());

  // A second installation of the same account, with its own login.
  auto otherApi = makeApi(trustingOptions());
  AuthService otherAuth(otherApi);
  ASSERT_TRUE(runTask(otherAuth.login("dev@example.org", "pa55word")).isOk());
  Install other(otherApi, m_listClock);
  other.storage->setCurrentUserId(m_userId);
  runTask(other.devices->registerWithServer());
  const std::string otherId = runTask(other.devices->deviceId());
  ASSERT_NE(otherId, ownId);
  addServerDevice(m_userId, "aa-last");

  // Registering again refreshes the entry and keeps its place.
  runTask(devices().registerWithServer());

  const auto listed = runTask(devices().listDevices("me", true));
  EXPECT_THAT(idsOf(listed), ElementsAre("zz-first", ownId, otherId, "aa-last"));
  EXPECT_EQ(listed[1].displayName, devices().defaultDisplayName());
  EXPECT_EQ(listed[1].platform, "macos");
  EXPECT_GT(listed[1].lastSeenAt, 0);

  // Another account sees the same list under the user's id.
  createAccountAndLogin("peer@example.org", "pa55word");
  EXPECT_THAT(idsOf(runTask(devices().listDevices(m_userId))),
              ElementsAre("zz-first", ownId, otherId, "aa-last"));
  ASSERT_TRUE(runTask(m_auth->login("dev@example.org", "pa55word")).isOk());

  // The other installation is signed off; its trust record is kept but must be verified anew.
  StorageService& storage = *m_install->storage;
  const std::string trustKey = storage.trustKey(m_userId, otherId);
  runTask(
      storage.writeKey(trustKey, R"({"identityKey":"aWs=","verified":true,"pqPublicKey":"cHE="})"));
  const std::string otherTrustKey = storage.trustKey(m_userId, "aa-last");
  runTask(storage.writeKey(otherTrustKey, R"({"identityKey":"aWs=","verified":true})"));
  const int before = listRequests();
  EXPECT_TRUE(runTask(devices().removeDevice(otherId)));
  EXPECT_EQ(m_server->requests().back().method, "DELETE");
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/users/me/devices/" + otherId);
  EXPECT_TRUE(logged(LogLevel::info, "[Device] Gerät abgemeldet: " + otherId));
  EXPECT_EQ(*runTask(storage.readKey(trustKey)),
            R"({"identityKey":"aWs=","verified":false,"pqPublicKey":"cHE=","changedAt":")" +
                StorageService::encodeTime(m_listClock->nowMicros()) + R"("})");
  EXPECT_EQ(*runTask(storage.readKey(otherTrustKey)), R"({"identityKey":"aWs=","verified":true})");

  // The cache was emptied: the next plain listing asks the server.
  EXPECT_THAT(idsOf(runTask(devices().listDevices("me"))),
              ElementsAre("zz-first", ownId, "aa-last"));
  EXPECT_EQ(listRequests(), before + 1);

  // A device the server does not know: false, logged, trust record untouched.
  runTask(storage.writeKey(trustKey, R"({"identityKey":"aWs=","verified":true})"));
  EXPECT_FALSE(runTask(devices().removeDevice(otherId)));
  EXPECT_TRUE(logged(LogLevel::warning, "[Device] Abmelden von " + otherId + " fehlgeschlagen: "));
  EXPECT_EQ(*runTask(storage.readKey(trustKey)), R"({"identityKey":"aWs=","verified":true})");
}

TEST_F(DeviceFlowTest, RegistrationFailureIsOnlyLogged) {
  m_server->injectFault("POST", "/api/v1/users/me/devices",
                        Response::error(500, "Internal server error", "INTERNAL"));
  runTask(devices().registerWithServer());
  EXPECT_TRUE(logged(LogLevel::warning,
                     "[Device] Anmeldung beim Server fehlgeschlagen: Internal server error"));
  EXPECT_TRUE(m_server->state().devices.devices(m_userId).empty());
}

TEST_F(DeviceFlowTest, ListingIsCachedForThreeHundredSeconds) {
  addServerDevice(m_userId, "d1");
  EXPECT_THAT(idsOf(runTask(devices().listDevices("me"))), ElementsAre("d1"));
  EXPECT_EQ(listRequests(), 1);
  addServerDevice(m_userId, "d2");

  m_listClock->advanceSeconds(300);
  EXPECT_THAT(idsOf(runTask(devices().listDevices("me"))), ElementsAre("d1"));
  EXPECT_EQ(listRequests(), 1);

  m_listClock->advanceSeconds(1);
  EXPECT_THAT(idsOf(runTask(devices().listDevices("me"))), ElementsAre("d1", "d2"));
  EXPECT_EQ(listRequests(), 2);

  // Fresh again; a forced refresh asks anyway.
  runTask(devices().listDevices("me", true));
  EXPECT_EQ(listRequests(), 3);

  // The clock went back: an entry from the future is not used.
  m_listClock->advanceMicros(-1);
  runTask(devices().listDevices("me"));
  EXPECT_EQ(listRequests(), 4);
  runTask(devices().listDevices("me"));
  EXPECT_EQ(listRequests(), 4);
}

TEST_F(DeviceFlowTest, InvalidatingOneUserKeepsTheOthers) {
  addServerDevice(m_userId, "d1");
  runTask(devices().listDevices("me"));
  runTask(devices().listDevices(m_userId));
  devices().invalidateDeviceList("me");
  runTask(devices().listDevices("me"));
  runTask(devices().listDevices(m_userId));
  EXPECT_EQ(listRequests("me"), 2);
  EXPECT_EQ(listRequests(m_userId), 1);

  devices().invalidateDeviceList();
  runTask(devices().listDevices("me"));
  runTask(devices().listDevices(m_userId));
  EXPECT_EQ(listRequests("me"), 3);
  EXPECT_EQ(listRequests(m_userId), 2);
}

TEST_F(DeviceFlowTest, FailedListingFallsBackToTheCacheUnlessForced) {
  addServerDevice(m_userId, "d1");
  runTask(devices().listDevices("me"));
  const std::string path = "/api/v1/users/me/devices";
  const Response down = Response::error(503, "Maintenance", "UNAVAILABLE");

  // Long stale, and the server fails: the old list.
  m_listClock->advanceSeconds(10'000);
  m_server->injectFault("GET", path, down);
  EXPECT_THAT(idsOf(runTask(devices().listDevices("me"))), ElementsAre("d1"));
  EXPECT_TRUE(logged(LogLevel::warning, "[Device] Geräteliste für me nicht abrufbar: Maintenance"));

  // Forced: empty, and the cache stays as it was.
  m_server->injectFault("GET", path, down);
  EXPECT_TRUE(runTask(devices().listDevices("me", true)).empty());
  m_server->injectFault("GET", path, down);
  EXPECT_THAT(idsOf(runTask(devices().listDevices("me"))), ElementsAre("d1"));

  // No cached list at all: empty.
  m_server->injectFault("GET", "/api/v1/users/" + m_userId + "/devices", down);
  EXPECT_TRUE(runTask(devices().listDevices(m_userId)).empty());

  // Asked whether the listing failed, a failure without a stand-in is none, never an empty list;
  // an unforced one still takes the cached list.
  m_server->injectFault("GET", path, down);
  EXPECT_EQ(runTask(devices().tryListDevices("me", true)), std::nullopt);
  m_server->injectFault("GET", path, down);
  const auto cached = runTask(devices().tryListDevices("me"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_THAT(idsOf(*cached), ElementsAre("d1"));
  m_server->injectFault("GET", "/api/v1/users/" + m_userId + "/devices", down);
  EXPECT_EQ(runTask(devices().tryListDevices(m_userId)), std::nullopt);
}

TEST_F(DeviceFlowTest, ListingSkipsEntriesWithoutIdAndRejectsOtherShapes) {
  const std::string path = "/api/v1/users/me/devices";
  m_server->injectFault("GET", path, Response::json(200, parseJson(R"([
      {"device_id": "", "display_name": "empty id"},
      {"display_name": "no id"},
      {"device_id": null},
      {"device_id": "d1", "display_name": "Laptop", "platform": "linux",
       "last_seen_at": "2024-05-01T12:00:00.000Z"}])")));
  const auto listed = runTask(devices().listDevices("me"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].deviceId, "d1");
  EXPECT_EQ(listed[0].displayName, "Laptop");

  m_server->injectFault("GET", path, Response::json(200, parseJson(R"([{"device_id": "d1"}, 7])")));
  EXPECT_THROW(runTask(devices().listDevices("me", true)), TypeError);
  m_server->injectFault("GET", path,
                        Response::json(200, parseJson(R"([{"device_id": "d1", "platform": 3}])")));
  EXPECT_THROW(runTask(devices().listDevices("me", true)), TypeError);
  // The failed reads left the earlier listing in place.
  EXPECT_THAT(idsOf(runTask(devices().listDevices("me"))), ElementsAre("d1"));
}

}  // namespace
