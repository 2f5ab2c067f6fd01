/*
 * Sends the app's API requests to one configured server with the session's access token, and turns
 * answers and failures into ApiResult values. The public methods forward to Impl, where
 * requestRaw, uploadFile and getImageBytes each build a request with buildUri and makeRequest and
 * await exchange for a single round trip. A 401 may lead to sharedRefresh, which renews the tokens
 * in the store, and then to one replay. Base URL, token store and the running refresh are shared
 * by all requests and can change during an await, so code after an await compares them with the
 * values it started from. Error texts of requests and uploads pass through scrub before they
 * leave.
 */
#include "service/api_service.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cctype>

#include "core/async/async.h"
#include "core/errors.h"
#include "service/transport_policy.h"

namespace varnel {

namespace {

constexpr const char* kAuthExpired = "Authentication expired";
constexpr const char* kImageUnavailable = "Image unavailable";
constexpr const char* kSessionChanged = "Session changed";
constexpr const char* kRedacted = "[redacted]";
// Tokens shorter than this many bytes are not masked; secrets() applies the limit.
constexpr size_t kMinRedactedLength = 8;

using RawResult = ApiResult<std::optional<OrderedJson>>;

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can be.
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

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Latin-1 bytes are code points U+0000..U+00FF.
std::string latin1ToUtf8(const QByteArray& bytes) {
  std::string out;
  // Each input byte gives at most two output bytes, so this reservation is enough for the whole
  // loop.
  out.reserve(static_cast<size_t>(bytes.size()) * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // The top two bits go into the lead byte and the low six into the second one. For example,
      // 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The body as text by the answer's content type: the named charset; "application/json" without
// one is UTF-8; none or an unknown one is Latin-1. Malformed bytes are a FormatError.
std::string decodeBody(const QByteArray& contentType, const QByteArray& body) {
  const std::string header = contentType.toStdString();
  const size_t semi = header.find(';');
  const std::string mediaType = lower(trim(header.substr(0, semi)));
  std::optional<std::string> charset;
  // Walks the parameters from one semicolon to the next; without a semicolon semi is npos and the
  // loop is skipped. For `text/html; Charset="UTF-8"` the parameter name is lowered, the quotes
  // are removed and charset becomes utf-8. If charset occurs more than once, the last one wins.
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
  const std::string_view bytes(body.constData(), static_cast<size_t>(body.size()));
  // A charset given in the header takes precedence over the JSON default, so application/json with
  // charset=iso-8859-1 is read as Latin-1.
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
  return latin1ToUtf8(body);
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
  // Expects an object, which parseErrorBody guarantees. The FormatError thrown below is caught by
  // the request's own handler, so such an answer reaches the caller as an error with status 0
  // instead of the server's status.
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
    // Continues behind the inserted marker instead of searching it again. A secret such as
    // "redacted" is long enough to be masked and occurs inside "[redacted]", so without this step
    // the loop would never end.
    pos += std::char_traits<char>::length(kRedacted);
  }
}

void scrubJson(OrderedJson& value, const std::vector<std::string>& secrets) {
  // Changes strings in place and descends into arrays and objects; numbers, booleans and null are
  // left as they are.
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    for (const auto& secret : secrets) replaceAll(s, secret);
  } else if (value.is_structured()) {
    for (auto& child : value) scrubJson(child, secrets);
  }
}

// Which QNetworkReply errors only restate an HTTP error status (the answer itself arrived).
bool isStatusError(QNetworkReply::NetworkError e) {
  // Qt groups its codes by range: 201 to 299 for content errors and 401 to 499 for server errors.
  // HTTP 404 is reported as 203 and HTTP 500 as 401. HTTP 400 and 407 have codes outside both
  // ranges, hence the two named values. Codes such as a refused connection or a failed TLS
  // handshake do not match.
  const int code = static_cast<int>(e);
  return (code >= 201 && code <= 299) || (code >= 401 && code <= 499) ||
         e == QNetworkReply::ProtocolInvalidOperationError ||
         e == QNetworkReply::ProxyAuthenticationRequiredError;
}

// Deletes the reply through the event loop. The coroutine that owns it may be resumed from one of
// the reply's own signals, and deleting the sender there would destroy an object that is still
// running.
struct DeleteLater {
  void operator()(QObject* o) const {
    if (o) o->deleteLater();
  }
};

// One HTTP round trip as it came off the wire.
struct Exchange {
  std::optional<std::string> failure;  // transport failure; nothing else is meaningful then
  int status = 0;
  QByteArray contentType;
  QByteArray body;
  // Set when the body passed the caller's limit; the status and content type are still filled in.
  bool bodyTooLarge = false;
};

// How a refresh ended. With refreshed the store holds a new access token; refused means there was
// no refresh token or the server rejected it. With sessionChanged the server or refresh token was
// replaced during the wait and the answer was dropped. With transient the tokens were kept and a
// later request may try again.
enum class RefreshKind { refreshed, refused, sessionChanged, transient };
struct RefreshOutcome {
  RefreshKind kind;
  std::string failure;  // for transient failures
};

}  // namespace

std::string encodePathSegment(std::string_view value) { return uriComponentEncode(value); }

// Held by a shared_ptr so that coroutines can keep it alive: each takes `self` before its first
// await, and a request still running when the ApiService is destroyed can finish without touching
// freed members.
class ApiService::Impl : public std::enable_shared_from_this<ApiService::Impl> {
 public:
  Impl(std::shared_ptr<TokenStore> tokens, ApiServiceOptions options)
      : m_tokens(std::move(tokens)),
        m_options(std::move(options)),
        m_nam(std::make_unique<QNetworkAccessManager>()) {
    // A redirect is not followed but comes back as an ordinary 3xx answer, which the callers treat
    // as an error. The Authorization header therefore does not travel to the redirect's target.
    m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }

