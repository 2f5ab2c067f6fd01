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
#include "integration/support/kill_child.h"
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
using test::childSay;
using test::KillChild;
using test::KillChildProgram;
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


constexpr KillChildProgram kSendPathChild{"VARNEL_CHATVIEW_SENDPATH_CHILD",
                                          "ChatViewKillChild.SendPath", "SENDPATH "};

bool outboxHolds(StorageService& storage, const std::string& text) {
  for (const OrderedJson& e : runTask(storage.listOutbox())) {
    if (e.value("plaintext", "") == text) return true;
  }
  return false;
}

// Not a test of its own: one row of the send path's kill table. It first reports what the row
// before left of its text ("check"): the stored draft and whether an intent holds it. Then it
// types "text", sends it and reports where it stands, holding the storage where "mode" says.
TEST(ChatViewKillChild, SendPath) {
  const char* env = std::getenv(kSendPathChild.configEnv);
  if (!env) GTEST_SKIP() << "runs only as the child of the send path kill table";
  const OrderedJson config = parseJson(env);
  auto text = [&](const char* key) { return config.at(key).get<std::string>(); };
  kest::Kest().init(text("kestDir"));
  ChatInstallation alice("alice", text("baseUrl"), optionsForCa(text("caFile")));
  ASSERT_TRUE(alice.login(text("email"), kPassword));
  auto storage = alice.container->read(ui::storageServiceProvider);
  if (config.contains("check")) {
    const std::optional<std::string> draft =
        runTask(storage->loadDraft(text("baseUrl"), text("chatId")));
    childSay(kSendPathChild, "DRAFT " + draft.value_or("-"));
    childSay(kSendPathChild,
             std::string("INTENT ") + (outboxHolds(*storage, text("check")) ? "yes" : "no"));
  }
  const std::string mode = text("mode");
  if (mode == "check") return;
  TestWindow window;
  auto* view = new ChatDetailScreen(*alice.container, text("chatId"), "Bob", false);
  window.show(view);
  ASSERT_TRUE(waitUntil([&] { return !view->state()->isLoading(); }, 60000));
  const std::string sent = text("text");
  view->composer()->setText(QString::fromStdString(sent));
  ASSERT_TRUE(waitUntil([&] {
    return runTask(storage->loadDraft(text("baseUrl"), text("chatId"))) ==
           std::optional<std::string>(sent);
  }));
  std::shared_ptr<async::Completer<void>> hold;
  if (mode == "beforeIntent") hold = alice.secure->holdNextRead("outbox/");
  if (mode == "midCommit") hold = alice.secure->holdNextWrite("drafts/");
  QTest::mouseClick(view->sendButton(), Qt::LeftButton);
  childSay(kSendPathChild, "CLICKED");
  if (hold) {
    ASSERT_TRUE(waitUntil(
        [&] { return alice.secure->heldReads() + alice.secure->heldWrites() == 1; }));
    childSay(kSendPathChild, "HELD");
  }
  if (mode == "afterIntent") {
    ASSERT_TRUE(waitUntil([&] { return outboxHolds(*storage, sent); }));
    childSay(kSendPathChild, "HELD");
  }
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
  void TearDown() override {
    // Before the server goes, as the test's own installations do.
    bob.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<ChatInstallation> signIn(const std::string& name, const std::string& email) {
    auto device = std::make_unique<ChatInstallation>(name, server().baseUrl(), trustingOptions());
    EXPECT_TRUE(device->login(email, kPassword));
    return device;
  }

  // Alice and Bob, a direct chat between them with each side's verification (Bob's only when
  // asked), the test CA in a file for the child, and message posts that never answer. Fills
  // bob, chatId and caPath.
  void prepareChat(bool bobVerifies) {
    server().state().createUser("alice@example.org", kPassword);
    server().state().createUser("bob@example.org", kPassword);
    bob = signIn("bob", "bob@example.org");
    {
      auto alice = signIn("alice", "alice@example.org");
      auto created = runTask(
          alice->container->read(ui::chatServiceProvider)->createDirectChat(bob->userId()));
      ASSERT_TRUE(created.isOk());
      chatId = created.ok()->data.id;
      test::verifyAllDevices(*alice, bob->userId());
      if (bobVerifies) test::verifyAllDevices(*bob, alice->userId());
    }
    caPath = m_files.filePath("ca.pem");
    {
      QFile ca(caPath);
      ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
      ca.write(test::testCertificates().ca.toPem());
    }
    testserver::Response stall;
    stall.kind = testserver::Response::Kind::stall;
    server().injectFault("POST", "/api/v1/messages", stall, -1);
  }

  std::unique_ptr<ChatInstallation> bob;
  std::string chatId;
  QString caPath;
  test::TempKestDir m_dir;
  QTemporaryDir m_files;
};

TEST_F(ChatViewKillTest, IntentStoredBeforeTheKillShowsAsFailedAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(prepareChat(true));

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

// The send path killed at every step: with the intent's transaction held before it wrote
// anything, with its commit held half-way (the journal written, the draft not yet removed),
// once the intent is stored, and at moments right after the press. Each start after a kill
// finds the text either as the draft or as an intent, never both and never neither.
TEST_F(ChatViewKillTest, AKillOnTheSendPathLeavesTheDraftOrTheIntentNeverBoth) {
  // The posts never answer: what the kill leaves is all there is.
  ASSERT_NO_FATAL_FAILURE(prepareChat(false));

  enum class Left { draft, intent, either };
  struct Row {
    const char* mode;
    int killAfterMs;  // after the child's report
    Left left;
  };
  const std::vector<Row> rows{{"beforeIntent", 0, Left::draft}, {"midCommit", 0, Left::intent},
                              {"afterIntent", 0, Left::intent}, {"timed", 0, Left::either},
                              {"timed", 40, Left::either},      {"timed", 200, Left::either}};
  OrderedJson base = OrderedJson::object();
  base["kestDir"] = m_dir.path();
  base["baseUrl"] = server().baseUrl();
  base["caFile"] = caPath.toStdString();
  base["email"] = "alice@example.org";
  base["chatId"] = chatId;
  std::optional<std::string> previousText;
  std::optional<Left> previousLeft;
  for (size_t i = 0; i <= rows.size(); ++i) {
    OrderedJson config = base;
    const bool last = i == rows.size();
    config["mode"] = last ? "check" : rows[i].mode;
    const std::string sent = "Zeile " + std::to_string(i + 1) + " nach dem Absturz";
    config["text"] = sent;
    if (previousText) config["check"] = *previousText;
    KillChild child(kSendPathChild, config);
    if (previousText) {
      const std::optional<std::string> draft = child.waitFor("DRAFT ");
      const std::optional<std::string> intent = child.waitFor("INTENT ");
      ASSERT_TRUE(draft && intent) << child.transcript();
      const bool asDraft = *draft == *previousText;
      const bool asIntent = *intent == "yes";
      EXPECT_NE(asDraft, asIntent) << "row " << i << ": draft \"" << *draft << "\", intent "
                                   << *intent;
      if (*previousLeft == Left::draft) EXPECT_TRUE(asDraft) << "row " << i;
      if (*previousLeft == Left::intent) EXPECT_TRUE(asIntent) << "row " << i;
    }
    if (last) {
      EXPECT_TRUE(child.finishedCleanly()) << child.transcript();
      break;
    }
    const char* report = std::string(rows[i].mode) == "timed" ? "CLICKED" : "HELD";
    ASSERT_TRUE(child.waitFor(report)) << child.transcript();
    if (rows[i].killAfterMs > 0) child.runFor(rows[i].killAfterMs);
    child.sigkill();
    previousText = sent;
    previousLeft = rows[i].left;
  }
}

}  // namespace
}  // namespace varnel
