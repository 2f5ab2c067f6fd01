/*
 * Exercises SodiumProvider against known answers, freshly generated keys and deliberately bad
 * input. A provider must be initialised before its libsodium operations work; the fixture does
 * this for most tests, while the SodiumProviderInit tests handle it themselves. The failure kinds
 * are kept apart throughout: StateError before initialisation, RangeError for an argument of the
 * wrong length, and CryptoFailure when the operation itself fails. Signature verification differs
 * in that a well-sized but wrong signature yields false and no exception.
 */
#include "crypto/sodium_provider.h"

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
using test::unhex;

// GoogleTest builds a new fixture object for each test, so every TEST_F starts with its own
// freshly initialised provider and nothing carries over between tests.
class SodiumProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { m_sodium.init(); }
  SodiumProvider m_sodium;
};

TEST(SodiumProviderInit, OperationsBeforeInitFail) {
  SodiumProvider sodium;
  // The arguments below all have valid lengths, so the missing initialisation is the one thing
  // left to complain about, whichever check the provider makes first.
  const Bytes k32(32, 1), n8(8, 0), n24(24, 0), salt(16, 0);
  // The lambdas hold the provider by reference and run in the loop below; wrapping them as void
  // functions drops their differing return types so that one table can hold them all.
  const std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"randomBytes", [&] { sodium.randomBytes(4); }},
      {"randomNonce", [&] { sodium.randomNonce(); }},
      {"randomSecretBoxNonce", [&] { sodium.randomSecretBoxNonce(); }},
      {"generateX25519KeyPair", [&] { sodium.generateX25519KeyPair(); }},
      {"generateEd25519KeyPair", [&] { sodium.generateEd25519KeyPair(); }},
      {"ed25519Sign", [&] { sodium.ed25519Sign(k32, Bytes(64, 1)); }},
      {"ed25519Verify", [&] { sodium.ed25519Verify(k32, Bytes(64, 1), k32); }},
      {"ed25519PkToCurve25519", [&] { sodium.ed25519PkToCurve25519(k32); }},
      {"ed25519SkToCurve25519", [&] { sodium.ed25519SkToCurve25519(Bytes(64, 1)); }},
      {"scalarmult", [&] { sodium.scalarmult(k32, k32); }},
      {"aeadEncrypt", [&] { sodium.aeadEncrypt(k32, n8, k32); }},
      {"aeadDecrypt", [&] { sodium.aeadDecrypt(k32, n8, k32); }},
      {"secretBoxEncrypt", [&] { sodium.secretBoxEncrypt(k32, n24, k32); }},
      {"secretBoxDecrypt", [&] { sodium.secretBoxDecrypt(k32, n24, k32); }},
      {"pinSaltBytes", [&] { sodium.pinSaltBytes(); }},
      {"derivePinKey", [&] { sodium.derivePinKey("1234", salt); }},
      {"derivePassphraseKey", [&] { sodium.derivePassphraseKey("pass", salt); }},
  };
  for (const auto& [name, op] : ops) EXPECT_THROW(op(), StateError) << name;
  // The base class operations need no library.
  EXPECT_EQ(sodium.hmacSha256(k32, k32).size(), 32u);
  // The refused calls must not have initialised the provider on the side.
  EXPECT_FALSE(sodium.isInitialized());
}

TEST(SodiumProviderInit, IdempotentAndPerInstance) {
  SodiumProvider a;
  a.init();
  a.init();
  EXPECT_TRUE(a.isInitialized());
  EXPECT_EQ(a.randomBytes(16).size(), 16u);
  // The initialised state belongs to the object: although a has already brought the library up for
  // this process, b still has to be initialised itself. The library being up already must not make
  // b.init() fail.
  SodiumProvider b;
  EXPECT_FALSE(b.isInitialized());
  b.init();
  EXPECT_EQ(b.pinSaltBytes(), 16u);
}

