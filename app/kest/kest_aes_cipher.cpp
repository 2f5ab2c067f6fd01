#include "kest/kest_aes_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "core/errors.h"
#include "core/hash.h"
#include "kest/crc32.h"
#include "kest/kest_error.h"

namespace varnel::kest {
namespace {

constexpr const char* kKeyError = "The encryption key has to be a 32 byte (256 bit) array.";
constexpr const char* kPadError = "Invalid or corrupted pad block";

[[noreturn]] void opensslFailure() { throw std::runtime_error("AES-256-CBC failed in libcrypto"); }

EVP_CIPHER_CTX* newContext(const uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) opensslFailure();
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    opensslFailure();
  }
  return ctx;
}

int toInt(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX) - 32)
    throw std::length_error("value too large to encipher");
  return static_cast<int>(n);
}

}  // namespace

AesCbcPkcs7::AesCbcPkcs7(ByteView key) {
  RangeError::checkLength(key.size(), kKeySize, "key");
  std::copy(key.begin(), key.end(), m_key.begin());
}

AesCbcPkcs7::~AesCbcPkcs7() {
  EVP_CIPHER_CTX_free(m_encryptCtx);
  EVP_CIPHER_CTX_free(m_decryptCtx);
  OPENSSL_cleanse(m_key.data(), m_key.size());
}

size_t AesCbcPkcs7::encrypt(ByteView iv, ByteView input, std::span<uint8_t> output) {
  RangeError::checkLength(iv.size(), kBlockSize, "iv");
  const size_t outLength = kBlockSize * (input.size() / kBlockSize + 1);
  if (output.size() < outLength) throw std::length_error("output too small for the ciphertext");
  const int inLength = toInt(input.size());
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_encryptCtx) m_encryptCtx = newContext(m_key.data(), true);
  // Only the IV changes per value; the key schedule stays.
  if (EVP_CipherInit_ex(m_encryptCtx, nullptr, nullptr, nullptr, iv.data(), 1) != 1)
    opensslFailure();
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(m_encryptCtx, output.data(), &n1, input.data(), inLength) != 1)
    opensslFailure();
  if (EVP_EncryptFinal_ex(m_encryptCtx, output.data() + n1, &n2) != 1) opensslFailure();
  if (static_cast<size_t>(n1 + n2) != outLength) opensslFailure();
  return outLength;
}

size_t AesCbcPkcs7::decrypt(ByteView iv, ByteView ciphertext, std::span<uint8_t> output) {
  RangeError::checkLength(iv.size(), kBlockSize, "iv");
  if (ciphertext.empty()) throw ArgumentError(kPadError);
  if (ciphertext.size() % kBlockSize != 0) {
    throw ArgumentError("The ciphertext is not a whole number of blocks.");
  }
  if (output.size() < ciphertext.size())
    throw std::length_error("output too small for the plaintext");
  return decryptChecked(iv.data(), ciphertext.data(), ciphertext.size(), output.data());
}

size_t AesCbcPkcs7::decryptChecked(const uint8_t* iv, const uint8_t* ciphertext, size_t size,
                                   uint8_t* output) {
  const int inLength = toInt(size);
  size_t total;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_decryptCtx) {
      m_decryptCtx = newContext(m_key.data(), false);
      // The padding is checked below, so that its failure has one text.
      EVP_CIPHER_CTX_set_padding(m_decryptCtx, 0);
    }
    if (EVP_CipherInit_ex(m_decryptCtx, nullptr, nullptr, nullptr, iv, 0) != 1) opensslFailure();
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(m_decryptCtx, output, &n1, ciphertext, inLength) != 1) opensslFailure();
    if (EVP_DecryptFinal_ex(m_decryptCtx, output + n1, &n2) != 1) opensslFailure();
    total = static_cast<size_t>(n1 + n2);
  }
  if (total != size) opensslFailure();
  return unpad(output, total);
}

size_t AesCbcPkcs7::unpad(const uint8_t* plain, size_t total) {
  const uint8_t pad = plain[total - 1];
  if (pad < 1 || pad > kBlockSize) throw ArgumentError(kPadError);
  for (size_t k = total - pad; k < total; ++k) {
    if (plain[k] != pad) throw ArgumentError(kPadError);
  }
  return total - pad;
}

namespace RandomX {
Bytes nextBytes(size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw CryptoException("The secure random generator failed.");
  }
  return out;
}
}  // namespace RandomX

namespace {

// Counts forks, so that a child never hands out IVs its parent has handed out or will.
std::atomic<uint64_t> g_forks{0};

uint64_t forkCount() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

}  // namespace

