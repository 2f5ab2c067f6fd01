#include "pqc/mlkem768.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pqc/bit_pack.h"
#include "pqc/cpu.h"
#include "pqc/keccak.h"
#include "pqc/mlkem768_kernels.h"
#include "pqc/modular.h"
#include "pqc/secure.h"

namespace pqc::mlkem768 {

namespace {

// The ring kernels, portable build; the AVX2 build of the same code is in mlkem768_avx2.cpp.
namespace ring {
#include "pqc/mlkem768_ring.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace ring

using ring::barrettReduce;
using ring::fqmul;
using ring::kK;
using ring::kN;
using ring::kQ;
using ring::kRSquared;

constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPolyVecBytes = kK * kPolyBytes;
constexpr size_t kUBytes = kK * kN * kDu / 8;
constexpr size_t kVBytes = kN * kDv / 8;
constexpr size_t kCbdBytes = 128;  // eta = 2 for both noise distributions of this level

static_assert(kPolyVecBytes + 32 == kEncapsulationKeySize);
static_assert(kPolyVecBytes + kEncapsulationKeySize + 64 == kDecapsulationKeySize);
static_assert(kUBytes + kVBytes == kCiphertextSize);

// Maps (-q, q) onto [0, q) without a branch.
inline int16_t toCanonical(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }

// round(2^d * x / q) mod 2^d for x in [0, q), by a multiplication instead of a division so that
// the time does not depend on x.
constexpr uint32_t kCompressShift = 36;
constexpr uint64_t kCompressMultiplier = ((uint64_t{1} << kCompressShift) + kQ - 1) / kQ;

constexpr uint32_t compress(uint32_t x, int d) {
  const uint64_t t = (static_cast<uint64_t>(x) << d) + kQ / 2;
  return static_cast<uint32_t>((t * kCompressMultiplier) >> kCompressShift) & ((1u << d) - 1);
}

constexpr uint32_t decompress(uint32_t y, int d) {
  return (y * static_cast<uint32_t>(kQ) + (1u << (d - 1))) >> d;
}

constexpr bool compressMatchesDivision(int d) {
  for (uint32_t x = 0; x < static_cast<uint32_t>(kQ); ++x) {
    const uint32_t exact = (((x << d) + kQ / 2) / kQ) & ((1u << d) - 1);
    if (compress(x, d) != exact) return false;
  }
  return true;
}
static_assert(compressMatchesDivision(1) && compressMatchesDivision(kDv) &&
              compressMatchesDivision(kDu));

// ---- polynomials ----

struct Poly {
  std::array<int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;


void ntt(Poly& p) {
  if (detail::g_useAvx2) {
    nttAvx2(p.c.data());
  } else {
    ring::ntt(p.c.data());
  }
}

void invNtt(Poly& p) {
  if (detail::g_useAvx2) {
    invNttAvx2(p.c.data());
  } else {
    ring::invNtt(p.c.data());
  }
}

void innerProduct(Poly& r, const PolyVec& a, const PolyVec& b) {
  if (detail::g_useAvx2) {
    innerProductAvx2(r.c.data(), a[0].c.data(), b[0].c.data());
  } else {
    ring::innerProduct(r.c.data(), a[0].c.data(), b[0].c.data());
  }
}

// Appends the 12-bit candidates below q in buf[0, len) to p, from position count on; returns
// the new count (public data only).
inline int acceptUniform(Poly& p, int count, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  if (detail::g_useAvx2) pos = acceptUniformAvx2(p.c.data(), count, buf, len);
  for (; pos + 3 <= len && count < kN; pos += 3) {
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) p.c[count++] = static_cast<int16_t>(d1);
    if (d2 < kQ && count < kN) p.c[count++] = static_cast<int16_t>(d2);
  }
  return count;
}

// Uniform polynomial in the NTT domain from SHAKE128(rho || b0 || b1), by rejection of 12-bit
// candidates >= q (public data only).
void sampleNtt(Poly& p, const uint8_t* rho, uint8_t b0, uint8_t b1) {
  Shake128 xof;
  xof.absorb(std::span<const uint8_t>(rho, 32));
  xof.absorb(b0);
  xof.absorb(b1);
  uint8_t buf[3 * Shake128::kRate];
  size_t avail = sizeof buf;
  xof.squeeze(std::span<uint8_t>(buf, avail));
  int count = 0;
  for (;;) {
    count = acceptUniform(p, count, buf, avail);
    if (count == kN) return;
    avail = Shake128::kRate;
    xof.squeeze(std::span<uint8_t>(buf, avail));
  }
}

// Four matrix entries from four streams at once; the index bytes of entry i are idx[i].
void sampleNttX4(Poly* const out[4], const uint8_t* rho, const uint8_t idx[4][2]) {
  uint8_t in[4][34];
  for (int i = 0; i < 4; ++i) {
    std::memcpy(in[i], rho, 32);
    in[i][32] = idx[i][0];
    in[i][33] = idx[i][1];
  }
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  int count[4] = {0, 0, 0, 0};
  // Three blocks (336 candidates) nearly always give the 256 values.
  drawX4<3>(Shake128::kRate, ins, sizeof in[0], [&](int i, const uint8_t* bytes, size_t n) {
    count[i] = acceptUniform(*out[i], count[i], bytes, n);
    return count[i] < kN;
  });
}

// a[i][j] from rho || j || i; the transposed matrix swaps the two index bytes.
void expandMatrix(Matrix& a, const uint8_t* rho, bool transposed) {
  if (detail::g_useAvx2) {
    Poly* out[4];
    uint8_t idx[4][2];
    int n = 0;
    for (int e = 0; e < kK * kK; ++e) {
      const int i = e / kK, j = e % kK;
      out[n] = &a[i][j];
      idx[n][0] = static_cast<uint8_t>(transposed ? i : j);
      idx[n][1] = static_cast<uint8_t>(transposed ? j : i);
      if (++n == 4) {
        sampleNttX4(out, rho, idx);
        n = 0;
      }
    }
    for (int e = 0; e < n; ++e) sampleNtt(*out[e], rho, idx[e][0], idx[e][1]);
    return;
  }
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto bi = static_cast<uint8_t>(i), bj = static_cast<uint8_t>(j);
      if (transposed) {
        sampleNtt(a[i][j], rho, bi, bj);
      } else {
        sampleNtt(a[i][j], rho, bj, bi);
      }
    }
  }
}

// Centred binomial noise with eta = 2 from the 128 PRF bytes in buf.
inline void binomialNoise(Poly& p, const uint8_t* buf) {
  for (int i = 0; i < kN / 8; ++i) {
    const uint32_t t =
        static_cast<uint32_t>(buf[4 * i]) | static_cast<uint32_t>(buf[4 * i + 1]) << 8 |
        static_cast<uint32_t>(buf[4 * i + 2]) << 16 | static_cast<uint32_t>(buf[4 * i + 3]) << 24;
    // Each 2-bit field of d is the sum of two adjacent input bits.
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const int16_t x = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<int16_t>(x - y);
    }
  }
}

