/*
 * Checks ML-KEM-768 against stored answers and then by properties. Key generation, encapsulation
 * and decapsulation are run with seeds taken from JSON documents, and their keys, ciphertexts and
 * secrets are compared byte for byte. The tests keep two kinds of failure apart: malformed keys
 * and wrong lengths must throw std::invalid_argument, while a changed ciphertext of the right
 * length must quietly give a different secret. Counters and size checks stop an empty or shortened
 * document from passing unnoticed.
 */
#include "pqc/mlkem768.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pqc/keccak.h"
#include "support/vectors.h"

namespace {

namespace kem = pqc::mlkem768;
using varnel::test::loadJson;
using varnel::test::unhex;

// The field has to exist and hold a hex string; a const JSON object gives no fallback for a
// missing key.
std::vector<uint8_t> bytes(const nlohmann::json& j, const char* field) {
  return unhex(j[field].get<std::string>());
}

std::string caseName(const nlohmann::json& j, const char* idField) {
  return std::string(idField) + " " + std::to_string(j[idField].get<int>());
}

// ---- generated vectors ----

TEST(MlKem768Vectors, KeygenEncapsDecaps) {
  const auto doc = loadJson("mlkem768.json");
  ASSERT_EQ(doc["cases"].size(), 12u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(caseName(c, "id"));
    const auto kp = kem::keygenInternal(bytes(c, "d"), bytes(c, "z"));
    EXPECT_EQ(kp.encapsulationKey, bytes(c, "ek"));
    EXPECT_EQ(kp.decapsulationKey, bytes(c, "dk"));
    // Encapsulates to the key from the vector, not to the one just generated, so each step is
    // judged by itself.
    const auto enc = kem::encapsInternal(bytes(c, "ek"), bytes(c, "m"));
    EXPECT_EQ(enc.ciphertext, bytes(c, "ct"));
    EXPECT_EQ(enc.sharedSecret, bytes(c, "ss"));
    EXPECT_EQ(kem::decaps(bytes(c, "dk"), bytes(c, "ct")), bytes(c, "ss"));
  }
}

TEST(MlKem768Vectors, ImplicitRejection) {
  const auto doc = loadJson("mlkem768.json");
  ASSERT_EQ(doc["implicit_rejection"].size(), 2u);
  for (const auto& c : doc["implicit_rejection"]) {
    SCOPED_TRACE(caseName(c, "id"));
    const auto ss = kem::decaps(bytes(c, "dk"), bytes(c, "ct"));
    EXPECT_EQ(ss, bytes(c, "ss"));
    // decaps reports no error for a rejected ciphertext, so comparing with the secret of the
    // unaltered one is what shows that the rejection took place.
    EXPECT_NE(ss, bytes(c, "ss_original"));
  }
}

// ---- NIST ACVP ----

TEST(MlKem768Acvp, KeyGen) {
  const auto doc = loadJson("acvp/mlkem768_acvp.json");
  ASSERT_FALSE(doc["keyGen"].empty());
  for (const auto& c : doc["keyGen"]) {
    SCOPED_TRACE(caseName(c, "tcId"));
    const auto kp = kem::keygenInternal(bytes(c, "d"), bytes(c, "z"));
    EXPECT_EQ(kp.encapsulationKey, bytes(c, "ek"));
    EXPECT_EQ(kp.decapsulationKey, bytes(c, "dk"));
  }
}

TEST(MlKem768Acvp, EncapsulationAndDecapsulation) {
  const auto doc = loadJson("acvp/mlkem768_acvp.json");
  ASSERT_FALSE(doc["encapsulation"].empty());
  for (const auto& c : doc["encapsulation"]) {
    SCOPED_TRACE(caseName(c, "tcId"));
    const auto enc = kem::encapsInternal(bytes(c, "ek"), bytes(c, "m"));
    EXPECT_EQ(enc.ciphertext, bytes(c, "c"));
    EXPECT_EQ(enc.sharedSecret, bytes(c, "k"));
    EXPECT_EQ(kem::decaps(bytes(c, "dk"), bytes(c, "c")), bytes(c, "k"));
  }
  ASSERT_FALSE(doc["decapsulation"].empty());
  for (const auto& c : doc["decapsulation"]) {
    SCOPED_TRACE(caseName(c, "tcId") + " " + c["reason"].get<std::string>());
    // There is no pass or fail flag to read here: whatever the reason of the case, decaps must
    // return the recorded secret. A bad ciphertext is expected to change the secret, not to raise
    // an error.
    EXPECT_EQ(kem::decaps(bytes(c, "dk"), bytes(c, "c")), bytes(c, "k"));
  }
}

TEST(MlKem768Acvp, EncapsulationKeyCheck) {
  const auto doc = loadJson("acvp/mlkem768_acvp.json");
  // The message has the required 32 bytes, so a refusal below can only be due to the encapsulation
  // key.
  const std::vector<uint8_t> m(32, 0x42);
  int refused = 0;
  for (const auto& c : doc["encapsulationKeyCheck"]) {
    SCOPED_TRACE(caseName(c, "tcId") + " " + c["reason"].get<std::string>());
    if (c["testPassed"].get<bool>()) {
      EXPECT_NO_THROW(kem::encapsInternal(bytes(c, "ek"), m));
      EXPECT_NO_THROW(kem::encaps(bytes(c, "ek")));
    } else {
      EXPECT_THROW(kem::encapsInternal(bytes(c, "ek"), m), std::invalid_argument);
      // Both entry points are tried, because the key check must hold for the random variant as
      // well as for the one with a given message.
      EXPECT_THROW(kem::encaps(bytes(c, "ek")), std::invalid_argument);
      ++refused;
    }
  }
  // Fails if the document held no bad key, in which case the refusing branch would never have run.
  EXPECT_GT(refused, 0);
}

TEST(MlKem768Acvp, DecapsulationKeyCheck) {
  const auto doc = loadJson("acvp/mlkem768_acvp.json");
  // Filler of the right length. With a good key it merely yields a rejection secret, so a throw
  // below must come from the check of the decapsulation key.
  const std::vector<uint8_t> ct(kem::kCiphertextSize, 0x5A);
  int refused = 0;
  for (const auto& c : doc["decapsulationKeyCheck"]) {
    SCOPED_TRACE(caseName(c, "tcId") + " " + c["reason"].get<std::string>());
    if (c["testPassed"].get<bool>()) {
      EXPECT_NO_THROW(kem::decaps(bytes(c, "dk"), ct));
    } else {
      EXPECT_THROW(kem::decaps(bytes(c, "dk"), ct), std::invalid_argument);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

// ---- Wycheproof ----

const nlohmann::json& groups(const nlohmann::json& doc) { return doc["testGroups"]; }

// Seed-based key generation followed by decapsulation; lengths that are wrong must be refused.
TEST(MlKem768Wycheproof, KeygenFromSeedAndDecaps) {
  const auto doc = loadJson("wycheproof/mlkem_768_test.json");
  int count = 0;
  for (const auto& g : groups(doc)) {
    // Another parameter set would have other key and ciphertext lengths, so its failures would say
    // nothing about this code.
    ASSERT_EQ(g["parameterSet"].get<std::string>(), "ML-KEM-768");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(caseName(t, "tcId"));
      ++count;
      const auto seed = bytes(t, "seed");
      const auto c = bytes(t, "c");
      const std::span<const uint8_t> all(seed);
      // Splits the seed into d and z. 64 bytes give 32 and 32, 40 give 32 and 8, and 20 give 20
      // and 0. The minimum matters because first may not be asked for more bytes than the span
      // holds.
      const size_t dLen = std::min<size_t>(seed.size(), 32);
      // Key generation and decapsulation are wrapped together because an invalid test may fail in
      // either one: a bad seed stops the first call, a ciphertext of the wrong length the second.
      // The lambda only borrows seed and c, so it must be called within this loop pass.
      const auto run = [&] {
        const auto kp = kem::keygenInternal(all.first(dLen), all.subspan(dLen));
        EXPECT_EQ(kp.encapsulationKey, bytes(t, "ek"));
        return kem::decaps(kp.decapsulationKey, c);
      };
      if (t["result"] == "valid") {
        EXPECT_EQ(run(), bytes(t, "K"));
      } else {
        EXPECT_THROW(run(), std::invalid_argument);
      }
    }
  }
  EXPECT_EQ(count, doc["numberOfTests"].get<int>());
}

TEST(MlKem768Wycheproof, Encaps) {
  const auto doc = loadJson("wycheproof/mlkem_768_encaps_test.json");
  int count = 0;
  for (const auto& g : groups(doc)) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(caseName(t, "tcId"));
      ++count;
      if (t["result"] == "valid") {
        const auto enc = kem::encapsInternal(bytes(t, "ek"), bytes(t, "m"));
        EXPECT_EQ(enc.ciphertext, bytes(t, "c"));
        EXPECT_EQ(enc.sharedSecret, bytes(t, "K"));
      } else {
        // Both inputs are passed as they stand, since either the key or the message may be what
        // makes the test invalid.
        EXPECT_THROW(kem::encapsInternal(bytes(t, "ek"), bytes(t, "m")), std::invalid_argument);
      }
    }
  }
  EXPECT_EQ(count, doc["numberOfTests"].get<int>());
}

// Expanded decapsulation keys: wrong lengths and broken embedded hashes are refused, while
// ciphertexts built to defeat a sloppy re-encryption compare must still decapsulate correctly.
TEST(MlKem768Wycheproof, ExpandedKeyDecaps) {
  const auto doc = loadJson("wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  int count = 0;
  for (const auto& g : groups(doc)) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(caseName(t, "tcId") + " " + t["comment"].get<std::string>());
      ++count;
      if (t["result"] == "valid") {
        // The key comes ready-made from the document, so this path does not depend on
        // keygenInternal at all.
        EXPECT_EQ(kem::decaps(bytes(t, "dk"), bytes(t, "c")), bytes(t, "K"));
      } else {
        EXPECT_THROW(kem::decaps(bytes(t, "dk"), bytes(t, "c")), std::invalid_argument);
      }
    }
  }
  EXPECT_EQ(count, doc["numberOfTests"].get<int>());
}

