// Sending survives SIGKILL. Device A of Alice is a child process (this test program, started
// again as OutboxCrashChild.Run) with its boxes on disk, real encryption and the test server of
// the parent over TLS; Bob's device lives in the parent and reads what arrives. A is killed at
// each step of a send, started again, and recovers as the app does (retryPending, then the
// user's retry of a message still shown as failed): every message reaches Bob exactly once,
// in order, and decrypts; none is lost, none is encrypted twice.
//
// A second case kills A at random moments while it sends message after message. Its rounds:
// VARNEL_OUTBOX_KILLS when set (the long run, started by hand), else a few.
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
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/errors.h"
#include "crypto/signer.h"
#include "crypto/sodium_provider.h"
#include "integration/support/e2ee_client.h"
#include "integration/support/server_fixture.h"
#include "kest/kest.h"
#include "models/message.h"
#include "server/api_service.h"
#include "server/auth_service.h"
#include "server/chat_service.h"
#include "server/device_identity_service.h"
#include "e2ee/durable_message_sender.h"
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

constexpr const char* kChildEnv = "VARNEL_OUTBOX_CHILD";
constexpr const char* kPassword = "pa55word-long";
constexpr const char* kLinePrefix = "@@outbox ";

// ---------------------------------------------------------------------------------------------
// The child: one installation of device A.

void say(const std::string& line) {
  const std::string text = kLinePrefix + line + "\n";
  if (::write(1, text.data(), text.size()) < 0) _exit(5);
}

// The cut: tell the parent where we are and wait for its SIGKILL.
[[noreturn]] void stopAt(const std::string& step) {
  say("at " + step);
  for (;;) pause();
}

class CutSender final : public DurableMessageSender {
 public:
  using DurableMessageSender::DurableMessageSender;
  // Where the send under way stops; empty: nowhere.
  std::string cut;

 protected:
  Task<ApiResult<Message>> postPacket(OrderedJson packet) override {
    if (cut == "prepared") stopAt(cut);
    ApiResult<Message> answer = co_await DurableMessageSender::postPacket(std::move(packet));
    if (answer.isOk() && cut == "posted") stopAt(cut);
    co_return answer;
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
    m_box = std::make_shared<KestStorage>("a_" + StorageService::secureBoxName(0), Bytes(32, 0x33));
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
    m_devices = std::make_shared<DeviceIdentityService>(m_storage, m_api);
    m_cache = std::make_shared<MessageCacheService>(m_storage, m_e2ee);
    m_sender = std::make_shared<CutSender>(m_e2ee, m_storage, std::make_shared<MessageService>(m_api),
                                           m_cache, m_signer, m_devices);
  }

  std::string text(const char* key) const { return m_config.at(key).get<std::string>(); }

  void setUp() {
    runTask(m_devices->registerWithServer());
    const auto published = runTask(m_e2ee->uploadKeyBundle(), 120000);
    if (!published.isOk()) throw std::runtime_error("bundle not published");
    IdentityTrustService trust(m_storage, m_e2ee);
    const auto bundle =
        runTask(m_e2ee->fetchKeyBundle(text("peerUserId"), text("peerDeviceId"), false));
    if (!bundle.isOk()) throw std::runtime_error("no peer bundle");
    const IdentityTrust seen = runTask(trust.checkAndPin(
        text("peerUserId"), text("peerDeviceId"), bundle.ok()->data["identity_key"].get<std::string>(),
        bundle.ok()->data["pq_public_key"].get<std::string>()));
    runTask(trust.markVerified(text("peerUserId"), text("peerDeviceId"), seen.identityKey,
                               seen.pqPublicKey, true));
    say("ready " + runTask(m_devices->deviceId()));
  }

  // What the app does after a start: the chat list's retry, then the user's retry of each
  // message still shown as failed.
  void recover() {
    say("found " + compactJson(forms()));
    runTask(m_sender->retryPending(), 60000);
    for (const OrderedJson& e : runTask(m_storage->listOutbox())) {
      if (DurableMessageSender::formOf(e) != DurableMessageSender::EntryForm::intent) continue;
      const std::string plaintext = e["plaintext"].get<std::string>();
      const auto result = runTask(sendPrepared(e["id"].get<std::string>(), plaintext), 60000);
      if (!result.isOk()) throw std::runtime_error("retry failed: " + result.error()->message);
    }
  }

