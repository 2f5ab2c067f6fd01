// The ML-DSA-65 ring kernels built for AVX2: the portable source, whose loops the compiler
// widens to 256-bit vectors here. Same arithmetic, so the same bytes on both paths.
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "pqc/accept_table.h"
#include "pqc/bit_pack.h"
#include "pqc/mldsa65_kernels.h"
#include "pqc/modular.h"
#include "pqc/secure.h"

namespace pqc::mldsa65 {

namespace {
// The transforms below replace the compiler-widened ones of the shared source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
namespace ring {
#include "pqc/mldsa65_ring.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace ring
#pragma GCC diagnostic pop
}  // namespace

void sparseProductAvx2(int32_t* out, const int16_t* table, const uint16_t* terms) {
  ring::sparseProduct(out, table, terms);
}

void pointwiseAvx2(uint32_t* r, const uint32_t* a, const uint32_t* b) { ring::pointwise(r, a, b); }
void rowProductAvx2(uint32_t* r, const uint32_t* row, const uint32_t* v) {
  ring::rowProduct(r, row, v);
}

#if defined(__AVX2__)

namespace {

using ring::kN;
using ring::kQU;

// ring::montgomeryMul on eight lanes: the even and the odd lanes each go through the 32 x 32 ->
// 64-bit multiplier, with the same products and the same reduction as the scalar code.
inline __m256i montgomeryMul(__m256i a, __m256i b) {
  const __m256i qinv = _mm256_set1_epi32(static_cast<int>(ring::kQInvNeg));
  const __m256i q = _mm256_set1_epi32(static_cast<int>(kQU));
  const __m256i even = _mm256_mul_epu32(a, b);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i me = _mm256_mul_epu32(_mm256_mullo_epi32(even, qinv), q);
  const __m256i mo = _mm256_mul_epu32(_mm256_mullo_epi32(odd, qinv), q);
  const __m256i re = _mm256_srli_epi64(_mm256_add_epi64(even, me), 32);
  const __m256i ro = _mm256_add_epi64(odd, mo);
  return _mm256_blend_epi32(re, ro, 0xAA);
}

inline __m256i reduceTo2q(__m256i x) {
  const __m256i high = _mm256_srli_epi32(x, 23);
  return _mm256_add_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7FFFFF)),
                          _mm256_sub_epi32(_mm256_slli_epi32(high, 13), high));
}

inline __m256i load(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(uint32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline void forward(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = montgomeryMul(zeta, b);
  b = _mm256_sub_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(static_cast<int>(2 * kQU))), t);
  a = _mm256_add_epi32(a, t);
}

inline void inverse(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = a;
  a = reduceTo2q(_mm256_add_epi32(t, b));
  b = montgomeryMul(zeta, _mm256_sub_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(static_cast<int>(2 * kQU))), t));
}

inline __m256i broadcast(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }

// Roots of two 4-coefficient blocks, one per 128-bit half.
inline __m256i twoRoots(uint32_t low, uint32_t high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(static_cast<int>(low))),
                                 _mm_set1_epi32(static_cast<int>(high)), 1);
}

// Butterflies over runs with a root per position, as ring::forwardButterflies.
inline void forwardRuns(uint32_t* a, uint32_t* b, const uint32_t* zetas) {
  for (int j = 0; j < 64; j += 8) {
    __m256i x = load(a + j), y = load(b + j);
    forward(x, y, load(zetas + j));
    store(a + j, x);
    store(b + j, y);
  }
}

inline void inverseRuns(uint32_t* a, uint32_t* b, const uint32_t* zetas) {
  for (int j = 0; j < 64; j += 8) {
    __m256i x = load(a + j), y = load(b + j);
    inverse(x, y, load(zetas + j));
    store(a + j, x);
    store(b + j, y);
  }
}

}  // namespace

// The order of ring::ntt: distances 128 to 8 with one root per vector, distance 4 with the two
// blocks of a 16-coefficient run in the two halves, then the permuted runs.
void nttAvx2(uint32_t* c) {
  size_t k = 0;
  for (int len = 128; len >= 8; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = broadcast(ring::kZetas[++k]);
      for (int j = 0; j < len; j += 8) {
        __m256i a = load(c + start + j), b = load(c + start + len + j);
        forward(a, b, zeta);
        store(c + start + j, a);
        store(c + start + len + j, b);
      }
    }
  }
  for (int start = 0; start < kN; start += 16) {
    const __m256i x = load(c + start), y = load(c + start + 8);
    __m256i a = _mm256_permute2x128_si256(x, y, 0x20), b = _mm256_permute2x128_si256(x, y, 0x31);
    forward(a, b, twoRoots(ring::kZetas[k + 1], ring::kZetas[k + 2]));
    k += 2;
    store(c + start, _mm256_permute2x128_si256(a, b, 0x20));
    store(c + start + 8, _mm256_permute2x128_si256(a, b, 0x31));
  }
  ring::toTransformedOrder(c);
  forwardRuns(c, c + 128, ring::kInner.forward2.data());
  forwardRuns(c + 64, c + 192, ring::kInner.forward2.data());
  forwardRuns(c, c + 64, ring::kInner.forward1Even.data());
  forwardRuns(c + 128, c + 192, ring::kInner.forward1Odd.data());
}

