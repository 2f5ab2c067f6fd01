// Start-up in this process, with a fresh HOME and an in-memory keychain on the platform channel:
// the key outcomes, the lock decision and what reaches the provider container.
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log_service.h"
#include "crypto/sodium_provider.h"
#include "kest/kest.h"
#include "storage/fake_keychain.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "storage/secure_key_store.h"
#include "server/security_policy_service.h"
#include "storage/switchable_storage_backend.h"
#include "support/async_test.h"
#include "ui/messenger_app.h"
#include "ui/providers.h"
#include "ui/storage_key_error_app.h"

namespace varnel::ui {
namespace {

namespace fs = std::filesystem;
using test::runTask;
using Screen = StartupOutcome::Screen;

bool logged(const std::string& line) {
  for (const auto& e : LogService::instance().logs()) {
    if (e.message == line) return true;
  }
  return false;
}

bool anyCall(const std::vector<std::string>& calls, const std::string& prefix) {
  for (const auto& c : calls) {
    if (c.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    const char* old = std::getenv("HOME");
    if (old) savedHome = old;
    setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    engine::ChannelRegistry::instance().reset();
    SecureKeyStore::resetForTesting();
    keychain.install();
    LogService::instance().clear();
  }
  void TearDown() override {
    stop();
    engine::ChannelRegistry::instance().reset();
    SecureKeyStore::resetForTesting();
    if (savedHome) {
      setenv("HOME", savedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  StartupOutcome start() {
    stop();
    root = std::make_unique<QWidget>();
    root->resize(800, 600);
    StartupOutcome out = runTask(AppStartup::run(root.get()));
    test::drainEvents();
    return out;
  }

  // Ends a run the way the process would at exit, so the next start in this process opens the
  // boxes afresh from their files.
  void stop() {
    if (!root) return;
    if (last.vault) runTask(last.vault->lock());
    if (last.settingsStore) runTask(last.settingsStore->close());
    last = {};
    root.reset();
    test::drainEvents();
  }

  StartupOutcome run() {
    StartupOutcome out = start();
    last = out;
    return out;
  }

  std::string dataDir() const { return home.path().toStdString() + "/.varnel"; }
  bool hasFile(const std::string& name) const { return fs::exists(fs::path(dataDir()) / name); }

  // A second process-like start after changing the cached policy through the settings store.
  void cachePolicy(const SecurityPolicy& policy) {
    ASSERT_TRUE(last.settingsStore);
    SecurityPolicyService service(nullptr, last.settingsStore);
    runTask(service.save(policy));
    runTask(last.settingsStore->flush());
  }

  QTemporaryDir home;
  std::optional<std::string> savedHome;
  test::FakeKeychain keychain;
  std::unique_ptr<QWidget> root;
  StartupOutcome last;
};

TEST_F(StartupTest, FirstInstallationCreatesKeyAndBoxesAndUnlocks) {
  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::messenger) << out.reason;
  EXPECT_EQ(out.dataDirectory, dataDir());
  EXPECT_FALSE(out.localDataExisted);
  // The data directory is the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The new key went to the keychain as base64 of 32 bytes.
  ASSERT_EQ(keychain.dataProtection.count(SecureKeyStore::kKestKeyAccount), 1u);
  EXPECT_EQ(base64Decode(keychain.dataProtection[SecureKeyStore::kKestKeyAccount]).size(), 32u);
  EXPECT_TRUE(hasFile("messenger_prefs.kest"));
  EXPECT_TRUE(hasFile("messenger_secure_0.kest"));
  // Unlocked with the keychain key, nothing pending.
  EXPECT_TRUE(out.secureStore->isAttached());
  EXPECT_FALSE(out.vaultLocked);
  EXPECT_FALSE(out.pendingPassphraseSetup);
  ProviderContainer& c = *out.container;
  EXPECT_FALSE(c.read(vaultLockedProvider));
  EXPECT_FALSE(c.read(pendingPassphraseSetupProvider));
  EXPECT_EQ(c.read(securityPolicyProvider), SecurityPolicy{});
  EXPECT_EQ(c.overrideNames(),
            (std::vector<std::string>{"storageBackendProvider", "secureStorageBackendProvider",
                                      "sodiumProvider", "localVaultServiceProvider",
                                      "securityPolicyProvider", "vaultLockedProvider",
                                      "pendingPassphraseSetupProvider"}));
  // The crypto provider is ready before anyone signs in: a message read before the encryption
  // service's own start (the first poll) opens on the first try.
  SodiumProvider sender;
  sender.init();
  const Bytes key = sender.randomBytes(SodiumProvider::kAeadKeyBytes);
  const Bytes nonce = sender.randomNonce();
  const Bytes text{'e', 'r', 's', 't', 'e'};
  EXPECT_EQ(c.read(sodiumProvider)->aeadDecrypt(sender.aeadEncrypt(text, nonce, key), nonce, key),
            text);
  // The container holds exactly the objects start-up built.
  EXPECT_EQ(c.read(localVaultServiceProvider), out.vault);
  EXPECT_EQ(c.read(storageBackendProvider), out.settingsStore);
  EXPECT_EQ(c.read(secureStorageBackendProvider), out.secureStore);
  // The first screen is the messenger's, inside the root.
  auto* app = dynamic_cast<MessengerApp*>(out.shown.data());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->parentWidget(), root.get());
  EXPECT_EQ(app->route(), MessengerApp::Route::login);
  EXPECT_TRUE(logged("[Kest] Storage-Verzeichnis: " + dataDir()));
  // The same key opens the same boxes at the next start.
  stop();
  StartupOutcome again = run();
  ASSERT_EQ(again.screen, Screen::messenger) << again.reason;
  EXPECT_TRUE(again.localDataExisted);
  EXPECT_TRUE(again.secureStore->isAttached());
}

// Notes, at the first paint of any widget that start-up placed inside root, whether the vault's
// box was open by then (its lock file exists from the open until the close).
class FirstPaintInside : public QObject {
 public:
  FirstPaintInside(QWidget* root, std::function<bool()> vaultOpen)
      : m_root(root), m_vaultOpen(std::move(vaultOpen)) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~FirstPaintInside() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool painted = false;
  bool vaultOpenAtFirstPaint = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* w = qobject_cast<QWidget*>(watched);
    if (!painted && event->type() == QEvent::Paint && w && w != m_root &&
        m_root->isAncestorOf(w)) {
      painted = true;
      vaultOpenAtFirstPaint = m_vaultOpen();
    }
    return false;
  }

 private:
  QWidget* m_root;
  std::function<bool()> m_vaultOpen;
};

// Reading a large vault takes a while: the window shows a screen before the vault is opened,
// at the first installation and at a start over existing boxes, and the messenger follows.
TEST_F(StartupTest, TheFirstFrameComesBeforeTheVaultIsOpened) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    stop();
    LogService::instance().clear();
    root = std::make_unique<QWidget>();
    root->resize(800, 600);
    root->show();
    test::drainEvents();
    FirstPaintInside watch(root.get(), [&] { return hasFile("messenger_secure_0.lock"); });
    StartupOutcome out = runTask(AppStartup::run(root.get()));
    test::drainEvents();
    last = out;
    ASSERT_EQ(out.screen, Screen::messenger) << out.reason;
    EXPECT_EQ(out.localDataExisted, existing);
    EXPECT_TRUE(watch.painted);
    EXPECT_FALSE(watch.vaultOpenAtFirstPaint);
    EXPECT_TRUE(logged("[Start] Erstes Bild gezeichnet: Start"));
    EXPECT_TRUE(out.secureStore->isAttached());
    EXPECT_TRUE(hasFile("messenger_secure_0.lock"));
    auto* app = dynamic_cast<MessengerApp*>(out.shown.data());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->parentWidget(), root.get());
  }
}