TEST_F(SodiumProviderTest, AeadVectors) {
  const auto section = loadJson("sodium.json")["chacha20poly1305_original"];
  ASSERT_EQ(section["cases"].size(), 10u);
  for (const auto& c : section["cases"]) {
    SCOPED_TRACE("case " + std::to_string(c["id"].get<int>()));
    const auto key = hexField(c, "key"), nonce = hexField(c, "nonce"), ad = hexField(c, "ad");
    // The combined form is the ciphertext followed by its 16-byte tag, which is the layout that
    // aeadEncrypt returns and aeadDecrypt takes.
    const auto msg = hexField(c, "msg"), combined = hexField(c, "combined");
    // An empty "ad" in the table stands for no additional data; both forms must agree.
    const std::optional<ByteView> adArg = ad.empty() ? std::nullopt : std::optional<ByteView>(ad);
    EXPECT_EQ(hex(m_sodium.aeadEncrypt(msg, nonce, key, adArg)), hex(combined));
    EXPECT_EQ(m_sodium.aeadEncrypt(msg, nonce, key, ad), combined);
    EXPECT_EQ(m_sodium.aeadDecrypt(combined, nonce, key, adArg), msg);
    EXPECT_EQ(m_sodium.aeadDecrypt(combined, nonce, key, ad), msg);
  }
  ASSERT_EQ(section["decrypt_negative"].size(), 5u);
  for (const auto& c : section["decrypt_negative"]) {
    SCOPED_TRACE(c["reason"].get<std::string>());
    const auto ad = hexField(c, "ad");
    // A plain try block is used because the message is checked too: it must be the same text
    // whatever the reason for the refusal. An exception of another type leaves the test and is
    // reported by GoogleTest as a failure.
    try {
      m_sodium.aeadDecrypt(hexField(c, "combined"), hexField(c, "nonce"), hexField(c, "key"), ad);
      ADD_FAILURE() << "decrypted";
    } catch (const CryptoFailure& e) {
      EXPECT_STREQ(e.what(), "A low-level libsodium operation has failed");
    }
  }
}

TEST_F(SodiumProviderTest, AeadRejectsAnyFlippedBit) {
  const auto key = m_sodium.randomBytes(32);
  const auto nonce = m_sodium.randomNonce();
  const auto ad = test::bytesOf("header");
  const auto pt = test::bytesOf("Hallo Welt");
  const auto ct = m_sodium.aeadEncrypt(pt, nonce, key, ad);
  // The plaintext has 10 bytes, so ct has 26: index 0 lies in the encrypted text and index 25 in
  // the tag. The checks below alter one of each.
  ASSERT_EQ(ct.size(), pt.size() + 16);
  // Takes the bytes by value, so the originals stay intact for the later checks and for the final
  // decryption.
  auto flipped = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  EXPECT_THROW(m_sodium.aeadDecrypt(flipped(ct, ct.size() - 1), nonce, key, ad), CryptoFailure);
  EXPECT_THROW(m_sodium.aeadDecrypt(flipped(ct, 0), nonce, key, ad), CryptoFailure);
  EXPECT_THROW(m_sodium.aeadDecrypt(ct, flipped(nonce, 7), key, ad), CryptoFailure);
  EXPECT_THROW(m_sodium.aeadDecrypt(ct, nonce, key, flipped(ad, 2)), CryptoFailure);
  EXPECT_THROW(m_sodium.aeadDecrypt(ct, nonce, flipped(key, 31), ad), CryptoFailure);
  // Leaving out additional data that was used for encryption must fail just as altered data does.
  EXPECT_THROW(m_sodium.aeadDecrypt(ct, nonce, key), CryptoFailure);
  // The untouched input still decrypts, which shows that the refusals above came from the changes
  // and not from a bad set-up.
  EXPECT_EQ(m_sodium.aeadDecrypt(ct, nonce, key, ad), pt);
}

