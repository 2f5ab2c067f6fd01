#pragma once
// The table behind the vector rejection samplers: for each 8-bit acceptance mask, the positions
// of its set bits in ascending order and how many there are. A sampler packs the accepted
// lanes of a vector to its front with a shuffle built from these positions. Public data only.
#include <cstdint>

namespace pqc::detail {

struct AcceptTable {
  alignas(8) uint8_t index[256][8];
  uint8_t count[256];
};

constexpr AcceptTable makeAcceptTable() {
  AcceptTable t{};
  for (unsigned m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if (m & (1u << i)) t.index[m][n++] = static_cast<uint8_t>(i);
    }
    t.count[m] = static_cast<uint8_t>(n);
  }
  return t;
}

}  // namespace pqc::detail
