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

}  // namespace varnel
