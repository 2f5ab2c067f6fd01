#pragma once
// Loading known-answer data from the repository's test-vector folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::test {

// Reads VARNEL_TESTVECTORS_DIR/relPath as JSON; fails the calling test (throws) when missing.
nlohmann::json loadJson(const std::string& relPath);

// Lower-case or upper-case hex to bytes; throws std::invalid_argument on odd length or a bad digit.
std::vector<uint8_t> unhex(std::string_view hex);
std::string hex(const std::vector<uint8_t>& bytes);

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The hex string stored under key in one case of a vector file, as bytes.
inline std::vector<uint8_t> hexField(const nlohmann::json& c, const char* key) {
  return unhex(c[key].get<std::string>());
}

}  // namespace varnel::test