// ---- properties ----

TEST(MlKem768, RandomRoundTrip) {
  const auto kp = kem::keygen();
  ASSERT_EQ(kp.encapsulationKey.size(), kem::kEncapsulationKeySize);
  ASSERT_EQ(kp.decapsulationKey.size(), kem::kDecapsulationKeySize);
  const auto a = kem::encaps(kp.encapsulationKey);
  const auto b = kem::encaps(kp.encapsulationKey);
  ASSERT_EQ(a.ciphertext.size(), kem::kCiphertextSize);
  ASSERT_EQ(a.sharedSecret.size(), kem::kSharedSecretSize);
  EXPECT_EQ(kem::decaps(kp.decapsulationKey, a.ciphertext), a.sharedSecret);
  EXPECT_EQ(kem::decaps(kp.decapsulationKey, b.ciphertext), b.sharedSecret);
  // Two encapsulations to one key must differ, which shows that encaps draws a new message each
  // time. The next line checks the same for keygen.
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_NE(kp.decapsulationKey, kem::keygen().decapsulationKey);
}

// A changed ciphertext decapsulates to J(z || ct'), never to the real secret and never to an
// error; flips in both the u part and the v part are covered.
TEST(MlKem768, ChangedCiphertextGivesRejectionSecret) {
  // The seeds are fixed because the test needs to know z to compute the expected rejection secret
  // itself. Different fill values make a mix-up of the three visible.
  const std::vector<uint8_t> d(32, 1), z(32, 2), m(32, 3);
  const auto kp = kem::keygenInternal(d, z);
  const auto enc = kem::encapsInternal(kp.encapsulationKey, m);
  // The ciphertext holds u in 3 * 320 = 960 bytes and v in the last 128. Indices 959 and 960 are
  // therefore the last byte of u and the first of v.
  for (size_t index :
       {size_t{0}, size_t{500}, size_t{959}, size_t{960}, kem::kCiphertextSize - 1}) {
    SCOPED_TRACE(index);
    auto ct = enc.ciphertext;
    ct[index] ^= 0x01;
    const auto ss = kem::decaps(kp.decapsulationKey, ct);
    EXPECT_NE(ss, enc.sharedSecret);
    pqc::Shake256 j;
    j.absorb(z);
    // The changed ciphertext is absorbed, not the original, and it must come after z. The other
    // order would give a different hash.
    j.absorb(ct);
    std::vector<uint8_t> expected(32);
    j.squeeze(expected);
    EXPECT_EQ(ss, expected);
  }
}

