// The REST client against the real test server over TLS: how raw answers are decoded, typed,
// refused or timed out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/encoding.h"
#include "integration/support/server_fixture.h"
#include "support/async_test.h"

using namespace varnel;
using testserver::Request;
using testserver::Response;
using varnel::test::runTask;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Fixture for raw HTTP exchanges: a test puts its own route on the running server, calls it
// through `m_api` and checks what the client made of the answer. Several handlers capture locals
// of the test by reference, so they may run only while that test body is still active.
class RestClientTest : public varnel::test::ServerTest {
 protected:
  // A route that answers with exactly these bytes.
  void serve(const std::string& path, Response response) {
    // The handler holds its own copy of the response, so one route can answer repeatedly; the list
    // test fetches its empty route twice.
    m_server->router().add("GET", path, [response](const Request&) { return response; });
  }
};

// One row pairs what the server sends with what `get()` must return. `status` and `expectedStatus`
// are separate because the client may change the code: an empty 204 is reported as 200, and a body
// it cannot decode gives 0.
struct RawCase {
  const char* name;
  int status;
  QByteArray contentType;
  QByteArray body;
  // expected outcome of get(): either data (as JSON text) with status, or an error
  bool ok;
  // For an error, "{}" and nullptr are different demands: "{}" wants details that are an empty
  // object, as after an empty 500, while nullptr wants no details at all.
  const char* data;          // ok: the object; error: the details (nullptr for none)
  int expectedStatus;
  const char* message;       // error only; a prefix when it ends with "…"
  // Sent as the Location header when not empty. The default lets the other rows leave it out.
  QByteArray extraHeader = {};
};

