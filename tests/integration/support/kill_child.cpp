/*
 * Lets a test kill a real messenger process at any moment and start it again over the same data.
 * KillChild launches the running test executable once more, limited to one test, and follows it
 * through prefixed lines on standard output. ChildInstallation is the child's side: it rebuilds
 * the device from a JSON config and reuses what an earlier run stored. KillCampaignTest keeps the
 * server and the peer bob in the parent, and its setUpChild has to succeed before bob can trust
 * the child's device.
 */
#include "integration/support/kill_child.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <stdexcept>

#include "e2ee/identity_trust_service.h"
#include "integration/support/inbox_support.h"
#include "kest/kest.h"
#include "server/auth_service.h"
#include "server/token_store.h"
#include "support/async_test.h"

namespace varnel::test {

void childSay(const KillChildProgram& program, const std::string& line) {
  // Written straight to descriptor 1, past any stdio buffer, so a line already reported is not
  // lost when the process is killed right after. A failed write ends the child at once.
  const std::string text = program.linePrefix + line + "\n";
  if (::write(1, text.data(), text.size()) < 0) _exit(5);
}

ChildInstallation::ChildInstallation(const OrderedJson& c, uint8_t boxKeyByte) : config(c) {
  // The data folder is set before any box is opened. Runs that are to continue one another need
  // the same folder and the same boxKeyByte.
  kest::Kest().init(text("dataDir"));
  sodium->init();
  QFile caFile(QString::fromStdString(text("caFile")));
  if (!caFile.open(QIODevice::ReadOnly)) throw std::runtime_error("no CA file");
  ApiServiceOptions options;
  // The client accepts the test server's certificate only through this CA, which the parent wrote
  // to a file.
  options.trustAnchors = QList<QSslCertificate>{QSslCertificate(caFile.readAll(), QSsl::Pem)};
  api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), options);
  api->updateBaseUrl(text("baseUrl"));
  AuthService auth(api);
  const auto login = runTask(auth.login(text("email"), kKillCampaignPassword));
  if (!login.isOk()) throw std::runtime_error("login failed: " + login.error()->message);
  const auto profile = runTask(auth.getMyProfile());
  if (!profile.isOk()) throw std::runtime_error("no profile");
  me = profile.ok()->data.id;

  settings = std::make_shared<KestStorage>("a_messenger_prefs", std::nullopt);
  box = std::make_shared<KestStorage>("a_" + StorageService::secureBoxName(0),
                                      Bytes(32, boxKeyByte));
  secure = std::make_shared<SwitchableStorageBackend>();
  runTask(secure->attach(box));
  storage = std::make_shared<StorageService>(settings, secure);
  storage->setCurrentUserId(me);
  // The first run finds no pair, creates one and saves it; later runs load it and so sign with the
  // same key as before.
  if (auto stored = runTask(storage->loadMLDSAKeyPair())) {
    signer->setKeyPair(MLDSAKeyPair::fromJson(*stored));
  } else {
    signer->generateKeyPair();
    // Saved before registerAndVerifyPeer can publish the public key, so a kill after publication
    // does not leave the server with a key whose private half is lost.
    runTask(storage->saveMLDSAKeyPair(signer->keyPair()->toJson()));
  }
  e2ee = std::make_shared<E2eeService>(api, signer, sodium, storage);
  e2ee->currentUserId = me;
  runTask(e2ee->init(), 60000);
}

// Publishes this device first and then pins the peer's published keys as verified. The returned
// device id is what the parent needs to pin the child in turn.
std::string ChildInstallation::registerAndVerifyPeer(DeviceIdentityService& devices) {
  runTask(devices.registerWithServer());
  const auto published = runTask(e2ee->uploadKeyBundle(), 120000);
  if (!published.isOk()) throw std::runtime_error("bundle not published");
  IdentityTrustService trust(storage, e2ee);
  const auto bundle = runTask(e2ee->fetchKeyBundle(text("peerUserId"), text("peerDeviceId"), false));
  if (!bundle.isOk()) throw std::runtime_error("no peer bundle");
  const IdentityTrust seen =
      runTask(trust.checkAndPin(text("peerUserId"), text("peerDeviceId"),
                                bundle.ok()->data["identity_key"].get<std::string>(),
                                bundle.ok()->data["pq_public_key"].get<std::string>()));
  runTask(trust.markVerified(text("peerUserId"), text("peerDeviceId"), seen.identityKey,
                             seen.pqPublicKey, true));
  return runTask(devices.deviceId());
}

KillChild::KillChild(const KillChildProgram& program, const OrderedJson& config)
    : m_linePrefix(program.linePrefix) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The whole config travels as one line of JSON in an environment variable, which leaves the
  // command line to gtest.
  env.insert(program.configEnv, QString::fromStdString(compactJson(config)));
  m_process.setProcessEnvironment(env);
  m_process.setProgram(QCoreApplication::applicationFilePath());
  m_process.setArguments({QString("--gtest_filter=") + program.testName});
  // Kept apart so that log output on standard error cannot break up the lines that readOutput
  // parses.
  m_process.setProcessChannelMode(QProcess::SeparateChannels);
  m_process.start();
}

