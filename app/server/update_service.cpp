/*
 * Finds out whether the server lists a newer build for this platform and architecture, and guards
 * the entry to an in-app installation. checkManually takes package info and base URL, loads the
 * list through getNoRedirect, picks an entry, compares versions and checks the download's origin;
 * exceptions on that path become a logged failed result. downloadAndInstall throws to its caller
 * instead. The coroutines copy the shared Impl, so options and network client last as long as a
 * suspended call.
 */
#include "server/update_service.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/async/async.h"
#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/release_manifest.h"
#include "server/network_access.h"
#include "server/transport_policy.h"

namespace varnel {

namespace {

constexpr const char* kDownloadListPath = "/api/v1/client/download";
constexpr const char* kManualFailed = "[Update] Manuelle Suche fehlgeschlagen: ";
constexpr const char* kAutomaticOff =
    "[Update] Automatisches Update deaktiviert: Build ohne Release-Schlüssel/Apple-Team "
    "(manuelle Suche in den Einstellungen funktioniert weiterhin)";
constexpr const char* kInvalidResponse = "Invalid update response";
constexpr const char* kTooLarge = "Update too large";
constexpr const char* kTimedOut = "Update response timed out";
constexpr const char* kForeignOrigin = "Foreign update origin";
constexpr const char* kPinsRequired = "A pinned Apple team and release signing key are required";

class UpdateError : public std::runtime_error {
 public:
  explicit UpdateError(const std::string& message) : std::runtime_error(message) {}
};

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A reply may still be inside one of its own signals when the coroutine ends, so it is deleted
// from the event loop and not on the spot.
struct DeleteLater {
  void operator()(QObject* o) const {
    if (o) o->deleteLater();
  }
};

// A version text: its core's components as digit runs without leading zeros (so arbitrarily
// long numbers still compare by value) and its build number.
struct ParsedVersion {
  std::vector<std::string> components;
  int64_t build = 0;
};

// Drops every other character: "v07" gives "7", while "0" and "beta" both give the empty run that
// stands for zero.
std::string digitsOnly(std::string_view part) {
  std::string digits;
  for (char c : part) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const size_t nonZero = digits.find_first_not_of('0');
  return nonZero == std::string::npos ? std::string() : digits.substr(nonZero);
}

// The whole text has to be a number that fits int64; "12a", an empty text or an overflow counts as
// build 0.
int64_t buildNumber(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  return value;
}

// "1.2.0+45+x" gives the components "1", "2" and "" with build 45; what follows a second plus is
// ignored.
ParsedVersion parseVersion(std::string_view text) {
  ParsedVersion v;
  const size_t plus = text.find('+');
  const std::string_view core = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    std::string_view rest = text.substr(plus + 1);
    v.build = buildNumber(rest.substr(0, rest.find('+')));
  }
  size_t start = 0;
  while (true) {
    const size_t dot = core.find('.', start);
    v.components.push_back(digitsOnly(core.substr(start, dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

// -1, 0, 1 for two digit runs without leading zeros ("" is zero).
int compareNumbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer run is the larger number, so "10" beats "9"; at equal length
  // text order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

// User info makes the origin absent, because text before an "@" can pass for the host to a reader.
std::optional<Origin> originOf(const std::string& text) {
  const QUrl url(qs(text), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return std::nullopt;
  Origin o;
  o.scheme = url.scheme().toLower().toStdString();
  o.host = url.host().toLower().toStdString();
  // Fills in the scheme's default port, so an https URL with an explicit 443 equals one without a
  // port.
  o.port = url.port(o.scheme == "https" ? 443 : (o.scheme == "http" ? 80 : -1));
  return o;
}

std::string installedVersionOf(const varnel::PackageInfo& info) {
  return info.buildNumber.empty() ? info.version : info.version + "+" + info.buildNumber;
}

// Ten characters, upper-case ASCII letters or digits; an empty id fails, which is how a missing
// pin is noticed.
bool isPinnedTeamId(const std::string& id) {
  return id.size() == 10 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

// Named as the download list names them (the Go toolchain's names).
const char* UpdateService::platform() {
#if defined(Q_OS_MACOS)
  return "darwin";
#elif defined(Q_OS_WIN)
  return "windows";
#elif defined(Q_OS_FREEBSD)
  return "freebsd";
#else
  return "linux";
#endif
}

const char* UpdateService::architecture() {
#if defined(Q_PROCESSOR_X86_64)
  return "amd64";
#elif defined(Q_PROCESSOR_ARM_64)
  return "arm64";
#elif defined(Q_PROCESSOR_X86_32)
  return "386";
#elif defined(Q_PROCESSOR_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string toString(UpdateCheckStatus status) {
  switch (status) {
    case UpdateCheckStatus::upToDate:
      return "UpdateCheckStatus.upToDate";
    case UpdateCheckStatus::available:
      return "UpdateCheckStatus.available";
    case UpdateCheckStatus::unavailable:
      return "UpdateCheckStatus.unavailable";
    case UpdateCheckStatus::failed:
      return "UpdateCheckStatus.failed";
  }
  return "UpdateCheckStatus.failed";
}

std::string toString(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::downloading:
      return "UpdatePhase.downloading";
    case UpdatePhase::extracting:
      return "UpdatePhase.extracting";
    case UpdatePhase::installing:
      return "UpdatePhase.installing";
  }
  return "UpdatePhase.downloading";
}

struct UpdateService::Impl {
  BaseUrlSource baseUrl;
  PackageInfoSource packageInfo;
  UpdateServiceOptions options;
  // Its own client: no cookies, no cached credentials and no tokens of the REST client.
  NetworkAccess net;
  // The automatic check runs again and again; that it is off is said once, not into every
  // page of the log ring.
  bool automaticOffLogged = false;
};

UpdateService::UpdateService(BaseUrlSource baseUrl, PackageInfoSource packageInfo,
                             UpdateServiceOptions options)
    : m_impl(std::make_shared<Impl>()) {
  m_impl->baseUrl = std::move(baseUrl);
  m_impl->packageInfo = std::move(packageInfo);
  m_impl->options = std::move(options);
}

UpdateService::~UpdateService() = default;

// The first differing component decides: "1.10.0" is newer than "1.9.5". If the shared components
// are equal, the longer version wins, so "1.2.0+1" is newer than "1.2+9"; build numbers count only
// when both have the same number of components.
bool UpdateService::isNewer(const std::string& offered, const std::string& installed) {
  const ParsedVersion a = parseVersion(offered);
  const ParsedVersion b = parseVersion(installed);
  const size_t n = std::min(a.components.size(), b.components.size());
  for (size_t i = 0; i < n; ++i) {
    const int c = compareNumbers(a.components[i], b.components[i]);
    if (c != 0) return c > 0;
  }
  if (a.components.size() == b.components.size()) return a.build > b.build;
  return a.components.size() > b.components.size();
}

Task<std::string> UpdateService::getNoRedirect(std::string uri, int64_t maxBytes) {
  auto impl = m_impl;  // the reply's manager lives as long as this call
  // A negative limit becomes 0, which lets only an empty body through.
  const qint64 limit = std::max<int64_t>(maxBytes, 0);
  const QUrl url(qs(uri), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) throw UpdateError(kInvalidResponse);

  QNetworkRequest req(url);
  // Redirects are not followed: a 3xx answer arrives with its own status and is refused below, so
  // the server cannot send the request on to another host.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // Replaces the default certificate authorities rather than adding to them.
  if (impl->options.trustAnchors) tls.setCaCertificates(*impl->options.trustAnchors);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  req.setSslConfiguration(tls);

  QNetworkReply* raw = impl->net.get().get(req);
  std::unique_ptr<QNetworkReply, DeleteLater> reply(raw);

  // Shared between the signal handlers and this coroutine. The flags record why the reply was
  // aborted, which the reply's own error would not tell.
  struct Watch {
    bool timedOut = false;
    bool invalid = false;
    bool tooLarge = false;
    QByteArray data;
  };
  auto watch = std::make_shared<Watch>();
  auto stop = [raw, watch](bool Watch::*flag) {
    // The first reason stands. The flag is set before abort(), because abort() emits finished and
    // the flags are read after that.
    if (watch->timedOut || watch->invalid || watch->tooLarge) return;
    (*watch).*flag = true;
    raw->abort();
  };
  // Three limits work together: this one covers the wait for the headers, chunkTimer the gap
  // between pieces of the body, and deadline the whole request, so a slow trickle that keeps
  // restarting chunkTimer still ends. The timers are children of the reply and go with it.
  auto* headTimer = new QTimer(raw);
  headTimer->setSingleShot(true);
  headTimer->setInterval(impl->options.headTimeoutMs);
  QObject::connect(headTimer, &QTimer::timeout, raw, [stop] { stop(&Watch::timedOut); });
  auto* chunkTimer = new QTimer(raw);
  chunkTimer->setSingleShot(true);
  chunkTimer->setInterval(impl->options.chunkTimeoutMs);
  QObject::connect(chunkTimer, &QTimer::timeout, raw, [stop] { stop(&Watch::timedOut); });
  auto* deadline = new QTimer(raw);
  deadline->setSingleShot(true);
  deadline->setInterval(impl->options.requestDeadlineMs);
  QObject::connect(deadline, &QTimer::timeout, raw, [stop] { stop(&Watch::timedOut); });

  QObject::connect(raw, &QNetworkReply::metaDataChanged, raw,
                   [raw, headTimer, chunkTimer, stop, limit] {
                     headTimer->stop();
                     const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
                     // A declared length over the limit is refused before the body is read. An
                     // answer without a length passes here and is counted as it arrives.
                     if (!status.isValid() || status.toInt() != 200 ||
                         (length.isValid() && length.toLongLong() > limit)) {
                       stop(&Watch::invalid);
                       return;
                     }
                     chunkTimer->start();
                   });
  QObject::connect(raw, &QIODevice::readyRead, raw, [raw, watch, chunkTimer, stop, limit] {
    if (watch->timedOut || watch->invalid || watch->tooLarge) return;
    chunkTimer->start();
    // Never more than one byte past the limit is kept.
    const QByteArray chunk = raw->read(limit - watch->data.size() + 1);
    // With a limit of 10 and 4 bytes held, at most 7 more are read; an eleventh byte proves the
    // body too large without buffering the rest.
    watch->data += chunk;
    if (watch->data.size() > limit) stop(&Watch::tooLarge);
  });
  headTimer->start();
  deadline->start();
  // A reply that has already finished will not emit the signal again, so waiting for it would
  // never end.
  if (!raw->isFinished()) co_await async::nextSignal(raw, &QNetworkReply::finished);
  headTimer->stop();
  chunkTimer->stop();
  deadline->stop();

  // The recorded reasons come first, since an abort also leaves a general error on the reply that
  // would hide them.
  if (watch->timedOut) throw UpdateError(kTimedOut);
  if (watch->invalid) throw UpdateError(kInvalidResponse);
  if (watch->tooLarge) throw UpdateError(kTooLarge);
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means that no HTTP answer arrived, as after a failed connection or TLS handshake.
  if (!status.isValid()) {
    throw UpdateError(raw->error() != QNetworkReply::NoError ? raw->errorString().toStdString()
                                                            : std::string(kInvalidResponse));
  }
  if (status.toInt() != 200) throw UpdateError(kInvalidResponse);
  // A 200 does not prove a complete body: a connection lost midway shows up only here.
  if (raw->error() != QNetworkReply::NoError) throw UpdateError(raw->errorString().toStdString());
  // Collects bytes that were still buffered when the reply finished, under the same limit.
  watch->data += raw->read(limit - watch->data.size() + 1);
  if (watch->data.size() > limit) throw UpdateError(kTooLarge);
  co_return watch->data.toStdString();
}

Task<std::optional<UpdateInfo>> UpdateService::checkForUpdate() {
  if (!m_impl->automaticOffLogged) {
    m_impl->automaticOffLogged = true;
    LogService::instance().i(kAutomaticOff);
  }
  co_return std::nullopt;
}

Task<UpdateCheckResult> UpdateService::checkManually() {
  auto impl = m_impl;
  try {
    const varnel::PackageInfo package = co_await impl->packageInfo();
    const std::string installed = installedVersionOf(package);

    // Read once, so the request and the origin check use the same base even if the setting changes
    // during the download.
    const std::string base = impl->baseUrl();
    if (!TransportPolicy::allows(base)) {
      LogService::instance().w(std::string(kManualFailed) + TransportPolicy::kRequiredText);
      UpdateCheckResult refused;
      refused.status = UpdateCheckStatus::failed;
      refused.installedVersion = installed;
      co_return refused;
    }

    const std::string bytes = co_await getNoRedirect(base + kDownloadListPath);
    if (!isValidUtf8(bytes)) throw UpdateError("Update list is not valid UTF-8");
    const OrderedJson list = parseJson(bytes);
    if (!list.is_array()) throw UpdateError("Update list must be an array of objects");
    const OrderedJson* entry = nullptr;
    for (const OrderedJson& item : list) {
      if (!item.is_object()) throw UpdateError("Update list must be an array of objects");
      const auto platform = item.find("platform");
      const auto arch = item.find("arch");
      // The first match wins, but the loop goes on so that a non-object later in the list still
      // rejects the whole list.
      if (!entry && platform != item.end() && *platform == UpdateService::platform() && arch != item.end() &&
          *arch == UpdateService::architecture()) {
        entry = &item;
      }
    }
    if (!entry) {
      UpdateCheckResult none;
      none.status = UpdateCheckStatus::unavailable;
      none.installedVersion = installed;
      co_return none;
    }

    std::string offered;
    // A missing version leaves the text empty, which compares as zero: against an installed
    // "1.4.0" the result is upToDate.
    if (const auto v = entry->find("version"); v != entry->end()) {
      if (!v->is_string()) throw UpdateError("Update version must be a text");
      offered = v->get<std::string>();
    }

    UpdateCheckResult result;
    result.installedVersion = installed;
    result.version = offered;
    if (isNewer(offered, installed)) {
      const auto u = entry->find("url");
      if (u == entry->end() || !u->is_string()) throw UpdateError("Update URL must be a text");
      const std::string downloadUrl = base + u->get<std::string>();
      const auto offeredOrigin = originOf(downloadUrl);
      // The URL is plain concatenation, so an entry's text can alter the host: "@other/x" adds
      // user info, ".other/x" extends the name and ":8443/x" changes the port. Each of these fails
      // this comparison.
      if (!offeredOrigin || offeredOrigin != originOf(base)) throw UpdateError(kForeignOrigin);
      // Gives no info, so an available result carries the download URL for a manual download.
      result.info = co_await checkForUpdate();
      result.status = UpdateCheckStatus::available;
      result.downloadUrl = downloadUrl;
    } else {
      result.status = UpdateCheckStatus::upToDate;
    }
    co_return result;
  } catch (const std::exception& e) {
    // The failed result returned below has no installed version, as the exception may have come
    // before it was known.
    LogService::instance().w(std::string(kManualFailed) + e.what());
  } catch (...) {
    LogService::instance().w(std::string(kManualFailed) + "unknown error");
  }
  UpdateCheckResult failed;
  failed.status = UpdateCheckStatus::failed;
  co_return failed;
}

Task<void> UpdateService::downloadAndInstall(UpdateInfo info,
                                             std::function<void(UpdatePhase)> onPhase) {
  auto impl = m_impl;
  (void)onPhase;
  // Both pins are required before the base URL or package info is even asked for.
  if (!isPinnedTeamId(impl->options.pinnedTeamId) || impl->options.pinnedReleaseKey.empty()) {
    throw UpdateError(kPinsRequired);
  }
  TransportPolicy::require(impl->baseUrl());
  const varnel::PackageInfo package = co_await impl->packageInfo();
  // The manifest is verified with the release key compiled into the build; this build has none,
  // so every manifest is refused here and nothing is downloaded, unpacked or replaced.
  const std::string manifest =
      info.manifest.is_string() ? info.manifest.get<std::string>() : info.manifest.dump();
  std::future<OrderedJson> verified =
      ReleaseManifest::verify(manifest, UpdateService::architecture(), package.packageName);
  (void)verified.get();
  // Unpacking, the publisher checks and the bundle swap need the platform's own signing tools;
  // a build that gets this far without them refuses rather than replacing anything.
  throw UpdateError("In-app installation is not available in this build");
}

}  // namespace varnel
