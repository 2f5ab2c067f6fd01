#pragma once
// App's start-up: data directory, box store engine, box key from the keychain, settings store,
// vault and cached policy, the lock decision, and then the messenger inside the provider
// container, or, when the box key is lost or the keychain unusable, the key-error application.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace varnel {
class KestStorage;
class LocalVaultService;
class SwitchableStorageBackend;
}  // namespace varnel

namespace varnel::ui {

class ProviderContainer;

// What start-up did; tests look at it, App keeps nothing of it but the widgets.
struct StartupOutcome {
  enum class Screen { messenger, keyLost, keyUnavailable, failed };
  Screen screen = Screen::failed;
  std::string dataDirectory;
  bool localDataExisted = false;
  // Messenger only: the root scope and the objects handed to it.
  std::shared_ptr<ProviderContainer> container;
  std::shared_ptr<KestStorage> settingsStore;
  std::shared_ptr<SwitchableStorageBackend> secureStore;
  std::shared_ptr<LocalVaultService> vault;
  bool vaultLocked = false;
  bool pendingPassphraseSetup = false;
  // The reason of a failed key resolution, or the error of a failed start.
  std::string reason;
  // The widget placed inside the root.
  QPointer<QWidget> shown;
  // Unavailable keychain only: what the retry of the error screen did, filled in once it ran.
  std::shared_ptr<StartupOutcome> retried;
};

class AppStartup {
 public:
  static constexpr const char* kSettingsBox = "messenger_prefs";
  static constexpr const char* kLegacyBox = "messenger_storage";
  static constexpr const char* kFileSuffix = ".kest";

  // The whole start-up, placing its user interface inside root. Never fails: a failure outside
  // the key resolution is logged and shown as an error screen.
  static Task<StartupOutcome> run(QWidget* root);

  // HOME (or the current directory when HOME is unset) followed by "/.varnel".
  static std::string dataDirectory();
  // Creates the directory and its missing parents; the directory itself is made mode 0700.
  // Throws std::filesystem::filesystem_error when that fails.
  static void ensureDataDirectory(const std::string& dir);
  // The legacy box's file or, when that is missing, the settings box's file is present.
  static bool localDataExists(const std::string& dir);

  // Makes child the only content of root (a layout without margins is set when root has none).
  static void placeInRoot(QWidget* root, QWidget* child);
};

}  // namespace varnel::ui
