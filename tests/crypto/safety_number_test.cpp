/*
 * Checks the 60-digit number two users compare, which is made of one 30-digit half per party. The
 * halves are joined in sorted order, so both sides get the same text whichever party they name
 * first. One test recomputes a half independently of the class, and the last covers splitting the
 * digits into lines for display.
 */
#include "crypto/safety_number.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

namespace varnel {
namespace {

// Identity key (32) followed by an ML-DSA-65 public key (1,952), as the trust service passes it.
Bytes keyMaterial(uint8_t seed) {
  // The values wrap modulo 256. Two different seeds give buffers that differ at every position.
  Bytes k(32 + 1952);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

bool allDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(SafetyNumberTest, BothSidesComputeTheSameSixtyDigits) {
  const Bytes alice = keyMaterial(1), bob = keyMaterial(2);
  const std::string a = SafetyNumber::compute(alice, "alice", bob, "bob");
  const std::string b = SafetyNumber::compute(bob, "bob", alice, "alice");
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 60u);
  EXPECT_TRUE(allDigits(a));
  const std::string pa = SafetyNumber::party(alice, "alice");
  const std::string pb = SafetyNumber::party(bob, "bob");
  EXPECT_EQ(a, pa <= pb ? pa + pb : pb + pa);
}

TEST(SafetyNumberTest, AChangedKeyOrUserIdChangesOnlyThatHalf) {
  const Bytes alice = keyMaterial(1), bob = keyMaterial(2);
  const std::string pa = SafetyNumber::party(alice, "alice");
  const std::string pb = SafetyNumber::party(bob, "bob");
  const std::string original = SafetyNumber::compute(alice, "alice", bob, "bob");

  // The first byte lies in the identity key and the last in the ML-DSA key, so both parts must
  // enter the hash. The id "bob " shows that trailing spaces count.
  Bytes firstByte = bob, lastByte = bob;
  firstByte[0] ^= 0x01;
  lastByte.back() ^= 0x80;
  const std::vector<std::pair<Bytes, std::string>> changes = {
      {firstByte, "bob"}, {lastByte, "bob"}, {bob, "bot"}, {bob, "bob "}};
  for (const auto& [key, id] : changes) {
    const std::string changed = SafetyNumber::party(key, id);
    EXPECT_NE(changed, pb) << id;
    const std::string number = SafetyNumber::compute(alice, "alice", key, id);
    EXPECT_NE(number, original) << id;
    // The changed half may sort to the other side of the unchanged one, so the expected order is
    // worked out again.
    EXPECT_EQ(number, pa <= changed ? pa + changed : changed + pa) << id;
  }
}

// Recomputes one half from its definition: 5,200 SHA-256 rounds, then six 40-bit groups.
TEST(SafetyNumberTest, HalfFollowsTheIteratedHash) {
  const Bytes k = keyMaterial(9);
  const std::string user = "ü-user";
  Bytes in = {0x00, 0x01};
  in.insert(in.end(), k.begin(), k.end());
  in.insert(in.end(), user.begin(), user.end());
  uint8_t h[32];
  SHA256(in.data(), in.size(), h);
  // Starts at 1 because the hash above is the first round, which leaves 5,199 here. Each round
  // hashes the previous digest followed by the key, without prefix or user id.
  for (int i = 1; i < 5200; ++i) {
    Bytes next(h, h + 32);
    next.insert(next.end(), k.begin(), k.end());
    SHA256(next.data(), next.size(), h);
  }
  std::string digits;
  for (int j = 0; j < 6; ++j) {
    uint64_t v = 0;
    // Big-endian groups of five bytes use bytes 0 to 29 of the digest; the last two stay unused.
    for (int b = 0; b < 5; ++b) v = (v << 8) | h[5 * j + b];
    char group[6];
    // Zero padding keeps each group at five digits: a remainder of 42 becomes "00042".
    std::snprintf(group, sizeof group, "%05u", static_cast<unsigned>(v % 100000));
    digits += group;
  }
  EXPECT_EQ(SafetyNumber::party(k, user), digits);
}

TEST(SafetyNumberTest, FormatLines) {
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += static_cast<char>('0' + i % 10);
  const std::vector<std::string> lines = SafetyNumber::formatLines(sixty);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "01234 56789 01234 56789");
  // Four groups of five digits and three spaces make 23 characters.
  for (const auto& l : lines) EXPECT_EQ(l.size(), 23u);
  EXPECT_EQ(SafetyNumber::formatLines(sixty + "12"), lines);
  // An incomplete group is dropped: of 22 digits the last two vanish, and four digits alone give
  // no line.
  EXPECT_EQ(SafetyNumber::formatLines(sixty.substr(0, 22)),
            (std::vector<std::string>{"01234 56789 01234 56789"}));
  EXPECT_EQ(SafetyNumber::formatLines("0123456"), (std::vector<std::string>{"01234"}));
  EXPECT_TRUE(SafetyNumber::formatLines("0123").empty());
}

}  // namespace
}  // namespace varnel
