#pragma once
// Everything the classical double ratchet knows about one session with one peer device, plus
// the handshake data the encryption service attaches to a new session, and its stored JSON form.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/json.h"
#include "crypto/message_keys.h"

namespace varnel {

struct ChainKey {
  Bytes key = Bytes(32, 0);  // all zeros: the chain has not started yet
  int64_t messageNumber = 0;  // the number of the next message key this chain yields

  bool isInitialized() const;

  // {"key": base64, "messageNumber": integer}; a missing number reads as 0.
  OrderedJson toJson() const;
  static ChainKey fromJson(const OrderedJson& map);

  bool operator==(const ChainKey&) const = default;
};

struct SessionState {
  static constexpr int64_t kCurrentVersion = 5;

  Bytes rootKey;
  int64_t version = kCurrentVersion;
  ChainKey sendingChain;
  ChainKey receivingChain;
  Bytes dhSendPrivate;
  Bytes dhSendPublic;
  std::optional<Bytes> dhReceivePublic;
  int64_t previousMessageNumber = 0;
  SkippedMessageKeyStore skippedMessageKeys;
  std::optional<Bytes> x3dhEphemeralPublic;
  std::optional<Bytes> kemCiphertext;
  std::optional<int64_t> usedOneTimePreKeyId;
  bool isPostQuantum = false;
  std::optional<std::string> remotePqPublicKey;  // base64 text, never decoded here
  Bytes remoteIdentityPublicKey;
  Bytes localIdentityPublicKey;
  std::optional<Bytes> sessionBindingKey;

  SessionState() = default;
  SessionState(const SessionState&) = default;
  SessionState(SessionState&&) noexcept = default;
  SessionState& operator=(const SessionState&);
  SessionState& operator=(SessionState&&) noexcept;
  // The keys are secrets; each copy wipes its own when it goes.
  ~SessionState();

  OrderedJson toJson() const;
  // Strict: a missing required value, a wrong type or bad base64 is an error. The skipped keys
  // are checked for age against clock; expired ones are dropped.
  static SessionState fromJson(const OrderedJson& map,
                               std::shared_ptr<const Clock> clock = Clock::system());
  // Never throws: an unusable stored session (other version, missing or broken fields) is
  // logged as a warning and gives nullopt, so the caller sets up a new session.
  static std::optional<SessionState> tryFromJson(
      const OrderedJson& map, std::shared_ptr<const Clock> clock = Clock::system());

  bool operator==(const SessionState&) const = default;

 private:
  void wipeSecrets();
};

}  // namespace varnel
