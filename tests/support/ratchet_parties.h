#pragma once
// Two parties joined by one real hybrid handshake, and their ratchets started from it the way
// the session layer does: the initiator with its ephemeral key pair and the responder's signed
// pre-key, the responder with a fresh ratchet key pair and the initiator's ephemeral key.
// Shared by the ratchet tests and benchmarks, so it needs nothing beyond the crypto library.
#include <cstdint>

#include "crypto/app_ratchet.h"
#include "crypto/double_ratchet.h"
#include "crypto/pq_kem.h"
#include "crypto/sodium_provider.h"

namespace varnel::test {

struct RatchetParties {
  SodiumProvider::KeyPair aliceId, bobId, signedPreKey, oneTimePreKey;
  X3DHAliceResult handshake;  // the initiator's side
  Bytes bobSecret;            // the responder's side; equal to handshake.sharedSecret
};

// The responder's identity and pre-keys, one ML-KEM encapsulation to it, and both sides of the
// handshake over them. The responder decapsulates for itself, so a KEM fault shows up as
// bobSecret != handshake.sharedSecret. The provider must be initialised.
inline RatchetParties runHandshake(const SodiumProvider& sodium, int64_t oneTimePreKeyId) {
  RatchetParties p;
  p.aliceId = sodium.generateEd25519KeyPair();
  p.bobId = sodium.generateEd25519KeyPair();
  p.signedPreKey = sodium.generateX25519KeyPair();
  p.oneTimePreKey = sodium.generateX25519KeyPair();
  const KemKeyPair kem = PqKem::generateKeyPair();
  const KemEncapsulation enc = PqKem::encapsulate(kem.publicKey);
  p.handshake = x3dhAliceInit(sodium, p.bobId.publicKey, p.signedPreKey.publicKey,
                              ByteView(p.oneTimePreKey.publicKey), oneTimePreKeyId,
                              p.aliceId.publicKey, p.aliceId.secretKey, enc.sharedSecret);
  p.bobSecret =
      x3dhBobReceive(sodium, p.handshake.ephemeralPublicKey, p.aliceId.publicKey,
                     p.bobId.publicKey, p.bobId.secretKey,
                     PqKem::decapsulate(enc.ciphertext, kem.secretKey),
                     p.oneTimePreKey.secretKey, p.signedPreKey.secretKey);
  return p;
}

// Classical sessions on both sides of the handshake.
inline void startRatchets(const SodiumProvider& sodium, const RatchetParties& p,
                          DoubleRatchet& alice, DoubleRatchet& bob) {
  alice.initializeAlice(ByteView(p.signedPreKey.publicKey), p.handshake.ephemeralSecretKey,
                        p.handshake.ephemeralPublicKey, p.aliceId.publicKey, p.bobId.publicKey,
                        p.handshake.sharedSecret);
  const auto bobRatchet = sodium.generateX25519KeyPair();
  bob.initializeBob(ByteView(p.handshake.ephemeralPublicKey), bobRatchet.secretKey,
                    bobRatchet.publicKey, p.bobId.publicKey, p.aliceId.publicKey, p.bobSecret);
}

// Sessions with a peer device (classical and post-quantum ratchet) on both sides.
inline void startRatchets(const SodiumProvider& sodium, const RatchetParties& p,
                          AppRatchet& alice, AppRatchet& bob) {
  alice.initializeAlice(p.handshake.sharedSecret, p.handshake.ephemeralSecretKey,
                        p.handshake.ephemeralPublicKey, p.aliceId.publicKey, p.bobId.publicKey,
                        p.signedPreKey.publicKey);
  const auto bobRatchet = sodium.generateX25519KeyPair();
  bob.initializeBob(p.bobSecret, bobRatchet.secretKey, bobRatchet.publicKey, p.bobId.publicKey,
                    p.aliceId.publicKey, p.handshake.ephemeralPublicKey);
}

}  // namespace varnel::test
