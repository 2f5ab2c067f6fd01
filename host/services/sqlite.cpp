/*
 * Binds the SQLite channel to the shared refusing handler, so a call gets an error instead of an
 * unknown channel.
 */
#include "host/services/sqlite.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

void registerSqlite(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kSqlite,
                             unimplementedMethods(engine::channels::kSqlite));
}

}  // namespace varnel::host