TEST_F(RestClientTest, RawOutcomesByStatusBodyAndCharset) {
  // The charset decides the fate of the same bytes. FC is ü in Latin-1 but malformed on its own in
  // UTF-8 and outside ASCII; C3 BC is ü in UTF-8; C3 28 is malformed because 28 cannot continue
  // the sequence C3 opens. A body that cannot be decoded or parsed loses its status (0), while
  // valid JSON of the wrong type keeps the server's 200. When adding rows, mind that a hex escape
  // swallows every hex digit that follows it.
  const RawCase cases[] = {
      {"json without charset is UTF-8", 200, "application/json", "{\"a\":\"\xC3\xBC\"}", true,
       R"({"a":"ü"})", 200, nullptr},
      {"named UTF-8, quoted and upper case", 200, "application/json; charset=\"UTF-8\"",
       "{\"a\":\"\xC3\xBC\"}", true, R"({"a":"ü"})", 200, nullptr},
      {"Latin-1 by name", 200, "application/json; charset=iso-8859-1", "{\"a\":\"\xFC\"}", true,
       R"({"a":"ü"})", 200, nullptr},
      {"no charset on text is Latin-1", 200, "text/plain", "{\"a\":\"\xFC\"}", true,
       R"({"a":"ü"})", 200, nullptr},
      {"no content type is Latin-1", 200, "", "{\"a\":\"\xFC\"}", true, R"({"a":"ü"})", 200,
       nullptr},
      {"unknown charset is Latin-1", 200, "application/json; charset=x-klingon",
       "{\"a\":\"\xFC\"}", true, R"({"a":"ü"})", 200, nullptr},
      {"malformed UTF-8 by name", 200, "application/json; charset=utf-8", "{\"a\":\"\xFC\"}",
       false, nullptr, 0, "Network error: …"},
      {"malformed UTF-8 without charset", 200, "application/json", "{\"a\":\"\xC3\x28\"}", false,
       nullptr, 0, "Network error: …"},
      {"ASCII with a high byte", 200, "application/json; charset=us-ascii", "{\"a\":\"\xFC\"}",
       false, nullptr, 0, "Network error: …"},
      {"201 keeps its status", 201, "application/json", R"({"id":"x"})", true, R"({"id":"x"})",
       201, nullptr},
      {"204 empty is an empty object with 200", 204, "", "", true, "{}", 200, nullptr},
      {"200 empty JSON text", 200, "application/json", R"("")", true, "{}", 200, nullptr},
      {"array where an object is expected", 200, "application/json", "[1,2]", false, nullptr,
       200, "Unexpected response type: expected object"},
      {"body that is not JSON", 200, "application/json", "hello", false, nullptr, 0,
       "Network error: …"},
      {"3xx is not followed", 302, "", "", false, "{}", 302, "HTTP 302",
       "/api/v1/test/redirect-target"},
      {"plain-text 502", 502, "text/plain", "Bad gateway", false,
       R"({"message":"Bad gateway"})", 502, "Bad gateway"},
      {"empty 500", 500, "", "", false, "{}", 500, "HTTP 500"},
      {"JSON error with message and code", 404, "application/json",
       R"({"message":"gone","code":"NOT_FOUND"})", false,
       R"({"message":"gone","code":"NOT_FOUND"})", 404, "gone"},
      {"JSON error without message", 409, "application/json", R"({"code":"TAKEN"})", false,
       R"({"code":"TAKEN"})", 409, "HTTP 409"},
      {"JSON error that is not an object", 400, "application/json", "[1]", false,
       R"({"message":"[1]"})", 400, "[1]"},
      {"Latin-1 error message", 503, "application/json; charset=latin1",
       "{\"message\":\"Gr\xFC\xDF\"}", false, "{\"message\":\"Gr\xC3\xBC\xC3\x9F\"}", 503,
       "Gr\xC3\xBC\xC3\x9F"},
      {"error message that is not text", 400, "application/json", R"({"message":5})", false,
       nullptr, 0, "Network error: …"},
  };
  // Counts visits to the target of the 302 row. The target answers 200, so a client that followed
  // the redirect would show up here as well as in that row's status.
  int redirectTargetHits = 0;
  m_server->router().add("GET", "/api/v1/test/redirect-target", [&](const Request&) {
    ++redirectTargetHits;
    return Response::json(200, OrderedJson::object());
  });
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a path of its own, so no row depends on how the router treats a second route
    // for the same path.
    const std::string path = "/api/v1/test/raw/" + std::to_string(i++);
    Response r = Response::raw(c.status, c.contentType, c.body);
    if (!c.extraHeader.isEmpty()) r.withHeader("Location", c.extraHeader);
    serve(path, r);
    const auto result = runTask(m_api->get(path));
    // This must be an ASSERT: the lines below read either `ok()` or `error()` depending on `c.ok`,
    // which makes sense only if the outcome is of the expected kind. A failure here also ends the
    // remaining rows.
    ASSERT_EQ(result.isOk(), c.ok) << (result.isOk() ? "" : result.error()->message);
    EXPECT_EQ(result.statusCode(), c.expectedStatus);
    if (c.ok) {
      EXPECT_EQ(result.ok()->data, OrderedJson::parse(c.data));
      // Successful rows stop here. Their `message` is nullptr, and building a std::string from it
      // below would be undefined behaviour.
      continue;
    }
    const ApiError& e = *result.error();
    const std::string expected = c.message;
    // In UTF-8 this character takes three bytes, so the suffix is measured and compared as a
    // string. "Network error: …" has 18 bytes and leaves a prefix of 15.
    const std::string ellipsis = "…";
    // The length check comes first because the subtraction is unsigned: for a message shorter than
    // three bytes it would wrap round and `compare` would throw.
    if (expected.size() >= ellipsis.size() &&
        expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      EXPECT_THAT(e.message, StartsWith(expected.substr(0, expected.size() - ellipsis.size())));
      // Some reason must follow the prefix: a bare "Network error: " has 15 bytes, and 15 > 15
      // fails.
      EXPECT_GT(e.message.size(), expected.size() - ellipsis.size());
    } else {
      EXPECT_EQ(e.message, expected);
    }
    if (c.data) {
      ASSERT_TRUE(e.details);
      EXPECT_EQ(*e.details, OrderedJson::parse(c.data));
    } else {
      EXPECT_FALSE(e.details);
    }
  }
  EXPECT_EQ(redirectTargetHits, 0);
}

// `getList()` accepts nothing but an array. Unlike `get()`, it does not turn an empty 204 into an
// empty value; it reports a type error.
TEST_F(RestClientTest, ListsAndTheirTypeRules) {
  serve("/api/v1/test/list", Response::raw(200, "application/json", R"([{"a":1},2])"));
  serve("/api/v1/test/empty", Response::empty(204));
  serve("/api/v1/test/object", Response::raw(200, "application/json", R"({"a":1})"));

  auto list = runTask(m_api->getList("/api/v1/test/list"));
  ASSERT_TRUE(list.isOk());
  EXPECT_EQ(list.ok()->data, OrderedJson::parse(R"([{"a":1},2])"));

  for (const char* path : {"/api/v1/test/empty", "/api/v1/test/object"}) {
    SCOPED_TRACE(path);
    auto r = runTask(m_api->getList(path));
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->message, "Unexpected response type: expected list");
    EXPECT_FALSE(r.error()->details);
  }
  // The server's 204 survives in the error, whereas `get()` reports 200 for the same answer.
  EXPECT_EQ(runTask(m_api->getList("/api/v1/test/empty")).statusCode(), 204);
}

