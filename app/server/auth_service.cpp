#include "server/auth_service.h"

#include <cstdio>

#include "core/errors.h"
#include "server/list_bound.h"

namespace varnel {

namespace {

// The auth endpoints answer 401 and 409 for wrong credentials and taken addresses; a token
// refresh there would be wrong and could drop a valid session.
constexpr RequestOptions kNoRefresh{.refreshOnUnauthorized = false};

// Works on the ApiService alone, so a coroutine that outlives its AuthService stays valid.
void storeTokensIn(ApiService& api, const AuthTokens& tokens) {
  api.tokenStore().setAccessToken(tokens.accessToken);
  api.tokenStore().setRefreshToken(tokens.refreshToken);
}

template <typename T>
ApiResult<T> passOn(const ApiError& e) {
  return ApiError{e.message, e.statusCode, e.details};
}

}  // namespace

AuthService::AuthService(std::shared_ptr<ApiService> api) : m_api(std::move(api)) {}

void AuthService::storeTokens(const AuthTokens& tokens) { storeTokensIn(*m_api, tokens); }

Task<ApiResult<AuthTokens>> AuthService::login(std::string email, std::string password) {
  auto api = m_api;
  OrderedJson body = OrderedJson::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  auto pending = api->post("/api/v1/auth/login", std::move(body), kNoRefresh);
  const ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) {
    if (e->statusCode == 401) co_return ApiError{kInvalidLogin, 401, e->details};
    co_return passOn<AuthTokens>(*e);
  }
  AuthTokens tokens = AuthTokens::fromJson(r.ok()->data);
  storeTokensIn(*api, tokens);
  co_return ApiOk<AuthTokens>{std::move(tokens), 200};
}

Task<ApiResult<UserProfile>> AuthService::registerUser(std::string email, std::string password) {
  auto api = m_api;
  OrderedJson body = OrderedJson::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  auto pending = api->post("/api/v1/auth/register", std::move(body), kNoRefresh);
  const ApiResult<OrderedJson> r = co_await pending;
  if (const auto* e = r.error()) {
    if (e->statusCode == 409) co_return ApiError{kEmailTaken, 409, e->details};
    co_return passOn<UserProfile>(*e);
  }
  co_return ApiOk<UserProfile>{UserProfile::fromJson(r.ok()->data), 200};
}

Task<void> AuthService::logout() {
  auto api = m_api;
  // A refresh on its way would rotate the pair after the logout read it, leaving the server's
  // session alive with tokens the app keeps: the logout waits for it and lets no other start.
  co_await api->holdRefreshes();
  std::exception_ptr failure;
  try {
    const auto refresh = api->tokenStore().refreshToken();
    if (!refresh || refresh->empty()) {
      api->tokenStore().clear();
    } else {
      OrderedJson body = OrderedJson::object();
      body["refresh_token"] = *refresh;
      // The answer does not matter: the local session ends either way. No refresh here, or a
      // logout with an expired access token would mint a fresh session it never revokes.
      (void)co_await api->post("/api/v1/auth/logout", std::move(body), kNoRefresh);
      // Only the session this logout revoked ends: a login that finished while the answer was
      // on its way holds other tokens and stays.
      api->tokenStore().clearIfRefreshToken(refresh);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  api->releaseRefreshes();
  if (failure) std::rethrow_exception(failure);
}

Task<ApiResult<UserProfile>> AuthService::getMyProfile() {
  auto api = m_api;
  const ApiResult<OrderedJson> r = co_await api->get("/api/v1/users/me");
  if (const auto* e = r.error()) co_return passOn<UserProfile>(*e);
  co_return ApiOk<UserProfile>{UserProfile::fromJson(r.ok()->data), 200};
}

Task<ApiResult<UserProfile>> AuthService::updateProfile(std::string displayName, std::string phone,
                                                        OrderedJson profileData,
                                                        std::optional<std::string> username) {
  auto api = m_api;
  OrderedJson body = OrderedJson::object();
  body["display_name"] = std::move(displayName);
  if (username) body["username"] = std::move(*username);
  body["phone"] = std::move(phone);
  body["profile_data"] =
      compactJson(profileData.is_object() ? profileData : OrderedJson::object());
  const ApiResult<OrderedJson> r = co_await api->put("/api/v1/users/me", std::move(body));
  if (const auto* e = r.error()) co_return passOn<UserProfile>(*e);
  co_return ApiOk<UserProfile>{UserProfile::fromJson(r.ok()->data), 200};
}

Task<ApiResult<std::vector<UserProfile>>> AuthService::listUsers(std::string query) {
  auto api = m_api;
  QueryParams params;
  if (!query.empty()) params.emplace_back("query", std::move(query));
  const ApiResult<OrderedJson> r = co_await api->getList("/api/v1/users", std::move(params));
  if (const auto* e = r.error()) co_return passOn<std::vector<UserProfile>>(*e);
  if (auto tooLong = listTooLong(r.ok()->data.size(), kMaxListedUsers, "users")) {
    co_return passOn<std::vector<UserProfile>>(*tooLong);
  }
  std::vector<UserProfile> users;
  for (const auto& element : r.ok()->data) users.push_back(UserProfile::fromJson(element));
  co_return ApiOk<std::vector<UserProfile>>{std::move(users), 200};
}

Task<ApiResult<std::string>> AuthService::uploadAvatar(std::string filePath) {
  auto api = m_api;
  const ApiResult<OrderedJson> r = co_await api->uploadFile(std::move(filePath));
  if (const auto* e = r.error()) co_return passOn<std::string>(*e);
  co_return ApiOk<std::string>{stringOr(r.ok()->data, "avatar_url", ""), 200};
}

Task<ApiResult<OrderedJson>> AuthService::uploadPqKey(std::string publicKeyBase64) {
  auto api = m_api;
  OrderedJson body = OrderedJson::object();
  body["pq_public_key"] = std::move(publicKeyBase64);
  ApiResult<OrderedJson> r = co_await api->put("/api/v1/users/me/pq-key", std::move(body));
  if (const auto* e = r.error()) {
    const std::string line = "[PQ-Key-Upload] Server error: " + e->message + " (HTTP " +
                             std::to_string(e->statusCode) + ", details=" +
                             (e->details ? compactJson(*e->details) : std::string("null")) + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  co_return r;
}

}  // namespace varnel
