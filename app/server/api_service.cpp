#include "server/api_service.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslError>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <variant>

#include "core/async/async.h"
#include "core/async/task_scope.h"
#include "core/errors.h"
#include "core/log_service.h"
#include "server/network_access.h"
#include "server/transport_policy.h"

namespace varnel {

namespace {

constexpr const char* kAuthExpired = "Authentication expired";
constexpr const char* kImageUnavailable = "Image unavailable";
constexpr const char* kInvalidAvatarPath = "Invalid avatar path";
constexpr const char* kSessionChanged = "Session changed";
constexpr const char* kRedacted = "[redacted]";
constexpr const char* kNetworkError = "Network error: ";
constexpr const char* kUploadError = "Upload error: ";
constexpr size_t kMinRedactedLength = 8;

using RawResult = ApiResult<std::optional<OrderedJson>>;

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<size_t>(bytes.size())};
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Latin-1 bytes are code points U+0000..U+00FF.
std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The body as text by the answer's content type: the named charset; "application/json" without
// one is UTF-8; none or an unknown one is Latin-1. Malformed bytes are a FormatError.
std::string decodeBody(std::string_view contentType, std::string_view bytes) {
  const std::string header(contentType);
  const size_t semi = header.find(';');
  const std::string mediaType = lower(trim(header.substr(0, semi)));
  std::optional<std::string> charset;
  size_t pos = semi;
  while (pos != std::string::npos) {
    const size_t next = header.find(';', pos + 1);
    const std::string param = trim(
        header.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    const size_t eq = param.find('=');
    if (eq != std::string::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      charset = lower(value);
    }
    pos = next;
  }
  std::string name = charset ? *charset : (mediaType == "application/json" ? "utf-8" : "");
  if (name == "utf-8" || name == "utf8") {
    if (!isValidUtf8(bytes)) throw FormatError("Malformed UTF-8 in the response body");
    return std::string(bytes);
  }
  if (name == "us-ascii" || name == "ascii" || name == "ansi_x3.4-1968" || name == "iso646-us") {
    for (unsigned char c : bytes) {
      if (c >= 0x80) throw FormatError("Malformed US-ASCII in the response body");
    }
    return std::string(bytes);
  }
  return latin1ToUtf8(bytes);
}

// An error body as an object: empty text gives {}, a JSON object itself, anything else
// {"message": text}.
OrderedJson parseErrorBody(const std::string& text) {
  if (text.empty()) return OrderedJson::object();
  auto parsed = tryParseJson(text);
  if (parsed && parsed->is_object()) return *parsed;
  OrderedJson wrapped = OrderedJson::object();
  wrapped["message"] = text;
  return wrapped;
}

// The error's message: the body's "message" text, else "HTTP <status>". A "message" of another
// JSON type is a malformed answer.
std::string errorMessage(const OrderedJson& details, int status) {
  auto it = details.find("message");
  if (it == details.end() || it->is_null()) return "HTTP " + std::to_string(status);
  if (!it->is_string()) throw FormatError("The error answer's \"message\" is not a text");
  return it->get<std::string>();
}

void replaceAll(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kRedacted);
    pos += std::char_traits<char>::length(kRedacted);
  }
}

void scrubText(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) replaceAll(text, secret);
}

// Values and object keys alike: a server may echo a token as a key ({"<token>": "unknown"}).
// The depth is bounded by the JSON decoder's nesting limit.
void scrubJson(OrderedJson& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    scrubText(value.get_ref<std::string&>(), secrets);
  } else if (value.is_array()) {
    for (auto& child : value) scrubJson(child, secrets);
  } else if (value.is_object()) {
    OrderedJson cleaned = OrderedJson::object();
    for (auto& [key, child] : value.items()) {
      std::string name = key;
      scrubText(name, secrets);
      scrubJson(child, secrets);
      cleaned[name] = std::move(child);
    }
    value = std::move(cleaned);
  }
}

// Which QNetworkReply errors only restate an HTTP error status (the answer itself arrived).
bool isStatusError(QNetworkReply::NetworkError e) {
  const int code = static_cast<int>(e);
  return (code >= 201 && code <= 299) || (code >= 401 && code <= 499) ||
         e == QNetworkReply::ProtocolInvalidOperationError ||
         e == QNetworkReply::ProxyAuthenticationRequiredError;
}

std::string durationText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Whether a path segment is, or decodes to, "." or ".." (also after repeated percent-decoding):
// such a segment lets an id steer the request to another path on any hop that normalises the
// path or decodes once more than we encoded. An encoded "/" inside an id keeps it one segment.
bool isDotSegment(const QByteArray& encoded) {
  QByteArray decoded = encoded;
  for (int round = 0; round < 8; ++round) {
    if (decoded == "." || decoded == "..") return true;
    const QByteArray next = QByteArray::fromPercentEncoding(decoded);
    if (next == decoded) break;
    decoded = next;
  }
  return decoded == "." || decoded == "..";
}

