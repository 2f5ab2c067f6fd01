#pragma once
// Registered for App's sake but never called by it: every method is answered "unimplemented".
#include "engine/plugin_registry.h"

namespace varnel::host {

void registerSqlite(engine::PluginRegistrar& registrar);

}  // namespace varnel::host
