#include <gtest/gtest.h>

#include "core/errors.h"
#include "server/transport_policy.h"

using varnel::ArgumentError;
using varnel::TransportPolicy;

TEST(TransportPolicy, AllowsOnlyPlainHttpsOrigins) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org", true},
      {"https://example.org/", true},
      {"https://example.org:8443/base/path", true},
      {"https://127.0.0.1:1", true},
      {"https://[::1]:8443", true},
      {"HTTPS://Example.ORG", true},  // schemes compare in lower case
      {"hTTpS://example.org", true},
      {"http://example.org", false},
      {"HTTP://example.org:443", false},
      {"ftp://example.org", false},
      {"wss://example.org", false},
      {"https://user@example.org", false},
      {"https://user:secret@example.org", false},
      {"https://example.org/?q=1", false},
      {"https://example.org?", false},  // an empty query is still a query
      {"https://example.org/#top", false},
      {"https://example.org#", false},
      {"https://", false},  // empty host
      {"https:///path", false},
      {"https:example.org", false},  // no authority
      {"https:/example.org", false},
      {"//example.org", false},
      {"example.org", false},
      {"", false},
      {"https://exa mple.org", false},  // does not parse
      {"https://example.org:99999", false},
      {"https://example.org:port", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(TransportPolicy::allows(c.url), c.allowed);
    if (c.allowed) {
      EXPECT_NO_THROW(TransportPolicy::require(c.url));
    } else {
      try {
        TransportPolicy::require(c.url);
        ADD_FAILURE() << "not refused";
      } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), "A secure HTTPS server URL is required");
      }
    }
  }
}
