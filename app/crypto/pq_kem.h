#pragma once
// ML-KEM-768 with the size checks the rest of the system relies on.
#include <cstddef>

#include "core/encoding.h"

namespace varnel {

struct KemKeyPair {
  Bytes publicKey;  // encapsulation key, 1184 bytes
  Bytes secretKey;  // decapsulation key, 2400 bytes
};

struct KemEncapsulation {
  Bytes ciphertext;    // 1088 bytes, for the owner of the public key
  Bytes sharedSecret;  // 32 bytes, kept by the encapsulating side
};

class PqKem {
 public:
  static constexpr size_t kPublicKeyBytes = 1184;
  static constexpr size_t kSecretKeyBytes = 2400;
  static constexpr size_t kCiphertextBytes = 1088;
  static constexpr size_t kSharedSecretBytes = 32;

  static KemKeyPair generateKeyPair();
  // ArgumentError for a key of the wrong length or one whose encoding fails the modulus check.
  static KemEncapsulation encapsulate(ByteView publicKey);
  // ArgumentError for wrong lengths (the secret key is checked first) or a secret key whose
  // embedded hash does not match. A forged ciphertext yields the implicit-rejection secret.
  static Bytes decapsulate(ByteView ciphertext, ByteView secretKey);
};

}  // namespace varnel
