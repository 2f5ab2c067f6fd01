#include "pqc/mldsa65.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "pqc/bit_pack.h"
#include "pqc/keccak.h"
#include "pqc/modular.h"
#include "pqc/secure.h"

namespace pqc::mldsa65 {

namespace {

constexpr int kN = 256;
constexpr int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr size_t kCTildeBytes = 48;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr int32_t kEta = 4;
constexpr int32_t kBeta = kTau * kEta;
constexpr int kOmega = 55;

constexpr size_t kT1PolyBytes = 320;   // 10 bits per coefficient
constexpr size_t kEtaPolyBytes = 128;  // 4 bits
constexpr size_t kT0PolyBytes = 416;   // 13 bits
constexpr size_t kZPolyBytes = 640;    // 20 bits
constexpr size_t kW1PolyBytes = 128;   // 4 bits
constexpr size_t kMuBytes = 64;

static_assert(32 + kK * kT1PolyBytes == kPublicKeySize);
static_assert(128 + (kK + kL) * kEtaPolyBytes + kK * kT0PolyBytes == kSecretKeySize);
static_assert(kCTildeBytes + kL * kZPolyBytes + kOmega + kK == kSignatureSize);

// ---- modular arithmetic (Montgomery factor R = 2^32) ----

using detail::bitReverse;
using detail::powMod;

// Arithmetic on unsigned residues with lazy reduction: a coefficient is any uint32 congruent to
// its value mod q, with a bound tracked per step. Unsigned 32x32->64 products map onto the
// baseline vector instructions, which lets the compiler vectorise the transforms.
constexpr uint32_t kQU = static_cast<uint32_t>(kQ);

constexpr uint32_t kQInvNeg = 0u - detail::inverseMod2To32(kQU);
static_assert(kQU * kQInvNeg == 0xFFFFFFFFu);

constexpr uint64_t kRModQ = (uint64_t{1} << 32) % kQU;
// R^2 / 256: the inverse transform's scale, also cancelling the R^-1 of one product.
constexpr uint32_t kInvNttScale = static_cast<uint32_t>(
    kRModQ * kRModQ % kQU * static_cast<uint64_t>(powMod(256, kQU - 2, kQU)) % kQU);

// 1753^BitRev8(i) in Montgomery form (times 2^32 mod q); 1753 is a primitive 512th root of unity.
constexpr std::array<uint32_t, 256> kZetas = [] {
  std::array<uint32_t, 256> z{};
  for (unsigned i = 0; i < 256; ++i) {
    z[i] =
        static_cast<uint32_t>(static_cast<uint64_t>(powMod(1753, bitReverse<8>(i), kQU)) * kRModQ % kQU);
  }
  return z;
}();

// x * 2^-32 mod q for x < q * 2^32; the result is below 2q.
constexpr uint32_t montgomeryReduce(uint64_t x) {
  const uint32_t m = static_cast<uint32_t>(x) * kQInvNeg;
  return static_cast<uint32_t>((x + static_cast<uint64_t>(m) * kQU) >> 32);
}

constexpr uint32_t montgomeryMul(uint32_t a, uint32_t b) {
  return montgomeryReduce(static_cast<uint64_t>(a) * b);
}

// Any uint32 to a congruent value below 2q, using 2^23 = 2^13 - 1 (mod q).
inline uint32_t reduceTo2q(uint32_t x) { return (x & 0x7FFFFF) + (x >> 23) * 0x1FFF; }

// [0, 2q) to [0, q).
inline uint32_t subtractQIfNeeded(uint32_t x) {
  const uint32_t y = x - kQU;
  return y + (static_cast<uint32_t>(static_cast<int32_t>(y) >> 31) & kQU);
}

// The representative in [0, q) of any uint32.
inline uint32_t freeze(uint32_t x) { return subtractQIfNeeded(reduceTo2q(x)); }

// A small signed value (|v| < q) as a residue below 2q.
inline uint32_t fromSigned(int32_t v) { return static_cast<uint32_t>(v + kQ); }

// From [0, q) to the centred representative in [-(q-1)/2, (q-1)/2].
inline int32_t centered(uint32_t frozen) {
  const auto a = static_cast<int32_t>(frozen);
  return a - (((((kQ - 1) / 2) - a) >> 31) & kQ);
}

inline int32_t absValue(int32_t a) {
  const int32_t m = a >> 31;
  return (a ^ m) - m;
}

// r (in [0, q)) = r1 * 2 gamma2 + r0 with r0 in (-gamma2, gamma2], except that the top value of
// r1 folds to 0 with r0 lowered by one. Branch-free: the signer feeds secret values here.
// r1 = floor((r + gamma2 - 1) / 523776) with 523776 = 512 * 1023, and floor(v / 1023) for
// v < 2^15 is (v * 32801) >> 25 exactly, since 32801 * 1023 - 2^25 = 991 < 2^(25 - 15).
inline void decompose(uint32_t r, int32_t& r1, int32_t& r0) {
  const uint32_t v = (r + static_cast<uint32_t>(kGamma2) - 1) >> 9;
  auto high = static_cast<int32_t>((v * 32801u) >> 25);
  int32_t low = static_cast<int32_t>(r) - high * 2 * kGamma2;
  const int32_t wrap = (15 - high) >> 31;  // -1 exactly when high == 16
  low += wrap;
  high &= ~wrap;
  r1 = high;
  r0 = low;
}
static_assert(2 * kGamma2 == 512 * 1023);

inline int32_t highBits(uint32_t r) {
  int32_t r1, r0;
  decompose(r, r1, r0);
  return r1;
}

// ---- polynomials ----

struct Poly {
  std::array<uint32_t, kN> c;
};
struct SignedPoly {
  std::array<int32_t, kN> c;
};
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Matrix = std::array<PolyVecL, kK>;

// The transform domain uses a permuted order: the natural index 4i + j is stored at 64j + i.
// In that order the two innermost layers (butterfly distances 2 and 1) become loops over
// contiguous runs of 64, so every layer vectorises. Only products of transformed values are
// taken in this domain, and the uniform matrix is sampled straight into the same order.
constexpr size_t transformedIndex(size_t natural) { return (natural & 3) * 64 + (natural >> 2); }

// Written as four interleaved streams so that the compiler can use vector shuffles.
void toTransformedOrder(uint32_t* c) {
  uint32_t t[kN];
  for (size_t i = 0; i < 64; ++i) {
    t[i] = c[4 * i];
    t[64 + i] = c[4 * i + 1];
    t[128 + i] = c[4 * i + 2];
    t[192 + i] = c[4 * i + 3];
  }
  std::memcpy(c, t, sizeof t);
}

void toNaturalOrder(uint32_t* c) {
  uint32_t t[kN];
  for (size_t i = 0; i < 64; ++i) {
    t[4 * i] = c[i];
    t[4 * i + 1] = c[64 + i];
    t[4 * i + 2] = c[128 + i];
    t[4 * i + 3] = c[192 + i];
  }
  std::memcpy(c, t, sizeof t);
}

// Per-position roots for the permuted layers: entry i serves the i-th pair of a run.
struct InnerZetas {
  std::array<uint32_t, 64> forward2, forward1Even, forward1Odd;
  std::array<uint32_t, 64> inverse2, inverse1Even, inverse1Odd;
};

constexpr InnerZetas kInner = [] {
  InnerZetas z{};
  for (size_t i = 0; i < 64; ++i) {
    z.forward2[i] = kZetas[64 + i];
    z.forward1Even[i] = kZetas[128 + 2 * i];
    z.forward1Odd[i] = kZetas[129 + 2 * i];
    z.inverse2[i] = kZetas[127 - i];
    z.inverse1Even[i] = kZetas[255 - 2 * i];
    z.inverse1Odd[i] = kZetas[254 - 2 * i];
  }
  return z;
}();

// Forward butterflies: t < 2q, so each layer raises the bound by at most 2q.
inline void forwardButterflies(uint32_t* a, uint32_t* b, const uint32_t* zetas, int n) {
  for (int j = 0; j < n; ++j) {
    const uint32_t t = montgomeryMul(zetas[j], b[j]);
    b[j] = a[j] + 2 * kQU - t;
    a[j] = a[j] + t;
  }
}

template <int Len>
inline void nttLayer(uint32_t* c, size_t& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const uint32_t zeta = kZetas[++k];
    uint32_t* a = c + start;
    uint32_t* b = a + Len;
    for (int j = 0; j < Len; ++j) {
      const uint32_t t = montgomeryMul(zeta, b[j]);
      b[j] = a[j] + 2 * kQU - t;
      a[j] = a[j] + t;
    }
  }
}

// Inverse butterflies keep every value below 2q.
inline void inverseButterflies(uint32_t* a, uint32_t* b, const uint32_t* zetas, int n) {
  for (int j = 0; j < n; ++j) {
    const uint32_t t = a[j];
    a[j] = reduceTo2q(t + b[j]);
    b[j] = montgomeryMul(zetas[j], b[j] + 2 * kQU - t);
  }
}

template <int Len>
inline void invNttLayer(uint32_t* c, size_t& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const uint32_t zeta = kZetas[--k];
    uint32_t* a = c + start;
    uint32_t* b = a + Len;
    for (int j = 0; j < Len; ++j) {
      const uint32_t t = a[j];
      a[j] = reduceTo2q(t + b[j]);
      b[j] = montgomeryMul(zeta, b[j] + 2 * kQU - t);
    }
  }
}