class PathSegmentError : public ArgumentError {
 public:
  PathSegmentError() : ArgumentError("Refusing a request path with a \".\" or \"..\" segment") {}
};

struct DeleteLater {
  void operator()(QObject* o) const {
    if (o) o->deleteLater();
  }
};

// A request body that can be read exactly once. Qt's HTTP stack sends a request again on its own
// when a connection drops after the request went out and before the answer came, and it does
// so only after rewinding the body; this device refuses to rewind, so Qt fails the reply with
// ContentReSendError instead of letting the server act twice. Bodiless requests that must not
// repeat (DELETE) get an empty one for the same reason.
class OnceBody final : public QIODevice {
 public:
  void addBytes(QByteArray bytes) {
    m_total += bytes.size();
    m_parts.emplace_back(std::move(bytes));
  }
  // Streams an open file; exactly `size` bytes of it are sent, a shorter file fails the upload.
  void addFile(std::unique_ptr<QFile> file) {
    const qint64 size = file->size();
    m_total += size;
    m_parts.emplace_back(FilePart{std::move(file), size});
  }
  qint64 length() const { return m_total; }

  bool isSequential() const override { return true; }
  bool reset() override { return false; }
  bool seek(qint64) override { return false; }
  qint64 bytesAvailable() const override {
    return (m_total - m_read) + QIODevice::bytesAvailable();
  }
  bool atEnd() const override { return m_read >= m_total && QIODevice::bytesAvailable() == 0; }

 protected:
  qint64 readData(char* out, qint64 max) override {
    qint64 done = 0;
    while (done < max && m_part < m_parts.size()) {
      qint64 got = 0;
      bool finished = false;
      if (auto* bytes = std::get_if<QByteArray>(&m_parts[m_part])) {
        got = std::min<qint64>(max - done, bytes->size() - m_offset);
        std::memcpy(out + done, bytes->constData() + m_offset, static_cast<size_t>(got));
        finished = m_offset + got >= bytes->size();
      } else {
        auto& file = std::get<FilePart>(m_parts[m_part]);
        got = file.file->read(out + done, std::min<qint64>(max - done, file.size - m_offset));
        if (got <= 0 && m_offset < file.size) return done > 0 ? done : -1;  // file shrank
        finished = m_offset + got >= file.size;
      }
      done += got;
      m_offset += got;
      m_read += got;
      if (finished) {
        ++m_part;
        m_offset = 0;
      }
    }
    if (done == 0 && m_part >= m_parts.size()) return -1;
    return done;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  struct FilePart {
    std::unique_ptr<QFile> file;
    qint64 size;
  };
  std::vector<std::variant<QByteArray, FilePart>> m_parts;
  size_t m_part = 0;
  qint64 m_offset = 0;
  qint64 m_total = 0;
  qint64 m_read = 0;
};

// One HTTP round trip as it came off the wire.
struct Exchange {
  std::optional<std::string> failure;  // transport failure; nothing else is meaningful then
  int status = 0;
  QByteArray contentType;
  QByteArray etag;
  QByteArray body;
  bool bodyTooLarge = false;
};

enum class RefreshKind { refreshed, refused, sessionChanged, transient };
struct RefreshOutcome {
  RefreshKind kind;
  std::string failure;  // for transient failures
};

// The tokens one call has sent or held: an error is scrubbed of them even when the store no
// longer has them (a refused refresh clears it before the error is built).
class SecretList {
 public:
  void note(const std::optional<std::string>& s) {
    // Masking a very short "token" would mangle ordinary words, and it protects nothing.
    if (s && s->size() >= kMinRedactedLength &&
        std::find(m_items.begin(), m_items.end(), *s) == m_items.end()) {
      m_items.push_back(*s);
    }
  }
  // Longer first, so a token that contains another is masked whole.
  std::vector<std::string> sorted() const {
    std::vector<std::string> out = m_items;
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
  }
  ~SecretList() {
    for (auto& s : m_items) secureWipe(s);
  }

