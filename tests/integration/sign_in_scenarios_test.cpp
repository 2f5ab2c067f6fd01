// Sign-in against the real test server, one installation per provider container: a fresh
// account, a second device of an account (which stops for the device-link suggestion), a
// registration, a PIN login and a server that is down, in one table. Each row checks the
// published account, the login's answer and what the server learnt about this device.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <QThread>
#include <functional>

#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/server_fixture.h"
#include "server/device_identity_service.h"
#include "e2ee/e2ee_service.h"
#include "storage/kest_storage.h"
#include "storage/pin_login_service.h"
#include "storage/storage_service.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "ui/state/connection_status.h"
#include "ui/providers.h"

namespace varnel {
namespace {

using test::runTask;
using ui::ProviderContainer;

// Rows create the account on the server and sign in on the client with this same value, so a
// rejected login can't come from a mismatched password.
constexpr const char* kPassword = "correct horse battery";

// One installation of the app: its own boxes, REST client and services, all from the container.
class Installation {
 public:
  // The box names start with `name`, so installations alive at the same time keep separate
  // storage: "first" and "row2" open first_secure and row2_secure. The four overrides are in place
  // before anything is read from the container, so the services it builds rest on these boxes and
  // this REST client.
  Installation(const std::string& name, const std::string& baseUrl, ApiServiceOptions options) {
    auto sodium = std::make_shared<SodiumProvider>();
    sodium->init();
    m_settings = std::make_shared<KestStorage>(name + "_messenger_prefs", std::nullopt);
    m_secure = std::make_shared<KestStorage>(name + "_secure", Bytes(32, 0x5a));
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), options);
    api->updateBaseUrl(baseUrl);
    container = std::make_unique<ProviderContainer>(
        std::vector<ui::Override>{ui::storageBackendProvider.overrideWithValue(m_settings),
                                  ui::secureStorageBackendProvider.overrideWithValue(m_secure),
                                  ui::sodiumProvider.overrideWithValue(sodium),
                                  ui::apiServiceProvider.overrideWithValue(api)});
    auth = container->notifier(ui::authProvider);
  }
  // Teardown runs from the top layer down: wait for background work, clear the encryption state
  // while its storage is still open, drop the container, then close the boxes. The try block spans
  // all of it, so one exception skips the steps after it. It must not escape, since a throwing
  // destructor ends the process.
  ~Installation() {
    try {
      runTask(auth->whenSettled(), 120000);
      runTask(container->read(ui::e2eeServiceProvider)->clearAll());
      container.reset();
      runTask(m_secure->close());
      runTask(m_settings->close());
    } catch (...) {
      // A failed row leaves nothing the next one would trip over.
    }
  }

  AuthState state() const { return container->read(ui::authProvider); }
  std::optional<std::string> suggestion() const {
    return container->read(ui::pendingDeviceLinkSuggestionProvider);
  }
  std::string deviceId() const {
    return runTask(container->read(ui::deviceIdentityServiceProvider)->deviceId());
  }
  // Login can return while device set-up is still running. Call this before checking what the
  // server or the signer holds, or the result depends on timing.
  void settle() const { runTask(auth->whenSettled(), 120000); }

  std::unique_ptr<ProviderContainer> container;
  std::shared_ptr<ui::AuthNotifier> auth;

 private:
  // Kept here as well as in the container, so the destructor can still close both boxes once the
  // container is gone.
  std::shared_ptr<KestStorage> m_settings;
  std::shared_ptr<KestStorage> m_secure;
};

class SignInScenariosTest : public test::ServerTest {
 public:
  // For the table's rows.
  testserver::State& serverState() { return server().state(); }
  // Public because the rows receive the fixture as a plain SignInScenariosTest reference, through
  // which the test body can't reach protected members.
  void serverDown() { stopServer(); }
  std::unique_ptr<Installation> install(const std::string& name) {
    return std::make_unique<Installation>(name, server().baseUrl(), trustingOptions());
  }

