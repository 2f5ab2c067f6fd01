// The call providers: one call API and one signalling client per container; the signalling
// client starts stopped, with nothing tracked.
#include <gtest/gtest.h>

#include "calls/call_api_service.h"
#include "calls/call_signaling_client.h"
#include "storage/storage_backend_fakes.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::MemoryBox;

TEST(CallProvidersTest, SingleInstancesThatStartStopped) {
  ProviderContainer c({storageBackendProvider.overrideWithValue(
                           std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>())),
                       secureStorageBackendProvider.overrideWithValue(
                           std::shared_ptr<StorageBackend>(std::make_shared<MemoryBox>()))});
  auto api = c.read(callApiServiceProvider);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(c.read(callApiServiceProvider), api);
  auto signaling = c.read(callSignalingClientProvider);
  ASSERT_NE(signaling, nullptr);
  EXPECT_EQ(c.read(callSignalingClientProvider), signaling);
  EXPECT_FALSE(signaling->isRunning());
  EXPECT_TRUE(signaling->trackedCallIds().empty());
}

}  // namespace
}  // namespace varnel::ui