void invNttAvx2(uint32_t* c) {
  inverseRuns(c, c + 64, ring::kInner.inverse1Even.data());
  inverseRuns(c + 128, c + 192, ring::kInner.inverse1Odd.data());
  inverseRuns(c, c + 128, ring::kInner.inverse2.data());
  inverseRuns(c + 64, c + 192, ring::kInner.inverse2.data());
  ring::toNaturalOrder(c);
  size_t k = 64;
  for (int start = 0; start < kN; start += 16) {
    const __m256i x = load(c + start), y = load(c + start + 8);
    __m256i a = _mm256_permute2x128_si256(x, y, 0x20), b = _mm256_permute2x128_si256(x, y, 0x31);
    inverse(a, b, twoRoots(ring::kZetas[k - 1], ring::kZetas[k - 2]));
    k -= 2;
    store(c + start, _mm256_permute2x128_si256(a, b, 0x20));
    store(c + start + 8, _mm256_permute2x128_si256(a, b, 0x31));
  }
  for (int len = 8; len <= 64; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = broadcast(ring::kZetas[--k]);
      for (int j = 0; j < len; j += 8) {
        __m256i a = load(c + start + j), b = load(c + start + len + j);
        inverse(a, b, zeta);
        store(c + start + j, a);
        store(c + start + len + j, b);
      }
    }
  }
  // The last layer with the 1/256 scale merged in, as in ring::invNtt.
  const __m256i scale = broadcast(ring::kInvNttScale);
  const __m256i fz = broadcast(ring::montgomeryMul(ring::kZetas[1], ring::kInvNttScale));
  const __m256i twoQ = broadcast(2 * kQU);
  for (int j = 0; j < 128; j += 8) {
    const __m256i t = load(c + j), b = load(c + j + 128);
    store(c + j, montgomeryMul(scale, _mm256_add_epi32(t, b)));
    store(c + j + 128, montgomeryMul(fz, _mm256_sub_epi32(_mm256_add_epi32(b, twoQ), t)));
  }
}

// Eight coefficients from 20 bytes per step: each 128-bit lane takes 10 bytes, a shuffle gives
// every 20-bit field its three bytes, and a per-lane shift drops the odd fields' low nibble.
void unpackMaskAvx2(int32_t* y, const uint8_t* buf) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1, 0, 1,
                                        2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  const __m256i low20 = _mm256_set1_epi32(0xFFFFF);
  const __m256i gamma1 = _mm256_set1_epi32(1 << 19);
  for (int g = 0; g < kN / 8; ++g) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 20 * g));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 20 * g + 10));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                                    pick);
    v = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), low20);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + 8 * g), _mm256_sub_epi32(gamma1, v));
  }
}

#else

void unpackMaskAvx2(int32_t* y, const uint8_t* buf) {
  detail::unpackBits<20>(
      buf, ring::kN, [&](size_t i, uint32_t v) { y[i] = (1 << 19) - static_cast<int32_t>(v); });
}

void nttAvx2(uint32_t* c) { ring::ntt(c); }
void invNttAvx2(uint32_t* c) { ring::invNtt(c); }

#endif

#if defined(__AVX2__)

namespace {

constexpr detail::AcceptTable kAccept = detail::makeAcceptTable();

}  // namespace

// Eight 23-bit candidates from 24 bytes per step: each 128-bit lane takes 12 bytes and a
// shuffle widens every 3-byte group to a 32-bit word. The accepted words are packed by a
// cross-lane permutation and stored unaligned; the step runs only while all eight fit, so the
// result equals the scalar scan.
size_t acceptUniformAvx2(uint32_t* coeffs, int& count, const uint8_t* buf, size_t len) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                        1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(8380417);
  size_t pos = 0;
  int n = count;
  while (n <= 256 - 8 && pos + 28 <= len) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                                    pick);
    v = _mm256_and_si256(v, low23);
    const __m256i ok = _mm256_cmpgt_epi32(q, v);
    const auto m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    const __m256i idx = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kAccept.index[m])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coeffs + n),
                        _mm256_permutevar8x32_epi32(v, idx));
    n += kAccept.count[m];
    pos += 24;
  }
  count = n;
  return pos;
}

#else

size_t acceptUniformAvx2(uint32_t*, int&, const uint8_t*, size_t) { return 0; }

#endif

}  // namespace pqc::mldsa65
