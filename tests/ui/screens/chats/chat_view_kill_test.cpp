// A message whose intent was stored survives the app being killed: Alice's app is a child
// process (this test program again, as ChatViewKillChild.Run) over her boxes on disk and the
// parent's test server, whose message post never answers. The child sends from the chat view
// and reports once the outbox holds the intent; the parent kills it with SIGKILL, opens Alice's
// boxes itself, and the chat view shows the message as failed; resending it delivers it once.
#include <signal.h>

#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <iostream>

#include "core/json.h"
#include "integration/support/server_fixture.h"
#include "kest/kest.h"
#include "server/chat_service.h"
#include "e2ee/identity_trust_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "storage/temp_kest_dir.h"
#include "ui/screens/chats/chat_screens_support.h"
#include "ui/screens/chats/chat_view_page.h"

namespace varnel {
namespace {

using test::ChatInstallation;
using test::runTask;
using test::TestWindow;
using test::waitUntil;
using ui::ChatDetailScreen;
using ui::DisplayMessage;

constexpr const char* kChildEnv = "VARNEL_CHATVIEW_CHILD";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kText = "Nach dem Absturz";
constexpr const char* kIntentStored = "INTENT_STORED";

ApiServiceOptions optionsForCa(const std::string& caFile) {
  QFile file(QString::fromStdString(caFile));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("no CA file");
  ApiServiceOptions options;
  options.trustAnchors = QList<QSslCertificate>{QSslCertificate(file.readAll(), QSsl::Pem)};
  return options;
}

// Not a test of its own: the body of the child process, run only when the parent names it.
TEST(ChatViewKillChild, Run) {
  const char* env = std::getenv(kChildEnv);
  if (!env) GTEST_SKIP() << "runs only as the child of the chat view kill test";
  const OrderedJson config = parseJson(env);
  auto text = [&](const char* key) { return config.at(key).get<std::string>(); };
  kest::Kest().init(text("kestDir"));
  ChatInstallation alice("alice", text("baseUrl"), optionsForCa(text("caFile")));
  ASSERT_TRUE(alice.login(text("email"), kPassword));
  TestWindow window;
  auto* view = new ChatDetailScreen(*alice.container, text("chatId"), "Bob", false);
  window.show(view);
  ASSERT_TRUE(waitUntil([&] { return !view->state()->isLoading(); }, 60000));
  view->composer()->setText(kText);
  QTest::mouseClick(view->sendButton(), Qt::LeftButton);
  auto storage = alice.container->read(ui::storageServiceProvider);
  ASSERT_TRUE(waitUntil([&] {
    for (const OrderedJson& e : runTask(storage->listOutbox())) {
      if (e.value("plaintext", "") == kText) return true;
    }
    return false;
  }));
  std::cout << kIntentStored << std::endl;
  // Wait for the kill.
  waitUntil([] { return false; }, 120000);
}

class ChatViewKillTest : public test::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    ASSERT_TRUE(m_files.isValid());
    ServerTest::SetUp();
  }

  std::unique_ptr<ChatInstallation> signIn(const std::string& name, const std::string& email) {
    auto device = std::make_unique<ChatInstallation>(name, server().baseUrl(), trustingOptions());
    EXPECT_TRUE(device->login(email, kPassword));
    return device;
  }

  // What the safety-number screen does when the user marks every device of the peer verified.
  static void verifyAll(ChatInstallation& me, const std::string& peer) {
    auto trust = me.container->read(ui::identityTrustServiceProvider);
    const auto devices = runTask(trust->devicesFor(me.userId(), peer), 60000);
    ASSERT_FALSE(devices.empty());
    for (const DeviceTrust& d : devices) {
      ASSERT_TRUE(d.trust);
      runTask(
          trust->markVerified(peer, d.deviceId, d.trust->identityKey, d.trust->pqPublicKey, true));
    }
  }

  test::TempKestDir m_dir;
  QTemporaryDir m_files;
};

TEST_F(ChatViewKillTest, IntentStoredBeforeTheKillShowsAsFailedAfterRestart) {
  server().state().createUser("alice@example.org", kPassword);
  server().state().createUser("bob@example.org", kPassword);
  auto bob = signIn("bob", "bob@example.org");
  std::string chatId;
  {
    auto alice = signIn("alice", "alice@example.org");
    auto created =
        runTask(alice->container->read(ui::chatServiceProvider)->createDirectChat(bob->userId()));
    ASSERT_TRUE(created.isOk());
    chatId = created.ok()->data.id;
    verifyAll(*alice, bob->userId());
    verifyAll(*bob, alice->userId());
  }

  const QString caPath = m_files.filePath("ca.pem");
  {
    QFile ca(caPath);
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(test::testCertificates().ca.toPem());
  }
  testserver::Response stall;
  stall.kind = testserver::Response::Kind::stall;
  server().injectFault("POST", "/api/v1/messages", stall, -1);

  OrderedJson config = OrderedJson::object();
  config["kestDir"] = m_dir.path();
  config["baseUrl"] = server().baseUrl();
  config["caFile"] = caPath.toStdString();
  config["email"] = "alice@example.org";
  config["chatId"] = chatId;
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kChildEnv, QString::fromStdString(compactJson(config)));
  child.setProcessEnvironment(env);
  child.setProgram(QCoreApplication::applicationFilePath());
  child.setArguments({"--gtest_filter=ChatViewKillChild.Run"});
  child.start();
  QByteArray out;
  const bool stored = waitUntil(
      [&] {
        out += child.readAllStandardOutput();
        return out.contains(kIntentStored) || child.state() == QProcess::NotRunning;
      },
      120000);
  ASSERT_TRUE(stored && out.contains(kIntentStored))
      << out.right(2000).toStdString() << child.readAllStandardError().right(2000).toStdString();
  ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
  ASSERT_TRUE(child.waitForFinished(10000));
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

  // The app starts again: the chat view shows the message as failed, with its text to resend.
  server().clearFaults();
  auto alice = signIn("alice", "alice@example.org");
  TestWindow window;
  auto* view = new ChatDetailScreen(*alice->container, chatId, "Bob", false);
  window.show(view);
  ASSERT_TRUE(waitUntil([&] { return !view->state()->isLoading(); }, 60000));
  const auto& messages = view->state()->messages();
  ASSERT_EQ(messages.size(), 1u);
  const DisplayMessage failed = messages[0];
  EXPECT_TRUE(failed.isFailed);
  EXPECT_TRUE(failed.isMine);
  EXPECT_EQ(failed.text, kText);
  EXPECT_EQ(failed.originalText, std::optional<std::string>(kText));
  window.shoot("chat_view_failed_after_restart.png");

  runTask(view->state()->retryFailedMessage(failed.id, kText), 60000);
  ASSERT_EQ(view->state()->messages().size(), 1u);
  EXPECT_FALSE(view->state()->messages()[0].isFailed);
  auto page = runTask(alice->container->read(ui::messageServiceProvider)->getMessages(chatId));
  ASSERT_TRUE(page.isOk());
  EXPECT_EQ(page.ok()->data.size(), 1u) << "sent once";

  TestWindow bobWindow(true);
  auto* bobView = new ChatDetailScreen(*bob->container, chatId, "Alice", false);
  bobWindow.show(bobView);
  ASSERT_TRUE(waitUntil([&] { return !bobView->state()->isLoading(); }, 60000));
  ASSERT_EQ(bobView->state()->messages().size(), 1u);
  EXPECT_EQ(bobView->state()->messages()[0].text, kText);
}

}  // namespace
}  // namespace varnel
