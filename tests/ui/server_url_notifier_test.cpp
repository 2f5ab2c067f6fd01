// The server switch: through the transport policy for every URL (the empty one included), the
// one REST client updated in place with its tokens cleared, the state published before the
// setting is written, and nothing changed by a refused URL.
#include "ui/state/server_url_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "server/token_store.h"
#include "server/transport_policy.h"
#include "support/async_test.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::MemoryBox;
using test::runTask;

constexpr const char* kSettingKey = "messenger/settings/server_url";

class ServerUrlNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api = c.read(apiServiceProvider);
    holder = c.notifier(serverUrlProvider);
    api->tokenStore().setAccessToken("access");
    api->tokenStore().setRefreshToken("refresh");
  }
  std::optional<std::string> stored() { return runTask(settings->read(kSettingKey)); }

  std::shared_ptr<MemoryBox> settings = std::make_shared<MemoryBox>();
  ProviderContainer c{{storageBackendProvider.overrideWithValue(settings),
                       secureStorageBackendProvider.overrideWithValue(settings)}};
  std::shared_ptr<ApiService> api;
  std::shared_ptr<ServerUrlNotifier> holder;
};

TEST_F(ServerUrlNotifierTest, StartsOnTheBuiltInDefault) {
  EXPECT_EQ(c.read(serverUrlProvider), ApiService::kDefaultBaseUrl);
  EXPECT_EQ(api->baseUrl(), ApiService::kDefaultBaseUrl);
}

// The empty text used to pass unchecked: the client lost its server and its tokens, and the
// empty URL was stored for the next start.
TEST_F(ServerUrlNotifierTest, RefusedUrlsChangeNothing) {
  const char* refused[] = {"http://chat.example.org",
                           "https://chat.example.org/?x=1",
                           "https://chat.example.org/#top",
                           "https://user@chat.example.org",
                           "chat.example.org",
                           ""};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    EXPECT_EQ(test::errorText<ArgumentError>(holder->setServerUrl(url)),
              TransportPolicy::kRequiredText);
    EXPECT_EQ(api->baseUrl(), ApiService::kDefaultBaseUrl);
    EXPECT_EQ(api->tokenStore().accessToken(), std::optional<std::string>("access"));
    EXPECT_EQ(api->tokenStore().refreshToken(), std::optional<std::string>("refresh"));
    EXPECT_EQ(c.read(serverUrlProvider), ApiService::kDefaultBaseUrl);
    EXPECT_EQ(stored(), std::nullopt);
  }
}

TEST_F(ServerUrlNotifierTest, AnAllowedUrlUpdatesTheOneClientInPlaceThenTheSetting) {
  auto auth = c.read(authServiceProvider);
  std::vector<bool> writtenAtPublish;
  auto sub = c.listen(serverUrlProvider, [&](const std::string&, const std::string&) {
    writtenAtPublish.push_back(std::find(settings->calls.begin(), settings->calls.end(),
                                         std::string("write ") + kSettingKey) !=
                               settings->calls.end());
  });
  runTask(holder->setServerUrl("https://chat.example.org:8443/base"));
  EXPECT_EQ(c.read(apiServiceProvider), api);
  EXPECT_EQ(c.read(authServiceProvider), auth);  // no service made anew
  EXPECT_EQ(api->baseUrl(), "https://chat.example.org:8443/base");
  EXPECT_EQ(api->tokenStore().accessToken(), std::nullopt);
  EXPECT_EQ(api->tokenStore().refreshToken(), std::nullopt);
  EXPECT_EQ(c.read(serverUrlProvider), "https://chat.example.org:8443/base");
  EXPECT_EQ(stored(), std::optional<std::string>("https://chat.example.org:8443/base"));
  // Published before the setting was written.
  EXPECT_EQ(writtenAtPublish, std::vector<bool>{false});
  EXPECT_EQ(std::count(settings->calls.begin(), settings->calls.end(),
                       std::string("write ") + kSettingKey),
            1);
}

}  // namespace
}  // namespace varnel::ui
