// The REST client of the app's container against a local test server whose throw-away CA is the
// build's extra CA file: it trusts exactly that CA, and without the file the same server is
// refused (verification stays on).
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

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

}  // namespace
}  // namespace varnel::ui
