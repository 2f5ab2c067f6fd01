/*
 * Runs a test server inside the test process and connects a REST client to it. SetUp makes the
 * clock first because startServer hands it to the server, then builds the client from the address
 * the server got. The tests share one set of certificates, while clock, server, token store and
 * client are new for each test. TearDown drops the clients before the server.
 */
#include "integration/support/server_fixture.h"

#include <QTemporaryDir>
#include <stdexcept>

#include "support/async_test.h"

namespace varnel::test {

const testserver::Certificates& testCertificates() {
  static const testserver::Certificates certs = [] {
    // Static like the certificates, so the folder is not removed when the lambda returns.
    static QTemporaryDir dir;
    if (!dir.isValid()) throw std::runtime_error("no temporary directory for certificates");
    return testserver::loadCertificates(testserver::generateCertificates(dir.path()));
  }();
  return certs;
}

void ServerTest::SetUp() {
  m_clock = std::make_shared<FakeClock>(SystemClock().nowMicros());
  startServer();
  m_tokens = std::make_shared<InMemoryTokenStore>();
  m_api = std::make_shared<ApiService>(m_tokens, trustingOptions());
  m_api->updateBaseUrl(m_server->baseUrl());
  m_auth = std::make_shared<AuthService>(m_api);
}

void ServerTest::TearDown() {
  m_auth.reset();
  m_api.reset();
  m_server.reset();
  // Let replies and sockets that were scheduled for deletion go before the next test.
  drainEvents();
}

ApiServiceOptions ServerTest::trustingOptions() const {
  ApiServiceOptions options;
  options.trustAnchors = QList<QSslCertificate>{testCertificates().ca};
  return options;
}

std::shared_ptr<ApiService> ServerTest::makeApi(ApiServiceOptions options) {
  auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), options);
  api->updateBaseUrl(m_server->baseUrl());
  return api;
}

// Port 0 lets the system choose, so a restarted server normally has another address; m_api keeps
// the old one until updateBaseUrl is called again.
void ServerTest::startServer() {
  testserver::TestServerOptions options;
  options.certificate = testCertificates().server;
  options.privateKey = testCertificates().key;
  options.clock = m_clock;
  options.accessTokenLifetime = kAccessTokenLifetime;
  m_server = std::make_unique<testserver::TestServer>(options);
  m_server->enableRequestLog();
  ASSERT_NE(m_server->listenLocal(0), 0) << "test server could not listen";
}

void ServerTest::stopServer() {
  m_server.reset();
  drainEvents();
}

void ServerTest::letAccessTokensExpire() {
  // The lifetime of 2000 ms becomes 2,000,000 microseconds; the extra 1 puts the clock strictly
  // past it.
  m_clock->advanceMicros(
      std::chrono::duration_cast<std::chrono::microseconds>(kAccessTokenLifetime).count() + 1);
}

std::string ServerTest::createAccountAndLogin(const std::string& email,
                                              const std::string& password) {
  const std::string id = m_server->state().createUser(email, password).id;
  const auto result = runTask(m_auth->login(email, password));
  if (!result.isOk()) throw std::runtime_error("login failed: " + result.error()->message);
  return id;
}

}  // namespace varnel::test