KillChild::~KillChild() {
  if (m_process.state() != QProcess::NotRunning) {
    // A test that fails early must not leave a child running on the shared data folder.
    m_process.kill();
    m_process.waitForFinished(5000);
  }
}

// Searches all output since the start, not just new lines, and returns the rest of the first
// match: "ready " on the line "ready d1" gives "d1". Asking again for the same prefix gives the
// same line, so repeated reports have to be read with all().
std::optional<std::string> KillChild::waitFor(const std::string& prefix, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    readOutput();
    if (auto found = find(prefix)) return found;
    if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
      m_process.waitForFinished(1000);
      // Reads once more after the exit or the timeout, because the child's last lines may have
      // arrived since the previous read.
      readOutput();
      return find(prefix);
    }
    // Processing events instead of blocking keeps Qt objects of this thread, including the process
    // itself, working while the child runs.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
}

void KillChild::runFor(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    readOutput();
  }
}

std::vector<std::string> KillChild::all(const std::string& prefix) {
  readOutput();
  std::vector<std::string> out;
  for (const std::string& line : m_lines) {
    // With position 0, rfind matches only at the start of the line.
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

void KillChild::sigkill() {
  ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
  m_process.waitForFinished(10000);
  // What the child wrote before it died is still in the pipe and counts as reported.
  readOutput();
}

bool KillChild::finishedCleanly() {
  QDeadlineTimer deadline(120000);
  while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    readOutput();
  }
  readOutput();
  // All three are needed: still running after two minutes, death by a signal and a failed gtest
  // run, which exits with a nonzero code, each give false.
  return m_process.state() == QProcess::NotRunning &&
         m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

std::string KillChild::transcript() {
  readOutput();
  // Reading standard error empties it, so a second call returns only what came in later, whereas
  // standard output is kept in full.
  return m_raw + m_process.readAllStandardError().toStdString();
}

void KillChild::readOutput() {
  m_raw += m_process.readAllStandardOutput().toStdString();
  // The list is rebuilt from the complete text each time, so no line appears twice. A last line
  // without its newline stays out until the rest arrives.
  m_lines.clear();
  size_t start = 0;
  for (;;) {
    const size_t end = m_raw.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = m_raw.substr(start, end - start);
    // The prefix may stand anywhere in the line, since other output can precede it without a
    // newline. With the prefix "@@", "abc@@ready d1" becomes "ready d1".
    const size_t at = line.find(m_linePrefix);
    if (at != std::string::npos) m_lines.push_back(line.substr(at + m_linePrefix.size()));
    start = end + 1;
  }
}

std::optional<std::string> KillChild::find(const std::string& prefix) const {
  for (const std::string& line : m_lines) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return std::nullopt;
}

void KillCampaignTest::SetUp() {
  ServerTest::SetUp();
  ASSERT_TRUE(m_parentDir.init());
  ASSERT_TRUE(m_childDir.isValid());
  m_alice = m_server->state().createUser("alice@example.org", kKillCampaignPassword).id;
  m_server->state().createUser("bob@example.org", kKillCampaignPassword);
  E2eeClientOptions options;
  options.name = m_bobDeviceName;
  options.email = "bob@example.org";
  options.password = kKillCampaignPassword;
  options.baseUrl = m_server->baseUrl();
  options.apiOptions = trustingOptions();
  options.clock = m_clock;
  bob = std::make_unique<E2eeClient>(std::move(options));
  // Started before the config is filled in, because his user and device ids exist only after the
  // login and registration.
  bob->start();

  ASSERT_TRUE(QDir().mkpath(m_childDir.filePath("data")));
  const QString caPath = m_childDir.filePath("ca.pem");
  QFile ca(caPath);
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
  ca.write(testCertificates().ca.toPem());
  // Closing flushes the certificate to disk before a child opens the file.
  ca.close();
  m_base = OrderedJson::object();
  m_base["dataDir"] = m_childDir.filePath("data").toStdString();
  m_base["caFile"] = caPath.toStdString();
  m_base["baseUrl"] = m_server->baseUrl();
  m_base["email"] = "alice@example.org";
  m_base["peerUserId"] = bob->userId();
  m_base["peerDeviceId"] = bob->deviceId();
}

void KillCampaignTest::TearDown() {
  // Bob's shutdown runs his services, so he goes while the server is still up.
  bob.reset();
  ServerTest::TearDown();
}

OrderedJson KillCampaignTest::config(const std::string& mode) const {
  // Works on a copy, so runs differ in their mode but share folder, account and peer.
  OrderedJson c = m_base;
  c["mode"] = mode;
  return c;
}

void KillCampaignTest::setUpChild() {
  KillChild setup(m_program, config("setup"));
  const auto ready = setup.waitFor("ready ", 180000);
  // A failed assertion returns from this function only, so the calling test has to check for a
  // fatal failure itself.
  ASSERT_TRUE(ready) << setup.transcript();
  ASSERT_TRUE(setup.finishedCleanly()) << setup.transcript();
  m_aliceDevice = *ready;
  // Possible only now: the bundle that pinDevice fetches is on the server once the child has
  // published it.
  pinDevice(*bob, m_alice, m_aliceDevice);
}

}  // namespace varnel::test
