/*
 * Checks ML-DSA-65 first against stored answers, then by properties of keys made on the spot. The
 * vector tests load a JSON document, turn its hex fields into bytes, recompute keys and signatures
 * through entry points that take their randomness as an argument, and compare the results byte for
 * byte. Case counts or non-empty lists are asserted as well, since a loop over an empty list would
 * pass without testing anything. The property tests share one key pair and one signature, made
 * once for the suite, so a test that alters a signature works on its own copy.
 */
#include "pqc/mldsa65.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/vectors.h"

namespace {

namespace dsa = pqc::mldsa65;
using varnel::test::bytesOf;
using varnel::test::loadJson;
using varnel::test::unhex;

// The field must be present and hold a string: operator[] on a const JSON object may not be asked
// for a missing key, and get throws on another type. Use optionalBytes for a field that some tests
// leave out.
std::vector<uint8_t> bytes(const nlohmann::json& j, const char* field) {
  return unhex(j[field].get<std::string>());
}

// An absent field becomes an empty vector, which callers pass on as the empty context. The
// contains check has to come first because bytes may not look up a missing key.
std::vector<uint8_t> optionalBytes(const nlohmann::json& j, const char* field) {
  return j.contains(field) ? bytes(j, field) : std::vector<uint8_t>{};
}

// Builds the trace label from the field's name and number, so idField "tcId" with value 7 gives
// "tcId 7". The id must be numeric.
std::string caseName(const nlohmann::json& j, const char* idField) {
  return std::string(idField) + " " + std::to_string(j[idField].get<int>());
}

// Passing a fixed randomizer makes signInternal repeatable, so its output can be compared byte for
// byte. The length has to be 32; WrongLengthsAreRefused shows that 31 bytes throw.
const std::vector<uint8_t> kZeroRnd(32, 0);

// ---- generated vectors ----

TEST(MlDsa65Vectors, KeygenSignVerify) {
  const auto doc = loadJson("mldsa65.json");
  ASSERT_EQ(doc["cases"].size(), 12u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(caseName(c, "id"));
    const auto kp = dsa::keygenInternal(bytes(c, "xi"));
    EXPECT_EQ(kp.publicKey, bytes(c, "pk"));
    EXPECT_EQ(kp.secretKey, bytes(c, "sk"));
    const auto msg = bytes(c, "msg"), ctx = bytes(c, "ctx");
    // Compares the decoded length with the one recorded beside it, so a damaged context is
    // reported as such and not as a signature mismatch. Being an ASSERT, it ends the whole test,
    // not just this case.
    ASSERT_EQ(ctx.size(), c["ctx_len"].get<size_t>());
    for (const auto& s : c["signatures"]) {
      SCOPED_TRACE(s["mode"].get<std::string>());
      // Signs with the key from the vector, not with kp.secretKey, so a key generation error does
      // not also show up as a signing error.
      EXPECT_EQ(dsa::signInternal(bytes(c, "sk"), msg, ctx, bytes(s, "rnd")), bytes(s, "sig"));
      EXPECT_EQ(dsa::verify(bytes(c, "pk"), msg, ctx, bytes(s, "sig")), s["verify"].get<bool>());
    }
  }
}

TEST(MlDsa65Vectors, VerifyNegative) {
  const auto doc = loadJson("mldsa65.json");
  ASSERT_EQ(doc["verify_negative"].size(), 15u);
  for (const auto& c : doc["verify_negative"]) {
    SCOPED_TRACE(caseName(c, "id") + " " + c["reason"].get<std::string>());
    // The bad input has to come back as false. An exception from verify would fail the test too.
    EXPECT_FALSE(dsa::verify(bytes(c, "pk"), bytes(c, "msg"), bytes(c, "ctx"), bytes(c, "sig")));
  }
}

// ---- NIST ACVP ----

TEST(MlDsa65Acvp, KeyGen) {
  const auto doc = loadJson("acvp/mldsa65_acvp.json");
  ASSERT_FALSE(doc["keyGen"].empty());
  for (const auto& c : doc["keyGen"]) {
    SCOPED_TRACE(caseName(c, "tcId"));
    const auto kp = dsa::keygenInternal(bytes(c, "seed"));
    EXPECT_EQ(kp.publicKey, bytes(c, "pk"));
    EXPECT_EQ(kp.secretKey, bytes(c, "sk"));
  }
}

TEST(MlDsa65Acvp, SigGenPure) {
  const auto doc = loadJson("acvp/mldsa65_acvp.json");
  ASSERT_FALSE(doc["sigGen_external_pure"].empty());
  for (const auto& c : doc["sigGen_external_pure"]) {
    SCOPED_TRACE(caseName(c, "tcId"));
    const auto sig = dsa::signInternal(bytes(c, "sk"), bytes(c, "message"), bytes(c, "context"),
                                       bytes(c, "rnd"));
    EXPECT_EQ(sig, bytes(c, "signature"));
    // Verifies the signature just computed, so if the comparison above fails, this line still
    // tells whether sign and verify agree with each other.
    EXPECT_TRUE(dsa::verify(bytes(c, "pk"), bytes(c, "message"), bytes(c, "context"), sig));
  }
}

TEST(MlDsa65Acvp, SigGenInternal) {
  const auto doc = loadJson("acvp/mldsa65_acvp.json");
  ASSERT_FALSE(doc["sigGen_internal"].empty());
  for (const auto& c : doc["sigGen_internal"]) {
    SCOPED_TRACE(caseName(c, "tcId"));
    // Here the message is signed exactly as given, with no context argument and no prefix added.
    // The check below must therefore use verifyFormatted, because verify works on the prefixed
    // form and would reject this signature.
    const auto sig = dsa::signFormatted(bytes(c, "sk"), bytes(c, "message"), bytes(c, "rnd"));
    EXPECT_EQ(sig, bytes(c, "signature"));
    EXPECT_TRUE(dsa::verifyFormatted(bytes(c, "pk"), bytes(c, "message"), sig));
  }
}

// verify, and verify under the key expanded once as a batch of messages uses it: the two must
// agree on every case.
bool verifyBothWays(std::span<const uint8_t> pk, std::span<const uint8_t> msg,
                    std::span<const uint8_t> ctx, std::span<const uint8_t> sig) {
  const bool plain = dsa::verify(pk, msg, ctx, sig);
  const auto key = dsa::expandPublicKey(pk);
  // Expansion must give null exactly when the key has the wrong length. A key of the right length
  // has to expand even if the signature then fails.
  EXPECT_EQ(key != nullptr, pk.size() == dsa::kPublicKeySize);
  // The && keeps a null key from being dereferenced and counts it as a rejection, so for a key of
  // the wrong length plain must be false as well.
  EXPECT_EQ(key && dsa::verify(*key, msg, ctx, sig), plain);
  return plain;
}

TEST(MlDsa65Acvp, SigVerPure) {
  const auto doc = loadJson("acvp/mldsa65_acvp.json");
  ASSERT_FALSE(doc["sigVer_external_pure"].empty());
  for (const auto& c : doc["sigVer_external_pure"]) {
    SCOPED_TRACE(caseName(c, "tcId") + " " + c["reason"].get<std::string>());
    // The spans view temporary vectors, which live until the end of this full expression and so
    // outlast the call.
    EXPECT_EQ(verifyBothWays(bytes(c, "pk"), bytes(c, "message"), bytes(c, "context"),
                             bytes(c, "signature")),
              c["testPassed"].get<bool>());
  }
}

// ---- Wycheproof ----

TEST(MlDsa65Wycheproof, Verify) {
  const auto doc = loadJson("wycheproof/mldsa_65_verify_test.json");
  int count = 0;
  for (const auto& g : doc["testGroups"]) {
    const auto pk = bytes(g, "publicKey");
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(caseName(t, "tcId") + " " + t["comment"].get<std::string>());
      ++count;
      const bool ok = verifyBothWays(pk, bytes(t, "msg"), optionalBytes(t, "ctx"), bytes(t, "sig"));
      // Only the exact string "valid" expects acceptance; any other result word means that the
      // signature must be rejected.
      EXPECT_EQ(ok, t["result"] == "valid");
    }
  }
  // Compares the tests visited with the total the document declares, which catches a group or test
  // list that was skipped or read as empty.
  EXPECT_EQ(count, doc["numberOfTests"].get<int>());
}

