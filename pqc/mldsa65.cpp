#include "pqc/mldsa65.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "pqc/bit_pack.h"
#include "pqc/cpu.h"
#include "pqc/keccak.h"
#include "pqc/mldsa65_kernels.h"
#include "pqc/modular.h"
#include "pqc/secure.h"

namespace pqc::mldsa65 {

namespace {

// The ring kernels, portable build; the AVX2 build of the same code is in mldsa65_avx2.cpp.
namespace ring {
#include "pqc/mldsa65_ring.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace ring

using ring::absValue;
using ring::centered;
using ring::decompose;
using ring::freeze;
using ring::fromSigned;
using ring::highBits;
using ring::kGamma2;
using ring::kL;
using ring::kN;
using ring::kQ;
using ring::kQU;
using ring::kTau;
using ring::montgomeryMul;
using ring::reduceTo2q;
using ring::transformedIndex;

constexpr int kD = 13;
constexpr size_t kCTildeBytes = 48;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int kK = 6;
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

void pointwise(Poly& r, const Poly& a, const Poly& b) {
  if (detail::g_useAvx2) {
    pointwiseAvx2(r.c.data(), a.c.data(), b.c.data());
  } else {
    ring::pointwise(r.c.data(), a.c.data(), b.c.data());
  }
}

void rowProduct(Poly& r, const PolyVecL& row, const PolyVecL& v) {
  if (detail::g_useAvx2) {
    rowProductAvx2(r.c.data(), row[0].c.data(), v[0].c.data());
  } else {
    ring::rowProduct(r.c.data(), row[0].c.data(), v[0].c.data());
  }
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

// Appends the 23-bit candidates below q in buf[0, len) to p (in transform order) from position
// count on; returns the new count (public data only).
inline int acceptUniform(Poly& p, int count, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; pos + 3 <= len && count < kN; pos += 3) {
    const uint32_t v = static_cast<uint32_t>(buf[pos]) | static_cast<uint32_t>(buf[pos + 1]) << 8 |
                       static_cast<uint32_t>(buf[pos + 2] & 0x7F) << 16;
    if (v < kQU) p.c[transformedIndex(static_cast<size_t>(count++))] = v;
  }
  return count;
}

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
    count = acceptUniform(p, count, buf, avail);
    if (count == kN) return;
    avail = Shake128::kRate;
    xof.squeeze(std::span<uint8_t>(buf, avail));
  }
}

// Up to four matrix entries (n of them) from four streams at once (vector path). The values
// are collected in natural order, where the vector scan can append them, and then permuted.
void rejectionSampleNttX4(Poly* const out[4], int n, const uint8_t* rho, const uint8_t idx[4][2]) {
  uint8_t in[4][34];
  for (int i = 0; i < 4; ++i) {
    std::memcpy(in[i], rho, 32);
    in[i][32] = idx[i < n ? i : 0][0];
    in[i][33] = idx[i < n ? i : 0][1];
  }
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  int count[4] = {0, 0, 0, 0};
  uint32_t natural[4][kN];
  drawX4<5>(Shake128::kRate, ins, sizeof in[0], [&](int i, const uint8_t* bytes, size_t len) {
    if (i >= n) return false;
    int c = count[i];
    size_t pos = acceptUniformAvx2(natural[i], c, bytes, len);
    for (; pos + 3 <= len && c < kN; pos += 3) {
      const uint32_t v = static_cast<uint32_t>(bytes[pos]) |
                         static_cast<uint32_t>(bytes[pos + 1]) << 8 |
                         static_cast<uint32_t>(bytes[pos + 2] & 0x7F) << 16;
      if (v < kQU) natural[i][c++] = v;
    }
    count[i] = c;
    return c < kN;
  });
  for (int i = 0; i < n; ++i) {
    for (size_t j = 0; j < kN; ++j) out[i]->c[transformedIndex(j)] = natural[i][j];
  }
}

void expandMatrix(Matrix& a, const uint8_t* rho) {
  if (detail::g_useAvx2) {
    Poly* out[4];
    uint8_t idx[4][2];
    int n = 0;
    for (int e = 0; e < kK * kL; ++e) {
      out[n] = &a[e / kL][e % kL];
      idx[n][0] = static_cast<uint8_t>(e % kL);
      idx[n][1] = static_cast<uint8_t>(e / kL);
      if (++n == 4 || e + 1 == kK * kL) {
        rejectionSampleNttX4(out, n, rho, idx);
        n = 0;
      }
    }
    return;
  }
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      rejectionSampleNtt(a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
    }
  }
}

