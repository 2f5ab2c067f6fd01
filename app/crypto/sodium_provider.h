#pragma once
// The app's one entry to libsodium: random bytes, Ed25519/X25519, the original ChaCha20-Poly1305
// AEAD (8-byte nonces), XSalsa20-Poly1305 secretbox and Argon2id. Wrong lengths are RangeErrors
// raised before libsodium is called; a failing libsodium call is a CryptoFailure; any operation
// before init() is a StateError. Secret keys pass through libsodium's guarded memory.
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/encoding.h"
#include "crypto/sodium_base.h"

namespace varnel {

class SodiumProvider : public SodiumProviderBase {
 public:
  static constexpr size_t kX25519KeyBytes = 32;
  static constexpr size_t kEd25519PublicKeyBytes = 32;
  static constexpr size_t kEd25519SecretKeyBytes = 64;
  static constexpr size_t kEd25519SignatureBytes = 64;
  static constexpr size_t kAeadKeyBytes = 32;
  static constexpr size_t kAeadNonceBytes = 8;
  static constexpr size_t kAeadTagBytes = 16;
  static constexpr size_t kSecretBoxKeyBytes = 32;
  static constexpr size_t kSecretBoxNonceBytes = 24;
  static constexpr size_t kSecretBoxMacBytes = 16;
  static constexpr size_t kDerivedKeyBytes = 32;

  struct KeyPair {
    Bytes publicKey;
    Bytes secretKey;
  };

  SodiumProvider() = default;

  // Initialises libsodium on the first call (sodium_init result 0 or 1); later calls do nothing.
  void init();
  bool isInitialized() const { return m_initialized; }

  virtual Bytes randomBytes(size_t n) const;
  virtual Bytes randomNonce() const;           // 8 bytes, for the AEAD
  virtual Bytes randomSecretBoxNonce() const;  // 24 bytes

  virtual KeyPair generateX25519KeyPair() const;   // public 32, secret 32
  virtual KeyPair generateEd25519KeyPair() const;  // public 32, secret 64

  virtual Bytes ed25519Sign(ByteView message, ByteView secretKey) const;
  // False for a wrong signature; wrong lengths are RangeErrors.
  virtual bool ed25519Verify(ByteView message, ByteView signature, ByteView publicKey) const;
  virtual Bytes ed25519PkToCurve25519(ByteView publicKey) const;
  virtual Bytes ed25519SkToCurve25519(ByteView secretKey) const;

  // X25519; an all-zero result (low-order point) is a CryptoFailure.
  virtual Bytes scalarmult(ByteView secretKey, ByteView publicKey) const;

  // Ciphertext with the 16-byte tag appended. Absent additional data authenticates like empty.
  virtual Bytes aeadEncrypt(ByteView plaintext, ByteView nonce, ByteView key,
                            std::optional<ByteView> additionalData = std::nullopt) const;
  virtual Bytes aeadDecrypt(ByteView ciphertext, ByteView nonce, ByteView key,
                            std::optional<ByteView> additionalData = std::nullopt) const;

  // The box is the 16-byte MAC followed by the ciphertext.
  virtual Bytes secretBoxEncrypt(ByteView message, ByteView nonce, ByteView key) const;
  virtual Bytes secretBoxDecrypt(ByteView box, ByteView nonce, ByteView key) const;

  // The Argon2 salt length (16).
  virtual size_t pinSaltBytes() const;
  // Argon2id 1.3 over the UTF-8 text as given: interactive limits for a PIN, moderate limits
  // (256 MiB, slow) for a passphrase. 32-byte result.
  virtual Bytes derivePinKey(std::string_view pin, ByteView salt) const;
  virtual Bytes derivePassphraseKey(std::string_view passphrase, ByteView salt) const;

 private:
  void requireInit() const;
  Bytes derivePasswordKey(std::string_view password, ByteView salt, unsigned long long opsLimit,
                          size_t memLimit) const;

  bool m_initialized = false;
};

}  // namespace varnel
