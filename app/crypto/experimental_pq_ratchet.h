#pragma once
// The hybrid ratchet: the classical double ratchet and the post-quantum ratchet advance together
// for every message, their two message keys are mixed into one, and the message is sealed under
// associated data that binds both headers. Both ratchets work on copies that replace the live
// ones only after the whole message was sealed or opened. Also the "MRPQ" frame of one hybrid
// message, and the ML-KEM-768 provider the post-quantum ratchet runs on.
#include <memory>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "crypto/double_ratchet.h"
#include "crypto/session.h"
#include "crypto/sodium_provider.h"
#include "pq_ratchet/crypto_provider.h"
#include "pq_ratchet/ratchet.h"

namespace varnel {

// ML-KEM-768 for the post-quantum ratchet, over PqKem. Stateless; it zeroes the secrets of the
// records PqKem hands it once it made its own copies.
class MessengerPqKemProvider final : public PqKemProvider {
 public:
  PqKemKeyPair generateKeyPair() override;
  PqEncapsulation encapsulate(ByteView publicKey) override;
  Bytes decapsulate(ByteView ciphertext, ByteView secretKey) override;
};

class ExperimentalTripleRatchetMessage {
 public:
  static constexpr size_t kMinFrameBytes = 71;
  static constexpr size_t kMaxFrameBytes = 0x101000;  // 1 MiB + 4,096

  // Keeps a copy of the post-quantum header and refuses one that does not parse.
  ExperimentalTripleRatchetMessage(RatchetMessage classical, ByteView pqHeader);
  ExperimentalTripleRatchetMessage(RatchetMessage classical, Bytes&& pqHeader);

  const RatchetMessage& classical() const { return m_classical; }
  Bytes pqHeader() const { return m_pqHeader; }
  // The same bytes without a copy, valid while the message lives.
  ByteView pqHeaderView() const { return m_pqHeader; }

  Bytes toBytes() const;
  static ExperimentalTripleRatchetMessage fromBytes(ByteView bytes);

 private:
  RatchetMessage m_classical;
  Bytes m_pqHeader;
};

class ExperimentalTripleRatchet {
 public:
  static constexpr size_t kMaxPlaintextBytes = 1048576;

  // The own ratchet key pair, the peer's ratchet public key and both Ed25519 identity public
  // keys are 32 bytes each, as are the context and the handshake secret.
  static ExperimentalTripleRatchet initialize(
      ByteView context, bool initiator, ByteView ratchetSecretKey, ByteView ratchetPublicKey,
      ByteView localIdentityPublicKey, ByteView remoteRatchetPublicKey,
      ByteView remoteIdentityPublicKey, ByteView handshakeSecret, const SodiumProvider& provider,
      std::shared_ptr<const Clock> clock = Clock::system());
  // The hybrid session JSON.
  static ExperimentalTripleRatchet restore(const SodiumProvider& provider, const OrderedJson& map,
                                           std::shared_ptr<const Clock> clock = Clock::system());

  ExperimentalTripleRatchetMessage encrypt(ByteView plaintext, ByteView applicationData);
  Bytes decrypt(const ExperimentalTripleRatchetMessage& message, ByteView applicationData);
  OrderedJson exportState();

  // The classical session state, where the session layer keeps handshake and trust fields.
  SessionState& metadata() { return *m_classical.state(); }
  const SessionState& metadata() const { return *m_classical.state(); }
  std::optional<PqRatchet::Turn> turn() const { return m_pq.turn(); }

 private:
  ExperimentalTripleRatchet(const SodiumProvider& provider, std::shared_ptr<const Clock> clock,
                            std::shared_ptr<PqKemProvider> kemProvider, Bytes context,
                            DoubleRatchet classical, PqRatchet pq);

  const SodiumProvider* m_provider;
  std::shared_ptr<const Clock> m_clock;
  std::shared_ptr<PqKemProvider> m_kemProvider;
  Bytes m_context;
  DoubleRatchet m_classical;
  PqRatchet m_pq;
};

}  // namespace varnel
