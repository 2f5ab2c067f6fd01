/*
 * Keeps the access and refresh token in memory and checks a login answer before its tokens are
 * used. Setters, clear and the destructor all go through wipe, so a stored token is overwritten
 * before its string is released.
 */
#include "server/token_store.h"

#include "core/encoding.h"
#include "core/errors.h"

namespace varnel {

namespace {
void wipe(std::optional<std::string>& token) {
  if (token) secureWipe(*token);
  token.reset();
}
}  // namespace

bool TokenStore::clearIfRefreshToken(const std::optional<std::string>& token) {
  // If a refresh with token A fails after a login stored B, the texts differ and B survives. Two
  // absent tokens count as equal, so the access token is cleared then too.
  if (refreshToken() != token) return false;
  clear();
  return true;
}

InMemoryTokenStore::~InMemoryTokenStore() { clear(); }

void InMemoryTokenStore::setAccessToken(std::optional<std::string> token) {
  wipe(m_access);
  m_access = std::move(token);
}

void InMemoryTokenStore::setRefreshToken(std::optional<std::string> token) {
  wipe(m_refresh);
  m_refresh = std::move(token);
}

void InMemoryTokenStore::clear() {
  wipe(m_access);
  wipe(m_refresh);
}

AuthTokens AuthTokens::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw FormatError("Login answer is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) {
      throw FormatError(std::string("Login answer: \"") + key + "\" is missing or not a text");
    }
    return it->get<std::string>();
  };
  AuthTokens tokens;
  tokens.accessToken = text("access_token");
  auto expires = json.find("expires_in");
  // Checked for form only; the value is not kept.
  if (expires == json.end() || !expires->is_number()) {
    throw FormatError("Login answer: \"expires_in\" is missing or not a number");
  }
  auto type = json.find("token_type");
  // An absent key passes, but an explicit null is refused.
  if (type != json.end() && !type->is_string()) {
    throw FormatError("Login answer: \"token_type\" is not a text");
  }
  tokens.refreshToken = text("refresh_token");
  return tokens;
}

}  // namespace varnel
