#include "crypto/signer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/errors.h"
#include "core/labels.h"
#include "pqc/mldsa65.h"
#include "support/vectors.h"

namespace varnel {
namespace {

using test::loadJson;
using test::unhex;

std::string item(std::string_view s) {
  std::string out(8, '\0');
  for (int k = 0; k < 8; ++k) out[7 - k] = static_cast<char>((s.size() >> (8 * k)) & 0xFF);
  return out + std::string(s);
}

// One deterministic key pair for the whole suite: key generation is not what is tested here.
class SignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto kp = pqc::mldsa65::keygenInternal(Bytes(32, 0x42));
    s_keyPair =
        new MLDSAKeyPair{kp.publicKey, kp.secretKey, MLDSAKeyPair::fingerprintOf(kp.publicKey)};
  }
  static void TearDownTestSuite() {
    delete s_keyPair;
    s_keyPair = nullptr;
  }
  void SetUp() override { m_signer.setKeyPair(*s_keyPair); }

  static MLDSAKeyPair* s_keyPair;
  Signer m_signer;
};
MLDSAKeyPair* SignerTest::s_keyPair = nullptr;

TEST(MLDSAKeyPair, FingerprintAndJson) {
  const auto c = loadJson("mldsa65.json")["cases"][0];
  const auto pk = unhex(c["pk"].get<std::string>());
  const auto sk = unhex(c["sk"].get<std::string>());
  EXPECT_EQ(MLDSAKeyPair::fingerprintOf(pk),
            "0de9be604c147f7430f4bd3b0c40b26cc91ff9270f3fb60114fe98623bf129c1");
  const MLDSAKeyPair kp{pk, sk, MLDSAKeyPair::fingerprintOf(pk)};
  const auto j = kp.toJson();
  EXPECT_EQ(j.dump(), "{\"publicKey\":\"" + base64Encode(pk) + "\",\"privateKey\":\"" +
                          base64Encode(sk) + "\",\"keyFingerprint\":\"" + kp.keyFingerprint +
                          "\"}");
  const auto back = MLDSAKeyPair::fromJson(j);
  EXPECT_EQ(back.publicKey, pk);
  EXPECT_EQ(back.privateKey, sk);
  // The stored fingerprint is taken as it is.
  auto stored = j;
  stored["keyFingerprint"] = "as stored";
  EXPECT_EQ(MLDSAKeyPair::fromJson(stored).keyFingerprint, "as stored");
}

TEST(MLDSAKeyPair, FromJsonErrors) {
  const MLDSAKeyPair kp{Bytes(3, 1), Bytes(3, 2), "f"};
  for (const char* key : {"publicKey", "privateKey", "keyFingerprint"}) {
    auto missing = kp.toJson();
    missing.erase(key);
    EXPECT_THROW(MLDSAKeyPair::fromJson(missing), TypeError) << key;
    auto wrongType = kp.toJson();
    wrongType[key] = 1;
    EXPECT_THROW(MLDSAKeyPair::fromJson(wrongType), TypeError) << key;
  }
  auto bad = kp.toJson();
  bad["privateKey"] = "***";
  EXPECT_THROW(MLDSAKeyPair::fromJson(bad), FormatError);
}

TEST(MLDSAMode, TextForm) { EXPECT_EQ(toString(MLDSAMode::level3), "MLDSAMode.level3"); }

TEST(PqSignatureAdapter, GenerateSignVerify) {
  const PqSignatureAdapter adapter;
  EXPECT_EQ(adapter.mode(), MLDSAMode::level3);
  const auto generated = adapter.generateKeyPair();
  const auto pk = base64Decode(generated["public_key"].get<std::string>());
  const auto sk = base64Decode(generated["private_key"].get<std::string>());
  ASSERT_EQ(pk.size(), 1952u);
  ASSERT_EQ(sk.size(), 4032u);
  const auto msg = test::bytesOf("bundle entry");
  const auto sig1 = base64Decode(adapter.sign(sk, msg));
  const auto sig2 = base64Decode(adapter.sign(sk, msg));
  ASSERT_EQ(sig1.size(), 3309u);
  EXPECT_NE(sig1, sig2);  // hedged
  EXPECT_TRUE(adapter.verify(pk, msg, sig1));
  EXPECT_TRUE(adapter.verify(pk, msg, sig2));
  // The signature is made under the fixed context, not the empty one.
  EXPECT_TRUE(pqc::mldsa65::verify(pk, msg, labels::bytes(labels::kMlDsaContext), sig1));
  EXPECT_FALSE(pqc::mldsa65::verify(pk, msg, {}, sig1));
  const auto otherContext = pqc::mldsa65::sign(sk, msg, test::bytesOf("other contx"));
  EXPECT_FALSE(adapter.verify(pk, msg, otherContext));

  Bytes flipped = sig1;
  flipped[100] ^= 0x04;
  EXPECT_FALSE(adapter.verify(pk, msg, flipped));
  EXPECT_FALSE(adapter.verify(pk, test::bytesOf("bundle entrz"), sig1));
  // Malformed lengths are a plain false.
  EXPECT_FALSE(adapter.verify(Bytes(pk.begin(), pk.end() - 1), msg, sig1));
  EXPECT_FALSE(adapter.verify(pk, msg, Bytes(sig1.begin(), sig1.end() - 1)));
  EXPECT_FALSE(adapter.verify({}, msg, {}));
}