// Deterministic signing from a seed (hedged where the test carries rnd). Tests that give only
// the externally computed mu are outside this API and are counted, not run.
TEST(MlDsa65Wycheproof, SignFromSeed) {
  const auto doc = loadJson("wycheproof/mldsa_65_sign_seed_test.json");
  int run = 0, externalMu = 0;
  for (const auto& g : doc["testGroups"]) {
    const auto seed = bytes(g, "privateSeed");
    // A seed of the wrong length yields no key, so the tests of this group cannot be signed. The
    // throw is checked once, each test must be marked invalid, and each still counts as run to
    // keep the total below right.
    if (seed.size() != dsa::kSeedSize) {
      SCOPED_TRACE("seed of " + std::to_string(seed.size()) + " bytes");
      EXPECT_THROW(dsa::keygenInternal(seed), std::invalid_argument);
      for (const auto& t : g["tests"]) {
        EXPECT_EQ(t["result"], "invalid");
        ++run;
      }
      continue;
    }
    const auto kp = dsa::keygenInternal(seed);
    EXPECT_EQ(kp.publicKey, bytes(g, "publicKey"));
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(caseName(t, "tcId") + " " + t["comment"].get<std::string>());
      if (!t.contains("msg")) {
        ++externalMu;
        continue;
      }
      ++run;
      const auto msg = bytes(t, "msg"), ctx = optionalBytes(t, "ctx");
      const auto rnd = t.contains("rnd") ? bytes(t, "rnd") : kZeroRnd;
      if (t["result"] == "valid") {
        const auto sig = dsa::signInternal(kp.secretKey, msg, ctx, rnd);
        EXPECT_EQ(sig, bytes(t, "sig"));
        EXPECT_TRUE(dsa::verify(kp.publicKey, msg, ctx, sig));
      } else {
        // The key pair already exists at this point, so the exception can only come from the
        // signing call, not from key generation.
        EXPECT_THROW(dsa::signInternal(kp.secretKey, msg, ctx, rnd), std::invalid_argument);
      }
    }
  }
  EXPECT_EQ(run + externalMu, doc["numberOfTests"].get<int>());
  // The sum above would also hold if each test had been skipped as externalMu, for example with
  // run at 0. This lower bound makes sure that signing was really exercised.
  EXPECT_GT(run, 80);
}

