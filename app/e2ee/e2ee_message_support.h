#pragma once
// Pieces that direct messages, call signals and group messages share inside the encryption
// service: size bounds for received texts, the pending handshake fields of a new session, the
// copy of a held session taken before it is tried on received bytes, and the guard that puts a
// dropped held session back when the work that replaced it fails.
#include <cstddef>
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
#include "e2ee/e2ee_service.h"

namespace varnel::e2ee_support {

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

// The fields a new initiator session carries until its first outgoing message; taken, they are
// gone from the session.
struct HandshakeFields {
  std::optional<Bytes> x3dhEphemeralKey;
  std::optional<int64_t> usedOneTimePreKeyId;
  std::optional<Bytes> kemCiphertext;
};

inline HandshakeFields takePendingHandshakeFields(AppRatchet& session) {
  HandshakeFields fields;
  SessionState* state = session.state();
  if (!state) return fields;
  fields.x3dhEphemeralKey = std::move(state->x3dhEphemeralPublic);
  fields.usedOneTimePreKeyId = state->usedOneTimePreKeyId;
  fields.kemCiphertext = std::move(state->kemCiphertext);
  state->x3dhEphemeralPublic.reset();
  state->usedOneTimePreKeyId.reset();
  state->kemCiphertext.reset();
  return fields;
}

// Gives taken fields back when the message that was to carry them was never built, so the next
// one still completes the peer's side of the handshake.
inline void returnPendingHandshakeFields(AppRatchet& session, HandshakeFields fields) {
  SessionState* state = session.state();
  if (!state) return;
  state->x3dhEphemeralPublic = std::move(fields.x3dhEphemeralKey);
  state->usedOneTimePreKeyId = fields.usedOneTimePreKeyId;
  state->kemCiphertext = std::move(fields.kemCiphertext);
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
