#pragma once
// Verification of a signed release manifest for the in-app update. No trusted release key is
// configured in this build, so every manifest is refused.
#include <future>
#include <string>
#include <string_view>

#include "core/json.h"

namespace varnel {

class ReleaseManifest {
 public:
  static constexpr const char* kNoTrustedKey = "No trusted release key or manifest too large";

  // A verified manifest carries "version", "filename", "size" and "sha256". Without a trusted
  // key the future holds the FormatError kNoTrustedKey at once.
  static std::future<OrderedJson> verify(std::string_view manifest, std::string_view platform,
                                         std::string_view packageName);
};

}  // namespace varnel
