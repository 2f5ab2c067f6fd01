#pragma once
// Registers the host's ten platform services with the engine, each under its own key, in a
// fixed order. Called once while the main window is set up, before App starts.
#include <array>

#include "engine/plugin_registry.h"

namespace varnel::host {

// The services' keys in the order they register.
inline constexpr std::array<const char*, 10> kServiceKeys = {
    "emoji_support", "file_selector", "local_notifications", "keychain_store", "webrtc",
    "code_scanner",  "package_info",  "preferences",         "sqlite",         "url_launcher"};

void registerPlatformServices(engine::PluginRegistry& registry);

}  // namespace varnel::host