// Each 12-bit coefficient must be below q = 3329; 3329 itself and 4095 are refused.
TEST(MlKem768, MalformedEncapsulationKeyIsRefused) {
  const auto kp = kem::keygenInternal(std::vector<uint8_t>(32, 9), std::vector<uint8_t>(32, 8));
  const std::vector<uint8_t> m(32, 7);
  struct Tamper {
    // First byte of a three-byte group that packs two 12-bit coefficients, so it must be a
    // multiple of 3. The group at 1149 is the last one of the 1152 coefficient bytes.
    size_t offset;
    uint16_t value;  // the 12-bit coefficient written at the even position of the triple
  };
  for (const Tamper tc : {Tamper{0, 3329}, Tamper{0, 4095}, Tamper{1149, 3329}}) {
    SCOPED_TRACE(tc.offset);
    auto ek = kp.encapsulationKey;
    ek[tc.offset] = static_cast<uint8_t>(tc.value & 0xFF);
    // 3329 is 0xD01, so the first byte becomes 0x01 and the low half of the second becomes 0xD.
    // The mask keeps the upper half, which belongs to the odd neighbour; without it two
    // coefficients would change at once.
    ek[tc.offset + 1] = static_cast<uint8_t>((ek[tc.offset + 1] & 0xF0) | (tc.value >> 8));
    EXPECT_THROW(kem::encapsInternal(ek, m), std::invalid_argument);
    EXPECT_THROW(kem::encaps(ek), std::invalid_argument);
  }
  // The odd value of a triple, inside a vector step and in the last group of a polynomial.
  for (const Tamper tc : {Tamper{0, 3329}, Tamper{411, 4095}, Tamper{1149, 3329}}) {
    SCOPED_TRACE("odd " + std::to_string(tc.offset));
    auto ek = kp.encapsulationKey;
    // The odd coefficient starts in the upper half of the second byte. For 3329 = 0xD01 that half
    // becomes 1 and the third byte 0xD0, while the mask keeps the top bits of the even neighbour.
    ek[tc.offset + 1] = static_cast<uint8_t>((ek[tc.offset + 1] & 0x0F) | ((tc.value & 0xF) << 4));
    ek[tc.offset + 2] = static_cast<uint8_t>(tc.value >> 4);
    EXPECT_THROW(kem::encapsInternal(ek, m), std::invalid_argument);
  }
  // The largest legal value passes.
  auto ek = kp.encapsulationKey;
  // 3328 is 0xD00, so the bytes become 0x00 and a low half of 0xD. Together with the refusals of
  // 3329 this pins the limit exactly.
  ek[0] = static_cast<uint8_t>(3328 & 0xFF);
  ek[1] = static_cast<uint8_t>((ek[1] & 0xF0) | (3328 >> 8));
  EXPECT_NO_THROW(kem::encapsInternal(ek, m));
}

