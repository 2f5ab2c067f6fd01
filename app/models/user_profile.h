#pragma once
// A user's profile exactly as the server sends it: the own profile and the entries of the user
// search. Timestamps stay the server's texts; nothing is normalised.
#include <optional>
#include <string>

#include "core/json.h"

namespace varnel {

struct UserProfile {
  std::string id;
  std::string email;
  std::optional<std::string> username;
  std::optional<std::string> displayName;
  std::optional<std::string> avatarUrl;
  std::optional<std::string> phone;
  // Always a JSON object when present.
  std::optional<OrderedJson> profileData;
  std::optional<std::string> publicKey;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;

  // TypeError when `json` is not an object, "id" is not a text, or another text field has the
  // wrong JSON type. "profile_data" never fails: a value that is not a usable map is dropped.
  static UserProfile fromJson(const OrderedJson& json);

  // The name the screens show: the display name, else the username (each when not empty),
  // else the e-mail address, which may be empty.
  std::string displayNameOrFallback() const;
  // "role" of profileData when it is a non-empty text; "admin" marks an administrator.
  std::optional<std::string> role() const;

  // Every field not given is taken over, profileData included.
  struct Changes {
    std::optional<std::string> avatarUrl;
  };
  UserProfile copyWith(Changes changes) const;

  bool operator==(const UserProfile&) const = default;
};

}  // namespace varnel
