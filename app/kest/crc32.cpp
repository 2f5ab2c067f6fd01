#include "kest/crc32.h"

#include <array>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#include <immintrin.h>
#define VARNEL_KEST_CLMUL 1
#endif

namespace varnel::kest {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Slice-by-8 tables: row 0 is the standard byte table, row k advances a byte through k more
// zero bytes, so eight input bytes fold into the register per step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (kPolynomial ^ (c >> 1)) : (c >> 1);
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (size_t k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = makeTables();

// `c` is the register (already inverted), not the CRC.
uint32_t updateTable(uint32_t c, const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                             uint32_t{p[3]} << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
        kTables[0][p[7]];
    p += 8;
  }
  while (p < end) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#ifdef VARNEL_KEST_CLMUL

// Carry-less multiplication over GF(2). The bytes of a CRC-32 of this kind are taken least
// significant bit first, so a 64-bit lane loaded from memory holds a polynomial with the
// coefficient of x^63 in bit 0 ("reflected"); the product of two such lanes then comes out as
// the reflected 128-bit product times x. The constants below are chosen with that factor in.
//
// Polynomials in the constant computations are plain masks: bit d is the coefficient of x^d.
constexpr uint64_t kFullPolynomial = (uint64_t{1} << 32) | 0x04C11DB7u;  // kPolynomial unreflected

// x^n mod P.
constexpr uint64_t xPowMod(unsigned n) {
  uint64_t r = 1;
  for (unsigned k = 0; k < n; ++k) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kFullPolynomial;
  }
  return r;
}

// floor(x^64 / P), of degree 32.
constexpr uint64_t barrettQuotient() {
  unsigned __int128 rest = static_cast<unsigned __int128>(1) << 64;
  uint64_t q = 0;
  for (int d = 64; d >= 32; --d) {
    if ((rest >> d) & 1) {
      q |= uint64_t{1} << (d - 32);
      rest ^= static_cast<unsigned __int128>(kFullPolynomial) << (d - 32);
    }
  }
  return q;
}

// The lane a polynomial of degree below 64 occupies.
constexpr uint64_t reflect64(uint64_t mask) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) {
    if ((mask >> i) & 1) r |= uint64_t{1} << (63 - i);
  }
  return r;
}

// Moving a 128-bit block D bits further along the message multiplies its first (low) lane by
// x^(D+64) and its second lane by x^D; one power less each, for the factor x of the product.
struct FoldConstants {
  uint64_t first;
  uint64_t second;
};
constexpr FoldConstants foldBy(unsigned bits) {
  return {reflect64(xPowMod(bits + 63)), reflect64(xPowMod(bits - 1))};
}

constexpr FoldConstants kFold512 = foldBy(512);
constexpr FoldConstants kFold128 = foldBy(128);
// A last block of r bytes (1 to 15): the block before moves on by r bytes only.
constexpr std::array<FoldConstants, 16> makeTailFolds() {
  std::array<FoldConstants, 16> t{};
  for (unsigned r = 1; r < 16; ++r) t[r] = foldBy(8 * r);
  return t;
}
constexpr std::array<FoldConstants, 16> kTailFolds = makeTailFolds();
// Byte masks that keep the last r bytes of a 16-byte load: 16 bytes from kTailMask + r.
constexpr std::array<uint8_t, 32> makeTailMask() {
  std::array<uint8_t, 32> m{};
  for (size_t i = 16; i < 32; ++i) m[i] = 0xFF;
  return m;
}
alignas(16) constexpr std::array<uint8_t, 32> kTailMask = makeTailMask();
// Reduction of the last block times x^32: its first lane by x^96, then the 32 bits that are
// left above 64 by x^64.
constexpr uint64_t kReduce96 = reflect64(xPowMod(95));
constexpr uint64_t kReduce64 = reflect64(xPowMod(63));
// Barrett reduction of 64 bits to 32: the quotient and the polynomial's low terms, placed so that
// each product lands where the next step reads it.
constexpr uint64_t kBarrettQuotient = reflect64(barrettQuotient() << 31);
constexpr uint64_t kBarrettPolynomial = reflect64((kFullPolynomial & 0xFFFFFFFFu) << 31);

