// The keychain store against a real Secret Service (GNOME Keyring on a private session bus), and
// without one. Each case needs its own session bus, so the parent tests run this executable
// again as a child inside the bus they prepared; the DISABLED_ child cases run only there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/async/async.h"
#include "core/encoding.h"
#include "host/services/keychain_store.h"
#include "engine/plugin_registry.h"
#include "storage/secure_key_store.h"
#include "support/async_test.h"

using namespace varnel;
using namespace varnel::engine;

namespace {

Json ssOptions(bool userPresence = false) {
  return {{"service", "de.varnel.messenger.keystore.test"},
          {"keychain", "dataProtection"},
          {"accessibility", "afterFirstUnlockThisDeviceOnly"},
          {"synchronizable", false},
          {"userPresence", userPresence}};
}

// The reply, or the PlatformException's code and details as "code details".
std::string outcome(host::KeychainStore& store, const std::string& method, const Json& args) {
  try {
    return test::runTask(store.handle(method, args), 60000).dump();
  } catch (const PlatformException& e) {
    return e.code() + " " + e.details().dump();
  }
}

struct ChildResult {
  int exitCode = -1;
  QString output;
};

// Runs this test executable's child case inside `wrapper` (a command line that ends by running
// the executable given as its last argument), with a private HOME and runtime folder.
ChildResult runChild(const QString& childTest, const QStringList& wrapper,
                     const QProcessEnvironment& extraEnv = {}) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("home");
  QDir(dir.path()).mkpath("run");
  QFile::setPermissions(dir.filePath("run"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", dir.filePath("home"));
  env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
  env.insert("XDG_DATA_HOME", dir.filePath("home/.local/share"));
  env.insert("XDG_CONFIG_HOME", dir.filePath("home/.config"));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // No display: a keyring prompt can never appear and wait for someone.
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  for (const QString& k : extraEnv.keys()) env.insert(k, extraEnv.value(k));

  QStringList args = wrapper;
  args << QCoreApplication::applicationFilePath() << "--gtest_also_run_disabled_tests"
       << "--gtest_filter=SecretServiceChild.DISABLED_" + childTest;
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(args.takeFirst(), args);
  ChildResult r;
  if (!p.waitForStarted(10000)) {
    r.output = "cannot start " + wrapper.join(' ');
    return r;
  }
  if (!p.waitForFinished(120000)) {
    p.kill();
    p.waitForFinished(5000);
    r.output = "child did not finish: " + QString::fromUtf8(p.readAll());
    return r;
  }
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.output = QString::fromUtf8(p.readAll());
  return r;
}

void expectChildPassed(const ChildResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
  EXPECT_TRUE(r.output.contains("[  PASSED  ] 1 test.")) << r.output.toStdString();
}

bool haveTools(std::initializer_list<const char*> tools, std::string& missing) {
  for (const char* t : tools) {
    if (QStandardPaths::findExecutable(t).isEmpty()) missing += std::string(t) + " ";
  }
  return missing.empty();
}

// A session bus that can start nothing: no Secret Service can come up on it.
QString writeBareBusConfig(const QTemporaryDir& dir) {
  const QString path = dir.filePath("bare-session.conf");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  return path;
}

void waitForSecretService() {
  QDeadlineTimer deadline(20000);
  auto* bus = QDBusConnection::sessionBus().interface();
  ASSERT_NE(bus, nullptr) << "no session bus in the child";
  while (!bus->isServiceRegistered(host::kSecretServiceName).value()) {
    ASSERT_FALSE(deadline.hasExpired()) << "org.freedesktop.secrets never appeared";
    test::runTask(async::delay(100));
  }
}

// Owns the Secret Service's name and swallows every call without answering, like a keyring
// that waits for a prompt nobody sees.
class SilentSecretService : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

// A GNOME Keyring of this test's own, so it can be stopped and started again on the same bus,
// as when the desktop's keyring comes up only after the app.
class OwnKeyring {
 public:
  ~OwnKeyring() { stop(); }
  void start() {
    m_daemon.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    ASSERT_TRUE(m_daemon.waitForStarted(10000));
    m_daemon.write("test-password");
    m_daemon.closeWriteChannel();
    waitForSecretService();
  }
  void stop() {
    if (m_daemon.state() == QProcess::NotRunning) return;
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(10000)) {
      m_daemon.kill();
      m_daemon.waitForFinished(5000);
    }
    QDeadlineTimer deadline(10000);
    auto* bus = QDBusConnection::sessionBus().interface();
    while (bus->isServiceRegistered(host::kSecretServiceName).value() && !deadline.hasExpired()) {
      test::runTask(async::delay(100));
    }
  }

 private:
  QProcess m_daemon;
};

}  // namespace

