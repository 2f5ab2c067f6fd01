#pragma once
// The application package information that the host answers on its package-info channel.
#include <string>

#include "core/async/task.h"
#include "core/json.h"
#include "engine/channel_names.h"

namespace varnel {

struct PackageInfo {
  static constexpr const char* kChannel = engine::channels::kPackageInfo;

  std::string appName;
  std::string packageName;
  std::string version;
  std::string buildNumber;

  // Missing or non-text fields stay empty; a reply that is no JSON object is a TypeError.
  static PackageInfo fromJson(const OrderedJson& json);
  // Asks the host ("getAll"); the channel's error reaches the caller.
  static Task<PackageInfo> load();

  bool operator==(const PackageInfo&) const = default;
};

}  // namespace varnel
