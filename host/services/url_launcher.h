#pragma once
// Opens web links with the system's default handler ("launch" with {"url"}). Only http and
// https links are opened; anything else is refused.
#include <QUrl>
#include <functional>

#include "engine/plugin_registry.h"
#include "host/services/service_support.h"

namespace varnel::host {

class UrlLauncher {
 public:
  using Opener = std::function<bool(const QUrl&)>;
  // The default opener is QDesktopServices::openUrl.
  explicit UrlLauncher(Opener opener = {});

  Task<Json> handle(const std::string& method, const Json& args) const;

 private:
  Opener m_opener;
};

void registerUrlLauncher(engine::PluginRegistrar& registrar, UrlLauncher launcher = UrlLauncher());

}  // namespace varnel::host
