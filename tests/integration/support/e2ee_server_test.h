#pragma once
// A server fixture whose tests run complete devices (E2eeClient) against the in-process server,
// all on the fixture's clock and trusting its CA.
#include <memory>
#include <string>

#include "integration/support/e2ee_client.h"
#include "integration/support/server_fixture.h"

namespace varnel::test {

class E2eeServerTest : public ServerTest {
 protected:
  static constexpr const char* kPassword = "pa55word-long";

  // A started device of the account `email` (created beforehand with kPassword).
  std::unique_ptr<E2eeClient> makeClient(const std::string& name, const std::string& email) {
    E2eeClientOptions options;
    options.name = name;
    options.email = email;
    options.password = kPassword;
    options.baseUrl = m_server->baseUrl();
    options.apiOptions = trustingOptions();
    options.clock = m_clock;
    auto client = std::make_unique<E2eeClient>(std::move(options));
    client->start();
    return client;
  }
};

}  // namespace varnel::test