  // One new message, cut where `cut` says.
  void sendOne(const std::string& id, const std::string& plaintext, const std::string& cut) {
    runTask(m_sender->saveIntent(text("chatId"), id, plaintext, m_me));
    say("intent " + id);
    if (cut == "intent") stopAt(cut);
    m_builderCut = cut == "built";
    m_sender->cut = cut;
    const auto result = runTask(sendPrepared(id, plaintext), 60000);
    m_sender->cut.clear();
    m_builderCut = false;
    if (!result.isOk()) throw std::runtime_error("send failed: " + result.error()->message);
    if (cut == "receipt") stopAt(cut);
    say("sent " + id);
  }

  // Each entry's form; for a receipt, whether the cache holds its text.
  OrderedJson forms() {
    OrderedJson out = OrderedJson::object();
    for (const OrderedJson& e : runTask(m_storage->listOutbox())) {
      const std::string id = e["id"].get<std::string>();
      switch (DurableMessageSender::formOf(e)) {
        case DurableMessageSender::EntryForm::intent: out[id] = "intent"; break;
        case DurableMessageSender::EntryForm::prepared:
          out[id] = DurableMessageSender::isRefused(e) ? "refused" : "prepared";
          break;
        case DurableMessageSender::EntryForm::receipt: {
          const auto cached = runTask(m_storage->loadMessage(
              text("chatId"), e["receipt"]["id"].get<std::string>()));
          out[id] = cached && cached->contains("text") ? "receipt+cached" : "receipt";
          break;
        }
      }
    }
    return out;
  }

 private:
  Task<ApiResult<Message>> sendPrepared(const std::string& id, const std::string& plaintext) {
    // The chat view makes sure of the session before it sends.
    co_await m_e2ee->ensureDirectSession(text("peerUserId"));
    std::shared_ptr<E2eeService> e2ee = m_e2ee;
    const std::string chatId = text("chatId");
    const std::string peer = text("peerUserId");
    const bool* builderCut = &m_builderCut;
    auto builder = [e2ee, chatId, peer, plaintext, builderCut]() -> Task<OrderedJson> {
      OrderedJson sealed = co_await e2ee->encryptDirectMessage(
          chatId, Bytes(plaintext.begin(), plaintext.end()), peer);
      // Inside the crypto transaction: the ratchet moved in memory, nothing is committed.
      if (*builderCut) stopAt("built");
      co_return sealed;
    };
    co_return co_await m_sender->send(chatId, builder, id, m_me, plaintext);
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
  std::shared_ptr<DeviceIdentityService> m_devices;
  std::shared_ptr<MessageCacheService> m_cache;
  std::shared_ptr<CutSender> m_sender;
  std::string m_me;
  bool m_builderCut = false;
};

// Not a test of its own: the body of the child process, run only when the parent names it.
TEST(OutboxCrashChild, Run) {
  const char* env = std::getenv(kChildEnv);
  if (!env) GTEST_SKIP() << "runs only as the child of the outbox kill tests";
  const OrderedJson config = parseJson(env);
  try {
    ChildDevice device(config);
    const std::string mode = config["mode"].get<std::string>();
    if (mode == "setup") {
      device.setUp();
    } else if (mode == "send") {
      device.recover();
      device.sendOne(device.text("id"), device.text("plaintext"), device.text("cut"));
    } else if (mode == "recover") {
      device.recover();
    } else if (mode == "loop") {
      device.recover();
      say("looping");
      for (int64_t i = config["first"].get<int64_t>();; ++i) {
        device.sendOne("temp_" + std::to_string(i), "msg " + std::to_string(i), "");
      }
    }
    say("outbox " + compactJson(device.forms()));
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
    m_process.setArguments({"--gtest_filter=OutboxCrashChild.Run"});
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
  std::optional<std::string> waitFor(const std::string& prefix, int timeoutMs = 60000) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
      if (auto found = find(prefix)) return found;
      if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
        readOutput();
        return find(prefix);
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
      readOutput();
    }
  }
  // Lets the event loop run for ms milliseconds, collecting output.
  void runFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
      readOutput();
    }
  }
  // Every line's text after "<prefix>", in order.
  std::vector<std::string> all(const std::string& prefix) {
    readOutput();
    std::vector<std::string> out;
    for (const std::string& line : m_lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  void sigkill() {
    ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
    m_process.waitForFinished(10000);
    readOutput();
  }
  bool finishedCleanly() {
    QDeadlineTimer deadline(120000);
    while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
      readOutput();
    }
    readOutput();
    return m_process.state() == QProcess::NotRunning &&
           m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
  }
  std::string transcript() {
    readOutput();
    return m_raw + m_process.readAllStandardError().toStdString();
  }

 private:
  void readOutput() {
    m_raw += m_process.readAllStandardOutput().toStdString();
    size_t start = 0;
    m_lines.clear();
    while (true) {
      const size_t end = m_raw.find('\n', start);
      if (end == std::string::npos) break;
      const std::string line = m_raw.substr(start, end - start);
      const size_t at = line.find(kLinePrefix);
      if (at != std::string::npos) m_lines.push_back(line.substr(at + std::string(kLinePrefix).size()));
      start = end + 1;
    }
  }
  std::optional<std::string> find(const std::string& prefix) {
    for (const std::string& line : m_lines) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::nullopt;
  }

  QProcess m_process;
  std::string m_raw;
  std::vector<std::string> m_lines;
};