// Appends the coefficients eta - v for the nibbles v < 9 of buf[0, len) to p from position
// count on; returns the new count. Which nibbles are rejected says nothing about the kept ones.
inline int acceptEta(SignedPoly& p, int count, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; pos < len && count < kN; ++pos) {
    const uint32_t lo = buf[pos] & 0x0F, hi = buf[pos] >> 4;
    if (lo < 9) p.c[count++] = kEta - static_cast<int32_t>(lo);
    if (hi < 9 && count < kN) p.c[count++] = kEta - static_cast<int32_t>(hi);
  }
  return count;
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
    count = acceptEta(p, count, buf, avail);
    if (count == kN) break;
    avail = Shake256::kRate;
    xof.squeeze(std::span<uint8_t>(buf, avail));
  }
  secureWipe(buf);
}

// Four SHAKE256(rho' || nonce) streams with nonces first, first + 1, ... (two bytes, little
// endian) handed to take(i, bytes, len) as drawX4 does.
template <size_t FirstBlocks, class Take>
void drawFromRhoPrimeX4(const uint8_t* rhoPrime, uint16_t first, Take&& take) {
  uint8_t in[4][66];
  ScopeWipe wipe(in);
  for (int i = 0; i < 4; ++i) {
    const auto nonce = static_cast<uint16_t>(first + i);
    std::memcpy(in[i], rhoPrime, 64);
    in[i][64] = static_cast<uint8_t>(nonce & 0xFF);
    in[i][65] = static_cast<uint8_t>(nonce >> 8);
  }
  const uint8_t* const ins[4] = {in[0], in[1], in[2], in[3]};
  drawX4<FirstBlocks>(Shake256::kRate, ins, sizeof in[0], take);
}

// s1 and s2 (nonces 0 .. l + k - 1), four streams at a time on the vector path.
void sampleSecrets(SignedPoly* const* polys, const uint8_t* rhoPrime) {
  constexpr int n = kL + kK;
  if (!detail::g_useAvx2) {
    for (int i = 0; i < n; ++i) rejectionSampleEta(*polys[i], rhoPrime, static_cast<uint16_t>(i));
    return;
  }
  for (int done = 0; done < n; done += 4) {
    int count[4] = {0, 0, 0, 0};
    drawFromRhoPrimeX4<2>(rhoPrime, static_cast<uint16_t>(done),
                          [&](int i, const uint8_t* bytes, size_t len) {
                            if (done + i >= n) return false;
                            count[i] = acceptEta(*polys[done + i], count[i], bytes, len);
                            return count[i] < kN;
                          });
  }
}

// buf holds 640 bytes and, for the vector path, 6 readable bytes after them.
inline void unpackMask(SignedPoly& y, const uint8_t* buf) {
  if (detail::g_useAvx2) {
    unpackMaskAvx2(y.c.data(), buf);
    return;
  }
  detail::unpackBits<20>(
      buf, kN, [&](size_t i, uint32_t v) { y.c[i] = kGamma1 - static_cast<int32_t>(v); });
}

void expandMask(std::array<SignedPoly, kL>& y, const uint8_t* rhoPrime, uint16_t kappa) {
  int r = 0;
  if (detail::g_useAvx2) {
    // Four streams in one pass; the fifth alone, where a scalar pass is cheaper.
    drawFromRhoPrimeX4<5>(rhoPrime, kappa, [&](int i, const uint8_t* bytes, size_t) {
      unpackMask(y[i], bytes);
      return false;
    });
    r = 4;
  }
  uint8_t buf[kZPolyBytes + 8] = {};
  for (; r < kL; ++r) {
    const auto nonce = static_cast<uint16_t>(kappa + r);
    Shake256 xof;
    xof.absorb(std::span<const uint8_t>(rhoPrime, 64));
    xof.absorb(static_cast<uint8_t>(nonce & 0xFF));
    xof.absorb(static_cast<uint8_t>(nonce >> 8));
    xof.squeeze(std::span<uint8_t>(buf, kZPolyBytes));
    unpackMask(y[r], buf);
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
  if (detail::g_useAvx2) {
    sparseProductAvx2(out.c.data(), t.v.data(), terms.data());
  } else {
    ring::sparseProduct(out.c.data(), t.v.data(), terms.data());
  }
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
    // Published with the signature; a rejected attempt's challenge is independent of the key.
    markPublic(ws.cTilde);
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
    markPublic(reject);
    if (reject) continue;

    for (int i = 0; i < kL; ++i) {
      sparseProduct(ws.small, ws.s1[i], ws.terms);
      for (int j = 0; j < kN; ++j) ws.z[i].c[j] = ws.y[i].c[j] + ws.small.c[j];
      reject |= normAtLeast(ws.z[i], kGamma1 - kBeta);
    }
    markPublic(reject);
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
        const int32_t before = ring::highBitsScalar(ws.r[i].c[j]);
        const int32_t after = ring::highBitsScalar(
            freeze(ws.r[i].c[j] + kQU + static_cast<uint32_t>(ws.ct0[i].c[j])));
        const uint32_t differs = nonZeroMask(static_cast<uint32_t>(before ^ after)) & 1;
        ws.w1[i].c[j] = differs;
        hints += static_cast<int>(differs);
      }
    }
    markPublic(reject);
    markPublic(hints);
    if (reject || hints > kOmega) continue;
    markPublic(ws.w1);  // the hints, which the signature lists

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

}  // namespace

