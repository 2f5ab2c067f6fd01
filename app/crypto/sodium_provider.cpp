/*
 * Wraps libsodium in one pattern: require init, check lengths, copy a secret key into guarded
 * memory, call the library and turn a failure into an exception, or into false for a signature
 * check. GuardedBytes borrows its region from the shared GuardedPool and hands it back in its
 * destructor, also when the call throws. The init flag belongs to one provider object, while the
 * pool serves the whole process. Results leave as ordinary Bytes, so guarded memory holds a secret
 * just for the length of a call.
 */
#include "crypto/sodium_provider.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace varnel {
namespace {

// For libsodium calls that report success as 0; the cause of a failure is not passed on.
void check(int rc) {
  if (rc != 0) throw CryptoFailure();
}

// Guards the subtraction in the decrypt methods: 15 bytes minus a 16-byte tag would wrap round to
// a huge size_t. Exactly 16 bytes pass and stand for an empty plaintext.
void checkMinLength(size_t actual, size_t minimum, const char* name) {
  if (actual < minimum) {
    throw RangeError("Only allowed value is " + std::to_string(minimum) + ", but was", name,
                     static_cast<int64_t>(actual));
  }
}

// Guarded regions are expensive to create and release (mmap, guard pages, mlock, munmap) and so is
// every protection change (an mprotect with its TLB shootdown), while each call with a secret key
// needs a region. Released regions of the small size classes are therefore wiped and kept
// read-write for reuse: an idle region holds only zeros, and the guard pages and the lock stay.
class GuardedPool {
 public:
  // Must stay in ascending order, because acquire takes the first class that fits: 32 and 64 bytes
  // both get a 64-byte region, 65 bytes get 256.
  static constexpr size_t kClasses[] = {64, 256, 4096};
  // Bounds the idle locked memory: 16 regions of each class come to 16 * (64 + 256 + 4096) = 70656
  // usable bytes. Further releases go to sodium_free.
  static constexpr size_t kKeepPerClass = 16;

  static GuardedPool& instance() {
    static GuardedPool pool;
    return pool;
  }

  // Returns a writable region of at least size bytes and its capacity.
  std::pair<uint8_t*, size_t> acquire(size_t size) {
    for (size_t c = 0; c < std::size(kClasses); ++c) {
      if (size > kClasses[c]) continue;
      auto& free = m_free[c];
      if (!free.empty()) {
        // A reused region holds zeros, while a fresh one carries libsodium's fill pattern, so
        // callers must not count on the initial contents.
        uint8_t* p = free.back();
        free.pop_back();
        return {p, kClasses[c]};
      }
      return {allocate(kClasses[c]), kClasses[c]};
    }
    // Reached for sizes above 4096, which get a region of their own size. A size of zero, as for
    // an empty password, has already taken the 64-byte class.
    return {allocate(std::max<size_t>(size, 1)), std::max<size_t>(size, 1)};
  }

  // The capacity must be the one acquire returned, since it alone selects the list: 64 goes back
  // to the first class, while 5000 matches none and is freed.
  void release(uint8_t* p, size_t capacity) {
    for (size_t c = 0; c < std::size(kClasses); ++c) {
      if (capacity == kClasses[c] && m_free[c].size() < kKeepPerClass) {
        sodium_memzero(p, capacity);
        m_free[c].push_back(p);
        return;
      }
    }
    // sodium_free wipes the region and releases its guard pages.
    sodium_free(p);
  }

 private:
  static uint8_t* allocate(size_t size) {
    auto* p = static_cast<uint8_t*>(sodium_allocarray(size, 1));
    if (p == nullptr) throw CryptoFailure();
    return p;
  }
  std::vector<uint8_t*> m_free[std::size(kClasses)];
};

// Secret bytes in libsodium's guarded memory (guard pages, locked, wiped on release). Inputs are
// copied in for the library call; outputs are written here and copied out.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) : m_size(size) {
    // m_size keeps the requested length and m_capacity the region's. For a 32-byte key these are
    // 32 and 64: copyOut goes by the first, release by the second.
    std::tie(m_data, m_capacity) = GuardedPool::instance().acquire(size);
  }
  static GuardedBytes sealedCopyOf(ByteView source) {
    GuardedBytes g(source.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!source.empty()) std::memcpy(g.m_data, source.data(), source.size());
    return g;
  }
  // The source is left with a null pointer so that its destructor releases nothing. Otherwise one
  // region would enter the free list twice and later be handed to two owners.
  GuardedBytes(GuardedBytes&& other) noexcept
      : m_data(std::exchange(other.m_data, nullptr)),
        m_size(std::exchange(other.m_size, 0)),
        m_capacity(std::exchange(other.m_capacity, 0)) {}
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  GuardedBytes& operator=(GuardedBytes&&) = delete;
  ~GuardedBytes() {
    if (m_data != nullptr) GuardedPool::instance().release(m_data, m_capacity);
  }

  uint8_t* data() { return m_data; }
  const uint8_t* data() const { return m_data; }
  // For crypto_pwhash, which takes the password as char. The text has no terminating zero, so it
  // must be passed together with size().
  const char* chars() const { return reinterpret_cast<const char*>(m_data); }
  size_t size() const { return m_size; }
  Bytes copyOut() const { return Bytes(m_data, m_data + m_size); }

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// libsodium accepts a null pointer only together with a zero length for the AD; be explicit.
const unsigned char* adPointer(const std::optional<ByteView>& ad) {
  return (ad && !ad->empty()) ? ad->data() : nullptr;
}
unsigned long long adLength(const std::optional<ByteView>& ad) { return ad ? ad->size() : 0; }

}  // namespace