 private:
  std::vector<std::string> m_items;
};

// What a JSON request or upload sends, made afresh for each pass (the replay after a refresh
// reads the file again).
struct NoBody {};
struct FileBody {
  std::string filePath;
};
using BodySource = std::variant<NoBody, OrderedJson, FileBody>;

// A file name inside the quoted Content-Disposition parameter: quote and line breaks would end
// the parameter or the header, so they are percent-encoded as browsers do.
QByteArray multipartFileName(const QString& name) {
  QByteArray out;
  for (char c : name.toUtf8()) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace rest {

RawResult decodeAnswer(int status, std::string_view contentType, std::string_view body,
                       std::string_view failurePrefix) {
  try {
    if (isSuccess(status)) {
      const std::string text = decodeBody(contentType, body);
      if (text.empty()) return ApiOk<std::optional<OrderedJson>>{std::nullopt, status};
      return ApiOk<std::optional<OrderedJson>>{parseJson(text), status};
    }
    OrderedJson details = decodeErrorDetails(contentType, body);
    std::string message = errorMessage(details, status);
    return ApiError{std::move(message), status, std::move(details)};
  } catch (const std::exception& e) {
    return ApiError{std::string(failurePrefix) + e.what(), 0, std::nullopt};
  }
}

OrderedJson decodeErrorDetails(std::string_view contentType, std::string_view body) {
  return parseErrorBody(decodeBody(contentType, body));
}

ApiResult<OrderedJson> asObject(const RawResult& r) {
  if (const auto* e = r.error()) return *e;
  const auto& ok = *r.ok();
  if (!ok.data || (ok.data->is_string() && ok.data->get_ref<const std::string&>().empty())) {
    return ApiOk<OrderedJson>{OrderedJson::object(), 200};
  }
  if (ok.data->is_object()) return ApiOk<OrderedJson>{*ok.data, ok.statusCode};
  return ApiError{"Unexpected response type: expected object", ok.statusCode, std::nullopt};
}

ApiResult<OrderedJson> asList(const RawResult& r) {
  if (const auto* e = r.error()) return *e;
  const auto& ok = *r.ok();
  if (ok.data && ok.data->is_array()) return ApiOk<OrderedJson>{*ok.data, ok.statusCode};
  return ApiError{"Unexpected response type: expected list", ok.statusCode, std::nullopt};
}

ApiResult<OrderedJson> asUploadAnswer(const RawResult& r) {
  if (const auto* e = r.error()) return *e;
  const auto& ok = *r.ok();
  if (ok.data && ok.data->is_object()) return ApiOk<OrderedJson>{*ok.data, 200};
  return ApiOk<OrderedJson>{OrderedJson::object(), 200};
}

}  // namespace rest

std::string encodePathSegment(std::string_view value) { return uriComponentEncode(value); }

class ApiService::Impl : public std::enable_shared_from_this<ApiService::Impl> {
 public:
  Impl(std::shared_ptr<TokenStore> tokens, ApiServiceOptions options)
      : m_tokens(std::move(tokens)),
        m_options(std::move(options)) {}

  std::shared_ptr<TokenStore> m_tokens;
  ApiServiceOptions m_options;
  NetworkAccess m_net;
  std::string m_baseUrl = kDefaultBaseUrl;

  struct InflightRefresh {
    std::string baseUrl;
    std::string refreshToken;
    Task<RefreshOutcome> task;
  };
  std::optional<InflightRefresh> m_inflight;
  // The reason of the last TLS failure logged; the same reason again (the next health poll) is
  // not logged anew until a connection gets through.
  std::string m_loggedTlsFailure;

  // While a logout runs no refresh starts: it would rotate the pair the logout revokes.
  int m_refreshHolds = 0;
  std::function<void()> m_onSessionRefused;
  int m_inFlight = 0;
  std::function<void(int)> m_onInFlight;
  // Torn down with the service (see ~ApiService): a reply that never comes no longer keeps
  // every request waiting on it, and all they hold, alive.
  async::TaskScope m_exchanges;

  // Counts one exchange as under way for as long as it lives.
  struct InFlight {
    std::shared_ptr<Impl> impl;
    explicit InFlight(std::shared_ptr<Impl> i) : impl(std::move(i)) {
      ++impl->m_inFlight;
      if (impl->m_onInFlight) impl->m_onInFlight(impl->m_inFlight);
    }
    ~InFlight() {
      --impl->m_inFlight;
      if (impl->m_onInFlight) impl->m_onInFlight(impl->m_inFlight);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  };

  // Waits for a refresh on its way, so that what the store holds afterwards is the newest pair.
  Task<void> settleRefresh() {
    auto self = shared_from_this();
    while (m_inflight && !m_inflight->task.isReady()) {
      Task<RefreshOutcome> running = m_inflight->task;
      (void)co_await running;
    }
  }

  std::optional<std::string> accessToken() const {
    auto t = m_tokens->accessToken();
    if (t && t->empty()) return std::nullopt;
    return t;
  }

  // Every request goes to the configured origin; a full URL is accepted only on that origin.
  // No path segment may be a dot segment, so the path checked here is the path that is sent.
  QUrl buildUri(const std::string& path, const QueryParams& query) const {
    TransportPolicy::require(m_baseUrl);
    const std::string full = path.rfind("http", 0) == 0 ? path : m_baseUrl + path;
    QUrl url(qs(full), QUrl::StrictMode);
    const QUrl base(qs(m_baseUrl), QUrl::StrictMode);
    if (!url.isValid()) throw ArgumentError("Invalid request URL");
    if (url.scheme().toLower() != base.scheme().toLower() ||
        url.host().toLower() != base.host().toLower() || url.port(443) != base.port(443) ||
        !url.userInfo().isEmpty()) {
      throw ArgumentError("Refusing to send credentials to another origin");
    }
    for (const QByteArray& segment : url.path(QUrl::FullyEncoded).toUtf8().split('/')) {
      if (isDotSegment(segment)) throw PathSegmentError();
    }
    if (!query.empty()) {
      std::string q;
      for (const auto& [key, value] : query) {
        if (!q.empty()) q += '&';
        q += uriComponentEncode(key) + "=" + uriComponentEncode(value);
      }
      url.setQuery(qs(q), QUrl::StrictMode);
    }
    return url;
  }

  QSslConfiguration tlsConfiguration() const {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (m_options.trustAnchors) tls.setCaCertificates(*m_options.trustAnchors);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
  }

  QNetworkRequest makeRequest(const QUrl& url) const {
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setSslConfiguration(tlsConfiguration());
    return req;
  }

  // A refused certificate shows only as "disconnected" on the screens: the log names the reason
  // the TLS library gave and the server, once per reason.
  void noteTls(const QNetworkReply& reply, const QList<QSslError>& errors, int status) {
    if (status > 0) {
      m_loggedTlsFailure.clear();
      return;
    }
    if (errors.isEmpty() && reply.error() != QNetworkReply::SslHandshakeFailedError) return;
    QStringList reasons;
    for (const QSslError& e : errors) {
      if (!reasons.contains(e.errorString())) reasons.append(e.errorString());
    }
    const std::string reason =
        reasons.isEmpty() ? reply.errorString().toStdString() : reasons.join("; ").toStdString();
    if (reason == m_loggedTlsFailure) return;
    m_loggedTlsFailure = reason;
    LogService::instance().w("[Api] TLS-Verbindung zu " + m_baseUrl + " abgelehnt: " + reason);
  }

  static std::unique_ptr<OnceBody> onceBody(QByteArray bytes) {
    auto body = std::make_unique<OnceBody>();
    body->addBytes(std::move(bytes));
    return body;
  }

  // Sends one request and collects the whole answer, aborting when nothing moves for the
  // inactivity timeout, when the request deadline passes, or as soon as the body passes maxBody.
  // A request with a body (every one but GET) is sent at most once: see OnceBody.
  Task<Exchange> exchange(QNetworkRequest req, QByteArray verb, std::unique_ptr<OnceBody> body,
                          qint64 maxBody) {
    Task<Exchange> running = sendAndCollect(std::move(req), std::move(verb), std::move(body),
                                            maxBody);
    m_exchanges.add(running);
    return running;
  }

  Task<Exchange> sendAndCollect(QNetworkRequest req, QByteArray verb,
                                std::unique_ptr<OnceBody> body, qint64 maxBody) {
    auto self = shared_from_this();
    const InFlight counted(self);
    if (body) {
      req.setHeader(QNetworkRequest::ContentLengthHeader, body->length());
      // Without this Qt copies a sequential body into its own buffer, which it can rewind.
      req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
      body->open(QIODevice::ReadOnly);
    }
    QNetworkReply* raw = m_net.get().sendCustomRequest(req, verb, body.get());
    std::unique_ptr<QNetworkReply, DeleteLater> reply(raw);
    if (body) body.release()->setParent(raw);

    // A stop gives up on the reply without aborting it: an abort reports the reply's end at once,
    // and when Qt's network thread had queued the answer's own end already (an error status
    // whose body it had read whole) Qt reports that one as well. The stopped reply is deleted
    // instead, which closes its connection, so the rest of the body is never read, and drops
    // whatever it had queued.
    struct Watch {
      bool timedOut = false;
      bool deadlinePassed = false;
      bool tooLarge = false;
      bool stopped = false;
      QByteArray data;
      QList<QSslError> tlsErrors;
      async::Completer<void> ended;
      void stop(bool& why) {
        if (stopped || ended.isCompleted()) return;
        why = stopped = true;
        ended.complete();
      }
    };
    auto watch = std::make_shared<Watch>();
    auto* timer = new QTimer(raw);
    timer->setSingleShot(true);
    timer->setInterval(m_options.inactivityTimeoutMs);
    QObject::connect(timer, &QTimer::timeout, raw, [watch] { watch->stop(watch->timedOut); });
    auto* deadline = new QTimer(raw);
    deadline->setSingleShot(true);
    deadline->setInterval(m_options.requestDeadlineMs);
    QObject::connect(deadline, &QTimer::timeout, raw,
                     [watch] { watch->stop(watch->deadlinePassed); });
    auto stopIfTooLarge = [watch, maxBody](qint64 size) {
      if (maxBody >= 0 && size > maxBody) watch->stop(watch->tooLarge);
    };
    auto poke = [timer] { timer->start(); };
    QObject::connect(raw, &QNetworkReply::uploadProgress, timer, poke);
    QObject::connect(raw, &QNetworkReply::downloadProgress, timer, poke);
    QObject::connect(raw, &QNetworkReply::encrypted, timer, poke);
    QObject::connect(raw, &QNetworkReply::sslErrors, timer,
                     [watch](const QList<QSslError>& errors) { watch->tlsErrors += errors; });
    QObject::connect(raw, &QNetworkReply::metaDataChanged, timer, [raw, timer, stopIfTooLarge] {
      timer->start();
      // A declared length over the limit is refused before any of the body is read.
      const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid()) stopIfTooLarge(length.toLongLong());
    });
    QObject::connect(raw, &QIODevice::readyRead, timer, [raw, watch, timer, stopIfTooLarge] {
      timer->start();
      if (watch->stopped) return;
      watch->data += raw->readAll();
      stopIfTooLarge(watch->data.size());
    });
    QObject::connect(raw, &QNetworkReply::finished, timer, [watch] { watch->ended.complete(); });
    QObject::connect(raw, &QObject::destroyed, [watch] {
      watch->ended.fail(std::make_exception_ptr(async::SignalSourceDestroyed()));
    });
    timer->start();
    deadline->start();
    if (raw->isFinished()) watch->ended.complete();
    // Resumed from the event loop, never inside one of the reply's signals, so a stopped reply
    // can be deleted here.
    co_await watch->ended.task();
    timer->stop();
    deadline->stop();

    Exchange ex;
    const QVariant statusAttr = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    ex.status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    noteTls(*raw, watch->tlsErrors, ex.status);
    ex.contentType = raw->rawHeader("Content-Type");
    ex.etag = raw->rawHeader("ETag");
    if (watch->stopped) {
      delete reply.release();
      raw = nullptr;
    }
    if (watch->timedOut) {
      ex.failure =
          "Request timed out (no progress for " + durationText(m_options.inactivityTimeoutMs) + ")";
      co_return ex;
    }
    if (watch->deadlinePassed) {
      ex.failure =
          "Request timed out (not finished within " + durationText(m_options.requestDeadlineMs) +
          ")";
      co_return ex;
    }
    if (watch->tooLarge) {
      ex.bodyTooLarge = true;
      co_return ex;
    }
    if (raw->error() == QNetworkReply::ContentReSendError) {
      ex.failure = "The connection closed before the answer arrived; the request is not sent again";
      co_return ex;
    }
    if (raw->error() != QNetworkReply::NoError && !(ex.status > 0 && isStatusError(raw->error()))) {
      ex.failure = raw->errorString().toStdString();
      co_return ex;
    }
    if (ex.status <= 0) {
      ex.failure = "The answer carried no HTTP status";
      co_return ex;
    }
    ex.body = watch->data + raw->readAll();
    if (maxBody >= 0 && ex.body.size() > maxBody) ex.bodyTooLarge = true;
    co_return ex;
  }

  std::string tooLargeText() const {
    return "The answer is larger than " + std::to_string(m_options.maxAnswerBytes) + " bytes";
  }

  // One refresh at a time: every 401 that arrives while one is running waits for it.
  Task<RefreshOutcome> sharedRefresh() {
    const std::string refresh = m_tokens->refreshToken().value_or("");
    if (m_inflight && !m_inflight->task.isReady() && m_inflight->baseUrl == m_baseUrl &&
        m_inflight->refreshToken == refresh) {
      return m_inflight->task;
    }
    auto task = tryRefresh();
    m_inflight = InflightRefresh{m_baseUrl, refresh, task};
    return task;
  }

  Task<RefreshOutcome> tryRefresh() {
    auto self = shared_from_this();
    const auto stored = m_tokens->refreshToken();
    if (!stored || stored->empty()) co_return RefreshOutcome{RefreshKind::refused, {}};
    if (m_refreshHolds > 0) co_return RefreshOutcome{RefreshKind::sessionChanged, {}};
    const std::string base = m_baseUrl;
    const std::string token = *stored;
    auto changed = [&] { return m_baseUrl != base || m_tokens->refreshToken() != token; };
    try {
      QNetworkRequest req = makeRequest(buildUri("/api/v1/auth/refresh", {}));
      req.setRawHeader("Content-Type", "application/json");
      OrderedJson body = OrderedJson::object();
      body["refresh_token"] = token;
      std::string text = compactJson(body);
      Exchange ex = co_await exchange(req, "POST", onceBody(QByteArray::fromStdString(text)),
                                      m_options.maxAnswerBytes);
      secureWipe(text);
      if (changed()) co_return RefreshOutcome{RefreshKind::sessionChanged, {}};
      if (ex.failure) co_return RefreshOutcome{RefreshKind::transient, *ex.failure};
      if (ex.bodyTooLarge) co_return RefreshOutcome{RefreshKind::transient, tooLargeText()};
      // Only the server's refusal ends the session; an outage or a broken answer must not log
      // the user out. Every client error is a refusal (an account the server no longer knows
      // may answer 404, 410 or 422), except a timeout or a rate limit, which pass.
      if (ex.status >= 400 && ex.status < 500 && ex.status != 408 && ex.status != 429) {
        m_tokens->clear();
        if (m_onSessionRefused) m_onSessionRefused();
        co_return RefreshOutcome{RefreshKind::refused, {}};
      }
      if (ex.status != 200) {
        co_return RefreshOutcome{RefreshKind::transient,
                                 "Token refresh failed: HTTP " + std::to_string(ex.status)};
      }
      const OrderedJson answer = parseJson(decodeBody(view(ex.contentType), view(ex.body)));
      auto access = answer.is_object() ? answer.find("access_token") : answer.end();
      if (!answer.is_object() || access == answer.end() || !access->is_string()) {
        throw FormatError("The refresh answer has no access token");
      }
      m_tokens->setAccessToken(access->get<std::string>());
      auto rotated = answer.find("refresh_token");
      if (rotated != answer.end() && rotated->is_string()) {
        m_tokens->setRefreshToken(rotated->get<std::string>());
      }
      co_return RefreshOutcome{RefreshKind::refreshed, {}};
    } catch (const std::exception& e) {
      if (changed()) co_return RefreshOutcome{RefreshKind::sessionChanged, {}};
      co_return RefreshOutcome{RefreshKind::transient,
                               std::string("Token refresh failed: ") + e.what()};
    } catch (...) {
      if (changed()) co_return RefreshOutcome{RefreshKind::sessionChanged, {}};
      co_return RefreshOutcome{RefreshKind::transient, "Token refresh failed"};
    }
  }

  // Removes every token this call has seen, and those the store holds now, from an error.
  RawResult scrub(RawResult result, SecretList& seen) const {
    if (result.isOk()) return result;
    seen.note(m_tokens->accessToken());
    seen.note(m_tokens->refreshToken());
    ApiError e = *result.error();
    const auto list = seen.sorted();
    scrubText(e.message, list);
    if (e.details) scrubJson(*e.details, list);
    return e;
  }

  // After a 401 with the token `used`: refreshes once (shared with every other request) unless
  // a refresh that finished meanwhile already replaced the token. None means replay; otherwise
  // the error to answer (a transient refresh failure keeps the tokens and reads as one).
  Task<std::optional<ApiError>> refreshForReplay(std::optional<std::string> used, std::string base,
                                                 OrderedJson details, std::string failurePrefix) {
    auto self = shared_from_this();
    const auto current = accessToken();
    const bool movedOn = current && current != used && m_baseUrl == base;
    if (movedOn) co_return std::nullopt;
    const RefreshOutcome outcome = co_await sharedRefresh();
    if (outcome.kind == RefreshKind::transient) {
      co_return ApiError{failurePrefix + outcome.failure, 0, std::nullopt};
    }
    if (outcome.kind != RefreshKind::refreshed) co_return ApiError{kAuthExpired, 401, details};
    co_return std::nullopt;
  }

  // The request of one pass: its content type and body.
  std::pair<QByteArray, std::unique_ptr<OnceBody>> makeBody(const QByteArray& verb,
                                                            const BodySource& source) const {
    if (const auto* json = std::get_if<OrderedJson>(&source)) {
      return {"application/json; charset=utf-8", onceBody(QByteArray::fromStdString(compactJson(*json)))};
    }
    if (const auto* upload = std::get_if<FileBody>(&source)) {
      const QString path = qs(upload->filePath);
      auto file = std::make_unique<QFile>(path);
      if (!file->open(QIODevice::ReadOnly)) {
        throw std::runtime_error("Cannot read " + upload->filePath + ": " +
                                 file->errorString().toStdString());
      }
      const QByteArray boundary =
          "varnel-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
          QByteArray::number(QRandomGenerator::system()->generate64(), 16);
      auto body = std::make_unique<OnceBody>();
      body->addBytes("--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"" +
                     multipartFileName(QFileInfo(path).fileName()) +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
      body->addFile(std::move(file));
      body->addBytes("\r\n--" + boundary + "--\r\n");
      return {"multipart/form-data; boundary=\"" + boundary + "\"", std::move(body)};
    }
    // Only GET may go without a body: see OnceBody.
    return {"application/json", verb == "GET" ? nullptr : onceBody({})};
  }

  // The one request path of get, post, put, del, getList and the avatar upload: builds and sends
  // the request, refreshes once on 401 and replays it, and decodes the answer. Each pass reaches
  // the server at most once.
  Task<RawResult> requestRaw(QByteArray verb, std::string path, QueryParams query,
                             BodySource source, bool refreshOnUnauthorized,
                             std::string failurePrefix, AnswerMemo* memo = nullptr) {
    auto self = shared_from_this();
    bool replayed = false;
    SecretList seen;
    for (;;) {
      try {
        const std::string base = m_baseUrl;
        QNetworkRequest req = makeRequest(buildUri(path, query));
        const std::optional<std::string> used = accessToken();
        seen.note(used);
        seen.note(m_tokens->refreshToken());
        auto [contentType, body] = makeBody(verb, source);
        req.setRawHeader("Content-Type", contentType);
        if (used) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *used));
        const bool conditional = memo && !memo->etag.isEmpty() && memo->status != 0;
        if (conditional) req.setRawHeader("If-None-Match", memo->etag);
        Exchange ex = co_await exchange(req, verb, std::move(body), m_options.maxAnswerBytes);
        if (ex.failure) {
          co_return scrub(ApiError{failurePrefix + *ex.failure, 0, std::nullopt}, seen);
        }
        if (ex.bodyTooLarge) co_return ApiError{failurePrefix + tooLargeText(), 0, std::nullopt};
        if (ex.status == 401 && refreshOnUnauthorized && !replayed) {
          replayed = true;
          OrderedJson details = rest::decodeErrorDetails(view(ex.contentType), view(ex.body));
          auto refused = co_await refreshForReplay(used, base, std::move(details), failurePrefix);
          if (refused) co_return scrub(std::move(*refused), seen);
          continue;
        }
        if (memo) {
          // 304 only answers the tag this request sent; the server may also send the same
          // bytes again without tags.
          memo->unchanged = (conditional && ex.status == 304) ||
                            (ex.status >= 200 && ex.status < 300 && ex.status == memo->status &&
                             ex.contentType == memo->contentType && ex.body == memo->body);
          if (memo->unchanged) {
            co_return ApiOk<std::optional<OrderedJson>>{std::nullopt, memo->status};
          }
        }
        RawResult decoded =
            rest::decodeAnswer(ex.status, view(ex.contentType), view(ex.body), failurePrefix);
        if (memo && decoded.isOk()) {
          memo->status = ex.status;
          memo->contentType = ex.contentType;
          memo->etag = ex.etag;
          memo->body = std::move(ex.body);
        }
        co_return scrub(std::move(decoded), seen);
      } catch (const std::exception& e) {
        co_return scrub(ApiError{failurePrefix + e.what(), 0, std::nullopt}, seen);
      } catch (...) {
        co_return ApiError{failurePrefix + "unknown failure", 0, std::nullopt};
      }
    }
  }

  Task<ApiResult<Bytes>> getImageBytes(std::string path) {
    auto self = shared_from_this();
    try {
      const std::string base = m_baseUrl;
      QUrl url;
      try {
        url = buildUri(path, {});
      } catch (const PathSegmentError&) {
        co_return ApiError{kInvalidAvatarPath, 0, std::nullopt};
      } catch (const std::exception&) {
        co_return ApiError{kImageUnavailable, 0, std::nullopt};
      }
      // buildUri refused dot segments, so this is the path the server sees.
      if (!url.path(QUrl::FullyEncoded).startsWith(QLatin1String("/api/v1/avatars/"))) {
        co_return ApiError{kInvalidAvatarPath, 0, std::nullopt};
      }
      Exchange ex;
      for (int pass = 0; pass < 2; ++pass) {
        const auto token = accessToken();
        if (m_baseUrl != base || !token) co_return ApiError{kSessionChanged, 0, std::nullopt};
        QNetworkRequest req = makeRequest(url);
        req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *token));
        ex = co_await exchange(req, "GET", nullptr, kMaxImageBytes);
        if (m_baseUrl != base || accessToken() != token) {
          co_return ApiError{kSessionChanged, 0, std::nullopt};
        }
        if (ex.failure) co_return ApiError{kImageUnavailable, 0, std::nullopt};
        if (ex.status != 401 || pass == 1) break;
        const RefreshOutcome outcome = co_await sharedRefresh();
        if (outcome.kind == RefreshKind::transient) {
          co_return ApiError{kImageUnavailable, 0, std::nullopt};
        }
        if (outcome.kind != RefreshKind::refreshed) break;
      }
      const bool image = ex.contentType.trimmed().toLower().startsWith("image/");
      if (ex.status == 200 && image && !ex.bodyTooLarge) {
        co_return ApiOk<Bytes>{Bytes(ex.body.begin(), ex.body.end()), 200};
      }
      co_return ApiError{kImageUnavailable, ex.status, std::nullopt};
    } catch (...) {
      co_return ApiError{kImageUnavailable, 0, std::nullopt};
    }
  }
};

