#include "kest/kest_aes_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VARNEL_KEST_AESNI 1
#include <cpuid.h>
#include <immintrin.h>
#include <wmmintrin.h>
#endif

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

// AES-NI, where the processor has it: one call of the library costs more than deciphering a
// short value, and a box is opened by deciphering every value it holds. The round keys are
// expanded once per cipher; blocks are deciphered up to eight at a time, sixteen with VAES (CBC
// decryption does not chain), enciphered one after the other (it does).
#ifdef VARNEL_KEST_AESNI
bool hasAesInstructions() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  return has;
}

#define VARNEL_AES_TARGET __attribute__((target("aes,sse4.1")))

// Each word of the result is the XOR of that word and every word before it in previous.
VARNEL_AES_TARGET __m128i prefixXor(__m128i previous) {
  __m128i t = _mm_slli_si128(previous, 4);
  previous = _mm_xor_si128(previous, t);
  t = _mm_slli_si128(t, 4);
  previous = _mm_xor_si128(previous, t);
  t = _mm_slli_si128(t, 4);
  return _mm_xor_si128(previous, t);
}

VARNEL_AES_TARGET __m128i expandA(__m128i previous, __m128i assist) {
  return _mm_xor_si128(prefixXor(previous), _mm_shuffle_epi32(assist, 0xff));
}

VARNEL_AES_TARGET __m128i expandB(__m128i even, __m128i previous) {
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa);
  return _mm_xor_si128(prefixXor(previous), assist);
}

// The 15 round keys of AES-256 for enciphering, and those of the equivalent inverse cipher.
VARNEL_AES_TARGET void expandKeys(const uint8_t* key, uint8_t* encryptKeys, uint8_t* decryptKeys) {
  __m128i k[15];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
#define VARNEL_AES_ROUND(i, rcon)                                              \
  k[i] = expandA(k[i - 2], _mm_aeskeygenassist_si128(k[i - 1], rcon));         \
  if ((i) + 1 < 15) k[(i) + 1] = expandB(k[i], k[i - 1]);
  VARNEL_AES_ROUND(2, 0x01)
  VARNEL_AES_ROUND(4, 0x02)
  VARNEL_AES_ROUND(6, 0x04)
  VARNEL_AES_ROUND(8, 0x08)
  VARNEL_AES_ROUND(10, 0x10)
  VARNEL_AES_ROUND(12, 0x20)
  k[14] = expandA(k[12], _mm_aeskeygenassist_si128(k[13], 0x40));
#undef VARNEL_AES_ROUND
  for (int r = 0; r < 15; ++r) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(encryptKeys + 16 * r), k[r]);
    const __m128i d = (r == 0 || r == 14) ? k[14 - r] : _mm_aesimc_si128(k[14 - r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(decryptKeys + 16 * r), d);
  }
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(k);
  for (size_t b = 0; b < sizeof k; ++b) wipe[b] = 0;
}

VARNEL_AES_TARGET void cbcEncryptBlocks(const uint8_t* roundKeys, const uint8_t* iv,
                                        const uint8_t* in, uint8_t* out, size_t blocks) {
  __m128i k[15];
  for (int r = 0; r < 15; ++r) {
    k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys + 16 * r));
  }
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (size_t b = 0; b < blocks; ++b) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)),
                              chain);
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, k[r]);
    chain = _mm_aesenclast_si128(x, k[14]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), chain);
  }
}

// N blocks deciphered side by side: CBC decryption does not chain, and the processor keeps
// several AES rounds in flight, so N independent blocks cost little more than one.
template <size_t N>
VARNEL_AES_TARGET inline void cbcDecryptGroup(const __m128i* k, __m128i& previous,
                                              const uint8_t* in, uint8_t* out) {
  __m128i c[N], x[N];
  for (size_t j = 0; j < N; ++j) {
    c[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
    x[j] = _mm_xor_si128(c[j], k[0]);
  }
  for (int r = 1; r < 14; ++r) {
    for (size_t j = 0; j < N; ++j) x[j] = _mm_aesdec_si128(x[j], k[r]);
  }
  for (size_t j = 0; j < N; ++j) {
    x[j] = _mm_xor_si128(_mm_aesdeclast_si128(x[j], k[14]), j == 0 ? previous : c[j - 1]);
  }
  // Stored after all are read: the output may be the input.
  for (size_t j = 0; j < N; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), x[j]);
  previous = c[N - 1];
}