// Natural order in, below 2q; transform-domain order out, below 18q.
void ntt(Poly& p) {
  size_t k = 0;
  uint32_t* c = p.c.data();
  nttLayer<128>(c, k);
  nttLayer<64>(c, k);
  nttLayer<32>(c, k);
  nttLayer<16>(c, k);
  nttLayer<8>(c, k);
  nttLayer<4>(c, k);
  toTransformedOrder(c);
  // Distance 2 pairs natural 4i+j with 4i+j+2: runs j = 0 with 2 and j = 1 with 3.
  forwardButterflies(c, c + 128, kInner.forward2.data(), 64);
  forwardButterflies(c + 64, c + 192, kInner.forward2.data(), 64);
  // Distance 1 pairs 4i with 4i+1 and 4i+2 with 4i+3, each pair with its own root.
  forwardButterflies(c, c + 64, kInner.forward1Even.data(), 64);
  forwardButterflies(c + 128, c + 192, kInner.forward1Odd.data(), 64);
}

// Transform-domain order in, below 2q; natural order out, below 2q, scaled by 1/256 with one
// Montgomery factor removed.
void invNtt(Poly& p) {
  uint32_t* c = p.c.data();
  inverseButterflies(c, c + 64, kInner.inverse1Even.data(), 64);
  inverseButterflies(c + 128, c + 192, kInner.inverse1Odd.data(), 64);
  inverseButterflies(c, c + 128, kInner.inverse2.data(), 64);
  inverseButterflies(c + 64, c + 192, kInner.inverse2.data(), 64);
  toNaturalOrder(c);
  size_t k = 64;
  invNttLayer<4>(c, k);
  invNttLayer<8>(c, k);
  invNttLayer<16>(c, k);
  invNttLayer<32>(c, k);
  invNttLayer<64>(c, k);
  // Last layer with the 1/256 scale merged in: f (t + b) and f zeta (b - t).
  constexpr uint32_t fz = montgomeryMul(kZetas[1], kInvNttScale);
  for (int j = 0; j < 128; ++j) {
    const uint32_t t = c[j];
    c[j] = montgomeryMul(kInvNttScale, t + c[j + 128]);
    c[j + 128] = montgomeryMul(fz, c[j + 128] + 2 * kQU - t);
  }
}

