// What the REST client decides before anything goes on the wire: base URL rules, the origin
// check, avatar paths, path encoding. Requests that pass these checks are covered by the
// integration tests against the test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "server/api_service.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::runTask;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Gives each test a new client and the token store it uses, so a test can set tokens and see what
// the client does to them. The store must be declared first: members are initialised in
// declaration order, and the client is built from it.
class ApiServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryTokenStore> m_tokens = std::make_shared<InMemoryTokenStore>();
  ApiService m_api{m_tokens};
};

TEST_F(ApiServiceTest, StartsOnTheDefaultServer) {
  EXPECT_EQ(m_api.baseUrl(), ApiService::kDefaultBaseUrl);
  EXPECT_FALSE(m_tokens->accessToken());
}

TEST_F(ApiServiceTest, UpdateBaseUrlRefusesInsecureUrlsAndChangesNothing) {
  // The server is set before the tokens because moving to another server clears them, as the end
  // of this test shows. The loop then has a known state to compare with.
  m_api.updateBaseUrl("https://chat.example.org:8443");
  m_tokens->setAccessToken("a");
  m_tokens->setRefreshToken("r");
  // The addresses are wrong in one way each: plain http, a query, a fragment and a user name.
  for (const char* url : {"http://chat.example.org", "https://chat.example.org/?x=1",
                          "https://chat.example.org/#f", "https://u@chat.example.org"}) {
    SCOPED_TRACE(url);
    // A try block is used so that the message can be checked along with the type. ADD_FAILURE is
    // reached only if the address was accepted.
    try {
      m_api.updateBaseUrl(url);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "A secure HTTPS server URL is required");
    }
    EXPECT_EQ(m_api.baseUrl(), "https://chat.example.org:8443");
    EXPECT_EQ(m_tokens->accessToken(), "a");
  }
  m_api.updateBaseUrl("https://other.example.org");
  EXPECT_EQ(m_api.baseUrl(), "https://other.example.org");
  // An accepted move to another server drops both tokens, so the old server's credentials are not
  // sent to the new one.
  EXPECT_FALSE(m_tokens->accessToken());
  EXPECT_FALSE(m_tokens->refreshToken());
}

TEST_F(ApiServiceTest, AnEmptyBaseUrlIsStoredAndEveryRequestFails) {
  // Unlike the malformed addresses above, an empty one does not throw when it is set; the error
  // comes with each request. The token is set afterwards, so a missing session cannot be the cause
  // of the failures.
  m_api.updateBaseUrl("");
  EXPECT_EQ(m_api.baseUrl(), "");
  m_tokens->setAccessToken("a");
  auto get = runTask(m_api.get("/api/v1/health"));
  ASSERT_FALSE(get.isOk());
  EXPECT_EQ(get.error()->message, "Network error: A secure HTTPS server URL is required");
  EXPECT_EQ(get.error()->statusCode, 0);
  EXPECT_FALSE(get.error()->details);
  EXPECT_EQ(runTask(m_api.getList("/api/v1/users")).statusCode(), 0);
  auto image = runTask(m_api.getImageBytes("/api/v1/avatars/1"));
  EXPECT_EQ(image.error()->message, "Image unavailable");
  EXPECT_EQ(image.error()->statusCode, 0);
  // This file path is not meant to exist, yet the error names the URL: the missing server address
  // is reported ahead of the missing file.
  auto upload = runTask(m_api.uploadFile("/nonexistent/file.png"));
  EXPECT_EQ(upload.error()->message, "Upload error: A secure HTTPS server URL is required");
}