// Centred binomial noise with eta = 2 from SHAKE256(seed || nonce).
void sampleNoise(Poly& p, const uint8_t* seed, uint8_t nonce) {
  uint8_t buf[kCbdBytes];
  Shake256 prf;
  prf.absorb(std::span<const uint8_t>(seed, 32));
  prf.absorb(nonce);
  prf.squeeze(buf);
  binomialNoise(p, buf);
  secureWipe(buf);
}

// n noise polynomials with nonces first, first + 1, ...: four streams at a time on the vector
// path (a partly filled batch still costs less than the separate permutations it replaces).
void sampleNoiseBatch(Poly* const* polys, int n, const uint8_t* seed, uint8_t first) {
  if (!detail::g_useAvx2) {
    for (int i = 0; i < n; ++i) sampleNoise(*polys[i], seed, static_cast<uint8_t>(first + i));
    return;
  }
  uint8_t in[4][33];
  ScopeWipe wipe(in);
  for (int done = 0; done < n; done += 4) {
    for (int i = 0; i < 4; ++i) {
      std::memcpy(in[i], seed, 32);
      in[i][32] = static_cast<uint8_t>(first + done + i);
    }
    const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
    drawX4<1>(Shake256::kRate, ins, sizeof in[0], [&](int i, const uint8_t* bytes, size_t) {
      if (done + i < n) binomialNoise(*polys[done + i], bytes);
      return false;
    });
  }
}

