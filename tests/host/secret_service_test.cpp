// The keychain store against a real Secret Service (GNOME Keyring on a private session bus), and
// without one. Each case needs its own session bus, so the parent tests run this executable
// again as a child inside the bus they prepared; the DISABLED_ child cases run only there.
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "host/services/keychain_store.h"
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

TEST(SecretService, AHangingSecretServiceTimesOut) {
  std::string missing;
  ASSERT_TRUE(haveTools({"dbus-run-session"}, missing)) << "missing " << missing;
  QTemporaryDir dir;
  const QString config = writeBareBusConfig(dir);
  expectChildPassed(runChild("Silent", {"dbus-run-session", "--config-file=" + config, "--"}));
}