  std::shared_ptr<TokenStore> m_tokens;
  ApiServiceOptions m_options;
  std::unique_ptr<QNetworkAccessManager> m_nam;
  std::string m_baseUrl = kDefaultBaseUrl;

  struct InflightRefresh {
    std::string baseUrl;
    std::string refreshToken;
    Task<RefreshOutcome> task;
  };
  // Stays set after the refresh has finished; sharedRefresh checks isReady before joining it, so a
  // finished result is not handed out again.
  std::optional<InflightRefresh> m_inflight;

  std::optional<std::string> accessToken() const {
    auto t = m_tokens->accessToken();
    // An empty stored token counts as none, so that no bare "Bearer " header is sent.
    if (t && t->empty()) return std::nullopt;
    return t;
  }

  // Every request goes to the configured origin; a full URL is accepted only on that origin.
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
    // A non-empty query replaces one already contained in the path; with an empty query the path's
    // own stays. Names and values are encoded before joining, so '&' or '=' in a value cannot
    // split it.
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

  QNetworkRequest makeRequest(const QUrl& url) const {
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the list of trusted roots rather than adding to it. Without trustAnchors the
    // default configuration's roots apply; the peer is verified in both cases.
    if (m_options.trustAnchors) tls.setCaCertificates(*m_options.trustAnchors);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    req.setSslConfiguration(tls);
    return req;
  }