// Two transformed operands (< 18q each): the product stays below q * 2^32.
void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = montgomeryMul(a.c[i], b.c[i]);
}

// r = row . v in the NTT domain (times 2^-32): five products of a matrix entry (< q) and a
// transformed value (< 18q) sum to less than q * 2^32 before the single reduction.
void rowProduct(Poly& r, const PolyVecL& row, const PolyVecL& v) {
  Poly out;
  for (int i = 0; i < kN; ++i) {
    uint64_t acc = 0;
#pragma GCC unroll 5
    for (int j = 0; j < kL; ++j) acc += static_cast<uint64_t>(row[j].c[i]) * v[j].c[i];
    out.c[i] = montgomeryReduce(acc);
  }
  r = out;
}

// Infinity norm at least bound, without an early exit.
bool normAtLeast(const SignedPoly& p, int32_t bound) {
  uint32_t over = 0;
  for (int i = 0; i < kN; ++i) over |= static_cast<uint32_t>(bound - 1 - absValue(p.c[i]));
  return (over >> 31) != 0;
}

void freezePoly(Poly& p) {
  for (auto& x : p.c) x = freeze(x);
}

void toCentered(SignedPoly& out, const Poly& p) {
  for (int i = 0; i < kN; ++i) out.c[i] = centered(freeze(p.c[i]));
}

void toResidues(Poly& out, const SignedPoly& p) {
  for (int i = 0; i < kN; ++i) out.c[i] = fromSigned(p.c[i]);
}

// ---- sampling ----