TEST_F(StartupTest, HomeUnsetUsesTheCurrentDirectory) {
  QTemporaryDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path().toStdString());
  unsetenv("HOME");
  StartupOutcome out = run();
  fs::current_path(before);
  ASSERT_EQ(out.screen, Screen::messenger) << out.reason;
  EXPECT_EQ(out.dataDirectory, cwd.path().toStdString() + "/.varnel");
  EXPECT_TRUE(fs::exists(cwd.path().toStdString() + "/.varnel/messenger_prefs.kest"));
}

TEST_F(StartupTest, CreatesMissingParentsOfTheDataDirectory) {
  const std::string nested = home.path().toStdString() + "/a/b";
  setenv("HOME", nested.c_str(), 1);
  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::messenger) << out.reason;
  EXPECT_TRUE(fs::is_directory(nested + "/.varnel"));
}

TEST_F(StartupTest, SettingsBoxWithoutKeychainEntryIsALostKey) {
  fs::create_directories(dataDir());
  {
    std::FILE* f = std::fopen((dataDir() + "/messenger_prefs.kest").c_str(), "wb");
    std::fclose(f);
  }
  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::keyLost);
  EXPECT_TRUE(out.localDataExisted);
  EXPECT_EQ(out.reason, "Kein Schlüssel im Keystore, aber lokale Daten vorhanden");
  EXPECT_FALSE(anyCall(keychain.calls, "write"));
  EXPECT_TRUE(keychain.dataProtection.empty());
  EXPECT_TRUE(keychain.file.empty());
  EXPECT_EQ(out.container, nullptr);
  auto* screen = dynamic_cast<StorageKeyErrorApp*>(out.shown.data());
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->headline()->text().toStdString(), StorageKeyErrorApp::kLostHeadline);
  EXPECT_EQ(screen->explanation()->text().toStdString(), StorageKeyErrorApp::kLostExplanation);
  EXPECT_EQ(screen->details()->text().toStdString(),
            "Details: Kein Schlüssel im Keystore, aber lokale Daten vorhanden");
  EXPECT_TRUE(logged("[Start] Kest-Schlüssel verloren: " + out.reason));
  EXPECT_EQ(screen->retryButton(), nullptr);
  // No box was opened: the file is as it was and no lock file exists.
  EXPECT_EQ(fs::file_size(dataDir() + "/messenger_prefs.kest"), 0u);
  EXPECT_FALSE(hasFile("messenger_prefs.lock"));
  EXPECT_FALSE(hasFile("messenger_secure_0.kest"));
}

