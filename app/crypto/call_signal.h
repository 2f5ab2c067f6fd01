#pragma once
// The plaintext of an encrypted call signal and the record in which the server lists one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/json.h"

namespace varnel {

// The kinds of call signal, in declared order. Compares like an enum (kind ==
// CallSignalKind::offer; switch over value()) and carries its wire value and text form.
class CallSignalKind {
 public:
  enum Value : uint8_t { invite, offer, answer, iceCandidate, hangup, decline, busy, cancelOwnDevices };

  constexpr CallSignalKind(Value value = invite) : m_value(value) {}
  constexpr Value value() const { return m_value; }
  friend constexpr bool operator==(CallSignalKind, CallSignalKind) = default;

  // The value written into the payload's "kind".
  std::string_view wireValue() const;
  // "CallSignalKind." followed by the value's name.
  std::string toString() const;

  // Exact comparison with the wire values; FormatError for anything else, so that kinds a newer
  // sender invents are refused rather than silently ignored.
  static CallSignalKind fromWireValue(std::string_view text);

 private:
  Value m_value;
};

struct CallSignalPayload {
  static constexpr int64_t kVersion = 1;

  int64_t version = kVersion;
  CallSignalKind kind = CallSignalKind::invite;
  std::string callId;
  int64_t seq = 0;
  OrderedJson body = OrderedJson::object();

  // Keys in the order "version", "kind", "call_id", "seq", "body".
  OrderedJson toJson() const;
  // The UTF-8 bytes of the compact JSON text; what gets encrypted.
  Bytes toBytes() const;
  // TypeError for a value of the wrong JSON type (a missing "kind" or "call_id" included);
  // FormatError for an unknown kind.
  static CallSignalPayload fromJson(const OrderedJson& object);

  bool operator==(const CallSignalPayload&) const = default;
};

// A received signal as the server lists it; texts kept as sent.
struct CallSignal {
  int64_t id = 0;
  std::string fromUserId;
  std::string fromDeviceId;
  std::string ciphertext;
  std::optional<std::string> x3dhEphemeralKey;
  std::optional<std::string> usedOneTimePreKeyId;
  std::optional<std::string> kemCiphertext;

  // TypeError for a present value of the wrong type, also in the fields that are only checked
  // ("call_id", "to_user_id", "to_device_id", "seq").
  static CallSignal fromJson(const OrderedJson& object);

  bool operator==(const CallSignal&) const = default;
};

}  // namespace varnel
