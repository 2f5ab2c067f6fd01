#pragma once
// Key-encapsulation providers for the ratchet tests: a deterministic stand-in with the sizes of
// ML-KEM-768 that can be told to fail, and one over the real ML-KEM-768.
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/encoding.h"
#include "pq_ratchet/crypto_provider.h"
#include "pq_ratchet/ratchet.h"
#include "pqc/mlkem768.h"

namespace varnel::test {

inline Bytes sha256Of(ByteView data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// Keys are numbered; the secret key starts with the public key's first 32 bytes, so the shared
// secret SHA-256(ct[0..40) | key[0..32)) comes out the same on both sides and differs for a
// wrong key, the way implicit rejection does.
class FakeKem final : public PqKemProvider {
 public:
  PqKemKeyPair generateKeyPair() override {
    ++keygens;
    if (failKeygen) throw std::runtime_error("fake keygen failure");
    Bytes seed;
    putU64(seed, ++m_keys);
    Bytes pub = sha256Of(seed);
    pub.resize(kPqPublicKeyLength, 0x5a);
    Bytes sec(pub.begin(), pub.begin() + 32);
    sec.resize(kPqSecretKeyLength, 0xa5);
    return PqKemKeyPair(pub, sec);
  }

  PqEncapsulation encapsulate(ByteView publicKey) override {
    ++encapsulations;
    if (failEncapsulate) throw std::runtime_error("fake encapsulation failure");
    if (publicKey.size() != kPqPublicKeyLength) throw std::invalid_argument("bad public key");
    Bytes ct;
    putU64(ct, ++m_encaps);
    ct.insert(ct.end(), publicKey.begin(), publicKey.begin() + 32);
    Bytes ss = sharedSecret(ct, publicKey);
    ct.resize(kPqCiphertextLength, 0x3c);
    return PqEncapsulation(ct, ss);
  }

  Bytes decapsulate(ByteView ciphertext, ByteView secretKey) override {
    ++decapsulations;
    if (failDecapsulate) throw std::runtime_error("fake decapsulation failure");
    if (ciphertext.size() != kPqCiphertextLength || secretKey.size() != kPqSecretKeyLength) {
      throw std::invalid_argument("bad decapsulation input");
    }
    return sharedSecret(ciphertext, secretKey);
  }

  bool failKeygen = false;
  bool failEncapsulate = false;
  bool failDecapsulate = false;
  int keygens = 0;
  int encapsulations = 0;
  int decapsulations = 0;

 private:
  static Bytes sharedSecret(ByteView ct, ByteView key) {
    return sha256Of(concat({ct.first(40), key.first(32)}));
  }
  uint64_t m_keys = 0;
  uint64_t m_encaps = 0;
};

// The real ML-KEM-768, copying in and zeroing what it received, as the app's provider does.
class MlKemProvider final : public PqKemProvider {
 public:
  PqKemKeyPair generateKeyPair() override {
    auto pair = pqc::mlkem768::keygen();
    try {
      PqKemKeyPair out(pair.encapsulationKey, pair.decapsulationKey);
      secureWipe(pair.decapsulationKey);
      return out;
    } catch (...) {
      secureWipe(pair.decapsulationKey);
      throw;
    }
  }
  PqEncapsulation encapsulate(ByteView publicKey) override {
    auto enc = pqc::mlkem768::encaps(publicKey);
    try {
      PqEncapsulation out(enc.ciphertext, enc.sharedSecret);
      secureWipe(enc.sharedSecret);
      return out;
    } catch (...) {
      secureWipe(enc.sharedSecret);
      throw;
    }
  }
  Bytes decapsulate(ByteView ciphertext, ByteView secretKey) override {
    return pqc::mlkem768::decaps(secretKey, ciphertext);
  }
};

// One sent message as the tests pass it around.
struct Sent {
  Bytes header;
  Bytes key;
};

inline Sent sendOne(PqRatchet& r) {
  auto result = r.send([](const Bytes& key, const Bytes&) { return key; });
  return {result.header, result.value};
}

inline Bytes receiveOne(PqRatchet& r, ByteView header) {
  return r.receive(header, [](const Bytes& key, const Bytes&) { return key; });
}

inline pq::Header headerOf(ByteView bytes) { return pq::Header::parse(bytes); }

}  // namespace varnel::test
