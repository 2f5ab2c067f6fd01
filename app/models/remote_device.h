#pragma once
// One registered device of a user, as the device listing returns it. The order of a listing
// matters to its readers: the first device is the user's primary one.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace varnel {

struct RemoteDevice {
  std::string deviceId;  // never empty
  std::string displayName;
  std::string platform;
  // Microseconds since the Unix epoch; 0 (the epoch itself) when the server sent no usable
  // time. Screens show it in local time.
  int64_t lastSeenAt = 0;
  // When the server registered the device, in microseconds since the Unix epoch; 0 when it sent
  // no usable time.
  int64_t createdAt = 0;

  // None for an entry without a usable device id (absent, null or empty), which listings skip.
  // TypeError when `json` is not an object or a known key has the wrong JSON type.
  static std::optional<RemoteDevice> tryFromJson(const OrderedJson& json);

  bool operator==(const RemoteDevice&) const = default;
};

}  // namespace varnel
