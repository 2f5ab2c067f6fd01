/*
 * Builds a ChatData from one chat object of the server, reading each embedded member through
 * ChatMemberProfile::fromJson. The two local helpers treat a null value as an absent key and
 * insist on a list where one is expected. The first faulty value throws, so a caller gets a whole
 * chat or none.
 */
#include "models/chat_data.h"

namespace varnel {

namespace {

const OrderedJson* present(const OrderedJson& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

const OrderedJson* presentArray(const OrderedJson& json, const char* key) {
  const OrderedJson* v = present(json, key);
  if (v && !v->is_array()) throw TypeError(std::string("\"") + key + "\" is not a list");
  return v;
}

}  // namespace

ChatMemberProfile ChatMemberProfile::fromJson(const OrderedJson& json) {
  requireObject(json, "chat member");
  ChatMemberProfile m;
  m.id = requireString(json, "id");
  m.displayName = stringOr(json, "display_name", "");
  m.avatarUrl = stringOr(json, "avatar_url", "");
  optString(json, "username");
  return m;
}

ChatData ChatData::fromJson(const OrderedJson& json) {
  requireObject(json, "chat");
  ChatData c;
  if (const OrderedJson* rev = present(json, "membership_revision")) {
    // A fractional number such as 3.0 is refused too, since the JSON type itself must be an
    // integer.
    if (!rev->is_number_integer()) throw FormatError("\"membership_revision\" is not an integer");
    c.membershipRevision = rev->get<int64_t>();
  }
  c.id = requireString(json, "id");
  auto type = json.find("type");
  // Only the exact text "group" makes a group; a missing key, null, a number or an unknown kind
  // reads as a direct chat.
  c.type = (type != json.end() && *type == "group") ? ChatType::group : ChatType::direct;
  c.name = stringOr(json, "name", "");
  // An absent list leaves participantIds empty. Order and duplicates stay as the server sent them.
  if (const OrderedJson* ids = presentArray(json, "participant_ids")) {
    for (const auto& id : *ids) {
      if (!id.is_string()) throw TypeError("\"participant_ids\" holds a value that is not a text");
      c.participantIds.push_back(id.get<std::string>());
    }
  }
  c.displayName = stringOr(json, "display_name", "");
  c.defaultDisplayName = stringOr(json, "default_display_name", "");
  c.adminUserId = optString(json, "admin_user_id");
  if (const OrderedJson* members = presentArray(json, "members")) {
    for (const auto& m : *members) c.members.push_back(ChatMemberProfile::fromJson(m));
  }
  optString(json, "created_at");
  optString(json, "updated_at");
  return c;
}

}  // namespace varnel