TEST_F(SodiumProviderTest, SecretBoxVectors) {
  const auto section = loadJson("sodium.json")["xsalsa20poly1305_secretbox"];
  ASSERT_EQ(section["cases"].size(), 9u);
  for (const auto& c : section["cases"]) {
    SCOPED_TRACE("case " + std::to_string(c["id"].get<int>()));
    const auto key = hexField(c, "key"), nonce = hexField(c, "nonce"), msg = hexField(c, "msg");
    EXPECT_EQ(hex(m_sodium.secretBoxEncrypt(msg, nonce, key)), c["box"].get<std::string>());
    EXPECT_EQ(m_sodium.secretBoxDecrypt(hexField(c, "box"), nonce, key), msg);
  }
  ASSERT_EQ(section["open_negative"].size(), 4u);
  for (const auto& c : section["open_negative"]) {
    SCOPED_TRACE(c["reason"].get<std::string>());
    const auto box = hexField(c, "box");
    // The length decides which error is due: a 15-byte box is a RangeError, while one of 16 bytes
    // or more reaches the MAC check and fails there as a CryptoFailure.
    if (box.size() < 16) {
      // Too short to hold the MAC: refused before libsodium sees it.
      EXPECT_THROW(m_sodium.secretBoxDecrypt(box, hexField(c, "nonce"), hexField(c, "key")), RangeError);
    } else {
      EXPECT_THROW(m_sodium.secretBoxDecrypt(box, hexField(c, "nonce"), hexField(c, "key")),
                   CryptoFailure);
    }
  }
}

TEST_F(SodiumProviderTest, Ed25519Vectors) {
  const auto section = loadJson("sodium.json")["ed25519"];
  ASSERT_EQ(section["cases"].size(), 5u);
  for (const auto& c : section["cases"]) {
    SCOPED_TRACE("case " + std::to_string(c["id"].get<int>()));
    const auto pk = hexField(c, "pk"), sk = hexField(c, "sk"), msg = hexField(c, "msg");
    // Ed25519 signatures are deterministic, so the same key and message give the same bytes and
    // the result can be compared with a stored signature.
    EXPECT_EQ(hex(m_sodium.ed25519Sign(msg, sk)), c["sig"].get<std::string>());
    EXPECT_TRUE(m_sodium.ed25519Verify(msg, hexField(c, "sig"), pk));
    EXPECT_EQ(hex(m_sodium.ed25519PkToCurve25519(pk)), c["x25519_pk"].get<std::string>());
    EXPECT_EQ(hex(m_sodium.ed25519SkToCurve25519(sk)), c["x25519_sk"].get<std::string>());
  }
  for (const auto& c : section["x25519_from_converted_keys"]) {
    // Here both inputs come from the table, so the agreement is checked without relying on the two
    // conversions above.
    EXPECT_EQ(hex(m_sodium.scalarmult(hexField(c, "a_x25519_sk"), hexField(c, "b_x25519_pk"))),
              c["shared"].get<std::string>());
  }
  for (const auto& c : section["verify_negative"]) {
    SCOPED_TRACE(c["reason"].get<std::string>());
    // These entries need a 64-byte signature and a 32-byte key, since any other length throws
    // instead of returning false.
    EXPECT_FALSE(m_sodium.ed25519Verify(hexField(c, "msg"), hexField(c, "sig"), hexField(c, "pk")));
  }
}

TEST_F(SodiumProviderTest, ConvertedKeysAgree) {
  // Both sides of an agreement over converted identity keys reach the same secret.
  const auto a = m_sodium.generateEd25519KeyPair();
  const auto b = m_sodium.generateEd25519KeyPair();
  ASSERT_EQ(a.publicKey.size(), 32u);
  ASSERT_EQ(a.secretKey.size(), 64u);
  // Each side combines its own converted secret key with the other's converted public key. The
  // conversion is needed because scalarmult takes 32-byte X25519 keys, whereas an Ed25519 secret
  // key has 64 bytes.
  const auto ab = m_sodium.scalarmult(m_sodium.ed25519SkToCurve25519(a.secretKey),
                                      m_sodium.ed25519PkToCurve25519(b.publicKey));
  const auto ba = m_sodium.scalarmult(m_sodium.ed25519SkToCurve25519(b.secretKey),
                                      m_sodium.ed25519PkToCurve25519(a.publicKey));
  EXPECT_EQ(ab, ba);
  // Native X25519 pairs need no conversion: their secret key already has the 32 bytes that
  // scalarmult expects.
  const auto x = m_sodium.generateX25519KeyPair();
  const auto y = m_sodium.generateX25519KeyPair();
  ASSERT_EQ(x.publicKey.size(), 32u);
  ASSERT_EQ(x.secretKey.size(), 32u);
  EXPECT_EQ(m_sodium.scalarmult(x.secretKey, y.publicKey),
            m_sodium.scalarmult(y.secretKey, x.publicKey));
}

