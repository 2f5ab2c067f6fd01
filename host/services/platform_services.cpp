/*
 * Hands each platform service its own registrar, obtained from the registry by the service's key.
 * The keys live in the header and the register functions here, and only their position ties them
 * together, so both lists must change in step.
 */
#include "host/services/platform_services.h"

#include "host/services/code_scanner.h"
#include "host/services/emoji_support.h"
#include "host/services/file_selector.h"
#include "host/services/keychain_store.h"
#include "host/services/local_notifications.h"
#include "host/services/package_info.h"
#include "host/services/preferences.h"
#include "host/services/sqlite.h"
#include "host/services/url_launcher.h"
#include "host/services/webrtc.h"

namespace varnel::host {

void registerPlatformServices(engine::PluginRegistry& registry) {
  using Register = void (*)(engine::PluginRegistrar&);
  // Lambdas give every entry one signature, although registerPreferences and registerUrlLauncher
  // take a defaulted second parameter and registerWebRtc is overloaded. A missing entry would
  // compile as a null pointer and be called below.
  const std::array<Register, kServiceKeys.size()> services = {
      [](engine::PluginRegistrar& r) { registerEmojiSupport(r); },
      [](engine::PluginRegistrar& r) { registerFileSelector(r); },
      [](engine::PluginRegistrar& r) { registerLocalNotifications(r); },
      [](engine::PluginRegistrar& r) { registerKeychainStore(r); },
      [](engine::PluginRegistrar& r) { registerWebRtc(r); },
      [](engine::PluginRegistrar& r) { registerCodeScanner(r); },
      [](engine::PluginRegistrar& r) { registerPackageInfo(r); },
      [](engine::PluginRegistrar& r) { registerPreferences(r); },
      [](engine::PluginRegistrar& r) { registerSqlite(r); },
      [](engine::PluginRegistrar& r) { registerUrlLauncher(r); },
  };
  for (size_t i = 0; i < services.size(); ++i) services[i](registry.registrarFor(kServiceKeys[i]));
}

}  // namespace varnel::host