TEST_F(ApiServiceTest, CredentialsGoToTheConfiguredOriginOnly) {
  m_api.updateBaseUrl("https://127.0.0.1:9");
  m_tokens->setAccessToken("a");
  // Scheme, host and port must all match, and a user name is refused even when they do. localhost
  // counts as another host although it normally names the same machine, so hosts are compared by
  // name and not by address.
  for (const char* path : {"https://evil.example/api/v1/users/me",
                           "http://127.0.0.1:9/api/v1/users/me",  // other scheme
                           "https://127.0.0.1:10/api/v1/users/me",  // other port
                           "https://user@127.0.0.1:9/api/v1/users/me",
                           "https://localhost:9/api/v1/users/me"}) {
    SCOPED_TRACE(path);
    auto r = runTask(m_api.get(path));
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->message, "Network error: Refusing to send credentials to another origin");
    EXPECT_EQ(r.error()->statusCode, 0);
    auto del = runTask(m_api.del(path));
    EXPECT_EQ(del.error()->message, "Network error: Refusing to send credentials to another origin");
  }
  // The same origin written out in full passes the check (and then fails to connect).
  auto same = runTask(m_api.get("https://127.0.0.1:9/api/v1/health"));
  ASSERT_FALSE(same.isOk());
  // The text of a failed connection comes from the network layer and may vary, so the test only
  // rules out the origin refusal.
  EXPECT_THAT(same.error()->message, Not(HasSubstr("another origin")));
  EXPECT_EQ(same.error()->statusCode, 0);
}

TEST_F(ApiServiceTest, AvatarPathsMustLieUnderTheAvatarRoute) {
  m_tokens->setAccessToken("a");
  // The list holds the route without an id, a longer name that merely starts with "avatars",
  // another route and another API version. The second shows that the slash after "avatars" must be
  // part of the comparison.
  for (const char* path : {"/api/v1/avatars", "/api/v1/avatarsx/1", "/api/v1/users/me",
                           "/api/v2/avatars/1"}) {
    SCOPED_TRACE(path);
    auto r = runTask(m_api.getImageBytes(path));
    EXPECT_EQ(r.error()->message, "Invalid avatar path");
    EXPECT_EQ(r.error()->statusCode, 0);
  }
  m_tokens->clear();
  // The path is valid now but there is no access token, so the call ends with a session error and
  // not with a path error.
  auto r = runTask(m_api.getImageBytes("/api/v1/avatars/1"));
  EXPECT_EQ(r.error()->message, "Session changed");
}

TEST_F(ApiServiceTest, DotSegmentsAreRefusedBeforeAnyRequest) {
  m_api.updateBaseUrl("https://127.0.0.1:9");
  m_tokens->setAccessToken("a");
  const std::string refused =
      "Network error: Refusing a request path with a \".\" or \"..\" segment";
  // The braced list needs one element type, hence the explicit std::string around the plain
  // literals. encodePathSegment leaves ".." as it is and turns "%2e%2e" into "%252e%252e"; both
  // are refused, so the check also sees through a second layer of escaping.
  for (const std::string& path :
       {std::string("/api/v1/chats/.."), std::string("/api/v1/chats/./messages"),
        "/api/v1/chats/" + encodePathSegment("..") + "/members",
        "/api/v1/chats/" + encodePathSegment("%2e%2e"),
        "/api/v1/chats/" + encodePathSegment("%2E."), std::string("/api/v1/chats/%2e"),
        std::string("https://127.0.0.1:9/api/v1/../users/me"), std::string("/api/v1/users/..?x=1")}) {
    SCOPED_TRACE(path);
    // A request that got past the check would fail with a connection error instead, so the exact
    // text shows that the path was refused beforehand.
    EXPECT_EQ(runTask(m_api.get(path)).error()->message, refused);
    EXPECT_EQ(runTask(m_api.del(path)).error()->message, refused);
    auto post = runTask(m_api.post(path, OrderedJson::object()));
    EXPECT_EQ(post.error()->message, refused);
    EXPECT_EQ(post.error()->statusCode, 0);
    EXPECT_FALSE(post.error()->details);
  }
  // Dots inside a segment are ordinary characters (these then fail to connect).
  for (const char* id : {"...", "a..b", ".x", "x."}) {
    SCOPED_TRACE(id);
    auto r = runTask(m_api.get("/api/v1/chats/" + encodePathSegment(id)));
    EXPECT_THAT(r.error()->message, Not(HasSubstr("Refusing")));
  }
}

