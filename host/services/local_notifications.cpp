/*
 * Binds the local notifications channel to a handler that refuses every method, so a caller gets
 * an "unimplemented" error.
 */
#include "host/services/local_notifications.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

void registerLocalNotifications(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kLocalNotifications,
                             unimplementedMethods(engine::channels::kLocalNotifications));
}

}  // namespace varnel::host