void SodiumProvider::init() {
  if (m_initialized) return;
  // check does not fit here: sodium_init returns 1 when the library was already initialised, for
  // example through another provider object, and that counts as success.
  if (sodium_init() < 0) throw CryptoFailure();
  m_initialized = true;
}

void SodiumProvider::requireInit() const {
  if (!m_initialized) throw StateError("SodiumProvider.init() must complete before use");
}

Bytes SodiumProvider::randomBytes(size_t n) const {
  requireInit();
  Bytes out(n);
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

Bytes SodiumProvider::randomNonce() const { return randomBytes(kAeadNonceBytes); }

Bytes SodiumProvider::randomSecretBoxNonce() const { return randomBytes(kSecretBoxNonceBytes); }

SodiumProvider::KeyPair SodiumProvider::generateX25519KeyPair() const {
  requireInit();
  Bytes pk(crypto_box_PUBLICKEYBYTES);
  GuardedBytes sk(crypto_box_SECRETKEYBYTES);
  check(crypto_box_keypair(pk.data(), sk.data()));
  // copyOut runs before sk is destroyed, so the key is copied before its region is wiped.
  return {std::move(pk), sk.copyOut()};
}

SodiumProvider::KeyPair SodiumProvider::generateEd25519KeyPair() const {
  requireInit();
  Bytes pk(crypto_sign_PUBLICKEYBYTES);
  GuardedBytes sk(crypto_sign_SECRETKEYBYTES);
  check(crypto_sign_keypair(pk.data(), sk.data()));
  return {std::move(pk), sk.copyOut()};
}

Bytes SodiumProvider::ed25519Sign(ByteView message, ByteView secretKey) const {
  requireInit();
  // libsodium gets a bare pointer with no key length, so a shorter key would be read past its end.
  RangeError::checkLength(secretKey.size(), kEd25519SecretKeyBytes, "secretKey");
  const auto sk = GuardedBytes::sealedCopyOf(secretKey);
  Bytes sig(crypto_sign_BYTES);
  check(crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data()));
  return sig;
}

