#pragma once
// HKDF-SHA256, HMAC-SHA256 and the two key derivations the ratchets share. Pure functions over
// the platform's SHA-256; they work without libsodium being initialised.
#include <cstddef>
#include <optional>

#include "core/encoding.h"

namespace varnel {

class SodiumProviderBase {
 public:
  static constexpr size_t kHashBytes = 32;
  // HKDF's block counter is one byte, so the output can be at most 255 blocks long.
  static constexpr size_t kHkdfMaxLength = 255 * kHashBytes;

  struct ChainKeys {
    Bytes messageKey;    // 32 bytes
    Bytes nextChainKey;  // 32 bytes
  };
  struct RootKeys {
    Bytes rootKey;   // 32 bytes
    Bytes chainKey;  // 32 bytes
  };

  virtual ~SodiumProviderBase() = default;

  // RFC 5869 extract-then-expand. An absent or empty salt is 32 zero bytes, an absent info the
  // empty string. A length above kHkdfMaxLength is a RangeError.
  Bytes hkdf(ByteView ikm, size_t length, std::optional<ByteView> salt = std::nullopt,
             std::optional<ByteView> info = std::nullopt) const;

  // RFC 2104 HMAC-SHA256; keys of any length.
  Bytes hmacSha256(ByteView key, ByteView data) const;

  // Symmetric-ratchet step: message key = HMAC(ck, 0x01), next chain key = HMAC(ck, 0x02).
  ChainKeys kdfChain(ByteView chainKey) const;

  // DH-ratchet step: HKDF(ikm = dh, salt = rk, 64 bytes) split into root key and chain key.
  RootKeys kdfRoot(ByteView rootKey, ByteView dhOutput) const;
};

}  // namespace varnel