TEST_F(StartupTest, LegacyBoxFileAloneAlsoCountsAsLocalData) {
  fs::create_directories(dataDir());
  {
    std::FILE* f = std::fopen((dataDir() + "/messenger_storage.kest").c_str(), "wb");
    std::fclose(f);
  }
  StartupOutcome out = run();
  EXPECT_EQ(out.screen, Screen::keyLost);
  EXPECT_TRUE(out.localDataExisted);
}

TEST_F(StartupTest, DamagedKeychainEntriesAreLostKeys) {
  struct Case {
    std::string entry;
    std::string reasonStart;
  } cases[] = {
      {"!!not base64!!", "Keystore-Eintrag ist kein gültiges Base64 ("},
      {base64Encode(Bytes(16, 7)), "Keystore-Eintrag hat unerwartete Länge (16 statt 32)"},
  };
  for (const auto& c : cases) {
    keychain.dataProtection[SecureKeyStore::kKestKeyAccount] = c.entry;
    StartupOutcome out = run();
    EXPECT_EQ(out.screen, Screen::keyLost) << c.entry;
    EXPECT_EQ(out.reason.rfind(c.reasonStart, 0), 0u) << out.reason;
    // The damaged entry is left as it was, for the user to inspect.
    EXPECT_EQ(keychain.dataProtection[SecureKeyStore::kKestKeyAccount], c.entry);
    EXPECT_FALSE(hasFile("messenger_prefs.kest"));
  }
}

TEST_F(StartupTest, UnreadableKeychainShowsTheUnavailableTexts) {
  keychain.dataProtectionReadFails = true;
  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::keyUnavailable);
  EXPECT_EQ(out.reason.rfind("Keystore nicht lesbar: ", 0), 0u) << out.reason;
  auto* screen = dynamic_cast<StorageKeyErrorApp*>(out.shown.data());
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(screen->keyLost());
  EXPECT_EQ(screen->headline()->text().toStdString(), StorageKeyErrorApp::kUnavailableHeadline);
  EXPECT_EQ(screen->explanation()->text().toStdString(),
            StorageKeyErrorApp::kUnavailableExplanation);
  EXPECT_EQ(screen->details()->text().toStdString(), "Details: " + out.reason);
  EXPECT_TRUE(logged("[Start] Keystore nicht verfügbar: " + out.reason));
  EXPECT_FALSE(anyCall(keychain.calls, "write"));
  EXPECT_FALSE(hasFile("messenger_prefs.kest"));
}