bool SodiumProvider::ed25519Verify(ByteView message, ByteView signature, ByteView publicKey) const {
  requireInit();
  RangeError::checkLength(signature.size(), kEd25519SignatureBytes, "signature");
  RangeError::checkLength(publicKey.size(), kEd25519PublicKeyBytes, "publicKey");
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

Bytes SodiumProvider::ed25519PkToCurve25519(ByteView publicKey) const {
  requireInit();
  RangeError::checkLength(publicKey.size(), kEd25519PublicKeyBytes, "publicKey");
  Bytes out(crypto_scalarmult_curve25519_BYTES);
  // Can fail for a key of the right length too, because libsodium rejects bytes that do not encode
  // a suitable curve point.
  check(crypto_sign_ed25519_pk_to_curve25519(out.data(), publicKey.data()));
  return out;
}

Bytes SodiumProvider::ed25519SkToCurve25519(ByteView secretKey) const {
  requireInit();
  RangeError::checkLength(secretKey.size(), kEd25519SecretKeyBytes, "secretKey");
  const auto sk = GuardedBytes::sealedCopyOf(secretKey);
  GuardedBytes out(crypto_scalarmult_curve25519_BYTES);
  // libsodium hashes the 32-byte seed in the first half of the key and clamps the result, which
  // gives the secret that matches ed25519PkToCurve25519 of the same pair.
  check(crypto_sign_ed25519_sk_to_curve25519(out.data(), sk.data()));
  return out.copyOut();
}

Bytes SodiumProvider::scalarmult(ByteView secretKey, ByteView publicKey) const {
  requireInit();
  RangeError::checkLength(secretKey.size(), kX25519KeyBytes, "secretKey");
  RangeError::checkLength(publicKey.size(), kX25519KeyBytes, "publicKey");
  const auto sk = GuardedBytes::sealedCopyOf(secretKey);
  GuardedBytes shared(crypto_scalarmult_BYTES);
  check(crypto_scalarmult(shared.data(), sk.data(), publicKey.data()));
  return shared.copyOut();
}

// The nonce is neither created nor tracked here. The caller must not repeat one under the same
// key, as that breaks both secrecy and authentication; decryption needs the same nonce and
// additional data.
Bytes SodiumProvider::aeadEncrypt(ByteView plaintext, ByteView nonce, ByteView key,
                                  std::optional<ByteView> additionalData) const {
  requireInit();
  RangeError::checkLength(nonce.size(), kAeadNonceBytes, "nonce");
  RangeError::checkLength(key.size(), kAeadKeyBytes, "key");
  const auto k = GuardedBytes::sealedCopyOf(key);
  Bytes out(plaintext.size() + kAeadTagBytes);
  unsigned long long outLen = 0;
  // The null argument is the secret nonce, which this construction does not use. Five bytes of
  // plaintext give outLen 21.
  check(crypto_aead_chacha20poly1305_encrypt(
      out.data(), &outLen, plaintext.data(), plaintext.size(), adPointer(additionalData),
      adLength(additionalData), nullptr, nonce.data(), k.data()));
  out.resize(outLen);
  return out;
}

Bytes SodiumProvider::aeadDecrypt(ByteView ciphertext, ByteView nonce, ByteView key,
                                  std::optional<ByteView> additionalData) const {
  requireInit();
  checkMinLength(ciphertext.size(), kAeadTagBytes, "ciphertext");
  RangeError::checkLength(nonce.size(), kAeadNonceBytes, "nonce");
  RangeError::checkLength(key.size(), kAeadKeyBytes, "key");
  const auto k = GuardedBytes::sealedCopyOf(key);
  Bytes out(ciphertext.size() - kAeadTagBytes);
  unsigned long long outLen = 0;
  if (crypto_aead_chacha20poly1305_decrypt(out.data(), &outLen, nullptr, ciphertext.data(),
                                           ciphertext.size(), adPointer(additionalData),
                                           adLength(additionalData), nonce.data(), k.data()) != 0) {
    // A wrong key, nonce or additional data and an altered ciphertext all end here and look the
    // same to the caller. The buffer is wiped before the throw, which is why check is not used.
    secureWipe(out);
    throw CryptoFailure();
  }
  out.resize(outLen);
  return out;
}

Bytes SodiumProvider::secretBoxEncrypt(ByteView message, ByteView nonce, ByteView key) const {
  requireInit();
  RangeError::checkLength(nonce.size(), kSecretBoxNonceBytes, "nonce");
  RangeError::checkLength(key.size(), kSecretBoxKeyBytes, "key");
  const auto k = GuardedBytes::sealedCopyOf(key);
  Bytes out(message.size() + kSecretBoxMacBytes);
  // Writes exactly the message length plus 16, so 10 bytes become 26 and no resize is needed.
  check(crypto_secretbox_easy(out.data(), message.data(), message.size(), nonce.data(), k.data()));
  return out;
}

Bytes SodiumProvider::secretBoxDecrypt(ByteView box, ByteView nonce, ByteView key) const {
  requireInit();
  checkMinLength(box.size(), kSecretBoxMacBytes, "ciphertext");
  RangeError::checkLength(nonce.size(), kSecretBoxNonceBytes, "nonce");
  RangeError::checkLength(key.size(), kSecretBoxKeyBytes, "key");
  const auto k = GuardedBytes::sealedCopyOf(key);
  Bytes out(box.size() - kSecretBoxMacBytes);
  if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce.data(), k.data()) != 0) {
    secureWipe(out);
    throw CryptoFailure();
  }
  return out;
}

size_t SodiumProvider::pinSaltBytes() const {
  requireInit();
  return crypto_pwhash_saltbytes();
}

Bytes SodiumProvider::derivePinKey(std::string_view pin, ByteView salt) const {
  requireInit();
  // The limits are inputs to the derivation, not just a cost setting: changing them yields another
  // key for the same PIN and salt. For the same reason derivePassphraseKey gives a different key
  // for equal text.
  return derivePasswordKey(pin, salt, crypto_pwhash_opslimit_interactive(),
                           crypto_pwhash_memlimit_interactive());
}

Bytes SodiumProvider::derivePassphraseKey(std::string_view passphrase, ByteView salt) const {
  requireInit();
  return derivePasswordKey(passphrase, salt, crypto_pwhash_opslimit_moderate(),
                           crypto_pwhash_memlimit_moderate());
}

Bytes SodiumProvider::derivePasswordKey(std::string_view password, ByteView salt,
                                        unsigned long long opsLimit, size_t memLimit) const {
  // The salt length is checked here for both callers, which have already required init.
  RangeError::checkLength(salt.size(), crypto_pwhash_saltbytes(), "salt");
  const auto pw = GuardedBytes::sealedCopyOf(asBytes(password));
  GuardedBytes key(kDerivedKeyBytes);
  // Argon2id needs memLimit bytes of working memory, so a CryptoFailure may mean that memory ran
  // short, not that the password was wrong; a wrong password simply yields a different key.
  check(crypto_pwhash(key.data(), key.size(), pw.chars(), pw.size(), salt.data(), opsLimit,
                      memLimit, crypto_pwhash_ALG_ARGON2ID13));
  return key.copyOut();
}

}  // namespace varnel