TEST(Signer, WithoutKeyPair) {
  Signer signer;
  EXPECT_EQ(signer.mode(), MLDSAMode::level3);
  EXPECT_FALSE(signer.keyPair().has_value());
  EXPECT_FALSE(signer.publicKeyBase64().has_value());
  const std::vector<std::function<void()>> ops = {
      [&] { signer.signBytes(test::bytesOf("x")); },
      [&] { signer.signMessage("c", "ct", "n", "", "d", "s", ""); },
  };
  for (const auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "signed without a key";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.message(), "No ML-DSA key pair loaded");
      EXPECT_EQ(e.toString(), "CryptoException: No ML-DSA key pair loaded");
    }
  }
}

TEST(Signer, GenerateKeyPair) {
  Signer signer;
  signer.generateKeyPair();
  ASSERT_TRUE(signer.keyPair().has_value());
  const auto& kp = *signer.keyPair();
  EXPECT_EQ(kp.publicKey.size(), 1952u);
  EXPECT_EQ(kp.privateKey.size(), 4032u);
  EXPECT_EQ(kp.keyFingerprint, MLDSAKeyPair::fingerprintOf(kp.publicKey));
  EXPECT_EQ(signer.publicKeyBase64(), base64Encode(kp.publicKey));
  const auto msg = test::bytesOf("entry");
  EXPECT_TRUE(signer.verifyBytes(msg, *signer.publicKeyBase64(), signer.signBytes(msg)));
}

TEST(Signer, PacketInputLayout) {
  // Version 2: label, device id, blob (here empty: a zero length and no bytes), then the six
  // common items with the empty fifth one.
  EXPECT_EQ(
      toString(Signer::packetSignatureInput("chat", "Y3Q=", "bm9u", "prev", "dev", "user", "")),
      item(labels::kPacketSignatureLabel) + item("dev") + std::string(8, '\0') + item("chat") +
          item("user") + item("Y3Q=") + item("bm9u") + std::string(8, '\0') + item("prev"));
  // Without a device id: the six common items only.
  EXPECT_EQ(toString(Signer::packetSignatureInput("chat", "Y3Q=", "bm9u", "", "", "user", "blob")),
            item("chat") + item("user") + item("Y3Q=") + item("bm9u") + std::string(16, '\0'));
  // Lengths count UTF-8 bytes.
  EXPECT_EQ(
      toString(Signer::packetSignatureInput("\xC3\xA4", "", "", "", "", "", "")).substr(0, 10),
      item("\xC3\xA4"));
}

TEST_F(SignerTest, SignAndVerifyMessage) {
  const auto v2 =
      m_signer.signMessage("chat-1", "Y2lwaGVy", "bm9uY2U=", "ab12", "device-1", "user-1", "c2tk");
  std::vector<std::string> keys;
  for (auto it = v2.begin(); it != v2.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"signature", "signing_key_algo", "sender_key_fingerprint"}));
  EXPECT_EQ(v2["signing_key_algo"], "ML-DSA-65-v2");
  EXPECT_EQ(v2["sender_key_fingerprint"], s_keyPair->keyFingerprint);
  const std::string pk = *m_signer.publicKeyBase64();
  const std::string sig = v2["signature"];
  EXPECT_TRUE(m_signer.verifyMessageSignature("chat-1", "Y2lwaGVy", "bm9uY2U=", "ab12", "device-1",
                                              "user-1", "c2tk", pk, sig));
  // A verifier without a key pair of its own checks just as well.
  EXPECT_TRUE(Signer().verifyMessageSignature("chat-1", "Y2lwaGVy", "bm9uY2U=", "ab12", "device-1",
                                              "user-1", "c2tk", pk, sig));

  const auto v1 = m_signer.signMessage("chat-1", "Y2lwaGVy", "bm9uY2U=", "", "", "user-1", "");
  EXPECT_EQ(v1["signing_key_algo"], "ML-DSA-65");
  EXPECT_TRUE(m_signer.verifyMessageSignature("chat-1", "Y2lwaGVy", "bm9uY2U=", "", "", "user-1",
                                              "", pk, v1["signature"].get<std::string>()));

  // The same packet signed twice: two signatures, both valid.
  const auto again =
      m_signer.signMessage("chat-1", "Y2lwaGVy", "bm9uY2U=", "ab12", "device-1", "user-1", "c2tk");
  EXPECT_NE(again["signature"], v2["signature"]);
  EXPECT_TRUE(m_signer.verifyMessageSignature("chat-1", "Y2lwaGVy", "bm9uY2U=", "ab12", "device-1",
                                              "user-1", "c2tk", pk,
                                              again["signature"].get<std::string>()));
}