TEST_F(SodiumProviderTest, SignAndVerifyGeneratedKey) {
  const auto kp = m_sodium.generateEd25519KeyPair();
  const auto msg = test::bytesOf("pre-key");
  const auto sig = m_sodium.ed25519Sign(msg, kp.secretKey);
  EXPECT_TRUE(m_sodium.ed25519Verify(msg, sig, kp.publicKey));
  EXPECT_FALSE(m_sodium.ed25519Verify(test::bytesOf("pre-kez"), sig, kp.publicKey));
  // A sound signature must still fail under an unrelated key.
  EXPECT_FALSE(m_sodium.ed25519Verify(msg, sig, m_sodium.generateEd25519KeyPair().publicKey));
}

TEST_F(SodiumProviderTest, Ed25519PublicKeyThatDoesNotConvert) {
  // y = 2 is not the encoding of a curve point.
  Bytes bad(32, 0);
  // The encoding is little-endian, so a 2 in the first byte sets y to 2. The length is right,
  // which is why the refusal is a CryptoFailure and not a RangeError.
  bad[0] = 2;
  EXPECT_THROW(m_sodium.ed25519PkToCurve25519(bad), CryptoFailure);
}

TEST_F(SodiumProviderTest, WycheproofX25519) {
  const auto file = loadJson("wycheproof/x25519_test.json");
  size_t count = 0, rejected = 0;
  for (const auto& group : file["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto shared = hexField(t, "shared");
      const auto priv = hexField(t, "private"), pub = hexField(t, "public");
      ++count;
      // The branch follows the expected secret and not the file's result label, because an
      // all-zero secret is what makes the call fail.
      if (shared == Bytes(32, 0)) {
        // A low-order point gives the all-zero secret, which libsodium refuses.
        EXPECT_THROW(m_sodium.scalarmult(priv, pub), CryptoFailure);
        ++rejected;
      } else {
        EXPECT_EQ(hex(m_sodium.scalarmult(priv, pub)), hex(shared));
      }
    }
  }
  EXPECT_EQ(count, file["numberOfTests"].get<size_t>());
  // Pins how many cases take the refusal branch, so a changed table cannot quietly reduce that
  // coverage.
  EXPECT_EQ(rejected, 31u);
}

TEST_F(SodiumProviderTest, ScalarmultAllZeroPointFails) {
  // Multiplying this point gives the all-zero secret for any scalar, so a random secret key does
  // not make the outcome vary.
  EXPECT_THROW(m_sodium.scalarmult(m_sodium.randomBytes(32), Bytes(32, 0)), CryptoFailure);
}

TEST_F(SodiumProviderTest, WycheproofEd25519) {
  const auto file = loadJson("wycheproof/ed25519_test.json");
  size_t count = 0;
  for (const auto& group : file["testGroups"]) {
    // The public key belongs to the group and is shared by all the tests in it.
    const auto pk = unhex(group["publicKey"]["pk"].get<std::string>());
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const auto msg = hexField(t, "msg"), sig = hexField(t, "sig");
      ++count;
      // A signature of the wrong length throws before there is a result to compare. The label is
      // checked first, to make sure that the length rule turns away no signature the file calls
      // valid.
      if (sig.size() != 64) {
        EXPECT_EQ(t["result"], "invalid");
        EXPECT_THROW(m_sodium.ed25519Verify(msg, sig, pk), RangeError);
        continue;
      }
      EXPECT_EQ(m_sodium.ed25519Verify(msg, sig, pk), t["result"] == "valid");
    }
  }
  EXPECT_EQ(count, file["numberOfTests"].get<size_t>());
}

