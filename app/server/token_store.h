#pragma once
// The session's bearer tokens. They live in memory only: a restart or a failed refresh means a
// new login.
#include <optional>
#include <string>

#include "core/json.h"

namespace varnel {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<std::string> accessToken() const = 0;
  virtual void setAccessToken(std::optional<std::string> token) = 0;
  virtual std::optional<std::string> refreshToken() const = 0;
  virtual void setRefreshToken(std::optional<std::string> token) = 0;
  // Sets both tokens to none.
  virtual void clear() = 0;
  // Clears both tokens only while the refresh token is still `refreshToken`; false (and nothing
  // changes) when a login or a rotating refresh replaced it meanwhile.
  bool clearIfRefreshToken(const std::optional<std::string>& refreshToken);
};

class InMemoryTokenStore final : public TokenStore {
 public:
  InMemoryTokenStore() = default;
  ~InMemoryTokenStore() override;
  InMemoryTokenStore(const InMemoryTokenStore&) = delete;
  InMemoryTokenStore& operator=(const InMemoryTokenStore&) = delete;

  std::optional<std::string> accessToken() const override { return m_access; }
  void setAccessToken(std::optional<std::string> token) override;
  std::optional<std::string> refreshToken() const override { return m_refresh; }
  void setRefreshToken(std::optional<std::string> token) override;
  void clear() override;

 private:
  std::optional<std::string> m_access;
  std::optional<std::string> m_refresh;
};

// The token pair of a login answer.
struct AuthTokens {
  std::string accessToken;
  std::string refreshToken;

  // FormatError when "access_token" or "refresh_token" is not a text, "expires_in" not a number
  // or "token_type" neither a text nor absent.
  static AuthTokens fromJson(const OrderedJson& json);
};

}  // namespace varnel
