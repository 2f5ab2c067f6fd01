// The REST client against a hostile or broken server, over TLS against the real test server:
// requests that must not run twice, answers that are too deep, too large or too slow, and ids
// that try to steer a request to another path. Each ends in a clear error and nothing crashes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "integration/support/server_fixture.h"
#include "server/chat_service.h"
#include "support/async_test.h"

using namespace varnel;
using testserver::Request;
using testserver::Response;
using varnel::test::runTask;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

constexpr const char* kDotSegmentRefused =
    "Network error: Refusing a request path with a \".\" or \"..\" segment";

// A JSON text `levels` deep: "[[[…]]]" or {"a":{"a":…}}.
QByteArray deepJson(int levels, bool objects) {
  QByteArray open = objects ? "{\"a\":" : "[";
  QByteArray close = objects ? "}" : "]";
  QByteArray out;
  out.reserve(levels * (open.size() + close.size()) + 2);
  for (int i = 0; i < levels; ++i) out += open;
  out += objects ? "1" : "";
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

class RestHostileTest : public varnel::test::ServerTest {
 protected:
  // A route that counts its runs and answers {}.
  int* countingRoute(const QString& method, const std::string& path) {
    auto counter = std::make_shared<int>(0);
    m_counters.push_back(counter);
    m_server->router().add(method, path, [counter](const Request&) {
      ++*counter;
      return Response::json(200, OrderedJson::object());
    });
    return counter.get();
  }
  std::vector<std::shared_ptr<int>> m_counters;
};

TEST_F(RestHostileTest, ANonIdempotentRequestRunsOnceWhenTheConnectionDropsBeforeTheAnswer) {
  const std::string path = "/api/v1/test/once";
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const int* runs = countingRoute(method, path);
    // Every run is dropped after the route acted: a transport that resends would run it again
    // (and again) and still report a failure.
    m_server->injectDropAfterHandling(method, path, -1);
    // A fresh client each time: Qt's resend budget belongs to a connection, and one that
    // used it up would hide a resend of the next method.
    auto api = makeApi(trustingOptions());
    ApiResult<OrderedJson> r = ApiError{};
    if (std::string(method) == "POST") {
      r = runTask(api->post(path, OrderedJson{{"name", "group"}}));
    } else if (std::string(method) == "PUT") {
      r = runTask(api->put(path, OrderedJson{{"name", "group"}}));
    } else {
      r = runTask(api->del(path));
    }
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->statusCode, 0);
    // Qt wanted to send it again and could not rewind the body.
    EXPECT_EQ(r.error()->message,
              "Network error: The connection closed before the answer arrived; the request is "
              "not sent again");
    EXPECT_FALSE(r.error()->details);
    EXPECT_EQ(*runs, 1);
    EXPECT_EQ(m_server->handledCount(method, path), 1);
  }
  // The client stays usable on the same connection pool.
  m_server->clearFaults();
  EXPECT_TRUE(runTask(m_api->get("/api/v1/health")).isOk());
}

TEST_F(RestHostileTest, ADroppedPostIsNotRepeatedEvenWhenOnlyTheFirstAnswerIsLost) {
  // One drop, then normal answers: a resend would succeed quietly and run the route twice.
  const std::string path = "/api/v1/test/once-then-ok";
  const int* runs = countingRoute("POST", path);
  m_server->injectDropAfterHandling("POST", path, 1);
  auto r = runTask(m_api->post(path, OrderedJson::object()));
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->statusCode, 0);
  EXPECT_EQ(*runs, 1);
  EXPECT_EQ(m_server->handledCount("POST", path), 1);
  // The next call is a new request and runs normally.
  EXPECT_TRUE(runTask(m_api->post(path, OrderedJson::object())).isOk());
  EXPECT_EQ(*runs, 2);
}

