#include "models/call.h"

namespace varnel {

Call Call::fromJson(const OrderedJson& json) {
  requireObject(json, "call");
  Call c;
  c.id = stringOr(json, "id", "");
  c.chatId = stringOr(json, "chat_id", "");
  c.callerId = stringOr(json, "caller_id", "");
  c.callerDeviceId = stringOr(json, "caller_device_id", "");
  c.kind = stringOr(json, "kind", "audio");
  c.status = stringOr(json, "status", "ringing");
  c.answeredByUserId = optString(json, "answered_by_user_id");
  // Not kept, but a server that sends something else here is sending something else entirely.
  (void)optString(json, "answered_by_device_id");
  c.endedReason = optString(json, "ended_reason");
  c.createdAt = stringOr(json, "created_at", "");
  c.startedAt = optString(json, "started_at");
  c.endedAt = optString(json, "ended_at");
  return c;
}

TurnCredentials TurnCredentials::fromJson(const OrderedJson& json) {
  requireObject(json, "TURN credentials");
  TurnCredentials t;
  auto urls = json.find("urls");
  if (urls != json.end() && !urls->is_null()) {
    if (!urls->is_array()) throw TypeError("\"urls\" is not an array");
    for (const auto& u : *urls) {
      if (u.is_string()) t.urls.push_back(u.get<std::string>());
    }
  }
  t.username = stringOr(json, "username", "");
  t.password = stringOr(json, "password", "");
  // Credentials are fetched anew for every peer connection, so the lifetime is only checked.
  (void)optInt(json, "ttl");
  return t;
}

}  // namespace varnel