  // Sends one request and collects the whole answer, aborting when nothing moves for the
  // inactivity timeout or the body passes maxBody (when maxBody >= 0).
  Task<Exchange> exchange(QNetworkRequest req, QByteArray verb, QByteArray body,
                          QHttpMultiPart* multipart, qint64 maxBody) {
    auto self = shared_from_this();
    QNetworkReply* raw =
        multipart ? m_nam->post(req, multipart) : m_nam->sendCustomRequest(req, verb, body);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(raw);
    // The reply owns the multipart from here on. Its parts are read while the upload runs, so it
    // must live as long as the reply and is destroyed with it.
    if (multipart) multipart->setParent(raw);

    struct Watch {
      bool timedOut = false;
      bool tooLarge = false;
      QByteArray data;
    };
    // Shared with the signal handlers, which record why they aborted. After abort() the reply
    // itself only reports a cancelled operation, which would not tell a timeout from an oversized
    // body.
    auto watch = std::make_shared<Watch>();
    auto* timer = new QTimer(raw);
    timer->setSingleShot(true);
    timer->setInterval(m_options.inactivityTimeoutMs);
    QObject::connect(timer, &QTimer::timeout, raw, [raw, watch] {
      watch->timedOut = true;
      raw->abort();
    });
    // Starting a running timer again resets it, so the limit applies to silence, not to the total
    // time. With an interval of 10 s, a transfer that moves every 9 s is not cut off.
    auto poke = [timer] { timer->start(); };
    QObject::connect(raw, &QNetworkReply::uploadProgress, timer, poke);
    QObject::connect(raw, &QNetworkReply::downloadProgress, timer, poke);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, timer, poke);
    QObject::connect(raw, &QNetworkReply::encrypted, timer, poke);
    QObject::connect(raw, &QIODevice::readyRead, timer, [raw, watch, timer, maxBody] {
      timer->start();
      watch->data += raw->readAll();
      // Checks while data arrives, so an oversized body is stopped early instead of being
      // collected in full. A negative maxBody means no limit, and the tooLarge flag prevents a
      // second abort.
      if (maxBody >= 0 && watch->data.size() > maxBody && !watch->tooLarge) {
        watch->tooLarge = true;
        raw->abort();
      }
    });
    timer->start();
    // A reply that has already finished will not emit finished again, and waiting for it would
    // never end.
    if (!raw->isFinished()) co_await async::nextSignal(raw, &QNetworkReply::finished);
    timer->stop();

