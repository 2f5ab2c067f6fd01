#include "crypto/release_manifest.h"

#include "core/errors.h"

namespace varnel {

std::future<OrderedJson> ReleaseManifest::verify(std::string_view, std::string_view,
                                                 std::string_view) {
  std::promise<OrderedJson> result;
  result.set_exception(std::make_exception_ptr(FormatError(kNoTrustedKey)));
  return result.get_future();
}

}  // namespace varnel
