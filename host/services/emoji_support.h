#pragma once
// Registered for App's sake but never called by it: every method is answered "unimplemented".
#include "engine/plugin_registry.h"

namespace varnel::host {

void registerEmojiSupport(engine::PluginRegistrar& registrar);

}  // namespace varnel::host
