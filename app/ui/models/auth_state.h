#pragma once
// The signed-in account as the authentication state holder publishes it.
#include <optional>
#include <string>

#include "models/user_profile.h"

namespace varnel {

enum class AuthStatus { unauthenticated, loading, authenticated };

struct AuthState {
  AuthStatus status = AuthStatus::unauthenticated;
  std::optional<std::string> userId;
  std::optional<std::string> email;
  std::optional<std::string> error;
  std::optional<UserProfile> profile;

  // Status, user id, e-mail and profile are taken over when not given; the error is always
  // replaced, so every change clears an earlier error unless it sets a new one.
  struct Changes {
    std::optional<AuthStatus> status;
    std::optional<std::optional<std::string>> userId;
    std::optional<std::optional<std::string>> email;
    std::optional<std::string> error;
    std::optional<std::optional<UserProfile>> profile;
  };
  AuthState copyWith(Changes changes) const;

  bool operator==(const AuthState&) const = default;
};

}  // namespace varnel
