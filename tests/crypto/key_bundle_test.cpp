/*
 * Checks how KeyBundle::generate builds a bundle and how pre-keys and bundles are written as JSON
 * and text. The generation tests run on a fixture with real libsodium keys, because they verify
 * signatures and recompute public keys. The form tests fill the structs by hand with constant
 * bytes, so that the expected strings can be written out. Private halves are optional throughout,
 * and the JSON shows whether one is present.
 */
#include "crypto/key_bundle.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "crypto/sodium_provider.h"

namespace varnel {
namespace {

class KeyBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // init comes before key generation, since libsodium has to be initialised before its other
    // functions are used.
    m_sodium.init();
    m_identity = m_sodium.generateEd25519KeyPair();
  }
  SodiumProvider m_sodium;
  SodiumProvider::KeyPair m_identity;
};

// With a start id of 1000 the hundred one-time pre-keys take ids 1000 to 1099, while the signed
// pre-key has id 0.
TEST_F(KeyBundleTest, GenerateIdsAndSignature) {
  const auto bundle =
      KeyBundle::generate(m_sodium, m_identity.publicKey, m_identity.secretKey, 1000);
  EXPECT_EQ(bundle.identityPublicKey, m_identity.publicKey);
  EXPECT_EQ(bundle.signedPreKey.preKey.id, 0);
  ASSERT_EQ(bundle.oneTimePreKeys.size(), 100u);
  std::set<Bytes> publics;
  for (size_t k = 0; k < 100; ++k) {
    const auto& pk = bundle.oneTimePreKeys[k];
    EXPECT_EQ(pk.id, 1000 + static_cast<int64_t>(k));
    // An ASSERT, because the next step dereferences the optional.
    ASSERT_TRUE(pk.privateKey.has_value());
    // Each one-time pre-key is a real X25519 pair.
    Bytes derived(32);
    ASSERT_EQ(crypto_scalarmult_base(derived.data(), pk.privateKey->data()), 0);
    EXPECT_EQ(derived, pk.publicKey);
    publics.insert(pk.publicKey);
  }
  // The set drops duplicates, so a size of 100 proves that no public key was repeated.
  EXPECT_EQ(publics.size(), 100u);

  const auto& spk = bundle.signedPreKey;
  ASSERT_EQ(spk.preKey.publicKey.size(), 32u);
  ASSERT_EQ(spk.signature.size(), 64u);
  EXPECT_TRUE(m_sodium.ed25519Verify(spk.preKey.publicKey, spk.signature, m_identity.publicKey));
  // One flipped bit, or another key from the same bundle, must fail verification: the signature is
  // bound to this exact public key.
  Bytes other = spk.preKey.publicKey;
  other[0] ^= 1;
  EXPECT_FALSE(m_sodium.ed25519Verify(other, spk.signature, m_identity.publicKey));
  EXPECT_FALSE(m_sodium.ed25519Verify(bundle.oneTimePreKeys[0].publicKey, spk.signature,
                                      m_identity.publicKey));
}

TEST_F(KeyBundleTest, ExistingSignedPreKeyNeedsBothHalves) {
  const auto existing = m_sodium.generateX25519KeyPair();
  const auto reused = KeyBundle::generate(m_sodium, m_identity.publicKey, m_identity.secretKey, 1,
                                          existing.publicKey, existing.secretKey);
  EXPECT_EQ(reused.signedPreKey.preKey.publicKey, existing.publicKey);
  EXPECT_EQ(reused.signedPreKey.preKey.privateKey, existing.secretKey);
  EXPECT_TRUE(m_sodium.ed25519Verify(existing.publicKey, reused.signedPreKey.signature,
                                     m_identity.publicKey));

  // With half a pair given, generate makes a fresh pair and ignores that half; mixing it with a
  // new one would give keys that do not belong together.
  const auto onlyPublic = KeyBundle::generate(m_sodium, m_identity.publicKey, m_identity.secretKey,
                                              1, existing.publicKey);
  EXPECT_NE(onlyPublic.signedPreKey.preKey.publicKey, existing.publicKey);
  const auto onlySecret = KeyBundle::generate(m_sodium, m_identity.publicKey, m_identity.secretKey,
                                              1, std::nullopt, ByteView(existing.secretKey));
  EXPECT_NE(onlySecret.signedPreKey.preKey.privateKey, existing.secretKey);
  EXPECT_NE(onlySecret.signedPreKey.preKey.publicKey, existing.publicKey);
}

TEST(PreKey, JsonForms) {
  // Without a private key the field is left out altogether, not written as null.
  const PreKey outside{7, Bytes(32, 1), std::nullopt};
  EXPECT_EQ(outside.toJson().dump(),
            R"({"id":7,"publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})");
  EXPECT_EQ(outside.toString(), "PreKey(id: 7)");
  const PreKey own{0, Bytes(32, 1), Bytes(32, 2)};
  EXPECT_EQ(own.toJson().dump(),
            R"({"id":0,"publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
            R"("privateKey":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="})");
}

TEST(KeyBundle, JsonAndTextForms) {
  KeyBundle bundle;
  bundle.identityPublicKey = Bytes(32, 0xFF);
  bundle.signedPreKey = SignedPreKey{PreKey{0, Bytes(32, 1), std::nullopt}, Bytes(64, 3)};
  bundle.oneTimePreKeys = {PreKey{5, Bytes(32, 2), std::nullopt},
                           PreKey{6, Bytes(32, 4), std::nullopt}};
  const auto j = bundle.toJson();
  // Iteration follows insertion order in OrderedJson, so this pins the order of the top-level
  // fields.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"identityPublicKey", "signedPreKey", "oneTimePreKeys"}));
  EXPECT_EQ(j["signedPreKey"].dump(),
            R"({"preKey":{"id":0,"publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},)"
            R"("signature":")" +
                base64Encode(Bytes(64, 3)) + "\"}");
  ASSERT_EQ(j["oneTimePreKeys"].size(), 2u);
  EXPECT_EQ(j["oneTimePreKeys"][1]["id"], 6);
  EXPECT_EQ(bundle.signedPreKey.toString(), "SignedPreKey(id: 0)");
  // Bytes of 0xFF give base64 digits of six set bits, which is '/', and the text shows the first
  // eight of them.
  EXPECT_EQ(bundle.toString(), "KeyBundle(identity: ////////\u2026, signedPK: 0, oneTimePKs: 2)");
}

}  // namespace
}  // namespace varnel
