#pragma once
// The hybrid handshake that turns a peer's pre-key bundle and one ML-KEM shared secret into a
// session secret, and the classical X25519 double ratchet that every pairwise session runs on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "crypto/session.h"
#include "crypto/sodium_provider.h"

namespace varnel {


// ---------------------------------------------------------------------------------------------
// Handshake

struct X3DHAliceResult {
  Bytes sharedSecret;        // 32 bytes
  Bytes ephemeralPublicKey;  // X25519, sent with the first message
  Bytes ephemeralSecretKey;  // X25519, the initiator's first ratchet key
  std::optional<int64_t> usedOneTimePreKeyId;

  X3DHAliceResult() = default;
  X3DHAliceResult(const X3DHAliceResult&) = default;
  X3DHAliceResult(X3DHAliceResult&&) noexcept = default;
  X3DHAliceResult& operator=(const X3DHAliceResult&) = default;
  X3DHAliceResult& operator=(X3DHAliceResult&&) noexcept = default;
  ~X3DHAliceResult();
};

inline constexpr size_t kKemSharedSecretBytes = 32;

// The initiator's side. Identity keys are Ed25519 (secret 64 bytes), the pre-keys X25519. The
// one-time pre-key is optional, but a responder can only complete a handshake that used one.
X3DHAliceResult x3dhAliceInit(const SodiumProvider& provider, ByteView remoteIdentityPublicKey,
                              ByteView remoteSignedPreKey,
                              std::optional<ByteView> remoteOneTimePreKey,
                              std::optional<int64_t> remoteOneTimePreKeyId,
                              ByteView localIdentityPublicKey, ByteView localIdentitySecretKey,
                              ByteView kemSharedSecret);

// The responder's side, with the handshake values of the first message and its own pre-key
// secrets. Returns the same 32-byte secret the initiator derived.
Bytes x3dhBobReceive(const SodiumProvider& provider, ByteView remoteEphemeralPublicKey,
                     ByteView remoteIdentityPublicKey, ByteView localIdentityPublicKey,
                     ByteView localIdentitySecretKey, ByteView kemSharedSecret,
                     ByteView oneTimePreKeySecret, ByteView signedPreKeySecret);

// ---------------------------------------------------------------------------------------------
// Double ratchet

struct RatchetHeader {
  static constexpr size_t kBytes = 40;

  Bytes dhPublic;  // the sender's current ratchet public key, 32 bytes
  uint32_t pn = 0;  // length of the sender's previous sending chain
  uint32_t ns = 0;  // number of this message in the current sending chain

  Bytes toBytes() const;
  // FormatError below 40 bytes; only the first 40 bytes are read.
  static RatchetHeader fromBytes(ByteView bytes);
  std::string toString() const;

  bool operator==(const RatchetHeader&) const = default;
};

struct RatchetMessage {
  static constexpr size_t kMinBytes = RatchetHeader::kBytes + 8;

  RatchetHeader header;
  Bytes ciphertext;  // AEAD output with its 16-byte tag
  Bytes nonce;       // 8 bytes

  // header | nonce | ciphertext
  Bytes toBytes() const;
  // FormatError below 48 bytes; the ciphertext is everything after the nonce.
  static RatchetMessage fromBytes(ByteView bytes);

  bool operator==(const RatchetMessage&) const = default;
};

class DoubleRatchet {
 public:
  static constexpr int64_t kMaxSkip = 1000;

  // (plaintext, nonce, message key, associated data) -> ciphertext
  using Seal = std::function<Bytes(ByteView, ByteView, ByteView, ByteView)>;
  // (ciphertext, nonce, message key, associated data) -> plaintext
  using Open = std::function<Bytes(ByteView, ByteView, ByteView, ByteView)>;

  explicit DoubleRatchet(const SodiumProvider& provider,
                         std::shared_ptr<const Clock> clock = Clock::system());

  // The initiator sends first on the chain derived from the shared secret; the responder reads
  // that chain. Identity keys are the two Ed25519 public keys.
  void initializeAlice(std::optional<ByteView> dhReceivePublic, ByteView dhSendPrivate,
                       ByteView dhSendPublic, ByteView localIdentityPublicKey,
                       ByteView remoteIdentityPublicKey, ByteView sharedSecret);
  void initializeBob(std::optional<ByteView> dhReceivePublic, ByteView dhSendPrivate,
                     ByteView dhSendPublic, ByteView localIdentityPublicKey,
                     ByteView remoteIdentityPublicKey, ByteView sharedSecret);

  // Both work on a copy of the state and install it only when the whole step, the sealing or
  // opening function included, succeeded; a failure leaves the state exactly as it was.
  RatchetMessage encrypt(ByteView plaintext, const Seal& aeadEncrypt);
  // Without `open`, the message is opened with the provider's AEAD.
  Bytes decrypt(const RatchetMessage& message, const Open& open = nullptr);

  // nullptr until initialised or restored. The session layer reads and sets the handshake and
  // trust fields through it.
  const SessionState* state() const { return m_state ? &*m_state : nullptr; }
  SessionState* state() { return m_state ? &*m_state : nullptr; }
  void setState(SessionState state) { m_state = std::move(state); }

  const SodiumProvider& provider() const { return *m_provider; }
  const std::shared_ptr<const Clock>& clock() const { return m_clock; }

 private:
  void initialize(bool alice, std::optional<ByteView> dhReceivePublic, ByteView dhSendPrivate,
                  ByteView dhSendPublic, ByteView localIdentityPublicKey,
                  ByteView remoteIdentityPublicKey, ByteView sharedSecret);
  SessionState workingCopy() const;
  // True when a step can read the held state and write it only at its end instead of working
  // on a copy: a state is held, its counters are in range and no skipped key waits in it
  // (there is none to look up, and none to drop as expired).
  bool stepsInPlace() const;
  // What a working copy would have brought to a state changed in place.
  void settle(SessionState& s) const;
  // One symmetric step on the sending chain of `s` and the sealed message; the chain moves on
  // only once the message is sealed, so a failure leaves `s` as it was.
  RatchetMessage sealOnSendingChain(SessionState& s, ByteView plaintext, const Seal& seal) const;
  // The same on the receiving chain, for a message at its current number.
  Bytes openOnReceivingChain(SessionState& s, const RatchetMessage& message,
                             const Open& open) const;
  // The associated data of a message: its header, then the session binding key or, without
  // one, both identity keys in byte order. Built on the stack for the usual key lengths.
  struct AssociatedData {
    uint8_t inlineBytes[RatchetHeader::kBytes + 64];
    Bytes spilled;
  };
  ByteView buildAD(const SessionState& s, const RatchetHeader& header, AssociatedData& ad) const;
  void dhRatchetSend(SessionState& s) const;
  void skipOldChain(SessionState& s, uint32_t pn) const;

  const SodiumProvider* m_provider;
  std::shared_ptr<const Clock> m_clock;
  std::optional<SessionState> m_state;
};

}  // namespace varnel
