#pragma once
// Pieces that direct messages, call signals and group messages share inside the encryption
// service: size bounds for received texts, the handshake fields of a session not yet answered, the
// copy of a held session taken before it is tried on received bytes, and the guard that puts a
// dropped held session back when the work that replaced it fails.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/json.h"
#include "crypto/app_ratchet.h"
#include "crypto/envelope.h"
#include "crypto/experimental_pq_ratchet.h"
#include "e2ee/e2ee_service.h"

namespace varnel::e2ee_support {

// A responder's refusals of a handshake whose one-time pre-key it no longer holds: no later try
// can open such a packet, which is how a queued one is told from one that may still open.
inline constexpr std::string_view kOneTimePreKeyGone =
    "Der f\u00fcr diese Nachricht verwendete Einmal-Schl\u00fcssel ist auf diesem "
    "Ger\u00e4t nicht mehr vorhanden.";
inline constexpr std::string_view kOneTimePreKeyWindowExpired =
    "One-time pre-key delivery window expired";
// What the receiving paths put before a refusal of the handshake they pass on.
inline constexpr std::string_view kEstablishmentFailed = "Session establishment failed: ";

// The largest wire message any sender can build: a full envelope set of the largest envelopes.
inline constexpr size_t kMaxEnvelopeBytes =
    1 + EnvelopeSet::kMaxIdBytes + 1 + 4 + EnvelopeSet::kMaxCiphertextBytes + 1 +
    EnvelopeSet::kEphemeralKeyBytes + 1 + EnvelopeSet::kMaxIdBytes + 2 +
    EnvelopeSet::kKemCiphertextBytes;
inline constexpr size_t kMaxWireBytes =
    1 + 1 + EnvelopeSet::kMaxIdBytes + 2 + EnvelopeSet::kMaxEnvelopes * kMaxEnvelopeBytes;

constexpr size_t base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Received texts longer than anything a sender can produce are refused before they are decoded.
inline Bytes decodeBounded(std::string_view text, size_t maxBytes, const char* what) {
  if (text.size() > base64Length(maxBytes)) {
    throw FormatError(std::string(what) + " too large: " + std::to_string(text.size()) +
                      " characters");
  }
  return base64Decode(text);
}

inline std::optional<std::string> recordText(const OrderedJson& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The fields a session this device offered carries until the peer has answered on it.
struct HandshakeFields {
  std::optional<Bytes> x3dhEphemeralKey;
  std::optional<int64_t> usedOneTimePreKeyId;
  std::optional<Bytes> kemCiphertext;
};

// Whether the peer has been heard on the session since it was set up: always for a session the
// peer offered, for one this device offered once the peer's first answer was read.
inline bool peerHeardOn(const AppRatchet& session) {
  const std::optional<PqRatchet::Turn> turn = session.turn();
  return !turn || !turn->initiator || turn->epoch > 0;
}

// The handshake fields for the next packet sealed on the session. Until the peer answers, every
// packet carries them: the packet that first carried them may be lost, refused or never posted,
// and the peer can open whichever one reaches it first. Once the peer was heard they are
// dropped from the session and no packet carries them any more.
inline HandshakeFields handshakeFieldsToSend(AppRatchet& session) {
  HandshakeFields fields;
  SessionState* state = session.state();
  if (!state || !state->x3dhEphemeralPublic) return fields;
  if (peerHeardOn(session)) {
    state->x3dhEphemeralPublic.reset();
    state->usedOneTimePreKeyId.reset();
    state->kemCiphertext.reset();
    return fields;
  }
  fields.x3dhEphemeralKey = state->x3dhEphemeralPublic;
  fields.usedOneTimePreKeyId = state->usedOneTimePreKeyId;
  fields.kemCiphertext = state->kemCiphertext;
  return fields;
}

// Whether a packet the held session could not open repeats the handshake that session was set up
// from, as every packet of the peer does until it hears back, and is not the packet that opened
// it. Such a packet is no new offer: it is a copy of one already read, and the held session's
// failure is its own. The opening packet itself goes through the set-up again, which tells that
// its one-time pre-key was used up.
inline bool repeatsHeldHandshake(AppRatchet& held, const std::optional<Bytes>& ephemeralKey,
                                 ByteView sealed) {
  const std::optional<PqRatchet::Turn> turn = held.turn();
  const SessionState* state = held.state();
  if (!ephemeralKey || !turn || turn->initiator || !state ||
      state->dhReceivePublic != ephemeralKey) {
    return false;
  }
  try {
    const ExperimentalTripleRatchetMessage message =
        ExperimentalTripleRatchetMessage::fromBytes(sealed);
    const RatchetHeader& header = message.classical().header;
    return header.dhPublic == *ephemeralKey && (header.ns != 0 || header.pn != 0);
  } catch (const std::exception&) {
    return false;
  }
}

// A held session as it was before it was tried on received bytes; restoring it puts that very
// object back into that state, so a failed try leaves no trace in it.
class SessionSnapshot {
 public:
  explicit SessionSnapshot(const AppRatchet& session) : m_copy(session) {}
  void restoreInto(AppRatchet& session) { session.restore(m_copy.exportState()); }

 private:
  AppRatchet m_copy;
};

// Puts a removed held session back unless the operation got as far as replacing it, so that a
// caller that catches the failure inside its own transaction still finds it.
struct HeldSessionGuard {
  E2eeService* service;
  PeerKey key;
  std::shared_ptr<AppRatchet> held;
  bool removed = false;
  bool done = false;
  ~HeldSessionGuard() {
    if (removed && !done && held && !service->session(key.first, key.second)) {
      service->putSession(key.first, key.second, held);
    }
  }
};

}  // namespace varnel::e2ee_support
