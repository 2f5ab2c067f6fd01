/*
 * Serves the account endpoints: registering, logging in, renewing a session and ending it. Each
 * handler parses the body, pulls out the required texts and leaves accounts and sessions to the
 * shared State; login and refresh answer through the same tokenJson. Handlers capture State by
 * reference, so it must outlive the router.
 */
#include "testserver/routes.h"

namespace varnel::testserver {

namespace {

OrderedJson tokenJson(const TokenPair& pair) {
  OrderedJson j = OrderedJson::object();
  j["access_token"] = pair.accessToken;
  j["token_type"] = "Bearer";
  j["expires_in"] = pair.expiresInSeconds;
  j["refresh_token"] = pair.refreshToken;
  return j;
}

}  // namespace

void registerAuthRoutes(Router& router, State& state) {
  router.add("POST", "/api/v1/auth/register", [&state](const Request& req) {
    const OrderedJson body = req.jsonObject();
    const std::string email = requireText(body, "email");
    const std::string password = requireText(body, "password");
    // The order matters: front and back are undefined on an empty string, and an empty email
    // already fails the find. "@b" and "a@" are refused, "a@b" passes.
    if (email.find('@') == std::string::npos || email.front() == '@' || email.back() == '@') {
      throw HttpError(400, "Invalid email address", "INVALID_EMAIL");
    }
    if (password.empty()) throw HttpError(400, "Password must not be empty", "INVALID_PASSWORD");
    const User& user = state.createUser(email, password);
    return Response::json(201, State::profileJson(user));
  });

  router.add("POST", "/api/v1/auth/login", [&state](const Request& req) {
    const OrderedJson body = req.jsonObject();
    const std::string email = requireText(body, "email");
    const std::string password = requireText(body, "password");
    const User* user = state.findUserByEmail(email);
    // An unknown email and a wrong password get the same answer, so a client can't tell which one
    // failed.
    if (!user || user->password != password) {
      throw HttpError(401, "Invalid email or password", "INVALID_CREDENTIALS");
    }
    return Response::json(200, tokenJson(state.startSession(user->id)));
  });

  router.add("POST", "/api/v1/auth/refresh", [&state](const Request& req) {
    const OrderedJson body = req.jsonObject();
    const auto pair = state.refreshSession(requireText(body, "refresh_token"));
    if (!pair) throw HttpError(401, "Invalid refresh token", "INVALID_REFRESH_TOKEN");
    return Response::json(200, tokenJson(*pair));
  });

  router.add("POST", "/api/v1/auth/logout", [&state](const Request& req) {
    const OrderedJson body = req.jsonObject();
    state.endSession(requireText(body, "refresh_token"));
    return Response::empty(204);
  });
}

}  // namespace varnel::testserver
