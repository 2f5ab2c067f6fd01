// The ML-KEM-768 ring kernels built for AVX2: the portable source, whose loops the compiler
// widens to 256-bit vectors here. Same arithmetic, so the same bytes on both paths.
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "pqc/accept_table.h"
#include "pqc/bit_pack.h"
#include "pqc/mlkem768_kernels.h"
#include "pqc/modular.h"

namespace pqc::mlkem768 {

namespace {
// The transforms below replace the compiler-widened ones of the shared source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
namespace ring {
#include "pqc/mlkem768_ring.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace ring
#pragma GCC diagnostic pop
}  // namespace

void innerProductAvx2(int16_t* r, const int16_t* a, const int16_t* b) {
  ring::innerProduct(r, a, b);
}

#if defined(__AVX2__)

namespace {

using ring::kN;

// The same 16-bit operations as ring::fqmul and ring::barrettReduce, sixteen lanes at a time;
// each wraps modulo 2^16 exactly where the scalar code does.
inline __m256i fqmul(__m256i a, __m256i b) {
  const __m256i qinv = _mm256_set1_epi16(static_cast<int16_t>(ring::kQInv));
  const __m256i q = _mm256_set1_epi16(static_cast<int16_t>(ring::kQ));
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), qinv);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, q));
}

// (v a + 2^25) >> 26 equals ((v a >> 16) + 2^9) >> 10, and v a >> 16 is the high product half.
inline __m256i barrett(__m256i a) {
  constexpr int16_t v = static_cast<int16_t>(((1 << 26) + ring::kQ / 2) / ring::kQ);
  const __m256i t = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(v)), _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(static_cast<int16_t>(ring::kQ))));
}

inline __m256i load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(int16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

inline void forward(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = fqmul(zeta, b);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

inline void inverse(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = a;
  a = barrett(_mm256_add_epi16(t, b));
  b = fqmul(zeta, _mm256_sub_epi16(b, t));
}

// The layers with butterfly distance 8, 4 and 2 work on 32 coefficients X = c[32p, 32p + 16)
// and Y = c[32p + 16, 32p + 32), regrouped so that one vector holds the a sides and one the
// b sides. kShuffled[layer][p] lists the root of every lane in that grouping, for the
// forward (root index 128/L + s/2L for the block at s) and the inverse transform (root index
// 256/L - 1 - s/2L). Lane orders: distance 8: A = [X0-7, Y0-7]; distance 4: A = [X0-3, Y0-3,
// X8-11, Y8-11]; distance 2: A = pairs [X0-1, Y0-1, X4-5, Y4-5, X8-9, Y8-9, X12-13, Y12-13].
struct ShuffledZetas {
  alignas(32) int16_t lanes[2][3][8][16];  // [inverse][layer 8, 4, 2][p][lane]
};

constexpr ShuffledZetas kShuffled = [] {
  ShuffledZetas z{};
  for (int inv = 0; inv < 2; ++inv) {
    for (int p = 0; p < 8; ++p) {
      for (int lane = 0; lane < 16; ++lane) {
        // The block start s of the a side each lane belongs to, per layer.
        const int half = lane / 8, inHalf = lane % 8;
        const int s8 = 32 * p + 16 * half;
        const int s4 = 32 * p + 8 * half + 16 * (inHalf / 4);
        const int pair = lane / 2;  // 32-bit slot
        const int s2 = 32 * p + 16 * (pair % 2) + 4 * (pair / 2);
        const int starts[3] = {s8, s4, s2};
        const int lens[3] = {8, 4, 2};
        for (int l = 0; l < 3; ++l) {
          const int len = lens[l];
          const int index = inv ? 256 / len - 1 - starts[l] / (2 * len) : 128 / len + starts[l] / (2 * len);
          z.lanes[inv][l][p][lane] = ring::kZetas[static_cast<size_t>(index)];
        }
      }
    }
  }
  return z;
}();

inline __m256i shuffledZeta(int inv, int layer, int p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffled.lanes[inv][layer][p]));
}

// Distance 8: the 128-bit halves.
inline void split8(__m256i x, __m256i y, __m256i& a, __m256i& b) {
  a = _mm256_permute2x128_si256(x, y, 0x20);
  b = _mm256_permute2x128_si256(x, y, 0x31);
}
// Distance 4: 64-bit groups.
inline void split4(__m256i x, __m256i y, __m256i& a, __m256i& b) {
  a = _mm256_unpacklo_epi64(x, y);
  b = _mm256_unpackhi_epi64(x, y);
}
// Distance 2: 32-bit groups.
inline void split2(__m256i x, __m256i y, __m256i& a, __m256i& b) {
  a = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
  b = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
}

}  // namespace

