#include "kest/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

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

// One bit at a time, straight from the polynomial: shares nothing with the code under test.
uint32_t bitwiseCrc(const uint8_t* p, size_t n, uint32_t crc) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
  }
  return ~c;
}

// The fast path folds 64 and 16 bytes at a time and leaves the rest to the tables: every length
// around those steps, at offsets that are not aligned, continued from several seeds, must give
// the bitwise result, and the table path must agree with both.
TEST(Crc32, EveryPathMatchesTheBitwiseDefinition) {
  std::mt19937 rng(7);
  Bytes buffer(1100 + 8);
  for (auto& b : buffer) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths = {0, 1, 15, 16, 63, 64, 65, 127, 128, 255, 256, 1023, 1100};
  for (size_t n = 0; n <= 1100; n += 1 + n / 16) lengths.push_back(n);
  const uint32_t seeds[] = {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0x1234ABCDu};
  for (size_t n : lengths) {
    for (size_t offset : {0u, 1u, 3u, 7u}) {
      for (uint32_t seed : seeds) {
        const uint32_t expected = bitwiseCrc(buffer.data() + offset, n, seed);
        ASSERT_EQ(Crc32::compute(buffer, offset, n, seed), expected)
            << "length " << n << " offset " << offset << " seed " << seed;
        ASSERT_EQ(Crc32::computeTable(buffer, offset, n, seed), expected)
            << "length " << n << " offset " << offset << " seed " << seed;
      }
    }
  }
  // All ones and all zeros stress the reduction's carries the least and the most.
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    const Bytes same(300, fill);
    EXPECT_EQ(Crc32::compute(same), bitwiseCrc(same.data(), same.size(), 0)) << int{fill};
  }
}

}  // namespace
}  // namespace varnel::kest