class OutboxKillTest : public varnel::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_TRUE(m_parentDir.init());
    ASSERT_TRUE(m_childDir.isValid());
    m_alice = m_server->state().createUser("alice@example.org", kPassword).id;
    m_server->state().createUser("bob@example.org", kPassword);
    varnel::test::E2eeClientOptions options;
    options.name = "b1";
    options.email = "bob@example.org";
    options.password = kPassword;
    options.baseUrl = m_server->baseUrl();
    options.apiOptions = trustingOptions();
    options.clock = m_clock;
    bob = std::make_unique<varnel::test::E2eeClient>(std::move(options));
    bob->start();
    const auto chat = runTask(ChatService(bob->api()).createDirectChat(m_alice));
    ASSERT_TRUE(chat.isOk());
    m_chatId = chat.ok()->data.id;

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
    m_base["chatId"] = m_chatId;
    m_base["peerUserId"] = bob->userId();
    m_base["peerDeviceId"] = bob->deviceId();

    Child setup(config("setup"));
    const auto ready = setup.waitFor("ready ", 180000);
    ASSERT_TRUE(ready) << setup.transcript();
    ASSERT_TRUE(setup.finishedCleanly()) << setup.transcript();
    m_aliceDevice = *ready;
    // Bob has compared safety numbers with Alice's device.
    const auto bundle = runTask(bob->e2ee().fetchKeyBundle(m_alice, m_aliceDevice, false));
    ASSERT_TRUE(bundle.isOk());
    const IdentityTrust seen =
        runTask(bob->trust().checkAndPin(m_alice, m_aliceDevice,
                                         bundle.ok()->data["identity_key"].get<std::string>(),
                                         bundle.ok()->data["pq_public_key"].get<std::string>()));
    runTask(bob->trust().markVerified(m_alice, m_aliceDevice, seen.identityKey, seen.pqPublicKey,
                                      true));
  }

  void TearDown() override {
    bob.reset();
    ServerTest::TearDown();
  }

  OrderedJson config(const std::string& mode) const {
    OrderedJson c = m_base;
    c["mode"] = mode;
    return c;
  }

  // Every message of the chat that Bob has not read yet, opened by Bob in chat order.
  std::vector<std::string> bobReads() {
    MessagePageOptions page;
    page.after = m_lastRead.value_or("00000000-0000-0000-0000-000000000000");
    page.limit = 1000;
    const auto listed = runTask(MessageService(bob->api()).getMessages(m_chatId, page));
    if (!listed.isOk()) throw std::runtime_error("no messages: " + listed.error()->message);
    std::vector<std::string> texts;
    for (const Message& m : listed.ok()->data) {
      std::shared_ptr<E2eeService> e2ee = bob->e2eePtr();
      auto body = [e2ee, m, me = bob->userId()]() -> Task<Bytes> {
        co_await e2ee->verifyIncomingMessage(m, m.chat_id);
        co_return co_await e2ee->decryptDirectMessage(m.ciphertext, me, m.nonce, m.ratchet_pub_key,
                                                      m.sender_id, m.sender_device_id,
                                                      m.x3dh_ephemeral_key);
      };
      try {
        const Bytes plain = runTask(e2ee->cryptoTransaction(std::move(body)), 60000);
        texts.emplace_back(plain.begin(), plain.end());
      } catch (const std::exception& e) {
        // A second copy of a packet is a replay to Bob's ratchet.
        texts.push_back(std::string("<unreadable: ") + e.what() + ">");
      }
      m_lastRead = m.id;
    }
    return texts;
  }

  varnel::test::TempKestDir m_parentDir;
  QTemporaryDir m_childDir;
  std::unique_ptr<varnel::test::E2eeClient> bob;
  std::string m_alice;
  std::string m_aliceDevice;
  std::string m_chatId;
  OrderedJson m_base;
  std::optional<std::string> m_lastRead;
};