void encode12(uint8_t* out, const Poly& p) {
  if (detail::g_useAvx2) {
    encode12Avx2(out, p.c.data());
    return;
  }
  detail::packBits<12>(out, kN, [&](size_t i) { return static_cast<uint32_t>(p.c[i]); });
}

// 12-bit decoding; returns false when a value is not below q.
bool decode12(Poly& p, const uint8_t* in) {
  if (detail::g_useAvx2) return decode12Avx2(p.c.data(), in);
  uint32_t tooLarge = 0;
  detail::unpackBits<12>(in, kN, [&](size_t i, uint32_t v) {
    p.c[i] = static_cast<int16_t>(v);
    tooLarge |= (static_cast<uint32_t>(kQ) - 1 - v) >> 31;
  });
  return tooLarge == 0;
}

void canonicalize(Poly& p) {
  for (auto& x : p.c) x = toCanonical(barrettReduce(x));
}

// ---- the underlying public-key encryption ----

void encrypt(uint8_t* ct, const PolyVec& tHat, const Matrix& aTransposed, const uint8_t* m,
             const uint8_t* r) {
  PolyVec y, e1, u;
  Poly e2, v, mu;
  ScopeWipe wipe(y, e1, e2, mu, u, v);
  Poly* const noise[2 * kK + 1] = {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2};
  sampleNoiseBatch(noise, 2 * kK + 1, r, 0);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    innerProduct(u[i], aTransposed[i], y);
    invNtt(u[i]);
    for (int j = 0; j < kN; ++j) u[i].c[j] = static_cast<int16_t>(u[i].c[j] + e1[i].c[j]);
    canonicalize(u[i]);
  }
  for (int j = 0; j < kN; ++j) {
    const int16_t bit = static_cast<int16_t>((m[j / 8] >> (j % 8)) & 1);
    mu.c[j] = static_cast<int16_t>(-bit & ((kQ + 1) / 2));
  }
  innerProduct(v, tHat, y);
  invNtt(v);
  for (int j = 0; j < kN; ++j) v.c[j] = static_cast<int16_t>(v.c[j] + e2.c[j] + mu.c[j]);
  canonicalize(v);

  if (detail::g_useAvx2) {
    for (int i = 0; i < kK; ++i) compress10Avx2(ct + i * kN * kDu / 8, u[i].c.data());
  } else {
    detail::packBits<kDu>(ct, kK * kN, [&](size_t i) {
      return compress(static_cast<uint32_t>(u[i / kN].c[i % kN]), kDu);
    });
  }
  detail::packBits<kDv>(ct + kUBytes, kN,
                        [&](size_t i) { return compress(static_cast<uint32_t>(v.c[i]), kDv); });
}

void decrypt(uint8_t* m, const uint8_t* dkPke, const uint8_t* ct) {
  PolyVec sHat, u;
  Poly v, w;
  ScopeWipe wipe(sHat, u, v, w);
  detail::unpackBits<kDu>(ct, kK * kN, [&](size_t i, uint32_t y) {
    u[i / kN].c[i % kN] = static_cast<int16_t>(decompress(y, kDu));
  });
  detail::unpackBits<kDv>(ct + kUBytes, kN, [&](size_t i, uint32_t y) {
    v.c[i] = static_cast<int16_t>(decompress(y, kDv));
  });
  // Values >= q in a foreign key are used as they are; the arithmetic is modulo q anyway.
  for (int i = 0; i < kK; ++i) decode12(sHat[i], dkPke + i * kPolyBytes);
  for (auto& p : u) ntt(p);
  innerProduct(w, sHat, u);
  invNtt(w);
  for (int j = 0; j < kN; ++j) w.c[j] = static_cast<int16_t>(v.c[j] - w.c[j]);
  canonicalize(w);
  std::memset(m, 0, 32);
  for (int j = 0; j < kN; ++j) {
    m[j / 8] =
        static_cast<uint8_t>(m[j / 8] | compress(static_cast<uint32_t>(w.c[j]), 1) << (j % 8));
  }
}

