#pragma once
// CRC-32 of zlib and PNG, continuable from a seed: every frame of a box file carries one, seeded
// with the box key's CRC so that frames written under another key fail the check.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/encoding.h"

namespace varnel::kest {

class Crc32 {
 public:
  // CRC over `length` bytes from `offset` (the rest of `bytes` without a length), continued from
  // `crc`; seed 0 gives the ordinary CRC-32. The range must lie inside `bytes`.
  static uint32_t compute(ByteView bytes, size_t offset = 0,
                          std::optional<size_t> length = std::nullopt, uint32_t crc = 0);
  // The same with the byte tables alone, whatever the CPU offers: the path for CPUs without
  // carry-less multiplication, and the yardstick of the faster one.
  static uint32_t computeTable(ByteView bytes, size_t offset = 0,
                               std::optional<size_t> length = std::nullopt, uint32_t crc = 0);
};

}  // namespace varnel::kest
