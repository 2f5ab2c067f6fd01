#pragma once
// Value encryption of a box: AES-256-CBC with PKCS#7 padding and a fresh random IV per value.
// Keys, frame lengths and CRCs stay in the clear; the key's CRC seeds every frame CRC, so a box
// read under another key fails at its first frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/encoding.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace varnel::kest {

// CBC with PKCS#7 over a 256-bit key, through libcrypto (which uses the processor's AES
// instructions where it has them). The key schedules are built on first use per direction and
// reused for every value; each direction has one context, used under the object's lock, so one
// cipher may serve several threads.
class AesCbcPkcs7 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kBlockSize = 16;

  explicit AesCbcPkcs7(ByteView key);  // exactly 32 bytes
  ~AesCbcPkcs7();
  AesCbcPkcs7(const AesCbcPkcs7&) = delete;
  AesCbcPkcs7& operator=(const AesCbcPkcs7&) = delete;

  // Writes 16 × (⌊n/16⌋ + 1) bytes of ciphertext for n input bytes to `output` and returns that
  // count; `output` must have room for them.
  size_t encrypt(ByteView iv, ByteView input, std::span<uint8_t> output);
  // Deciphers a whole number (at least one) of blocks into `output` and returns the plaintext
  // length after removing the padding. Bad padding fails with the ArgumentError
  // "Invalid or corrupted pad block".
  size_t decrypt(ByteView iv, ByteView ciphertext, std::span<uint8_t> output);
  // The same over bytes already checked: a 16-byte `iv`, `size` bytes of ciphertext (a whole
  // number, at least one, of blocks) and room for as many in `output`. Raw pointers, as a value
  // of a box file is deciphered at every open: spans passed by value went through the stack.
  size_t decryptChecked(const uint8_t* iv, const uint8_t* ciphertext, size_t size, uint8_t* output);

 private:
  // The plaintext length after checking and removing the PKCS#7 padding of `plain`.
  static size_t unpad(const uint8_t* plain, size_t total);

  std::array<uint8_t, kKeySize> m_key{};
  std::mutex m_mutex;  // guards the two contexts
  EVP_CIPHER_CTX* m_encryptCtx = nullptr;
  EVP_CIPHER_CTX* m_decryptCtx = nullptr;
};

// `count` bytes from the process's cryptographically secure generator.
namespace RandomX {
Bytes nextBytes(size_t count);
}

class IvGenerator;

class KestAesCipher {
 public:
  static constexpr size_t kIvSize = 16;
  // Most an enciphered value grows: the IV and at most one block of padding.
  static constexpr size_t kMaxOverhead = 32;

  // The key must have exactly 32 elements, each from 0 to 255; else the ArgumentError
  // "The encryption key has to be a 32 byte (256 bit) array.". The cipher keeps its own copy.
  explicit KestAesCipher(std::span<const int> key);
  explicit KestAesCipher(ByteView key);
  ~KestAesCipher();

  uint32_t keyCrc() const { return m_keyCrc; }

  // Writes IV and ciphertext of `input` to `output` (room for input size + 32 needed) and
  // returns the byte count, 16 + 16 × (⌊n/16⌋ + 1).
  size_t encrypt(ByteView input, std::span<uint8_t> output);
  // Deciphers a value area (IV first) into `output` (at least area size − 16 bytes) and returns
  // the plaintext length. An area that is not 16 + 16k bytes (k ≥ 1) is a KestError; nothing
  // outside the area is read.
  size_t decrypt(ByteView area, std::span<uint8_t> output);

  // 16 bytes from the process's secure generator.
  static Bytes generateIv();
  // The IV of the next value this cipher enciphers: 16 bytes from the cipher's own secure
  // generator, seeded from the process's one.
  void nextIv(std::span<uint8_t, kIvSize> out);

 private:
  void init(ByteView key);

  std::unique_ptr<AesCbcPkcs7> m_cipher;
  std::mutex m_ivMutex;  // guards m_ivs: a cipher may serve several threads
  std::unique_ptr<IvGenerator> m_ivs;
  uint32_t m_keyCrc = 0;
};

using KestCipher = KestAesCipher;

}  // namespace varnel::kest
