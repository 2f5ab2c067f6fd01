// The security policy over TLS: the server publishes it, the client bounds and caches it, and a
// service without a REST client (as at start-up) finds the cached policy with no network.
#include <gtest/gtest.h>

#include "core/log_service.h"
#include "integration/support/server_fixture.h"
#include "server/security_policy_service.h"
#include "storage/storage_backend_fakes.h"
#include "support/async_test.h"

using namespace varnel;
using testserver::Response;
using varnel::test::runTask;

namespace {

class SecurityPolicyFlowTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_settings = std::make_shared<test::MemoryBox>();
    m_policy = std::make_unique<SecurityPolicyService>(m_api, m_settings);
    LogService::instance().clear();
  }

  void publish(const char* json) { m_server->state().securityPolicy.setPolicy(parseJson(json)); }

  int warnings() const {
    int n = 0;
    for (const LogEntry& e : LogService::instance().logs()) {
      if (e.level == LogLevel::warning && e.message == SecurityPolicyService::kUnreachableWarning) {
        ++n;
      }
    }
    return n;
  }

  int policyRequests() const {
    return m_server->countRequests("GET", SecurityPolicyService::kPath);
  }

  std::shared_ptr<test::MemoryBox> m_settings;
  std::unique_ptr<SecurityPolicyService> m_policy;
};

TEST_F(SecurityPolicyFlowTest, FetchBoundsCachesAndServesTheCacheAtStartUp) {
  // A fresh server publishes the client's defaults with registration open, and needs no token.
  SecurityPolicy open;
  open.registration_enabled = true;
  EXPECT_EQ(runTask(m_policy->fetch()), open);
  EXPECT_FALSE(m_server->requests().back().hadAuthorization);

  publish(R"({"registration_enabled": false, "pin_login_enabled": false, "pin_length": 12,
              "local_retention_days": -1, "app_lock_timeout_minutes": 5000.7,
              "local_passphrase_mode": "strict", "require_biometric_unlock": true,
              "client_diagnostics_enabled": true, "min_password_length": 4,
              "min_passphrase_length": 100, "notifications_enabled": null})");
  SecurityPolicy bounded;
  bounded.pin_login_enabled = false;
  bounded.pin_length = 8;
  bounded.local_retention_days = 0;
  bounded.app_lock_timeout_minutes = 1440;
  bounded.local_passphrase_mode = PassphraseMode::strict;
  bounded.require_biometric_unlock = true;
  bounded.client_diagnostics_enabled = true;
  bounded.min_password_length = 8;
  bounded.min_passphrase_length = 64;
  EXPECT_EQ(runTask(m_policy->fetch()), bounded);
  EXPECT_EQ(policyRequests(), 2);

  // The next start-up: a service with no REST client over the same settings box.
  SecurityPolicyService startUp(nullptr, m_settings);
  EXPECT_EQ(runTask(startUp.cached()), bounded);
  EXPECT_EQ(runTask(startUp.fetch()), bounded);
  EXPECT_EQ(policyRequests(), 2);
  EXPECT_EQ(warnings(), 0);
}

TEST_F(SecurityPolicyFlowTest, UnreachableServerGivesTheCachedPolicy) {
  // Nothing cached yet: the built-in default.
  m_server->injectFault("GET", SecurityPolicyService::kPath,
                        Response::error(503, "Maintenance", "UNAVAILABLE"));
  EXPECT_EQ(runTask(m_policy->fetch()), SecurityPolicy{});
  EXPECT_EQ(warnings(), 1);
  EXPECT_TRUE(m_settings->live().empty());

  publish(R"({"pin_length": 6, "local_passphrase_mode": "biometric"})");
  const SecurityPolicy fetched = runTask(m_policy->fetch());
  EXPECT_EQ(fetched.pin_length, 6);
  const auto storedBefore = m_settings->live();

  // An error status, then no server at all: the cached policy, the cache untouched.
  m_server->injectFault("GET", SecurityPolicyService::kPath,
                        Response::error(500, "Internal server error", "INTERNAL"));
  EXPECT_EQ(runTask(m_policy->fetch()), fetched);
  stopServer();
  EXPECT_EQ(runTask(m_policy->fetch()), fetched);
  EXPECT_EQ(warnings(), 3);
  EXPECT_EQ(m_settings->live(), storedBefore);
}

TEST_F(SecurityPolicyFlowTest, WrongJsonTypeReachesTheCallerAndSavesNothing) {
  publish(R"({"pin_length": 5})");
  runTask(m_policy->fetch());
  const auto storedBefore = m_settings->live();
  m_settings->calls.clear();

  publish(R"({"pin_length": 7, "require_biometric_unlock": "yes"})");
  EXPECT_THROW(runTask(m_policy->fetch()), TypeError);
  EXPECT_TRUE(m_settings->calls.empty());
  EXPECT_EQ(m_settings->live(), storedBefore);
  EXPECT_EQ(runTask(m_policy->cached()).pin_length, 5);

  // An answer that is not an object at all is a failed request, not a policy.
  m_server->injectFault("GET", SecurityPolicyService::kPath,
                        Response::json(200, OrderedJson::array()));
  EXPECT_EQ(runTask(m_policy->fetch()).pin_length, 5);
  EXPECT_EQ(warnings(), 1);
}

}  // namespace
