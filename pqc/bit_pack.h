#pragma once
// Little-endian bit packing of fixed-width integers, the byte order both lattice schemes use:
// value i occupies bits [i*W, (i+1)*W) of the output, least significant bit first.
#include <cstddef>
#include <cstdint>

namespace pqc::detail {

// Writes n values of W bits; valueAt(i) gives value i (already reduced below 2^W).
template <int W, class ValueAt>
inline void packBits(uint8_t* out, size_t n, ValueAt&& valueAt) {
  static_assert(W >= 1 && W <= 24);
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc |= static_cast<uint64_t>(valueAt(i)) << bits;
    bits += W;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) *out = static_cast<uint8_t>(acc);
}

// Reads n values of W bits and hands each to store(i, value).
template <int W, class Store>
inline void unpackBits(const uint8_t* in, size_t n, Store&& store) {
  static_assert(W >= 1 && W <= 24);
  constexpr uint32_t mask = (uint32_t{1} << W) - 1;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    while (bits < W) {
      acc |= static_cast<uint64_t>(*in++) << bits;
      bits += 8;
    }
    store(i, static_cast<uint32_t>(acc) & mask);
    acc >>= W;
    bits -= W;
  }
}

}  // namespace pqc::detail
