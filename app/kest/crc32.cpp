#include "kest/crc32.h"

#include <array>
#include <stdexcept>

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

}  // namespace

uint32_t Crc32::compute(ByteView bytes, size_t offset, std::optional<size_t> length, uint32_t crc) {
  if (offset > bytes.size()) throw std::out_of_range("CRC range outside the bytes");
  const size_t n = length.value_or(bytes.size() - offset);
  if (n > bytes.size() - offset) throw std::out_of_range("CRC range outside the bytes");
  const uint8_t* p = bytes.data() + offset;
  const uint8_t* end = p + n;
  uint32_t c = crc ^ 0xFFFFFFFFu;
  while (end - p >= 8) {
    const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                             uint32_t{p[3]} << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
        kTables[0][p[7]];
    p += 8;
  }
  while (p < end) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace varnel::kest
