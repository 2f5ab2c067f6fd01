// How the test server is set up: its request log exists only when a test enables it and keeps
// the newest entries; its certificate names 127.0.0.1 and localhost and is made anew when it is
// close to expiry (or unusable); a policy file sets the published security policy's fields and
// nothing else.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QSslSocket>
#include <QTemporaryDir>

#include "integration/support/server_fixture.h"
#include "support/async_test.h"
#include "testserver/device_store.h"

namespace varnel::test {
namespace {

using testserver::TestServer;
using testserver::TestServerOptions;

// The inherited m_server already records its requests, since other suites count them without
// enabling anything. The off-by-default case therefore needs a second server, which
// unloggedServer() builds, and getHealth() drives that server through a client of its own.
class TestServerSetupTest : public ServerTest {
 protected:
  std::unique_ptr<TestServer> unloggedServer() {
    // Only the certificate and key are set, so every other option, the request log included, keeps
    // its default. Using the shared test certificate lets a client with trustingOptions() accept
    // this server too.
    TestServerOptions options;
    options.certificate = testCertificates().server;
    options.privateKey = testCertificates().key;
    auto server = std::make_unique<TestServer>(options);
    // Port 0 asks for any free port, and a result of 0 means that listening failed. This is EXPECT
    // rather than ASSERT because a gtest ASSERT can't be used in a function that returns a value.
    EXPECT_NE(server->listenLocal(0), 0);
    return server;
  }

  // Sends the requests one after another, as runTask() finishes each before the next starts. A
  // failed ASSERT leaves only this helper, not the calling test, which then sees a lower observer
  // count.
  void getHealth(const std::string& baseUrl, int times) {
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(),
                                            trustingOptions());
    api->updateBaseUrl(baseUrl);
    for (int i = 0; i < times; ++i) {
      const auto result = runTask(api->get("/api/v1/health"));
      ASSERT_TRUE(result.isOk());
    }
  }
};

TEST_F(TestServerSetupTest, TheRequestLogIsOffUntilEnabled) {
  auto server = unloggedServer();
  EXPECT_FALSE(server->requestLogEnabled());
  int observed = 0;
  server->setRequestObserver([&](const testserver::LoggedRequest&) { ++observed; });
  getHealth(server->baseUrl(), 3);
  EXPECT_EQ(observed, 3);  // the observer still sees every request
  EXPECT_TRUE(server->requests().empty());
  // With the log off, countRequests() reports 0 although three requests arrived, so a test that
  // counts this way needs the log enabled.
  EXPECT_EQ(server->countRequests("GET", "/api/v1/health"), 0);
}

TEST_F(TestServerSetupTest, TheEnabledLogKeepsTheNewestEntries) {
  // The limit is smaller than the five requests below: probes 0 and 1 drop out and 2, 3 and 4
  // stay, oldest at the front.
  m_server->enableRequestLog(3);
  m_server->router().add("GET", "/api/v1/probe/{n}", [](const testserver::Request&) {
    return testserver::Response::json(200, OrderedJson::object());
  });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runTask(m_api->get("/api/v1/probe/" + std::to_string(i))).isOk());
  }
  ASSERT_EQ(m_server->requests().size(), 3u);
  EXPECT_EQ(m_server->requests().front().path, "/api/v1/probe/2");
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/probe/4");
  // A second call on a log in use trims the entries already there instead of clearing them: going
  // from 3 to 1 leaves probe 4.
  m_server->enableRequestLog(1);  // shrinking keeps the newest
  ASSERT_EQ(m_server->requests().size(), 1u);
  EXPECT_EQ(m_server->requests().back().path, "/api/v1/probe/4");
}

// A TLS handshake with the running server that verifies the certificate for peerName.
bool handshakeVerifies(quint16 port, const QString& peerName) {
  QSslSocket socket;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The test CA is the only trust anchor for this socket, so the result doesn't depend on the
  // certificates installed on the machine.
  tls.setCaCertificates({testCertificates().ca});
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket.setSslConfiguration(tls);
  bool failed = false;
  // Nothing calls ignoreSslErrors(), so a name mismatch ends the handshake. The flag ends the loop
  // below at once instead of after the full deadline.
  QObject::connect(&socket, &QSslSocket::sslErrors, [&] { failed = true; });
  QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&] { failed = true; });
  socket.connectToHostEncrypted("127.0.0.1", port, peerName);
  QDeadlineTimer deadline(10000);
  // The handshake advances only while events are processed, so the loop pumps them until it
  // succeeds, fails or ten seconds pass.
  while (!socket.isEncrypted() && !failed && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  // The result is taken before abort(), because closing the socket ends its encrypted state.
  const bool ok = socket.isEncrypted() && !failed;
  socket.abort();
  drainEvents();
  return ok;
}

TEST_F(TestServerSetupTest, TheCertificateNamesTheAddressAndLocalhost) {
  const auto names = testCertificates().server.subjectAlternativeNames();
  // The address must be an IP entry and the name a DNS entry, as TLS clients match the two kinds
  // separately.
  EXPECT_TRUE(names.contains(QSsl::IpAddressEntry, "127.0.0.1"));
  EXPECT_TRUE(names.contains(QSsl::DnsEntry, "localhost"));
  EXPECT_TRUE(handshakeVerifies(m_server->port(), "127.0.0.1"));
  EXPECT_TRUE(handshakeVerifies(m_server->port(), "localhost"));
  // The refused name shows that the two successes above come from real name checking and not from
  // a client that accepts everything.
  EXPECT_FALSE(handshakeVerifies(m_server->port(), "example.org"));
}