TEST_F(RestClientTest, BodiesHeadersAndMethodsReachTheServer) {
  // All three handlers write to this one object, so it holds the latest request only and must be
  // checked before the next call.
  Request seen;
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    m_server->router().add(method, "/api/v1/test/echo", [&seen](const Request& r) {
      seen = r;
      return Response::empty(204);
    });
  }
  m_tokens->setAccessToken("tok-1");
  OrderedJson body = OrderedJson::object();
  // "z" goes in before "a" on purpose: a serializer that sorted its keys would send "a" first and
  // fail the body check below.
  body["z"] = 1;
  body["a"] = "ß";
  auto posted = runTask(m_api->post("/api/v1/test/echo", body));
  ASSERT_TRUE(posted.isOk());
  EXPECT_EQ(posted.statusCode(), 200);  // 204 is reported as 200
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "{\"z\":1,\"a\":\"\xC3\x9F\"}");  // insertion order, UTF-8
  EXPECT_EQ(seen.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-1");

  ASSERT_TRUE(runTask(m_api->put("/api/v1/test/echo", body)).isOk());
  EXPECT_EQ(seen.method, "PUT");

  m_tokens->setAccessToken("");  // an empty token is not sent
  ASSERT_TRUE(runTask(m_api->del("/api/v1/test/echo")).isOk());
  EXPECT_EQ(seen.method, "DELETE");
  // `del()` is called without a body, and the content type then carries no charset, unlike the
  // POST above.
  EXPECT_TRUE(seen.body.isEmpty());
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_TRUE(seen.header("Authorization").isEmpty());
}

TEST_F(RestClientTest, OutsideValuesArePercentEncodedInPathAndQuery) {
  std::string seenId, seenQuery, seenOther;
  m_server->router().add("GET", "/api/v1/test/items/{id}/detail", [&](const Request& r) {
    seenId = r.param("id");
    // The marker tells a missing parameter from one that arrived empty.
    seenQuery = r.queryValue("q").value_or("<none>");
    seenOther = r.queryValue("x").value_or("<none>");
    return Response::json(200, OrderedJson::object());
  });
  // Each special character would do its own damage if left raw: "/" would split the segment, "?"
  // would start the query and "#" would cut off the rest. The literal "%25" must come back as it
  // is; decoding twice would turn it into "%".
  const std::string id = "a/b?c#d e%25&é";
  // A raw "+" may be read as a space, "&x=evil" would become a second parameter, and "#frag" would
  // be lost as a fragment.
  const std::string query = "1+1=2&x=evil #frag";
  // The two values are encoded in different places: the caller encodes the path segment, while the
  // query value is passed raw and encoded by the client.
  auto r = runTask(m_api->get("/api/v1/test/items/" + encodePathSegment(id) + "/detail",
                              {{"q", query}}));
  ASSERT_TRUE(r.isOk()) << r.error()->message;
  EXPECT_EQ(seenId, id);
  EXPECT_EQ(seenQuery, query);
  EXPECT_EQ(seenOther, "<none>");  // the value could not smuggle in a parameter
}

TEST_F(RestClientTest, AStalledServerTimesOutWithStatusZero) {
  ApiServiceOptions options = trustingOptions();
  // Far below the 10 s allowed to `runTask`, so it is the client's own timer that ends the call.
  // The number also appears in the expected message; change both together.
  options.inactivityTimeoutMs = 300;
  auto api = makeApi(options);
  // The fault has to be used up by one request, since the last call of this test goes to the same
  // route and must succeed.
  m_server->injectFault("GET", "/api/v1/health", Response::stall());
  auto r = runTask(api->get("/api/v1/health"), 10000);
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->statusCode, 0);
  EXPECT_EQ(r.error()->message, "Network error: Request timed out (no progress for 300 ms)");
  EXPECT_FALSE(r.error()->details);
  // The client is usable afterwards.
  EXPECT_TRUE(runTask(api->get("/api/v1/health")).isOk());
}