TEST_F(OutboxKillTest, AKillAtEveryStepOfASendEndsWithTheMessageSentExactlyOnce) {
  struct Cut {
    const char* step;
    // What the restarted device finds in the outbox for the message, before it recovers.
    const char* found;
    // Another device of the chat posts between the kill and the restart.
    bool otherPostsMeanwhile;
  };
  const std::vector<Cut> cuts = {
      {"intent", "intent", false},            // shown as failed; the user's retry sends it
      {"built", "intent", false},             // the crypto transaction never committed
      {"prepared", "prepared", false},        // retryPending posts the packet unchanged
      {"prepared", "prepared", true},         // ... and re-signs it on the new chain head
      {"posted", "prepared", false},          // the stored copy is taken as the receipt
      {"posted", "prepared", true},           // ... also when the chat moved on meanwhile
      {"receipt", "receipt+cached", false},   // nothing left to do
  };
  std::cout << "cut point | found after restart | other post meanwhile | on the server | Bob reads\n";
  int n = 0;
  int bobsOwn = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(std::string(cut.step) + (cut.otherPostsMeanwhile ? " + other post" : ""));
    const std::string id = "temp_" + std::to_string(++n);
    const std::string text = "message " + std::to_string(n);
    OrderedJson c = config("send");
    c["id"] = id;
    c["plaintext"] = text;
    c["cut"] = cut.step;
    {
      Child sending(c);
      ASSERT_TRUE(sending.waitFor(std::string("at ") + cut.step)) << sending.transcript();
      sending.sigkill();
    }
    std::vector<std::string> expected;
    if (cut.otherPostsMeanwhile) {
      // Bob writes too; the chain head the killed packet was signed on is gone. Bob reads
      // Alice's message first when it already reached the server.
      for (const std::string& t : bobReads()) expected.push_back(t);
      const std::string own = "from bob " + std::to_string(++bobsOwn);
      OrderedJson sealed = runTask(bob->e2ee().encryptDirectMessage(
          m_chatId, Bytes(own.begin(), own.end()), m_alice), 60000);
      const auto head = runTask(MessageService(bob->api()).getMessages(m_chatId, {std::nullopt, false, 1}));
      ASSERT_TRUE(head.isOk());
      std::string prev;
      if (!head.ok()->data.empty()) {
        const Message& h = head.ok()->data.front();
        prev = Signer::computeLeafHash(h.id, h.sender_id, h.ciphertext, h.nonce, h.signature,
                                       h.prev_message_hash);
      }
      sealed["sender_device_id"] = bob->deviceId();
      sealed["prev_message_hash"] = prev;
      const OrderedJson fields = bob->signer().signMessage(
          m_chatId, sealed["ciphertext"].get<std::string>(), sealed["nonce"].get<std::string>(),
          prev, bob->deviceId(), bob->userId(), "");
      for (const auto& [key, value] : fields.items()) sealed[key] = value;
      ASSERT_TRUE(runTask(MessageService(bob->api()).sendPrepared(sealed)).isOk());
      const auto page = runTask(MessageService(bob->api()).getMessages(m_chatId, {std::nullopt, false, 1}));
      m_lastRead = page.ok()->data.front().id;  // Bob's own message is not read back
    }

    Child restarted(config("recover"));
    const auto found = restarted.waitFor("found ");
    ASSERT_TRUE(found) << restarted.transcript();
    ASSERT_TRUE(restarted.finishedCleanly()) << restarted.transcript();
    const OrderedJson before = parseJson(*found);
    EXPECT_EQ(before.value(id, std::string("none")), cut.found);
    const OrderedJson after = parseJson(*restarted.waitFor("outbox "));
    for (const auto& [key, value] : after.items()) {
      EXPECT_EQ(value, "receipt+cached") << key;  // nothing pending, every text cached
    }

    for (const std::string& t : bobReads()) expected.push_back(t);
    int copies = 0;
    for (const std::string& t : expected) copies += t == text;
    EXPECT_EQ(copies, 1) << "Bob read: " << compactJson(OrderedJson(expected));
    int fromAlice = 0;
    for (const auto& m : m_server->state().chats.find(m_chatId)->messages) {
      fromAlice += m["sender_id"] == m_alice;
    }
    EXPECT_EQ(fromAlice, n) << "Bob read: " << compactJson(OrderedJson(expected));
    const size_t onServer = m_server->state().chats.find(m_chatId)->messages.size();
    std::cout << cut.step << " | " << before.value(id, std::string("none")) << " | "
              << (cut.otherPostsMeanwhile ? "yes" : "no") << " | " << onServer
              << " messages in all | " << copies << "x \"" << text << "\"\n";
  }
  // Alice's messages, one each, plus Bob's.
  EXPECT_EQ(m_server->state().chats.find(m_chatId)->messages.size(), cuts.size() + bobsOwn);
}