VARNEL_AES_TARGET void cbcDecryptBlocks(const uint8_t* roundKeys, const uint8_t* iv,
                                        const uint8_t* in, uint8_t* out, size_t blocks) {
  __m128i k[15];
  for (int r = 0; r < 15; ++r) {
    k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys + 16 * r));
  }
  __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  size_t b = 0;
  for (; b + 8 <= blocks; b += 8) cbcDecryptGroup<8>(k, previous, in + 16 * b, out + 16 * b);
  // The rest in one group too: a value's last blocks are as many as a whole group of a short one.
  switch (blocks - b) {
    case 7: cbcDecryptGroup<7>(k, previous, in + 16 * b, out + 16 * b); break;
    case 6: cbcDecryptGroup<6>(k, previous, in + 16 * b, out + 16 * b); break;
    case 5: cbcDecryptGroup<5>(k, previous, in + 16 * b, out + 16 * b); break;
    case 4: cbcDecryptGroup<4>(k, previous, in + 16 * b, out + 16 * b); break;
    case 3: cbcDecryptGroup<3>(k, previous, in + 16 * b, out + 16 * b); break;
    case 2: cbcDecryptGroup<2>(k, previous, in + 16 * b, out + 16 * b); break;
    case 1: cbcDecryptGroup<1>(k, previous, in + 16 * b, out + 16 * b); break;
    default: break;
  }
}

// With VAES, one instruction takes an AES round of two blocks: eight blocks are four registers.
bool hasWideAesInstructions() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!hasAesInstructions() || !__builtin_cpu_supports("avx2")) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (c & (1u << 9)) != 0;  // VAES
  }();
  return has;
}

#define VARNEL_VAES_TARGET __attribute__((target("aes,sse4.1,vaes,avx2")))

VARNEL_VAES_TARGET inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 2N blocks in N registers of two and, when Odd, one more block on its own, all deciphered side
// by side: a value's blocks are all in flight at once, not a group of eight and then the rest.
template <int N, bool Odd>
VARNEL_VAES_TARGET inline void cbcDecryptWideGroup(const __m256i* k, const __m128i* k1,
                                                   __m128i& previous, const uint8_t* in,
                                                   uint8_t* out) {
  constexpr int kBlocks = 2 * N + (Odd ? 1 : 0);
  __m256i x[N > 0 ? N : 1];
  __m256i before[N > 0 ? N : 1];
  __m128i y = _mm_setzero_si128();
  for (int j = 0; j < N; ++j) x[j] = _mm256_xor_si256(load(in + 32 * j), k[0]);
  if constexpr (Odd) {
    y = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * N)), k1[0]);
  }
  for (int r = 1; r < 14; ++r) {
    for (int j = 0; j < N; ++j) x[j] = _mm256_aesdec_epi128(x[j], k[r]);
    if constexpr (Odd) y = _mm_aesdec_si128(y, k1[r]);
  }
  // Each block is XORed with the ciphertext block before it: the pairs one block back. All is
  // read before anything is stored: the output may be the input.
  if constexpr (N > 0) {
    before[0] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(previous), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
        1);
    for (int j = 1; j < N; ++j) before[j] = load(in + 32 * j - 16);
  }
  __m128i yBefore = previous;
  if constexpr (Odd && kBlocks > 1) {
    yBefore = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (kBlocks - 2)));
  }
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (kBlocks - 1)));
  for (int j = 0; j < N; ++j) {
    x[j] = _mm256_xor_si256(_mm256_aesdeclast_epi128(x[j], k[14]), before[j]);
  }
  if constexpr (Odd) y = _mm_xor_si128(_mm_aesdeclast_si128(y, k1[14]), yBefore);
  for (int j = 0; j < N; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), x[j]);
  if constexpr (Odd) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * N), y);
  previous = last;
}