namespace {

Task<ApiResult<OrderedJson>> expectObject(Task<RawResult> raw) {
  co_return rest::asObject(co_await raw);
}

Task<ApiResult<OrderedJson>> expectList(Task<RawResult> raw) {
  co_return rest::asList(co_await raw);
}

Task<ApiResult<OrderedJson>> expectUploadAnswer(Task<RawResult> raw) {
  co_return rest::asUploadAnswer(co_await raw);
}

}  // namespace

ApiService::ApiService(std::shared_ptr<TokenStore> tokenStore, ApiServiceOptions options)
    : m_impl(std::make_shared<Impl>(std::move(tokenStore), std::move(options))) {
  if (!m_impl->m_baseUrl.empty()) TransportPolicy::require(m_impl->m_baseUrl);
}

ApiService::~ApiService() {
  // The hooks belong to whoever set them, who may be going as well. Each torn-down exchange
  // deletes its reply, which aborts it.
  m_impl->m_onSessionRefused = nullptr;
  m_impl->m_onInFlight = nullptr;
  m_impl->m_exchanges.cancelAll();
}

std::string ApiService::baseUrl() const { return m_impl->m_baseUrl; }

void ApiService::updateBaseUrl(const std::string& url) {
  if (!url.empty()) TransportPolicy::require(url);
  m_impl->m_baseUrl = url;
  m_impl->m_tokens->clear();
}