TEST_F(OutboxKillTest, KillsAtRandomMomentsLoseNoMessageAndSendNoneTwice) {
  const char* env = std::getenv("VARNEL_OUTBOX_KILLS");
  const int rounds = env && std::atoi(env) > 0 ? std::atoi(env) : 10;
  std::mt19937 rng(20261216);
  const auto started = std::chrono::steady_clock::now();
  int64_t next = 0;
  int64_t highestIntent = -1;
  std::vector<std::string> read;
  // Where the kills landed, as the next start found the outbox: per form, the rounds that
  // found an entry of it still unconfirmed.
  std::map<std::string, int> landed;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    OrderedJson c = config("loop");
    c["first"] = next;
    Child looping(c);
    ASSERT_TRUE(looping.waitFor("looping", 60000)) << looping.transcript();
    std::set<std::string> pending;
    const OrderedJson found = parseJson(*looping.waitFor("found "));
    for (const auto& [key, value] : found.items()) {
      if (value != "receipt+cached") pending.insert(value.get<std::string>());
    }
    for (const std::string& form : pending) ++landed[form];
    if (pending.empty() && round > 0) ++landed["between messages"];
    looping.runFor(static_cast<int>(rng() % 1500));
    looping.sigkill();
    for (const std::string& intent : looping.all("intent temp_")) {
      highestIntent = std::max<int64_t>(highestIntent, std::stoll(intent));
    }
    next = highestIntent + 1;
    for (const std::string& t : bobReads()) read.push_back(t);
  }
  Child restarted(config("recover"));
  ASSERT_TRUE(restarted.finishedCleanly()) << restarted.transcript();
  const OrderedJson after = parseJson(*restarted.waitFor("outbox "));
  for (const auto& [key, value] : after.items()) EXPECT_EQ(value, "receipt+cached") << key;
  for (const std::string& t : bobReads()) read.push_back(t);

  // Every message whose intent was stored, once each, in the order written.
  std::vector<std::string> expected;
  for (int64_t i = 0; i < static_cast<int64_t>(read.size()); ++i) {
    expected.push_back("msg " + std::to_string(i));
  }
  EXPECT_EQ(read, expected);
  EXPECT_GE(static_cast<int64_t>(read.size()), highestIntent + 1);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << rounds << " kills at random moments: " << read.size()
            << " messages sent, each read once, in order; " << seconds << " s\n";
  for (const auto& [form, count] : landed) {
    std::cout << "  restarts that found " << form << ": " << count << "\n";
  }
}

}  // namespace
