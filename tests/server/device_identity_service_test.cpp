/*
 * The tests check that the device id service makes one UUID per signed-in account, stores it in
 * the settings box and returns it again on later calls. Most run against a box that yields before
 * each operation, so several deviceId() calls can be pending together while runTask drives them to
 * their end. Results are then checked behind the service's back: in the inner box's map and call
 * list, in the write counter and in the log.
 */
#include "server/device_identity_service.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/async/async.h"
#include "core/log_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::MemoryBox;
using varnel::test::runTask;

namespace {

// A settings box whose every operation first yields to the event loop, as a real box file may:
// concurrent callers then really interleave between their read and their write.
class YieldingBox final : public StorageBackend {
 public:
  Task<std::optional<std::string>> read(std::string key) override {
    co_await async::delay(0);
    co_return co_await inner.read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override {
    co_await async::delay(0);
    // Counts just the writes that pass through this wrapper; a test that seeds data through inner
    // directly leaves the number alone.
    ++writes;
    co_await inner.write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    co_await async::delay(0);
    co_await inner.remove(std::move(key));
  }
  Task<std::vector<std::string>> listKeys(std::string prefix) override {
    co_await async::delay(0);
    co_return co_await inner.listKeys(std::move(prefix));
  }

  MemoryBox inner;
  int writes = 0;
};

int newIdLogLines() {
  int n = 0;
  for (const LogEntry& e : LogService::instance().logs()) {
    // rfind with position 0 tries a match at index 0 alone, so this is a starts-with test. The
    // account and the id follow the prefix and do not matter here.
    if (e.message.rfind("[Device] Neue Geräte-ID für Konto ", 0) == 0) ++n;
  }
  return n;
}

class DeviceIdTest : public ::testing::Test {
 protected:
  DeviceIdTest()
      : settings(std::make_shared<YieldingBox>()),
        storage(std::make_shared<StorageService>(settings, std::make_shared<MemoryBox>())) {
    // The log is one instance for the whole process, so lines from an earlier test would otherwise
    // be counted by newIdLogLines().
    LogService::instance().clear();
  }

  std::optional<std::string> stored(const std::string& suffix) const {
    auto it = settings->inner.live().find(StorageService::settingsKey(suffix));
    if (it == settings->inner.live().end()) return std::nullopt;
    return it->second;
  }

  // Must stay declared before storage: members are initialised in declaration order, and storage
  // is built from this pointer.
  std::shared_ptr<YieldingBox> settings;
  std::shared_ptr<StorageService> storage;
};

TEST(DeviceIdFormatTest, VersionFourUuids) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  // 256 draws make the variant check below dependable: with four equally likely digits, the chance
  // of missing one is about 4 × 0.75^256, which is below 10^-31.
  for (int i = 0; i < 256; ++i) {
    const std::string id = DeviceIdentityService::generateUuidV4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    // Index 14 opens the third group (8 + 1 + 4 + 1), and index 19 opens the fourth (14 + 4 + 1).
    EXPECT_EQ(id[14], '4');
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
  // All four variant digits turn up: the two low bits of byte 8 stay random.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST_F(DeviceIdTest, TwoInstancesOnOneStoreAgreeOnANewId) {
  storage->setCurrentUserId("u1");
  DeviceIdentityService screens(storage, nullptr);
  DeviceIdentityService encryption(storage, nullptr);

  // Both start before either has stored anything.
  auto first = screens.deviceId();
  auto second = encryption.deviceId();
  auto third = screens.deviceId();
  const std::string id = runTask(first);
  EXPECT_EQ(runTask(second), id);
  EXPECT_EQ(runTask(third), id);

  EXPECT_EQ(stored("device_id/u1"), id);
  // Three calls, one write: callers that lose the race must take over the winner's id without
  // storing anything themselves.
  EXPECT_EQ(settings->writes, 1);
  EXPECT_EQ(newIdLogLines(), 1);
  EXPECT_FALSE(stored("device_id"));

  // A later instance, as after a restart, finds the stored id.
  DeviceIdentityService later(storage, nullptr);
  EXPECT_EQ(runTask(later.deviceId()), id);
  EXPECT_EQ(settings->writes, 1);
}

TEST_F(DeviceIdTest, OneIdPerAccountFollowingTheSignedInUser) {
  DeviceIdentityService service(storage, nullptr);
  storage->setCurrentUserId("u1");
  const std::string u1 = runTask(service.deviceId());
  storage->setCurrentUserId("u2");
  const std::string u2 = runTask(service.deviceId());
  EXPECT_NE(u1, u2);
  EXPECT_EQ(stored("device_id/u2"), u2);

  storage->setCurrentUserId("u1");
  EXPECT_EQ(runTask(service.deviceId()), u1);
  // Two lines for three calls: switching back to u1 found the old id.
  EXPECT_EQ(newIdLogLines(), 2);

  // Without a user the id lives under the key of earlier releases.
  storage->setCurrentUserId(std::nullopt);
  const std::string none = runTask(service.deviceId());
  EXPECT_EQ(stored("device_id"), none);
  const auto logs = LogService::instance().logs();
  EXPECT_EQ(logs.back().message, "[Device] Neue Geräte-ID für Konto (ohne) erzeugt: " + none);
  EXPECT_EQ(logs.back().level, LogLevel::info);
}

TEST_F(DeviceIdTest, RemembersTheIdItReturned) {
  storage->setCurrentUserId("u1");
  DeviceIdentityService service(storage, nullptr);
  const std::string id = runTask(service.deviceId());
  // Drops the calls made while the id was created, so an empty list afterwards proves that the
  // second answer needed not even a read.
  settings->inner.calls.clear();
  EXPECT_EQ(runTask(service.deviceId()), id);
  EXPECT_TRUE(settings->inner.calls.empty());
}

TEST_F(DeviceIdTest, FirstAccountAdoptsTheLegacyId) {
  runTask(settings->inner.write(StorageService::settingsKey("device_id"), "legacy-id"));
  DeviceIdentityService service(storage, nullptr);
  storage->setCurrentUserId("u1");
  EXPECT_EQ(runTask(service.deviceId()), "legacy-id");
  storage->setCurrentUserId("u2");
  EXPECT_NE(runTask(service.deviceId()), "legacy-id");
  // The one line belongs to u2; taking over the legacy id for u1 is not logged as a new id.
  EXPECT_EQ(newIdLogLines(), 1);
}

TEST_F(DeviceIdTest, StorageErrorsReachTheCaller) {
  auto failing = std::make_shared<MemoryBox>();
  auto failingStorage = std::make_shared<StorageService>(failing, std::make_shared<MemoryBox>());
  failingStorage->setCurrentUserId("u1");
  DeviceIdentityService service(failingStorage, nullptr);
  failing->failAtStep(1);
  EXPECT_THROW(runTask(service.deviceId()), test::InjectedFailure);
  // Nothing was remembered: the next call tries again and succeeds.
  const std::string id = runTask(service.deviceId());
  EXPECT_EQ(failing->live().at(StorageService::settingsKey("device_id/u1")), id);
}

}  // namespace