TokenStore& ApiService::tokenStore() const { return *m_impl->m_tokens; }

Task<void> ApiService::holdRefreshes() {
  ++m_impl->m_refreshHolds;
  return m_impl->settleRefresh();
}

void ApiService::releaseRefreshes() {
  if (m_impl->m_refreshHolds > 0) --m_impl->m_refreshHolds;
}

void ApiService::setOnSessionRefused(std::function<void()> hook) {
  m_impl->m_onSessionRefused = std::move(hook);
}

void ApiService::setInFlightObserver(std::function<void(int inFlight)> observer) {
  m_impl->m_onInFlight = std::move(observer);
}

Task<ApiResult<OrderedJson>> ApiService::get(std::string path, QueryParams queryParams,
                                             RequestOptions options) {
  return expectObject(m_impl->requestRaw("GET", std::move(path), std::move(queryParams),
                                         NoBody{}, options.refreshOnUnauthorized, kNetworkError));
}

Task<ApiResult<OrderedJson>> ApiService::post(std::string path, OrderedJson body,
                                              RequestOptions options) {
  return expectObject(m_impl->requestRaw("POST", std::move(path), {}, std::move(body),
                                         options.refreshOnUnauthorized, kNetworkError));
}

Task<ApiResult<OrderedJson>> ApiService::put(std::string path, OrderedJson body,
                                             RequestOptions options) {
  return expectObject(m_impl->requestRaw("PUT", std::move(path), {}, std::move(body),
                                         options.refreshOnUnauthorized, kNetworkError));
}