// --- Children: run only inside the bus a parent case prepared.

TEST(SecretServiceChild, DISABLED_Live) {
  waitForSecretService();
  host::KeychainStore store{host::FileKeychain()};
  const Json key{{"key", "messenger_kest_encryption_key"}, {"options", ssOptions()}};
  auto write = [&](const std::string& value) {
    Json args = key;
    args["value"] = value;
    return outcome(store, "write", args);
  };
  EXPECT_EQ(outcome(store, "read", key), "null");
  EXPECT_EQ(write("Zmlyc3Q="), "null");
  EXPECT_EQ(outcome(store, "read", key), "\"Zmlyc3Q=\"");
  EXPECT_EQ(write("c2Vjb25k"), "null");
  EXPECT_EQ(outcome(store, "read", key), "\"c2Vjb25k\"");
  // A second store, as after a restart, reads what the Secret Service keeps.
  host::KeychainStore again{host::FileKeychain()};
  EXPECT_EQ(outcome(again, "read", key), "\"c2Vjb25k\"");
  EXPECT_EQ(outcome(store, "delete", key), "null");
  EXPECT_EQ(outcome(store, "read", key), "null");
  EXPECT_EQ(outcome(store, "delete", key), "null");
  // Nothing went to the file keychain.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(host::FileKeychain::defaultPaths().storeFile)));

  Json guarded{{"key", "messenger_vault_box_key"}, {"options", ssOptions(true)}, {"value", "eA=="}};
  EXPECT_EQ(outcome(store, "write", guarded), "userPresenceUnavailable null");
}

// The first installation, in a process of its own (as the earlier run of the app): stores a new
// key in the running keyring and prints it.
TEST(SecretServiceChild, DISABLED_FirstInstallation) {
  engine::PluginRegistry registry;
  host::registerKeychainStore(registry.registrarFor("keychain_store"));
  SecureKeyStore::resetForTesting();
  KestKeyResult first = test::runTask(SecureKeyStore::resolveKestKey(false), 60000);
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(first));
  EXPECT_FALSE(SecureKeyStore::useFileKeychain());
  std::printf("KEY=%s\n", base64Encode(std::get<KestKeyReady>(first).key).c_str());
  engine::ChannelRegistry::instance().reset();
}

// App's key resolution against the host's store: a keyring that held the key and is not
// running at a later start is an unavailable keychain (the key comes back), never a lost key;
// the retry once it runs finds the key.
TEST(SecretServiceChild, DISABLED_KeyringDownAtALaterStart) {
  OwnKeyring keyring;
  keyring.start();
  QProcess earlier;
  earlier.setProcessChannelMode(QProcess::MergedChannels);
  earlier.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=SecretServiceChild.DISABLED_FirstInstallation"});
  ASSERT_TRUE(earlier.waitForFinished(60000));
  const QString out = QString::fromUtf8(earlier.readAll());
  ASSERT_EQ(earlier.exitCode(), 0) << out.toStdString();
  const qsizetype at = out.indexOf("KEY=");
  ASSERT_GE(at, 0) << out.toStdString();
  const std::string stored = out.mid(at + 4, out.indexOf('\n', at) - at - 4).toStdString();
  keyring.stop();

  engine::PluginRegistry registry;
  host::registerKeychainStore(registry.registrarFor("keychain_store"));
  SecureKeyStore::resetForTesting();
  KestKeyResult down = test::runTask(SecureKeyStore::resolveKestKey(true), 60000);
  ASSERT_TRUE(std::holds_alternative<KestKeyUnavailable>(down));
  EXPECT_EQ(std::get<KestKeyUnavailable>(down).reason.rfind("Keystore nicht lesbar: ", 0), 0u);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(host::FileKeychain::defaultPaths().storeFile)));

  // The retry of the same process once the keyring is up.
  keyring.start();
  KestKeyResult back = test::runTask(SecureKeyStore::resolveKestKey(true), 60000);
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(back));
  EXPECT_EQ(base64Encode(std::get<KestKeyReady>(back).key), stored);
  EXPECT_FALSE(SecureKeyStore::useFileKeychain());
  engine::ChannelRegistry::instance().reset();
  SecureKeyStore::resetForTesting();
}

