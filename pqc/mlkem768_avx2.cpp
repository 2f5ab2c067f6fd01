// The ML-KEM-768 ring kernels built for AVX2: the portable source, whose loops the compiler
// widens to 256-bit vectors here. Same arithmetic, so the same bytes on both paths.
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "pqc/mlkem768_kernels.h"
#include "pqc/modular.h"

namespace pqc::mlkem768 {

namespace {
namespace ring {
#include "pqc/mlkem768_ring.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace ring
}  // namespace

void nttAvx2(int16_t* c) { ring::ntt(c); }
void invNttAvx2(int16_t* c) { ring::invNtt(c); }
void innerProductAvx2(int16_t* r, const int16_t* a, const int16_t* b) {
  ring::innerProduct(r, a, b);
}

#if defined(__AVX2__)

namespace {

// For each 8-bit acceptance mask, the byte shuffle that packs the accepted 16-bit words of a
// 128-bit lane to its front, in order.
struct CompressTable {
  alignas(16) uint8_t shuffle[256][16];
  uint8_t count[256];
};

constexpr CompressTable kCompress = [] {
  CompressTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if (m & (1u << i)) {
        t.shuffle[m][2 * n] = static_cast<uint8_t>(2 * i);
        t.shuffle[m][2 * n + 1] = static_cast<uint8_t>(2 * i + 1);
        ++n;
      }
    }
    for (int k = 2 * n; k < 16; ++k) t.shuffle[m][k] = 0x80;
    t.count[m] = static_cast<uint8_t>(n);
  }
  return t;
}();

}  // namespace

// Sixteen 12-bit candidates from 24 bytes per step: each 128-bit lane takes 12 bytes, a
// shuffle puts the two bytes of each candidate in one 16-bit word, and the odd words are
// shifted down by four bits. Accepted words are packed by a table shuffle and stored
// unaligned; the step runs only while all sixteen fit, so the result equals the scalar scan.
size_t acceptUniformAvx2(int16_t* coeffs, int& count, const uint8_t* buf, size_t len) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1,
                                        1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m256i low12 = _mm256_set1_epi16(0x0FFF);
  const __m256i q = _mm256_set1_epi16(static_cast<int16_t>(3329));
  size_t pos = 0;
  int n = count;
  while (n <= 256 - 16 && pos + 28 <= len) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                                    pick);
    v = _mm256_blend_epi16(v, _mm256_srli_epi16(v, 4), 0xAA);
    v = _mm256_and_si256(v, low12);
    const __m256i ok = _mm256_cmpgt_epi16(q, v);
    const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(ok));
    const uint32_t m = _pext_u32(bits, 0x55555555u);
    const unsigned m0 = m & 0xFF, m1 = m >> 8;
    const __m128i p0 = _mm_shuffle_epi8(
        _mm256_castsi256_si128(v),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress.shuffle[m0])));
    const __m128i p1 = _mm_shuffle_epi8(
        _mm256_extracti128_si256(v, 1),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kCompress.shuffle[m1])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs + n), p0);
    n += kCompress.count[m0];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs + n), p1);
    n += kCompress.count[m1];
    pos += 24;
  }
  count = n;
  return pos;
}

#else

size_t acceptUniformAvx2(int16_t*, int&, const uint8_t*, size_t) { return 0; }

#endif

}  // namespace pqc::mlkem768
