#include "server/network_access.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkReply>
#include <QTcpServer>
#include <cstdlib>

#include "core/errors.h"

namespace varnel {
namespace {

// A request in flight keeps its service alive past the end of main. Its manager's HTTP thread
// must be stopped while the application object is destroyed, not be left running into the exit
// handlers (which crashed the process now and then).
TEST(NetworkAccessTest, AManagerKeptAliveByARequestGoesWithTheApplicationObject) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        QTcpServer silent;  // accepts and never answers: the request stays in flight
        if (!silent.listen(QHostAddress::LocalHost)) std::exit(2);
        auto* leaked = new NetworkAccess;
        QPointer<QNetworkAccessManager> manager = &leaked->get();
        QNetworkReply* reply = leaked->get().get(QNetworkRequest(
            QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()))));
        QElapsedTimer waited;
        waited.start();
        while (!silent.hasPendingConnections() && waited.elapsed() < 5000) {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        if (reply->isFinished()) std::exit(3);
        // What the end of main does to the application object.
        QCoreApplication::instance()->~QCoreApplication();
        bool refused = false;
        try {
          (void)leaked->get();
        } catch (const StateError&) {
          refused = true;
        }
        std::exit(manager.isNull() && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NetworkAccessTest, AManagerGoesWithItsOwner) {
  QPointer<QNetworkAccessManager> manager;
  {
    NetworkAccess net;
    manager = &net.get();
    ASSERT_FALSE(manager.isNull());
  }
  EXPECT_TRUE(manager.isNull());
}

}  // namespace
}  // namespace varnel