TEST_F(SignerTest, AnyChangedItemFailsVerification) {
  const std::string pk = *m_signer.publicKeyBase64();
  const std::string sig =
      m_signer.signMessage("chat", "ct", "nonce", "prev", "dev", "user", "")["signature"];
  struct Fields {
    std::string chat = "chat", ct = "ct", nonce = "nonce", prev = "prev", dev = "dev",
                user = "user", blob = "";
  };
  const std::vector<std::function<void(Fields&)>> changes = {
      [](Fields& f) { f.chat = "chat2"; },
      [](Fields& f) { f.ct = "cu"; },
      [](Fields& f) { f.nonce = "nonc"; },
      [](Fields& f) { f.prev = ""; },
      [](Fields& f) { f.dev = ""; },
      [](Fields& f) { f.dev = "dev2"; },
      [](Fields& f) { f.user = "user2"; },
      [](Fields& f) { f.blob = "x"; },
      [](Fields& f) { std::swap(f.chat, f.user); },
  };
  for (size_t k = 0; k < changes.size(); ++k) {
    Fields f;
    changes[k](f);
    EXPECT_FALSE(m_signer.verifyMessageSignature(f.chat, f.ct, f.nonce, f.prev, f.dev, f.user,
                                                 f.blob, pk, sig))
        << "change " << k;
  }
  // The empty fifth item replaced by any text.
  const std::string filledFifth = item(labels::kPacketSignatureLabel) + item("dev") + item("") +
                                  item("chat") + item("user") + item("ct") + item("nonce") +
                                  item("x") + item("prev");
  EXPECT_FALSE(m_signer.verifyBytes(asBytes(filledFifth), pk, sig));
  const std::string original = item(labels::kPacketSignatureLabel) + item("dev") + item("") +
                               item("chat") + item("user") + item("ct") + item("nonce") + item("") +
                               item("prev");
  EXPECT_TRUE(m_signer.verifyBytes(asBytes(original), pk, sig));
  // Another key does not verify it.
  Signer other;
  other.generateKeyPair();
  EXPECT_FALSE(other.verifyBytes(asBytes(original), *other.publicKeyBase64(), sig));
}

TEST_F(SignerTest, VerifyBytesInputErrors) {
  const std::string pk = *m_signer.publicKeyBase64();
  const auto msg = test::bytesOf("m");
  const std::string sig = m_signer.signBytes(msg);
  EXPECT_THROW(m_signer.verifyBytes(msg, "not base64", sig), FormatError);
  EXPECT_THROW(m_signer.verifyBytes(msg, pk, "@@@@"), FormatError);
  // Well-formed base64 of the wrong length is just false.
  EXPECT_FALSE(m_signer.verifyBytes(msg, "AAAA", sig));
  EXPECT_FALSE(m_signer.verifyBytes(msg, pk, "AAAA"));
  EXPECT_FALSE(m_signer.verifyBytes(msg, pk, ""));
}

TEST(Signer, LeafHash) {
  // Six empty items are 48 zero bytes.
  EXPECT_EQ(Signer::computeLeafHash("", "", "", "", "", ""),
            "17b0761f87b081d5cf10757ccc89f12be355c70e2e29df288b65b30710dcbcd1");
  EXPECT_EQ(Signer::computeLeafHash("msg-1", "user-1", "Y3Q=", "bm9uY2U=", "c2lnbmF0dXJl", ""),
            "195660fc86c695aaa67af9fe1ccde56a1fe35818cf91462b25b0b2d3789bc0c8");
  EXPECT_EQ(Signer::computeLeafHash("msg-2", "user-1", "Y3Q=", "bm9uY2U=", "c2lnbmF0dXJl", "abc"),
            "72322e3cbe82e05a2fc228b7078e262257b73fbbc099d8573dd5859c18c4f8a6");
  // Item boundaries count: moving a character between items changes the hash.
  EXPECT_NE(Signer::computeLeafHash("ab", "c", "", "", "", ""),
            Signer::computeLeafHash("a", "bc", "", "", "", ""));
}

}  // namespace
}  // namespace varnel
