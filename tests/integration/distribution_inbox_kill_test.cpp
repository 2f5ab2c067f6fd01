// The distribution inbox survives SIGKILL between queuing a message and receiving it. Alice's
// device is a child process (this test program, started again as InboxCrashChild.Run) with its
// boxes on disk and the parent's test server over TLS; Bob's device lives in the parent and
// writes: a sender-key delivery and a text into the direct chat, a message into the group. The
// child is killed the moment a receipt begins, once for the delivery and once for the text; each
// restart finds the killed message queued with the cursor past it, its replay receives it, and
// in the end the group message decrypts and nothing is left in the queue.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/inbox_support.h"
#include "integration/support/server_fixture.h"
#include "kest/kest.h"
#include "models/message.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "e2ee/distribution_inbox_sync.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/identity_trust_service.h"
#include "storage/kest_storage.h"
#include "e2ee/message_cache_service.h"
#include "server/message_service.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "server/token_store.h"
#include "support/async_test.h"

using namespace varnel;
using varnel::test::runTask;

namespace {

constexpr const char* kChildEnv = "VARNEL_INBOX_CHILD";
constexpr const char* kPassword = "pa55word-long";
constexpr const char* kLinePrefix = "@@inbox ";
constexpr const char* kZero = "00000000-0000-0000-0000-000000000000";

// ---------------------------------------------------------------------------------------------
// The child: Alice's one device.

void say(const std::string& line) {
  const std::string text = kLinePrefix + line + "\n";
  if (::write(1, text.data(), text.size()) < 0) _exit(5);
}

class CutInbox final : public DistributionInboxSync {
 public:
  using DistributionInboxSync::DistributionInboxSync;
  std::string cutAt;  // the message id whose receipt the kill interrupts; empty: none

 private:
  void receiving(const Message& message, const std::string&) override {
    if (cutAt.empty() || message.id != cutAt) return;
    say("at " + message.id);
    for (;;) pause();
  }
};

class ChildDevice {
 public:
  explicit ChildDevice(const OrderedJson& config) : m_config(config) {
    kest::Kest().init(text("dataDir"));
    m_sodium->init();
    QFile caFile(QString::fromStdString(text("caFile")));
    if (!caFile.open(QIODevice::ReadOnly)) throw std::runtime_error("no CA file");
    ApiServiceOptions options;
    options.trustAnchors = QList<QSslCertificate>{QSslCertificate(caFile.readAll(), QSsl::Pem)};
    m_api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), options);
    m_api->updateBaseUrl(text("baseUrl"));
    AuthService auth(m_api);
    const auto login = runTask(auth.login(text("email"), kPassword));
    if (!login.isOk()) throw std::runtime_error("login failed: " + login.error()->message);
    const auto profile = runTask(auth.getMyProfile());
    if (!profile.isOk()) throw std::runtime_error("no profile");
    m_me = profile.ok()->data.id;

