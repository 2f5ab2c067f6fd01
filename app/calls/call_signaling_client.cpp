#include "calls/call_signaling_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "calls/call_api_service.h"
#include "core/async/task_scope.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log_service.h"
#include "server/api_service.h"
#include "server/network_access.h"
#include "server/token_store.h"
#include "server/transport_policy.h"

namespace varnel {

namespace {

constexpr const char* kStreamPath = "/api/v1/calls/stream";
constexpr const char* kConnected = "[CallSignaling] Stream verbunden";
constexpr const char* kUnreadable = "[CallSignaling] Weckruf nicht lesbar: ";
constexpr const char* kOverflow =
    "[CallSignaling] Stream verworfen: Ereignis zu groß, neue Verbindung";
constexpr const char* kSilent = "[CallSignaling] Stream stumm, neue Verbindung";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The stream over Qt's HTTP client. The reply is owned here; destroying the connection detaches
// every signal first, so a cancelled stream reports nothing, even from inside its own callback.
class QtStreamConnection final : public CallStreamConnection {
 public:
  QtStreamConnection(QNetworkAccessManager& nam, const CallStreamRequest& request,
                     const std::optional<QList<QSslCertificate>>& trustAnchors,
                     CallStreamEvents events)
      : m_events(std::move(events)) {
    QNetworkRequest req{QUrl(qs(request.url))};
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    if (request.accessToken) {
      req.setRawHeader("Authorization",
                       QByteArray::fromStdString("Bearer " + *request.accessToken));
    }
    req.setRawHeader("Accept", "text/event-stream");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (trustAnchors) tls.setCaCertificates(*trustAnchors);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    req.setSslConfiguration(tls);

    m_reply = nam.get(req);
    // Body bytes are handed on as they come; never let Qt buffer a flood on our behalf.
    m_reply->setReadBufferSize(64 * 1024);
    QNetworkReply* reply = m_reply;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this] { reportStatus(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] {
      if (!reportStatus()) return;
      const std::shared_ptr<bool> alive = m_alive;
      while (m_reply && m_reply->bytesAvailable() > 0) {
        const QByteArray bytes = m_reply->read(64 * 1024);
        if (bytes.isEmpty()) break;
        m_events.onData(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
        if (!*alive) return;  // cancelled, and this object gone, from inside the callback
      }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this] {
      if (!reportStatus()) return;
      std::optional<std::string> error;
      if (m_reply->error() != QNetworkReply::NoError) {
        error = m_reply->errorString().toStdString();
      }
      auto onEnd = std::move(m_events.onEnd);
      detach();
      if (onEnd) onEnd(std::move(error));
    });
  }

  ~QtStreamConnection() override {
    *m_alive = false;
    detach();
  }

 private:
  // Hands the status on once; false when the stream was cancelled meanwhile.
  bool reportStatus() {
    if (!m_reply) return false;
    if (m_statusReported) return true;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      // No answer at all (refused, TLS failure): only the end tells.
      return m_reply->isFinished() || m_reply->error() != QNetworkReply::NoError;
    }
    m_statusReported = true;
    const std::shared_ptr<bool> alive = m_alive;
    if (m_events.onStatus) m_events.onStatus(status.toInt());
    // A refused status cancels the connection from inside the callback, which deletes this.
    return *alive && m_reply;
  }

  void detach() {
    if (!m_reply) return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    QObject::disconnect(reply, nullptr, reply, nullptr);
    // A refused status is an answer Qt ends by itself, and its end is already on its way from the
    // network thread: an abort now would make Qt report that end a second time. Only a stream
    // that is still open needs stopping.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 300) reply->abort();
    reply->deleteLater();
  }

  CallStreamEvents m_events;
  // Outlives this object inside a running callback, so the callback can tell it was cancelled.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  QPointer<QNetworkReply> m_reply;
  bool m_statusReported = false;
};

}  // namespace

// ---- Event framing ----------------------------------------------------------------------------

