#include "testserver/connection_guard.h"

#include <array>
#include <cstring>

#include "core/json.h"
#include "testserver/http.h"

namespace varnel::testserver {

namespace {

// Methods Qt's request parser knows and the server can route; CONNECT and TRACE are left out.
constexpr std::array<const char*, 7> kMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                 "DELETE", "OPTIONS", "PATCH"};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Header values may hold visible characters, spaces, tabs and bytes above 0x7F; no other
// control character (a lone CR included).
bool isFieldValue(const QByteArray& s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// An origin-form request target: "/" followed by visible ASCII.
bool isOriginForm(const QByteArray& s) {
  if (!s.startsWith('/')) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::optional<qint64> parseContentLength(const QByteArray& value) {
  if (value.isEmpty() || value.size() > 18) return std::nullopt;
  qint64 n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool hasToken(const QByteArray& commaList, const QByteArray& token) {
  for (const QByteArray& item : commaList.split(',')) {
    if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

std::string decodedPath(const QByteArray& target) {
  QByteArray path = target;
  const qsizetype query = path.indexOf('?');
  if (query >= 0) path.truncate(query);
  const qsizetype fragment = path.indexOf('#');
  if (fragment >= 0) path.truncate(fragment);
  std::string out;
  for (const std::string& segment : splitDecodedPath(path)) out += "/" + segment;
  return out.empty() ? "/" : out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

qint64 ConnectionLimits::bodyCapFor(const QByteArray& method, const std::string& path) const {
  for (const RouteBodyCap& cap : routeBodyCaps) {
    if (cap.method == method && cap.path == path) return cap.maxBytes;
  }
  return maxBodyBytes;
}

qint64 ConnectionLimits::largestRequest() const {
  qint64 largest = maxBodyBytes;
  for (const RouteBodyCap& cap : routeBodyCaps) largest = std::max(largest, cap.maxBytes);
  return largest + maxHeadBytes;
}

ConnectionGuard::ConnectionGuard(QSslSocket* socket, QObject* httpServer,
                                 const ConnectionLimits& limits)
    : QObject(socket), m_socket(socket), m_httpServer(httpServer), m_limits(limits) {
  for (QTimer* t : {&m_idle, &m_headDeadline, &m_requestDeadline, &m_linger}) {
    t->setSingleShot(true);
  }
  m_idle.setInterval(ms(m_limits.idleTimeout));
  m_headDeadline.setInterval(ms(m_limits.headTimeout));
  m_requestDeadline.setInterval(ms(m_limits.requestTimeout));
  m_linger.setInterval(ms(m_limits.lingerTimeout));

  // An unanswered request (a stalled route) is idle as well; closing it is the server giving up.
  connect(&m_idle, &QTimer::timeout, this, [this] {
    if (m_inRequest) {
      refuse({408, "Request not complete in time", "REQUEST_TIMEOUT"});
    } else {
      close();
    }
  });
  connect(&m_headDeadline, &QTimer::timeout, this,
          [this] { refuse({408, "Request head not complete in time", "REQUEST_TIMEOUT"}); });
  connect(&m_requestDeadline, &QTimer::timeout, this,
          [this] { refuse({408, "Request not complete in time", "REQUEST_TIMEOUT"}); });
  connect(&m_linger, &QTimer::timeout, this, [this] { close(); });

  // Qt's HTTP layer holds the request being read in the socket's buffer until it is complete,
  // so the buffer must take the largest allowed request; beyond that, a connection Qt has given
  // up on (see above) cannot pile up what its client keeps sending.
  socket->setReadBufferSize(m_limits.largestRequest() + 256 * 1024);

  connect(socket, &QIODevice::readyRead, this, [this] { onReadyRead(); });
  connect(socket, &QIODevice::bytesWritten, this, [this] { onActivity(); });
  connect(socket, &QAbstractSocket::disconnected, this, [this] {
    for (QTimer* t : {&m_idle, &m_headDeadline, &m_requestDeadline, &m_linger}) t->stop();
  });
  m_idle.start();
}

void ConnectionGuard::onActivity() {
  if (m_phase == Phase::upgraded || m_phase == Phase::refused) return;
  m_idle.start();
}

void ConnectionGuard::onReadyRead() {
  switch (m_phase) {
    case Phase::upgraded:
      return;
    case Phase::refused:
      discardInput();
      return;
    case Phase::head:
    case Phase::body:
      break;
  }
  m_idle.start();
  // Qt's HTTP layer reads everything each time its slot runs (after this one), so what is
  // available now is exactly what neither of us has seen yet.
  const qint64 available = m_socket->bytesAvailable();
  if (available <= 0) return;
  const QByteArray fresh = m_socket->peek(available);
  if (auto refusal = consume(fresh.constData(), fresh.size())) refuse(*refusal);
}

void ConnectionGuard::startRequest() {
  m_inRequest = true;
  m_headDeadline.start();
  m_requestDeadline.start();
}

std::optional<ConnectionGuard::Refusal> ConnectionGuard::consume(const char* data, qint64 size) {
  qint64 i = 0;
  m_completedInBatch = false;
  while (i < size) {
    switch (m_phase) {
      case Phase::upgraded:
      case Phase::refused:
        return std::nullopt;  // the rest belongs to the upgraded protocol, or to nobody
      case Phase::body: {
        const qint64 take = std::min(m_bodyLeft, size - i);
        m_bodyLeft -= take;
        i += take;
        if (m_bodyLeft == 0) requestComplete();
        break;
      }
      case Phase::head: {
        if (!m_inRequest && m_completedInBatch) {
          // Qt reads these bytes together with the request it is about to handle.
          if (data[i] == '\r' || data[i] == '\n') {
            ++i;
            continue;
          }
          return Refusal{400, "Pipelined requests are not supported", "BAD_REQUEST"};
        }
        if (!m_inRequest) startRequest();
        const void* nl = std::memchr(data + i, '\n', static_cast<size_t>(size - i));
        const qint64 end = nl ? static_cast<const char*>(nl) - data : size;
        const qint64 chunk = end - i + (nl ? 1 : 0);
        m_headBytes += chunk;
        if (m_headBytes > m_limits.maxHeadBytes) {
          return Refusal{431, "Request head too large", "HEADERS_TOO_LARGE"};
        }
        m_line.append(data + i, end - i);
        i += chunk;
        if (!nl) break;
        if (m_line.endsWith('\r')) m_line.chop(1);
        const QByteArray line = std::move(m_line);
        m_line.clear();
        if (auto refusal = headLine(line)) return refusal;
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<ConnectionGuard::Refusal> ConnectionGuard::headLine(const QByteArray& line) {
  if (!m_sawRequestLine) {
    if (line.isEmpty()) return std::nullopt;  // empty lines before a request are allowed
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || !isOriginForm(parts[1]) ||
        (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
      return Refusal{400, "Malformed request line", "BAD_REQUEST"};
    }
    bool known = false;
    for (const char* m : kMethods) known = known || parts[0] == m;
    if (!known) return Refusal{501, "Method not supported", "NOT_IMPLEMENTED"};
    m_method = parts[0];
    m_path = decodedPath(parts[1]);
    m_sawRequestLine = true;
    return std::nullopt;
  }
  if (line.isEmpty()) return headComplete();
  if (++m_headerLines > m_limits.maxHeaderLines) {
    return Refusal{431, "Too many header lines", "HEADERS_TOO_LARGE"};
  }
  const qsizetype colon = line.indexOf(':');
  if (colon <= 0 || !isToken(line.left(colon))) {
    return Refusal{400, "Malformed header line", "BAD_REQUEST"};
  }
  const QByteArray name = line.left(colon).toLower();
  const QByteArray value = line.mid(colon + 1).trimmed();
  if (!isFieldValue(value)) return Refusal{400, "Malformed header line", "BAD_REQUEST"};
  if (name == "content-length") {
    const auto length = parseContentLength(value);
    if (!length || (m_contentLength && *m_contentLength != *length)) {
      return Refusal{400, "Invalid Content-Length", "BAD_REQUEST"};
    }
    m_contentLength = length;
  } else if (name == "transfer-encoding") {
    m_hasTransferEncoding = true;
  } else if (name == "upgrade") {
    m_upgradeHeader = true;
  } else if (name == "connection") {
    m_connectionUpgrade = m_connectionUpgrade || hasToken(value, "upgrade");
  }
  return std::nullopt;
}

std::optional<ConnectionGuard::Refusal> ConnectionGuard::headComplete() {
  m_headDeadline.stop();
  if (m_hasTransferEncoding) {
    // Without a length the end of the body is only known after reading it whole.
    return Refusal{411, "A request body needs a Content-Length", "LENGTH_REQUIRED"};
  }
  const qint64 length = m_contentLength.value_or(0);
  if (length > m_limits.bodyCapFor(m_method, m_path)) {
    return Refusal{413, "Request body too large", "PAYLOAD_TOO_LARGE"};
  }
  if (m_upgradeHeader && m_connectionUpgrade) {
    // Qt hands the socket to the WebSocket server (or closes it); its frames are not HTTP.
    m_phase = Phase::upgraded;
    for (QTimer* t : {&m_idle, &m_headDeadline, &m_requestDeadline}) t->stop();
    return std::nullopt;
  }
  if (length == 0) {
    requestComplete();
  } else {
    m_phase = Phase::body;
    m_bodyLeft = length;
  }
  return std::nullopt;
}

void ConnectionGuard::requestComplete() {
  m_completedInBatch = true;
  m_headDeadline.stop();
  m_requestDeadline.stop();
  m_phase = Phase::head;
  m_inRequest = false;
  m_sawRequestLine = false;
  m_line.clear();
  m_headBytes = 0;
  m_headerLines = 0;
  m_method.clear();
  m_path.clear();
  m_contentLength.reset();
  m_hasTransferEncoding = false;
  m_upgradeHeader = false;
  m_connectionUpgrade = false;
  m_bodyLeft = 0;
}

void ConnectionGuard::refuse(const Refusal& refusal) {
  if (m_phase == Phase::refused) return;
  m_phase = Phase::refused;
  for (QTimer* t : {&m_idle, &m_headDeadline, &m_requestDeadline}) t->stop();
  // From here on Qt's HTTP layer sees nothing of this connection. What it read of the request
  // so far sits in its read transaction; committing lets the socket drop it.
  if (m_httpServer) QObject::disconnect(m_socket, &QIODevice::readyRead, m_httpServer, nullptr);
  if (m_socket->isTransactionStarted()) m_socket->commitTransaction();
  m_socket->setReadBufferSize(64 * 1024);
  discardInput();

  OrderedJson body = OrderedJson::object();
  body["message"] = refusal.message;
  body["code"] = refusal.code;
  const QByteArray json = QByteArray::fromStdString(compactJson(body));
  QByteArray answer = "HTTP/1.1 " + QByteArray::number(refusal.status) + " " +
                      reasonPhrase(refusal.status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
  if (m_socket->state() == QAbstractSocket::ConnectedState) m_socket->write(answer);
  m_linger.start();
}

void ConnectionGuard::discardInput() {
  char sink[16 * 1024];
  while (m_socket->bytesAvailable() > 0) {
    if (m_socket->read(sink, sizeof sink) <= 0) break;
  }
}

void ConnectionGuard::close() {
  for (QTimer* t : {&m_idle, &m_headDeadline, &m_requestDeadline, &m_linger}) t->stop();
  m_phase = Phase::refused;
  // Qt's HTTP layer deletes a socket when it disconnects, unless a parse error cut its
  // connections; deleting here covers that case (a second deleteLater is harmless).
  QTcpSocket* socket = m_socket;
  socket->abort();
  socket->deleteLater();
}

GuardedSslServer::GuardedSslServer(const QSslConfiguration& tls, ConnectionLimits limits,
                                   QObject* httpServer)
    : m_limits(std::move(limits)), m_httpServer(httpServer) {
  setSslConfiguration(tls);
  setHandshakeTimeout(ms(m_limits.headTimeout));
}

QTcpSocket* GuardedSslServer::nextPendingConnection() {
  QTcpSocket* socket = QSslServer::nextPendingConnection();
  // The guard connects to the socket before the caller (Qt's HTTP layer) does, so its slots
  // run first.
  if (auto* tls = qobject_cast<QSslSocket*>(socket)) new ConnectionGuard(tls, m_httpServer, m_limits);
  return socket;
}

}  // namespace varnel::testserver
