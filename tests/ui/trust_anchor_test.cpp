// The REST client of the app's container against a local test server whose throw-away CA is the
// build's extra CA file: it trusts exactly that CA, and without the file the same server is
// refused (verification stays on). A CA that the program added to its default roots at start is
// trusted beside the file's, and a refused certificate is logged with its reason.
#include <gtest/gtest.h>

#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include "core/log_service.h"
#include "integration/support/server_fixture.h"
#include "support/async_test.h"
#include "ui/providers.h"

namespace varnel::ui {
namespace {

using test::runTask;

class TrustAnchorTest : public test::ServerTest {};

TEST_F(TrustAnchorTest, ExtraCaFileIsTheServersOnlyTrustAnchor) {
  QTemporaryDir dir;
  const QString caFile = dir.filePath("ca.pem");
  QFile f(caFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(test::testCertificates().ca.toPem());
  f.close();

  auto trusting = makeApi(apiServiceOptionsForCaFile(caFile.toStdString()));
  EXPECT_TRUE(runTask(trusting->get("/api/v1/health")).isOk());

  auto plain = makeApi(apiServiceOptionsForCaFile(""));
  auto refused = runTask(plain->get("/api/v1/health"));
  EXPECT_FALSE(refused.isOk());
  EXPECT_EQ(refused.statusCode(), 0);
}

// What a program told to trust a CA at start does: that CA joins the default roots.
class DefaultRootsWith {
 public:
  explicit DefaultRootsWith(const QSslCertificate& ca)
      : m_saved(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration tls = m_saved;
    tls.addCaCertificates({ca});
    QSslConfiguration::setDefaultConfiguration(tls);
  }
  ~DefaultRootsWith() { QSslConfiguration::setDefaultConfiguration(m_saved); }
  DefaultRootsWith(const DefaultRootsWith&) = delete;
  DefaultRootsWith& operator=(const DefaultRootsWith&) = delete;

 private:
  QSslConfiguration m_saved;
};

TEST_F(TrustAnchorTest, ACaTrustedAtStartCountsBesideTheBuildsCaFile) {
  // The build names another CA than the server's (a stale test-server CA, say).
  const std::string otherCa = std::string(VARNEL_UI_TEST_DATA_DIR) + "/test_ca.pem";
  ASSERT_FALSE(runTask(makeApi(apiServiceOptionsForCaFile(otherCa))->get("/api/v1/health")).isOk());

  DefaultRootsWith started(test::testCertificates().ca);
  const ApiServiceOptions options = apiServiceOptionsForCaFile(otherCa);
  ASSERT_TRUE(options.trustAnchors.has_value());
  EXPECT_EQ(options.trustAnchors->size(), 2);
  EXPECT_TRUE(runTask(makeApi(options)->get("/api/v1/health")).isOk());
  // Without a CA file the default roots apply, with the one added at start among them.
  EXPECT_TRUE(runTask(makeApi(apiServiceOptionsForCaFile(""))->get("/api/v1/health")).isOk());
}

TEST_F(TrustAnchorTest, ARefusedCertificateIsLoggedOnceWithItsReasonAndServer) {
  auto tlsLines = [] {
    std::vector<std::string> lines;
    for (const LogEntry& e : LogService::instance().logs()) {
      if (e.message.find("[Api] TLS") == 0) lines.push_back(e.message);
    }
    return lines;
  };
  LogService::instance().clear();
  auto plain = makeApi(apiServiceOptionsForCaFile(""));
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(runTask(plain->get("/api/v1/health")).statusCode(), 0);
  }
  const std::vector<std::string> lines = tlsLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(m_server->baseUrl()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("issuer certificate"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace varnel::ui
