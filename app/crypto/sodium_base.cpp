#include "crypto/sodium_base.h"

#include <string>

#include "core/errors.h"
#include "core/hash.h"

namespace varnel {

Bytes SodiumProviderBase::hmacSha256(ByteView key, ByteView data) const {
  return varnel::hmacSha256(key, data);
}

Bytes SodiumProviderBase::hkdf(ByteView ikm, size_t length, std::optional<ByteView> salt,
                               std::optional<ByteView> info) const {
  if (length > kHkdfMaxLength) {
    throw RangeError("Must be at most " + std::to_string(kHkdfMaxLength) + ", but was", "length",
                     static_cast<int64_t>(length));
  }
  const Bytes zeroSalt(kHashBytes, 0);
  const ByteView saltBytes = (salt && !salt->empty()) ? *salt : ByteView(zeroSalt);
  const ByteView infoBytes = info ? *info : ByteView();

  Bytes prk = hmacSha256(saltBytes, ikm);
  Bytes okm;
  okm.reserve(length + kHashBytes);
  Bytes block;  // T(i-1) | info | i
  Bytes t;      // T(i-1), empty for i = 1
  for (size_t i = 1; okm.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), infoBytes.begin(), infoBytes.end());
    block.push_back(static_cast<uint8_t>(i));
    secureWipe(t);
    t = hmacSha256(prk, block);
    okm.insert(okm.end(), t.begin(), t.end());
  }
  secureWipe(block);
  secureWipe(t);
  secureWipe(prk);
  // Wipe the tail before dropping it; resize() alone would leave it in the allocation.
  secureWipe(okm.data() + length, okm.size() - length);
  okm.resize(length);
  return okm;
}

SodiumProviderBase::ChainKeys SodiumProviderBase::kdfChain(ByteView chainKey) const {
  static const uint8_t kMessageKeyTag[1] = {0x01};
  static const uint8_t kChainKeyTag[1] = {0x02};
  return ChainKeys{hmacSha256(chainKey, kMessageKeyTag), hmacSha256(chainKey, kChainKeyTag)};
}

SodiumProviderBase::RootKeys SodiumProviderBase::kdfRoot(ByteView rootKey,
                                                         ByteView dhOutput) const {
  Bytes okm = hkdf(dhOutput, 2 * kHashBytes, rootKey);
  RootKeys keys{Bytes(okm.begin(), okm.begin() + kHashBytes),
                Bytes(okm.begin() + kHashBytes, okm.end())};
  secureWipe(okm);
  return keys;
}

}  // namespace varnel
