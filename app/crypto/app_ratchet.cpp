/*
 * Keeps the ratchet of one session behind a shared pointer and passes each operation on to the
 * hybrid ratchet if there is one, otherwise to the legacy one. Set-up and restore fill one of the
 * two slots and empty the other, so a session holds at most one ratchet. Using the ratchet follows
 * a fixed pattern: check that one is held, then reach it through own(), which first separates this
 * object from copies that share the state. Either set-up or restore has to come before encrypting,
 * decrypting or exporting.
 */
#include "crypto/app_ratchet.h"

#include "core/errors.h"
#include "core/labels.h"

namespace varnel {

AppRatchet::AppRatchet(const SodiumProvider& provider, std::shared_ptr<const Clock> clock)
    : m_provider(&provider), m_clock(std::move(clock)), m_ratchets(std::make_shared<Ratchets>()) {}

AppRatchet::Ratchets& AppRatchet::own() {
  // The pointer is null only after this object has been moved from; a new, empty holder makes it
  // usable again.
  if (!m_ratchets) {
    m_ratchets = std::make_shared<Ratchets>();
  } else if (m_ratchets.use_count() > 1) {
    // A use count above 1 means that a copy of the session points at the same holder. Cloning it
    // here leaves the old holder, unchanged, to the other copies.
    m_ratchets = std::make_shared<Ratchets>(*m_ratchets);
  }
  return *m_ratchets;
}

const Bytes& AppRatchet::applicationData() {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held.
  static const Bytes kData = toBytes(labels::kHybridApplicationData);
  return kData;
}

void AppRatchet::initializeAlice(ByteView handshakeSecret, ByteView ephemeralSecretKey,
                                 ByteView ephemeralPublicKey, ByteView localIdentityPublicKey,
                                 ByteView remoteIdentityPublicKey, ByteView remoteSignedPreKey) {
  setUp(true, handshakeSecret, ephemeralSecretKey, ephemeralPublicKey, localIdentityPublicKey,
        remoteIdentityPublicKey, remoteSignedPreKey);
}

void AppRatchet::initializeBob(ByteView handshakeSecret, ByteView ratchetSecretKey,
                               ByteView ratchetPublicKey, ByteView localIdentityPublicKey,
                               ByteView remoteIdentityPublicKey,
                               ByteView remoteEphemeralPublicKey) {
  setUp(false, handshakeSecret, ratchetSecretKey, ratchetPublicKey, localIdentityPublicKey,
        remoteIdentityPublicKey, remoteEphemeralPublicKey);
}

void AppRatchet::setUp(bool initiator, ByteView handshakeSecret, ByteView ratchetSecretKey,
                       ByteView ratchetPublicKey, ByteView localIdentityPublicKey,
                       ByteView remoteIdentityPublicKey, ByteView remoteRatchetPublicKey) {
  // Both sides order the inputs the same way: initiator identity, responder identity, then the
  // initiator's ephemeral key.
  const ByteView initiatorIdentity = initiator ? localIdentityPublicKey : remoteIdentityPublicKey;
  const ByteView responderIdentity = initiator ? remoteIdentityPublicKey : localIdentityPublicKey;
  // The initiator's ratchet key is its ephemeral key, so the responder finds the same value in its
  // remote key.
  const ByteView ephemeral = initiator ? ratchetPublicKey : remoteRatchetPublicKey;
  const Bytes info = concat({labels::bytes(labels::kSessionContextLabel), initiatorIdentity,
                             responderIdentity, ephemeral});
  // No salt is passed, so the context depends only on the handshake secret and the info. Both
  // sides must arrive at the same 32 bytes.
  Bytes context = m_provider->hkdf(handshakeSecret, 32, std::nullopt, ByteView(info));
  ExperimentalTripleRatchet hybrid = ExperimentalTripleRatchet::initialize(
      context, initiator, ratchetSecretKey, ratchetPublicKey, localIdentityPublicKey,
      remoteRatchetPublicKey, remoteIdentityPublicKey, handshakeSecret, *m_provider, m_clock);
  // The hybrid ratchet is complete by now. An exception in the steps above therefore leaves the
  // earlier session in place.
  Ratchets& r = own();
  r.hybrid.emplace(std::move(hybrid));
  r.legacy.reset();
}

Bytes AppRatchet::encryptBytes(ByteView plaintext) {
  // This also catches a session that was never set up, and it guarantees that the optional used
  // below has a value.
  if (!hasHybridRatchet()) throw StateError("Upgrade the peer to the PQ ratchet before sending");
  return own().hybrid->encrypt(plaintext, applicationData()).toBytes();
}

Bytes AppRatchet::decryptBytes(ByteView bytes) {
  // This must come before own(), which would turn a null pointer into an empty holder, and the
  // legacy access below would then read an empty optional.
  if (!m_ratchets || (!m_ratchets->hybrid && !m_ratchets->legacy)) {
    throw StateError("Session not initialized");
  }
  Ratchets& r = own();
  // The ratchet held decides how the bytes are parsed; the message itself is not inspected to
  // choose a format.
  if (r.hybrid) {
    return r.hybrid->decrypt(ExperimentalTripleRatchetMessage::fromBytes(bytes), applicationData());
  }
  return r.legacy->decrypt(RatchetMessage::fromBytes(bytes));
}

OrderedJson AppRatchet::exportState() {
  if (!m_ratchets || (!m_ratchets->hybrid && !m_ratchets->legacy)) {
    throw StateError("Session not initialized");
  }
  Ratchets& r = own();
  if (r.hybrid) return r.hybrid->exportState();
  return r.legacy->state()->toJson();
}

void AppRatchet::restore(const OrderedJson& map) {
  // The "profile" key marks a hybrid session. If restoring such a map throws, the error goes to
  // the caller and the legacy format is not tried.
  if (map.is_object() && map.contains("profile")) {
    ExperimentalTripleRatchet hybrid =
        ExperimentalTripleRatchet::restore(*m_provider, map, m_clock);
    Ratchets& r = own();
    r.hybrid.emplace(std::move(hybrid));
    r.legacy.reset();
    return;
  }
  std::optional<SessionState> state = SessionState::tryFromJson(map, m_clock);
  if (!state) throw FormatError("Unsupported legacy session");
  // The ratchet is built in a local and moved in at the end, so a failure up to that point does
  // not touch the current session.
  DoubleRatchet legacy(*m_provider, m_clock);
  legacy.setState(std::move(*state));
  Ratchets& r = own();
  r.legacy.emplace(std::move(legacy));
  r.hybrid.reset();
}

// The caller may write through the pointer, hence own(). It must not be kept across a set-up or
// restore, since both replace the ratchet it came from.
SessionState* AppRatchet::state() {
  if (!m_ratchets || (!m_ratchets->hybrid && !m_ratchets->legacy)) return nullptr;
  Ratchets& r = own();
  if (r.hybrid) return &r.hybrid->metadata();
  return r.legacy->state();
}

}  // namespace varnel