void nttAvx2(int16_t* c) {
  // Distances 128 down to 16: sixteen butterflies with one root per vector.
  int k = 1;
  for (int len = 128; len >= 16; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(ring::kZetas[static_cast<size_t>(k++)]);
      for (int j = 0; j < len; j += 16) {
        __m256i a = load(c + start + j), b = load(c + start + len + j);
        forward(a, b, zeta);
        store(c + start + j, a);
        store(c + start + len + j, b);
      }
    }
  }
  for (int p = 0; p < 8; ++p) {
    int16_t* x = c + 32 * p;
    __m256i a, b, lo = load(x), hi = load(x + 16);
    split8(lo, hi, a, b);
    forward(a, b, shuffledZeta(0, 0, p));
    split8(a, b, lo, hi);
    split4(lo, hi, a, b);
    forward(a, b, shuffledZeta(0, 1, p));
    split4(a, b, lo, hi);
    split2(lo, hi, a, b);
    forward(a, b, shuffledZeta(0, 2, p));
    split2(a, b, lo, hi);
    store(x, barrett(lo));
    store(x + 16, barrett(hi));
  }
}

void invNttAvx2(int16_t* c) {
  for (int p = 0; p < 8; ++p) {
    int16_t* x = c + 32 * p;
    __m256i a, b, lo = load(x), hi = load(x + 16);
    split2(lo, hi, a, b);
    inverse(a, b, shuffledZeta(1, 2, p));
    split2(a, b, lo, hi);
    split4(lo, hi, a, b);
    inverse(a, b, shuffledZeta(1, 1, p));
    split4(a, b, lo, hi);
    split8(lo, hi, a, b);
    inverse(a, b, shuffledZeta(1, 0, p));
    split8(a, b, lo, hi);
    store(x, lo);
    store(x + 16, hi);
  }
  int k = 15;
  for (int len = 16; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(ring::kZetas[static_cast<size_t>(k--)]);
      for (int j = 0; j < len; j += 16) {
        __m256i a = load(c + start + j), b = load(c + start + len + j);
        inverse(a, b, zeta);
        store(c + start + j, a);
        store(c + start + len + j, b);
      }
    }
  }
  const __m256i scale = _mm256_set1_epi16(ring::kInvNttScale);
  for (int j = 0; j < kN; j += 16) store(c + j, fqmul(load(c + j), scale));
}

#else

void nttAvx2(int16_t* c) { ring::ntt(c); }
void invNttAvx2(int16_t* c) { ring::invNtt(c); }

#endif

#if defined(__AVX2__)

namespace {

constexpr detail::AcceptTable kAccept = detail::makeAcceptTable();

// The accepted positions as byte shuffles of 16-bit words (zero bytes after the last).
struct WordShuffles {
  alignas(16) uint8_t bytes[256][16];
};

constexpr WordShuffles kWordShuffles = [] {
  WordShuffles t{};
  for (unsigned m = 0; m < 256; ++m) {
    for (int n = 0; n < 8; ++n) {
      const bool used = n < kAccept.count[m];
      t.bytes[m][2 * n] = used ? static_cast<uint8_t>(2 * kAccept.index[m][n]) : 0x80;
      t.bytes[m][2 * n + 1] = used ? static_cast<uint8_t>(2 * kAccept.index[m][n] + 1) : 0x80;
    }
  }
  return t;
}();

}  // namespace

// The sixteen 12-bit values in the 24 bytes at p (p[24, 28) must be readable too): each 128-bit
// lane takes 12 bytes, a shuffle puts the two bytes of each value in one 16-bit word, and the
// odd words are shifted down by four bits.
inline __m256i unpack12(const uint8_t* p) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1,
                                        1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
  __m256i v =
      _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), pick);
  v = _mm256_blend_epi16(v, _mm256_srli_epi16(v, 4), 0xAA);
  return _mm256_and_si256(v, _mm256_set1_epi16(0x0FFF));
}

// Sixteen values to 24 bytes per step: a multiply-add joins each pair into the 24-bit word
// v0 + 2^12 v1, whose three low bytes are the pair's encoding, and a shuffle packs the four
// words of each 128-bit lane into its first 12 bytes. The 16-byte stores overlap, the next
// step overwriting the four bytes after each; the last step goes through a local copy.
void encode12Avx2(uint8_t* out, const int16_t* c) {
  const __m256i join = _mm256_set1_epi32(0x10000001);
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                        1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  uint8_t last[28];
  for (int g = 0; g < 16; ++g) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 16 * g));
    const __m256i w = _mm256_shuffle_epi8(_mm256_madd_epi16(v, join), pack);
    uint8_t* dst = g < 15 ? out + 24 * g : last;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(w));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 12), _mm256_extracti128_si256(w, 1));
  }
  std::memcpy(out + 360, last, 24);
}

// round(2^10 x / q) mod 2^10 for eight 32-bit lanes, as ((x << 10) + q/2) M >> 36 with the
// scalar code's M = ceil(2^36 / q); the product needs 64 bits, so even and odd lanes go through
// the 32 x 32 -> 64-bit multiplier separately.
inline __m256i compress10(__m256i x) {
  constexpr uint64_t m = ((uint64_t{1} << 36) + 3329 - 1) / 3329;
  const __m256i mul = _mm256_set1_epi32(static_cast<int>(m));
  const __m256i t = _mm256_add_epi32(_mm256_slli_epi32(x, 10), _mm256_set1_epi32(3329 / 2));
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(t, mul), 36);
  const __m256i odd = _mm256_slli_epi64(
      _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(t, 32), mul), 36), 32);
  return _mm256_and_si256(_mm256_or_si256(even, odd), _mm256_set1_epi32(0x3FF));
}