// Uniform polynomial in the NTT domain from SHAKE128(rho || col || row), rejecting 23-bit
// candidates >= q (public data only).
void rejectionSampleNtt(Poly& p, const uint8_t* rho, uint8_t col, uint8_t row) {
  Shake128 xof;
  xof.absorb(std::span<const uint8_t>(rho, 32));
  xof.absorb(col);
  xof.absorb(row);
  uint8_t buf[5 * Shake128::kRate];
  size_t avail = sizeof buf;
  xof.squeeze(std::span<uint8_t>(buf, avail));
  int count = 0;
  for (;;) {
    for (size_t pos = 0; pos + 3 <= avail && count < kN; pos += 3) {
      const uint32_t v = static_cast<uint32_t>(buf[pos]) |
                         static_cast<uint32_t>(buf[pos + 1]) << 8 |
                         static_cast<uint32_t>(buf[pos + 2] & 0x7F) << 16;
      if (v < kQU) p.c[transformedIndex(static_cast<size_t>(count++))] = v;
    }
    if (count == kN) return;
    avail = Shake128::kRate;
    xof.squeeze(std::span<uint8_t>(buf, avail));
  }
}

void expandMatrix(Matrix& a, const uint8_t* rho) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      rejectionSampleNtt(a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
    }
  }
}

// Coefficients in [-eta, eta] from SHAKE256(rho' || nonce), rejecting nibbles above 8.
void rejectionSampleEta(SignedPoly& p, const uint8_t* rhoPrime, uint16_t nonce) {
  Shake256 xof;
  xof.absorb(std::span<const uint8_t>(rhoPrime, 64));
  xof.absorb(static_cast<uint8_t>(nonce & 0xFF));
  xof.absorb(static_cast<uint8_t>(nonce >> 8));
  uint8_t buf[2 * Shake256::kRate];
  size_t avail = sizeof buf;
  xof.squeeze(std::span<uint8_t>(buf, avail));
  int count = 0;
  for (;;) {
    for (size_t pos = 0; pos < avail && count < kN; ++pos) {
      const uint32_t lo = buf[pos] & 0x0F, hi = buf[pos] >> 4;
      if (lo < 9) p.c[count++] = kEta - static_cast<int32_t>(lo);
      if (hi < 9 && count < kN) p.c[count++] = kEta - static_cast<int32_t>(hi);
    }
    if (count == kN) break;
    avail = Shake256::kRate;
    xof.squeeze(std::span<uint8_t>(buf, avail));
  }
  secureWipe(buf);
}

void expandMask(std::array<SignedPoly, kL>& y, const uint8_t* rhoPrime, uint16_t kappa) {
  uint8_t buf[kZPolyBytes];
  for (int r = 0; r < kL; ++r) {
    const auto nonce = static_cast<uint16_t>(kappa + r);
    Shake256 xof;
    xof.absorb(std::span<const uint8_t>(rhoPrime, 64));
    xof.absorb(static_cast<uint8_t>(nonce & 0xFF));
    xof.absorb(static_cast<uint8_t>(nonce >> 8));
    xof.squeeze(buf);
    detail::unpackBits<20>(
        buf, kN, [&](size_t i, uint32_t v) { y[r].c[i] = kGamma1 - static_cast<int32_t>(v); });
  }
  secureWipe(buf);
}