// Runs the event loop until pred holds (at most ten seconds).
bool settles(const std::function<bool()>& pred) {
  QDeadlineTimer deadline(10000);
  while (!pred() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return pred();
}

// The host answers -34018 when no Secret Service is on the bus, also when one held the key at
// the last start and simply is not up yet.
TEST_F(StartupTest, KeyringNotRunningAtALaterStartIsUnavailableAndARetryGetsBackIn) {
  ASSERT_EQ(run().screen, Screen::messenger);
  runTask(last.settingsStore->write("messenger/settings/theme_mode", "dark"));
  runTask(last.settingsStore->flush());
  const std::string entry = keychain.dataProtection[SecureKeyStore::kKestKeyAccount];
  stop();

  keychain.dataProtectionMissingEntitlement = true;
  keychain.calls.clear();
  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::keyUnavailable) << out.reason;
  EXPECT_EQ(out.reason.rfind("Keystore nicht lesbar: ", 0), 0u) << out.reason;
  auto* screen = dynamic_cast<StorageKeyErrorApp*>(out.shown.data());
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->headline()->text().toStdString(), StorageKeyErrorApp::kUnavailableHeadline);
  ASSERT_NE(screen->retryButton(), nullptr);
  EXPECT_FALSE(anyCall(keychain.calls, "write"));
  EXPECT_TRUE(keychain.file.empty());

  // Still down at the first retry: a fresh unavailable screen, nothing written.
  ASSERT_TRUE(out.retried);
  screen->retryButton()->click();
  EXPECT_FALSE(screen->retryButton()->isEnabled());
  ASSERT_TRUE(settles([&] { return !out.retried->shown.isNull(); }));
  ASSERT_EQ(out.retried->screen, Screen::keyUnavailable);
  auto* again = dynamic_cast<StorageKeyErrorApp*>(out.retried->shown.data());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->parentWidget(), root.get());

  // The keyring is up: the retry reaches the messenger over the same data.
  keychain.dataProtectionMissingEntitlement = false;
  ASSERT_TRUE(out.retried->retried);
  again->retryButton()->click();
  ASSERT_TRUE(settles([&] { return !out.retried->retried->shown.isNull(); }));
  const StartupOutcome& in = *out.retried->retried;
  last = in;
  ASSERT_EQ(in.screen, Screen::messenger) << in.reason;
  auto* app = dynamic_cast<MessengerApp*>(in.shown.data());
  ASSERT_NE(app, nullptr);
  // Settled before the test ends, so nothing of it reopens the boxes after the stop.
  runTask(app->settingsLoading());
  test::drainEvents();
  EXPECT_EQ(app->parentWidget(), root.get());
  EXPECT_EQ(runTask(in.settingsStore->read("messenger/settings/theme_mode")), "dark");
  EXPECT_TRUE(in.secureStore->isAttached());
  EXPECT_EQ(keychain.dataProtection[SecureKeyStore::kKestKeyAccount], entry);
  EXPECT_TRUE(keychain.file.empty());
  EXPECT_FALSE(anyCall(keychain.calls, "write"));
}

TEST_F(StartupTest, UnwritableKeychainAtFirstInstallationIsUnavailable) {
  keychain.writeFails = true;
  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::keyUnavailable);
  EXPECT_EQ(out.reason.rfind("Keystore nicht beschreibbar: ", 0), 0u) << out.reason;
  EXPECT_FALSE(hasFile("messenger_prefs.kest"));
}

