/*
 * Reads a user's profile from the server's JSON and answers the questions screens ask of it, such
 * as the name to show and the role. All methods leave the profile as it is; copyWith returns a
 * changed copy.
 */
#include "models/user_profile.h"

namespace varnel {

namespace {

// "profile_data" comes either as an object or as the JSON text of one (older servers store the
// text the client sent).
std::optional<OrderedJson> readProfileData(const OrderedJson& json) {
  auto it = json.find("profile_data");
  if (it == json.end()) return std::nullopt;
  if (it->is_object()) return *it;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    auto decoded = tryParseJson(text);
    if (decoded && decoded->is_object()) return *decoded;
    // Text that is not the JSON of an object still counts as present but empty, whereas an empty
    // text, null, a list or a number gives no profile data at all.
    return OrderedJson::object();
  }
  return std::nullopt;
}

}  // namespace

UserProfile UserProfile::fromJson(const OrderedJson& json) {
  requireObject(json, "user profile");
  UserProfile p;
  p.id = requireString(json, "id");
  p.email = stringOr(json, "email", "");
  p.username = optString(json, "username");
  p.displayName = optString(json, "display_name");
  p.avatarUrl = optString(json, "avatar_url");
  p.phone = optString(json, "phone");
  p.profileData = readProfileData(json);
  p.publicKey = optString(json, "public_key");
  p.createdAt = optString(json, "created_at");
  p.updatedAt = optString(json, "updated_at");
  return p;
}

std::string UserProfile::displayNameOrFallback() const {
  if (displayName && !displayName->empty()) return *displayName;
  if (username && !username->empty()) return *username;
  return email;
}

// The role is looked up in profileData on each call, so a number or an empty text there reads as
// no role.
std::optional<std::string> UserProfile::role() const {
  if (!profileData || !profileData->is_object()) return std::nullopt;
  auto it = profileData->find("role");
  if (it == profileData->end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

UserProfile UserProfile::copyWith(Changes changes) const {
  UserProfile next = *this;
  // An unset avatarUrl means "keep", so this cannot reset the field to none; an empty text does
  // replace the old address.
  if (changes.avatarUrl) next.avatarUrl = std::move(changes.avatarUrl);
  return next;
}

}  // namespace varnel
