// The account's life over TLS: register, log in, read and edit the profile, search users,
// upload and fetch an avatar, publish the ML-DSA key, log out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/encoding.h"
#include "integration/support/server_fixture.h"
#include "support/async_test.h"

using namespace varnel;
using testserver::Response;
using varnel::test::runTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Each test drives the fixture's client services against its server, then checks three places: the
// typed result, the client's token store, and the server's request log or state. Files for the
// upload tests are written to a temporary directory that goes away with the test object.
class AuthFlowTest : public varnel::test::ServerTest {
 protected:
  // Returns the full path for the upload to open. The QFile is local, so leaving the function
  // flushes and closes it before anyone reads the file.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = m_dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  QTemporaryDir m_dir;
};

// The explicit length keeps the zero bytes: a length measured up to the first zero would stop
// after the eight signature bytes.
const QByteArray kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-rest-of-image", 28);

TEST_F(AuthFlowTest, AccountLifecycle) {
  // Registration answers 201; the typed result reports 200 and carries no tokens.
  auto reg = runTask(m_auth->registerUser("Anna@Example.org", "pa55word"));
  // The text after << is evaluated only when the assertion fails, so error() is not dereferenced
  // on a success.
  ASSERT_TRUE(reg.isOk()) << reg.error()->message;
  EXPECT_EQ(reg.statusCode(), 200);
  EXPECT_EQ(reg.ok()->data.email, "Anna@Example.org");
  EXPECT_FALSE(m_tokens->accessToken());

  // The same address in other letter case counts as taken, even with a different password.
  auto again = runTask(m_auth->registerUser("anna@example.org", "other"));
  ASSERT_FALSE(again.isOk());
  EXPECT_EQ(again.error()->message, "E-Mail bereits registriert");
  EXPECT_EQ(again.error()->statusCode, 409);
  EXPECT_EQ(again.error()->details->value("code", ""), "EMAIL_TAKEN");

  // A refused login must leave the token store as empty as registration did.
  auto bad = runTask(m_auth->login("anna@example.org", "wrong"));
  EXPECT_EQ(bad.error()->message, "Ungültige E-Mail oder Passwort");
  EXPECT_FALSE(m_tokens->accessToken());

  auto login = runTask(m_auth->login("anna@example.org", "pa55word"));
  ASSERT_TRUE(login.isOk()) << login.error()->message;
  // The login itself stores both tokens; the calls that follow rely on this and pass no token.
  EXPECT_EQ(m_tokens->accessToken(), login.ok()->data.accessToken);
  EXPECT_EQ(m_tokens->refreshToken(), login.ok()->data.refreshToken);

  auto me = runTask(m_auth->getMyProfile());
  ASSERT_TRUE(me.isOk());
  EXPECT_EQ(me.ok()->data.id, reg.ok()->data.id);
  EXPECT_FALSE(me.ok()->data.displayName);

  // The quotes inside the bio test the escaping, because this map is serialized twice on its way
  // out.
  OrderedJson data = {{"bio", "Hallo \"Welt\""}, {"langs", {"de", "en"}}};
  auto updated = runTask(m_auth->updateProfile("Anna B.", "+49 30 1", data, "anna"));
  ASSERT_TRUE(updated.isOk()) << updated.error()->message;
  EXPECT_EQ(updated.ok()->data.displayName, "Anna B.");
  EXPECT_EQ(updated.ok()->data.username, "anna");
  EXPECT_EQ(updated.ok()->data.phone, "+49 30 1");
  EXPECT_EQ(updated.ok()->data.profileData, data);
  // The map went over the wire as its JSON text, keys in the documented order.
  const auto& put = m_server->requests().back();
  // compactJson makes the map a text, and dump() then quotes that text as a JSON string. A quote
  // in the bio is therefore \" after the first step and \\\" in the body.
  EXPECT_EQ(put.body.toStdString(),
            R"({"display_name":"Anna B.","username":"anna","phone":"+49 30 1","profile_data":)" +
                OrderedJson(compactJson(data)).dump() + "}");

  // Without a username the key is left out and the stored one stays.
  auto noName = runTask(m_auth->updateProfile("Anna", "", OrderedJson::object(), std::nullopt));
  ASSERT_TRUE(noName.isOk());
  EXPECT_EQ(noName.ok()->data.username, "anna");
  // Checks the raw body, since the unchanged name in the answer alone would not show whether the
  // key was sent.
  EXPECT_EQ(m_server->requests().back().body.indexOf("username"), -1);

  // Avatar upload and download.
  auto avatar = runTask(m_auth->uploadAvatar(writeFile("face.png", kPng).toStdString()));
  ASSERT_TRUE(avatar.isOk()) << avatar.error()->message;
  EXPECT_THAT(avatar.ok()->data, StartsWith("/api/v1/avatars/"));
  // The upload's answer is a server path, which getImageBytes takes as it is.
  auto image = runTask(m_api->getImageBytes(avatar.ok()->data));
  ASSERT_TRUE(image.isOk()) << image.error()->message;
  // The download holds unsigned bytes; they are viewed as char to compare them with the uploaded
  // QByteArray, zero bytes included.
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(image.ok()->data.data()),
                       static_cast<qsizetype>(image.ok()->data.size())),
            kPng);
  // A fresh profile read shows that the upload also changed the stored account, not just its own
  // answer.
  EXPECT_EQ(runTask(m_auth->getMyProfile()).ok()->data.avatarUrl, avatar.ok()->data);

  // The ML-DSA-65 public key.
  const std::string key = base64Encode(Bytes(1952, 7));
  // 1952 bytes is the public key length of ML-DSA-65. As base64 that makes 651 groups of four,
  // 2604 characters.
  auto pq = runTask(m_auth->uploadPqKey(key));
  ASSERT_TRUE(pq.isOk()) << pq.error()->message;
  EXPECT_EQ(pq.ok()->data.value("pq_public_key", ""), key);
  // The capture spans this one call, so the output of earlier steps cannot end up in the compared
  // text.
  testing::internal::CaptureStderr();
  // Valid base64, but only three bytes long, so the refusal is about the key's length and not its
  // encoding.
  auto badKey = runTask(m_auth->uploadPqKey("AAAA"));
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(badKey.isOk());
  EXPECT_EQ(badKey.error()->statusCode, 400);
  EXPECT_THAT(printed, HasSubstr("[PQ-Key-Upload] Server error: " + badKey.error()->message +
                                 " (HTTP 400, details=" + compactJson(*badKey.error()->details) +
                                 ")\n"));

  // Logout revokes the refresh token on the server and clears the store.
  const std::string refresh = m_tokens->refreshToken().value();
  // The refresh token was copied beforehand because logout empties the store, and the server
  // lookup below still needs it.
  runTask(m_auth->logout());
  EXPECT_FALSE(m_tokens->accessToken());
  EXPECT_FALSE(m_tokens->refreshToken());
  EXPECT_FALSE(m_server->state().refreshSession(refresh));
  auto after = runTask(m_auth->getMyProfile());
  EXPECT_EQ(after.error()->statusCode, 401);
}