 protected:
  // A failed ASSERT returns from SetUp, so the server isn't started without a usable directory.
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    ServerTest::SetUp();
  }
  bool registeredOnServer(const std::string& userId, const std::string& deviceId) {
    return server().state().devices.findDevice(userId, deviceId) != nullptr;
  }

  test::TempKestDir m_dir;
};

// The fields after signIn are the expected outcome. loginResult and bootstrapped are independent:
// the second device logs in successfully, yet has registered nothing until the user answers the
// suggestion.
struct Scenario {
  const char* name;
  // Prepares the server and earlier installations, then signs in on `device`.
  std::function<bool(SignInScenariosTest&, Installation& device, const std::string& email)> signIn;
  bool loginResult;
  AuthStatus status;
  bool suggestsLink;
  bool bootstrapped;  // this device registered, its key uploaded and its bundle published
};

// All rows share one test body. A failed EXPECT lets the remaining rows run, while a failed ASSERT
// ends the whole table.
TEST_F(SignInScenariosTest, SignInScenarios) {
  const Scenario scenarios[] = {
      {"fresh account",
       [](SignInScenariosTest& t, Installation& device, const std::string& email) {
         t.serverState().createUser(email, kPassword);
         return runTask(device.auth->login(email, kPassword));
       },
       true, AuthStatus::authenticated, false, true},
      {"second device of an existing account",
       [](SignInScenariosTest& t, Installation& device, const std::string& email) {
         t.serverState().createUser(email, kPassword);
         auto first = t.install("first");
         EXPECT_TRUE(runTask(first->auth->login(email, kPassword)));
         // The first device has to finish registering before the second signs in, because the
         // suggestion depends on the account already having a device. `first` is destroyed when
         // this lambda returns, but its registration stays on the server.
         first->settle();
         EXPECT_EQ(first->suggestion(), std::nullopt);
         return runTask(device.auth->login(email, kPassword));
       },
       true, AuthStatus::authenticated, true, false},
      {"after registration",
       [](SignInScenariosTest&, Installation& device, const std::string& email) {
         return runTask(device.auth->registerUser(email, kPassword));
       },
       true, AuthStatus::authenticated, false, true},
      {"PIN login",
       [](SignInScenariosTest& t, Installation& device, const std::string& email) {
         t.serverState().createUser(email, kPassword);
         EXPECT_TRUE(runTask(device.auth->login(email, kPassword)));
         // The first login completes its set-up before logout, so the later login with the
         // unlocked credentials finds a device that is already registered and gets no suggestion.
         device.settle();
         runTask(device.auth->logout());
         auto pin = device.container->read(ui::pinLoginServiceProvider);
         runTask(pin->setup(email, kPassword, "4711"));
         const auto [savedEmail, savedPassword] = runTask(pin->unlock("4711"));
         return runTask(device.auth->login(savedEmail, savedPassword));
       },
       true, AuthStatus::authenticated, false, true},
      {"server down",
       [](SignInScenariosTest& t, Installation& device, const std::string& email) {
         t.serverState().createUser(email, kPassword);
         // The account exists and the installation already holds the base URL, so the lost server
         // is the only reason left for the login to fail.
         t.serverDown();
         return runTask(device.auth->login(email, kPassword));
       },
       false, AuthStatus::unauthenticated, false, false},
  };

  int row = 0;
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The first row uses the server that SetUp started. Later rows restart it before install reads
    // the base URL.
    if (row > 0) {
      stopServer();
      startServer();
    }
    const std::string email = "row" + std::to_string(++row) + "@example.org";
    auto device = install("row" + std::to_string(row));
    const bool answered = s.signIn(*this, *device, email);
    device->settle();

    EXPECT_EQ(answered, s.loginResult);
    const AuthState state = device->state();
    EXPECT_EQ(state.status, s.status);
    EXPECT_EQ(device->suggestion().has_value(), s.suggestsLink);
    if (s.status == AuthStatus::unauthenticated) {
      EXPECT_EQ(state.userId, std::nullopt);
      EXPECT_TRUE(state.error.has_value() && !state.error->empty());
      EXPECT_EQ(device->container->read(ui::storageServiceProvider)->currentUserId(), std::nullopt);
      // The connection indicator shows the same server as unreachable.
      ui::ConnectionStatusNotifier status(device->container->read(ui::apiServiceProvider),
                                          [] { return Task<void>::done(); });
      runTask(status.poll());
      EXPECT_EQ(status.state(), ConnectionStatus::disconnected);
      // The checks below need a signed-in account and a bundle on the server, so this row ends
      // here.
      continue;
    }
    const testserver::User* user = server().state().findUserByEmail(email);
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(state.userId, std::optional<std::string>(user->id));
    EXPECT_EQ(state.email, std::optional<std::string>(email));
    ASSERT_TRUE(state.profile.has_value());
    EXPECT_EQ(state.profile->email, email);
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_EQ(device->container->read(ui::storageServiceProvider)->currentUserId(),
              std::optional<std::string>(user->id));
    if (s.suggestsLink) EXPECT_EQ(device->suggestion(), std::optional<std::string>(user->id));

    const std::string deviceId = device->deviceId();
    EXPECT_EQ(registeredOnServer(user->id, deviceId), s.bootstrapped);
    EXPECT_EQ(server().state().keyBundles.has(user->id, deviceId), s.bootstrapped);
    // The key pair is absent until set-up has run, so the stopped second device must have none.
    auto signer = device->container->read(ui::signerProvider);
    EXPECT_EQ(signer->keyPair().has_value(), s.bootstrapped);
    if (s.bootstrapped) {
      EXPECT_EQ(user->pqPublicKey, signer->publicKeyBase64());
      EXPECT_EQ(device->container->read(ui::e2eeServiceProvider)->currentUserId,
                std::optional<std::string>(user->id));
    }

    if (s.suggestsLink) {
      // The user picks a fresh identity in the suggestion dialog: the bootstrap goes on.
      runTask(device->auth->setupFreshIdentity(user->id), 120000);
      EXPECT_TRUE(registeredOnServer(user->id, deviceId));
      EXPECT_TRUE(server().state().keyBundles.has(user->id, deviceId));
      // Two devices: the one `first` registered and this one, under the id read before the set-up
      // resumed.
      EXPECT_EQ(server().state().devices.devices(user->id).size(), 2u);
    }
  }
}