// ---- properties ----

class MlDsa65Signed : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so key generation and signing are paid for once.
  // The keys must be made before the signature, which reads the secret key.
  static void SetUpTestSuite() {
    s_keys = new dsa::KeyPair(dsa::keygen());
    s_sig = new std::vector<uint8_t>(dsa::sign(s_keys->secretKey, kMessage, kContext));
  }
  static void TearDownTestSuite() {
    delete s_keys;
    delete s_sig;
  }

  static inline const std::vector<uint8_t> kMessage = bytesOf("a message to be signed");
  static inline const std::vector<uint8_t> kContext = bytesOf("context-1234");
  static inline dsa::KeyPair* s_keys = nullptr;
  static inline std::vector<uint8_t>* s_sig = nullptr;
};

TEST_F(MlDsa65Signed, RoundTrip) {
  ASSERT_EQ(s_keys->publicKey.size(), dsa::kPublicKeySize);
  ASSERT_EQ(s_keys->secretKey.size(), dsa::kSecretKeySize);
  // FlippedSignatureBitFails indexes up to kSignatureSize - 1, so the real length has to match the
  // constant.
  ASSERT_EQ(s_sig->size(), dsa::kSignatureSize);
  EXPECT_TRUE(dsa::verify(s_keys->publicKey, kMessage, kContext, *s_sig));
}

// One flipped bit anywhere (challenge hash, z, hint area) must break the signature.
TEST_F(MlDsa65Signed, FlippedSignatureBitFails) {
  // The signature is a 48-byte challenge hash, then z in 5 * 640 = 3200 bytes, then the hints.
  // That puts the borders at 47/48 and at 3247/3248, since 48 + 3200 = 3248. The list takes both
  // sides of each border, one byte within z and the last byte.
  for (size_t index : {size_t{0}, size_t{47}, size_t{48}, size_t{1700}, size_t{3247}, size_t{3248},
                       dsa::kSignatureSize - 1}) {
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(std::to_string(index) + "/" + std::to_string(mask));
      auto sig = *s_sig;
      sig[index] ^= mask;
      EXPECT_FALSE(dsa::verify(s_keys->publicKey, kMessage, kContext, sig));
    }
  }
}

TEST_F(MlDsa65Signed, WrongContextOrMessageFails) {
  EXPECT_FALSE(dsa::verify(s_keys->publicKey, kMessage, bytesOf("context-1235"), *s_sig));
  // An empty context is not a wildcard: the signature is bound to the context it was made with.
  EXPECT_FALSE(dsa::verify(s_keys->publicKey, kMessage, {}, *s_sig));
  EXPECT_FALSE(dsa::verify(s_keys->publicKey, bytesOf("a message to be signeD"), kContext, *s_sig));
  EXPECT_FALSE(dsa::verify(dsa::keygen().publicKey, kMessage, kContext, *s_sig));
}