TEST_F(AuthFlowTest, UserSearchSendsTheQueryOnlyWhenGiven) {
  // The name is set on the user that createUser returns, and the search below finds it there.
  m_server->state().createUser("bob@example.org", "pw").displayName = "Bob Builder";
  m_server->state().createUser("carla@example.org", "pw");
  createAccountAndLogin("dora@example.org", "pw");

  // Drops the requests of the login, so the log holds just the searches.
  m_server->clearRequestLog();
  auto all = runTask(m_auth->listUsers(""));
  ASSERT_TRUE(all.isOk());
  // The three are bob, carla and the signed-in dora: the list includes the caller.
  EXPECT_EQ(all.ok()->data.size(), 3u);
  EXPECT_EQ(all.statusCode(), 200);
  EXPECT_TRUE(m_server->requests().back().rawQuery.isEmpty());

  // The address does not contain "builder", so the match comes from the display name and ignores
  // case.
  auto bob = runTask(m_auth->listUsers("builder"));
  ASSERT_TRUE(bob.isOk());
  ASSERT_EQ(bob.ok()->data.size(), 1u);
  EXPECT_EQ(bob.ok()->data[0].email, "bob@example.org");
  EXPECT_EQ(m_server->requests().back().rawQuery, "query=builder");
}

// Well-formed JSON with status 200 but the wrong fields makes the task throw; it does not become
// an error result. Each fault is set just before the call that meets it.
TEST_F(AuthFlowTest, AnswersOfTheWrongShapeFailTheTask) {
  createAccountAndLogin("shape@example.org", "pw");
  // One valid entry does not save the list: the number 7 beside it fails the whole answer.
  m_server->injectFault("GET", "/api/v1/users",
                        Response::raw(200, "application/json", R"([{"id":"a"},7])"));
  EXPECT_THROW(runTask(m_auth->listUsers("")), TypeError);
  m_server->injectFault("GET", "/api/v1/users/me",
                        Response::raw(200, "application/json", R"({"email":"x"})"));
  EXPECT_THROW(runTask(m_auth->getMyProfile()), TypeError);

  // The faulty login answer does carry an access token, "a". Comparing with the earlier value
  // shows that nothing is stored before the whole answer has been read.
  const auto tokensBefore = m_tokens->accessToken();
  m_server->injectFault("POST", "/api/v1/auth/login",
                        Response::raw(200, "application/json", R"({"access_token":"a"})"));
  EXPECT_THROW(runTask(m_auth->login("shape@example.org", "pw")), FormatError);
  EXPECT_EQ(m_tokens->accessToken(), tokensBefore);

  m_server->injectFault("POST", "/api/v1/users/me/avatar",
                        Response::raw(200, "application/json", R"({"avatar_url":3})"));
  EXPECT_THROW(runTask(m_auth->uploadAvatar(writeFile("x.png", kPng).toStdString())), TypeError);

  // An answer without "avatar_url" is an empty text.
  m_server->injectFault("POST", "/api/v1/users/me/avatar", Response::empty(204));
  auto none = runTask(m_auth->uploadAvatar(writeFile("y.png", kPng).toStdString()));
  ASSERT_TRUE(none.isOk());
  EXPECT_EQ(none.ok()->data, "");
}

