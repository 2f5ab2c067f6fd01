#include "core/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

#include "core/errors.h"

namespace varnel {

Bytes sha256(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes out(32);
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
  if (!ok || len != out.size()) throw CryptoException("SHA-256 failed");
  return out;
}

Bytes sha256(ByteView data) { return sha256({data}); }

std::string sha256Hex(ByteView data) { return hexEncode(sha256(data)); }

Bytes hmacSha256(ByteView key, ByteView data) {
  static const uint8_t kEmpty = 0;
  Bytes out(32);
  unsigned int len = 0;
  // OpenSSL wants a non-null pointer even for an empty key or message.
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len) ||
      len != out.size()) {
    throw CryptoException("HMAC-SHA256 failed");
  }
  return out;
}

Bytes hkdfSha256(ByteView ikm, size_t length, ByteView salt, ByteView info) {
  if (length > kHkdfSha256MaxLength) {
    throw RangeError("Must be at most " + std::to_string(kHkdfSha256MaxLength) + ", but was",
                     "length", static_cast<int64_t>(length));
  }
  const Bytes zeroSalt(32, 0);
  Bytes prk = hmacSha256(salt.empty() ? ByteView(zeroSalt) : salt, ikm);
  Bytes okm;
  okm.reserve(length + 32);
  Bytes block;  // T(i-1) | info | i
  Bytes t;      // T(i-1), empty for i = 1
  for (size_t i = 1; okm.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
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

}  // namespace varnel
