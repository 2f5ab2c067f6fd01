/*
 * Exercises both sides of the X3DH key agreement with an added ML-KEM secret. The fixture creates
 * the keys, aliceInit and bobReceive run the two sides, and expected recomputes the result from
 * the primitives so that agreement on a wrong value is noticed. Further tests vary one input at a
 * time, check the log lines and check refusals. The log is a shared instance, so tests that read
 * it clear it first.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log_service.h"
#include "crypto/double_ratchet.h"
#include "core/labels.h"
#include "crypto/pq_kem.h"

namespace varnel {
namespace {

// Both parties' long-term and pre-key material, and one ML-KEM encapsulation to the responder.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sodium.init();
    alice = sodium.generateEd25519KeyPair();
    bob = sodium.generateEd25519KeyPair();
    signedPreKey = sodium.generateX25519KeyPair();
    oneTimePreKey = sodium.generateX25519KeyPair();
    // The key pair is needed only here: the handshake functions take the finished KEM secret, so
    // the tests keep just that.
    KemKeyPair kem = PqKem::generateKeyPair();
    KemEncapsulation enc = PqKem::encapsulate(kem.publicKey);
    kemSecret = enc.sharedSecret;
    // ML-KEM answers a mismatched ciphertext with a different secret and not with an error, so the
    // two values have to be compared.
    EXPECT_EQ(PqKem::decapsulate(enc.ciphertext, kem.secretKey), kemSecret);
  }

  X3DHAliceResult aliceInit(bool withOneTimePreKey = true) {
    // The one-time key and its id are given or left out together. Each call makes a new ephemeral
    // key, so two calls never yield the same secret in practice.
    return x3dhAliceInit(sodium, bob.publicKey, signedPreKey.publicKey,
                         withOneTimePreKey ? std::optional<ByteView>(oneTimePreKey.publicKey)
                                           : std::nullopt,
                         withOneTimePreKey ? std::optional<int64_t>(17) : std::nullopt,
                         alice.publicKey, alice.secretKey, kemSecret);
  }

  Bytes bobReceive(const X3DHAliceResult& r) {
    // Always hands over the one-time secret key, so the result matches only a handshake that
    // aliceInit started with one.
    return x3dhBobReceive(sodium, r.ephemeralPublicKey, alice.publicKey, bob.publicKey,
                          bob.secretKey, kemSecret, oneTimePreKey.secretKey,
                          signedPreKey.secretKey);
  }

  // The derivation written out: HKDF over the DH outputs and the KEM secret, salted with the
  // tag and both identities, initiator first.
  Bytes expected(const X3DHAliceResult& r, bool withDh4, bool initiatorFirst = true) {
    // The identities are Ed25519 signing keys and must be converted to Curve25519 before they can
    // take part in a Diffie-Hellman step.
    const Bytes ikA = sodium.ed25519PkToCurve25519(alice.publicKey);
    const Bytes ikB = sodium.ed25519PkToCurve25519(bob.publicKey);
    const Bytes ikASecret = sodium.ed25519SkToCurve25519(alice.secretKey);
    // The order is part of the derivation: identity with signed pre-key, ephemeral with identity,
    // ephemeral with signed pre-key. Swapping two of them would change the secret.
    Bytes input = concat({sodium.scalarmult(ikASecret, signedPreKey.publicKey),
                          sodium.scalarmult(r.ephemeralSecretKey, ikB),
                          sodium.scalarmult(r.ephemeralSecretKey, signedPreKey.publicKey)});
    if (withDh4) append(input, sodium.scalarmult(r.ephemeralSecretKey, oneTimePreKey.publicKey));
    append(input, kemSecret);
    // Each part is 32 bytes: three DH outputs and the KEM secret make 128, and the fourth DH makes
    // 160.
    EXPECT_EQ(input.size(), withDh4 ? 160u : 128u);
    // The salt hashes the converted identity keys, not the Ed25519 originals. Swapping the two
    // gives the value that the first test expects not to match.
    const Bytes salt = sha256(concat({labels::bytes(labels::kX3dhSaltTag),
                                      initiatorFirst ? ikA : ikB, initiatorFirst ? ikB : ikA}));
    return sodium.hkdf(input, 32, ByteView(salt));
  }

  SodiumProvider sodium;
  SodiumProvider::KeyPair alice, bob, signedPreKey, oneTimePreKey;
  Bytes kemSecret;
};

TEST_F(HandshakeTest, BothSidesDeriveTheSameSecret) {
  const X3DHAliceResult r = aliceInit();
  EXPECT_EQ(r.sharedSecret.size(), 32u);
  EXPECT_EQ(r.ephemeralPublicKey.size(), 32u);
  EXPECT_EQ(r.ephemeralSecretKey.size(), 32u);
  EXPECT_EQ(r.usedOneTimePreKeyId, 17);
  EXPECT_EQ(bobReceive(r), r.sharedSecret);
  // Equality of the two sides would also hold if both made the same mistake; this ties them to the
  // written-out derivation.
  EXPECT_EQ(r.sharedSecret, expected(r, true));
  // The initiator's identity always comes first in the salt.
  EXPECT_NE(r.sharedSecret, expected(r, true, false));
}

TEST_F(HandshakeTest, EveryInputChangesTheSecret) {
  const X3DHAliceResult r = aliceInit();
  const Bytes sk = r.sharedSecret;
  const auto other = sodium.generateX25519KeyPair();
  const auto otherIdentity = sodium.generateEd25519KeyPair();
  Bytes otherKem = kemSecret;
  // A single flipped bit in the last byte also shows that the KEM secret is used to its full
  // length.
  otherKem[31] ^= 1;
  // Each replacement is a valid key, so the receiver gets a different secret and not an error. The
  // responder identity is swapped as a whole pair, and the last entry repeats Alice's side with a
  // new ephemeral.
  const std::vector<std::pair<const char*, Bytes>> variants = {
      {"ephemeral", x3dhBobReceive(sodium, other.publicKey, alice.publicKey, bob.publicKey,
                                   bob.secretKey, kemSecret, oneTimePreKey.secretKey,
                                   signedPreKey.secretKey)},
      {"initiator identity",
       x3dhBobReceive(sodium, r.ephemeralPublicKey, otherIdentity.publicKey, bob.publicKey,
                      bob.secretKey, kemSecret, oneTimePreKey.secretKey, signedPreKey.secretKey)},
      {"responder identity",
       x3dhBobReceive(sodium, r.ephemeralPublicKey, alice.publicKey, otherIdentity.publicKey,
                      otherIdentity.secretKey, kemSecret, oneTimePreKey.secretKey,
                      signedPreKey.secretKey)},
      {"kem secret", x3dhBobReceive(sodium, r.ephemeralPublicKey, alice.publicKey, bob.publicKey,
                                    bob.secretKey, otherKem, oneTimePreKey.secretKey,
                                    signedPreKey.secretKey)},
      {"one-time pre-key",
       x3dhBobReceive(sodium, r.ephemeralPublicKey, alice.publicKey, bob.publicKey, bob.secretKey,
                      kemSecret, other.secretKey, signedPreKey.secretKey)},
      {"signed pre-key",
       x3dhBobReceive(sodium, r.ephemeralPublicKey, alice.publicKey, bob.publicKey, bob.secretKey,
                      kemSecret, oneTimePreKey.secretKey, other.secretKey)},
      {"new ephemeral", aliceInit().sharedSecret},
  };
  for (const auto& [name, value] : variants) EXPECT_NE(value, sk) << name;
}

TEST_F(HandshakeTest, WithoutOneTimePreKeyTheInputHasNoDh4) {
  LogService::instance().clear();
  const X3DHAliceResult r = aliceInit(false);
  EXPECT_EQ(r.usedOneTimePreKeyId, std::nullopt);
  EXPECT_EQ(r.sharedSecret, expected(r, false));
  EXPECT_NE(r.sharedSecret, expected(r, true));
  // The responder always mixes in a one-time pre-key, so it cannot complete this handshake.
  EXPECT_NE(bobReceive(r), r.sharedSecret);
  const auto logs = LogService::instance().logs();
  ASSERT_FALSE(logs.empty());
  // Entries are in the order of the calls, so the front one is Alice's although bobReceive has
  // logged since. The assertion before it matters because front() on an empty list is undefined.
  EXPECT_EQ(logs.front().message,
            "[X3DH AliceInit] DH1=<redacted> DH2=<redacted> DH3=<redacted> (no DH4) +ML-KEM "
            "SK=<redacted> OTPK-ID=null Salt=<redacted>");
}

TEST_F(HandshakeTest, DebugLinesCarryNoKeyMaterial) {
  LogService::instance().clear();
  const X3DHAliceResult r = aliceInit();
  const Bytes sk = bobReceive(r);
  const auto logs = LogService::instance().logs();
  ASSERT_EQ(logs.size(), 2u);
  // Comparing the whole line means that a value printed in place of a marker fails the test. The
  // pre-key id 17 is the only input shown.
  EXPECT_EQ(logs[0].message,
            "[X3DH AliceInit] DH1=<redacted> DH2=<redacted> DH3=<redacted> DH4=<redacted> "
            "+ML-KEM SK=<redacted> OTPK-ID=17 Salt=<redacted>");
  EXPECT_EQ(logs[1].message,
            "[X3DH BobReceive] DH1=<redacted> DH2=<redacted> DH3=<redacted> DH4=<redacted> "
            "+ML-KEM SK=<redacted> Salt=<redacted>");
  EXPECT_EQ(logs[0].level, LogLevel::debug);
}

TEST_F(HandshakeTest, RefusesBadInputWithoutLogging) {
  LogService::instance().clear();
  const Bytes shortKem(31, 1);
  try {
    x3dhAliceInit(sodium, bob.publicKey, signedPreKey.publicKey, std::nullopt, std::nullopt,
                  alice.publicKey, alice.secretKey, shortKem);
    // Reached only if the call did not throw; without it a missing refusal would pass unnoticed.
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "ML-KEM-Geheimnis muss 32 Bytes haben, hat 31");
  }
  const X3DHAliceResult r = aliceInit();
  // The successful aliceInit above writes a line of its own. Clearing again leaves the final check
  // to cover the three refused calls that follow.
  LogService::instance().clear();
  try {
    x3dhBobReceive(sodium, r.ephemeralPublicKey, alice.publicKey, bob.publicKey, bob.secretKey,
                   Bytes(33, 1), oneTimePreKey.secretKey, signedPreKey.secretKey);
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "ML-KEM-Geheimnis muss 32 Bytes haben, hat 33");
  }
  // A low-order point as the ephemeral key, and a wrongly sized signed pre-key.
  EXPECT_THROW(x3dhBobReceive(sodium, Bytes(32, 0), alice.publicKey, bob.publicKey,
                              bob.secretKey, kemSecret, oneTimePreKey.secretKey,
                              signedPreKey.secretKey),
               CryptoFailure);
  // A wrong length is reported as RangeError, apart from the CryptoFailure for a key that has the
  // right size but is unusable.
  EXPECT_THROW(x3dhAliceInit(sodium, bob.publicKey, Bytes(31, 9), std::nullopt, std::nullopt,
                             alice.publicKey, alice.secretKey, kemSecret),
               RangeError);
  EXPECT_TRUE(LogService::instance().logs().empty());
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(hexEncode(sha256(Bytes{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest matches only if asBytes leaves out the terminating zero of the literal.
  EXPECT_EQ(hexEncode(sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace varnel