TEST_F(StartupTest, PassphraseModeWithoutPassphraseStartsUnlockedWithSetupPending) {
  for (PassphraseMode mode : {PassphraseMode::strict, PassphraseMode::biometric}) {
    ASSERT_EQ(run().screen, Screen::messenger);
    SecurityPolicy policy;
    policy.local_passphrase_mode = mode;
    policy.require_biometric_unlock = true;  // the passphrase mode takes precedence
    cachePolicy(policy);
    stop();
    StartupOutcome out = run();
    ASSERT_EQ(out.screen, Screen::messenger) << out.reason;
    EXPECT_FALSE(out.vaultLocked) << toString(mode);
    EXPECT_TRUE(out.secureStore->isAttached());
    EXPECT_TRUE(out.pendingPassphraseSetup);
    EXPECT_TRUE(out.container->read(pendingPassphraseSetupProvider));
    EXPECT_EQ(out.container->read(securityPolicyProvider), policy);
    // No biometric arming under a passphrase mode.
    EXPECT_FALSE(runTask(out.vault->isBiometricArmed()));
  }
}

TEST_F(StartupTest, BiometricPolicyArmsTheGateSoTheNextStartIsLocked) {
  ASSERT_EQ(run().screen, Screen::messenger);
  SecurityPolicy policy;
  policy.require_biometric_unlock = true;
  cachePolicy(policy);
  stop();

  StartupOutcome armed = run();
  ASSERT_EQ(armed.screen, Screen::messenger) << armed.reason;
  EXPECT_FALSE(armed.vaultLocked);
  EXPECT_TRUE(armed.secureStore->isAttached());
  EXPECT_FALSE(armed.pendingPassphraseSetup);
  EXPECT_TRUE(runTask(armed.vault->isBiometricArmed()));
  EXPECT_EQ(keychain.dataProtection.count(SecureKeyStore::kVaultBoxKeyAccount), 1u);
  stop();

  StartupOutcome locked = run();
  ASSERT_EQ(locked.screen, Screen::messenger) << locked.reason;
  EXPECT_TRUE(locked.vaultLocked);
  EXPECT_FALSE(locked.secureStore->isAttached());
  EXPECT_TRUE(locked.container->read(vaultLockedProvider));
  EXPECT_EQ(dynamic_cast<MessengerApp*>(locked.shown.data())->route(),
            MessengerApp::Route::vaultUnlock);
}

TEST_F(StartupTest, PassphraseSetStartsLockedWithoutMigrationOrArming) {
  ASSERT_EQ(run().screen, Screen::messenger);
  runTask(last.vault->enablePassphrase("richtig langes Kennwort", false, 10));
  SecurityPolicy policy;
  policy.require_biometric_unlock = true;
  cachePolicy(policy);
  // A box of an earlier release, under the keychain key.
  const Bytes key = base64Decode(keychain.dataProtection[SecureKeyStore::kKestKeyAccount]);
  {
    KestStorage legacy(AppStartup::kLegacyBox, key);
    runTask(legacy.write("messenger/settings/theme_mode", "dark"));
    runTask(legacy.flush());
    runTask(legacy.close());
  }
  stop();
  keychain.calls.clear();

  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::messenger) << out.reason;
  EXPECT_TRUE(out.vaultLocked);
  EXPECT_FALSE(out.secureStore->isAttached());
  EXPECT_FALSE(out.pendingPassphraseSetup);
  EXPECT_TRUE(hasFile("messenger_storage.kest"));  // not migrated
  EXPECT_FALSE(runTask(out.vault->isBiometricArmed()));
  EXPECT_FALSE(anyCall(keychain.calls, "write"));
  EXPECT_EQ(dynamic_cast<MessengerApp*>(out.shown.data())->route(),
            MessengerApp::Route::vaultUnlock);
}

TEST_F(StartupTest, UnlockedStartMigratesALegacyBox) {
  ASSERT_EQ(run().screen, Screen::messenger);
  const Bytes key = base64Decode(keychain.dataProtection[SecureKeyStore::kKestKeyAccount]);
  stop();
  {
    KestStorage legacy(AppStartup::kLegacyBox, key);
    runTask(legacy.write("messenger/settings/theme_mode", "dark"));
    runTask(legacy.flush());
    runTask(legacy.close());
  }
  StartupOutcome out = run();
  ASSERT_EQ(out.screen, Screen::messenger) << out.reason;
  EXPECT_FALSE(hasFile("messenger_storage.kest"));
  EXPECT_EQ(runTask(out.settingsStore->read("messenger/settings/theme_mode")),
            std::optional<std::string>("dark"));
}

