#pragma once
// Helpers shared by the two lattice schemes: the compile-time arithmetic that builds their
// transform tables and Montgomery constants, and the length check of their public entry points.
// Everything here works on public values only (moduli, table indices, input sizes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace pqc::detail {

// base^exp mod m by square-and-multiply; m below 2^31 keeps every product inside int64.
constexpr int64_t powMod(int64_t base, uint64_t exp, int64_t mod) {
  int64_t result = 1;
  base %= mod;
  while (exp > 0) {
    if (exp & 1) result = result * base % mod;
    base = base * base % mod;
    exp >>= 1;
  }
  return result;
}

// The low Bits bits of v in reverse order: the index order of the transforms' roots.
template <int Bits>
constexpr unsigned bitReverse(unsigned v) {
  unsigned r = 0;
  for (int i = 0; i < Bits; ++i) r |= ((v >> i) & 1) << (Bits - 1 - i);
  return r;
}

// odd^-1 mod 2^32 by Newton iteration: each step doubles the number of correct low bits, so
// five steps from the one correct bit of x = 1 reach 32. Its low 16 bits are the inverse mod 2^16.
constexpr uint32_t inverseMod2To32(uint32_t odd) {
  uint32_t x = 1;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

// Rejects an input of the wrong size with a message naming the scheme and the argument.
inline void checkLength(std::span<const uint8_t> data, size_t expected, const char* scheme,
                        const char* what) {
  if (data.size() != expected) {
    throw std::invalid_argument(std::string(scheme) + " " + what + " must be " +
                                std::to_string(expected) + " bytes, got " +
                                std::to_string(data.size()));
  }
}

}  // namespace pqc::detail