void checkLength(std::span<const uint8_t> data, size_t expected, const char* what) {
  detail::checkLength(data, expected, "ML-KEM-768", what);
}

// Decodes t-hat of an encapsulation key; false when a coefficient is not below q.
bool decodeKey(PolyVec& tHat, const uint8_t* ek) {
  bool ok = true;
  for (int i = 0; i < kK; ++i) ok &= decode12(tHat[i], ek + i * kPolyBytes);
  return ok;
}

Encapsulation encapsulate(std::span<const uint8_t> ek, const uint8_t* m) {
  PolyVec tHat;
  if (!decodeKey(tHat, ek.data())) {
    throw std::invalid_argument("ML-KEM-768 encapsulation key has a coefficient outside [0, q)");
  }
  Matrix aT;
  expandMatrix(aT, ek.data() + kPolyVecBytes, true);

  std::array<uint8_t, 64> kr;
  ScopeWipe wipe(kr);
  {
    const auto h = sha3_256(ek);
    Sha3_512 g;
    g.absorb(std::span<const uint8_t>(m, 32));
    g.absorb(h);
    kr = g.digest();
  }
  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  encrypt(out.ciphertext.data(), tHat, aT, m, kr.data() + 32);
  out.sharedSecret.assign(kr.begin(), kr.begin() + 32);
  return out;
}

}  // namespace

KeyPair keygenInternal(std::span<const uint8_t> d, std::span<const uint8_t> z) {
  checkLength(d, kSeedSize, "seed d");
  checkLength(z, kSeedSize, "seed z");

  std::array<uint8_t, 64> rhoSigma;
  PolyVec s, e, tHat;
  ScopeWipe wipe(rhoSigma, s, e);
  {
    Sha3_512 g;
    g.absorb(d);
    g.absorb(static_cast<uint8_t>(kK));
    rhoSigma = g.digest();
  }
  const uint8_t* rho = rhoSigma.data();
  const uint8_t* sigma = rhoSigma.data() + 32;
  markPublic(rho, 32);  // part of the encapsulation key

  Matrix a;
  expandMatrix(a, rho, false);
  Poly* const noise[2 * kK] = {&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]};
  sampleNoiseBatch(noise, 2 * kK, sigma, 0);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  for (int i = 0; i < kK; ++i) {
    innerProduct(tHat[i], a[i], s);
    for (int j = 0; j < kN; ++j) {
      // Multiplying by R^2 under Montgomery reduction cancels the R^-1 of the product.
      tHat[i].c[j] = static_cast<int16_t>(fqmul(tHat[i].c[j], kRSquared) + e[i].c[j]);
    }
    canonicalize(tHat[i]);
  }
  for (auto& p : s) canonicalize(p);

  KeyPair kp;
  kp.encapsulationKey.resize(kEncapsulationKeySize);
  uint8_t* ek = kp.encapsulationKey.data();
  for (int i = 0; i < kK; ++i) encode12(ek + i * kPolyBytes, tHat[i]);
  std::memcpy(ek + kPolyVecBytes, rho, 32);

  kp.decapsulationKey.resize(kDecapsulationKeySize);
  uint8_t* dk = kp.decapsulationKey.data();
  for (int i = 0; i < kK; ++i) encode12(dk + i * kPolyBytes, s[i]);
  std::memcpy(dk + kPolyVecBytes, ek, kEncapsulationKeySize);
  const auto h = sha3_256(kp.encapsulationKey);
  std::memcpy(dk + kPolyVecBytes + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kPolyVecBytes + kEncapsulationKeySize + 32, z.data(), 32);
  return kp;
}

KeyPair keygen() {
  std::array<uint8_t, 64> seed;
  ScopeWipe wipe(seed);
  randomBytes(seed);
  return keygenInternal(std::span(seed).first(32), std::span(seed).subspan(32));
}

