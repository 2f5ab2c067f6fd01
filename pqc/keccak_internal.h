#pragma once
// Pieces of the permutation shared by its scalar and its four-way vector form.
#include <array>
#include <cstdint>

namespace pqc::detail {

// Round constants from the degree-8 LFSR of the standard (x^8 + x^6 + x^5 + x^4 + 1).
// Internal linkage on purpose: each permutation addresses its own copy directly, not through the
// global offset table, which would cost a register in the rounds.
constexpr std::array<uint64_t, 24> kKeccakRoundConstants = [] {
  std::array<uint64_t, 24> rc{};
  uint8_t lfsr = 1;
  for (int round = 0; round < 24; ++round) {
    uint64_t c = 0;
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) c |= uint64_t{1} << ((1 << j) - 1);
      lfsr = static_cast<uint8_t>((lfsr & 0x80) ? ((lfsr << 1) ^ 0x71) : (lfsr << 1));
    }
    rc[round] = c;
  }
  return rc;
}();
static_assert(kKeccakRoundConstants[0] == 0x0000000000000001ULL);
static_assert(kKeccakRoundConstants[23] == 0x8000000080008008ULL);

// Four states advanced together (AVX2): lane l of state i is lanes[4 * l + i], 32-byte aligned.
void keccakF1600x4Avx2(uint64_t* lanes);
// One state (25 lanes), the scalar rounds built with BMI1 and BMI2 (the AVX2 path's CPUs).
void keccakF1600Bmi(std::array<uint64_t, 25>& state);

}  // namespace pqc::detail