    Exchange ex;
    const QVariant statusAttr = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    ex.status = statusAttr.isValid() ? statusAttr.toInt() : 0;
    ex.contentType = raw->rawHeader("Content-Type");
    // Both abort reasons are tested before raw->error(), since an abort sets an error too and
    // would hide them behind a generic text.
    if (watch->timedOut) {
      const int ms = m_options.inactivityTimeoutMs;
      // Whole seconds are written as such: 30000 gives "30 s" and 1500 gives "1500 ms".
      ex.failure =
          "Request timed out (no progress for " +
          (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s)" : std::to_string(ms) + " ms)");
      co_return ex;
    }
    if (watch->tooLarge) {
      ex.bodyTooLarge = true;
      co_return ex;
    }
    // An error that only mirrors the HTTP status is let through, so the caller can read the
    // server's error body. A connection lost in the middle of a 200 answer has a status as well,
    // but its code fails isStatusError and it is a failure.
    if (raw->error() != QNetworkReply::NoError && !(ex.status > 0 && isStatusError(raw->error()))) {
      ex.failure = raw->errorString().toStdString();
      co_return ex;
    }
    if (ex.status <= 0) {
      ex.failure = "The answer carried no HTTP status";
      co_return ex;
    }
    // Adds what is still buffered in the reply, then checks the limit once more because these
    // bytes did not pass through the readyRead handler.
    ex.body = watch->data + raw->readAll();
    if (maxBody >= 0 && ex.body.size() > maxBody) ex.bodyTooLarge = true;
    co_return ex;
  }

  // One refresh at a time: every 401 that arrives while one is running waits for it.
  Task<RefreshOutcome> sharedRefresh() {
    const std::string refresh = m_tokens->refreshToken().value_or("");
    // Joins the running refresh only if it is for the same server and the same refresh token.
    // After a change of either, a new one starts, and the older one finds through changed() that
    // its answer no longer counts.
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
    const std::string base = m_baseUrl;
    const std::string token = *stored;
    // True when the server or refresh token differs from what this refresh was started with; a
    // cleared store counts too. It is called after the await and no other await follows before the
    // tokens are written, so an old session's answer cannot overwrite a new session's tokens.
    auto changed = [&] { return m_baseUrl != base || m_tokens->refreshToken() != token; };
    try {
      QNetworkRequest req = makeRequest(buildUri("/api/v1/auth/refresh", {}));
      req.setRawHeader("Content-Type", "application/json");
      OrderedJson body = OrderedJson::object();
      body["refresh_token"] = token;
      std::string text = compactJson(body);
      Exchange ex = co_await exchange(req, "POST", QByteArray::fromStdString(text), nullptr, -1);
      secureWipe(text);
      if (changed()) co_return RefreshOutcome{RefreshKind::sessionChanged, {}};
      if (ex.failure) co_return RefreshOutcome{RefreshKind::transient, *ex.failure};
      // Only the server's refusal ends the session; an outage or a broken answer must not log
      // the user out.
      if (ex.status == 400 || ex.status == 401 || ex.status == 403) {
        m_tokens->clear();
        co_return RefreshOutcome{RefreshKind::refused, {}};
      }
      if (ex.status != 200) {
        co_return RefreshOutcome{RefreshKind::transient,
                                 "Token refresh failed: HTTP " + std::to_string(ex.status)};
      }
      const OrderedJson answer = parseJson(decodeBody(ex.contentType, ex.body));
      auto access = answer.is_object() ? answer.find("access_token") : answer.end();
      // The object test comes first and short-circuits, so the iterator is read only when it
      // points to a member.
      if (!answer.is_object() || access == answer.end() || !access->is_string()) {
        throw FormatError("The refresh answer has no access token");
      }
      m_tokens->setAccessToken(access->get<std::string>());
      auto rotated = answer.find("refresh_token");
      // The refresh token is replaced only if the answer contains a new one; otherwise the stored
      // one stays in use.
      if (rotated != answer.end() && rotated->is_string()) {
        m_tokens->setRefreshToken(rotated->get<std::string>());
      }
      co_return RefreshOutcome{RefreshKind::refreshed, {}};
    } catch (const std::exception& e) {
      // A failure after a change of session belongs to the old one and is reported as
      // sessionChanged, not as a transient error of the new session.
      if (changed()) co_return RefreshOutcome{RefreshKind::sessionChanged, {}};
      co_return RefreshOutcome{RefreshKind::transient,
                               std::string("Token refresh failed: ") + e.what()};
    } catch (...) {
      if (changed()) co_return RefreshOutcome{RefreshKind::sessionChanged, {}};
      co_return RefreshOutcome{RefreshKind::transient, "Token refresh failed"};
    }
  }

  // Secrets that must never leave in an error: the tokens in the store and those sent.
  std::vector<std::string> secrets(std::initializer_list<std::optional<std::string>> extra) const {
    std::vector<std::string> out;
    // Masking a very short "token" would mangle ordinary words, and it protects nothing.
    auto add = [&](const std::optional<std::string>& s) {
      if (s && s->size() >= kMinRedactedLength &&
          std::find(out.begin(), out.end(), *s) == out.end()) {
        out.push_back(*s);
      }
    };
    add(m_tokens->accessToken());
    add(m_tokens->refreshToken());
    for (const auto& s : extra) add(s);
    // Longer first, so a token that contains another is masked whole.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
  }

  template <typename R>
  R scrub(R result, std::initializer_list<std::optional<std::string>> extra) {
    // Only errors are masked; a successful result is returned unchanged. The tokens sent are
    // passed as `extra` because a refresh may already have replaced them in the store while the
    // server's error still quotes them.
    if (result.isOk()) return result;
    ApiError e = *result.error();
    const auto list = secrets(extra);
    for (const auto& s : list) replaceAll(e.message, s);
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
    // Two requests sent with token A can both get a 401. If the first has already refreshed to B
    // when the second arrives here, B differs from A and the second is replayed at once, without
    // spending another refresh.
    const bool movedOn = current && current != used && m_baseUrl == base;
    if (movedOn) co_return std::nullopt;
    const RefreshOutcome outcome = co_await sharedRefresh();
    if (outcome.kind == RefreshKind::transient) {
      co_return ApiError{failurePrefix + outcome.failure, 0, std::nullopt};
    }
    // Refused and sessionChanged both end as an expired login, with the details of the original
    // 401 answer attached.
    if (outcome.kind != RefreshKind::refreshed) co_return ApiError{kAuthExpired, 401, details};
    co_return std::nullopt;
  }

  // The shared raw request of get, post, put, del and getList.
  Task<RawResult> requestRaw(QByteArray verb, std::string path, QueryParams query,
                             std::optional<OrderedJson> body, RequestOptions options) {
    auto self = shared_from_this();
    // Allows a single replay. A second 401 skips the refresh and is returned as an ordinary error,
    // so a server that rejects fresh tokens cannot cause an endless loop.
    bool replayed = false;
    std::optional<std::string> firstToken;
    for (;;) {
      std::optional<std::string> used;
      try {
        const std::string base = m_baseUrl;
        // The request is built anew on each pass, so the replay picks up the refreshed token from
        // the store.
        QNetworkRequest req = makeRequest(buildUri(path, query));
        req.setRawHeader("Content-Type",
                         body ? "application/json; charset=utf-8" : "application/json");
        used = accessToken();
        // Keeps the token of the first pass, because `used` is overwritten on the replay and both
        // must be masked in a later error.
        if (!firstToken) firstToken = used;
        if (used) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *used));
        const QByteArray payload =
            body ? QByteArray::fromStdString(compactJson(*body)) : QByteArray();
        Exchange ex = co_await exchange(req, verb, payload, nullptr, -1);
        if (ex.failure) {
          co_return scrub<RawResult>(ApiError{"Network error: " + *ex.failure, 0, std::nullopt},
                                     {used, firstToken});
        }
        if (isSuccess(ex.status)) {
          const std::string text = decodeBody(ex.contentType, ex.body);
          // An empty success body, as with 204, is not parsed, since it is not valid JSON; it
          // becomes a result without data. A non-empty body that fails to parse throws and ends in
          // the handler below with status 0.
          if (text.empty())
            co_return RawResult(ApiOk<std::optional<OrderedJson>>{std::nullopt, ex.status});
          co_return RawResult(ApiOk<std::optional<OrderedJson>>{parseJson(text), ex.status});
        }
        const OrderedJson details = parseErrorBody(decodeBody(ex.contentType, ex.body));
        if (ex.status == 401 && options.refreshOnUnauthorized && !replayed) {
          replayed = true;
          auto refused = co_await refreshForReplay(used, base, details, "Network error: ");
          if (refused) co_return scrub<RawResult>(std::move(*refused), {used, firstToken});
          continue;
        }
        co_return scrub<RawResult>(ApiError{errorMessage(details, ex.status), ex.status, details},
                                   {used, firstToken});
      } catch (const std::exception& e) {
        co_return scrub<RawResult>(
            ApiError{std::string("Network error: ") + e.what(), 0, std::nullopt},
            {used, firstToken});
      } catch (...) {
        co_return ApiError{"Network error: unknown failure", 0, std::nullopt};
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
      } catch (const std::exception&) {
        co_return ApiError{kImageUnavailable, 0, std::nullopt};
      }
      // The access token is sent only for avatar paths. The test uses the encoded path, so an
      // encoded slash (%2F) does not count as a separator.
      if (!url.path(QUrl::FullyEncoded).startsWith(QLatin1String("/api/v1/avatars/"))) {
        co_return ApiError{"Invalid avatar path", 0, std::nullopt};
      }
      Exchange ex;
      // At most two passes: the first request and, after a 401 and a successful refresh, one
      // repeat with the new token.
      for (int pass = 0; pass < 2; ++pass) {
        const auto token = accessToken();
        if (m_baseUrl != base || !token) co_return ApiError{kSessionChanged, 0, std::nullopt};
        QNetworkRequest req = makeRequest(url);
        req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *token));
        ex = co_await exchange(req, "GET", {}, nullptr, kMaxImageBytes);
        // The image is dropped if the server or access token changed while it was loading, so one
        // session does not receive another's picture. A token renewed by another request counts as
        // a change too.
        if (m_baseUrl != base || accessToken() != token) {
          co_return ApiError{kSessionChanged, 0, std::nullopt};
        }
        if (ex.failure) co_return ApiError{kImageUnavailable, 0, std::nullopt};
        if (ex.status != 401 || pass == 1) break;
        const RefreshOutcome outcome = co_await sharedRefresh();
        if (outcome.kind == RefreshKind::transient) {
          co_return ApiError{kImageUnavailable, 0, std::nullopt};
        }
        // Leaves the loop with the 401 still in `ex`, so the final error carries that status.
        if (outcome.kind != RefreshKind::refreshed) break;
      }
      // Only status 200 with an image type and a body within the limit is accepted; other success
      // codes are answered as unavailable.
      const bool image = ex.contentType.trimmed().toLower().startsWith("image/");
      if (ex.status == 200 && image && !ex.bodyTooLarge) {
        co_return ApiOk<Bytes>{Bytes(ex.body.begin(), ex.body.end()), 200};
      }
      co_return ApiError{kImageUnavailable, ex.status, std::nullopt};
    } catch (...) {
      co_return ApiError{kImageUnavailable, 0, std::nullopt};
    }
  }

  Task<ApiResult<OrderedJson>> uploadFile(std::string filePath) {
    auto self = shared_from_this();
    bool replayed = false;
    std::optional<std::string> firstToken;
    for (;;) {
      std::optional<std::string> used;
      try {
        const std::string base = m_baseUrl;
        QNetworkRequest req = makeRequest(buildUri("/api/v1/users/me/avatar", {}));
        used = accessToken();
        if (!firstToken) firstToken = used;
        if (used) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *used));
        // The file is opened again on each pass, because the first upload has already read it to
        // its end.
        auto file = std::make_unique<QFile>(qs(filePath));
        if (!file->open(QIODevice::ReadOnly)) {
          throw std::runtime_error("Cannot read " + filePath + ": " +
                                   file->errorString().toStdString());
        }
        auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart part;
        // Only the last part of the path is sent, so the local folder names stay on this machine.
        // The multipart's own Content-Type with its boundary is set by Qt.
        part.setRawHeader("Content-Disposition",
                          "form-data; name=\"avatar\"; filename=\"" +
                              multipartFileName(QFileInfo(qs(filePath)).fileName()) + "\"");
        part.setRawHeader("Content-Type", "application/octet-stream");
        part.setBodyDevice(file.get());
        // setBodyDevice does not take ownership, so the file is attached to the multipart, which
        // exchange attaches to the reply. All three are then destroyed together, after the upload
        // has stopped reading.
        file.release()->setParent(multipart);
        multipart->append(part);
        Exchange ex = co_await exchange(req, "POST", {}, multipart, -1);
        if (ex.failure) {
          co_return scrub<ApiResult<OrderedJson>>(
              ApiError{"Upload error: " + *ex.failure, 0, std::nullopt}, {used, firstToken});
        }
        if (isSuccess(ex.status)) {
          const std::string text = decodeBody(ex.contentType, ex.body);
          // Success is always reported as an object with status 200: an empty body or JSON of
          // another type becomes {}.
          if (text.empty()) co_return ApiOk<OrderedJson>{OrderedJson::object(), 200};
          OrderedJson answer = parseJson(text);
          if (!answer.is_object()) answer = OrderedJson::object();
          co_return ApiOk<OrderedJson>{std::move(answer), 200};
        }
        const OrderedJson details = parseErrorBody(decodeBody(ex.contentType, ex.body));
        if (ex.status == 401 && !replayed) {
          replayed = true;
          auto refused = co_await refreshForReplay(used, base, details, "Upload error: ");
          if (refused) {
            co_return scrub<ApiResult<OrderedJson>>(std::move(*refused), {used, firstToken});
          }
          continue;
        }
        co_return scrub<ApiResult<OrderedJson>>(
            ApiError{errorMessage(details, ex.status), ex.status, details}, {used, firstToken});
      } catch (const std::exception& e) {
        co_return scrub<ApiResult<OrderedJson>>(
            ApiError{std::string("Upload error: ") + e.what(), 0, std::nullopt},
            {used, firstToken});
      } catch (...) {
        co_return ApiError{"Upload error: unknown failure", 0, std::nullopt};
      }
    }
  }

  // A file name inside the quoted Content-Disposition parameter: quote and line breaks would
  // end the parameter or the header, so they are percent-encoded as browsers do.
  static QByteArray multipartFileName(const QString& name) {
    QByteArray out;
    // Works byte by byte on UTF-8, where these three ASCII characters never occur inside a longer
    // sequence. For example, `a"b.png` becomes `a%22b.png`.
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
};