TEST_F(StartupTest, BoxEntriesThatDoNotOpenStillCountAsLocalData) {
  // A box name that is a link to nowhere, or a folder, is not "no data": a new key here would
  // bury whatever the user has.
  fs::create_directories(dataDir());
  fs::create_symlink(home.path().toStdString() + "/gone/messenger_prefs.kest",
                     dataDir() + "/messenger_prefs.kest");
  EXPECT_TRUE(AppStartup::localDataExists(dataDir()));
  StartupOutcome out = run();
  EXPECT_EQ(out.screen, Screen::keyLost);
  EXPECT_FALSE(anyCall(keychain.calls, "write"));

  fs::remove(dataDir() + "/messenger_prefs.kest");
  fs::create_directories(dataDir() + "/messenger_storage.kest");
  EXPECT_TRUE(AppStartup::localDataExists(dataDir()));
  fs::remove(dataDir() + "/messenger_storage.kest");
  EXPECT_FALSE(AppStartup::localDataExists(dataDir()));
}

// Each outcome of the key resolution, answered only after the main window (and root with it)
// has gone: start-up finishes without touching the dead widget and shows nothing.
TEST_F(StartupTest, RootClosedWhileTheKeychainAnswersShowsNothing) {
  enum class Answer { newKey, lost, unavailable };
  for (Answer answer : {Answer::newKey, Answer::lost, Answer::unavailable}) {
    SCOPED_TRACE(static_cast<int>(answer));
    stop();
    keychain = test::FakeKeychain();
    fs::remove_all(dataDir());
    if (answer == Answer::lost) {
      fs::create_directories(dataDir());
      std::FILE* f = std::fopen((dataDir() + "/messenger_prefs.kest").c_str(), "wb");
      std::fclose(f);
    }
    keychain.install();
    auto pending = std::make_shared<async::Completer<engine::Json>>();
    bool held = false;
    engine::ChannelRegistry::instance().setMethodHandler(
        SecureKeyStore::kChannel,
        [&, pending](const std::string& method, const engine::Json&) -> Task<engine::Json> {
          if (method == "read" && !held) {
            held = true;
            return pending->task();
          }
          if (answer == Answer::unavailable) {
            return Task<engine::Json>::fromError(std::make_exception_ptr(
                engine::PlatformException("-25308", "interaction not allowed")));
          }
          return Task<engine::Json>::fromValue(nullptr);
        });

    auto window = std::make_unique<QWidget>();
    Task<StartupOutcome> started = AppStartup::run(window.get());
    test::drainEvents();
    ASSERT_TRUE(held);
    ASSERT_FALSE(started.isReady());
    window.reset();
    if (answer == Answer::unavailable) {
      pending->fail(std::make_exception_ptr(
          engine::PlatformException("-25308", "interaction not allowed")));
    } else {
      pending->complete(nullptr);
    }
    StartupOutcome out = runTask(started);
    test::drainEvents();
    EXPECT_EQ(out.shown.data(), nullptr);
    EXPECT_EQ(out.screen, answer == Answer::newKey ? Screen::messenger
                          : answer == Answer::lost ? Screen::keyLost
                                                   : Screen::keyUnavailable)
        << out.reason;
    if (out.vault) runTask(out.vault->lock());
    if (out.settingsStore) runTask(out.settingsStore->close());
    test::drainEvents();
  }
}

TEST_F(StartupTest, DataDirectoryThatCannotBeCreatedShowsAFailureScreen) {
  const std::string blocker = home.path().toStdString() + "/file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "wb");
    std::fclose(f);
  }
  setenv("HOME", blocker.c_str(), 1);  // HOME is a file: ".varnel" cannot go under it
  StartupOutcome out = run();
  EXPECT_EQ(out.screen, Screen::failed);
  EXPECT_FALSE(out.reason.empty());
  EXPECT_NE(out.shown.data(), nullptr);
  EXPECT_FALSE(anyCall(keychain.calls, "read"));
}

}  // namespace
}  // namespace varnel::ui
