#pragma once
// The exact bytes a device's ML-DSA-65 signature over one published one-time pre-key entry
// covers. Signer and verifier build them from the same published values.
#include <cstdint>
#include <string_view>

#include "core/encoding.h"

namespace varnel {

// UTF-8 of a compact 14-element JSON array (no whitespace, standard string escaping, "/" and
// non-ASCII unescaped). The key arguments are the base64 texts exactly as published; times are
// Unix seconds. Never fails: callers validate every value first.
Bytes bundleSignatureInput(std::string_view userId, std::string_view deviceId,
                           std::string_view identityKey, std::string_view signedPreKey,
                           std::string_view mlKemPublicKey, std::string_view mlDsaPublicKey,
                           int64_t oneTimePreKeyId, std::string_view oneTimePreKey,
                           int64_t issuedAt, int64_t expiresAt);

}  // namespace varnel
