#include "core/hash.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/errors.h"

namespace varnel {

// OpenSSL 3 looks an algorithm up in its provider tables whenever it is handed EVP_sha256(), and
// a one-shot HMAC() also builds and frees its contexts: together several times the hashing
// itself for the short inputs of the ratchets. So SHA-256 is fetched once per process and each
// thread keeps one digest context that is reset for every call.
namespace {

EVP_MD* fetchedSha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw CryptoException("SHA-256 failed");
  return md;
}

EVP_MD_CTX* threadDigestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
  if (!ctx) throw CryptoException("SHA-256 failed");
  return ctx.get();
}

bool digestInto(EVP_MD_CTX* ctx, std::initializer_list<ByteView> parts, uint8_t* out) {
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, fetchedSha256(), nullptr) == 1;
  for (ByteView p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  return ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
}

}  // namespace

Bytes sha256(std::initializer_list<ByteView> parts) {
  Bytes out(32);
  if (!digestInto(threadDigestContext(), parts, out.data())) {
    throw CryptoException("SHA-256 failed");
  }
  return out;
}

Bytes sha256(ByteView data) { return sha256({data}); }

std::string sha256Hex(ByteView data) { return hexEncode(sha256(data)); }

// HMAC (RFC 2104) over the shared SHA-256 context: H((K ^ opad) | H((K ^ ipad) | data)), with
// a key longer than the 64-byte block hashed first. Even a pre-fetched EVP_MAC spends more on
// its own context handling than on the two digests for the ratchets' short inputs.
Bytes hmacSha256(ByteView key, ByteView data) {
  constexpr size_t kBlock = 64;
  EVP_MD_CTX* ctx = threadDigestContext();
  uint8_t block[kBlock] = {};
  uint8_t pad[kBlock];
  uint8_t inner[32];
  Bytes out(32);
  bool ok = true;
  if (key.size() > kBlock) {
    ok = digestInto(ctx, {key}, block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  for (size_t k = 0; k < kBlock; ++k) pad[k] = block[k] ^ 0x36;
  ok = ok && digestInto(ctx, {ByteView(pad, kBlock), data}, inner);
  for (size_t k = 0; k < kBlock; ++k) pad[k] = block[k] ^ 0x5c;
  ok = ok && digestInto(ctx, {ByteView(pad, kBlock), ByteView(inner, sizeof inner)}, out.data());
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  if (!ok) throw CryptoException("HMAC-SHA256 failed");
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
