#include "host/services/webrtc.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

void registerWebRtc(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kWebRtc,
                             unimplementedMethods(engine::channels::kWebRtc));
  registrar.addEventChannel(engine::channels::kWebRtcEvents);
}

}  // namespace varnel::host