// Sixteen values to 20 bytes per step: compressed in 32-bit lanes, narrowed back to 16 bits,
// joined in pairs by a multiply-add (v0 + 2^10 v1) and in fours by a shift within each 64-bit
// lane, whose five low bytes a shuffle then packs. Stores overlap as in encode12Avx2.
void compress10Avx2(uint8_t* out, const int16_t* c) {
  const __m256i join = _mm256_set1_epi32(0x04000001);
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0,
                                        1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  uint8_t last[26];
  for (int g = 0; g < 16; ++g) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * g));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * g + 8));
    const __m256i lo = compress10(_mm256_cvtepi16_epi32(a));
    const __m256i hi = compress10(_mm256_cvtepi16_epi32(b));
    const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    const __m256i pairs = _mm256_madd_epi16(v, join);
    const __m256i fours = _mm256_or_si256(_mm256_and_si256(pairs, low32),
                                          _mm256_slli_epi64(_mm256_srli_epi64(pairs, 32), 20));
    const __m256i w = _mm256_shuffle_epi8(fours, pack);
    uint8_t* dst = g < 15 ? out + 20 * g : last;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(w));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 10), _mm256_extracti128_si256(w, 1));
  }
  std::memcpy(out + 300, last, 20);
}

bool decode12Avx2(int16_t* c, const uint8_t* in) {
  const __m256i q = _mm256_set1_epi16(static_cast<int16_t>(3329));
  __m256i tooLarge = _mm256_setzero_si256();
  // The last group is copied out first so that the four bytes read past it stay in bounds.
  uint8_t last[32] = {};
  std::memcpy(last, in + 360, 24);
  for (int g = 0; g < 16; ++g) {
    const __m256i v = unpack12(g < 15 ? in + 24 * g : last);
    tooLarge = _mm256_or_si256(tooLarge, _mm256_cmpgt_epi16(v, _mm256_sub_epi16(q, _mm256_set1_epi16(1))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 16 * g), v);
  }
  return _mm256_testz_si256(tooLarge, tooLarge) != 0;
}

// Sixteen 12-bit candidates from 24 bytes per step: each 128-bit lane takes 12 bytes, a
// shuffle puts the two bytes of each candidate in one 16-bit word, and the odd words are
// shifted down by four bits. Accepted words are packed by a table shuffle and stored
// unaligned; the step runs only while all sixteen fit, so the result equals the scalar scan.
size_t acceptUniformAvx2(int16_t* coeffs, int& count, const uint8_t* buf, size_t len) {
  const __m256i q = _mm256_set1_epi16(static_cast<int16_t>(3329));
  size_t pos = 0;
  int n = count;
  while (n <= 256 - 16 && pos + 28 <= len) {
    const __m256i v = unpack12(buf + pos);
    const __m256i ok = _mm256_cmpgt_epi16(q, v);
    const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(ok));
    const uint32_t m = _pext_u32(bits, 0x55555555u);
    const unsigned m0 = m & 0xFF, m1 = m >> 8;
    const __m128i p0 = _mm_shuffle_epi8(
        _mm256_castsi256_si128(v),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kWordShuffles.bytes[m0])));
    const __m128i p1 = _mm_shuffle_epi8(
        _mm256_extracti128_si256(v, 1),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kWordShuffles.bytes[m1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs + n), p0);
    n += kAccept.count[m0];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs + n), p1);
    n += kAccept.count[m1];
    pos += 24;
  }
  count = n;
  return pos;
}

#else

void compress10Avx2(uint8_t* out, const int16_t* c) {
  detail::packBits<10>(out, ring::kN, [&](size_t i) {
    const uint64_t t = (static_cast<uint64_t>(c[i]) << 10) + 3329 / 2;
    return static_cast<uint32_t>((t * (((uint64_t{1} << 36) + 3328) / 3329)) >> 36) & 0x3FF;
  });
}

void encode12Avx2(uint8_t* out, const int16_t* c) {
  detail::packBits<12>(out, ring::kN, [&](size_t i) { return static_cast<uint32_t>(c[i]); });
}

bool decode12Avx2(int16_t* c, const uint8_t* in) {
  uint32_t tooLarge = 0;
  detail::unpackBits<12>(in, ring::kN, [&](size_t i, uint32_t v) {
    c[i] = static_cast<int16_t>(v);
    tooLarge |= (3328u - v) >> 31;
  });
  return tooLarge == 0;
}

size_t acceptUniformAvx2(int16_t*, int&, const uint8_t*, size_t) { return 0; }

#endif

}  // namespace pqc::mlkem768
