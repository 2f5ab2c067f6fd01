/*
 * Reads one entry of a device listing, turning its time texts into epoch microseconds.
 */
#include "models/remote_device.h"

#include "core/iso_time.h"

namespace varnel {

std::optional<RemoteDevice> RemoteDevice::tryFromJson(const OrderedJson& json) {
  requireObject(json, "device");
  auto deviceId = optString(json, "device_id");
  // Decided before the other fields are read, so an entry without an id is skipped even if they
  // have wrong types.
  if (!deviceId || deviceId->empty()) return std::nullopt;
  RemoteDevice d;
  d.deviceId = std::move(*deviceId);
  d.displayName = stringOr(json, "display_name", "");
  d.platform = stringOr(json, "platform", "");
  if (auto lastSeen = optString(json, "last_seen_at")) {
    d.lastSeenAt = parseIso8601(*lastSeen).value_or(0);
  }
  if (auto created = optString(json, "created_at")) {
    d.createdAt = parseIso8601(*created).value_or(0);
  }
  return d;
}

}  // namespace varnel