// The challenge: tau coefficients of +-1 placed by a Fisher-Yates walk over SHAKE256(c~),
// returned as residues ready for the transform.
void sampleInBall(Poly& c, const uint8_t* cTilde) {
  Shake256 xof;
  xof.absorb(std::span<const uint8_t>(cTilde, kCTildeBytes));
  uint8_t buf[Shake256::kRate];
  xof.squeeze(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  c.c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      if (pos == sizeof buf) {
        xof.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 + ((0u - static_cast<uint32_t>(signs & 1)) & (kQU - 2));  // +1 or q - 1
    signs >>= 1;
  }
}

// ---- encodings and hashes ----

// w1 holds values 0..15, four bits each.
void encodeW1(uint8_t* out, const PolyVecK& w1) {
  for (int i = 0; i < kK; ++i) {
    detail::packBits<4>(out + i * kW1PolyBytes, kN, [&](size_t j) { return w1[i].c[j]; });
  }
}

// mu = H(tr || M', 64), streaming M' = 0x00 || len(ctx) || ctx || msg (pure signing) or taking
// msg as M' when it is already formatted.
void computeMu(uint8_t* out, const uint8_t* tr, std::span<const uint8_t> ctx,
               std::span<const uint8_t> msg, bool prefixed) {
  Shake256 h;
  h.absorb(std::span<const uint8_t>(tr, 64));
  if (prefixed) {
    h.absorb(uint8_t{0x00});
    h.absorb(static_cast<uint8_t>(ctx.size()));
    h.absorb(ctx);
  }
  h.absorb(msg);
  h.squeeze(std::span<uint8_t>(out, kMuBytes));
}

// c~ = H(mu || w1Encode(w1), 48).
void commitmentHash(uint8_t* out, const uint8_t* muBytes, const PolyVecK& w1) {
  uint8_t packed[kK * kW1PolyBytes];
  encodeW1(packed, w1);
  Shake256 h;
  h.absorb(std::span<const uint8_t>(muBytes, kMuBytes));
  h.absorb(packed);
  h.squeeze(std::span<uint8_t>(out, kCTildeBytes));
}

void checkLength(std::span<const uint8_t> data, size_t expected, const char* what) {
  detail::checkLength(data, expected, "ML-DSA-65", what);
}

// ---- signing ----

// Everything the signer derives from the secret key, kept off the stack and wiped afterwards.
// A short secret polynomial (coefficients eta - v for 4-bit v) laid out for multiplication by
// the challenge without a transform. c has only tau non-zero coefficients, each +-1, so c * s
// is a sum of tau negacyclic shifts of s. Entries [0, 512) hold the shifted copy -s, s (index
// 256 - p starts X^p * s) and [512, 1024) the same negated, so every term is one contiguous
// 256-entry read. The sums stay below 49 * 11 in magnitude, which fits 16 bits.
struct ShiftTable {
  std::array<int16_t, 4 * kN> v;
};

void buildShiftTable(ShiftTable& t, const uint8_t* packed) {
  detail::unpackBits<4>(packed, kN, [&](size_t j, uint32_t u) {
    const auto c = static_cast<int16_t>(kEta - static_cast<int32_t>(u));
    const auto neg = static_cast<int16_t>(-c);
    t.v[j] = neg;
    t.v[kN + j] = c;
    t.v[2 * kN + j] = c;
    t.v[3 * kN + j] = neg;
  });
}

// Where each non-zero challenge coefficient's term starts in a ShiftTable. Reading c here (and
// in the sampler) is the same exposure of the challenge, which the signature publishes anyway.
using ChallengeTerms = std::array<uint16_t, kTau>;

void challengeTerms(ChallengeTerms& terms, const Poly& c) {
  size_t n = 0;
  for (int j = 0; j < kN && n < terms.size(); ++j) {
    if (c.c[j] == 1) terms[n++] = static_cast<uint16_t>(kN - j);
    if (c.c[j] == kQU - 1) terms[n++] = static_cast<uint16_t>(3 * kN - j);
  }
}

void sparseProduct(SignedPoly& out, const ShiftTable& t, const ChallengeTerms& terms) {
  std::array<int16_t, kN> acc{};
  for (uint16_t start : terms) {
    const int16_t* src = t.v.data() + start;
    for (int i = 0; i < kN; ++i) acc[i] = static_cast<int16_t>(acc[i] + src[i]);
  }
  for (int i = 0; i < kN; ++i) out.c[i] = acc[i];
}

// Everything the signer derives from the secret key, kept off the stack and wiped afterwards.
struct SignWorkspace {
  uint8_t rho[32];
  uint8_t key[32];
  uint8_t tr[64];
  uint8_t mu[kMuBytes];
  uint8_t rhoPrime[64];
  uint8_t cTilde[kCTildeBytes];
  Matrix a;
  std::array<ShiftTable, kL> s1;
  std::array<ShiftTable, kK> s2;
  PolyVecL yHat;
  PolyVecK t0Hat, w, w1, r;
  std::array<SignedPoly, kL> y, z;
  std::array<SignedPoly, kK> ct0;
  Poly c, cHat, tmp;
  ChallengeTerms terms;
  SignedPoly small;

  ~SignWorkspace() { secureWipe(this, sizeof *this); }
};

// Unpacks b - v for W-bit values v into residues ready for the transform.
template <int W>
void unpackOffset(Poly& p, const uint8_t* in, int32_t b) {
  detail::unpackBits<W>(
      in, kN, [&](size_t j, uint32_t v) { p.c[j] = fromSigned(b - static_cast<int32_t>(v)); });
}

void decodeSecretKey(SignWorkspace& ws, std::span<const uint8_t> sk) {
  const uint8_t* p = sk.data();
  std::memcpy(ws.rho, p, 32);
  std::memcpy(ws.key, p + 32, 32);
  std::memcpy(ws.tr, p + 64, 64);
  p += 128;
  for (int i = 0; i < kL; ++i, p += kEtaPolyBytes) buildShiftTable(ws.s1[i], p);
  for (int i = 0; i < kK; ++i, p += kEtaPolyBytes) buildShiftTable(ws.s2[i], p);
  for (int i = 0; i < kK; ++i, p += kT0PolyBytes) unpackOffset<13>(ws.t0Hat[i], p, 1 << (kD - 1));
  for (auto& q : ws.t0Hat) ntt(q);
}

void encodeSignature(uint8_t* out, const SignWorkspace& ws) {
  std::memcpy(out, ws.cTilde, kCTildeBytes);
  out += kCTildeBytes;
  for (int i = 0; i < kL; ++i, out += kZPolyBytes) {
    detail::packBits<20>(out, kN,
                         [&](size_t j) { return static_cast<uint32_t>(kGamma1 - ws.z[i].c[j]); });
  }
  // Hint positions are part of the signature, so walking them with branches reveals nothing.
  std::memset(out, 0, kOmega + kK);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (ws.w1[i].c[j] != 0) out[index++] = static_cast<uint8_t>(j);
    }
    out[kOmega + i] = static_cast<uint8_t>(index);
  }
}

