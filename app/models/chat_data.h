#pragma once
// A chat as the server lists it, with its embedded members. Group key distribution reads the
// membership revision, the type and the members' ids; the screens read the names.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace varnel {

enum class ChatType { direct, group };

struct ChatMemberProfile {
  std::string id;
  std::string displayName;
  std::string avatarUrl;

  // TypeError when `json` is not an object, "id" is not a text, or a known key has the wrong
  // JSON type ("username" is checked but not kept).
  static ChatMemberProfile fromJson(const OrderedJson& json);

  bool operator==(const ChatMemberProfile&) const = default;
};

struct ChatData {
  int64_t membershipRevision = 0;
  std::string id;
  ChatType type = ChatType::direct;
  std::string name;
  std::vector<std::string> participantIds;
  std::string displayName;
  std::string defaultDisplayName;
  std::optional<std::string> adminUserId;
  std::vector<ChatMemberProfile> members;

  // TypeError for a key of the wrong JSON type; FormatError for a "membership_revision" that is
  // not an integer. Null counts as absent. "created_at" and "updated_at" are checked, not kept.
  static ChatData fromJson(const OrderedJson& json);

  bool operator==(const ChatData&) const = default;
};

}  // namespace varnel
