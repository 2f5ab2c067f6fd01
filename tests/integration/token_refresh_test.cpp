// Token refresh and replay against the real test server: access tokens expire by moving the
// server's clock, refresh tokens rotate, and faults are injected on the refresh endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "integration/support/server_fixture.h"
#include "support/async_test.h"

using namespace varnel;
using testserver::LoggedRequest;
using testserver::Response;
using varnel::test::runTask;
using ::testing::StartsWith;

namespace {

constexpr const char* kRefreshPath = "/api/v1/auth/refresh";
constexpr const char* kMePath = "/api/v1/users/me";

class TokenRefreshTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_userId = createAccountAndLogin("refresh@example.org", "secret");
    m_access = m_tokens->accessToken().value();
    m_refresh = m_tokens->refreshToken().value();
  }

  std::string m_userId, m_access, m_refresh;
};

TEST_F(TokenRefreshTest, ExpiredAccessTokenIsRefreshedAndTheRequestReplayed) {
  letAccessTokensExpire();
  m_server->clearRequestLog();
  auto r = runTask(m_auth->getMyProfile());
  ASSERT_TRUE(r.isOk()) << r.error()->message;
  EXPECT_EQ(r.ok()->data.id, m_userId);
  EXPECT_EQ(m_server->state().refreshCount(), 1);
  EXPECT_EQ(m_server->countRequests("GET", kMePath), 2);
  // Both tokens rotated, and the old refresh token is dead on the server.
  EXPECT_NE(m_tokens->accessToken(), m_access);
  EXPECT_NE(m_tokens->refreshToken(), m_refresh);
  EXPECT_FALSE(m_server->state().refreshSession(m_refresh));
  // The refresh request carried no bearer token.
  for (const auto& req : m_server->requests()) {
    if (req.path == kRefreshPath) {
      EXPECT_FALSE(req.hadAuthorization);
    }
  }
}

TEST_F(TokenRefreshTest, ConcurrentUnauthorizedRequestsShareOneRefresh) {
  letAccessTokensExpire();
  auto a = m_auth->getMyProfile();
  auto b = m_auth->listUsers("");
  auto c = m_api->get(kMePath);
  auto ra = runTask(a);
  auto rb = runTask(b);
  auto rc = runTask(c);
  EXPECT_TRUE(ra.isOk()) << ra.error()->message;
  EXPECT_TRUE(rb.isOk()) << rb.error()->message;
  EXPECT_TRUE(rc.isOk()) << rc.error()->message;
  EXPECT_EQ(m_server->state().refreshCount(), 1);
  EXPECT_EQ(m_server->countRequests("POST", kRefreshPath), 1);
  // Every request met its 401 and was replayed once.
  EXPECT_EQ(m_server->countRequests("GET", kMePath), 4);
  EXPECT_EQ(m_server->countRequests("GET", "/api/v1/users"), 2);
}

TEST_F(TokenRefreshTest, ARequestIsReplayedAtMostOnce) {
  letAccessTokensExpire();
  OrderedJson still = {{"message", "still not allowed"}, {"code", "NOPE"}};
  // The first answer and the replay's answer are both 401.
  m_server->injectFault("GET", kMePath, Response::json(401, still), 2);
  auto r = runTask(m_api->get(kMePath));
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->message, "still not allowed");
  EXPECT_EQ(r.error()->statusCode, 401);
  EXPECT_EQ(m_server->state().refreshCount(), 1);
  EXPECT_EQ(m_server->countRequests("GET", kMePath), 2);

  // The flag belongs to that request: the next request may refresh again.
  letAccessTokensExpire();
  auto next = runTask(m_api->get(kMePath));
  EXPECT_TRUE(next.isOk()) << next.error()->message;
  EXPECT_EQ(m_server->state().refreshCount(), 2);
}

TEST_F(TokenRefreshTest, RefusedRefreshClearsTheTokens) {
  // A server that lost the account may answer any definite refusal.
  for (int status : {400, 401, 403, 404, 410, 422}) {
    SCOPED_TRACE(status);
    m_tokens->setAccessToken(m_access);
    m_tokens->setRefreshToken(m_refresh);
    letAccessTokensExpire();
    m_server->injectFault("POST", kRefreshPath,
                          Response::error(status, "refused", "INVALID_REFRESH_TOKEN"));
    auto r = runTask(m_api->get(kMePath));
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->message, "Authentication expired");
    EXPECT_EQ(r.error()->statusCode, 401);
    ASSERT_TRUE(r.error()->details);
    EXPECT_EQ(r.error()->details->value("code", ""), "TOKEN_EXPIRED");  // the 401's own body
    EXPECT_FALSE(m_tokens->accessToken());
    EXPECT_FALSE(m_tokens->refreshToken());
  }
  // Without tokens, a 401 needs no refresh at all.
  const int refreshes = m_server->countRequests("POST", kRefreshPath);
  auto r = runTask(m_api->get(kMePath));
  EXPECT_EQ(r.error()->message, "Authentication expired");
  EXPECT_EQ(m_server->countRequests("POST", kRefreshPath), refreshes);
}