TEST_F(MlDsa65Signed, MalformedInputsReturnFalse) {
  const auto& pk = s_keys->publicKey;
  std::vector<uint8_t> sig = *s_sig;
  sig.push_back(0);
  EXPECT_FALSE(dsa::verify(pk, kMessage, kContext, sig));
  // The vector is one byte too long here, so this drops the added zero and the last real byte.
  // What remains is a true prefix of the valid signature, wrong only in its length.
  sig.resize(dsa::kSignatureSize - 1);
  EXPECT_FALSE(dsa::verify(pk, kMessage, kContext, sig));
  EXPECT_FALSE(dsa::verify(pk, kMessage, kContext, {}));
  EXPECT_FALSE(dsa::verify({}, kMessage, kContext, *s_sig));
  EXPECT_FALSE(dsa::verify(std::span(pk).first(pk.size() - 1), kMessage, kContext, *s_sig));
  // A context of 256 bytes makes verify return false, while the signing calls in
  // ContextLengthLimit throw for the same length.
  EXPECT_FALSE(dsa::verify(pk, kMessage, std::vector<uint8_t>(256, 'c'), *s_sig));
}

TEST_F(MlDsa65Signed, HedgedSignaturesDiffer) {
  const auto other = dsa::sign(s_keys->secretKey, kMessage, kContext);
  // sign draws a fresh randomizer for each call, so the same key, message and context give
  // different signatures, and both must verify.
  EXPECT_NE(other, *s_sig);
  EXPECT_TRUE(dsa::verify(s_keys->publicKey, kMessage, kContext, other));
  // With a zero randomizer the signature is a function of key and message alone.
  EXPECT_EQ(dsa::signInternal(s_keys->secretKey, kMessage, kContext, kZeroRnd),
            dsa::signInternal(s_keys->secretKey, kMessage, kContext, kZeroRnd));
}

// The pure variant signs 0x00 || len || ctx || msg: the formatted entry points must agree.
TEST_F(MlDsa65Signed, PureSigningIsFormattedSigning) {
  // The context has 12 bytes and the message 22, so the formatted input is 00 0C, the context and
  // the message, 36 bytes in total. The cast keeps the length intact only up to 255.
  std::vector<uint8_t> formatted = {0x00, static_cast<uint8_t>(kContext.size())};
  formatted.insert(formatted.end(), kContext.begin(), kContext.end());
  formatted.insert(formatted.end(), kMessage.begin(), kMessage.end());
  // Both signing calls need the same randomizer, otherwise their outputs would differ even with
  // equal formatting.
  const std::vector<uint8_t> rnd(32, 0x11);
  const auto sig = dsa::signInternal(s_keys->secretKey, kMessage, kContext, rnd);
  EXPECT_EQ(dsa::signFormatted(s_keys->secretKey, formatted, rnd), sig);
  EXPECT_TRUE(dsa::verifyFormatted(s_keys->publicKey, formatted, sig));
  EXPECT_FALSE(dsa::verifyFormatted(s_keys->publicKey, kMessage, sig));
}

TEST_F(MlDsa65Signed, ContextLengthLimit) {
  // The context length is stored in one byte, so 255 is the largest that fits; 256 would wrap to
  // 0. The limit is tested from both sides.
  const std::vector<uint8_t> ctx255(255, 'x'), ctx256(256, 'x');
  const auto sig = dsa::sign(s_keys->secretKey, kMessage, ctx255);
  EXPECT_TRUE(dsa::verify(s_keys->publicKey, kMessage, ctx255, sig));
  EXPECT_THROW(dsa::sign(s_keys->secretKey, kMessage, ctx256), std::invalid_argument);
  EXPECT_THROW(dsa::signInternal(s_keys->secretKey, kMessage, ctx256, kZeroRnd),
               std::invalid_argument);
}

TEST(MlDsa65, WrongLengthsAreRefused) {
  EXPECT_THROW(dsa::keygenInternal(std::vector<uint8_t>(31)), std::invalid_argument);
  EXPECT_THROW(dsa::keygenInternal(std::vector<uint8_t>(33)), std::invalid_argument);
  // A valid key pair is needed from here on, so that in each call below only the length under test
  // is wrong.
  const auto kp = dsa::keygenInternal(std::vector<uint8_t>(32, 5));
  const auto msg = bytesOf("m");
  EXPECT_THROW(dsa::signInternal(kp.secretKey, msg, {}, std::vector<uint8_t>(31)),
               std::invalid_argument);
  const std::vector<uint8_t> shortSk(kp.secretKey.begin(), kp.secretKey.end() - 1);
  EXPECT_THROW(dsa::sign(shortSk, msg, {}), std::invalid_argument);
  EXPECT_THROW(dsa::signFormatted(shortSk, msg, kZeroRnd), std::invalid_argument);
}

}  // namespace
