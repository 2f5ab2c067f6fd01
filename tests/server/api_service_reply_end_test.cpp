// How the REST client ends a reply it stops itself: an answer whose declared length is over the
// cap is refused while its headers are read, so the body is not downloaded, and the reply's end
// reaches Qt's network layer once. A second end shows as Qt's "must only be called once"
// warning; it came when the refused answer was an error status whose whole body had already
// arrived in Qt's network thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <QThread>
#include <memory>
#include <string>

#include "integration/support/server_fixture.h"
#include "server/api_service.h"
#include "server/token_store.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::runTask;

namespace {

constexpr int64_t kCap = 64 * 1024;

// Every warning and critical message Qt prints while it is alive.
class WarningCatcher {
 public:
  WarningCatcher() {
    s_caught = &m_caught;
    m_previous = qInstallMessageHandler(&WarningCatcher::handle);
  }
  ~WarningCatcher() {
    qInstallMessageHandler(m_previous);
    s_caught = nullptr;
  }
  const QStringList& caught() const { return m_caught; }

 private:
  static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (s_caught && (type == QtWarningMsg || type == QtCriticalMsg)) s_caught->append(text);
  }
  static inline QStringList* s_caught = nullptr;
  QStringList m_caught;
  QtMessageHandler m_previous = nullptr;
};

// A TLS server that answers every request with one status and a declared length: either the
// whole body at once, or filler written only as fast as the client takes it, for as long as the
// connection stays open. It counts the body bytes it handed to the connection.
class DeclaringServer {
 public:
  DeclaringServer(int status, qint64 declared, bool wholeBodyAtOnce)
      : m_status(status), m_declared(declared), m_whole(wholeBodyAtOnce) {
    const auto& certs = test::testCertificates();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certs.server);
    tls.setPrivateKey(certs.key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(tls);
    QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, [this] { accept(); });
  }

  bool listen() { return m_server.listen(QHostAddress::LocalHost); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(m_server.serverPort()); }
  qint64 sent() const { return m_sent; }
  bool answered() const { return m_answered; }
  bool closed() const { return m_answered && !m_socket; }

 private:
  static constexpr qint64 kChunk = 64 * 1024;

  void accept() {
    while (QTcpSocket* next = m_server.nextPendingConnection()) {
      auto* socket = qobject_cast<QSslSocket*>(next);
      if (!socket || m_socket) {
        next->deleteLater();
        continue;
      }
      m_socket = socket;
      QObject::connect(socket, &QIODevice::readyRead, socket, [this] { readRequest(); });
      QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, [this] { feed(); });
      QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this] {
        m_socket->deleteLater();
        m_socket = nullptr;
      });
    }
  }

  void readRequest() {
    m_request += m_socket->readAll();
    if (m_answered || !m_request.contains("\r\n\r\n")) return;
    m_answered = true;
    m_socket->write("HTTP/1.1 " + QByteArray::number(m_status) +
                    " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(m_declared) + "\r\n\r\n");
    if (m_whole) {
      m_socket->write(QByteArray(m_declared, 'x'));
      m_sent = m_declared;
      // The client's loop is this thread's: held here, it sees the headers only after Qt's
      // network thread has read the whole answer and queued its end.
      while (m_socket->encryptedBytesToWrite() + m_socket->bytesToWrite() > 0 &&
             m_socket->waitForBytesWritten(2000)) {
      }
      QThread::msleep(300);
    } else {
      feed();
    }
  }

  // Keeps one chunk ahead of what the connection has taken.
  void feed() {
    if (m_whole || !m_socket || !m_answered) return;
    while (m_sent < m_declared &&
           m_socket->encryptedBytesToWrite() + m_socket->bytesToWrite() < kChunk) {
      const qint64 n = std::min(kChunk, m_declared - m_sent);
      m_socket->write(QByteArray(n, 'x'));
      m_sent += n;
    }
  }

  QSslServer m_server;
  int m_status;
  qint64 m_declared;
  bool m_whole;
  QPointer<QSslSocket> m_socket;
  QByteArray m_request;
  qint64 m_sent = 0;
  bool m_answered = false;
};

void spinFor(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool spinUntil(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

TEST(ApiServiceReplyEnd, AnAnswerDeclaredOverTheCapFailsOnceWithoutItsBody) {
  struct Case {
    const char* name;
    int status;
    qint64 declared;
    bool wholeBodyAtOnce;
  };
  const Case cases[] = {
      {"error answer a byte over the cap, sent whole", 502, kCap + 1, true},
      {"success answer a byte over the cap, sent whole", 200, kCap + 1, true},
      {"error answer declaring a gibibyte", 500, qint64(1) << 30, false},
      {"success answer declaring a gibibyte", 200, qint64(1) << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeclaringServer server(c.status, c.declared, c.wholeBodyAtOnce);
    ASSERT_TRUE(server.listen());
    ApiServiceOptions options;
    options.trustAnchors = QList<QSslCertificate>{test::testCertificates().ca};
    options.maxAnswerBytes = kCap;
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), options);
    api->updateBaseUrl(server.url());

    WarningCatcher warnings;
    auto r = runTask(api->get("/api/v1/test/declared"), 20000);
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->statusCode, 0);
    EXPECT_EQ(r.error()->message, "Network error: The answer is larger than 65536 bytes");
    if (!c.wholeBodyAtOnce) {
      // The client hangs up instead of taking the rest.
      EXPECT_TRUE(spinUntil([&] { return server.closed(); }, 10000));
      // What the sockets' buffers took before the hang-up, a small part of the declared size.
      EXPECT_LT(server.sent(), 16 * 1024 * 1024) << server.sent();
    }
    // Whatever Qt had queued for the reply has run by now.
    spinFor(300);
    api.reset();
    test::drainEvents();
    EXPECT_TRUE(warnings.caught().isEmpty()) << warnings.caught().join("\n").toStdString();
  }
}

}  // namespace