Encapsulation encapsInternal(std::span<const uint8_t> ek, std::span<const uint8_t> m) {
  checkLength(ek, kEncapsulationKeySize, "encapsulation key");
  checkLength(m, kSeedSize, "message");
  return encapsulate(ek, m.data());
}

Encapsulation encaps(std::span<const uint8_t> ek) {
  checkLength(ek, kEncapsulationKeySize, "encapsulation key");
  std::array<uint8_t, 32> m;
  ScopeWipe wipe(m);
  randomBytes(m);
  return encapsulate(ek, m.data());
}

std::vector<uint8_t> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct) {
  checkLength(dk, kDecapsulationKeySize, "decapsulation key");
  checkLength(ct, kCiphertextSize, "ciphertext");
  const uint8_t* dkPke = dk.data();
  const auto ek = dk.subspan(kPolyVecBytes, kEncapsulationKeySize);
  const uint8_t* h = dk.data() + kPolyVecBytes + kEncapsulationKeySize;
  const uint8_t* z = h + 32;

  // The embedded hash covers public data only, so an ordinary comparison is fine here.
  std::array<uint8_t, 32> mPrime;
  std::array<uint8_t, 64> kr;
  std::array<uint8_t, 32> rejection;
  std::array<uint8_t, kCiphertextSize> reencrypted;
  ScopeWipe wipe(mPrime, kr, rejection, reencrypted);

  // H(ek) for the key check and the implicit-rejection secret J(z || c) span the same number
  // of blocks, so the vector path computes them side by side.
  std::array<uint8_t, 32> ekHash;
  if (detail::g_useAvx2) {
    std::array<uint8_t, 32 + kCiphertextSize> zc;
    ScopeWipe wipeZc(zc);
    std::memcpy(zc.data(), z, 32);
    std::memcpy(zc.data() + 32, ct.data(), kCiphertextSize);
    const uint8_t* const ins[4] = {ek.data(), zc.data(), ek.data(), ek.data()};
    const size_t lens[4] = {ek.size(), zc.size(), ek.size(), ek.size()};
    const uint8_t domains[4] = {0x06, 0x1F, 0x06, 0x06};
    ShakeX4 x(Shake256::kRate);
    x.absorb(ins, lens, domains);
    uint8_t blocks[4][Shake256::kRate];
    uint8_t* const outs[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
    x.squeezeBlock(outs);
    std::memcpy(ekHash.data(), blocks[0], 32);
    std::memcpy(rejection.data(), blocks[1], 32);
    secureWipe(blocks);
  } else {
    ekHash = sha3_256(ek);
  }
  if (std::memcmp(ekHash.data(), h, ekHash.size()) != 0) {
    throw std::invalid_argument("ML-KEM-768 decapsulation key hash check failed");
  }

  decrypt(mPrime.data(), dkPke, ct.data());
  {
    Sha3_512 g;
    g.absorb(mPrime);
    g.absorb(std::span<const uint8_t>(h, 32));
    kr = g.digest();
  }
  if (!detail::g_useAvx2) {
    Shake256 j;
    j.absorb(std::span<const uint8_t>(z, 32));
    j.absorb(ct);
    j.squeeze(rejection);
  }

  PolyVec tHat;
  decodeKey(tHat, ek.data());
  Matrix aT;
  expandMatrix(aT, ek.data() + kPolyVecBytes, true);
  encrypt(reencrypted.data(), tHat, aT, mPrime.data(), kr.data() + 32);

  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i)
    diff |= static_cast<uint32_t>(reencrypted[i] ^ ct[i]);
  // Hidden from the optimiser, which would otherwise pick one of the two secrets by a
  // conditional pointer move and read it through a secret-dependent address.
  const auto mask = static_cast<uint8_t>(valueBarrier(nonZeroMask(diff)));

  std::vector<uint8_t> ss(kSharedSecretSize);
  for (size_t i = 0; i < kSharedSecretSize; ++i) {
    ss[i] = static_cast<uint8_t>(kr[i] ^ (mask & (kr[i] ^ rejection[i])));
  }
  return ss;
}

}  // namespace pqc::mlkem768
