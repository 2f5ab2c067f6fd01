#pragma once
// Integration-test support: a throw-away CA and server certificate (made once per process with
// the openssl command line) and a fixture that runs the test server in-process on an ephemeral
// port, with a REST client that trusts exactly that CA. Verification is never switched off.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "server/token_store.h"
#include "testserver/certificates.h"
#include "testserver/test_server.h"

namespace varnel::test {

// Generated on first use into a temporary directory that lives as long as the process.
const testserver::Certificates& testCertificates();

class ServerTest : public ::testing::Test {
 protected:
  // Short, and only ever crossed by moving the server's clock.
  static constexpr std::chrono::milliseconds kAccessTokenLifetime{2000};

  void SetUp() override;
  void TearDown() override;

  // Options for a client that trusts the test CA.
  ApiServiceOptions trustingOptions() const;
  // A further client of the running server with its own token store.
  std::shared_ptr<ApiService> makeApi(ApiServiceOptions options);

  // Starts a server on a new ephemeral port (after stopServer, or for a second one).
  void startServer();
  // Deletes the server: its listening socket and every open connection close.
  void stopServer();
  testserver::TestServer& server() { return *m_server; }

  // Moves the server's clock past the access-token lifetime.
  void letAccessTokensExpire();

  // Registers directly in the server's state and logs in through AuthService.
  std::string createAccountAndLogin(const std::string& email, const std::string& password);

  std::shared_ptr<FakeClock> m_clock;
  std::unique_ptr<testserver::TestServer> m_server;
  std::shared_ptr<InMemoryTokenStore> m_tokens;
  std::shared_ptr<ApiService> m_api;
  std::shared_ptr<AuthService> m_auth;
};

}  // namespace varnel::test
