#pragma once
// SHA-256 and HMAC-SHA256 (OpenSSL libcrypto), the hashes every layer shares.
#include <string>

#include "core/encoding.h"

namespace varnel {

Bytes sha256(ByteView data);
// SHA-256 over the parts in order, as if concatenated.
Bytes sha256(std::initializer_list<ByteView> parts);
// Lower-case hexadecimal SHA-256: the form of fingerprints and chain hashes.
std::string sha256Hex(ByteView data);

Bytes hmacSha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869, extract then expand). An empty salt stands for 32 zero bytes. Lengths
// above 255 blocks are a RangeError: the one-byte block counter would wrap.
inline constexpr size_t kHkdfSha256MaxLength = 255 * 32;
Bytes hkdfSha256(ByteView ikm, size_t length, ByteView salt = {}, ByteView info = {});

}  // namespace varnel
