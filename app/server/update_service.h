#pragma once
// Tells the user whether the server offers a newer client release. The manual check reads the
// server's list of client downloads, picks this platform's entry and compares versions. The
// automatic check and the in-app installation need a pinned code-signing team and release key;
// this build pins neither, so the automatic check only says that it is off and the installation
// always refuses. The service has an HTTP client of its own and never sends the session's tokens.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QList>
#include <QSslCertificate>

#include "core/async/task.h"
#include "core/json.h"
#include "models/package_info.h"

namespace varnel {

enum class UpdateCheckStatus { upToDate, available, unavailable, failed };
std::string toString(UpdateCheckStatus status);  // "UpdateCheckStatus." + name

enum class UpdatePhase { downloading, extracting, installing };
std::string toString(UpdatePhase phase);  // "UpdatePhase." + name

// What the in-app installation needs; nothing in this build produces one.
struct UpdateInfo {
  std::string version;
  std::string downloadUrl;
  int64_t size = 0;
  std::string fileName;
  OrderedJson manifest;
};

struct UpdateCheckResult {
  UpdateCheckStatus status = UpdateCheckStatus::failed;
  std::string installedVersion;
  std::optional<std::string> version;
  std::optional<std::string> downloadUrl;
  std::optional<UpdateInfo> info;
};

struct UpdateServiceOptions {
  // When set, exactly these certificates are trusted as roots (peer verification stays on).
  std::optional<QList<QSslCertificate>> trustAnchors;
  int headTimeoutMs = 30000;
  int chunkTimeoutMs = 30000;
  // The whole answer, however steadily it trickles: the texts read here are a few KiB, and a
  // server sending a byte within each chunk time-out must not keep the check running for days.
  int requestDeadlineMs = 60000;
  // Build settings; both empty in this build, which switches the automatic check and the
  // installation off.
  std::string pinnedTeamId;
  std::string pinnedReleaseKey;
};

class UpdateService {
 public:
  static constexpr int64_t kDefaultMaxBytes = 32'768;
  // This build's platform and processor, as the server's download list names them.
  static const char* platform();
  static const char* architecture();

  using BaseUrlSource = std::function<std::string()>;
  using PackageInfoSource = std::function<Task<varnel::PackageInfo>()>;

  UpdateService(BaseUrlSource baseUrl, PackageInfoSource packageInfo,
                UpdateServiceOptions options = {});
  virtual ~UpdateService();

  // The automatic check.
  virtual Task<std::optional<UpdateInfo>> checkForUpdate();
  // Never fails: every failure is a `failed` result and a warning.
  virtual Task<UpdateCheckResult> checkManually();
  // Ends the process on success.
  virtual Task<void> downloadAndInstall(UpdateInfo info,
                                        std::function<void(UpdatePhase)> onPhase);

  // Whether `offered` is newer than `installed` (dot-separated numbers, optional "+build").
  static bool isNewer(const std::string& offered, const std::string& installed);
  // GET without redirects or tokens, at most maxBytes; "Invalid update response" or
  // "Update too large" otherwise.
  Task<std::string> getNoRedirect(std::string uri, int64_t maxBytes = kDefaultMaxBytes);

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace varnel
