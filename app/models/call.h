#pragma once
// The server's call record and the relay access of one peer connection. Both are read from the
// server only and never sent back.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace varnel {

struct Call {
  std::string id;
  std::string chatId;
  std::string callerId;
  std::string callerDeviceId;
  // "audio" or "video".
  std::string kind = "audio";
  // "ringing" while it rings, "ended" when over.
  std::string status = "ringing";
  std::optional<std::string> answeredByUserId;
  // Such as "declined".
  std::optional<std::string> endedReason;
  // Times stay the server's date-time texts; readers parse them where they need them.
  std::string createdAt;
  std::optional<std::string> startedAt;
  std::optional<std::string> endedAt;

  // Absent and null keys take their defaults. TypeError when `json` is not an object or a key
  // holds anything but text or null ("answered_by_device_id" included, though it is not kept).
  static Call fromJson(const OrderedJson& json);

  bool operator==(const Call&) const = default;
};

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string password;

  // Non-text elements of "urls" are dropped. TypeError when `json` is not an object, "urls" is
  // neither an array nor null, "username" or "password" neither text nor null, or "ttl" neither
  // an integer nor null.
  static TurnCredentials fromJson(const OrderedJson& json);

  bool operator==(const TurnCredentials&) const = default;
};

}  // namespace varnel
