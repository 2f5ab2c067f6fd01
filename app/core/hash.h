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

}  // namespace varnel
