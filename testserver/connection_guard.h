#pragma once
// Every connection of the test server passes a guard before Qt's HTTP layer reads from it.
//
// Qt 6.4's QAbstractHttpServer keeps a whole request in memory (in the socket's read
// transaction and again as the parsed body) before it hands it over, has no timeouts, and on a
// parse error cuts the socket's signals and leaves it open for ever. So the guard reads every
// byte first (its slots are connected before Qt's and run first), follows request boundaries
// itself and refuses a request, with an error answer and a closed connection, before Qt has
// seen the offending bytes: bodies over the cap, heads that are too large or malformed, bodies
// without a length, heads and requests that do not arrive in time. It also closes connections
// that stay idle. Pipelined requests are refused: Qt 6.4 parses them as one and orphans the
// socket on the first byte it does not expect.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testserver {

struct RouteBodyCap {
  QByteArray method;  // upper case
  std::string path;   // decoded, without the query
  qint64 maxBytes;
};

struct ConnectionLimits {
  qint64 maxBodyBytes = 8 * 1024 * 1024;
  std::vector<RouteBodyCap> routeBodyCaps;  // larger (or smaller) caps for single routes
  qint64 maxHeadBytes = 64 * 1024;          // request line and header lines together
  int maxHeaderLines = 100;
  // From a request's first byte until its head is complete (also the TLS handshake's limit).
  std::chrono::milliseconds headTimeout{10000};
  // From a request's first byte until its body is complete.
  std::chrono::milliseconds requestTimeout{60000};
  // Without a byte in either direction; a request that was never answered counts as idle too.
  std::chrono::milliseconds idleTimeout{30000};
  // After a refusal, how long the rest of the request is read and thrown away, so that the
  // client can read the answer before the connection closes.
  std::chrono::milliseconds lingerTimeout{250};

  qint64 bodyCapFor(const QByteArray& method, const std::string& decodedPath) const;
  // The most a request may take in the socket's buffer: the largest body cap and a head.
  qint64 largestRequest() const;
};

class ConnectionGuard : public QObject {
 public:
  // Becomes a child of socket. httpServer is the QAbstractHttpServer reading the socket; its
  // read connection is cut when the guard refuses a request.
  ConnectionGuard(QSslSocket* socket, QObject* httpServer, const ConnectionLimits& limits);

 private:
  struct Refusal {
    int status;
    std::string message;
    std::string code;
  };
  enum class Phase { head, body, upgraded, refused };

  void onReadyRead();
  void onActivity();
  std::optional<Refusal> consume(const char* data, qint64 size);
  std::optional<Refusal> headLine(const QByteArray& line);
  std::optional<Refusal> headComplete();
  void requestComplete();
  void startRequest();
  void refuse(const Refusal& refusal);
  void discardInput();
  void close();

  QSslSocket* m_socket;
  QPointer<QObject> m_httpServer;
  const ConnectionLimits m_limits;
  Phase m_phase = Phase::head;

  // The request being read.
  bool m_inRequest = false;
  bool m_sawRequestLine = false;
  QByteArray m_line;
  qint64 m_headBytes = 0;
  int m_headerLines = 0;
  QByteArray m_method;
  std::string m_path;
  std::optional<qint64> m_contentLength;
  bool m_hasTransferEncoding = false;
  bool m_upgradeHeader = false;
  bool m_connectionUpgrade = false;
  qint64 m_bodyLeft = 0;
  bool m_completedInBatch = false;

  QTimer m_idle;
  QTimer m_headDeadline;
  QTimer m_requestDeadline;
  QTimer m_linger;
};

// A TLS server whose connections each get a ConnectionGuard before the HTTP server sees them.
class GuardedSslServer : public QSslServer {
 public:
  GuardedSslServer(const QSslConfiguration& tls, ConnectionLimits limits, QObject* httpServer);
  QTcpSocket* nextPendingConnection() override;

 private:
  ConnectionLimits m_limits;
  QObject* m_httpServer;
};

}  // namespace varnel::testserver
