#pragma once
// The client talks to its server over HTTPS only and never sends credentials along a URL that
// carries a user-info part, a query or a fragment.
#include <string_view>

namespace varnel {

class TransportPolicy {
 public:
  static constexpr const char* kRequiredText = "A secure HTTPS server URL is required";

  // True for an https URL with a non-empty host (port and path allowed) and no user-info,
  // query or fragment; false for anything that does not parse.
  static bool allows(std::string_view url);
  // ArgumentError with kRequiredText when allows(url) is false.
  static void require(std::string_view url);
};

}  // namespace varnel
