/*
 * Checks that an empty, a well-formed and a garbage manifest get the same FormatError, delivered
 * through the returned future.
 */
#include "crypto/release_manifest.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace varnel {
namespace {

TEST(ReleaseManifestTest, RefusesEveryManifestWithoutATrustedKey) {
  for (const char* manifest : {"", "{\"version\":\"2.0.0\"}", "garbage"}) {
    std::future<OrderedJson> f = ReleaseManifest::verify(manifest, "amd64", "app.varnel");
    // The result must be there without waiting; a deferred future would report a different status.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    try {
      f.get();
      ADD_FAILURE() << "verified without a key";
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "No trusted release key or manifest too large");
    }
  }
}

}  // namespace
}  // namespace varnel
