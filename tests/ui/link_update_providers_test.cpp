// The device-link, log-upload and update-check providers: single instances, and the update
// check reads the REST client's server URL at the time of the check and the package information
// of its provider.
#include <gtest/gtest.h>

#include "server/device_link_service.h"
#include "server/device_log_service.h"
#include "storage/storage_backend_fakes.h"
#include "server/update_service.h"
#include "support/async_test.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::MemoryBox;
using test::runTask;

TEST(LinkUpdateProvidersTest, SingleInstancesAndTheUpdateCheckFollowsTheRestClient) {
  ProviderContainer c({storageBackendProvider.overrideWithValue(
                           std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>())),
                       secureStorageBackendProvider.overrideWithValue(
                           std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>())),
                       packageInfoProvider.overrideWithValue(
                           PackageInfo{"Varnel", "de.varnel.messenger", "0.1.0", "7"})});
  EXPECT_EQ(c.read(deviceLinkServiceProvider), c.read(deviceLinkServiceProvider));
  EXPECT_EQ(c.read(deviceLogServiceProvider), c.read(deviceLogServiceProvider));
  auto update = c.read(updateServiceProvider);
  EXPECT_EQ(c.read(updateServiceProvider), update);

  // A server URL that the transport policy refuses, set after the service was made.
  c.read(apiServiceProvider)->updateBaseUrl("");
  const UpdateCheckResult r = runTask(update->checkManually());
  EXPECT_EQ(r.status, UpdateCheckStatus::failed);
  EXPECT_EQ(r.installedVersion, "0.1.0+7");
}

}  // namespace
}  // namespace varnel::ui