namespace {

Task<ApiResult<OrderedJson>> expectObject(Task<RawResult> raw) {
  const RawResult r = co_await raw;
  if (const auto* e = r.error()) co_return *e;
  const auto& ok = *r.ok();
  // No body and an empty JSON string both count as an empty object with status 200. A JSON null is
  // data of another type and ends in the error below.
  if (!ok.data || (ok.data->is_string() && ok.data->get_ref<const std::string&>().empty())) {
    co_return ApiOk<OrderedJson>{OrderedJson::object(), 200};
  }
  if (ok.data->is_object()) co_return ApiOk<OrderedJson>{*ok.data, ok.statusCode};
  co_return ApiError{"Unexpected response type: expected object", ok.statusCode, std::nullopt};
}

Task<ApiResult<OrderedJson>> expectList(Task<RawResult> raw) {
  const RawResult r = co_await raw;
  if (const auto* e = r.error()) co_return *e;
  const auto& ok = *r.ok();
  // Unlike expectObject, a missing body is an error here, not an empty list.
  if (ok.data && ok.data->is_array()) co_return ApiOk<OrderedJson>{*ok.data, ok.statusCode};
  co_return ApiError{"Unexpected response type: expected list", ok.statusCode, std::nullopt};
}

}  // namespace

ApiService::ApiService(std::shared_ptr<TokenStore> tokenStore, ApiServiceOptions options)
    : m_impl(std::make_shared<Impl>(std::move(tokenStore), std::move(options))) {
  if (!m_impl->m_baseUrl.empty()) TransportPolicy::require(m_impl->m_baseUrl);
}

