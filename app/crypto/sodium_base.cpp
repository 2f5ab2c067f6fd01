/*
 * Derives keys through the core hash helpers: kdfRoot goes through hkdf and kdfChain through two
 * hmacSha256 calls, with no state kept between calls.
 */
#include "crypto/sodium_base.h"

#include <string>

#include "core/errors.h"
#include "core/hash.h"

namespace varnel {

static_assert(SodiumProviderBase::kHkdfMaxLength == kHkdfSha256MaxLength);

Bytes SodiumProviderBase::hmacSha256(ByteView key, ByteView data) const {
  return varnel::hmacSha256(key, data);
}

Bytes SodiumProviderBase::hkdf(ByteView ikm, size_t length, std::optional<ByteView> salt,
                               std::optional<ByteView> info) const {
  return hkdfSha256(ikm, length, salt ? *salt : ByteView(), info ? *info : ByteView());
}

SodiumProviderBase::ChainKeys SodiumProviderBase::kdfChain(ByteView chainKey) const {
  // The two tags must differ, or the message key would equal the next chain key.
  static const uint8_t kMessageKeyTag[1] = {0x01};
  static const uint8_t kChainKeyTag[1] = {0x02};
  return ChainKeys{hmacSha256(chainKey, kMessageKeyTag), hmacSha256(chainKey, kChainKeyTag)};
}

SodiumProviderBase::RootKeys SodiumProviderBase::kdfRoot(ByteView rootKey,
                                                         ByteView dhOutput) const {
  Bytes okm = hkdf(dhOutput, 2 * kHashBytes, rootKey);
  RootKeys keys{Bytes(okm.begin(), okm.begin() + kHashBytes),
                Bytes(okm.begin() + kHashBytes, okm.end())};
  // Both halves have been copied into keys by now, so wiping the joined 64 bytes leaves the result
  // intact.
  secureWipe(okm);
  return keys;
}

}  // namespace varnel
