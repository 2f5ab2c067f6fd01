#include "testserver/test_server.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <algorithm>

#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

// A GET answer carries a tag of its body; a client that asks again with the tag of the answer it
// holds gets 304 without the body, so a poll that finds nothing new moves a few bytes.
Response conditional(const Request& request, Response answer) {
  if (request.method != "GET" || answer.kind != Response::Kind::normal || answer.status != 200 ||
      answer.body.isEmpty()) {
    return answer;
  }
  const QByteArray tag =
      '"' + QCryptographicHash::hash(answer.body, QCryptographicHash::Sha256).toHex().left(32) +
      '"';
  if (request.header("If-None-Match") == tag) {
    Response unchanged = Response::empty(304);
    unchanged.withHeader("ETag", tag);
    return unchanged;
  }
  answer.withHeader("ETag", tag);
  return answer;
}

}  // namespace

namespace {

QString methodName(QHttpServerRequest::Method m) {
  switch (m) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "UNKNOWN";
  }
}

}  // namespace

TestServer::TestServer(TestServerOptions options)
    : m_state(std::move(options.clock), options.accessTokenLifetime) {
  m_tls = QSslConfiguration::defaultConfiguration();
  m_tls.setLocalCertificate(options.certificate);
  m_tls.setPrivateKey(options.privateKey);
  m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
  // listenLocal() binds its own guarded TLS server; this keeps a plain listen() on TLS as well.
  sslSetup(m_tls);

  m_limits.maxBodyBytes = options.maxBodyBytes;
  m_limits.routeBodyCaps.push_back({"POST", "/api/v1/users/me/avatar", options.maxAvatarUploadBytes});
  m_limits.maxHeadBytes = options.maxHeadBytes;
  m_limits.headTimeout = options.headTimeout;
  m_limits.requestTimeout = options.requestTimeout;
  m_limits.idleTimeout = options.idleTimeout;

  registerHealthRoutes(m_router, m_state);
  registerAuthRoutes(m_router, m_state);
  registerUserRoutes(m_router, m_state);
  registerDeviceRoutes(m_router, m_state);
  registerPolicyRoutes(m_router, m_state);
  registerChatRoutes(m_router, m_state);
  registerMessageRoutes(m_router, m_state);
  registerKeyBundleRoutes(m_router, m_state);
  registerDeviceLinkRoutes(m_router, m_state);
  registerDiagnosticsRoutes(m_router, m_state);
  registerClientDownloadRoutes(m_router, m_state);
  registerCallRoutes(m_router, m_state);
  m_state.turn.secret = std::move(options.turnSecret);
  m_state.turn.urls = std::move(options.turnUrls);
  m_state.turn.ttlSeconds = options.turnTtlSeconds;
  m_state.callStreams.setKeepAlive(options.callStreamKeepAlive);

  registerAdminLogRoutes(m_router, m_state);

  m_adminLogs = std::make_unique<AdminLogHub>(m_state);
  QObject::connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
    while (hasPendingWebSocketConnections()) m_adminLogs->accept(nextPendingWebSocketConnection());
  });
}

TestServer::~TestServer() { m_adminLogs.reset(); }

quint16 TestServer::listenLocal(quint16 port) {
  // Our own TLS server instead of listen(), so that each connection gets its guard before
  // Qt's HTTP layer reads from it.
  auto* server = new GuardedSslServer(m_tls, m_limits, this);
  if (!server->listen(QHostAddress::LocalHost, port)) {
    delete server;
    m_port = 0;
    return 0;
  }
  bind(server);
  m_port = server->serverPort();
  return m_port;
}

void TestServer::enableRequestLog(size_t maxEntries) {
  m_logLimit = std::max<size_t>(maxEntries, 1);
  while (m_log.size() > m_logLimit) m_log.pop_front();
}

std::string TestServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(m_port); }

void TestServer::injectFault(const QString& method, const std::string& path, Response response,
                             int times) {
  m_faults.push_back(Fault{method.toUpper(), path, std::move(response), times});
}