ApiService::~ApiService() = default;

std::string ApiService::baseUrl() const { return m_impl->m_baseUrl; }

void ApiService::updateBaseUrl(const std::string& url) {
  // The check comes before the assignment, so if it throws, the old address and tokens stay. An
  // empty URL is stored unchecked; buildUri then checks it on each request.
  if (!url.empty()) TransportPolicy::require(url);
  m_impl->m_baseUrl = url;
  // Tokens belong to the server that issued them and must not be sent to the next one. They are
  // cleared even when the same URL is set again.
  m_impl->m_tokens->clear();
}

TokenStore& ApiService::tokenStore() const { return *m_impl->m_tokens; }

Task<ApiResult<OrderedJson>> ApiService::get(std::string path, QueryParams queryParams,
                                             RequestOptions options) {
  return expectObject(
      m_impl->requestRaw("GET", std::move(path), std::move(queryParams), std::nullopt, options));
}

Task<ApiResult<OrderedJson>> ApiService::post(std::string path, OrderedJson body,
                                              RequestOptions options) {
  return expectObject(m_impl->requestRaw("POST", std::move(path), {}, std::move(body), options));
}

Task<ApiResult<OrderedJson>> ApiService::put(std::string path, OrderedJson body,
                                             RequestOptions options) {
  return expectObject(m_impl->requestRaw("PUT", std::move(path), {}, std::move(body), options));
}

Task<ApiResult<OrderedJson>> ApiService::del(std::string path, RequestOptions options) {
  return expectObject(m_impl->requestRaw("DELETE", std::move(path), {}, std::nullopt, options));
}

Task<ApiResult<OrderedJson>> ApiService::getList(std::string path, QueryParams queryParams) {
  return expectList(
      m_impl->requestRaw("GET", std::move(path), std::move(queryParams), std::nullopt, {}));
}

Task<ApiResult<Bytes>> ApiService::getImageBytes(std::string path) {
  return m_impl->getImageBytes(std::move(path));
}

Task<ApiResult<OrderedJson>> ApiService::uploadFile(std::string filePath) {
  return m_impl->uploadFile(std::move(filePath));
}

}  // namespace varnel
