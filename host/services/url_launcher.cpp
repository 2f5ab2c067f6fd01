/*
 * Checks a link strictly before passing it to a replaceable opener, which by default asks the
 * desktop. Each refusal or failed launch is an exception, so the only normal reply is true.
 */
#include "host/services/url_launcher.h"

#include <QDesktopServices>

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

UrlLauncher::UrlLauncher(Opener opener) : m_opener(std::move(opener)) {
  // An empty std::function would throw when called, so the default is filled in here and handle()
  // can call m_opener unchecked.
  if (!m_opener) m_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

Task<Json> UrlLauncher::handle(const std::string& method, const Json& args) const {
  if (method != "launch") throwUnimplemented(engine::channels::kUrlLauncher, method);
  const std::string text = requireString(args, "url");
  // Strict mode marks a malformed link invalid instead of repairing it.
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    throw PlatformException("invalidUrl", "Only http and https links are opened: " + text);
  }
  if (!m_opener(url)) {
    throw PlatformException("launchFailed", "No application opened the link: " + text);
  }
  co_return true;
}

void registerUrlLauncher(engine::PluginRegistrar& registrar, UrlLauncher launcher) {
  registrar.addMethodChannel(engine::channels::kUrlLauncher,
                             [launcher](const std::string& method, const Json& args) {
                               return launcher.handle(method, args);
                             });
}

}  // namespace varnel::host