TEST_F(RestHostileTest, AnAvatarUploadRunsOnceWhenTheConnectionDrops) {
  createAccountAndLogin("drop@example.org", "pw");
  QTemporaryDir dir;
  const QString file = dir.filePath("a.png");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(100'000, 'x'));
  f.close();
  // One drop: a transport resend would quietly succeed on the second run.
  m_server->injectDropAfterHandling("POST", "/api/v1/users/me/avatar", 1);
  auto r = runTask(m_api->uploadFile(file.toStdString()));
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->statusCode, 0);
  EXPECT_THAT(r.error()->message, StartsWith("Upload error: "));
  EXPECT_EQ(m_server->handledCount("POST", "/api/v1/users/me/avatar"), 1);
  // Without the drop the same upload goes through, streamed from the file.
  auto ok = runTask(m_api->uploadFile(file.toStdString()));
  ASSERT_TRUE(ok.isOk()) << ok.error()->message;
  EXPECT_EQ(m_server->handledCount("POST", "/api/v1/users/me/avatar"), 2);
}

struct AnswerCase {
  const char* name;
  int status;
  QByteArray body;
  const char* message;  // exact, or a prefix when it ends with "…"
  int expectedStatus;
};

TEST_F(RestHostileTest, HostileAnswersEndInAClearError) {
  ApiServiceOptions options = trustingOptions();
  options.maxAnswerBytes = 300'000;
  auto api = makeApi(options);
  const QByteArray deepArrays = deepJson(100'000, false);  // 200 KB
  ASSERT_EQ(deepArrays.size(), 200'000);
  const AnswerCase cases[] = {
      {"100,000 nested arrays", 200, deepArrays, "Network error: JSON nested too deeply", 0},
      {"40,000 nested objects", 200, deepJson(40'000, true), "Network error: JSON nested too deeply",
       0},
      {"deep error body is kept as text", 500, deepArrays, "[[[…", 500},
      {"257 levels", 200, deepJson(257, false), "Network error: JSON nested too deeply", 0},
      {"answer one byte over the cap", 200,
       "\"" + QByteArray(options.maxAnswerBytes - 1, 'x') + "\"",
       "Network error: The answer is larger than 300000 bytes", 0},
      {"error answer over the cap", 502, QByteArray(options.maxAnswerBytes + 1, 'x'),
       "Network error: The answer is larger than 300000 bytes", 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/api/v1/test/hostile/" + std::to_string(i++);
    m_server->injectFault("GET", path, Response::raw(c.status, "application/json", c.body));
    auto r = runTask(api->get(path));
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->statusCode, c.expectedStatus);
    const std::string expected = c.message;
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "…") == 0) {
      EXPECT_THAT(r.error()->message, StartsWith(expected.substr(0, expected.size() - 3)));
    } else {
      EXPECT_EQ(r.error()->message, expected);
    }
  }
  // Within the limits the same client reads answers as before.
  m_server->injectFault("GET", "/api/v1/test/fits",
                        Response::raw(200, "application/json", deepJson(256, false)));
  EXPECT_TRUE(runTask(api->getList("/api/v1/test/fits")).isOk());
  m_server->injectFault(
      "GET", "/api/v1/test/fits",
      Response::raw(200, "application/json",
                    "\"" + QByteArray(options.maxAnswerBytes - 2, 'x') + "\""));
  EXPECT_EQ(runTask(api->get("/api/v1/test/fits")).error()->message,
            "Unexpected response type: expected object");
}

TEST_F(RestHostileTest, TheDefaultAnswerCapIsSixteenMebibytes) {
  EXPECT_EQ(ApiServiceOptions{}.maxAnswerBytes, 16 * 1024 * 1024);
  EXPECT_EQ(ApiServiceOptions{}.requestDeadlineMs, 120'000);
  m_server->injectFault("GET", "/api/v1/test/huge",
                        Response::raw(200, "application/json",
                                      QByteArray(ApiServiceOptions::kDefaultMaxAnswerBytes + 1, ' ')));
  auto r = runTask(m_api->get("/api/v1/test/huge"));
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->message, "Network error: The answer is larger than 16777216 bytes");
}

TEST_F(RestHostileTest, AStalledAnswerMeetsTheRequestDeadline) {
  ApiServiceOptions options = trustingOptions();
  options.inactivityTimeoutMs = 60'000;
  options.requestDeadlineMs = 400;
  auto api = makeApi(options);
  m_server->injectFault("POST", "/api/v1/test/slow", Response::stall());
  auto r = runTask(api->post("/api/v1/test/slow", OrderedJson::object()), 10'000);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->statusCode, 0);
  EXPECT_EQ(r.error()->message, "Network error: Request timed out (not finished within 400 ms)");
  EXPECT_TRUE(runTask(api->get("/api/v1/health")).isOk());
}

TEST_F(RestHostileTest, AUserWithDeeplyNestedProfileDataDoesNotBreakTheListing) {
  createAccountAndLogin("lister@example.org", "pw");
  auto& hostile = m_server->state().createUser("deep@example.org", "pw");
  hostile.profileData = OrderedJson(deepJson(100'000, true).toStdString());
  auto& deepObject = m_server->state().createUser("deeper@example.org", "pw");
  deepObject.profileData = OrderedJson(deepJson(100'000, false).toStdString());
  auto users = runTask(m_auth->listUsers(""));
  ASSERT_TRUE(users.isOk()) << users.error()->message;
  ASSERT_EQ(users.ok()->data.size(), 3u);
  for (const auto& u : users.ok()->data) {
    SCOPED_TRACE(u.email);
    if (u.email == "lister@example.org") continue;
    // Unreadable profile data reads as an empty object; the rest of the profile stays.
    ASSERT_TRUE(u.profileData);
    EXPECT_EQ(*u.profileData, OrderedJson::object());
    EXPECT_FALSE(u.id.empty());
  }
}

TEST_F(RestHostileTest, IdsCannotSteerARequestToAnotherPath) {
  createAccountAndLogin("steer@example.org", "pw");
  // Where a steered request would land, and the route it was meant for.
  const int* parent = countingRoute("DELETE", "/api/v1/test");
  const int* sibling = countingRoute("DELETE", "/api/v1/test/x");
  const int* meant = countingRoute("DELETE", "/api/v1/test/items/{id}/x");
  for (const char* id : {"..", ".", "%2e%2e", "%2E.", ".%2E", "%2e", "%252e%252e"}) {
    SCOPED_TRACE(id);
    auto r = runTask(m_api->del("/api/v1/test/items/" + encodePathSegment(id) + "/x"));
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->message, kDotSegmentRefused);
    EXPECT_EQ(r.error()->statusCode, 0);
    EXPECT_FALSE(r.error()->details);
  }
  // The same, written into the path by hand.
  for (const char* path : {"/api/v1/test/items/../x", "/api/v1/test/items/%2e%2e/x",
                           "/api/v1/test/items/%2E%2E/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(runTask(m_api->del(path)).error()->message, kDotSegmentRefused);
  }
  EXPECT_EQ(*parent, 0);
  EXPECT_EQ(*sibling, 0);
  EXPECT_EQ(*meant, 0);
  // Ids with dots or slashes that are not dot segments stay one segment and reach their route.
  for (const char* id : {"...", "a.b", ".hidden", "a/b", "a%2Fb", "%2e%2e%2e", "../..", "a/../..",
                         "..\\x"}) {
    SCOPED_TRACE(id);
    auto r = runTask(m_api->del("/api/v1/test/items/" + encodePathSegment(id) + "/x"));
    EXPECT_TRUE(r.isOk()) << r.error()->message;
  }
  EXPECT_EQ(*meant, 9);
  EXPECT_EQ(*parent + *sibling, 0);

  // The services build their paths from ids the same way.
  ChatService chats(m_api);
  for (const char* id : {"..", "%2e%2e"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(runTask(chats.deleteChat(id)).error()->message, kDotSegmentRefused);
    EXPECT_EQ(runTask(chats.removeMember("chat", id)).error()->message, kDotSegmentRefused);
  }
}

TEST_F(RestHostileTest, AvatarPathsAreJudgedAsSent) {
  createAccountAndLogin("avatar-path@example.org", "pw");
  const int* me = countingRoute("GET", "/api/v1/test/me");
  for (const char* path :
       {"/api/v1/avatars/../test/me", "/api/v1/avatars/%2e%2e/test/me",
        "/api/v1/avatars/%2E./test/me", "/api/v1/avatars/./x", "/api/v1/avatars/..",
        "/api/v1/avatars/%252e%252e/test/me"}) {
    SCOPED_TRACE(path);
    auto r = runTask(m_api->getImageBytes(path));
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->message, "Invalid avatar path");
    EXPECT_EQ(r.error()->statusCode, 0);
  }
  EXPECT_EQ(*me, 0);
}

}  // namespace