namespace call_stream {

EventFramer::EventFramer(size_t maxBuffered) : m_maxBuffered(maxBuffered) {}

void EventFramer::reset() {
  m_event.clear();
  m_line.clear();
  m_eventHasLine = false;
  m_utf8Pending = 0;
  m_utf8Lo = 0x80;
  m_utf8Hi = 0xBF;
}

EventFramer::Result EventFramer::feed(std::string_view chunk) {
  Result result;
  for (const char ch : chunk) {
    const auto b = static_cast<unsigned char>(ch);
    if (m_utf8Pending > 0) {
      if (b < m_utf8Lo || b > m_utf8Hi) {
        result.status = Status::malformedUtf8;
        return result;
      }
      --m_utf8Pending;
      m_utf8Lo = 0x80;
      m_utf8Hi = 0xBF;
    } else if (b >= 0x80) {
      // The strict UTF-8 table: no overlongs, no surrogates, nothing above U+10FFFF.
      if (b >= 0xC2 && b <= 0xDF) {
        m_utf8Pending = 1;
      } else if (b == 0xE0) {
        m_utf8Pending = 2, m_utf8Lo = 0xA0;
      } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        m_utf8Pending = 2;
      } else if (b == 0xED) {
        m_utf8Pending = 2, m_utf8Hi = 0x9F;
      } else if (b == 0xF0) {
        m_utf8Pending = 3, m_utf8Lo = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        m_utf8Pending = 3;
      } else if (b == 0xF4) {
        m_utf8Pending = 3, m_utf8Hi = 0x8F;
      } else {
        result.status = Status::malformedUtf8;
        return result;
      }
    }

    if (ch != '\n') {
      m_line.push_back(ch);
      if (buffered() > m_maxBuffered) {
        result.status = Status::overflow;
        return result;
      }
      continue;
    }
    if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    if (m_line.empty()) {
      // A blank line ends the event.
      result.events.push_back(std::move(m_event));
      m_event.clear();
      m_eventHasLine = false;
      continue;
    }
    if (m_eventHasLine) m_event.push_back('\n');
    m_event += m_line;
    m_eventHasLine = true;
    m_line.clear();
    if (buffered() > m_maxBuffered) {
      result.status = Status::overflow;
      return result;
    }
  }
  return result;
}

std::vector<std::string> callIdsOfEvent(std::string_view event,
                                        const std::function<void(const std::string&)>& warn) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start <= event.size()) {
    size_t end = event.find('\n', start);
    if (end == std::string_view::npos) end = event.size();
    const std::string_view line = event.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, 5) != "data:") continue;
    const std::string_view rest = trimmed(line.substr(5));
    if (rest.empty()) continue;
    OrderedJson value;
    try {
      value = parseJson(rest);
    } catch (const FormatError& e) {
      if (warn) warn(std::string(kUnreadable) + e.toString());
      continue;
    }
    if (!value.is_object()) continue;
    auto it = value.find("call_id");
    if (it != value.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

}  // namespace call_stream

// ---- The client ---------------------------------------------------------------------------------

class CallSignalingClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  std::shared_ptr<ApiService> api;
  DeviceIdSource deviceId;
  CallSignalingOptions options;
  std::unique_ptr<NetworkAccess> net;
  WakeHook onWake;

  int64_t backoffMs = kFirstBackoffMs;
  bool running = false;
  std::vector<std::string> tracked;
  std::unique_ptr<CallStreamConnection> stream;
  std::unique_ptr<async::TimerHandle> reconnectTimer;
  std::unique_ptr<async::TimerHandle> pollTimer;
  std::unique_ptr<async::TimerHandle> silenceTimer;
  call_stream::EventFramer framer;
  bool streaming = false;
  // The device id of the stream being opened or open.
  std::string streamDevice;
  // Bumped by every connect and by stop, so a connect that is still waiting for the device id
  // or the answer knows it has been superseded.
  uint64_t attempt = 0;
  // The device-id waits and the ringing lookups under way. They hold this object, so a stop
  // tears them down: one whose answer never comes would otherwise keep it, and the REST client,
  // for as long as the process runs.
  async::TaskScope tasks;

  explicit Impl(size_t maxBuffered) : framer(maxBuffered) {}

  void start() {
    if (running) return;
    running = true;
    backoffMs = kFirstBackoffMs;
    connect();
    std::weak_ptr<Impl> weak = weak_from_this();
    pollTimer = options.timers->periodic(kPollIntervalMs, [weak] {
      if (auto self = weak.lock()) self->poll();
    });
  }

  void stop() {
    running = false;
    ++attempt;
    reconnectTimer.reset();
    pollTimer.reset();
    dropStream();
    tasks.cancelAll();
  }

  void restart() {
    if (!running) {
      start();
      return;
    }
    reconnectTimer.reset();
    dropStream();
    backoffMs = kFirstBackoffMs;
    connect();
  }

  void poll() {
    if (!running) return;
    // The hook may track or untrack calls while we walk the set.
    const std::vector<std::string> ids = tracked;
    for (const auto& id : ids) {
      if (!running) return;
      wake(id);
    }
  }

  void wake(const std::string& callId) {
    if (!onWake) return;
    // The hook's failures are its own; a copy survives the hook replacing itself.
    WakeHook hook = onWake;
    try {
      hook(callId);
    } catch (...) {
    }
  }

  void dropStream() {
    silenceTimer.reset();
    stream.reset();
    streaming = false;
    framer.reset();
  }

  bool current(uint64_t id) const { return running && id == attempt; }

  void connect() {
    if (!running) return;
    const uint64_t id = ++attempt;
    tasks.add(connectWith(shared_from_this(), id));
  }

  static Task<void> connectWith(std::shared_ptr<Impl> self, uint64_t id) {
    std::string device;
    bool haveDevice = false;
    try {
      device = co_await self->deviceId();
      haveDevice = true;
    } catch (...) {
    }
    if (!self->current(id)) co_return;
    if (!haveDevice || device.empty()) {
      self->scheduleReconnect();
      co_return;
    }
    self->open(device, id);
  }

  void open(const std::string& device, uint64_t id) {
    // The REST client's base URL has passed its transport policy; one changed to an empty or
    // refused URL since is a failed connect like any other.
    const std::string base = api->baseUrl();
    QUrl url(qs(base + kStreamPath), QUrl::StrictMode);
    if (!TransportPolicy::allows(base) || !url.isValid() || url.host().isEmpty()) {
      scheduleReconnect();
      return;
    }
    url.setQuery(qs("device_id=" + uriComponentEncode(device)), QUrl::StrictMode);
    streamDevice = device;

    CallStreamRequest request;
    request.url = url.toString(QUrl::FullyEncoded).toStdString();
    if (auto token = api->tokenStore().accessToken(); token && !token->empty()) {
      request.accessToken = *token;
    }

    std::weak_ptr<Impl> weak = weak_from_this();
    CallStreamEvents events;
    events.onStatus = [weak, id](int status) {
      if (auto self = weak.lock(); self && self->current(id)) self->answered(status);
    };
    events.onData = [weak, id](std::string_view bytes) {
      if (auto self = weak.lock(); self && self->current(id)) self->received(bytes, id);
    };
    events.onEnd = [weak, id](std::optional<std::string>) {
      if (auto self = weak.lock(); self && self->current(id)) self->failStream();
    };
    dropStream();
    std::unique_ptr<CallStreamConnection> connection;
    try {
      connection = options.opener(request, std::move(events));
    } catch (...) {
    }
    if (!current(id)) return;
    if (!connection) {
      scheduleReconnect();
      return;
    }
    stream = std::move(connection);
    // A server that accepts the connection and never answers is as dead as a silent stream.
    armSilence();
  }

  void answered(int status) {
    if (status != 200) {
      // Internally "call stream: unerwarteter Status <status>": just another failed connect.
      failStream();
      return;
    }
    backoffMs = kFirstBackoffMs;
    LogService::instance().i(kConnected);
    framer.reset();
    streaming = true;
    armSilence();
    // The events of calls that began while no stream was open (locked, offline, not started)
    // are gone; the calls still ringing are asked for once the stream is open, so that none
    // falls between the two.
    tasks.add(wakeRinging(shared_from_this(), attempt, streamDevice));
  }

  static Task<void> wakeRinging(std::shared_ptr<Impl> self, uint64_t id, std::string device) {
    const auto calls = std::make_shared<CallApiService>(self->api);
    std::optional<ApiResult<std::vector<Call>>> listed;
    try {
      listed.emplace(co_await calls->listRingingCalls());
    } catch (...) {
    }
    // A server without the listing leaves this to the stream and the poll, as before.
    if (!listed || !listed->isOk() || !self->current(id)) co_return;
    for (const Call& call : listed->ok()->data) {
      // A call this device placed is its call in progress, which the poll covers.
      if (call.status != "ringing" || call.id.empty() || call.callerDeviceId == device) continue;
      self->wake(call.id);
      if (!self->current(id)) co_return;  // the hook stopped signalling
    }
  }

  void armSilence() {
    if (options.silenceTimeoutMs <= 0) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    const uint64_t id = attempt;
    silenceTimer = options.timers->oneShot(options.silenceTimeoutMs, [weak, id] {
      auto self = weak.lock();
      if (!self || !self->current(id)) return;
      LogService::instance().w(kSilent);
      self->failStream();
    });
  }

  void received(std::string_view bytes, uint64_t id) {
    if (!streaming) return;
    armSilence();
    auto result = framer.feed(bytes);
    for (const auto& event : result.events) {
      const auto ids = call_stream::callIdsOfEvent(
          event, [](const std::string& line) { LogService::instance().w(line); });
      for (const auto& callId : ids) {
        wake(callId);
        if (!current(id)) return;  // the hook stopped signalling
      }
    }
    if (result.status == call_stream::EventFramer::Status::overflow) {
      LogService::instance().w(kOverflow);
      failStream();
    } else if (result.status == call_stream::EventFramer::Status::malformedUtf8) {
      failStream();
    }
  }

  void failStream() {
    dropStream();
    scheduleReconnect();
  }

  void scheduleReconnect() {
    if (!running) return;
    reconnectTimer.reset();
    std::weak_ptr<Impl> weak = weak_from_this();
    reconnectTimer = options.timers->oneShot(backoffMs, [weak] {
      auto self = weak.lock();
      if (self && self->running) self->connect();
    });
    backoffMs = std::clamp<int64_t>(backoffMs * 2, kFirstBackoffMs, kMaxBackoffMs);
  }
};