VARNEL_VAES_TARGET void cbcDecryptBlocksWide(const uint8_t* roundKeys, const uint8_t* iv,
                                             const uint8_t* in, uint8_t* out, size_t blocks) {
  __m256i k[15];
  __m128i k1[15];
  for (int r = 0; r < 15; ++r) {
    k1[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys + 16 * r));
    k[r] = _mm256_broadcastsi128_si256(k1[r]);
  }
  __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  size_t b = 0;
  for (; b + 16 <= blocks; b += 16) {
    cbcDecryptWideGroup<8, false>(k, k1, previous, in + 16 * b, out + 16 * b);
  }
  const uint8_t* p = in + 16 * b;
  uint8_t* q = out + 16 * b;
  switch (blocks - b) {
    case 15: cbcDecryptWideGroup<7, true>(k, k1, previous, p, q); break;
    case 14: cbcDecryptWideGroup<7, false>(k, k1, previous, p, q); break;
    case 13: cbcDecryptWideGroup<6, true>(k, k1, previous, p, q); break;
    case 12: cbcDecryptWideGroup<6, false>(k, k1, previous, p, q); break;
    case 11: cbcDecryptWideGroup<5, true>(k, k1, previous, p, q); break;
    case 10: cbcDecryptWideGroup<5, false>(k, k1, previous, p, q); break;
    case 9: cbcDecryptWideGroup<4, true>(k, k1, previous, p, q); break;
    case 8: cbcDecryptWideGroup<4, false>(k, k1, previous, p, q); break;
    case 7: cbcDecryptWideGroup<3, true>(k, k1, previous, p, q); break;
    case 6: cbcDecryptWideGroup<3, false>(k, k1, previous, p, q); break;
    case 5: cbcDecryptWideGroup<2, true>(k, k1, previous, p, q); break;
    case 4: cbcDecryptWideGroup<2, false>(k, k1, previous, p, q); break;
    case 3: cbcDecryptWideGroup<1, true>(k, k1, previous, p, q); break;
    case 2: cbcDecryptWideGroup<1, false>(k, k1, previous, p, q); break;
    case 1: cbcDecryptWideGroup<0, true>(k, k1, previous, p, q); break;
    default: break;
  }
}

#else
bool hasAesInstructions() { return false; }
bool hasWideAesInstructions() { return false; }
void cbcDecryptBlocksWide(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
// Never called where the processor has no AES instructions to offer.
void expandKeys(const uint8_t*, uint8_t*, uint8_t*) {}
void cbcEncryptBlocks(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void cbcDecryptBlocks(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}

#endif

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
  OPENSSL_cleanse(m_roundKeys.data(), m_roundKeys.size());
}

bool AesCbcPkcs7::useInstructions() {
  if (!hasAesInstructions()) return false;
  if (!m_roundKeysReady) {
    expandKeys(m_key.data(), m_roundKeys.data(), m_roundKeys.data() + kRoundKeyBytes);
    m_roundKeysReady = true;
  }
  return true;
}

size_t AesCbcPkcs7::encrypt(ByteView iv, ByteView input, std::span<uint8_t> output) {
  RangeError::checkLength(iv.size(), kBlockSize, "iv");
  const size_t outLength = kBlockSize * (input.size() / kBlockSize + 1);
  if (output.size() < outLength) throw std::length_error("output too small for the ciphertext");
  if (useInstructions()) {
    const size_t whole = input.size() / kBlockSize;
    cbcEncryptBlocks(m_roundKeys.data(), iv.data(), input.data(), output.data(), whole);
    // The last block: the rest of the input and the PKCS#7 padding.
    uint8_t last[kBlockSize];
    const size_t rest = input.size() - whole * kBlockSize;
    // An empty input may come with no buffer at all: memcpy must not see its null pointer.
    if (rest) std::memcpy(last, input.data() + whole * kBlockSize, rest);
    std::memset(last + rest, static_cast<int>(kBlockSize - rest), kBlockSize - rest);
    const uint8_t* chain = whole ? output.data() + (whole - 1) * kBlockSize : iv.data();
    cbcEncryptBlocks(m_roundKeys.data(), chain, last, output.data() + whole * kBlockSize, 1);
    OPENSSL_cleanse(last, sizeof last);
    return outLength;
  }
  if (!m_encryptCtx) m_encryptCtx = newContext(m_key.data(), true);
  // Only the IV changes per value; the key schedule stays.
  if (EVP_CipherInit_ex(m_encryptCtx, nullptr, nullptr, nullptr, iv.data(), 1) != 1)
    opensslFailure();
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(m_encryptCtx, output.data(), &n1, input.data(), toInt(input.size())) != 1)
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
  if (useInstructions()) {
    const auto decryptBlocks = hasWideAesInstructions() ? cbcDecryptBlocksWide : cbcDecryptBlocks;
    decryptBlocks(m_roundKeys.data() + kRoundKeyBytes, iv, ciphertext, output, size / kBlockSize);
    return unpad(output, size);
  }
  if (!m_decryptCtx) {
    m_decryptCtx = newContext(m_key.data(), false);
    // The padding is checked here, so that its failure has one text.
    EVP_CIPHER_CTX_set_padding(m_decryptCtx, 0);
  }
  if (EVP_CipherInit_ex(m_decryptCtx, nullptr, nullptr, nullptr, iv, 0) != 1) opensslFailure();
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(m_decryptCtx, output, &n1, ciphertext, toInt(size)) != 1) opensslFailure();
  if (EVP_DecryptFinal_ex(m_decryptCtx, output + n1, &n2) != 1) opensslFailure();
  const size_t total = static_cast<size_t>(n1 + n2);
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
