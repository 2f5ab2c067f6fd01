// The AVX2 path's permutations, built with AVX2, BMI1 and BMI2 for this file only and reached
// only after the CPU check: the scalar rounds (shorter with the rotate and and-not
// instructions), and the four-way one, the same round sequence with each 64-bit lane replaced
// by a 256-bit vector holding that lane of four independent states.
#include <array>
#include <bit>
#include <cstdint>

#include "pqc/keccak_internal.h"

namespace pqc::detail {
namespace {
namespace scalar {
#include "pqc/keccak_f1600.inc"  // NOLINT(bugprone-suspicious-include)
}  // namespace scalar
}  // namespace

void keccakF1600Bmi(std::array<uint64_t, 25>& state) { scalar::permute(state); }

}  // namespace pqc::detail

#if defined(__AVX2__)
#include <immintrin.h>

namespace pqc::detail {

namespace {

// Rotations by whole bytes are one byte shuffle; the others two shifts and an or.
template <int N>
inline __m256i rol(__m256i x) {
  if constexpr (N == 8) {
    const __m256i m = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0,
                                       1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
  } else if constexpr (N == 56) {
    const __m256i m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2,
                                       3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, m);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}

inline __m256i roundConstant(int round) {
  return _mm256_set1_epi64x(static_cast<long long>(kKeccakRoundConstants[round]));
}

inline __m256i load(const uint64_t* lanes, int l) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 4 * l));
}

inline void store(uint64_t* lanes, int l, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4 * l), v);
}

}  // namespace

