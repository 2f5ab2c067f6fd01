#pragma once
// Registered now with its method and event channels; its methods answer "unimplemented" until
// the service itself is built.
#include "engine/plugin_registry.h"

namespace varnel::host {

void registerWebRtc(engine::PluginRegistrar& registrar);

}  // namespace varnel::host