// A healthy poll while signed in runs the pre-key maintenance before the indicator turns green.
TEST_F(SignInScenariosTest, HealthyPollWhileSignedInRunsTheMaintenance) {
  server().state().createUser("health@example.org", kPassword);
  auto device = install("health");
  auto status = device->container->notifier(ui::connectionStatusProvider);
  // Waits for the first successful poll, sleeping at most 500 times 5 ms, or 2.5 seconds, plus the
  // time spent draining events.
  for (int i = 0; i < 500 && device->container->read(ui::connectionStatusProvider) !=
                                 ConnectionStatus::connected;
       ++i) {
    test::drainEvents(1);
    QThread::msleep(5);
  }
  EXPECT_EQ(device->container->read(ui::connectionStatusProvider), ConnectionStatus::connected);
  EXPECT_TRUE(runTask(device->auth->login("health@example.org", kPassword)));
  device->settle();
  ASSERT_EQ(device->state().status, AuthStatus::authenticated);
  // Login and set-up send requests of their own. Clearing the log after settling leaves only those
  // of the poll below.
  server().clearRequestLog();
  runTask(status->poll(), 60000);
  EXPECT_EQ(device->container->read(ui::connectionStatusProvider), ConnectionStatus::connected);
  // Besides the health check, the maintenance asked about this device's published bundle.
  int others = 0;
  // The comparison adds 1 for each request to another path: one health check and one bundle query
  // give 1.
  for (const auto& r : server().requests()) others += r.path != "/api/v1/health";
  EXPECT_EQ(server().countRequests("GET", "/api/v1/health"), 1);
  EXPECT_GT(others, 0);
  status->dispose();
}

}  // namespace
}  // namespace varnel
