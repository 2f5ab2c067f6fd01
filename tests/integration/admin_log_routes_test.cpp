// The administrators' live-log WebSocket of the test server: authorisation after the upgrade,
// refusal with 1008 for anyone else, frames pushed to administrators only.
#include <gtest/gtest.h>

#include <QNetworkRequest>
#include <QWebSocket>

#include "integration/support/server_fixture.h"
#include "support/async_test.h"

namespace varnel::test {
namespace {

class AdminLogRoutesTest : public ServerTest {
 protected:
  // Kept on the heap by open(), because the signal handlers write into it through a raw pointer;
  // its address must stay the same while the owning unique_ptr moves to the caller.
  struct Client {
    std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
    QStringList frames;
    bool connected = false;
    bool closed = false;
  };

  // Returns before the handshake has finished, so a caller has to run spinUntil() before looking
  // at the flags or frames.
  std::unique_ptr<Client> open(const std::optional<std::string>& token,
                               const std::string& path = "/api/v1/admin/logs/ws") {
    auto c = std::make_unique<Client>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Trust is limited to the test CA while peer verification stays on, so the handshake succeeds
    // only with a certificate issued under that CA.
    tls.setCaCertificates({testCertificates().ca});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    c->socket->setSslConfiguration(tls);
    Client* raw = c.get();
    QObject::connect(c->socket.get(), &QWebSocket::connected, [raw] { raw->connected = true; });
    QObject::connect(c->socket.get(), &QWebSocket::disconnected, [raw] { raw->closed = true; });
    QObject::connect(c->socket.get(), &QWebSocket::textMessageReceived,
                     [raw](const QString& t) { raw->frames << t; });
    QNetworkRequest req(
        QUrl(QString::fromStdString("wss://127.0.0.1:" + std::to_string(m_server->port()) + path)));
    // Without a token the header is left out altogether, which is a different case from sending an
    // invalid one.
    if (token) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *token));
    c->socket->open(req);
    return c;
  }
  // Runs the event loop for at most 500 passes, since the socket signals arrive only while events
  // are processed. The closing pred() call also catches a condition met in the last pass.
  bool spinUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 500 && !pred(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return pred();
  }
  std::string tokenFor(const std::string& email, bool admin) {
    const std::string id = createAccountAndLogin(email, "password-123");
    // The flag is written straight into the server's user record, after login and before a socket
    // is opened with the token.
    m_server->state().findUser(id)->admin = admin;
    return *m_tokens->accessToken();
  }
};

TEST_F(AdminLogRoutesTest, AdministratorsGetFramesOthersAreClosedWith1008) {
  const std::string userToken = tokenFor("user@example.org", false);
  auto user = open(userToken);
  auto anonymous = open(std::nullopt);
  auto forged = open(std::string("not-a-token"));
  ASSERT_TRUE(spinUntil([&] { return user->closed && anonymous->closed && forged->closed; }));
  // A disconnect alone could have other causes; the close code shows that policy ended the
  // connection.
  EXPECT_EQ(user->socket->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
  EXPECT_EQ(anonymous->socket->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
  // One refusal each for the ordinary user, the missing token and the forged one.
  EXPECT_EQ(m_server->adminLogs().refusals(), 3);

  const std::string adminToken = tokenFor("admin@example.org", true);
  auto admin = open(adminToken);
  // Waits for the server's listener count, not the client's connected signal: the upgrade
  // completes before authorisation, so a push made too early could reach nobody.
  ASSERT_TRUE(spinUntil([&] { return m_server->adminLogs().listeners() == 1; }));
  EXPECT_EQ(m_server->adminLogs().push(R"({"level":"info","message":"hello"})"), 1);
  ASSERT_TRUE(spinUntil([&] { return admin->frames.size() == 1; }));
  EXPECT_EQ(admin->frames[0], R"({"level":"info","message":"hello"})");
  EXPECT_TRUE(user->frames.isEmpty());

  // An expired token is refused like a missing one.
  letAccessTokensExpire();
  // This same token was accepted above, so its expiry is what makes the difference.
  auto late = open(adminToken);
  ASSERT_TRUE(spinUntil([&] { return late->closed; }));
  EXPECT_EQ(late->socket->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);

  // Closing is asynchronous, so the count drops from 1 to 0 only once the server has handled it.
  admin->socket->close();
  EXPECT_TRUE(spinUntil([&] { return m_server->adminLogs().listeners() == 0; }));
}

TEST_F(AdminLogRoutesTest, APlainRequestIsToldToUpgrade) {
  // An ordinary GET never becomes a WebSocket, so the refusal comes as HTTP status 426, Upgrade
  // Required, instead of a close code.
  const auto result = runTask(m_api->get("/api/v1/admin/logs/ws"));
  ASSERT_FALSE(result.isOk());
  EXPECT_EQ(result.statusCode(), 426);
}

}  // namespace
}  // namespace varnel::test