    m_settings = std::make_shared<KestStorage>("a_messenger_prefs", std::nullopt);
    m_box = std::make_shared<KestStorage>("a_" + StorageService::secureBoxName(0), Bytes(32, 0x35));
    m_secure = std::make_shared<SwitchableStorageBackend>();
    runTask(m_secure->attach(m_box));
    m_storage = std::make_shared<StorageService>(m_settings, m_secure);
    m_storage->setCurrentUserId(m_me);
    if (auto stored = runTask(m_storage->loadMLDSAKeyPair())) {
      m_signer->setKeyPair(MLDSAKeyPair::fromJson(*stored));
    } else {
      m_signer->generateKeyPair();
      runTask(m_storage->saveMLDSAKeyPair(m_signer->keyPair()->toJson()));
    }
    m_e2ee = std::make_shared<E2eeService>(m_api, m_signer, m_sodium, m_storage);
    m_e2ee->currentUserId = m_me;
    runTask(m_e2ee->init(), 60000);
    m_chats = std::make_shared<ChatService>(m_api);
    m_messages = std::make_shared<MessageService>(m_api);
    m_cache = std::make_shared<MessageCacheService>(
        m_storage, m_e2ee, MessageCacheService::membersFromChatService(m_chats));
    m_inbox = std::make_shared<CutInbox>(m_cache, m_messages, m_storage);
  }

  std::string text(const char* key) const { return m_config.at(key).get<std::string>(); }

  void setUp() {
    runTask(m_e2ee->deviceIdentity().registerWithServer());
    const auto published = runTask(m_e2ee->uploadKeyBundle(), 120000);
    if (!published.isOk()) throw std::runtime_error("bundle not published");
    IdentityTrustService trust(m_storage, m_e2ee);
    const auto bundle =
        runTask(m_e2ee->fetchKeyBundle(text("peerUserId"), text("peerDeviceId"), false));
    if (!bundle.isOk()) throw std::runtime_error("no peer bundle");
    const IdentityTrust seen = runTask(
        trust.checkAndPin(text("peerUserId"), text("peerDeviceId"),
                          bundle.ok()->data["identity_key"].get<std::string>(),
                          bundle.ok()->data["pq_public_key"].get<std::string>()));
    runTask(trust.markVerified(text("peerUserId"), text("peerDeviceId"), seen.identityKey,
                               seen.pqPublicKey, true));
    say("ready " + runTask(m_e2ee->deviceIdentity().deviceId()));
  }

  void sync() {
    say("before " + compactJson(state()));
    m_inbox->cutAt = text("cut");
    runTask(m_inbox->sync(text("chatId"), m_me), 120000);
    say("after " + compactJson(state()));
  }

 private:
  // The chat's queue and cursor, the texts the cache holds for it, and how the group message
  // reads now.
  OrderedJson state() {
    const std::string chatId = text("chatId");
    OrderedJson out = OrderedJson::object();
    OrderedJson queued = OrderedJson::array();
    for (const OrderedJson& p : runTask(m_storage->pendingInboundPackets(chatId))) {
      queued.push_back(p["message"]["id"]);
    }
    out["queued"] = queued;
    const auto cursor =
        runTask(m_storage->loadLastDistributionCheckId(std::string("inbox_v2_") + chatId));
    out["cursor"] = cursor.value_or("");
    OrderedJson texts = OrderedJson::object();
    const std::string prefix = m_storage->chatMessagesPrefix(chatId);
    for (const auto& [key, record] : runTask(m_storage->listAllMessages())) {
      if (key.rfind(prefix, 0) == 0 && record.contains("text")) {
        texts[toString(base64UrlDecode(key.substr(prefix.size())))] = record["text"];
      }
    }
    out["texts"] = texts;
    MessagePageOptions page;
    page.after = kZero;
    page.limit = 100;
    const auto listed = runTask(m_messages->getMessages(text("groupId"), page));
    if (!listed.isOk()) throw std::runtime_error("no group messages");
    for (const Message& m : listed.ok()->data) {
      if (m.id != text("groupMessageId")) continue;
      const CachedMessage read =
          runTask(m_cache->getOrDecrypt(m, text("groupId"), true, m_me), 60000);
      out["group"] = read.text.empty() ? toString(read.status) : read.text;
    }
    return out;
  }

  OrderedJson m_config;
  std::shared_ptr<SodiumProvider> m_sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<Signer> m_signer = std::make_shared<Signer>();
  std::shared_ptr<ApiService> m_api;
  std::shared_ptr<KestStorage> m_settings;
  std::shared_ptr<KestStorage> m_box;
  std::shared_ptr<SwitchableStorageBackend> m_secure;
  std::shared_ptr<StorageService> m_storage;
  std::shared_ptr<E2eeService> m_e2ee;
  std::shared_ptr<ChatService> m_chats;
  std::shared_ptr<MessageService> m_messages;
  std::shared_ptr<MessageCacheService> m_cache;
  std::shared_ptr<CutInbox> m_inbox;
  std::string m_me;
};