constexpr size_t kClmulMinimum = 64;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register after `n` bytes (at least kClmulMinimum) from register `c`.
__attribute__((target("pclmul,sse2"))) uint32_t updateClmul(uint32_t c, const uint8_t* p,
                                                            size_t n) {
  const uint8_t* end = p + n;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512.second),
                                      static_cast<long long>(kFold512.first));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128.second),
                                      static_cast<long long>(kFold128.first));
  // The register continues the message: it joins its next 32 bits.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  while (end - p >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
    p += 64;
  }
  __m128i x = _mm_xor_si128(fold(x0, k128), x1);
  x = _mm_xor_si128(fold(x, k128), x2);
  x = _mm_xor_si128(fold(x, k128), x3);
  while (end - p >= 16) {
    x = _mm_xor_si128(fold(x, k128), load(p));
    p += 16;
  }
  if (const auto r = static_cast<size_t>(end - p)) {
    // The last r bytes sit at the end of the final 16, which overlap bytes already folded:
    // those are masked off.
    const FoldConstants& f = kTailFolds[r];
    const __m128i kr =
        _mm_set_epi64x(static_cast<long long>(f.second), static_cast<long long>(f.first));
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask.data() + r));
    x = _mm_xor_si128(fold(x, kr), _mm_and_si128(load(end - 16), mask));
  }
  // x * x^32 mod P. First lane times x^96, plus the second lane moved up by 32 bits: 96 bits.
  const __m128i k96 = _mm_cvtsi64_si128(static_cast<long long>(kReduce96));
  __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(x, k96, 0x00),
                            _mm_slli_si128(_mm_srli_si128(x, 8), 4));
  // Their top 32 bits times x^64: 64 bits, in the second lane.
  const __m128i k64 = _mm_cvtsi64_si128(static_cast<long long>(kReduce64));
  t = _mm_xor_si128(_mm_clmulepi64_si128(t, k64, 0x00), t);
  const __m128i u = _mm_srli_si128(t, 8);
  // Barrett: the quotient from the top 32 bits, then the remainder's low 32 bits from it.
  const __m128i q = _mm_clmulepi64_si128(
      _mm_slli_epi64(u, 32), _mm_cvtsi64_si128(static_cast<long long>(kBarrettQuotient)), 0x00);
  const __m128i qp = _mm_clmulepi64_si128(
      q, _mm_cvtsi64_si128(static_cast<long long>(kBarrettPolynomial)), 0x00);
  const auto rest = static_cast<uint64_t>(_mm_cvtsi128_si64(u));
  const auto low = static_cast<uint32_t>(_mm_cvtsi128_si64(_mm_srli_si128(qp, 8)));
  return static_cast<uint32_t>(rest >> 32) ^ low;
}

bool hasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return has;
}

#endif

}  // namespace

namespace {

// The `length` bytes from `offset` (the rest without a length), which must lie inside `bytes`.
ByteView rangeOf(ByteView bytes, size_t offset, std::optional<size_t> length) {
  if (offset > bytes.size()) throw std::out_of_range("CRC range outside the bytes");
  const size_t n = length.value_or(bytes.size() - offset);
  if (n > bytes.size() - offset) throw std::out_of_range("CRC range outside the bytes");
  return bytes.subspan(offset, n);
}

}  // namespace

uint32_t Crc32::compute(ByteView bytes, size_t offset, std::optional<size_t> length, uint32_t crc) {
  const ByteView range = rangeOf(bytes, offset, length);
  const uint8_t* p = range.data();
  const size_t n = range.size();
  const uint32_t c = crc ^ 0xFFFFFFFFu;
#ifdef VARNEL_KEST_CLMUL
  if (n >= kClmulMinimum && hasClmul()) return updateClmul(c, p, n) ^ 0xFFFFFFFFu;
#endif
  return updateTable(c, p, p + n) ^ 0xFFFFFFFFu;
}

uint32_t Crc32::computeTable(ByteView bytes, size_t offset, std::optional<size_t> length,
                             uint32_t crc) {
  const ByteView range = rangeOf(bytes, offset, length);
  return updateTable(crc ^ 0xFFFFFFFFu, range.data(), range.data() + range.size()) ^ 0xFFFFFFFFu;
}

}  // namespace varnel::kest
