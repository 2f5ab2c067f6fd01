// Two app processes, each with its own HOME, against one test server, worked through their
// driver sockets under an X server of the test's own.
#include <vector>

#include "e2e/support/e2e_fixture.h"

namespace varnel::e2e {
namespace {

TEST_F(TwoProcessTest, BothSignInThroughTheLoginScreenAndReachHome) {
  server().state().createUser("bob@example.org", kPassword);
  DrivenApp& alice = launch("alice", 0);
  DrivenApp& bob = launch("bob", 1);
  ASSERT_TRUE(alice.waitFor(byName("loginScreen.server"), 60000)) << alice.describe();
  ASSERT_TRUE(alice.grab("smoke_login.png")) << alice.describe();
  EXPECT_TRUE(enterThroughLogin(alice, "alice@example.org", true));
  EXPECT_TRUE(enterThroughLogin(bob, "bob@example.org", false));
  EXPECT_TRUE(alice.grab("smoke_home_alice.png")) << alice.describe();
  EXPECT_TRUE(bob.grab("smoke_home_bob.png")) << bob.describe();
  shootScreen(alice, "smoke_screen.png");
  EXPECT_EQ(server().countRequests("POST", "/api/v1/auth/register"), 1);
}

// Without the test CA among its roots the program refuses the server's certificate: nothing
// reaches the server and the login screen stays.
TEST_F(TwoProcessTest, ServerWithAnUntrustedCertificateIsRefused) {
  server().state().createUser("bob@example.org", kPassword);
  DrivenApp& app = launch("bob", 0, false);
  ASSERT_TRUE(app.waitFor(byName("loginScreen.server"), 60000)) << app.describe();
  ASSERT_TRUE(app.type(byName("loginScreen.server"), appServerUrl(), true)) << app.describe();
  ASSERT_TRUE(app.type(byName("loginScreen.email"), "bob@example.org", true)) << app.describe();
  ASSERT_TRUE(app.type(byName("loginScreen.password"), kPassword, true)) << app.describe();
  ASSERT_TRUE(app.click(byName("loginScreen.submit"))) << app.describe();
  const bool shown = app.waitFor(byName("loginScreen.errorText"));
  app.grab("untrusted_server_refused.png");
  ASSERT_TRUE(shown) << app.describe();
  EXPECT_NE(app.text(byName("loginScreen.errorText")).find("SSL handshake failed"),
            std::string::npos)
      << app.text(byName("loginScreen.errorText"));
  EXPECT_FALSE(app.read(byName("homeScreen")).has_value());
  EXPECT_TRUE(app.read(byName("loginScreen.submit")).has_value());
  EXPECT_EQ(server().requests().size(), 0u) << "no request passed the TLS handshake";
}

// The driver's socket takes outside bytes: each bad line gets an error answer, and the program
// goes on working.
TEST_F(TwoProcessTest, DriverAnswersBadLinesWithErrorsAndKeepsWorking) {
  DrivenApp& app = launch("alice", 0);
  ASSERT_TRUE(app.waitFor(byName("loginScreen.server"), 60000)) << app.describe();
  struct Case {
    QByteArray line;
    std::string error;  // the start of the answer's error
  };
  const std::vector<Case> cases = {
      {"not json", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {QByteArray(200, '[') + QByteArray(200, ']'), "nested too deep"},
      {R"({"cmd": 5})", "bad command"},
      {R"({"cmd": "click", "select": "loginScreen.submit"})", "select is not an object"},
      {R"({"cmd": "click", "select": {"name": 7}})", "select.name is not a string"},
      {R"({"cmd": "click", "select": {"nmae": "loginScreen.submit"}})", "select.nmae is not known"},
      {R"({"cmd": "type", "select": {"name": "loginScreen.email"}, "text": 12})", "bad command"},
      {R"({"cmd": "format the disk"})", "unknown command"},
      {R"({"cmd": "click", "select": {"name": "no.such.widget"}})", "no widget matches"},
      {R"({"cmd": "wait", "select": {"name": "no.such.widget"}, "timeoutMs": -5})", "timed out"},
      {R"({"cmd": "grab", "path": ""})", "no path"},
  };
  for (const Case& c : cases) {
    const json answer = app.callRaw(c.line);
    EXPECT_FALSE(answer.value("ok", true)) << c.line.left(80).toStdString();
    EXPECT_EQ(answer.value("error", std::string()).rfind(c.error, 0), 0u)
        << c.line.left(80).toStdString() << " -> " << answer.dump();
  }
  EXPECT_TRUE(app.call({{"cmd", "ping"}}).value("ok", false));

  // A line beyond the cap is refused and dropped up to its end; the connection goes on.
  const json tooLong = app.callRaw(QByteArray(3 << 20, 'x'));
  EXPECT_EQ(tooLong.value("error", std::string()), "line too long") << tooLong.dump();
  EXPECT_TRUE(app.call({{"cmd", "ping"}}).value("ok", false));
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(app.waitFor(byName("loginScreen.server"))) << app.describe();
}

}  // namespace
}  // namespace varnel::e2e