TEST_F(ApiServiceTest, AvatarPathsAreJudgedAfterDotSegments) {
  m_tokens->setAccessToken("a");
  // These paths begin with the avatar route, so a plain prefix test would accept them, yet the
  // first resolves to /api/v1/users/me. "./1" would stay under the route and is still refused.
  for (const char* path : {"/api/v1/avatars/../users/me", "/api/v1/avatars/%2e%2e/users/me",
                           "/api/v1/avatars/.%2E/users/me", "/api/v1/avatars/./1",
                           "/api/v1/avatars/%252E%252E/users/me"}) {
    SCOPED_TRACE(path);
    auto r = runTask(m_api.getImageBytes(path));
    EXPECT_EQ(r.error()->message, "Invalid avatar path");
    EXPECT_EQ(r.error()->statusCode, 0);
  }
}

TEST(RestDecodeAnswer, DecodesWithoutANetwork) {
  using rest::decodeAnswer;
  auto ok = decodeAnswer(201, "application/json", R"({"a":[1]})", "Network error: ");
  ASSERT_TRUE(ok.isOk());
  EXPECT_EQ(ok.statusCode(), 201);
  EXPECT_EQ(*ok.ok()->data, OrderedJson::parse(R"({"a":[1]})"));
  // An empty 204 answer is a success without data, so callers have to check data before reading
  // it.
  EXPECT_FALSE(decodeAnswer(204, "", "", "x").ok()->data);
  // A parser that recursed for each of these 100,000 brackets could exhaust the stack. The depth
  // limit must turn them into an ordinary error, with status 0 even though the answer itself had
  // status 200.
  const std::string deep(100'000, '[');
  auto tooDeep = decodeAnswer(200, "application/json", deep, "Upload error: ");
  EXPECT_EQ(tooDeep.error()->message, "Upload error: JSON nested too deeply");
  EXPECT_EQ(tooDeep.error()->statusCode, 0);
  auto err = decodeAnswer(404, "application/json", R"({"message":"gone"})", "x");
  // The server's own message is used as it is, without the prefix passed in, and the HTTP status
  // is kept.
  EXPECT_EQ(err.error()->message, "gone");
  EXPECT_EQ(err.error()->statusCode, 404);
  // ok holds an object, so asList must refuse it while asObject accepts it and keeps the 201.
  // asUploadAnswer reports 200 for that same answer.
  EXPECT_EQ(rest::asList(ok).error()->message, "Unexpected response type: expected list");
  EXPECT_EQ(rest::asObject(ok).ok()->statusCode, 201);
  EXPECT_EQ(rest::asUploadAnswer(ok).ok()->statusCode, 200);
}

TEST(EncodePathSegment, EscapesEverythingThatCouldLeaveTheSegment) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "ü" is two bytes in UTF-8, each escaped separately, and a space becomes %20, not a plus sign.
  // ".." passes through unchanged, so escaping alone does not stop a dot segment; the path check
  // before the request does.
  const Case cases[] = {
      {"abc-123_x.y~", "abc-123_x.y~"}, {"a/b", "a%2Fb"},     {"a b", "a%20b"},
      {"?#%&=+", "%3F%23%25%26%3D%2B"}, {"ü", "%C3%BC"},       {"..", ".."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodePathSegment(c.in), c.out) << c.in;
}

TEST(ApiResult, WhenCallsTheMatchingHandler) {
  ApiResult<int> ok = ApiOk<int>{41, 201};
  ApiResult<int> err = ApiError{"nope", 404, OrderedJson{{"code", "X"}}};
  // Both handlers return std::string, so when gives the same type whichever one runs. The value 41
  // becomes "42" here, while the error yields its message, status and code, with "-" standing in
  // if there are no details.
  auto onOk = [](const int& v) { return std::to_string(v + 1); };
  auto onError = [](const std::string& m, int status, const std::optional<OrderedJson>& d) {
    return m + " " + std::to_string(status) + " " + (d ? d->value("code", "") : "-");
  };
  EXPECT_EQ(ok.when(onOk, onError), "42");
  EXPECT_EQ(err.when(onOk, onError), "nope 404 X");
  EXPECT_EQ(ok.statusCode(), 201);
  EXPECT_EQ(err.statusCode(), 404);
}

}  // namespace
