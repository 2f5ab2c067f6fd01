// The app's providers: the missing vault override fails loudly, services are single instances
// wired to the overridden stores, and the draft family follows user, server URL and lock.
#include "ui/providers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "engine/channels.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/identity_trust_service.h"
#include "server/message_service.h"
#include "storage/pin_login_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "server/token_store.h"
#include "support/async_test.h"

namespace varnel::ui {
namespace {

using test::MemoryBox;
using test::runTask;

// In-memory boxes in place of the two storage backends. overrides() hands out the shared pointers
// themselves, so a test can look directly into what the services have written.
struct Stores {
  std::shared_ptr<MemoryBox> settings = std::make_shared<MemoryBox>();
  std::shared_ptr<MemoryBox> secure = std::make_shared<MemoryBox>();
  std::vector<Override> overrides() const {
    return {storageBackendProvider.overrideWithValue(settings),
            secureStorageBackendProvider.overrideWithValue(secure)};
  }
};

TEST(ProvidersTest, VaultServiceWithoutStartupOverrideFailsLoudly) {
  ProviderContainer c;
  try {
    (void)c.read(localVaultServiceProvider);
    FAIL() << "no error";
  } catch (const UnimplementedError& e) {
    // The exact text is pinned, so rewording the message in the provider has to be matched here.
    EXPECT_STREQ(e.what(), "localVaultServiceProvider muss in main() überschrieben werden");
  }
  // Every later use fails the same way; nothing was kept in its place.
  EXPECT_THROW((void)c.read(localVaultServiceProvider), UnimplementedError);
}

TEST(ProvidersTest, ServicesAreSingleInstancesOverTheOverriddenStores) {
  Stores stores;
  auto sodium = std::make_shared<SodiumProvider>();
  std::vector<Override> overrides = stores.overrides();
  overrides.push_back(sodiumProvider.overrideWithValue(sodium));
  ProviderContainer c(std::move(overrides));

  EXPECT_EQ(c.read(storageBackendProvider), stores.settings);
  EXPECT_EQ(c.read(secureStorageBackendProvider), stores.secure);
  EXPECT_EQ(c.read(sodiumProvider), sodium);
  auto storage = c.read(storageServiceProvider);
  EXPECT_EQ(c.read(storageServiceProvider), storage);
  auto api = c.read(apiServiceProvider);
  EXPECT_EQ(api->baseUrl(), ApiService::kDefaultBaseUrl);
  // tokenStore() gives a reference, so addresses are compared: the API service must use the
  // container's own token store, or the two could hold different tokens.
  EXPECT_EQ(&api->tokenStore(), c.read(tokenStoreProvider).get());
  EXPECT_EQ(c.read(apiServiceProvider), api);
  // Both reads return shared pointers, so equality here and in the similar lines below means one
  // instance per container.
  EXPECT_EQ(c.read(deviceIdentityServiceProvider), c.read(deviceIdentityServiceProvider));
  auto e2ee = c.read(e2eeServiceProvider);
  EXPECT_EQ(c.read(e2eeServiceProvider), e2ee);
  // Its own device identity service, with a device-list cache of its own.
  EXPECT_NE(&e2ee->deviceIdentity(), c.read(deviceIdentityServiceProvider).get());
  EXPECT_EQ(c.read(identityTrustServiceProvider), c.read(identityTrustServiceProvider));
  EXPECT_EQ(c.read(authServiceProvider), c.read(authServiceProvider));
  EXPECT_EQ(c.read(chatServiceProvider), c.read(chatServiceProvider));
  EXPECT_EQ(c.read(messageServiceProvider), c.read(messageServiceProvider));
  EXPECT_EQ(c.read(pinLoginServiceProvider), c.read(pinLoginServiceProvider));
  EXPECT_EQ(c.read(securityPolicyServiceProvider), c.read(securityPolicyServiceProvider));
  auto signer = c.read(signerProvider);
  EXPECT_EQ(c.read(signerProvider), signer);
  // A new signer starts without a key pair; reading its provider does not create one.
  EXPECT_FALSE(signer->keyPair().has_value());

  // A setting written through the storage service lands in the overridden settings box.
  runTask(storage->saveServerUrl("https://example.org"));
  // Reads the box by its full key, bypassing the storage service, so a renamed key fails here
  // instead of silently losing settings already saved.
  EXPECT_EQ(runTask(stores.settings->read("messenger/settings/server_url")),
            std::optional<std::string>("https://example.org"));
}

TEST(ProvidersTest, DefaultsWithoutStartupOverrides) {
  ProviderContainer c;
  EXPECT_EQ(c.read(securityPolicyProvider), SecurityPolicy{});
  EXPECT_FALSE(c.read(vaultLockedProvider));
  // Boolean and enum defaults like these are what the UI starts with when startup supplies
  // nothing.
  EXPECT_FALSE(c.read(pendingPassphraseSetupProvider));
  // The secure store falls back to the settings box itself.
  EXPECT_EQ(c.read(secureStorageBackendProvider), c.read(storageBackendProvider));
  EXPECT_EQ(c.read(textScaleProvider), 1.0);
  EXPECT_EQ(c.read(sidebarSectionProvider), SidebarSection::chats);
  EXPECT_EQ(c.read(sidebarPositionProvider), SidebarPosition::left);
  EXPECT_EQ(c.read(chatListFilterProvider), ChatListFilter::all);
  EXPECT_EQ(c.read(pendingDeviceLinkSuggestionProvider), std::nullopt);
  EXPECT_EQ(c.read(pendingPinSetupProvider), std::nullopt);
  EXPECT_EQ(c.read(authProvider).status, AuthStatus::unauthenticated);
  EXPECT_EQ(c.read(serverUrlProvider), ApiService::kDefaultBaseUrl);
}

TEST(ProvidersTest, PackageInfoComesOverItsChannel) {
  // The registry is one for the whole process, so this handler affects every container until it is
  // removed.
  engine::ChannelRegistry::instance().setMethodHandler(
      PackageInfo::kChannel,
      [](const std::string& method, const engine::Json&) -> Task<engine::Json> {
        if (method != "getAll") throw engine::PlatformException("unknown");
        return Task<engine::Json>::fromValue(engine::Json{{"appName", "Varnel"},
                                                          {"packageName", "de.varnel.messenger"},
                                                          {"version", "0.1.0"},
                                                          {"buildNumber", "1"}});
      });
  ProviderContainer c;
  // Either state is accepted: the test does not fix whether the handler's finished task is taken
  // over at once or only after a turn of the event loop.
  EXPECT_TRUE(c.read(packageInfoProvider).hasValue() || c.read(packageInfoProvider).isLoading());
  PackageInfo info = runTask(c.future(packageInfoProvider));
  EXPECT_EQ(info, (PackageInfo{"Varnel", "de.varnel.messenger", "0.1.0", "1"}));
  // Has to come before the last check, which relies on there being no handler, and keeps the
  // handler from leaking into later tests.
  engine::ChannelRegistry::instance().removeMethodHandler(PackageInfo::kChannel);

  // Without a host service the provider holds the error.
  ProviderContainer bare;
  // A fresh container is needed because c already holds the loaded info and would not ask the
  // channel again.
  EXPECT_THROW(runTask(bare.future(packageInfoProvider)), engine::MissingPluginException);
}

class DraftFamilyTest : public ::testing::Test {
 protected:
  static constexpr const char* kChat = "chat-1";
  // The user id is kept in two places, the storage service and the auth state. Only the first is
  // set here, so a draft for anna is already stored while nobody is signed in yet.
  void SetUp() override {
    storage = c.read(storageServiceProvider);
    storage->setCurrentUserId("anna");
    runTask(storage->saveDraft(ApiService::kDefaultBaseUrl, kChat, "hallo"));
    // Listening makes a dependency change recompute the draft without waiting for the next read.
    // Loading and error states are skipped, so seen holds finished results only, a missing draft
    // included.
    sub = c.listen(chatDraftProvider(kChat), [this](const auto&, const auto& next) {
      if (next.hasValue()) seen.push_back(next.value());
    });
  }
  // Waits for the computation that is current at the time of the call, so it has to follow the
  // change under test.
  std::optional<std::string> draft() { return runTask(c.future(chatDraftProvider(kChat))); }