TEST_F(SodiumProviderTest, LengthChecksNameTheArgument) {
  // One call with a bad length and the error it must raise: what labels a failed row in the
  // output, name is the argument the error has to report, allowed is the length quoted in its
  // text, and given is the length it has to carry as its value.
  struct Case {
    const char* what;
    std::function<void()> op;
    const char* name;
    size_t allowed;
    int64_t given;
  };
  // The parentheses matter: b7(7) is seven zero bytes, while braces would make a single byte of
  // value 7. The contents are irrelevant, as the calls are to be refused for their lengths alone.
  const Bytes b7(7), b8(8), b15(15), b16(16), b23(23), b24(24), b31(31), b32(32), b33(33), b63(63),
      b64(64);
  // Each row gets exactly one length wrong, so it is clear which argument the error must name. In
  // the two ciphertext rows 16 is a minimum, the size of the tag; longer input is accepted there
  // even though the text speaks of the only allowed value.
  const std::vector<Case> cases = {
      {"sign sk", [&] { m_sodium.ed25519Sign(b8, b63); }, "secretKey", 64, 63},
      {"verify sig", [&] { m_sodium.ed25519Verify(b8, b63, b32); }, "signature", 64, 63},
      {"verify pk", [&] { m_sodium.ed25519Verify(b8, b64, b31); }, "publicKey", 32, 31},
      {"pk to curve", [&] { m_sodium.ed25519PkToCurve25519(b33); }, "publicKey", 32, 33},
      {"sk to curve", [&] { m_sodium.ed25519SkToCurve25519(b32); }, "secretKey", 64, 32},
      {"scalarmult sk", [&] { m_sodium.scalarmult(b31, b32); }, "secretKey", 32, 31},
      {"scalarmult pk", [&] { m_sodium.scalarmult(b32, b33); }, "publicKey", 32, 33},
      {"aead enc nonce", [&] { m_sodium.aeadEncrypt(b8, b24, b32); }, "nonce", 8, 24},
      {"aead enc key", [&] { m_sodium.aeadEncrypt(b8, b8, b31); }, "key", 32, 31},
      {"aead dec nonce", [&] { m_sodium.aeadDecrypt(b16, b7, b32); }, "nonce", 8, 7},
      {"aead dec key", [&] { m_sodium.aeadDecrypt(b16, b8, b33); }, "key", 32, 33},
      {"aead dec short", [&] { m_sodium.aeadDecrypt(b15, b8, b32); }, "ciphertext", 16, 15},
      {"box enc nonce", [&] { m_sodium.secretBoxEncrypt(b8, b8, b32); }, "nonce", 24, 8},
      {"box enc key", [&] { m_sodium.secretBoxEncrypt(b8, b24, b16); }, "key", 32, 16},
      {"box dec nonce", [&] { m_sodium.secretBoxDecrypt(b16, b23, b32); }, "nonce", 24, 23},
      {"box dec key", [&] { m_sodium.secretBoxDecrypt(b16, b24, b31); }, "key", 32, 31},
      {"box dec short", [&] { m_sodium.secretBoxDecrypt(b15, b24, b32); }, "ciphertext", 16, 15},
      {"pin salt", [&] { m_sodium.derivePinKey("1234", b15); }, "salt", 16, 15},
      {"passphrase salt", [&] { m_sodium.derivePassphraseKey("x", b32); }, "salt", 16, 32},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const RangeError& e) {
      EXPECT_EQ(e.name(), c.name) << c.what;
      // The text stops after "but was", and the offending length travels separately in value().
      // For the first row the text is "Only allowed value is 64, but was" and the value is 63.
      EXPECT_EQ(std::string(e.what()),
                "Only allowed value is " + std::to_string(c.allowed) + ", but was")
          << c.what;
      EXPECT_EQ(e.value(), c.given) << c.what;
    }
  }
}

TEST_F(SodiumProviderTest, RandomSizes) {
  // Asking for no bytes is allowed and gives an empty result.
  EXPECT_EQ(m_sodium.randomBytes(0).size(), 0u);
  EXPECT_EQ(m_sodium.randomBytes(100).size(), 100u);
  // The two nonce kinds are not interchangeable: the AEAD calls take 8 bytes and the secret box
  // calls 24, and each refuses the other's length.
  EXPECT_EQ(m_sodium.randomNonce().size(), 8u);
  EXPECT_EQ(m_sodium.randomSecretBoxNonce().size(), 24u);
  // Two equal draws of 32 bytes are so unlikely that a failure here means the generator repeats
  // itself.
  EXPECT_NE(m_sodium.randomBytes(32), m_sodium.randomBytes(32));
  EXPECT_EQ(m_sodium.pinSaltBytes(), 16u);
}

