/*
 * Fetches the application's package details from the host with one channel call and turns the
 * reply into a PackageInfo.
 */
#include "models/package_info.h"

#include "core/errors.h"
#include "engine/channels.h"

namespace varnel {

namespace {
// Nothing is converted: a build number sent as the number 12 gives an empty text, not "12".
std::string textOf(const OrderedJson& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

PackageInfo PackageInfo::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw TypeError("package info is not a JSON object");
  return {textOf(json, "appName"), textOf(json, "packageName"), textOf(json, "version"),
          textOf(json, "buildNumber")};
}

Task<PackageInfo> PackageInfo::load() {
  engine::Json reply = co_await engine::MethodChannel(kChannel).invoke("getAll");
  co_return fromJson(reply);
}

}  // namespace varnel