void keccakF1600x4Avx2(uint64_t* lanes) {
  __m256i a00 = load(lanes, 0), a10 = load(lanes, 1), a20 = load(lanes, 2), a30 = load(lanes, 3),
          a40 = load(lanes, 4);
  __m256i a01 = load(lanes, 5), a11 = load(lanes, 6), a21 = load(lanes, 7), a31 = load(lanes, 8),
          a41 = load(lanes, 9);
  __m256i a02 = load(lanes, 10), a12 = load(lanes, 11), a22 = load(lanes, 12),
          a32 = load(lanes, 13), a42 = load(lanes, 14);
  __m256i a03 = load(lanes, 15), a13 = load(lanes, 16), a23 = load(lanes, 17),
          a33 = load(lanes, 18), a43 = load(lanes, 19);
  __m256i a04 = load(lanes, 20), a14 = load(lanes, 21), a24 = load(lanes, 22),
          a34 = load(lanes, 23), a44 = load(lanes, 24);
  __m256i e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23,
      e33, e43, e04, e14, e24, e34, e44;
  __m256i c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
  c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
  c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
  c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
  c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
  for (int round = 0; round < 24; round += 2) {
    d0 = c4 ^ rol<1>(c1);
    d1 = c0 ^ rol<1>(c2);
    d2 = c1 ^ rol<1>(c3);
    d3 = c2 ^ rol<1>(c4);
    d4 = c3 ^ rol<1>(c0);
    b0 = a00 ^ d0;
    b1 = rol<44>(a11 ^ d1);
    b2 = rol<43>(a22 ^ d2);
    b3 = rol<21>(a33 ^ d3);
    b4 = rol<14>(a44 ^ d4);
    e00 = b0 ^ (~b1 & b2) ^ roundConstant(round);
    c0 = e00;
    e10 = b1 ^ (~b2 & b3);
    c1 = e10;
    e20 = b2 ^ (~b3 & b4);
    c2 = e20;
    e30 = b3 ^ (~b4 & b0);
    c3 = e30;
    e40 = b4 ^ (~b0 & b1);
    c4 = e40;
    b0 = rol<28>(a30 ^ d3);
    b1 = rol<20>(a41 ^ d4);
    b2 = rol<3>(a02 ^ d0);
    b3 = rol<45>(a13 ^ d1);
    b4 = rol<61>(a24 ^ d2);
    e01 = b0 ^ (~b1 & b2);
    c0 ^= e01;
    e11 = b1 ^ (~b2 & b3);
    c1 ^= e11;
    e21 = b2 ^ (~b3 & b4);
    c2 ^= e21;
    e31 = b3 ^ (~b4 & b0);
    c3 ^= e31;
    e41 = b4 ^ (~b0 & b1);
    c4 ^= e41;
    b0 = rol<1>(a10 ^ d1);
    b1 = rol<6>(a21 ^ d2);
    b2 = rol<25>(a32 ^ d3);
    b3 = rol<8>(a43 ^ d4);
    b4 = rol<18>(a04 ^ d0);
    e02 = b0 ^ (~b1 & b2);
    c0 ^= e02;
    e12 = b1 ^ (~b2 & b3);
    c1 ^= e12;
    e22 = b2 ^ (~b3 & b4);
    c2 ^= e22;
    e32 = b3 ^ (~b4 & b0);
    c3 ^= e32;
    e42 = b4 ^ (~b0 & b1);
    c4 ^= e42;
    b0 = rol<27>(a40 ^ d4);
    b1 = rol<36>(a01 ^ d0);
    b2 = rol<10>(a12 ^ d1);
    b3 = rol<15>(a23 ^ d2);
    b4 = rol<56>(a34 ^ d3);
    e03 = b0 ^ (~b1 & b2);
    c0 ^= e03;
    e13 = b1 ^ (~b2 & b3);
    c1 ^= e13;
    e23 = b2 ^ (~b3 & b4);
    c2 ^= e23;
    e33 = b3 ^ (~b4 & b0);
    c3 ^= e33;
    e43 = b4 ^ (~b0 & b1);
    c4 ^= e43;
    b0 = rol<62>(a20 ^ d2);
    b1 = rol<55>(a31 ^ d3);
    b2 = rol<39>(a42 ^ d4);
    b3 = rol<41>(a03 ^ d0);
    b4 = rol<2>(a14 ^ d1);
    e04 = b0 ^ (~b1 & b2);
    c0 ^= e04;
    e14 = b1 ^ (~b2 & b3);
    c1 ^= e14;
    e24 = b2 ^ (~b3 & b4);
    c2 ^= e24;
    e34 = b3 ^ (~b4 & b0);
    c3 ^= e34;
    e44 = b4 ^ (~b0 & b1);
    c4 ^= e44;
    d0 = c4 ^ rol<1>(c1);
    d1 = c0 ^ rol<1>(c2);
    d2 = c1 ^ rol<1>(c3);
    d3 = c2 ^ rol<1>(c4);
    d4 = c3 ^ rol<1>(c0);
    b0 = e00 ^ d0;
    b1 = rol<44>(e11 ^ d1);
    b2 = rol<43>(e22 ^ d2);
    b3 = rol<21>(e33 ^ d3);
    b4 = rol<14>(e44 ^ d4);
    a00 = b0 ^ (~b1 & b2) ^ roundConstant(round + 1);
    c0 = a00;
    a10 = b1 ^ (~b2 & b3);
    c1 = a10;
    a20 = b2 ^ (~b3 & b4);
    c2 = a20;
    a30 = b3 ^ (~b4 & b0);
    c3 = a30;
    a40 = b4 ^ (~b0 & b1);
    c4 = a40;
    b0 = rol<28>(e30 ^ d3);
    b1 = rol<20>(e41 ^ d4);
    b2 = rol<3>(e02 ^ d0);
    b3 = rol<45>(e13 ^ d1);
    b4 = rol<61>(e24 ^ d2);
    a01 = b0 ^ (~b1 & b2);
    c0 ^= a01;
    a11 = b1 ^ (~b2 & b3);
    c1 ^= a11;
    a21 = b2 ^ (~b3 & b4);
    c2 ^= a21;
    a31 = b3 ^ (~b4 & b0);
    c3 ^= a31;
    a41 = b4 ^ (~b0 & b1);
    c4 ^= a41;
    b0 = rol<1>(e10 ^ d1);
    b1 = rol<6>(e21 ^ d2);
    b2 = rol<25>(e32 ^ d3);
    b3 = rol<8>(e43 ^ d4);
    b4 = rol<18>(e04 ^ d0);
    a02 = b0 ^ (~b1 & b2);
    c0 ^= a02;
    a12 = b1 ^ (~b2 & b3);
    c1 ^= a12;
    a22 = b2 ^ (~b3 & b4);
    c2 ^= a22;
    a32 = b3 ^ (~b4 & b0);
    c3 ^= a32;
    a42 = b4 ^ (~b0 & b1);
    c4 ^= a42;
    b0 = rol<27>(e40 ^ d4);
    b1 = rol<36>(e01 ^ d0);
    b2 = rol<10>(e12 ^ d1);
    b3 = rol<15>(e23 ^ d2);
    b4 = rol<56>(e34 ^ d3);
    a03 = b0 ^ (~b1 & b2);
    c0 ^= a03;
    a13 = b1 ^ (~b2 & b3);
    c1 ^= a13;
    a23 = b2 ^ (~b3 & b4);
    c2 ^= a23;
    a33 = b3 ^ (~b4 & b0);
    c3 ^= a33;
    a43 = b4 ^ (~b0 & b1);
    c4 ^= a43;
    b0 = rol<62>(e20 ^ d2);
    b1 = rol<55>(e31 ^ d3);
    b2 = rol<39>(e42 ^ d4);
    b3 = rol<41>(e03 ^ d0);
    b4 = rol<2>(e14 ^ d1);
    a04 = b0 ^ (~b1 & b2);
    c0 ^= a04;
    a14 = b1 ^ (~b2 & b3);
    c1 ^= a14;
    a24 = b2 ^ (~b3 & b4);
    c2 ^= a24;
    a34 = b3 ^ (~b4 & b0);
    c3 ^= a34;
    a44 = b4 ^ (~b0 & b1);
    c4 ^= a44;
  }

  store(lanes, 0, a00), store(lanes, 1, a10), store(lanes, 2, a20), store(lanes, 3, a30);
  store(lanes, 4, a40), store(lanes, 5, a01), store(lanes, 6, a11), store(lanes, 7, a21);
  store(lanes, 8, a31), store(lanes, 9, a41), store(lanes, 10, a02), store(lanes, 11, a12);
  store(lanes, 12, a22), store(lanes, 13, a32), store(lanes, 14, a42), store(lanes, 15, a03);
  store(lanes, 16, a13), store(lanes, 17, a23), store(lanes, 18, a33), store(lanes, 19, a43);
  store(lanes, 20, a04), store(lanes, 21, a14), store(lanes, 22, a24), store(lanes, 23, a34);
  store(lanes, 24, a44);
}

}  // namespace pqc::detail

#else
#include <cstdlib>

// Without AVX2 the CPU check never selects this path.
void pqc::detail::keccakF1600x4Avx2(uint64_t*) { std::abort(); }
#endif