TEST(MlKem768, DecapsulationKeyWithChangedEmbeddedKeyIsRefused) {
  auto kp = kem::keygen();
  const auto enc = kem::encaps(kp.encapsulationKey);
  // The encapsulation key sits inside the decapsulation key at bytes 1152 to 2335, followed by its
  // hash from 2336. The indices hit the first and last byte of that copy and the first byte of the
  // hash, so a change on either side of the comparison is covered.
  for (size_t index : {size_t{1152}, size_t{1152 + 1183}, size_t{2336}}) {
    SCOPED_TRACE(index);
    auto dk = kp.decapsulationKey;
    dk[index] ^= 0x80;
    EXPECT_THROW(kem::decaps(dk, enc.ciphertext), std::invalid_argument);
  }
}

TEST(MlKem768, WrongLengthsAreRefused) {
  const std::vector<uint8_t> s31(31), s32(32), s33(33);
  // d is too short here and z too long on the next line, so each argument has its length checked
  // separately.
  EXPECT_THROW(kem::keygenInternal(s31, s32), std::invalid_argument);
  EXPECT_THROW(kem::keygenInternal(s32, s33), std::invalid_argument);
  const auto kp = kem::keygenInternal(s32, s32);
  EXPECT_THROW(kem::encapsInternal(kp.encapsulationKey, s31), std::invalid_argument);
  const std::vector<uint8_t> ek(kp.encapsulationKey.begin(), kp.encapsulationKey.end() - 1);
  EXPECT_THROW(kem::encaps(ek), std::invalid_argument);
  EXPECT_THROW(kem::encaps({}), std::invalid_argument);
  const auto enc = kem::encaps(kp.encapsulationKey);
  std::vector<uint8_t> longCt = enc.ciphertext;
  // One extra byte is an error, unlike a changed byte in a ciphertext of the right length, which
  // gives a rejection secret.
  longCt.push_back(0);
  EXPECT_THROW(kem::decaps(kp.decapsulationKey, longCt), std::invalid_argument);
  std::vector<uint8_t> shortDk(kp.decapsulationKey.begin(), kp.decapsulationKey.end() - 1);
  EXPECT_THROW(kem::decaps(shortDk, enc.ciphertext), std::invalid_argument);
}

}  // namespace
