/*
 * Checks the HMAC-SHA256 based operations of SodiumProviderBase. The HMAC and HKDF tests compare
 * against known answers from JSON tables, then probe the edges: empty or absent salt, zero length,
 * and the longest permitted output. The chain and root KDF tests build on those, recomputing the
 * expected keys with hmacSha256 and hkdf, so a fault in either primitive can surface there as
 * well. One const object serves all the tests, with no initialisation call before use.
 */
#include "crypto/sodium_base.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/vectors.h"

namespace varnel {
namespace {

using test::hex;
using test::loadJson;
using test::unhex;

const SodiumProviderBase kBase;

TEST(Hkdf, SodiumVectors) {
  const auto cases = loadJson("sodium.json")["hkdf_sha256"]["cases"];
  // A fixed count makes a shortened table fail here; an empty one would otherwise let the loop
  // pass without checking a case.
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto ikm = unhex(c["ikm"].get<std::string>());
    const auto salt = unhex(c["salt"].get<std::string>());
    const auto info = unhex(c["info"].get<std::string>());
    const size_t length = c["length"];
    // The length comes second, before salt and info. Those two are both byte strings, so swapping
    // them would compile and show up only as a wrong result.
    EXPECT_EQ(hex(kBase.hkdf(ikm, length, salt, info)), c["okm"].get<std::string>());
    // The extract step alone is HMAC(salt, ikm); check it through the documented empty-salt rule.
    if (salt.empty()) {
      // HMAC pads a key shorter than its 64-byte block with zeros, so 32 zero bytes and an empty
      // key give the same result.
      EXPECT_EQ(hex(kBase.hmacSha256(Bytes(32, 0), ikm)), c["prk"].get<std::string>());
    } else {
      EXPECT_EQ(hex(kBase.hmacSha256(salt, ikm)), c["prk"].get<std::string>());
    }
  }
}

TEST(Hkdf, Wycheproof) {
  const auto file = loadJson("wycheproof/hkdf_sha256_test.json");
  size_t count = 0;
  for (const auto& group : file["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto ikm = unhex(t["ikm"].get<std::string>());
      const auto salt = unhex(t["salt"].get<std::string>());
      const auto info = unhex(t["info"].get<std::string>());
      const size_t size = t["size"];
      if (t["result"] == "valid") {
        EXPECT_EQ(hex(kBase.hkdf(ikm, size, salt, info)), t["okm"].get<std::string>());
      } else {
        // The only invalid cases ask for more than 255 blocks.
        EXPECT_GT(size, SodiumProviderBase::kHkdfMaxLength);
        // The limit is 255 blocks of 32 bytes, 8160 in all. HKDF numbers its blocks with a single
        // byte, so byte 8161 would need a block 256 that cannot be numbered.
        EXPECT_THROW(kBase.hkdf(ikm, size, salt, info), RangeError);
      }
      // Counted for valid and invalid cases alike, so the comparison with the file's own total
      // shows that no case was passed over.
      ++count;
    }
  }
  EXPECT_EQ(count, file["numberOfTests"].get<size_t>());
}

TEST(Hkdf, AbsentAndEmptySaltAreZeroSalt) {
  const auto ikm = unhex("000102030405060708090a0b0c0d0e0f");
  const auto info = test::bytesOf("info");
  const Bytes zero(32, 0);
  // 64 bytes take two HMAC blocks, so the comparisons also cover the second block, which is
  // chained on the first.
  const auto reference = kBase.hkdf(ikm, 64, zero, info);
  EXPECT_EQ(kBase.hkdf(ikm, 64, Bytes{}, info), reference);
  EXPECT_EQ(kBase.hkdf(ikm, 64, std::nullopt, info), reference);
  // Absent info is the empty string.
  EXPECT_EQ(kBase.hkdf(ikm, 32), kBase.hkdf(ikm, 32, zero, Bytes{}));
  // A shorter output is a prefix of a longer one.
  const auto okm32 = kBase.hkdf(ikm, 32, zero, info);
  EXPECT_EQ(okm32, Bytes(reference.begin(), reference.begin() + 32));
  EXPECT_TRUE(kBase.hkdf(ikm, 0).empty());
  EXPECT_EQ(kBase.hkdf(ikm, SodiumProviderBase::kHkdfMaxLength).size(), 8160u);
  EXPECT_THROW(kBase.hkdf(ikm, SodiumProviderBase::kHkdfMaxLength + 1), RangeError);
}

TEST(Hmac, Wycheproof) {
  const auto file = loadJson("wycheproof/hmac_sha256_test.json");
  size_t count = 0;
  for (const auto& group : file["testGroups"]) {
    // The file gives tag sizes in bits: 128 means that the first 16 of the 32 MAC bytes are
    // compared.
    const size_t tagBytes = group["tagSize"].get<size_t>() / 8;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto mac =
          kBase.hmacSha256(unhex(t["key"].get<std::string>()), unhex(t["msg"].get<std::string>()));
      ASSERT_EQ(mac.size(), 32u);
      const bool matches = hex(Bytes(mac.begin(), mac.begin() + tagBytes)) == t["tag"];
      // Invalid cases must not match, so a mismatch is the expected outcome there.
      EXPECT_EQ(matches, t["result"] == "valid");
      ++count;
    }
  }
  EXPECT_EQ(count, file["numberOfTests"].get<size_t>());
}

TEST(Hmac, EmptyKeyAndData) {
  // HMAC-SHA256 with an empty key over the empty message.
  EXPECT_EQ(hex(kBase.hmacSha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(KdfChain, SplitsIntoTwoTaggedHmacs) {
  const Bytes zero(32, 0);
  const auto a = kBase.kdfChain(zero);
  const auto b = kBase.kdfChain(zero);
  EXPECT_EQ(a.messageKey, b.messageKey);
  EXPECT_EQ(a.nextChainKey, b.nextChainKey);
  EXPECT_NE(a.messageKey, a.nextChainKey);
  // Both keys are MACs under the same chain key; just the one-byte message, 0x01 or 0x02, keeps
  // them apart.
  EXPECT_EQ(a.messageKey, kBase.hmacSha256(zero, Bytes{0x01}));
  EXPECT_EQ(a.nextChainKey, kBase.hmacSha256(zero, Bytes{0x02}));
  // Stepping the chain gives fresh keys.
  const auto next = kBase.kdfChain(a.nextChainKey);
  EXPECT_NE(next.messageKey, a.messageKey);
}

TEST(KdfRoot, IsHkdfWithRootKeyAsSalt) {
  const auto rk = unhex("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");
  const auto dh = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  const auto okm = kBase.hkdf(dh, 64, rk);
  const auto keys = kBase.kdfRoot(rk, dh);
  EXPECT_EQ(keys.rootKey, Bytes(okm.begin(), okm.begin() + 32));
  EXPECT_EQ(keys.chainKey, Bytes(okm.begin() + 32, okm.end()));
  // Swapping the inputs changes the result: the root key is the salt, not the input.
  EXPECT_NE(kBase.kdfRoot(dh, rk).rootKey, keys.rootKey);
}

}  // namespace
}  // namespace varnel