  // The order of the members matters: c is built from stores, and sub, declared after c, is
  // destroyed before the container it listens to.
  Stores stores;
  ProviderContainer c{stores.overrides()};
  std::shared_ptr<StorageService> storage;
  ProviderSubscription sub;
  std::vector<std::optional<std::string>> seen;
};

TEST_F(DraftFamilyTest, NoneWithoutUserAndWhileLockedTheDraftAgainAfterUnlock) {
  EXPECT_EQ(draft(), std::nullopt);  // nobody signed in
  // Puts the signed-in state in place directly, without a login over the network.
  c.notifier(authProvider)->setStateForTest(AuthState{AuthStatus::authenticated, "anna", "a@x", {}, {}});
  EXPECT_EQ(draft(), std::optional<std::string>("hallo"));
  c.set(vaultLockedProvider, true);
  EXPECT_EQ(draft(), std::nullopt);
  c.set(vaultLockedProvider, false);
  EXPECT_EQ(draft(), std::optional<std::string>("hallo"));
  // Starts with the sign-in, since the value found when listening began is not reported. Then
  // locking gives none and unlocking gives the draft again.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"hallo", std::nullopt, "hallo"}));
}

TEST_F(DraftFamilyTest, RecomputedForAnotherUserAndServerButNotForOtherAccountChanges) {
  c.notifier(authProvider)->setStateForTest(AuthState{AuthStatus::authenticated, "anna", "a@x", {}, {}});
  EXPECT_EQ(draft(), std::optional<std::string>("hallo"));
  // Each box logs its calls; the sum over both shows whether anything touched storage at all.
  auto reads = [this] { return stores.settings->calls.size() + stores.secure->calls.size(); };
  // Taken once the first draft has loaded, so its own reads are not counted against the change
  // below.
  const size_t before = reads();
  // Same user id, other fields: the draft is not read again.
  c.notifier(authProvider)->setStateForTest(c.read(authProvider).copyWith({.error = "boom"}));
  // Gives a wrongly triggered reload the chance to reach the boxes before the calls are counted.
  test::drainEvents();
  EXPECT_EQ(reads(), before);
  // Another user while the storage service still names anna: none.
  c.notifier(authProvider)->setStateForTest(AuthState{AuthStatus::authenticated, "bert", "b@x", {}, {}});
  // A draft is delivered only when the auth state and the storage service name the same user; here
  // they are bert and anna.
  EXPECT_EQ(draft(), std::nullopt);
  // The opposite mismatch follows. This call changes the service, not a provider, so it is the
  // auth state set next that triggers the new computation.
  storage->setCurrentUserId("bert");
  c.notifier(authProvider)->setStateForTest(AuthState{AuthStatus::authenticated, "anna", "a@x", {}, {}});
  EXPECT_EQ(draft(), std::nullopt);  // storage names bert now
  storage->setCurrentUserId("anna");
  // The user ids agree again, so the changed server URL is the only reason left for finding no
  // draft.
  runTask(c.notifier(serverUrlProvider)->setServerUrl("https://other.example"));
  EXPECT_EQ(draft(), std::nullopt);  // drafts are kept per server
  runTask(c.notifier(serverUrlProvider)->setServerUrl(ApiService::kDefaultBaseUrl));
  // The draft was never deleted, only looked up under another server, so returning to the first
  // URL finds it again.
  EXPECT_EQ(draft(), std::optional<std::string>("hallo"));
}

TEST(ProvidersTest, PrivateCaFileBecomesTheOnlyTrustAnchor) {
  const std::string ca = std::string(VARNEL_UI_TEST_DATA_DIR) + "/test_ca.pem";
  auto options = apiServiceOptionsForCaFile(ca);
  ASSERT_TRUE(options.trustAnchors.has_value());
  // Fatal on purpose: front() on an empty list would be undefined behaviour.
  ASSERT_EQ(options.trustAnchors->size(), 1);
  // subjectInfo returns a list of strings, so contains asks for an entry equal to the whole name,
  // not for a part of one.
  EXPECT_TRUE(options.trustAnchors->front()
                  .subjectInfo(QSslCertificate::CommonName)
                  .contains("Varnel UI test CA"));

  QTemporaryDir dir;
  const QString junk = dir.filePath("junk.pem");
  QFile f(junk);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a certificate");
  // Closing flushes the text to disk, so the function under test finds it when it opens the same
  // path.
  f.close();
  for (const std::string& path :
       {std::string(), std::string("/nonexistent/ca.pem"), junk.toStdString()}) {
    // A missing file or one without a certificate leaves trustAnchors unset, which differs from a
    // list that is set but empty.
    EXPECT_FALSE(apiServiceOptionsForCaFile(path).trustAnchors.has_value()) << path;
  }
}

}  // namespace
}  // namespace varnel::ui