TEST_F(SodiumProviderTest, SecretBoxRoundTripAndMacFirst) {
  const auto key = m_sodium.randomBytes(32);
  const auto nonce = m_sodium.randomSecretBoxNonce();
  const auto msg = test::bytesOf("group message");
  auto box = m_sodium.secretBoxEncrypt(msg, nonce, key);
  // The box is longer than the message by the 16-byte MAC: 13 bytes become 29.
  ASSERT_EQ(box.size(), msg.size() + 16);
  EXPECT_EQ(m_sodium.secretBoxDecrypt(box, nonce, key), msg);
  // An empty message is valid; its box is the MAC alone, 16 bytes, the shortest input that
  // secretBoxDecrypt accepts.
  EXPECT_EQ(m_sodium.secretBoxDecrypt(m_sodium.secretBoxEncrypt({}, nonce, key), nonce, key),
            Bytes{});
  // In libsodium's combined secret box format the MAC comes first, so this alters the MAC and not
  // the encrypted text, the reverse of the AEAD layout with its tag at the end.
  box[0] ^= 0x80;
  EXPECT_THROW(m_sodium.secretBoxDecrypt(box, nonce, key), CryptoFailure);
}

// Argon2id at the interactive limits costs 64 MiB per call, the moderate one 256 MiB: the vectors
// cover all interactive cases and a single moderate one.
TEST_F(SodiumProviderTest, Argon2idVectors) {
  const auto section = loadJson("sodium.json")["argon2id"];
  const auto& constants = section["constants"];
  // The expected hashes hold for these limits only. A table made with others stops here, before
  // any costly derivation, instead of showing up as wrong hashes.
  ASSERT_EQ(constants["OPSLIMIT_INTERACTIVE"], 2);
  ASSERT_EQ(constants["MEMLIMIT_INTERACTIVE"], 67108864);
  // Set after the first case that is not interactive, so that the later ones are skipped and the
  // expensive derivation runs once.
  bool moderateDone = false;
  size_t interactive = 0;
  for (const auto& c : section["cases"]) {
    SCOPED_TRACE("case " + std::to_string(c["id"].get<int>()));
    const auto password = c["password_utf8"].get<std::string>();
    // The password is hashed as its UTF-8 bytes. Comparing them with the hex column separates a
    // text encoding problem from a wrong hash.
    ASSERT_EQ(test::bytesOf(password), hexField(c, "password"));
    const auto salt = hexField(c, "salt");
    if (c["level"] == "INTERACTIVE") {
      EXPECT_EQ(hex(m_sodium.derivePinKey(password, salt)), c["hash"].get<std::string>());
      ++interactive;
    } else if (!moderateDone) {
      EXPECT_EQ(hex(m_sodium.derivePassphraseKey(password, salt)), c["hash"].get<std::string>());
      moderateDone = true;
    }
  }
  // These two checks make sure that both kinds of case were in the table; without them a missing
  // level would pass unnoticed.
  EXPECT_EQ(interactive, 3u);
  EXPECT_TRUE(moderateDone);
}

TEST_F(SodiumProviderTest, PinKeyChangesWithSaltAndPin) {
  // Both salts have the required 16 bytes, so the keys can differ only through the salt's content.
  // Each derivation here is a full Argon2id run, which makes further variations costly in time and
  // memory.
  const Bytes salt1(16, 0x11), salt2(16, 0x22);
  const auto k1 = m_sodium.derivePinKey("4711", salt1);
  ASSERT_EQ(k1.size(), 32u);
  // Same PIN and salt giving the same key is covered by the known answers above.
  EXPECT_NE(m_sodium.derivePinKey("4711", salt2), k1);
  // No trimming: a trailing blank is part of the PIN.
  EXPECT_NE(m_sodium.derivePinKey("4711 ", salt1), k1);
}

}  // namespace
}  // namespace varnel
