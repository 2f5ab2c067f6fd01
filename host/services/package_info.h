#pragma once
// The application's package information, from the build: "getAll" answers appName,
// packageName, version and buildNumber.
#include "engine/plugin_registry.h"

namespace varnel::host {

inline constexpr const char* kAppName = "Varnel";
inline constexpr const char* kPackageName = "de.varnel.messenger";

void registerPackageInfo(engine::PluginRegistrar& registrar);

}  // namespace varnel::host
