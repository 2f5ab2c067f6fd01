// The ML-DSA-65 ring kernels built for AVX2: the portable source, whose loops the compiler
// widens to 256-bit vectors here. Same arithmetic, so the same bytes on both paths.
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "pqc/mldsa65_kernels.h"
#include "pqc/modular.h"
#include "pqc/secure.h"

namespace pqc::mldsa65 {

namespace {
namespace ring {
#include "pqc/mldsa65_ring.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace ring
}  // namespace

void nttAvx2(uint32_t* c) { ring::ntt(c); }
void invNttAvx2(uint32_t* c) { ring::invNtt(c); }
void pointwiseAvx2(uint32_t* r, const uint32_t* a, const uint32_t* b) { ring::pointwise(r, a, b); }
void rowProductAvx2(uint32_t* r, const uint32_t* row, const uint32_t* v) {
  ring::rowProduct(r, row, v);
}

#if defined(__AVX2__)

namespace {

// For each 8-bit acceptance mask, the lane indices that pack the accepted 32-bit words of a
// vector to its front, in order, and how many there are.
struct CompressTable {
  alignas(8) uint8_t index[256][8];
  uint8_t count[256];
};

constexpr CompressTable kCompress = [] {
  CompressTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if (m & (1u << i)) t.index[m][n++] = static_cast<uint8_t>(i);
    }
    t.count[m] = static_cast<uint8_t>(n);
  }
  return t;
}();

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
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.index[m])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coeffs + n),
                        _mm256_permutevar8x32_epi32(v, idx));
    n += kCompress.count[m];
    pos += 24;
  }
  count = n;
  return pos;
}

#else

size_t acceptUniformAvx2(uint32_t*, int&, const uint8_t*, size_t) { return 0; }

#endif

}  // namespace pqc::mldsa65
