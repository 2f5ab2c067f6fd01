#pragma once
// Lists the server answers are taken up to a fixed count: past it the answer is refused with a
// clear error, so that a hostile or faulty server cannot make the client build and work through
// whatever it sends. (The bytes of any answer are bounded by the REST client's answer limit.)
#include <cstddef>
#include <optional>
#include <string>

#include "server/api_result.h"

namespace varnel {

// The error for a list of `count` entries when at most `maxCount` are taken; none within it.
inline std::optional<ApiError> listTooLong(size_t count, size_t maxCount, const char* what) {
  if (count <= maxCount) return std::nullopt;
  return ApiError{"The server listed " + std::to_string(count) + " " + what + ", more than the " +
                      std::to_string(maxCount) + " accepted",
                  0, std::nullopt};
}

}  // namespace varnel
