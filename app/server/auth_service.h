#pragma once
// The account's REST calls: login, registration, logout, the own profile, the user search, the
// avatar upload and the upload of this device's ML-DSA-65 public key. Server answers become
// typed results; the tokens live in the ApiService's TokenStore.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/json.h"
#include "server/api_result.h"
#include "server/api_service.h"
#include "server/token_store.h"
#include "models/user_profile.h"

namespace varnel {

class AuthService {
 public:
  static constexpr const char* kInvalidLogin = "Ungültige E-Mail oder Passwort";
  static constexpr const char* kEmailTaken = "E-Mail bereits registriert";

  explicit AuthService(std::shared_ptr<ApiService> api);

  // Typed successes carry status 200 whatever 2xx the server sent. An answer of the wrong shape
  // (no token fields, a list element that is not an object, a profile without a text "id")
  // fails the returned Task with the reading error instead.

  // Stores both tokens before returning; a failed login leaves the TokenStore untouched.
  Task<ApiResult<AuthTokens>> login(std::string email, std::string password);
  // The account's registration ("register" is a keyword). No tokens.
  Task<ApiResult<UserProfile>> registerUser(std::string email, std::string password);
  // Revokes the refresh token on the server when one is held and clears the TokenStore whatever
  // the answer, unless a login replaced the tokens while the answer was on its way. Never fails.
  Task<void> logout();
  Task<ApiResult<UserProfile>> getMyProfile();
  // profileData is a JSON object; it is sent as its compact JSON text.
  Task<ApiResult<UserProfile>> updateProfile(std::string displayName, std::string phone,
                                             OrderedJson profileData,
                                             std::optional<std::string> username);
  // An empty query lists every user.
  // A longer list is refused with a clear error.
  static constexpr size_t kMaxListedUsers = 1000;
  Task<ApiResult<std::vector<UserProfile>>> listUsers(std::string query);
  // The new "avatar_url", or an empty text when the answer has none.
  Task<ApiResult<std::string>> uploadAvatar(std::string filePath);
  // publicKeyBase64: the standard base64 of the device's ML-DSA-65 public key.
  Task<ApiResult<OrderedJson>> uploadPqKey(std::string publicKeyBase64);

  void storeTokens(const AuthTokens& tokens);
  const std::shared_ptr<ApiService>& api() const { return m_api; }

 private:
  std::shared_ptr<ApiService> m_api;
};

}  // namespace varnel
