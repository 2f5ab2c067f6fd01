/*
 * Answers "getAll" on the package information channel from constants compiled into the program, so
 * a reply needs no file access and stays the same for the whole run.
 */
#include "host/services/package_info.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"
#include "host/version.h"

namespace varnel::host {

void registerPackageInfo(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kPackageInfo,
                             [](const std::string& method, const Json&) -> Task<Json> {
                               // The refusal comes first, so a misspelt method gets
                               // "unimplemented" instead of the package data.
                               if (method != "getAll")
                                 throwUnimplemented(engine::channels::kPackageInfo, method);
                               co_return Json{{"appName", kAppName},
                                              {"packageName", kPackageName},
                                              {"version", VARNEL_VERSION},
                                              {"buildNumber", VARNEL_BUILD_NUMBER}};
                             });
}

}  // namespace varnel::host
