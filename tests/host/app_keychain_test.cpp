// App's own key resolution against the host's keychain store, as the real program wires them:
// without a Secret Service App switches to the file keychain and keeps using it, a damaged file
// keychain stops it instead of minting a new key, and the biometric gate cannot arm. Runs as a
// child without a session bus, so a developer's own keyring is never touched.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "engine/plugin_registry.h"
#include "host/services/keychain_store.h"
#include "storage/secure_key_store.h"
#include "support/async_test.h"

using namespace varnel;

namespace {

class AppKeychain : public ::testing::Test {
 protected:
  void TearDown() override {
    engine::ChannelRegistry::instance().reset();
    SecureKeyStore::resetForTesting();
  }
};

}  // namespace

TEST_F(AppKeychain, DISABLED_SwitchesToTheFileKeychainWithoutASecretService) {
  engine::PluginRegistry registry;
  host::registerKeychainStore(registry.registrarFor("keychain_store"));
  const auto paths = host::FileKeychain::defaultPaths();

  SecureKeyStore::resetForTesting();
  KestKeyResult first = test::runTask(SecureKeyStore::resolveKestKey(false));
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(first));
  EXPECT_TRUE(SecureKeyStore::useFileKeychain());
  EXPECT_TRUE(QFile::exists(QString::fromStdString(paths.storeFile)));

  // The next start finds the same key there.
  SecureKeyStore::resetForTesting();
  KestKeyResult second = test::runTask(SecureKeyStore::resolveKestKey(true));
  ASSERT_TRUE(std::holds_alternative<KestKeyReady>(second));
  EXPECT_EQ(std::get<KestKeyReady>(second).key, std::get<KestKeyReady>(first).key);

  // No user-presence check exists here: the vault key is never cached, so the gate stays off.
  EXPECT_FALSE(test::runTask(SecureKeyStore::cacheBoxKeyBehindBiometrics(Bytes(32, 7))));
  EXPECT_EQ(test::runTask(SecureKeyStore::readBoxKeyWithBiometrics()), std::nullopt);

  // A damaged file keychain is an unavailable keychain, not a first installation.
  {
    QFile f(QString::fromStdString(paths.storeFile));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("damaged");
  }
  for (bool hasData : {false, true}) {
    SecureKeyStore::resetForTesting();
    KestKeyResult damaged = test::runTask(SecureKeyStore::resolveKestKey(hasData));
    ASSERT_TRUE(std::holds_alternative<KestKeyUnavailable>(damaged));
    EXPECT_EQ(std::get<KestKeyUnavailable>(damaged).reason.rfind("Keystore nicht lesbar: ", 0), 0u);
  }
  QFile f(QString::fromStdString(paths.storeFile));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "damaged");
}

TEST(AppKeychainParent, FileKeychainSwitchWorksForApp) {
  QTemporaryDir dir;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-such-bus"));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QCoreApplication::applicationFilePath(),
          {"--gtest_also_run_disabled_tests",
           "--gtest_filter=AppKeychain.DISABLED_SwitchesToTheFileKeychainWithoutASecretService"});
  ASSERT_TRUE(p.waitForFinished(60000));
  const QString out = QString::fromUtf8(p.readAll());
  EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.toStdString();
}
