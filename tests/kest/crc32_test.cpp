#include "kest/crc32.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace varnel::kest {
namespace {

TEST(Crc32, MatchesZlibVectors) {
  const auto doc = varnel::test::loadJson("crc32.json");
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    const Bytes data = varnel::test::unhex(c["data"].get<std::string>());
    EXPECT_EQ(Crc32::compute(data), c["crc32_decimal"].get<uint32_t>()) << c["name"];
  }
}

TEST(Crc32, ContinuesFromSeedAndCoversOnlyItsRange) {
  const Bytes all = varnel::test::bytesOf("The quick brown fox jumps over the lazy dog");
  for (size_t split : {0u, 1u, 7u, 8u, 9u, 20u, 43u}) {
    const uint32_t head = Crc32::compute(all, 0, split);
    EXPECT_EQ(Crc32::compute(all, split, std::nullopt, head), Crc32::compute(all)) << split;
  }
  const Bytes slice(all.begin() + 4, all.begin() + 19);
  EXPECT_EQ(Crc32::compute(all, 4, 15), Crc32::compute(slice));
  EXPECT_THROW(Crc32::compute(all, 40, 10), std::out_of_range);
}

}  // namespace
}  // namespace varnel::kest
