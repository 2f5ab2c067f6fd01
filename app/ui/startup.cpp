// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/startup.h"

#include <sys/stat.h>

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/async/async.h"
#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/sodium_provider.h"
#include "kest/kest.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "storage/secure_key_store.h"
#include "server/security_policy_service.h"
#include "storage/switchable_storage_backend.h"
#include "ui/messenger_app.h"
#include "ui/provider_container.h"
#include "ui/providers.h"
#include "ui/storage_key_error_app.h"

namespace varnel::ui {

namespace {

LogService& logger() { return LogService::instance(); }

constexpr const char* kFailedHeadline = "Varnel konnte nicht starten";
constexpr const char* kFailedExplanation =
    "Beim Start ist ein unerwarteter Fehler aufgetreten. Es wurde kein neuer Schlüssel angelegt "
    "und nichts gelöscht.\n\nStarte die App neu. Tritt der Fehler wieder auf, nenne beim Melden "
    "die Details unten.";

// Logs the first paint of the first screen once, so the time to the first frame can be read
// from the log. Opaque children cover their parent, which then gets no paint event of its own:
// the first paint of the screen or any widget in it counts.
class FirstFrameLogger : public QObject {
 public:
  FirstFrameLogger(QWidget* screen, std::string name) : QObject(screen), m_name(std::move(name)) {
    m_watched.push_back(screen);
    for (QWidget* w : screen->findChildren<QWidget*>()) m_watched.push_back(w);
    for (auto& w : m_watched) w->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && !m_done) {
      m_done = true;
      logger().d("[Start] Erstes Bild gezeichnet: " + m_name);
      for (auto& w : m_watched) {
        if (w) w->removeEventFilter(this);
      }
    }
    return false;
  }

 private:
  std::string m_name;
  std::vector<QPointer<QWidget>> m_watched;
  bool m_done = false;
};

// Fills the window while the vault is read in: a large vault takes a noticeable time to open,
// and the window shows this instead of staying empty until the messenger can start.
class StartupScreen : public QWidget {
 public:
  StartupScreen() {
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QStringLiteral("Varnel"), this);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
  }
  bool painted() const { return m_painted; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    m_painted = true;
    QWidget::paintEvent(event);
  }

 private:
  bool m_painted = false;
};

std::string describe(std::exception_ptr error) { return describeError(std::move(error)); }

// The main window, and root with it, may close while start-up waits for the keychain or the
// vault; then nothing is shown.
void present(const QPointer<QWidget>& root, QWidget* screen, const std::string& name,
             StartupOutcome& out) {
  if (!root) {
    delete screen;
    return;
  }
  new FirstFrameLogger(screen, name);
  AppStartup::placeInRoot(root, screen);
  out.shown = screen;
}

// Shows the start-up screen and lets the event loop draw it before the vault is read in, which
// blocks the loop. A window that is not on screen gets no paint and is not waited for long.
Task<void> showStartupScreen(const QPointer<QWidget>& root, StartupOutcome& out) {
  if (!root) co_return;
  auto* screen = new StartupScreen;
  present(root, screen, "Start", out);
  const QPointer<StartupScreen> shown(screen);
  constexpr int kMaxWaitMs = 100;
  for (int waited = 0; waited < kMaxWaitMs && shown && !shown->painted(); ++waited) {
    if (!shown->isVisible()) break;
    co_await async::delay(1);
  }
}

// Step 6: everything the messenger needs before its first screen, then the screen.
Task<void> startMessenger(QPointer<QWidget> root, Bytes key, StartupOutcome& out) {
  auto settings = std::make_shared<KestStorage>(AppStartup::kSettingsBox, key);
  // Ready before anything can read a message: the first poll after the start may come before
  // the encryption service's own start.
  auto sodium = std::make_shared<SodiumProvider>();
  sodium->init();
  auto secure = std::make_shared<SwitchableStorageBackend>();
  auto vault = std::make_shared<LocalVaultService>(settings, sodium, secure, key);
  out.settingsStore = settings;
  out.secureStore = secure;
  out.vault = vault;

  // The cache only: no REST client exists yet, so no request can leave.
  SecurityPolicyService policyService(nullptr, settings);
  const SecurityPolicy policy = co_await policyService.cached();
  const bool hasPassphrase = co_await vault->hasPassphrase();
  const bool biometricOnly =
      policy.require_biometric_unlock && policy.local_passphrase_mode == PassphraseMode::off;

  bool locked = false;
  if (hasPassphrase) {
    locked = true;
  } else if (biometricOnly) {
    locked = co_await vault->isBiometricArmed();
  }

  if (!locked) {
    co_await showStartupScreen(root, out);
    co_await vault->unlockWithKeystoreKey();
    co_await vault->migrateLegacyBoxIfPresent(secure, key);
    if (biometricOnly) co_await vault->armBiometricGate();
  }
  secureWipe(key);

  const bool pendingPassphrase =
      policy.local_passphrase_mode != PassphraseMode::off && !hasPassphrase;
  out.vaultLocked = locked;
  out.pendingPassphraseSetup = pendingPassphrase;

  std::vector<Override> overrides;
  overrides.push_back(storageBackendProvider.overrideWithValue(settings));
  overrides.push_back(secureStorageBackendProvider.overrideWithValue(secure));
  overrides.push_back(sodiumProvider.overrideWithValue(sodium));
  overrides.push_back(localVaultServiceProvider.overrideWithValue(vault));
  overrides.push_back(securityPolicyProvider.overrideWithInitial(policy));
  overrides.push_back(vaultLockedProvider.overrideWithInitial(locked));
  overrides.push_back(pendingPassphraseSetupProvider.overrideWithInitial(pendingPassphrase));
  auto container = std::make_shared<ProviderContainer>(std::move(overrides));
  out.container = container;

  if (root) present(root, new MessengerApp(container), "MessengerApp", out);
  out.screen = StartupOutcome::Screen::messenger;
}