TEST(SecretServiceChild, DISABLED_Missing) {
  host::KeychainStore store{host::FileKeychain()};
  const Json key{{"key", "messenger_kest_encryption_key"}, {"options", ssOptions()}};
  Json write = key;
  write["value"] = "eA==";
  for (const char* method : {"read", "delete"}) {
    EXPECT_EQ(outcome(store, method, key), "secretServiceUnavailable -34018") << method;
  }
  EXPECT_EQ(outcome(store, "write", write), "secretServiceUnavailable -34018");
  // The switch App then makes: the same entry in the file keychain works.
  Json fileWrite = write;
  fileWrite["options"]["keychain"] = "file";
  EXPECT_EQ(outcome(store, "write", fileWrite), "null");
  EXPECT_EQ(outcome(store, "read", Json{{"key", key["key"]}, {"options", fileWrite["options"]}}),
            "\"eA==\"");
}

TEST(SecretServiceChild, DISABLED_Silent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  SilentSecretService silent;
  ASSERT_TRUE(bus.registerVirtualObject("/", &silent, QDBusConnection::SubPath));
  ASSERT_TRUE(bus.registerService(host::kSecretServiceName));
  host::KeychainStore store{host::FileKeychain(), host::SecretServiceKeychain(300)};
  const Json key{{"key", "messenger_kest_encryption_key"}, {"options", ssOptions()}};
  EXPECT_EQ(outcome(store, "read", key), "timeout null");
  Json write = key;
  write["value"] = "eA==";
  EXPECT_EQ(outcome(store, "write", write), "timeout null");
}

// --- Parents.

TEST(SecretService, KeychainRoundTripAgainstGnomeKeyring) {
  std::string missing;
  ASSERT_TRUE(haveTools({"dbus-run-session", "gnome-keyring-daemon"}, missing))
      << "missing " << missing << "(scripts/setup installs them)";
  // The keyring is created and unlocked with a password on stdin, then the child runs on the
  // same bus; the daemon ends with the bus.
  const QStringList wrapper{
      "dbus-run-session",
      "--",
      "sh",
      "-c",
      "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
      "&& exec \"$@\"",
      "sh"};
  expectChildPassed(runChild("Live", wrapper));
}

TEST(SecretService, NoSessionBusOrNoServiceAnswersTheFileKeychainSwitch) {
  std::string missing;
  ASSERT_TRUE(haveTools({"dbus-run-session"}, missing)) << "missing " << missing;
  QTemporaryDir dir;
  QProcessEnvironment noBus;
  noBus.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-such-bus"));
  {
    SCOPED_TRACE("no session bus");
    expectChildPassed(runChild("Missing", {"env"}, noBus));
  }
  {
    SCOPED_TRACE("a session bus without a Secret Service");
    const QString config = writeBareBusConfig(dir);
    expectChildPassed(runChild("Missing", {"dbus-run-session", "--config-file=" + config, "--"}));
  }
}

TEST(SecretService, KeyringThatIsDownAtALaterStartIsUnavailableNotLost) {
  std::string missing;
  ASSERT_TRUE(haveTools({"dbus-run-session", "gnome-keyring-daemon"}, missing))
      << "missing " << missing << "(scripts/setup installs them)";
  QTemporaryDir dir;
  // A bus that starts nothing by itself: the keyring is up exactly while the child runs it.
  const QString config = writeBareBusConfig(dir);
  expectChildPassed(
      runChild("KeyringDownAtALaterStart", {"dbus-run-session", "--config-file=" + config, "--"}));
}

TEST(SecretService, AHangingSecretServiceTimesOut) {
  std::string missing;
  ASSERT_TRUE(haveTools({"dbus-run-session"}, missing)) << "missing " << missing;
  QTemporaryDir dir;
  const QString config = writeBareBusConfig(dir);
  expectChildPassed(runChild("Silent", {"dbus-run-session", "--config-file=" + config, "--"}));
}
