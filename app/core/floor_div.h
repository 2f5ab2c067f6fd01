#pragma once
// Integer division rounded toward negative infinity: times before the epoch must fall into the
// second (or day) they belong to, which truncating division gets wrong.
#include <cstdint>

namespace varnel {

constexpr int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

}  // namespace varnel