// c * s for a transformed secret polynomial, as centred values.
void challengeProduct(SignedPoly& out, Poly& scratch, const Poly& cHat, const Poly& sHat) {
  pointwise(scratch, cHat, sHat);
  invNtt(scratch);
  toCentered(out, scratch);
}

// The rejection loop. Only the accept/reject outcome of an attempt steers control flow.
std::vector<uint8_t> signWithMu(SignWorkspace& ws, const uint8_t* rnd) {
  {
    Shake256 h;
    h.absorb(ws.key);
    h.absorb(std::span<const uint8_t>(rnd, kRandomizerSize));
    h.absorb(ws.mu);
    h.squeeze(ws.rhoPrime);
  }
  expandMatrix(ws.a, ws.rho);

  for (uint32_t kappa = 0;; kappa += kL) {
    expandMask(ws.y, ws.rhoPrime, static_cast<uint16_t>(kappa));
    for (int j = 0; j < kL; ++j) {
      toResidues(ws.yHat[j], ws.y[j]);
      ntt(ws.yHat[j]);
    }
    for (int i = 0; i < kK; ++i) {
      rowProduct(ws.w[i], ws.a[i], ws.yHat);
      invNtt(ws.w[i]);
      freezePoly(ws.w[i]);
      for (int j = 0; j < kN; ++j) ws.w1[i].c[j] = static_cast<uint32_t>(highBits(ws.w[i].c[j]));
    }
    commitmentHash(ws.cTilde, ws.mu, ws.w1);
    sampleInBall(ws.c, ws.cTilde);
    challengeTerms(ws.terms, ws.c);

    // r = w - c s2, whose low bits must stay clear of the rounding boundary. This test rejects
    // most often, so it runs before the bound on z; the order does not change which attempt is
    // accepted.
    bool reject = false;
    for (int i = 0; i < kK; ++i) {
      sparseProduct(ws.small, ws.s2[i], ws.terms);
      uint32_t over = 0;
      for (int j = 0; j < kN; ++j) {
        const uint32_t v = freeze(ws.w[i].c[j] + kQU - static_cast<uint32_t>(ws.small.c[j]));
        ws.r[i].c[j] = v;
        int32_t r1, r0;
        decompose(v, r1, r0);
        over |= static_cast<uint32_t>(kGamma2 - kBeta - 1 - absValue(r0));
      }
      reject |= (over >> 31) != 0;
    }
    if (reject) continue;

    for (int i = 0; i < kL; ++i) {
      sparseProduct(ws.small, ws.s1[i], ws.terms);
      for (int j = 0; j < kN; ++j) ws.z[i].c[j] = ws.y[i].c[j] + ws.small.c[j];
      reject |= normAtLeast(ws.z[i], kGamma1 - kBeta);
    }
    if (reject) continue;

    // t0 has 13-bit coefficients, so c t0 goes through the transform.
    ws.cHat = ws.c;
    ntt(ws.cHat);
    int hints = 0;
    for (int i = 0; i < kK; ++i) {
      challengeProduct(ws.ct0[i], ws.tmp, ws.cHat, ws.t0Hat[i]);
      reject |= normAtLeast(ws.ct0[i], kGamma2);
      // The hint marks where adding c t0 changes the high bits; it reuses w1 as storage.
      for (int j = 0; j < kN; ++j) {
        const int32_t before = highBits(ws.r[i].c[j]);
        const int32_t after =
            highBits(freeze(ws.r[i].c[j] + kQU + static_cast<uint32_t>(ws.ct0[i].c[j])));
        const uint32_t differs = nonZeroMask(static_cast<uint32_t>(before ^ after)) & 1;
        ws.w1[i].c[j] = differs;
        hints += static_cast<int>(differs);
      }
    }
    if (reject || hints > kOmega) continue;

    std::vector<uint8_t> sig(kSignatureSize);
    encodeSignature(sig.data(), ws);
    return sig;
  }
}