TEST_F(TokenRefreshTest, TransientRefreshFailuresKeepTheTokens) {
  struct Case {
    const char* name;
    Response response;
  };
  const Case cases[] = {
      {"server error", Response::error(500, "boom", "INTERNAL")},
      {"unavailable", Response::raw(503, "text/plain", "maintenance")},
      {"connection dropped", Response::drop()},
      {"broken 200", Response::raw(200, "application/json", "{\"token\":")},
      {"200 without access token", Response::json(200, {{"refresh_token", "x"}})},
      {"request timeout", Response::error(408, "slow", "TIMEOUT")},
      {"rate limited", Response::error(429, "later", "RATE_LIMITED")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    letAccessTokensExpire();
    // Every attempt fails: Qt resends a request once on its own when a kept-alive connection
    // closes before any answer.
    m_server->injectFault("POST", kRefreshPath, c.response, -1);
    auto r = runTask(m_api->get(kMePath));
    m_server->clearFaults();
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->statusCode, 0);
    EXPECT_THAT(r.error()->message, StartsWith("Network error: "));
    EXPECT_EQ(m_tokens->accessToken(), m_access);
    EXPECT_EQ(m_tokens->refreshToken(), m_refresh);
  }
  // Once the server is back, the kept refresh token still works.
  auto r = runTask(m_api->get(kMePath));
  EXPECT_TRUE(r.isOk()) << r.error()->message;
}

TEST_F(TokenRefreshTest, ServerGoingDownDuringTheRefreshKeepsTheTokens) {
  letAccessTokensExpire();
  m_server->injectFault("POST", kRefreshPath, Response::stall());
  // Take the whole server down once the refresh has reached it.
  m_server->setRequestObserver([this](const LoggedRequest& r) {
    if (r.path == kRefreshPath) QTimer::singleShot(0, [this] { stopServer(); });
  });
  auto r = runTask(m_api->get(kMePath));
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->statusCode, 0);
  EXPECT_EQ(m_tokens->accessToken(), m_access);
  EXPECT_EQ(m_tokens->refreshToken(), m_refresh);
  EXPECT_FALSE(m_server);
}

TEST_F(TokenRefreshTest, AStalledRefreshTimesOutAndKeepsTheTokens) {
  ApiServiceOptions options = trustingOptions();
  options.inactivityTimeoutMs = 300;
  auto api = makeApi(options);
  api->tokenStore().setAccessToken(m_access);
  api->tokenStore().setRefreshToken(m_refresh);
  letAccessTokensExpire();
  m_server->injectFault("POST", kRefreshPath, Response::stall());
  auto r = runTask(api->get(kMePath), 10000);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->statusCode, 0);
  EXPECT_THAT(r.error()->message, StartsWith("Network error: "));
  EXPECT_EQ(api->tokenStore().refreshToken(), m_refresh);
}

TEST_F(TokenRefreshTest, RefreshAnswerWithoutRefreshTokenKeepsTheOldOne) {
  letAccessTokensExpire();
  m_server->injectFault("POST", kRefreshPath,
                        Response::json(200, {{"access_token", "new-but-unknown"}}));
  auto r = runTask(m_api->get(kMePath));
  // The replay used the new token; the server does not know it, and no second refresh ran.
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->message, "Invalid access token");
  EXPECT_EQ(m_server->countRequests("POST", kRefreshPath), 1);
  EXPECT_EQ(m_tokens->accessToken(), "new-but-unknown");
  EXPECT_EQ(m_tokens->refreshToken(), m_refresh);
}

TEST_F(TokenRefreshTest, ASessionChangeWhileTheRefreshWaitsWins) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> access, refresh;  // what the store must hold afterwards
  };
  const Case cases[] = {
      {"server URL changed",
       [this] { m_api->updateBaseUrl("https://other.example:8443"); },
       std::nullopt, std::nullopt},
      {"logged in again",
       [this] {
         m_tokens->setAccessToken("fresh-access");
         m_tokens->setRefreshToken("fresh-refresh");
       },
       "fresh-access", "fresh-refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_api->updateBaseUrl(m_server->baseUrl());
    createAccountAndLogin(std::string(c.name) + "@example.org", "pw");
    letAccessTokensExpire();
    m_server->setRequestObserver([&](const LoggedRequest& r) {
      if (r.path == kRefreshPath) c.change();
    });
    auto r = runTask(m_api->get(kMePath));
    m_server->setRequestObserver({});
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->message, "Authentication expired");
    EXPECT_EQ(r.error()->statusCode, 401);
    EXPECT_EQ(m_tokens->accessToken(), c.access);
    EXPECT_EQ(m_tokens->refreshToken(), c.refresh);
  }
}