// Gives an empty array when the file can't be opened.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The steps share one directory and build on each other: missing, expiring, renewed, kept, wrong
// names, unreadable, renewed again. Their order matters. A reason is returned as text, and an
// empty text means that the files can stay.
TEST_F(TestServerSetupTest, CertificatesAreMadeAnewWhenCloseToExpiryOrUnusable) {
  using testserver::certificateFiles;
  using testserver::certificateRenewalReason;
  using testserver::ensureCertificates;
  using testserver::generateCertificates;
  const std::chrono::seconds week = testserver::kCertificateRenewBefore;

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  EXPECT_EQ(certificateRenewalReason(dir.path(), week), "missing");

  // One day left: made anew, then valid for the usual time and kept on the next start.
  generateCertificates(dir.path(), 1);
  EXPECT_EQ(certificateRenewalReason(dir.path(), week), "expiring");
  // Read before ensureCertificates() runs, because the renewal replaces the files in this
  // directory.
  const QByteArray expiring = readAll(certificateFiles(dir.path()).serverCertificate);
  const auto renewed = ensureCertificates(dir.path());
  EXPECT_EQ(renewed.renewedBecause, "expiring");
  const QByteArray fresh = readAll(renewed.files.serverCertificate);
  EXPECT_NE(fresh, expiring);
  const auto certs = testserver::loadCertificates(renewed.files);
  // The bound of 25 days is far above the one day of the old certificate and leaves some slack
  // below the usual lifetime.
  EXPECT_GT(certs.server.expiryDate(), QDateTime::currentDateTimeUtc().addDays(25));
  EXPECT_GT(certs.ca.expiryDate(), QDateTime::currentDateTimeUtc().addDays(25));

  const auto kept = ensureCertificates(dir.path());
  EXPECT_EQ(kept.renewedBecause, "");
  EXPECT_EQ(readAll(kept.files.serverCertificate), fresh);

  // Seen from a day a week before the expiry, the same files are due.
  EXPECT_EQ(certificateRenewalReason(dir.path(), week, certs.server.expiryDate().addDays(-6)),
            "expiring");
  // Seen from after the expiry, they are due as well.
  EXPECT_EQ(certificateRenewalReason(dir.path(), week, certs.server.expiryDate().addDays(1)),
            "expiring");

  // A server certificate that does not name 127.0.0.1 and localhost (here: the CA's).
  const auto files = certificateFiles(dir.path());
  {
    // The inner block closes the file at its end, which flushes the new content before the check
    // below reads it. The CA's certificate still parses, so the check gets as far as the names.
    QFile server(files.serverCertificate);
    ASSERT_TRUE(server.open(QIODevice::WriteOnly | QIODevice::Truncate));
    server.write(readAll(files.caCertificate));
  }
  EXPECT_EQ(certificateRenewalReason(dir.path(), week), "not naming 127.0.0.1 and localhost");

  // Unreadable.
  {
    QFile server(files.serverCertificate);
    ASSERT_TRUE(server.open(QIODevice::WriteOnly | QIODevice::Truncate));
    server.write("not a certificate");
  }
  EXPECT_EQ(certificateRenewalReason(dir.path(), week), "unreadable");
  // Unreadable files are replaced rather than reported as an error, so the next check finds
  // nothing to do.
  EXPECT_EQ(ensureCertificates(dir.path()).renewedBecause, "unreadable");
  EXPECT_EQ(certificateRenewalReason(dir.path(), week), "");
}

TEST(TestServerPolicyFileTest, ItsFieldsGoOverTheDefaultsAndAnythingElseIsRefused) {
  using testserver::SecurityPolicyStore;
  const OrderedJson policy = SecurityPolicyStore::policyFromText(
      R"({"local_passphrase_mode": "strict", "app_lock_timeout_minutes": 1})");
  // Starting from the defaults means that a change to any field other than the two set here also
  // breaks the comparison.
  OrderedJson expected = SecurityPolicyStore::defaultPolicy();
  expected["local_passphrase_mode"] = "strict";
  expected["app_lock_timeout_minutes"] = 1;
  EXPECT_EQ(policy, expected);
  EXPECT_EQ(SecurityPolicyStore::policyFromText("{}"), SecurityPolicyStore::defaultPolicy());

  // Each row pairs a refused text with a part of its message. Values aren't converted: "1" and 1.5
  // are no whole numbers, and 1 is no boolean. The array is valid JSON but no object, while the
  // last text lacks its closing brace.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"app_lock_timeout": 1})", "unknown field \"app_lock_timeout\""},
      {R"({"app_lock_timeout_minutes": "1"})",
       "\"app_lock_timeout_minutes\" must be a whole number"},
      {R"({"app_lock_timeout_minutes": 1.5})", "must be a whole number"},
      {R"({"registration_enabled": 1})", "\"registration_enabled\" must be true or false"},
      {R"({"local_passphrase_mode": true})", "must be a string"},
      {R"({"local_passphrase_mode": "always"})", "must be \"off\", \"biometric\" or \"strict\""},
      {R"(["registration_enabled"])", "not a JSON object"},
      {R"({"pin_length": 4)", "not JSON"},
  };
  for (const auto& c : refused) {
    try {
      SecurityPolicyStore::policyFromText(c.text);
      // Reached only when the text was accepted, since a refusal throws std::invalid_argument and
      // skips this line.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace varnel::test
