#include "crypto/pq_kem.h"

#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "pqc/mlkem768.h"

namespace varnel {
namespace {

void checkLength(size_t actual, size_t expected, const char* what) {
  if (actual != expected) {
    throw ArgumentError(std::string(what) + " muss " + std::to_string(expected) +
                        " Bytes haben, hat " + std::to_string(actual));
  }
}

}  // namespace

KemKeyPair PqKem::generateKeyPair() {
  auto kp = pqc::mlkem768::keygen();
  return {std::move(kp.encapsulationKey), std::move(kp.decapsulationKey)};
}

KemEncapsulation PqKem::encapsulate(ByteView publicKey) {
  checkLength(publicKey.size(), kPublicKeyBytes, "ML-KEM-768-Public-Key");
  try {
    auto enc = pqc::mlkem768::encaps(publicKey);
    return {std::move(enc.ciphertext), std::move(enc.sharedSecret)};
  } catch (const std::invalid_argument&) {
    throw ArgumentError("ML-KEM-768-Public-Key ist nicht gültig kodiert");
  }
}

Bytes PqKem::decapsulate(ByteView ciphertext, ByteView secretKey) {
  checkLength(secretKey.size(), kSecretKeyBytes, "ML-KEM-768-Secret-Key");
  checkLength(ciphertext.size(), kCiphertextBytes, "ML-KEM-768-Chiffretext");
  try {
    return pqc::mlkem768::decaps(secretKey, ciphertext);
  } catch (const std::invalid_argument&) {
    throw ArgumentError("ML-KEM-768-Secret-Key ist beschädigt");
  }
}

}  // namespace varnel