TEST_F(TokenRefreshTest, LoginAndRegistrationNeverRefresh) {
  letAccessTokensExpire();
  auto login = runTask(m_auth->login("refresh@example.org", "wrong"));
  ASSERT_FALSE(login.isOk());
  EXPECT_EQ(login.error()->message, "Ungültige E-Mail oder Passwort");
  EXPECT_EQ(login.error()->statusCode, 401);
  ASSERT_TRUE(login.error()->details);
  EXPECT_EQ(login.error()->details->value("code", ""), "INVALID_CREDENTIALS");

  // Both endpoints answer 401 here, as a server may for a stale bearer token.
  m_server->injectFault("POST", "/api/v1/auth/register", Response::error(401, "no", "X"));
  auto reg = runTask(m_auth->registerUser("new@example.org", "pw"));
  EXPECT_EQ(reg.error()->statusCode, 401);

  EXPECT_EQ(m_server->countRequests("POST", kRefreshPath), 0);
  EXPECT_EQ(m_tokens->accessToken(), m_access);
  EXPECT_EQ(m_tokens->refreshToken(), m_refresh);
}

TEST_F(TokenRefreshTest, LogoutWithAnExpiredTokenRevokesWithoutRefreshing) {
  letAccessTokensExpire();
  runTask(m_auth->logout());
  EXPECT_EQ(m_server->countRequests("POST", kRefreshPath), 0);
  EXPECT_EQ(m_server->countRequests("POST", "/api/v1/auth/logout"), 1);
  EXPECT_FALSE(m_tokens->accessToken());
  EXPECT_FALSE(m_tokens->refreshToken());
  EXPECT_FALSE(m_server->state().refreshSession(m_refresh));
}

// The refresh rotates the pair while the logout starts: the logout waits for it and revokes the
// rotated session, and no refresh stores tokens after the logout.
TEST_F(TokenRefreshTest, ALogoutDuringARefreshRevokesTheRotatedSession) {
  letAccessTokensExpire();
  std::optional<Task<void>> logout;
  std::string revoked;
  m_server->setRequestObserver([&](const LoggedRequest& r) {
    if (r.path == kRefreshPath && !logout) logout.emplace(m_auth->logout());
    if (r.path == "/api/v1/auth/logout") {
      revoked = parseJson(r.body.toStdString()).value("refresh_token", "");
    }
  });
  auto profile = m_auth->getMyProfile();
  (void)runTask(profile);
  ASSERT_TRUE(logout);
  runTask(*logout);
  m_server->setRequestObserver({});
  EXPECT_EQ(m_server->countRequests("POST", kRefreshPath), 1);
  EXPECT_EQ(m_server->countRequests("POST", "/api/v1/auth/logout"), 1);
  ASSERT_FALSE(revoked.empty());
  EXPECT_NE(revoked, m_refresh) << "the logout revoked the pair the refresh had replaced";
  EXPECT_FALSE(m_server->state().refreshSession(revoked));
  EXPECT_FALSE(m_server->state().refreshSession(m_refresh));
  EXPECT_FALSE(m_tokens->accessToken());
  EXPECT_FALSE(m_tokens->refreshToken());
  // Later requests find no session and start no refresh of their own.
  EXPECT_FALSE(runTask(m_api->get(kMePath)).isOk());
  EXPECT_EQ(m_server->countRequests("POST", kRefreshPath), 1);
}

TEST_F(TokenRefreshTest, UploadIsRepeatedAfterARefresh) {
  QTemporaryDir dir;
  const QString file = dir.filePath("me.png");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("\x89PNG\r\n\x1a\n-pixels-");
  f.close();
  letAccessTokensExpire();
  auto r = runTask(m_auth->uploadAvatar(file.toStdString()));
  ASSERT_TRUE(r.isOk()) << r.error()->message;
  EXPECT_THAT(r.ok()->data, StartsWith("/api/v1/avatars/"));
  EXPECT_EQ(m_server->countRequests("POST", "/api/v1/users/me/avatar"), 2);
  EXPECT_EQ(m_server->state().refreshCount(), 1);
}

}  // namespace
