#include "server/update_service.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/release_manifest.h"
#include "server/transport_policy.h"
#include "support/async_test.h"
#include "support/errors.h"

using namespace varnel;
using varnel::test::errorText;
using varnel::test::runTask;

namespace {

TEST(UpdateServiceTest, IsNewerTable) {
  struct Case {
    const char* offered;
    const char* installed;
    bool newer;
  } cases[] = {
      {"1.4.2+58", "1.4.2+57", true},
      {"1.4.2+56", "1.4.2+57", false},
      {"1.4.2+57", "1.4.2+57", false},
      {"1.4.3", "1.4.2+57", true},
      {"1.4", "1.4.2+57", false},
      {"1.4.2.1", "1.4.2+57", true},
      {"1.2.0", "1.2", true},
      {"1.2", "1.2.0", false},
      {"1.10", "1.9", true},  // numbers, not text
      {"1.9", "1.10", false},
      {"v1.5-beta", "1.4.9", true},  // reads as 1.5
      {"v1.5-beta", "1.5", false},
      {"1.5+x", "1.5", false},  // a build that is no number counts as 0
      {"1.5+1+9", "1.5+0", true},  // parts after the second are ignored
      {"2", "1.99.99", true},
      {"", "0", false},
      {"0.1", "", true},
      {"1.a.3", "1.0.2", true},  // a component without digits is 0
      {"100000000000000000000001", "100000000000000000000000", true},
      {"007", "7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateService::isNewer(c.offered, c.installed), c.newer)
        << c.offered << " vs " << c.installed;
  }
}

TEST(UpdateServiceTest, TextForms) {
  EXPECT_EQ(toString(UpdateCheckStatus::upToDate), "UpdateCheckStatus.upToDate");
  EXPECT_EQ(toString(UpdateCheckStatus::available), "UpdateCheckStatus.available");
  EXPECT_EQ(toString(UpdateCheckStatus::unavailable), "UpdateCheckStatus.unavailable");
  EXPECT_EQ(toString(UpdateCheckStatus::failed), "UpdateCheckStatus.failed");
  EXPECT_EQ(toString(UpdatePhase::downloading), "UpdatePhase.downloading");
  EXPECT_EQ(toString(UpdatePhase::extracting), "UpdatePhase.extracting");
  EXPECT_EQ(toString(UpdatePhase::installing), "UpdatePhase.installing");
}

// A plain HTTP server on 127.0.0.1 that answers every request with a script of chunks, each sent
// after its delay, then closes (or keeps the connection open when told). It keeps the raw
// request heads it received.
class ScriptedServer {
 public:
  struct Chunk {
    int delayMs;
    QByteArray bytes;
  };

  ScriptedServer() {
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) accept(socket);
    });
  }

  std::string url(const std::string& path = "/list") const {
    return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + path;
  }

  std::vector<Chunk> script;
  bool closeAfter = true;
  std::vector<QByteArray> heads;

 private:
  void accept(QTcpSocket* socket) {
    socket->setParent(&m_server);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0 || buffer->isEmpty()) return;
      heads.push_back(buffer->left(end));
      buffer->clear();
      play(socket, 0);
    });
  }

  void play(QTcpSocket* socket, size_t index) {
    QPointer<QTcpSocket> guarded(socket);
    if (index >= script.size()) {
      if (closeAfter) socket->disconnectFromHost();
      return;
    }
    QTimer::singleShot(script[index].delayMs, socket, [this, guarded, index] {
      if (!guarded) return;
      guarded->write(script[index].bytes);
      guarded->flush();
      play(guarded, index + 1);
    });
  }

  QTcpServer m_server;
};

std::unique_ptr<UpdateService> makeService(UpdateServiceOptions options = {},
                                           std::string base = "https://127.0.0.1:1") {
  return std::make_unique<UpdateService>(
      [base] { return base; },
      [] {
        varnel::PackageInfo info;
        info.version = "1.0.0";
        info.buildNumber = "1";
        info.packageName = "org.varnel.app";
        return Task<varnel::PackageInfo>::fromValue(info);
      },
      std::move(options));
}

QByteArray head(const char* status, const char* extra = "") {
  return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\n" + extra +
         "Connection: close\r\n\r\n";
}

class GetNoRedirectTest : public ::testing::Test {
 protected:
  void TearDown() override { varnel::test::drainEvents(); }
  std::string fetch(int64_t maxBytes, UpdateServiceOptions options = {}) {
    auto service = makeService(options);
    return errorText<std::exception>(service->getNoRedirect(m_server.url(), maxBytes));
  }
  ScriptedServer m_server;
};