TEST_F(RestClientTest, TlsIsVerifiedAgainstTheTrustAnchorOnly) {
  auto untrusting = makeApi(ApiServiceOptions{});  // system roots only
  // Emptied so that the check below speaks only of this client: the handshake fails before any
  // HTTP request is sent.
  m_server->clearRequestLog();
  auto r = runTask(untrusting->get("/api/v1/health"));
  ASSERT_FALSE(r.isOk());
  EXPECT_EQ(r.error()->statusCode, 0);
  EXPECT_THAT(r.error()->message, StartsWith("Network error: "));
  EXPECT_TRUE(m_server->requests().empty());

  // A different CA is not good enough either.
  QTemporaryDir dir;
  auto other = testserver::loadCertificates(testserver::generateCertificates(dir.path()));
  ApiServiceOptions wrong;
  wrong.trustAnchors = QList<QSslCertificate>{other.ca};
  EXPECT_FALSE(runTask(makeApi(wrong)->get("/api/v1/health")).isOk());
  EXPECT_TRUE(m_server->requests().empty());

  // The counter-check: the same server and route answer a client with the right anchor, so the
  // failures above come from trust and not from a dead server.
  EXPECT_TRUE(runTask(m_api->get("/api/v1/health")).isOk());
}

TEST_F(RestClientTest, TokensNeverAppearInErrors) {
  const std::string access = "secret-access-5a1b";
  const std::string refresh = "secret-refresh-9c2d";
  m_server->router().add("GET", "/api/v1/test/leak-json", [&](const Request& r) {
    OrderedJson body = OrderedJson::object();
    // The access token is echoed from the request itself, while the refresh token comes from the
    // test, so both stand in one message.
    body["message"] = "bad token " + r.bearerToken().value_or("") + " / " + refresh;
    body["nested"] = {{"echo", r.bearerToken().value_or("")}};
    return Response::json(500, body);
  });
  m_server->router().add("GET", "/api/v1/test/leak-text", [&](const Request& r) {
    return Response::raw(502, "text/plain",
                         QByteArray::fromStdString("upstream saw " + r.bearerToken().value_or("")));
  });
  // Tokens as object keys, at the top and nested in arrays and objects.
  m_server->router().add("GET", "/api/v1/test/leak-keys", [&](const Request& r) {
    const std::string seen = r.bearerToken().value_or("");
    OrderedJson body = OrderedJson::object();
    body["message"] = "unknown session";
    body[seen] = "access as a key";
    body["sessions"] = OrderedJson::array({OrderedJson{{"id:" + refresh, 1}}});
    // The keys cover three shapes: a token alone, a token after other text, and both tokens within
    // one key.
    body["by_token"] = {{refresh, {{seen + "/" + refresh, true}}}};
    return Response::json(400, body);
  });
  // A 401 that echoes both tokens: the refused refresh clears the store before the error is
  // built, so only what the call itself sent can say what to remove.
  m_server->router().add("GET", "/api/v1/test/leak-401", [&](const Request& r) {
    OrderedJson body = OrderedJson::object();
    body["message"] = "expired";
    body["sent"] = r.bearerToken().value_or("");
    body["refresh"] = {{"token", refresh}, {refresh, refresh}};
    return Response::json(401, body);
  });
  struct Case {
    const char* path;
    const char* message;  // nullptr: the message must show a redaction
    int status;
  };
  const Case cases[] = {
      {"/api/v1/test/leak-json", nullptr, 500},
      {"/api/v1/test/leak-text", nullptr, 502},
      {"/api/v1/test/leak-keys", "unknown session", 400},
      {"/api/v1/test/leak-401", "Authentication expired", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Tokens the server does not know: the refresh after the 401 is refused.
    m_tokens->setAccessToken(access);
    // Set again for each row, because a refused refresh empties the store and a following row
    // would then send no token to leak.
    m_tokens->setRefreshToken(refresh);
    auto r = runTask(m_api->get(c.path));
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error()->statusCode, c.status);
    // Message and details are searched as one text; the dump includes nested values and object
    // keys.
    const std::string all = r.error()->message + (r.error()->details ? r.error()->details->dump() : "");
    EXPECT_THAT(all, Not(HasSubstr(access)));
    EXPECT_THAT(all, Not(HasSubstr(refresh)));
    if (c.message) {
      EXPECT_EQ(r.error()->message, c.message);
      ASSERT_TRUE(r.error()->details);
      // The details must still be there with the token replaced; dropping them would not pass.
      EXPECT_THAT(r.error()->details->dump(), HasSubstr("[redacted]"));
    } else {
      EXPECT_THAT(r.error()->message, HasSubstr("[redacted]"));
    }
  }
  // This holds only while the 401 row is the last one, as each row stores a refresh token again
  // before its call.
  EXPECT_FALSE(m_tokens->refreshToken());  // the refused refresh did clear the store
}