std::vector<uint8_t> signMessage(std::span<const uint8_t> sk, std::span<const uint8_t> ctx,
                                 std::span<const uint8_t> msg, std::span<const uint8_t> rnd,
                                 bool prefixed) {
  checkLength(sk, kSecretKeySize, "secret key");
  checkLength(rnd, kRandomizerSize, "randomizer");
  if (prefixed && ctx.size() > kMaxContextSize) {
    throw std::invalid_argument("ML-DSA-65 context must be at most 255 bytes, got " +
                                std::to_string(ctx.size()));
  }
  // Default-initialised on purpose: every field is written before it is read.
  std::unique_ptr<SignWorkspace> ws(new SignWorkspace);
  decodeSecretKey(*ws, sk);
  computeMu(ws->mu, ws->tr, ctx, msg, prefixed);
  return signWithMu(*ws, rnd.data());
}

// ---- verification ----

struct VerifyWorkspace {
  Matrix a;
  PolyVecL z;
  PolyVecK t1Hat, w1;
  std::array<SignedPoly, kK> h;
  SignedPoly zSigned;
  Poly cHat;
  uint8_t mu[kMuBytes];
  uint8_t cTilde[kCTildeBytes];
};

// Hint indices must ascend within each polynomial, counters must not decrease nor pass omega,
// and unused index bytes must be zero: anything else is a malleable encoding.
bool decodeHints(std::array<SignedPoly, kK>& h, const uint8_t* in) {
  for (auto& p : h) p.c.fill(0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = in[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (in[i] != 0) return false;
  }
  return true;
}

bool verifyMessage(std::span<const uint8_t> pk, std::span<const uint8_t> ctx,
                   std::span<const uint8_t> msg, std::span<const uint8_t> sig, bool prefixed) {
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  if (prefixed && ctx.size() > kMaxContextSize) return false;

  auto ws = std::make_unique<VerifyWorkspace>();
  const uint8_t* s = sig.data();
  std::memcpy(ws->cTilde, s, kCTildeBytes);
  s += kCTildeBytes;
  for (int i = 0; i < kL; ++i, s += kZPolyBytes) {
    detail::unpackBits<20>(
        s, kN, [&](size_t j, uint32_t v) { ws->zSigned.c[j] = kGamma1 - static_cast<int32_t>(v); });
    if (normAtLeast(ws->zSigned, kGamma1 - kBeta)) return false;
    toResidues(ws->z[i], ws->zSigned);
    ntt(ws->z[i]);
  }
  if (!decodeHints(ws->h, s)) return false;

  const uint8_t* rho = pk.data();
  for (int i = 0; i < kK; ++i) {
    detail::unpackBits<10>(rho + 32 + i * kT1PolyBytes, kN,
                           [&](size_t j, uint32_t v) { ws->t1Hat[i].c[j] = v << kD; });
    ntt(ws->t1Hat[i]);
  }
  expandMatrix(ws->a, rho);

  uint8_t tr[64];
  {
    Shake256 h;
    h.absorb(pk);
    h.squeeze(tr);
  }
  computeMu(ws->mu, tr, ctx, msg, prefixed);

  sampleInBall(ws->cHat, ws->cTilde);
  ntt(ws->cHat);

  // w' = A z - c t1 2^d, then the hints move its high bits back to the signer's w1.
  for (int i = 0; i < kK; ++i) {
    Poly& w = ws->w1[i];
    rowProduct(w, ws->a[i], ws->z);
    for (int j = 0; j < kN; ++j) {
      const uint32_t ct1 = montgomeryMul(ws->cHat.c[j], ws->t1Hat[i].c[j]);
      w.c[j] = reduceTo2q(w.c[j] + 2 * kQU - ct1);
    }
    invNtt(w);
    for (int j = 0; j < kN; ++j) {
      int32_t r1, r0;
      decompose(freeze(w.c[j]), r1, r0);
      if (ws->h[i].c[j]) r1 = (r0 > 0) ? ((r1 + 1) & 15) : ((r1 - 1) & 15);
      w.c[j] = static_cast<uint32_t>(r1);
    }
  }
  uint8_t expected[kCTildeBytes];
  commitmentHash(expected, ws->mu, ws->w1);
  return std::memcmp(expected, ws->cTilde, kCTildeBytes) == 0;
}

}  // namespace