// What verification derives from the public key alone: the matrix, t1 2^d in the NTT domain and
// tr = H(pk). A batch of signatures under one key derives it once.
struct ExpandedPublicKey {
  Matrix a;
  PolyVecK t1Hat;
  uint8_t tr[64];
};

namespace {

void expandInto(ExpandedPublicKey& key, std::span<const uint8_t> pk) {
  const uint8_t* rho = pk.data();
  for (int i = 0; i < kK; ++i) {
    detail::unpackBits<10>(rho + 32 + i * kT1PolyBytes, kN,
                           [&](size_t j, uint32_t v) { key.t1Hat[i].c[j] = v << kD; });
    ntt(key.t1Hat[i]);
  }
  expandMatrix(key.a, rho);
  Shake256 h;
  h.absorb(pk);
  h.squeeze(key.tr);
}

struct VerifyWorkspace {
  PolyVecL z;
  PolyVecK w1;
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

bool verifyExpanded(const ExpandedPublicKey& key, std::span<const uint8_t> ctx,
                    std::span<const uint8_t> msg, std::span<const uint8_t> sig, bool prefixed) {
  if (sig.size() != kSignatureSize) return false;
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

  computeMu(ws->mu, key.tr, ctx, msg, prefixed);

  sampleInBall(ws->cHat, ws->cTilde);
  ntt(ws->cHat);

  // w' = A z - c t1 2^d, then the hints move its high bits back to the signer's w1.
  for (int i = 0; i < kK; ++i) {
    Poly& w = ws->w1[i];
    rowProduct(w, key.a[i], ws->z);
    for (int j = 0; j < kN; ++j) {
      const uint32_t ct1 = montgomeryMul(ws->cHat.c[j], key.t1Hat[i].c[j]);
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

bool verifyMessage(std::span<const uint8_t> pk, std::span<const uint8_t> ctx,
                   std::span<const uint8_t> msg, std::span<const uint8_t> sig, bool prefixed) {
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  if (prefixed && ctx.size() > kMaxContextSize) return false;
  auto key = std::make_unique<ExpandedPublicKey>();
  expandInto(*key, pk);
  return verifyExpanded(*key, ctx, msg, sig, prefixed);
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
  markPublic(rho, 32);  // part of the public key
  const uint8_t* rhoPrime = ws->seeds + 32;
  const uint8_t* key = ws->seeds + 96;

  expandMatrix(ws->a, rho);
  SignedPoly* const secrets[kL + kK] = {&ws->s1[0], &ws->s1[1], &ws->s1[2], &ws->s1[3],
                                        &ws->s1[4], &ws->s2[0], &ws->s2[1], &ws->s2[2],
                                        &ws->s2[3], &ws->s2[4], &ws->s2[5]};
  sampleSecrets(secrets, rhoPrime);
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

std::shared_ptr<const ExpandedPublicKey> expandPublicKey(std::span<const uint8_t> pk) noexcept {
  if (pk.size() != kPublicKeySize) return nullptr;
  try {
    auto key = std::make_shared<ExpandedPublicKey>();
    expandInto(*key, pk);
    return key;
  } catch (...) {
    return nullptr;  // only allocation can fail here
  }
}

bool verify(const ExpandedPublicKey& key, std::span<const uint8_t> msg,
            std::span<const uint8_t> ctx, std::span<const uint8_t> sig) noexcept {
  try {
    return verifyExpanded(key, ctx, msg, sig, true);
  } catch (...) {
    return false;
  }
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
