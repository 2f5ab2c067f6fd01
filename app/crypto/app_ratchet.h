#pragma once
// The end-to-end session with one peer device: a hybrid ratchet for every session set up now,
// or a classical one for a session stored before the post-quantum scheme, which still opens
// what the peer sends but refuses to send. Exported to its JSON map after every use.
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "crypto/double_ratchet.h"
#include "crypto/experimental_pq_ratchet.h"
#include "crypto/session.h"
#include "crypto/sodium_provider.h"

namespace varnel {

class AppRatchet {
 public:
  explicit AppRatchet(const SodiumProvider& provider,
                      std::shared_ptr<const Clock> clock = Clock::system());
  // A copy behaves as a deep one: later use of either session never changes the other. The
  // state is shared until one of them changes, and only then copied, so a transaction's
  // snapshot of every held session costs a copy only of the sessions that transaction uses.
  AppRatchet(const AppRatchet& other) = default;
  AppRatchet& operator=(const AppRatchet&) = delete;
  AppRatchet(AppRatchet&&) = default;

  // The application data bound into every hybrid message by both sides.
  static const Bytes& applicationData();

  // The initiator: its handshake ephemeral key pair is its ratchet key pair, and the peer's
  // signed pre-key the peer's ratchet key.
  void initializeAlice(ByteView handshakeSecret, ByteView ephemeralSecretKey,
                       ByteView ephemeralPublicKey, ByteView localIdentityPublicKey,
                       ByteView remoteIdentityPublicKey, ByteView remoteSignedPreKey);
  // The responder: a fresh ratchet key pair of its own, and the initiator's ephemeral key.
  void initializeBob(ByteView handshakeSecret, ByteView ratchetSecretKey, ByteView ratchetPublicKey,
                     ByteView localIdentityPublicKey, ByteView remoteIdentityPublicKey,
                     ByteView remoteEphemeralPublicKey);

  Bytes encryptBytes(ByteView plaintext);
  Bytes decryptBytes(ByteView bytes);

  OrderedJson exportState();
  // Replaces the session by the stored one; a map that fails to restore changes nothing.
  void restore(const OrderedJson& map);

  // The classical state (inside the hybrid ratchet, or the legacy one); nullptr before set-up.
  SessionState* state();
  // Whether the session runs the post-quantum hybrid ratchet (and so can send).
  bool hasHybridRatchet() const { return m_ratchets && m_ratchets->hybrid.has_value(); }
  // The hybrid ratchet's side and turn count; none for a classical session.
  std::optional<PqRatchet::Turn> turn() const {
    if (!hasHybridRatchet()) return std::nullopt;
    return m_ratchets->hybrid->turn();
  }

 private:
  void setUp(bool initiator, ByteView handshakeSecret, ByteView ratchetSecretKey,
             ByteView ratchetPublicKey, ByteView localIdentityPublicKey,
             ByteView remoteIdentityPublicKey, ByteView remoteRatchetPublicKey);

  struct Ratchets {
    std::optional<ExperimentalTripleRatchet> hybrid;
    std::optional<DoubleRatchet> legacy;
  };
  // The state this object alone holds, copied first when a copy of the session shares it.
  // Every operation that may change the state (a state pointer handed out included) goes
  // through here.
  Ratchets& own();

  const SodiumProvider* m_provider;
  std::shared_ptr<const Clock> m_clock;
  std::shared_ptr<Ratchets> m_ratchets;
};

}  // namespace varnel
