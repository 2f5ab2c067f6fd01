/*
 * Pins the behaviour of IdentityKeyPair: its fingerprint text, its JSON form, the error type for
 * each kind of bad JSON, and equality with hashing. The tests build a fresh pair from a
 * deterministic helper and change one thing at a time, so a failure points to one field. They
 * share no state and can run in any order.
 */
#include "crypto/identity.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/errors.h"

namespace varnel {
namespace {

// Public bytes run 0x00 to 0x1F and secret bytes 0xA0 to 0xDF, so swapped, reversed or truncated
// keys would show up in a comparison.
IdentityKeyPair sample() {
  Bytes pub(32), sec(64);
  for (size_t i = 0; i < pub.size(); ++i) pub[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < sec.size(); ++i) sec[i] = static_cast<uint8_t>(0xA0 + i);
  return {pub, sec};
}

TEST(IdentityKeyPair, FingerprintOfZeroKey) {
  const IdentityKeyPair kp{Bytes(32, 0), Bytes(64, 0)};
  const std::string fp = kp.fingerprint();
  EXPECT_EQ(fp, "6668 7aad f862 bd77 6c8f c18b 8e9f 8e20 0897 1485 6ee2 33b3 902a 591d 0d5f 2925");
  // 32 bytes make 64 hex digits in 16 groups of four, and 15 spaces bring that to 79.
  EXPECT_EQ(fp.size(), 79u);
  EXPECT_EQ(kp.toString(), "IdentityKeyPair(fingerprint: " + fp + ")");
}

TEST(IdentityKeyPair, JsonRoundTripAndKeyOrder) {
  const auto kp = sample();
  const auto j = kp.toJson();
  EXPECT_EQ(j.dump(), "{\"publicKey\":\"" + base64Encode(kp.publicKey) + "\",\"secretKey\":\"" +
                          base64Encode(kp.secretKey) + "\"}");
  EXPECT_EQ(IdentityKeyPair::fromJson(j), kp);
  // Other keys are ignored.
  auto extended = j;
  extended["createdAt"] = "2024-01-01T00:00:00.000Z";
  EXPECT_EQ(IdentityKeyPair::fromJson(extended), kp);
}

TEST(IdentityKeyPair, FromJsonErrors) {
  const auto good = sample().toJson();
  auto missing = good;
  // A missing field, a field of the wrong JSON type and a non-object all count as TypeError; a
  // string that is present but not decodable is a FormatError.
  missing.erase("secretKey");
  EXPECT_THROW(IdentityKeyPair::fromJson(missing), TypeError);
  auto notString = good;
  notString["publicKey"] = 42;
  EXPECT_THROW(IdentityKeyPair::fromJson(notString), TypeError);
  auto badBase64 = good;
  badBase64["secretKey"] = "not base64!";
  EXPECT_THROW(IdentityKeyPair::fromJson(badBase64), FormatError);
  EXPECT_THROW(IdentityKeyPair::fromJson(OrderedJson::array()), TypeError);
}

TEST(IdentityKeyPair, EqualityCoversBothKeys) {
  const auto a = sample();
  auto b = sample();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  // The last secret byte, the first public byte and a shorter secret key are tried in turn, so
  // comparison must cover both ends and the length.
  b.secretKey[63] ^= 1;
  EXPECT_FALSE(a == b);
  auto c = sample();
  c.publicKey[0] ^= 1;
  EXPECT_FALSE(a == c);
  auto d = sample();
  d.secretKey.pop_back();
  EXPECT_FALSE(a == d);
  // Lookup by a newly built equal pair works only if hash and equality both go by key bytes.
  std::unordered_set<IdentityKeyPair> set{a, b, c};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(sample()), 1u);
}

}  // namespace
}  // namespace varnel
