/*
 * Tests the ML-KEM-768 wrapper from three sides: a round trip with fresh keys, stored known
 * answers, and refusal of malformed input. Inputs of the wrong length or with inconsistent key
 * contents raise ArgumentError, while a changed ciphertext of the right length still yields a
 * secret. Callers therefore can't detect tampering from decapsulate itself; it shows when the two
 * secrets differ.
 */
#include "crypto/pq_kem.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.h"
#include "support/vectors.h"

namespace varnel {
namespace {

using test::hex;
using test::hexField;
using test::loadJson;

TEST(PqKem, RoundTrip) {
  const auto kp = PqKem::generateKeyPair();
  // The sizes are asserted first so that a wrong length stops the test before later steps use the
  // buffers.
  ASSERT_EQ(kp.publicKey.size(), 1184u);
  ASSERT_EQ(kp.secretKey.size(), 2400u);
  const auto enc = PqKem::encapsulate(kp.publicKey);
  ASSERT_EQ(enc.ciphertext.size(), 1088u);
  ASSERT_EQ(enc.sharedSecret.size(), 32u);
  EXPECT_EQ(PqKem::decapsulate(enc.ciphertext, kp.secretKey), enc.sharedSecret);
  // Encapsulation is randomised.
  EXPECT_NE(PqKem::encapsulate(kp.publicKey).ciphertext, enc.ciphertext);
}

TEST(PqKem, DecapsulatesKnownAnswers) {
  const auto file = loadJson("mlkem768.json");
  for (const auto& c : file["cases"]) {
    SCOPED_TRACE("case " + std::to_string(c["id"].get<int>()));
    EXPECT_EQ(hex(PqKem::decapsulate(hexField(c, "ct"), hexField(c, "dk"))), c["ss"].get<std::string>());
  }
  // A changed ciphertext gives the implicit-rejection secret, not an error.
  for (const auto& c : file["implicit_rejection"]) {
    SCOPED_TRACE("rejection " + std::to_string(c["id"].get<int>()));
    const auto ss = PqKem::decapsulate(hexField(c, "ct"), hexField(c, "dk"));
    EXPECT_EQ(hex(ss), c["ss"].get<std::string>());
    // The secret must match the vector's rejection value and also differ from the one the
    // unchanged ciphertext gave.
    EXPECT_NE(hex(ss), c["ss_original"].get<std::string>());
  }
}

TEST(PqKem, LengthErrors) {
  struct Case {
    const char* what;
    std::function<void()> op;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"short public key", [] { PqKem::encapsulate(Bytes(1183)); },
       "ML-KEM-768-Public-Key muss 1184 Bytes haben, hat 1183"},
      {"long public key", [] { PqKem::encapsulate(Bytes(1185)); },
       "ML-KEM-768-Public-Key muss 1184 Bytes haben, hat 1185"},
      // Both wrong: the secret key is reported.
      {"both wrong", [] { PqKem::decapsulate(Bytes(1000), Bytes(2399)); },
       "ML-KEM-768-Secret-Key muss 2400 Bytes haben, hat 2399"},
      {"short ciphertext", [] { PqKem::decapsulate(Bytes(1087), Bytes(2400)); },
       "ML-KEM-768-Chiffretext muss 1088 Bytes haben, hat 1087"},
      {"empty ciphertext", [] { PqKem::decapsulate(Bytes(), Bytes(2400)); },
       "ML-KEM-768-Chiffretext muss 1088 Bytes haben, hat 0"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      // Reached when the call returns normally. An exception of another type isn't caught here and
      // fails the test as well.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(PqKem, RefusesMalformedKeys) {
  const auto kp = PqKem::generateKeyPair();
  // The first 12-bit coefficient set to 4095, above the modulus 3329.
  Bytes badPublic = kp.publicKey;
  // Coefficients are packed low bits first: byte 0 holds the low eight bits and the low nibble of
  // byte 1 the top four, giving 0xFFF. The OR keeps the high nibble, which belongs to the next
  // coefficient.
  badPublic[0] = 0xFF;
  badPublic[1] |= 0x0F;
  EXPECT_THROW(PqKem::encapsulate(badPublic), ArgumentError);

  // The secret key embeds H(ek) after the 1152-byte PKE key and the 1184-byte ek.
  const auto enc = PqKem::encapsulate(kp.publicKey);
  Bytes badSecret = kp.secretKey;
  // Offset 2336 is the first byte of the stored hash. The ciphertext is valid, so the refusal
  // comes from the key check.
  badSecret[1152 + 1184] ^= 0x01;
  EXPECT_THROW(PqKem::decapsulate(enc.ciphertext, badSecret), ArgumentError);
}

}  // namespace
}  // namespace varnel