Task<void> resolveAndShow(QPointer<QWidget> root, StartupOutcome& out);

// The retry of the key-error screen outlives the screen, which its own outcome replaces.
std::optional<Task<void>>& runningRetry() {
  static std::optional<Task<void>> task;
  return task;
}

// The outcome is held by the error screen's button (and by whoever kept the first outcome), not
// by the finished retry, so that nothing of a start outlives its screens.
Task<void> retryStart(QPointer<QWidget> root, std::weak_ptr<StartupOutcome> target) {
  const std::shared_ptr<StartupOutcome> out = target.lock();
  if (!out) co_return;
  logger().i("[Start] Neuer Versuch mit dem Keystore");
  co_await resolveAndShow(root, *out);
}

void showKeyError(const QPointer<QWidget>& root, const std::string& reason, bool keyLost,
                  StartupOutcome& out) {
  std::function<void()> retry;
  if (!keyLost) {
    auto next = std::make_shared<StartupOutcome>();
    next->dataDirectory = out.dataDirectory;
    out.retried = next;
    retry = [root, next] { runningRetry() = retryStart(root, std::weak_ptr(next)); };
  }
  if (root) {
    present(root, new StorageKeyErrorApp(QString::fromStdString(reason), keyLost, nullptr, retry),
            "StorageKeyErrorApp", out);
  }
  out.screen = keyLost ? StartupOutcome::Screen::keyLost : StartupOutcome::Screen::keyUnavailable;
  out.reason = reason;
}

void showFailure(const QPointer<QWidget>& root, std::exception_ptr failure, StartupOutcome& out) {
  out.reason = describe(failure);
  out.screen = StartupOutcome::Screen::failed;
  logger().e("[Start] Start fehlgeschlagen: " + out.reason);
  if (root) {
    present(root,
            new ErrorColumn(QString::fromUtf8(kFailedHeadline),
                            QString::fromUtf8(kFailedExplanation),
                            QString::fromUtf8(StorageKeyErrorApp::kDetailsPrefix) +
                                QString::fromStdString(out.reason)),
            "Startfehler", out);
  }
}

// Steps 4 to 8, at start and again at each retry of an unavailable keychain.
Task<void> resolveAndShow(QPointer<QWidget> root, StartupOutcome& out) {
  std::exception_ptr failure;
  std::optional<KestKeyResult> resolved;
  try {
    // 4. Local data.
    out.localDataExisted = AppStartup::localDataExists(out.dataDirectory);
    // 5. The box key.
    resolved = co_await SecureKeyStore::resolveKestKey(out.localDataExisted);
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    if (auto* ready = std::get_if<KestKeyReady>(&*resolved)) {
      // 6. The vault and the messenger.
      try {
        co_await startMessenger(root, std::move(ready->key), out);
      } catch (...) {
        failure = std::current_exception();
      }
    } else if (auto* lost = std::get_if<KestKeyLost>(&*resolved)) {
      // 7.
      logger().e("[Start] Kest-Schlüssel verloren: " + lost->reason);
      showKeyError(root, lost->reason, true, out);
    } else if (auto* unavailable = std::get_if<KestKeyUnavailable>(&*resolved)) {
      // 8.
      logger().e("[Start] Keystore nicht verfügbar: " + unavailable->reason);
      showKeyError(root, unavailable->reason, false, out);
    }
  }
  if (failure) showFailure(root, failure, out);
}

}  // namespace

std::string AppStartup::dataDirectory() {
  const char* home = std::getenv("HOME");
  std::string base;
  if (home) {
    base = home;
  } else {
    std::error_code ec;
    base = std::filesystem::current_path(ec).string();
  }
  return base + "/.varnel";
}

void AppStartup::ensureDataDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path path(dir);
  if (fs::is_directory(path)) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Box files and their keys' traces are the user's alone.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create data directory", path,
                               std::error_code(errno, std::generic_category()));
  }
  if (!fs::is_directory(path)) {
    throw fs::filesystem_error("data directory path is not a directory", path,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

bool AppStartup::localDataExists(const std::string& dir) {
  namespace fs = std::filesystem;
  // Any entry under a box's name counts, and so does one that cannot be looked at: a "no data"
  // answer lets the key resolution create a new key, which would bury whatever is there.
  const auto present = [&](const char* box) {
    std::error_code ec;
    const fs::file_status st =
        fs::symlink_status(fs::path(dir) / (std::string(box) + kFileSuffix), ec);
    if (st.type() == fs::file_type::not_found) return false;
    return true;  // present, or present in a way we cannot inspect (ec set)
  };
  if (present(kLegacyBox)) return true;
  return present(kSettingsBox);
}

void AppStartup::placeInRoot(QWidget* root, QWidget* child) {
  QLayout* layout = root->layout();
  if (!layout) {
    layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  layout->addWidget(child);
  child->show();
}

Task<StartupOutcome> AppStartup::run(QWidget* rootWidget) {
  StartupOutcome out;
  const QPointer<QWidget> root(rootWidget);
  // 1. The engine binding: the host's application and main window exist, root is ours.
  std::exception_ptr failure;
  try {
    // 2. The data directory.
    out.dataDirectory = dataDirectory();
    ensureDataDirectory(out.dataDirectory);
    // 3. The box store engine; this line also brings the process log into being.
    kest::Kest().init(out.dataDirectory);
    logger().d("[Kest] Storage-Verzeichnis: " + out.dataDirectory);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    showFailure(root, failure, out);
  } else {
    co_await resolveAndShow(root, out);
  }
  co_return out;
}

}  // namespace varnel::ui