// Not a test of its own: the body of the child process, run only when the parent names it.
TEST(InboxCrashChild, Run) {
  const char* env = std::getenv(kChildEnv);
  if (!env) GTEST_SKIP() << "runs only as the child of the inbox kill test";
  const OrderedJson config = parseJson(env);
  try {
    ChildDevice device(config);
    if (config["mode"] == "setup") {
      device.setUp();
    } else {
      device.sync();
    }
  } catch (const std::exception& e) {
    say(std::string("error ") + e.what());
    FAIL() << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// The parent.

class Child {
 public:
  explicit Child(const OrderedJson& config) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildEnv, QString::fromStdString(compactJson(config)));
    m_process.setProcessEnvironment(env);
    m_process.setProgram(QCoreApplication::applicationFilePath());
    m_process.setArguments({"--gtest_filter=InboxCrashChild.Run"});
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
  }
  ~Child() {
    if (m_process.state() != QProcess::NotRunning) {
      m_process.kill();
      m_process.waitForFinished(5000);
    }
  }

  // The text after "<prefix>" of the first such line, spinning the event loop (the parent's
  // test server must keep answering) until it comes; none when the child ended first.
  std::optional<std::string> waitFor(const std::string& prefix, int timeoutMs = 120000) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
      readOutput();
      if (auto found = find(prefix)) return found;
      if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
        m_process.waitForFinished(1000);
        readOutput();
        return find(prefix);
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
  }
  void sigkill() {
    ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
    m_process.waitForFinished(10000);
  }
  bool finishedCleanly() {
    QDeadlineTimer deadline(120000);
    while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return m_process.state() == QProcess::NotRunning &&
           m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
  }
  std::string transcript() {
    readOutput();
    return m_raw + m_process.readAllStandardError().toStdString();
  }

 private:
  void readOutput() { m_raw += m_process.readAllStandardOutput().toStdString(); }
  std::optional<std::string> find(const std::string& prefix) const {
    const std::string marker = kLinePrefix + prefix;
    const size_t at = m_raw.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = m_raw.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return m_raw.substr(at + marker.size(), end - at - marker.size());
  }

  QProcess m_process;
  std::string m_raw;
};

class InboxKillTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_parentDir.init());
    ASSERT_TRUE(m_childDir.isValid());
    m_alice = m_server->state().createUser("alice@example.org", kPassword).id;
    m_server->state().createUser("bob@example.org", kPassword);
    varnel::test::E2eeClientOptions options;
    options.name = "kb1";
    options.email = "bob@example.org";
    options.password = kPassword;
    options.baseUrl = m_server->baseUrl();
    options.apiOptions = trustingOptions();
    options.clock = m_clock;
    bob = std::make_unique<varnel::test::E2eeClient>(std::move(options));
    bob->start();

    ASSERT_TRUE(QDir().mkpath(m_childDir.filePath("data")));
    const QString caPath = m_childDir.filePath("ca.pem");
    QFile ca(caPath);
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(varnel::test::testCertificates().ca.toPem());
    ca.close();
    m_base = OrderedJson::object();
    m_base["dataDir"] = m_childDir.filePath("data").toStdString();
    m_base["caFile"] = caPath.toStdString();
    m_base["baseUrl"] = m_server->baseUrl();
    m_base["email"] = "alice@example.org";
    m_base["peerUserId"] = bob->userId();
    m_base["peerDeviceId"] = bob->deviceId();

    OrderedJson setup = m_base;
    setup["mode"] = "setup";
    Child child(setup);
    const auto ready = child.waitFor("ready ");
    ASSERT_TRUE(ready) << child.transcript();
    ASSERT_TRUE(child.finishedCleanly()) << child.transcript();
    m_aliceDevice = *ready;
    varnel::test::pinDevice(*bob, m_alice, m_aliceDevice);
  }

  void TearDown() override {
    bob.reset();
    ServerTest::TearDown();
  }

  // One start of Alice's device that syncs the direct chat; killed as the receipt of `cut`
  // begins, or left to finish when `cut` is empty. What it found before the sync (and after it,
  // when it finished).
  struct Run {
    OrderedJson before;
    std::optional<OrderedJson> after;
  };
  Run startAndSync(const std::string& cut) {
    OrderedJson config = m_base;
    config["mode"] = "sync";
    config["cut"] = cut;
    Child child(config);
    Run run;
    const auto before = child.waitFor("before ");
    if (!before) throw std::runtime_error("child did not start: " + child.transcript());
    run.before = parseJson(*before);
    if (!cut.empty()) {
      const auto at = child.waitFor("at ");
      if (at != cut) throw std::runtime_error("child not stopped at " + cut + ": " +
                                              child.transcript());
      child.sigkill();
      return run;
    }
    const auto after = child.waitFor("after ");
    if (!after || !child.finishedCleanly()) {
      throw std::runtime_error("child did not finish: " + child.transcript());
    }
    run.after = parseJson(*after);
    return run;
  }

  varnel::test::TempKestDir m_parentDir;
  QTemporaryDir m_childDir;
  std::unique_ptr<varnel::test::E2eeClient> bob;
  std::string m_alice;
  std::string m_aliceDevice;
  OrderedJson m_base;
};