TEST_F(GetNoRedirectTest, ReturnsTheBodyUpToTheLimitAndSendsNoCredentials) {
  // No declared length: the body ends with the connection.
  m_server.script = {{0, head("200 OK")}, {0, QByteArray(10, 'a')}, {20, QByteArray(6, 'b')}};
  auto service = makeService();
  const std::string body = runTask(service->getNoRedirect(m_server.url(), 16));
  EXPECT_EQ(body, std::string(10, 'a') + std::string(6, 'b'));
  ASSERT_EQ(m_server.heads.size(), 1u);
  EXPECT_FALSE(m_server.heads[0].toLower().contains("authorization:"));
  EXPECT_FALSE(m_server.heads[0].toLower().contains("cookie:"));
}

TEST_F(GetNoRedirectTest, RefusesWhatItMustNotRead) {
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Chunk> script;
    int64_t maxBytes;
    const char* error;
  } cases[] = {
      {"streamed past the limit", {{0, head("200 OK")}, {0, QByteArray(10, 'a')},
                                   {20, QByteArray(7, 'b')}}, 16, "Update too large"},
      {"one chunk past the limit", {{0, head("200 OK") + QByteArray(17, 'a')}}, 16,
       "Update too large"},
      {"declared length past the limit",
       {{0, head("200 OK", "Content-Length: 17\r\n") + QByteArray(17, 'a')}}, 16,
       "Invalid update response"},
      {"redirect", {{0, head("302 Found", "Location: /elsewhere\r\nContent-Length: 0\r\n")}}, 16,
       "Invalid update response"},
      {"not found", {{0, head("404 Not Found", "Content-Length: 2\r\n") + "{}"}}, 16,
       "Invalid update response"},
      {"created is not ok", {{0, head("201 Created", "Content-Length: 2\r\n") + "[]"}}, 16,
       "Invalid update response"},
  };
  for (const Case& c : cases) {
    m_server.script = c.script;
    EXPECT_EQ(fetch(c.maxBytes), c.error) << c.name;
  }
}

TEST_F(GetNoRedirectTest, ASilentHeadOrAStalledBodyTimesOut) {
  UpdateServiceOptions options;
  options.headTimeoutMs = 500;
  options.chunkTimeoutMs = 500;
  m_server.closeAfter = false;

  m_server.script = {};  // never answers
  EXPECT_EQ(fetch(1024, options), "Update response timed out");

  m_server.script = {{0, head("200 OK")}, {0, "[1,"}};  // then nothing more
  EXPECT_EQ(fetch(1024, options), "Update response timed out");

  // Chunks that keep coming within the chunk time-out are read to the end, even when the whole
  // answer takes longer than one time-out.
  m_server.closeAfter = true;
  m_server.script = {{0, head("200 OK")}, {200, "[1,"}, {200, "2,"}, {200, "3]"}};
  auto service = makeService(options);
  EXPECT_EQ(runTask(service->getNoRedirect(m_server.url(), 1024)), "[1,2,3]");

  // A byte within every chunk time-out, for longer than the whole answer may take.
  options.requestDeadlineMs = 700;
  m_server.script = {{0, head("200 OK")}};
  for (int i = 0; i < 10; ++i) m_server.script.push_back({200, "1"});
  EXPECT_EQ(fetch(1024, options), "Update response timed out");
}

TEST(UpdateServiceInstallTest, RefusesWithoutPinsAndWithoutATrustedManifest) {
  std::vector<UpdatePhase> phases;
  auto onPhase = [&phases](UpdatePhase p) { phases.push_back(p); };
  UpdateInfo info;
  info.version = "9.9.9+1";
  info.downloadUrl = "https://127.0.0.1:1/downloads/x.zip";
  info.fileName = "x.zip";
  info.manifest = OrderedJson::object();

  auto unpinned = makeService();
  EXPECT_EQ(errorText<std::exception>(unpinned->downloadAndInstall(info, onPhase)),
            "A pinned Apple team and release signing key are required");

  struct Case {
    const char* teamId;
    const char* key;
    const char* base;
    std::string error;
  } cases[] = {
      {"ABCDE12345", "", "https://127.0.0.1:1",
       "A pinned Apple team and release signing key are required"},
      {"abcde12345", "key", "https://127.0.0.1:1",
       "A pinned Apple team and release signing key are required"},
      {"ABCDE1234", "key", "https://127.0.0.1:1",
       "A pinned Apple team and release signing key are required"},
      {"ABCDE-1234", "key", "https://127.0.0.1:1",
       "A pinned Apple team and release signing key are required"},
      {"ABCDE12345", "key", "http://127.0.0.1:1", TransportPolicy::kRequiredText},
      {"ABCDE12345", "key", "https://127.0.0.1:1", ReleaseManifest::kNoTrustedKey},
  };
  for (const Case& c : cases) {
    UpdateServiceOptions options;
    options.pinnedTeamId = c.teamId;
    options.pinnedReleaseKey = c.key;
    auto service = makeService(options, c.base);
    EXPECT_EQ(errorText<std::exception>(service->downloadAndInstall(info, onPhase)), c.error)
        << c.teamId << " " << c.base;
  }
  // Nothing was downloaded, so no phase was ever reported.
  EXPECT_TRUE(phases.empty());
}

}  // namespace
