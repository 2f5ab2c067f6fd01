/*
 * Reads JSON vector files below a directory fixed at build time and converts between bytes and hex
 * text.
 */
#include "support/vectors.h"

#include <fstream>
#include <stdexcept>

namespace varnel::test {

nlohmann::json loadJson(const std::string& relPath) {
  const std::string path = std::string(VARNEL_TESTVECTORS_DIR) + "/" + relPath;
  std::ifstream in(path);
  // Checked before parsing so that a missing file is reported with its path rather than as a JSON
  // syntax error.
  if (!in) throw std::runtime_error("test vectors missing: " + path);
  return nlohmann::json::parse(in);
}

static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative marks a non-digit, since 0 to 15 are all valid results.
  return -1;
}

std::vector<uint8_t> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
    // The first digit is the high half: "4a" gives 4 and 10, so 4 << 4 | 10 = 74.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Writes lower case, so upper-case input to unhex doesn't come back letter for letter.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace varnel::test