// IVs of one cipher: a ChaCha20 keystream under a 32-byte key, taken in blocks. The key comes
// from the process's secure generator; every block re-keys from its own first 32 bytes (fast
// key erasure), so the state kept never tells the IVs already handed out, and no IV comes from
// the same keystream twice. A forked child re-seeds from the process's generator.
class IvGenerator {
 public:
  IvGenerator() : m_ctx(EVP_CIPHER_CTX_new()) {
    if (!m_ctx) throw CryptoException("The secure random generator failed.");
  }
  ~IvGenerator() {
    OPENSSL_cleanse(m_key.data(), m_key.size());
    OPENSSL_cleanse(m_block.data(), m_block.size());
    EVP_CIPHER_CTX_free(m_ctx);
  }
  IvGenerator(const IvGenerator&) = delete;
  IvGenerator& operator=(const IvGenerator&) = delete;

  void next(uint8_t* out) {
    const uint64_t forks = forkCount();
    if (!m_seeded || forks != m_forks) {
      if (RAND_bytes(m_key.data(), static_cast<int>(m_key.size())) != 1) {
        throw CryptoException("The secure random generator failed.");
      }
      m_seeded = true;
      m_forks = forks;
      m_used = m_block.size();  // nothing drawn before the seed is handed out after it
    }
    if (m_used == m_block.size()) refill();
    std::memcpy(out, m_block.data() + m_used, KestAesCipher::kIvSize);
    OPENSSL_cleanse(m_block.data() + m_used, KestAesCipher::kIvSize);
    m_used += KestAesCipher::kIvSize;
  }

 private:
  static constexpr size_t kIvsPerBlock = 256;

  void refill() {
    // ChaCha20 of zeros is its keystream; the key is fresh for every block, so the nonce and
    // the counter can start at zero.
    std::array<uint8_t, 32 + kIvsPerBlock * KestAesCipher::kIvSize> stream{};
    const std::array<uint8_t, 16> counterAndNonce{};
    int n = 0;
    if (EVP_EncryptInit_ex(m_ctx, EVP_chacha20(), nullptr, m_key.data(), counterAndNonce.data()) !=
            1 ||
        EVP_EncryptUpdate(m_ctx, stream.data(), &n, stream.data(),
                          static_cast<int>(stream.size())) != 1 ||
        n != static_cast<int>(stream.size())) {
      throw CryptoException("The secure random generator failed.");
    }
    std::memcpy(m_key.data(), stream.data(), m_key.size());
    std::memcpy(m_block.data(), stream.data() + m_key.size(), m_block.size());
    OPENSSL_cleanse(stream.data(), stream.size());
    m_used = 0;
  }

  EVP_CIPHER_CTX* m_ctx;
  std::array<uint8_t, 32> m_key{};
  std::array<uint8_t, kIvsPerBlock * KestAesCipher::kIvSize> m_block{};
  size_t m_used = kIvsPerBlock * KestAesCipher::kIvSize;
  bool m_seeded = false;
  uint64_t m_forks = 0;
};

KestAesCipher::~KestAesCipher() = default;

void KestAesCipher::nextIv(std::span<uint8_t, kIvSize> out) {
  const std::lock_guard<std::mutex> lock(m_ivMutex);
  if (!m_ivs) m_ivs = std::make_unique<IvGenerator>();
  m_ivs->next(out.data());
}

KestAesCipher::KestAesCipher(std::span<const int> key) {
  if (key.size() != AesCbcPkcs7::kKeySize) throw ArgumentError(kKeyError, "key");
  std::array<uint8_t, AesCbcPkcs7::kKeySize> copy{};
  for (size_t k = 0; k < key.size(); ++k) {
    if (key[k] < 0 || key[k] > 255) throw ArgumentError(kKeyError, "key");
    copy[k] = static_cast<uint8_t>(key[k]);
  }
  init(copy);
  OPENSSL_cleanse(copy.data(), copy.size());
}

KestAesCipher::KestAesCipher(ByteView key) {
  if (key.size() != AesCbcPkcs7::kKeySize) throw ArgumentError(kKeyError, "key");
  init(key);
}

void KestAesCipher::init(ByteView key) {
  m_cipher = std::make_unique<AesCbcPkcs7>(key);
  Bytes digest = sha256(key);
  m_keyCrc = Crc32::compute(digest);
  secureWipe(digest);
}

Bytes KestAesCipher::generateIv() { return RandomX::nextBytes(kIvSize); }

size_t KestAesCipher::encrypt(ByteView input, std::span<uint8_t> output) {
  if (output.size() < kIvSize) throw std::length_error("output too small for the IV");
  const std::span<uint8_t, kIvSize> iv = output.first<kIvSize>();
  nextIv(iv);
  return kIvSize + m_cipher->encrypt(iv, input, output.subspan(kIvSize));
}

size_t KestAesCipher::decrypt(ByteView area, std::span<uint8_t> output) {
  if (area.size() < kIvSize + AesCbcPkcs7::kBlockSize ||
      (area.size() - kIvSize) % AesCbcPkcs7::kBlockSize != 0) {
    throw KestError("Invalid length of an enciphered value. Frame might be corrupted.");
  }
  const size_t size = area.size() - kIvSize;
  if (output.size() < size) throw std::length_error("output too small for the plaintext");
  return m_cipher->decryptChecked(area.data(), area.data() + kIvSize, size, output.data());
}

}  // namespace varnel::kest
