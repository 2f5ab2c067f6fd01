#pragma once
// The 60-digit number two users compare out of band to confirm that neither side's long-term
// keys were substituted.
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"

namespace varnel {

class SafetyNumber {
 public:
  static constexpr int kIterations = 5200;
  static constexpr size_t kPartyDigits = 30;

  // Both sides get the same digits: the two halves are ordered, smaller first.
  static std::string compute(ByteView localKeyMaterial, std::string_view localUserId,
                             ByteView remoteKeyMaterial, std::string_view remoteUserId);

  // One party's 30 digits.
  static std::string party(ByteView keyMaterial, std::string_view userId);

  // Groups of five digits, four to a line; a trailing incomplete group is dropped.
  static std::vector<std::string> formatLines(std::string_view number);
};

}  // namespace varnel
