#pragma once
// Fixed test keys known to both the seed generator and the targets.
#include <string>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/sender_keys.h"
#include "fuzz/fuzz_support.h"

namespace varnel::fuzz {

inline constexpr const char* kGroupId = "fuzz-group";

inline Bytes senderId() { return Bytes(SenderKey::kSenderIdBytes, 0xA5); }
inline Bytes linkKey() { return Bytes(32, 0x6B); }

// {base64 sender id: [one generation]} for loadGroupFromJson.
inline OrderedJson groupKeysJson() {
  const SenderKey key(Bytes(SenderKey::kKeyBytes, 0x3C), senderId(), kGroupId, 0, kFuzzNowMicros);
  OrderedJson group = OrderedJson::object();
  group[base64Encode(senderId())] = OrderedJson::array({key.toJson()});
  return group;
}

}  // namespace varnel::fuzz
