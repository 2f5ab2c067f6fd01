#include "host/services/local_notifications.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

void registerLocalNotifications(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kLocalNotifications,
                             [](const std::string& method, const Json&) -> Task<Json> {
                               throwUnimplemented(engine::channels::kLocalNotifications, method);
                               co_return nullptr;
                             });
}

}  // namespace varnel::host
