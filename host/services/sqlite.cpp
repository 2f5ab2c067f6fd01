#include "host/services/sqlite.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

void registerSqlite(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kSqlite,
                             [](const std::string& method, const Json&) -> Task<Json> {
                               throwUnimplemented(engine::channels::kSqlite, method);
                               co_return nullptr;
                             });
}

}  // namespace varnel::host