int TestServer::countRequests(const QString& method, const std::string& path) const {
  return static_cast<int>(std::count_if(m_log.begin(), m_log.end(), [&](const LoggedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

bool TestServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  Request req;
  req.method = methodName(request.method());
  const QUrl url = request.url();
  const QByteArray encodedPath = url.path(QUrl::FullyEncoded).toUtf8();
  req.segments = splitDecodedPath(encodedPath);
  req.path = QByteArray::fromPercentEncoding(encodedPath).toStdString();
  req.rawQuery = url.query(QUrl::FullyEncoded);
  req.query = QUrlQuery(req.rawQuery);
  req.headers = request.headers();
  req.body = request.body();

  LoggedRequest logged{req.method, req.path, req.rawQuery, !req.header("Authorization").isEmpty(),
                       req.body};
  if (m_logLimit > 0) {
    m_log.push_back(logged);  // the body is shared, not copied
    while (m_log.size() > m_logLimit) m_log.pop_front();
  }
  if (m_observer) m_observer(logged);

  // A "." or ".." segment, sent as such or percent-encoded, never names a resource here; a
  // client that sends one has built its path from an id it should have refused.
  for (const QByteArray& raw : encodedPath.split('/')) {
    const QByteArray segment = QByteArray::fromPercentEncoding(raw);
    if (segment == "." || segment == "..") {
      write(request, socket, Response::error(400, "Invalid path", "BAD_REQUEST"));
      return true;
    }
  }

  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (it->method != req.method || it->path != req.path) continue;
    Response canned = it->response;
    if (it->remaining > 0 && --it->remaining == 0) m_faults.erase(it);
    write(request, socket, canned);
    return true;
  }
  // The call wake-up stream keeps its socket and writes its own answer.
  if (req.method == "GET" && req.path == CallStreams::kPath) {
    if (auto refusal = m_state.callStreams.open(req, socket, m_state)) {
      write(request, socket, *refusal);
    }
    return true;
  }
  // Frames of an upgraded connection are small and should not wait for more to send.
  if (req.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  }
  Response answer = m_router.dispatch(req);
  if (dropAfterHandling(req)) answer = Response::drop();
  for (auto it = m_rewritesAfterHandling.begin(); it != m_rewritesAfterHandling.end(); ++it) {
    if (it->method != req.method || it->path != req.path) continue;
    const std::function<Response(Response)> rewrite = it->rewrite;
    if (it->remaining > 0 && --it->remaining == 0) m_rewritesAfterHandling.erase(it);
    answer = rewrite(std::move(answer));
    break;
  }
  write(request, socket, conditional(req, std::move(answer)));
  return true;
}

void TestServer::injectDropAfterHandling(const QString& method, const std::string& path,
                                         int times) {
  m_dropsAfterHandling.push_back(DropAfterHandling{method.toUpper(), path, times});
}

void TestServer::injectRewriteAfterHandling(const QString& method, const std::string& path,
                                            std::function<Response(Response)> rewrite,
                                            int times) {
  m_rewritesAfterHandling.push_back(
      RewriteAfterHandling{method.toUpper(), path, std::move(rewrite), times});
}

int TestServer::handledCount(const QString& method, const std::string& path) const {
  int n = 0;
  for (const auto& d : m_dropsAfterHandling) {
    if (d.method == method.toUpper() && d.path == path) n = std::max(n, d.handled);
  }
  return n;
}

bool TestServer::dropAfterHandling(const Request& request) {
  bool drop = false;
  for (auto& d : m_dropsAfterHandling) {
    if (d.method != request.method || d.path != request.path) continue;
    ++d.handled;
    if (!drop && d.remaining != 0) {
      if (d.remaining > 0) --d.remaining;
      drop = true;
    }
  }
  return drop;
}

void TestServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  write(request, socket, Response::error(404, "Not found", "NOT_FOUND"));
}

void TestServer::write(const QHttpServerRequest& request, QTcpSocket* socket,
                       const Response& response) {
  switch (response.kind) {
    case Response::Kind::stall:
      return;
    case Response::Kind::drop: {
      // Closing from inside the server's read handler would pull the socket out from under
      // it; close on the next turn of the loop instead.
      QPointer<QTcpSocket> guarded(socket);
      QMetaObject::invokeMethod(
          socket, [guarded] { if (guarded) guarded->abort(); }, Qt::QueuedConnection);
      return;
    }
    case Response::Kind::normal:
      break;
  }
  QHttpServerResponder responder = makeResponder(request, socket);
  responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(response.status));
  for (const auto& [name, value] : response.headers) responder.writeHeader(name, value);
  // 204 and 304 carry no body and no length.
  if (response.status == 204 || response.status == 304) {
    responder.writeBody(QByteArray());
    return;
  }
  responder.writeHeader("Content-Length", QByteArray::number(response.body.size()));
  responder.writeBody(response.body);
}

}  // namespace varnel::testserver