class AvatarFetchTest : public RestClientTest {
 protected:
  // Puts the avatar straight into the server's state, without an upload request, and returns the
  // path to fetch it from. The bytes are only a run of "x", so the tests that succeed with it rely
  // on the declared content type and not on real image data.
  std::string storeAvatar(QByteArray contentType, qsizetype size) {
    QByteArray bytes(size, 'x');
    return "/api/v1/avatars/" +
           m_server->state().storeAvatar({"owner", std::move(contentType), bytes, "a.png"});
  }
};

TEST_F(AvatarFetchTest, AcceptsOnlyImagesUpToTheLimit) {
  // A session is needed even to reach the size and type checks; without a token the fetch ends
  // with "Session changed".
  createAccountAndLogin("img@example.org", "pw");
  struct Case {
    const char* name;
    QByteArray contentType;
    qsizetype size;
    bool ok;
    int status;
  };
  // The limit itself is still allowed. Rows the client refuses keep the server's status 200, so
  // callers cannot judge success by the status alone.
  const Case cases[] = {
      {"exactly the limit", "image/png", ApiService::kMaxImageBytes, true, 200},
      {"one byte more", "image/png", ApiService::kMaxImageBytes + 1, false, 200},
      {"small jpeg", "image/jpeg", 10, true, 200},
      {"not an image", "text/plain", 10, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTask(m_api->getImageBytes(storeAvatar(c.contentType, c.size)));
    EXPECT_EQ(r.isOk(), c.ok);
    EXPECT_EQ(r.statusCode(), c.status);
    if (c.ok) {
      EXPECT_EQ(r.ok()->data.size(), static_cast<size_t>(c.size));
    } else {
      EXPECT_EQ(r.error()->message, "Image unavailable");
    }
  }
  // A missing avatar gives the same message as a refused one; only the status 404 tells them
  // apart.
  auto missing = runTask(m_api->getImageBytes("/api/v1/avatars/nothing-here"));
  EXPECT_EQ(missing.error()->message, "Image unavailable");
  EXPECT_EQ(missing.statusCode(), 404);
}

TEST_F(AvatarFetchTest, RefusesOtherPathsAndMissingSessions) {
  m_server->clearRequestLog();
  // No one is logged in here, yet these report the path, so the path is checked before the
  // session. The last one shares the leading characters but not the "/" after "avatars".
  for (const char* path : {"/api/v1/avatars", "/api/v1/users/me", "/api/v1/avatarsX/1"}) {
    SCOPED_TRACE(path);
    auto r = runTask(m_api->getImageBytes(path));
    EXPECT_EQ(r.error()->message, "Invalid avatar path");
    EXPECT_EQ(r.statusCode(), 0);
  }
  // The path inside this URL would be acceptable; it is the foreign host that gets it refused,
  // with a different message from the bad paths above.
  auto other = runTask(m_api->getImageBytes("https://example.org/api/v1/avatars/1"));
  EXPECT_EQ(other.error()->message, "Image unavailable");
  auto noToken = runTask(m_api->getImageBytes(storeAvatar("image/png", 4)));
  EXPECT_EQ(noToken.error()->message, "Session changed");
  // All the refusals happen before anything is sent to the test server.
  EXPECT_TRUE(m_server->requests().empty());
}

TEST_F(AvatarFetchTest, RefreshesOnceOnAnExpiredToken) {
  createAccountAndLogin("img2@example.org", "pw");
  const std::string path = storeAvatar("image/gif", 7);
  // The client still holds its access token, but the server no longer accepts it, so the fetch has
  // to refresh and then ask again.
  letAccessTokensExpire();
  auto r = runTask(m_api->getImageBytes(path));
  ASSERT_TRUE(r.isOk()) << r.error()->message;
  EXPECT_EQ(m_server->state().refreshCount(), 1);
}

TEST_F(AvatarFetchTest, ASessionChangeDuringTheFetchWins) {
  createAccountAndLogin("img3@example.org", "pw");
  const std::string path = storeAvatar("image/png", 4);
  // Swaps the access token while the fetch is under way. The image belongs to the earlier session
  // by then, so it must be discarded and reported with status 0, although the server knows the
  // avatar.
  m_server->setRequestObserver([&](const testserver::LoggedRequest& r) {
    if (r.path == path) m_tokens->setAccessToken("someone-else");
  });
  auto r = runTask(m_api->getImageBytes(path));
  EXPECT_EQ(r.error()->message, "Session changed");
  EXPECT_EQ(r.statusCode(), 0);
}

}  // namespace
