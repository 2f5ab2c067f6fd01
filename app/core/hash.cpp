#include "core/hash.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

#include "core/errors.h"

namespace varnel {

// OpenSSL 3 looks an algorithm up in its provider tables whenever it is handed EVP_sha256() or
// asked for "HMAC" by name, and a one-shot HMAC() also builds and frees its contexts: together
// several times the hashing itself for the short inputs of the ratchets. So each algorithm is
// fetched once per process and each thread keeps one context that is reset for every call.
namespace {

EVP_MD* fetchedSha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw CryptoException("SHA-256 failed");
  return md;
}

EVP_MAC* fetchedHmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw CryptoException("HMAC-SHA256 failed");
  return mac;
}

EVP_MD_CTX* threadDigestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
  if (!ctx) throw CryptoException("SHA-256 failed");
  return ctx.get();
}

// The digest is bound when the context is made; every call then only supplies its key.
EVP_MAC_CTX* threadHmacContext() {
  thread_local std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> made(EVP_MAC_CTX_new(fetchedHmac()),
                                                                   &EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
    return made;
  }();
  if (!ctx) throw CryptoException("HMAC-SHA256 failed");
  return ctx.get();
}

}  // namespace

Bytes sha256(std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = threadDigestContext();
  Bytes out(32);
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, fetchedSha256(), nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  if (!ok || len != out.size()) throw CryptoException("SHA-256 failed");
  return out;
}

Bytes sha256(ByteView data) { return sha256({data}); }

std::string sha256Hex(ByteView data) { return hexEncode(sha256(data)); }

Bytes hmacSha256(ByteView key, ByteView data) {
  static const uint8_t kEmpty = 0;
  EVP_MAC_CTX* ctx = threadHmacContext();
  Bytes out(32);
  size_t len = 0;
  // OpenSSL wants a non-null pointer even for an empty key or message.
  if (EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, data.empty() ? &kEmpty : data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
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
