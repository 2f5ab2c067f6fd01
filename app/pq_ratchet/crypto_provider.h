#pragma once
// The key-encapsulation side of the post-quantum ratchet: the records that carry ML-KEM-768 key
// material and the interface through which the ratchet reaches the mechanism, so the ratchet
// itself never depends on one implementation.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/encoding.h"

namespace varnel {

inline constexpr size_t kPqPublicKeyLength = 1184;
inline constexpr size_t kPqSecretKeyLength = 2400;
inline constexpr size_t kPqCiphertextLength = 1088;
inline constexpr size_t kPqSharedSecretLength = 32;

// A copy of `bytes` when it is exactly `length` long; FormatError "Invalid key/material length"
// otherwise.
Bytes copySized(ByteView bytes, size_t length);

// One ML-KEM-768 key pair. The secret key is held once and zeroed on dispose and destruction;
// the getters hand out copies so a caller can wipe its own without touching the record.
class PqKemKeyPair {
 public:
  PqKemKeyPair(ByteView publicKey, ByteView secretKey);
  PqKemKeyPair(const PqKemKeyPair&) = default;
  PqKemKeyPair(PqKemKeyPair&&) noexcept = default;
  PqKemKeyPair& operator=(const PqKemKeyPair& other);
  PqKemKeyPair& operator=(PqKemKeyPair&& other) noexcept;
  ~PqKemKeyPair();

  Bytes publicKey() const { return m_publicKey; }
  Bytes secretKey() const { return m_secretKey; }
  // Read-only views for comparisons and encodings that need no copy.
  ByteView publicKeyView() const { return m_publicKey; }
  ByteView secretKeyView() const { return m_secretKey; }
  void dispose();

 private:
  Bytes m_publicKey;
  Bytes m_secretKey;
};

// The result of one encapsulation: the ciphertext for the key's owner and the shared secret
// kept by the encapsulating side.
class PqEncapsulation {
 public:
  PqEncapsulation(ByteView ciphertext, ByteView sharedSecret);
  PqEncapsulation(const PqEncapsulation&) = default;
  PqEncapsulation(PqEncapsulation&&) noexcept = default;
  PqEncapsulation& operator=(const PqEncapsulation&) = delete;
  PqEncapsulation& operator=(PqEncapsulation&&) = delete;
  ~PqEncapsulation();

  Bytes ciphertext() const { return m_ciphertext; }
  Bytes sharedSecret() const { return m_sharedSecret; }
  void dispose();

 private:
  Bytes m_ciphertext;
  Bytes m_sharedSecret;
};

// How the ratchet reaches ML-KEM-768. Errors of an implementation pass through the ratchet
// unchanged.
class PqKemProvider {
 public:
  virtual ~PqKemProvider() = default;
  virtual PqKemKeyPair generateKeyPair() = 0;
  virtual PqEncapsulation encapsulate(ByteView publicKey) = 0;
  // The 32-byte shared secret.
  virtual Bytes decapsulate(ByteView ciphertext, ByteView secretKey) = 0;
};

}  // namespace varnel