KeyPair keygenInternal(std::span<const uint8_t> xi) {
  checkLength(xi, kSeedSize, "seed");
  struct Workspace {
    uint8_t seeds[128];
    Matrix a;
    std::array<SignedPoly, kL> s1;
    std::array<SignedPoly, kK> s2;
    PolyVecL s1Hat;
    Poly t;
    ~Workspace() { secureWipe(this, sizeof *this); }
  };
  auto ws = std::make_unique<Workspace>();
  {
    Shake256 h;
    h.absorb(xi);
    h.absorb(static_cast<uint8_t>(kK));
    h.absorb(static_cast<uint8_t>(kL));
    h.squeeze(ws->seeds);
  }
  const uint8_t* rho = ws->seeds;
  const uint8_t* rhoPrime = ws->seeds + 32;
  const uint8_t* key = ws->seeds + 96;

  expandMatrix(ws->a, rho);
  for (int i = 0; i < kL; ++i) rejectionSampleEta(ws->s1[i], rhoPrime, static_cast<uint16_t>(i));
  for (int i = 0; i < kK; ++i) {
    rejectionSampleEta(ws->s2[i], rhoPrime, static_cast<uint16_t>(kL + i));
  }
  for (int i = 0; i < kL; ++i) {
    toResidues(ws->s1Hat[i], ws->s1[i]);
    ntt(ws->s1Hat[i]);
  }

  KeyPair kp;
  kp.publicKey.resize(kPublicKeySize);
  kp.secretKey.resize(kSecretKeySize);
  uint8_t* pk = kp.publicKey.data();
  uint8_t* sk = kp.secretKey.data();
  std::memcpy(pk, rho, 32);

  // t = A s1 + s2 split into t1 (public, high 10 bits) and t0 (secret, low 13 bits, centred).
  uint8_t* t0Out = sk + 128 + (kL + kK) * kEtaPolyBytes;
  for (int i = 0; i < kK; ++i) {
    Poly& t = ws->t;
    rowProduct(t, ws->a[i], ws->s1Hat);
    invNtt(t);
    for (int j = 0; j < kN; ++j) t.c[j] = freeze(t.c[j] + fromSigned(ws->s2[i].c[j]));
    detail::packBits<10>(pk + 32 + i * kT1PolyBytes, kN,
                         [&](size_t j) { return (t.c[j] + (1u << (kD - 1)) - 1) >> kD; });
    detail::packBits<13>(t0Out + i * kT0PolyBytes, kN, [&](size_t j) {
      const uint32_t r1 = (t.c[j] + (1u << (kD - 1)) - 1) >> kD;
      const auto r0 = static_cast<int32_t>(t.c[j] - (r1 << kD));
      return static_cast<uint32_t>((1 << (kD - 1)) - r0);
    });
  }

  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  {
    Shake256 h;
    h.absorb(kp.publicKey);
    h.squeeze(std::span<uint8_t>(sk + 64, 64));
  }
  uint8_t* p = sk + 128;
  for (int i = 0; i < kL; ++i, p += kEtaPolyBytes) {
    detail::packBits<4>(p, kN,
                        [&](size_t j) { return static_cast<uint32_t>(kEta - ws->s1[i].c[j]); });
  }
  for (int i = 0; i < kK; ++i, p += kEtaPolyBytes) {
    detail::packBits<4>(p, kN,
                        [&](size_t j) { return static_cast<uint32_t>(kEta - ws->s2[i].c[j]); });
  }
  return kp;
}

KeyPair keygen() {
  std::array<uint8_t, kSeedSize> xi;
  ScopeWipe wipe(xi);
  randomBytes(xi);
  return keygenInternal(xi);
}

std::vector<uint8_t> signInternal(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                  std::span<const uint8_t> ctx, std::span<const uint8_t> rnd) {
  return signMessage(sk, ctx, msg, rnd, true);
}

std::vector<uint8_t> sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                          std::span<const uint8_t> ctx) {
  std::array<uint8_t, kRandomizerSize> rnd;
  ScopeWipe wipe(rnd);
  randomBytes(rnd);
  return signMessage(sk, ctx, msg, rnd, true);
}

bool verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
            std::span<const uint8_t> sig) noexcept {
  try {
    return verifyMessage(pk, ctx, msg, sig, true);
  } catch (...) {
    return false;  // only allocation can fail here
  }
}

std::vector<uint8_t> signFormatted(std::span<const uint8_t> sk, std::span<const uint8_t> formatted,
                                   std::span<const uint8_t> rnd) {
  return signMessage(sk, {}, formatted, rnd, false);
}

bool verifyFormatted(std::span<const uint8_t> pk, std::span<const uint8_t> formatted,
                     std::span<const uint8_t> sig) noexcept {
  try {
    return verifyMessage(pk, {}, formatted, sig, false);
  } catch (...) {
    return false;
  }
}

}  // namespace pqc::mldsa65
