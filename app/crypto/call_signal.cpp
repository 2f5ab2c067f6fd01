/*
 * Translates call signals between structs and JSON and throws on values of the wrong type. One
 * table links each kind to its wire text and its printable name and serves lookups in both
 * directions. Payloads travel both ways, out through toJson and toBytes and in through fromJson,
 * while server records are only read.
 */
#include "crypto/call_signal.h"

#include <array>

#include "core/errors.h"

namespace varnel {
namespace {

struct KindInfo {
  CallSignalKind::Value value;
  std::string_view wire;
  std::string_view name;
};

// Rows must stand in the order of the enum, because info() uses the enum value as the index:
// iceCandidate is 3 and reads the fourth row. A new kind needs its row at the matching place and a
// larger array size; without a row, at() throws.
constexpr std::array<KindInfo, 8> kKinds{{
    {CallSignalKind::invite, "invite", "invite"},
    {CallSignalKind::offer, "offer", "offer"},
    {CallSignalKind::answer, "answer", "answer"},
    {CallSignalKind::iceCandidate, "ice_candidate", "iceCandidate"},
    {CallSignalKind::hangup, "hangup", "hangup"},
    {CallSignalKind::decline, "decline", "decline"},
    {CallSignalKind::busy, "busy", "busy"},
    {CallSignalKind::cancelOwnDevices, "cancel_own_devices", "cancelOwnDevices"},
}};

const KindInfo& info(CallSignalKind kind) { return kKinds.at(static_cast<size_t>(kind.value())); }

// Keys the server record carries that this side does not keep but still type-checks.
void checkOptionalString(const OrderedJson& obj, const char* key) { (void)optString(obj, key); }

}  // namespace

std::string_view CallSignalKind::wireValue() const { return info(*this).wire; }

std::string CallSignalKind::toString() const {
  return "CallSignalKind." + std::string(info(*this).name);
}

// The comparison uses the wire column and is case-sensitive, so "ice_candidate" is accepted while
// "iceCandidate" throws.
CallSignalKind CallSignalKind::fromWireValue(std::string_view text) {
  for (const auto& k : kKinds) {
    if (k.wire == text) return k.value;
  }
  throw FormatError("CallSignalKind: unbekannter Wert \"" + std::string(text) + "\"");
}

OrderedJson CallSignalPayload::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["version"] = version;
  j["kind"] = std::string(kind.wireValue());
  j["call_id"] = callId;
  j["seq"] = seq;
  j["body"] = body;
  return j;
}

// The qualifier is needed because the member function hides the free function of the same name.
Bytes CallSignalPayload::toBytes() const { return varnel::toBytes(compactJson(toJson())); }

CallSignalPayload CallSignalPayload::fromJson(const OrderedJson& object) {
  requireObject(object, "call signal payload");
  CallSignalPayload p;
  // A payload without a version counts as version 1, and one without a seq gets 0.
  p.version = optInt(object, "version").value_or(kVersion);
  p.kind = CallSignalKind::fromWireValue(requireString(object, "kind"));
  p.callId = requireString(object, "call_id");
  p.seq = optInt(object, "seq").value_or(0);
  auto it = object.find("body");
  // A missing body and a null body both become an empty object; an array, text or number is
  // refused.
  if (it == object.end() || it->is_null()) {
    p.body = OrderedJson::object();
  } else if (it->is_object()) {
    p.body = *it;
  } else {
    throw TypeError("\"body\" is not a JSON object");
  }
  return p;
}

CallSignal CallSignal::fromJson(const OrderedJson& object) {
  requireObject(object, "call signal");
  CallSignal s;
  // Absent fields do not fail here: the id becomes 0 and plain texts become empty. The optional
  // fields stay unset, so "not sent" can be told from "sent empty".
  s.id = optInt(object, "id").value_or(0);
  s.fromUserId = stringOr(object, "from_user_id", "");
  s.fromDeviceId = stringOr(object, "from_device_id", "");
  s.ciphertext = stringOr(object, "ciphertext", "");
  s.x3dhEphemeralKey = optString(object, "x3dh_ephemeral_key");
  s.usedOneTimePreKeyId = optString(object, "used_one_time_pre_key_id");
  s.kemCiphertext = optString(object, "kem_ciphertext");
  checkOptionalString(object, "call_id");
  checkOptionalString(object, "to_user_id");
  checkOptionalString(object, "to_device_id");
  (void)optInt(object, "seq");
  return s;
}

}  // namespace varnel