TEST_F(AuthFlowTest, LogoutWithoutRefreshTokenSendsNothing) {
  // An access token alone gives the server nothing to revoke, so logout only clears the store.
  m_tokens->setAccessToken("only-access");
  m_server->clearRequestLog();
  runTask(m_auth->logout());
  EXPECT_TRUE(m_server->requests().empty());
  EXPECT_FALSE(m_tokens->accessToken());
}

TEST_F(AuthFlowTest, LogoutIgnoresServerErrors) {
  createAccountAndLogin("err@example.org", "pw");
  // The local session ends even when the server answers the logout with 500.
  m_server->injectFault("POST", "/api/v1/auth/logout", Response::error(500, "down", "X"));
  runTask(m_auth->logout());
  EXPECT_FALSE(m_tokens->refreshToken());
}

TEST_F(AuthFlowTest, ASlowLogoutDoesNotUndoALoginThatFinishedMeanwhile) {
  // This test builds its own service because the short timeout must not apply to the fixture's
  // shared one.
  ApiServiceOptions options = trustingOptions();
  options.inactivityTimeoutMs = 500;  // the stalled logout answer ends in a timeout
  auto api = makeApi(options);
  AuthService auth(api);
  m_server->state().createUser("slow@example.org", "pw");
  ASSERT_TRUE(runTask(auth.login("slow@example.org", "pw")).isOk());
  const auto oldRefresh = api->tokenStore().refreshToken();

  m_server->injectFault("POST", "/api/v1/auth/logout", Response::stall());
  // The task is kept and not awaited, so the logout request is under way while the login below
  // runs.
  auto logout = auth.logout();
  // A new login completes while the logout still waits for its answer.
  auto login = runTask(auth.login("slow@example.org", "pw"));
  ASSERT_TRUE(login.isOk());
  // Proves the overlap. Had the logout already ended, the checks below would say nothing about the
  // race, so the login has to finish within the 500 ms timeout.
  ASSERT_FALSE(logout.isReady());
  // The 10000 ms bound the wait for the task and lie well above the 500 ms after which the request
  // gives up.
  runTask(logout, 10000);
  EXPECT_EQ(api->tokenStore().accessToken(), login.ok()->data.accessToken);
  EXPECT_EQ(api->tokenStore().refreshToken(), login.ok()->data.refreshToken);
  // Rules out that the server issued the same token twice, which would let the comparison above
  // pass even without a new session.
  EXPECT_NE(api->tokenStore().refreshToken(), oldRefresh);
  EXPECT_TRUE(runTask(api->get("/api/v1/users/me")).isOk());

  // Without a login in between, the same slow logout ends the session.
  m_server->injectFault("POST", "/api/v1/auth/logout", Response::stall());
  runTask(auth.logout(), 10000);
  EXPECT_FALSE(api->tokenStore().accessToken());
  EXPECT_FALSE(api->tokenStore().refreshToken());
}

TEST_F(AuthFlowTest, UploadEscapesTheFileNameAndReportsLocalFailures) {
  createAccountAndLogin("file@example.org", "pw");
  // A quote, a line break and a non-ASCII letter would each damage an unescaped file name in a
  // multipart header. The file system must allow such names, which Windows does not.
  const QString odd = QStringLiteral("we\"ird\nname ü.png");
  auto r = runTask(m_auth->uploadAvatar(writeFile(odd, kPng).toStdString()));
  ASSERT_TRUE(r.isOk()) << r.error()->message;
  // Cuts the fixed path prefix from the answer; the rest is the id under which the server keeps
  // the avatar.
  const std::string id = r.ok()->data.substr(std::string("/api/v1/avatars/").size());
  const auto* stored = m_server->state().findAvatar(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fileName, odd.toStdString());
  EXPECT_EQ(stored->bytes, kPng);

  // The file cannot be opened, so there is no HTTP answer and the status stays 0.
  auto missing = runTask(m_auth->uploadAvatar(m_dir.filePath("absent.png").toStdString()));
  ASSERT_FALSE(missing.isOk());
  EXPECT_THAT(missing.error()->message, StartsWith("Upload error: "));
  EXPECT_EQ(missing.error()->statusCode, 0);

  // This file is readable, so it does reach the server, and the refusal comes from there as a 415.
  auto rejected = runTask(m_auth->uploadAvatar(writeFile("notes.txt", "plain").toStdString()));
  EXPECT_EQ(rejected.error()->statusCode, 415);
  EXPECT_EQ(rejected.error()->message, "Unsupported image type");
}

TEST_F(AuthFlowTest, HealthAnswers) {
  // No login comes first: the health route answers without a token.
  auto r = runTask(m_api->get("/api/v1/health"));
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.ok()->data.value("status", ""), "ok");
}

}  // namespace