Task<ApiResult<OrderedJson>> ApiService::del(std::string path, RequestOptions options) {
  return expectObject(m_impl->requestRaw("DELETE", std::move(path), {}, NoBody{},
                                         options.refreshOnUnauthorized, kNetworkError));
}

Task<ApiResult<OrderedJson>> ApiService::getList(std::string path, QueryParams queryParams) {
  return expectList(m_impl->requestRaw("GET", std::move(path), std::move(queryParams), NoBody{},
                                       true, kNetworkError));
}

Task<ApiResult<std::optional<OrderedJson>>> ApiService::getListUnlessSame(
    std::string path, QueryParams queryParams, std::shared_ptr<AnswerMemo> memo) {
  if (!memo) memo = std::make_shared<AnswerMemo>();
  const RawResult raw = co_await m_impl->requestRaw("GET", std::move(path), std::move(queryParams),
                                                    NoBody{}, true, kNetworkError, memo.get());
  if (raw.isOk() && memo->unchanged) {
    co_return ApiOk<std::optional<OrderedJson>>{std::nullopt, raw.ok()->statusCode};
  }
  memo->unchanged = false;
  const ApiResult<OrderedJson> list = rest::asList(raw);
  if (const ApiError* error = list.error()) {
    // An answer that is no list must not pass for "unchanged" when it comes again.
    if (raw.isOk()) *memo = AnswerMemo{};
    co_return *error;
  }
  co_return ApiOk<std::optional<OrderedJson>>{list.ok()->data, list.ok()->statusCode};
}

QSslConfiguration ApiService::sslConfiguration() const { return m_impl->tlsConfiguration(); }

Task<ApiResult<Bytes>> ApiService::getImageBytes(std::string path) {
  return m_impl->getImageBytes(std::move(path));
}

Task<ApiResult<OrderedJson>> ApiService::uploadFile(std::string filePath) {
  return expectUploadAnswer(m_impl->requestRaw("POST", "/api/v1/users/me/avatar", {},
                                               FileBody{std::move(filePath)}, true,
                                               kUploadError));
}

}  // namespace varnel