TEST_F(InboxKillTest, AKillBetweenQueuingAndReceivingLosesNothing) {
  const auto group = runTask(bob->chats().createGroupChat("Kill", {m_alice}));
  ASSERT_TRUE(group.isOk()) << group.error()->message;
  const std::string groupId = group.ok()->data.id;
  runTask(bob->e2ee().rotateOwnSenderKey(groupId), 60000);
  const varnel::test::PostedDelivery delivery =
      varnel::test::postSenderKeyDelivery(*bob, groupId, m_alice, m_aliceDevice);
  const std::string direct = delivery.directChatId;
  const Message text = varnel::test::postDirectText(*bob, direct, m_alice, "eins");
  const Message inGroup = varnel::test::postGroupText(*bob, groupId, "Gruppe liest mit");
  m_base["chatId"] = direct;
  m_base["groupId"] = groupId;
  m_base["groupMessageId"] = inGroup.id;
  const std::string d = delivery.message.id;

  // Killed as the delivery's receipt begins: it is queued and the cursor is past it.
  const Run first = startAndSync(d);
  EXPECT_EQ(first.before["queued"], OrderedJson::array());
  EXPECT_EQ(first.before["cursor"], "");
  EXPECT_EQ(first.before["group"], "MessageDecryptStatus.keyNotYetReceived");

  // The restart's replay applies the key; then it is killed as the text's receipt begins.
  const Run second = startAndSync(text.id);
  EXPECT_EQ(second.before["queued"], OrderedJson::array({d}));
  EXPECT_EQ(second.before["cursor"], d);
  EXPECT_EQ(second.before["group"], "MessageDecryptStatus.keyNotYetReceived");

  // The last start finds the text queued, receives it from the queue and reads nothing new.
  const Run third = startAndSync("");
  EXPECT_EQ(third.before["queued"], OrderedJson::array({text.id}));
  EXPECT_EQ(third.before["cursor"], text.id);
  EXPECT_EQ(third.before["group"], "Gruppe liest mit");
  ASSERT_TRUE(third.after);
  EXPECT_EQ((*third.after)["queued"], OrderedJson::array());
  EXPECT_EQ((*third.after)["cursor"], text.id);
  EXPECT_EQ((*third.after)["texts"], (OrderedJson{{text.id, "eins"}}));
  EXPECT_EQ((*third.after)["group"], "Gruppe liest mit");
}

}  // namespace
