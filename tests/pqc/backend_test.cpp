// The run-time choice between the portable and the AVX2 code. Each path passes every
// known-answer test on its own (CTest runs the suite twice, once with VARNEL_PQC_PORTABLE=1);
// these tests check the choice itself and compare the two paths on inputs no vector file has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "pqc/cpu.h"
#include "pqc/mldsa65.h"
#include "pqc/mlkem768.h"

namespace {

TEST(PqcBackend, StartUpChoiceFollowsCpuAndEnvironment) {
  const bool portableForced = std::getenv("VARNEL_PQC_PORTABLE") != nullptr;
  const auto expected =
      !portableForced && pqc::avx2Supported() ? pqc::Backend::Avx2 : pqc::Backend::Portable;
  EXPECT_EQ(pqc::activeBackend(), expected) << pqc::backendName(pqc::activeBackend());
}

class PqcBothPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pqc::avx2Supported()) GTEST_SKIP() << "this CPU has only the portable path";
  }
  void TearDown() override { pqc::forceBackend(m_startUp); }

  std::vector<uint8_t> seed(int i, int salt) const {
    std::vector<uint8_t> s(32);
    for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<uint8_t>(97 * i + 13 * j + salt);
    return s;
  }

 private:
  pqc::Backend m_startUp = pqc::activeBackend();
};

TEST_F(PqcBothPaths, ForcingSwitchesThePath) {
  ASSERT_TRUE(pqc::forceBackend(pqc::Backend::Portable));
  EXPECT_EQ(pqc::activeBackend(), pqc::Backend::Portable);
  ASSERT_TRUE(pqc::forceBackend(pqc::Backend::Avx2));
  EXPECT_EQ(pqc::activeBackend(), pqc::Backend::Avx2);
}

// Many seeds reach the rarer sampling branches (a matrix entry needing a fourth or sixth
// block, a short-coefficient stream needing a third) that the fixed vectors may miss.
TEST_F(PqcBothPaths, SameBytesOnBothPaths) {
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> out[2];
    for (int path = 0; path < 2; ++path) {
      ASSERT_TRUE(pqc::forceBackend(path ? pqc::Backend::Avx2 : pqc::Backend::Portable));
      auto& o = out[path];
      const auto kem = pqc::mlkem768::keygenInternal(seed(i, 1), seed(i, 2));
      const auto enc = pqc::mlkem768::encapsInternal(kem.encapsulationKey, seed(i, 3));
      auto forged = enc.ciphertext;
      forged[static_cast<size_t>(i) * 41 % forged.size()] ^= 0x10;
      const auto rejected = pqc::mlkem768::decaps(kem.decapsulationKey, forged);
      EXPECT_EQ(pqc::mlkem768::decaps(kem.decapsulationKey, enc.ciphertext), enc.sharedSecret);
      const auto dsa = pqc::mldsa65::keygenInternal(seed(i, 4));
      const auto msg = seed(i, 5);
      const auto sig = pqc::mldsa65::signInternal(dsa.secretKey, msg, {}, seed(i, 6));
      EXPECT_TRUE(pqc::mldsa65::verify(dsa.publicKey, msg, {}, sig));
      for (const auto* v : {&kem.encapsulationKey, &kem.decapsulationKey, &enc.ciphertext,
                            &enc.sharedSecret, &rejected, &dsa.publicKey, &dsa.secretKey, &sig}) {
        o.insert(o.end(), v->begin(), v->end());
      }
    }
    EXPECT_EQ(out[0], out[1]);
  }
}

}  // namespace
