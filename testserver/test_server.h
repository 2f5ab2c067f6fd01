#pragma once
// varnel-testserver: HTTPS on 127.0.0.1 with in-memory state, speaking the REST API the client
// expects. Usable in-process (tests) and from main.cpp. Tests can add routes, inject faults for
// a path (a canned answer, a stall, a dropped connection) and, once they enable it, read the
// request log. Every connection is guarded (see connection_guard.h): bodies and heads are capped,
// slow and idle connections are closed.
#include <QAbstractHttpServer>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QSslKey>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "testserver/admin_log_hub.h"
#include "testserver/connection_guard.h"
#include "testserver/http.h"
#include "testserver/state.h"

namespace varnel::testserver {

struct TestServerOptions {
  QSslCertificate certificate;
  QSslKey privateKey;
  std::shared_ptr<Clock> clock = Clock::system();
  std::chrono::milliseconds accessTokenLifetime = State::kDefaultAccessTokenLifetime;

  // A request whose body is larger is refused with 413 before its body is read.
  qint64 maxBodyBytes = 8 * 1024 * 1024;
  // The avatar upload's own cap, above its route's limit for the image, so that the route
  // itself answers an image that is slightly too large.
  qint64 maxAvatarUploadBytes = 16 * 1024 * 1024;
  // Request line and headers together.
  qint64 maxHeadBytes = 64 * 1024;
  // A request's head must be complete this long after its first byte (and the TLS handshake
  // after the connection opened), the whole request within requestTimeout; a connection without
  // traffic for idleTimeout is closed.
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds requestTimeout{60000};
  std::chrono::milliseconds idleTimeout{30000};

  // The relay credentials of the call endpoints; without a secret none are handed out.
  std::string turnSecret;
  std::vector<std::string> turnUrls;
  int64_t turnTtlSeconds = 86400;
  // The comment line that keeps an idle call wake-up stream open.
  std::chrono::milliseconds callStreamKeepAlive = CallStreams::kDefaultKeepAlive;
};

struct LoggedRequest {
  QString method;
  std::string path;      // decoded
  QString rawQuery;      // as sent
  bool hadAuthorization;
  QByteArray body;
};

class TestServer : public QAbstractHttpServer {
 public:
  explicit TestServer(TestServerOptions options);
  ~TestServer() override;

  // Listens on 127.0.0.1 (port 0: an ephemeral one); the chosen port, or 0 on failure.
  quint16 listenLocal(quint16 port = 0);
  quint16 port() const { return m_port; }
  std::string baseUrl() const;  // "https://127.0.0.1:<port>"

  State& state() { return m_state; }
  // The administrators' live-log connections, and the test hook to push frames to them.
  AdminLogHub& adminLogs() { return *m_adminLogs; }
  Router& router() { return m_router; }

  // The next `times` requests (-1: all) with this method and decoded path get `response`
  // instead of their route's answer.
  void injectFault(const QString& method, const std::string& path, Response response,
                   int times = 1);
  void clearFaults() { m_faults.clear(); }
  // The next `times` requests (-1: all) with this method and decoded path run their route and
  // then lose their connection without an answer: the server acted, the client never hears.
  // handledCount counts every run of that route from this call on, dropped or answered.
  void injectDropAfterHandling(const QString& method, const std::string& path, int times = 1);
  int handledCount(const QString& method, const std::string& path) const;
  // The next `times` requests (-1: all) with this method and decoded path run their route, and
  // `rewrite` then changes its answer: the server acted, the client hears something else.
  void injectRewriteAfterHandling(const QString& method, const std::string& path,
                                  std::function<Response(Response)> rewrite, int times = 1);

  // The request log is off until a test enables it; it then keeps the newest maxEntries
  // requests. Off, requests() stays empty and countRequests() is 0.
  void enableRequestLog(size_t maxEntries = 10000);
  bool requestLogEnabled() const { return m_logLimit > 0; }
  const std::deque<LoggedRequest>& requests() const { return m_log; }
  int countRequests(const QString& method, const std::string& path) const;
  void clearRequestLog() { m_log.clear(); }
  // Called for every request (after it was logged, when the log is on) before it is answered.
  void setRequestObserver(std::function<void(const LoggedRequest&)> observer) {
    m_observer = std::move(observer);
  }

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  struct Fault {
    QString method;
    std::string path;
    Response response;
    int remaining;
  };

  void write(const QHttpServerRequest& request, QTcpSocket* socket, const Response& response);

  QSslConfiguration m_tls;
  ConnectionLimits m_limits;
  State m_state;
  std::unique_ptr<AdminLogHub> m_adminLogs;
  Router m_router;
  quint16 m_port = 0;
  std::vector<Fault> m_faults;
  struct DropAfterHandling {
    QString method;
    std::string path;
    int remaining;
    int handled = 0;
  };
  // Counts the run; true when this answer is to be dropped.
  bool dropAfterHandling(const Request& request);
  std::vector<DropAfterHandling> m_dropsAfterHandling;
  struct RewriteAfterHandling {
    QString method;
    std::string path;
    std::function<Response(Response)> rewrite;
    int remaining;
  };
  std::vector<RewriteAfterHandling> m_rewritesAfterHandling;
  size_t m_logLimit = 0;
  std::deque<LoggedRequest> m_log;
  std::function<void(const LoggedRequest&)> m_observer;
};

}  // namespace varnel::testserver
