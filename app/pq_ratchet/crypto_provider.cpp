/*
 * Implements the records that carry KEM keys and shared secrets. Constructors copy the input
 * through copySized, which fixes the lengths, and the secret part is wiped on dispose, on
 * destruction and before a key pair is overwritten.
 */
#include "pq_ratchet/crypto_provider.h"

#include "core/errors.h"

namespace varnel {

Bytes copySized(ByteView bytes, size_t length) {
  if (bytes.size() != length) throw FormatError("Invalid key/material length");
  return Bytes(bytes.begin(), bytes.end());
}

PqKemKeyPair::PqKemKeyPair(ByteView publicKey, ByteView secretKey)
    : m_publicKey(copySized(publicKey, kPqPublicKeyLength)),
      m_secretKey(copySized(secretKey, kPqSecretKeyLength)) {}

PqKemKeyPair& PqKemKeyPair::operator=(const PqKemKeyPair& other) {
  if (this != &other) {
    // The assignment below may free the old buffer, and freed memory keeps its contents, so the
    // old secret is wiped first. The self-assignment test above keeps this from destroying the
    // only copy.
    secureWipe(m_secretKey);
    m_publicKey = other.m_publicKey;
    m_secretKey = other.m_secretKey;
  }
  return *this;
}

PqKemKeyPair& PqKemKeyPair::operator=(PqKemKeyPair&& other) noexcept {
  if (this != &other) {
    secureWipe(m_secretKey);
    m_publicKey = std::move(other.m_publicKey);
    m_secretKey = std::move(other.m_secretKey);
  }
  return *this;
}

PqKemKeyPair::~PqKemKeyPair() { secureWipe(m_secretKey); }

void PqKemKeyPair::dispose() { secureWipe(m_secretKey); }

PqEncapsulation::PqEncapsulation(ByteView ciphertext, ByteView sharedSecret)
    : m_ciphertext(copySized(ciphertext, kPqCiphertextLength)),
      m_sharedSecret(copySized(sharedSecret, kPqSharedSecretLength)) {}

PqEncapsulation::~PqEncapsulation() { secureWipe(m_sharedSecret); }

void PqEncapsulation::dispose() { secureWipe(m_sharedSecret); }

}  // namespace varnel
