#include <gtest/gtest.h>

#include "core/errors.h"
#include "server/token_store.h"

using namespace varnel;

TEST(InMemoryTokenStore, HoldsAndClearsBothTokens) {
  InMemoryTokenStore store;
  EXPECT_FALSE(store.accessToken());
  EXPECT_FALSE(store.refreshToken());
  store.setAccessToken("a");
  store.setRefreshToken("r");
  EXPECT_EQ(store.accessToken(), "a");
  EXPECT_EQ(store.refreshToken(), "r");
  store.setAccessToken(std::nullopt);
  EXPECT_FALSE(store.accessToken());
  EXPECT_EQ(store.refreshToken(), "r");
  store.setAccessToken("b");
  store.clear();
  EXPECT_FALSE(store.accessToken());
  EXPECT_FALSE(store.refreshToken());
}

TEST(InMemoryTokenStore, ClearsOnlyWhileTheGivenRefreshTokenIsHeld) {
  InMemoryTokenStore store;
  store.setAccessToken("a2");
  store.setRefreshToken("r2");
  EXPECT_FALSE(store.clearIfRefreshToken("r1"));  // a newer session replaced r1
  EXPECT_FALSE(store.clearIfRefreshToken(std::nullopt));
  EXPECT_EQ(store.accessToken(), "a2");
  EXPECT_EQ(store.refreshToken(), "r2");
  EXPECT_TRUE(store.clearIfRefreshToken("r2"));
  EXPECT_FALSE(store.accessToken());
  EXPECT_FALSE(store.refreshToken());
}

TEST(AuthTokens, ReadsTheLoginAnswer) {
  auto t = AuthTokens::fromJson(OrderedJson::parse(
      R"({"access_token": "a", "expires_in": 900, "token_type": "Bearer", "refresh_token": "r"})"));
  EXPECT_EQ(t.accessToken, "a");
  EXPECT_EQ(t.refreshToken, "r");
  // "token_type" may be absent and "expires_in" any number.
  t = AuthTokens::fromJson(
      OrderedJson::parse(R"({"access_token": "a2", "expires_in": 1.5, "refresh_token": "r2"})"));
  EXPECT_EQ(t.accessToken, "a2");
}

TEST(AuthTokens, RejectsMissingOrMistypedFields) {
  for (const char* text : {
           R"({"expires_in": 1, "refresh_token": "r"})",
           R"({"access_token": 1, "expires_in": 1, "refresh_token": "r"})",
           R"({"access_token": null, "expires_in": 1, "refresh_token": "r"})",
           R"({"access_token": "a", "refresh_token": "r"})",
           R"({"access_token": "a", "expires_in": "900", "refresh_token": "r"})",
           R"({"access_token": "a", "expires_in": 1, "token_type": 5, "refresh_token": "r"})",
           R"({"access_token": "a", "expires_in": 1})",
           R"({"access_token": "a", "expires_in": 1, "refresh_token": []})",
           R"([])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_THROW(AuthTokens::fromJson(OrderedJson::parse(text)), FormatError);
  }
}
