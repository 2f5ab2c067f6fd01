#pragma once
// Byte-string encodings used on the wire, in storage keys and in signed inputs.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(ByteView b) { return std::string(b.begin(), b.end()); }

// Standard base64 with padding. Decoding is strict: the length must be a multiple of four, only
// the standard alphabet, padding only at the end and unused trailing bits zero; anything else is
// a FormatError (the message never echoes the input, which may be key material).
std::string base64Encode(ByteView data);
Bytes base64Decode(std::string_view text);
std::optional<Bytes> tryBase64Decode(std::string_view text);

// URL-safe base64 ("-" and "_"), padded on encoding; decoding accepts the padded and the
// unpadded form.
std::string base64UrlEncode(ByteView data);
Bytes base64UrlDecode(std::string_view text);

// Lower-case hexadecimal; decoding accepts either case and throws FormatError on bad input.
std::string hexEncode(ByteView data);
Bytes hexDecode(std::string_view text);

// Big-endian fixed-width integers.
void putU16(Bytes& out, uint16_t v);
void putU32(Bytes& out, uint32_t v);
void putU64(Bytes& out, uint64_t v);
uint16_t readU16(ByteView in, size_t offset);  // FormatError when out of bounds
uint32_t readU32(ByteView in, size_t offset);
uint64_t readU64(ByteView in, size_t offset);

void append(Bytes& out, ByteView data);
Bytes concat(std::initializer_list<ByteView> parts);

// Constant-time comparison; different lengths compare unequal (the length is not secret).
bool constantTimeEquals(ByteView a, ByteView b);

// Overwrites with zeros in a way the optimiser may not drop.
void secureWipe(void* data, size_t size);
inline void secureWipe(Bytes& b) { secureWipe(b.data(), b.size()); }
inline void secureWipe(std::string& s) { secureWipe(s.data(), s.size()); }

// Zeroes the secrets it was given (byte strings or texts; a null one is skipped) when the scope
// ends, whichever way it ends: a failed step, a thrown error, a coroutine that stops after a wait.
template <typename Secret, size_t N>
class WipeOnExit {
 public:
  template <typename... Secrets>
  explicit WipeOnExit(Secrets*... secrets) : m_secrets{secrets...} {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (Secret* secret : m_secrets) {
      if (secret) secureWipe(*secret);
    }
  }

 private:
  std::array<Secret*, N> m_secrets;
};
template <typename Secret, typename... Secrets>
WipeOnExit(Secret*, Secrets*...) -> WipeOnExit<Secret, 1 + sizeof...(Secrets)>;

// Percent-encoding of a URI component: everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ) is escaped.
std::string uriComponentEncode(std::string_view text);

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace varnel