CallSignalingClient::CallSignalingClient(std::shared_ptr<ApiService> api, DeviceIdSource deviceId,
                                         CallSignalingOptions options)
    : m_impl(std::make_shared<Impl>(options.maxBufferedBytes)) {
  m_impl->api = std::move(api);
  m_impl->deviceId = std::move(deviceId);
  m_impl->options = std::move(options);
  if (!m_impl->options.timers) m_impl->options.timers = async::Timers::qt();
  if (!m_impl->options.opener) {
    // One HTTP client for every stream connection, apart from the REST client's.
    m_impl->net = std::make_unique<NetworkAccess>();
    NetworkAccess* net = m_impl->net.get();
    auto anchors = m_impl->options.trustAnchors;
    m_impl->options.opener = [net, anchors](const CallStreamRequest& request,
                                            CallStreamEvents events) {
      return std::make_unique<QtStreamConnection>(net->get(), request, anchors,
                                                  std::move(events));
    };
  }
}

CallSignalingClient::~CallSignalingClient() { m_impl->stop(); }

void CallSignalingClient::start() { m_impl->start(); }

void CallSignalingClient::stop() { m_impl->stop(); }

void CallSignalingClient::restart() { m_impl->restart(); }

void CallSignalingClient::trackCall(const std::string& callId) {
  auto& t = m_impl->tracked;
  if (std::find(t.begin(), t.end(), callId) == t.end()) t.push_back(callId);
}

void CallSignalingClient::untrackCall(const std::string& callId) {
  auto& t = m_impl->tracked;
  t.erase(std::remove(t.begin(), t.end(), callId), t.end());
}

void CallSignalingClient::setOnWake(WakeHook hook) { m_impl->onWake = std::move(hook); }

bool CallSignalingClient::isRunning() const { return m_impl->running; }

std::vector<std::string> CallSignalingClient::trackedCallIds() const { return m_impl->tracked; }

int64_t CallSignalingClient::backoffMs() const { return m_impl->backoffMs; }

bool CallSignalingClient::isStreaming() const { return m_impl->streaming; }

}  // namespace varnel
