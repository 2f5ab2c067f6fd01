#pragma once
// What the settings tests share: a window that behaves like the root for these screens (root
// navigator, the theme and the language following their providers), one installation over real
// boxes on disk talking to the in-process test server, and pictures kept as artifacts.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sodium_provider.h"
#include "kest/kest.h"
#include "server/api_service.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "server/token_store.h"
#include "support/async_test.h"
#include "ui/l10n/locale_binding.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/provider_container.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/screens/settings/settings_screen.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/current_theme.h"

namespace varnel::test {

// Saves a picture of w under the build tree's test artifacts (settings/).
inline void saveSettingsShot(QWidget& w, const QString& name) {
  QApplication::processEvents();
  const QPixmap shot = w.grab();
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/settings";
  QDir().mkpath(dir);
  EXPECT_TRUE(shot.save(dir + "/" + name)) << name.toStdString();
}

// Spins the event loop until done() holds or the time is up.
template <typename F>
bool waitUntil(F done, int timeoutMs = 30000) {
  return waitFor(std::move(done), timeoutMs);
}

// The root as far as the settings need it: the root navigator with a first route, the language
// of localeProvider (English unless the test chose one) and the theme of the appearance
// providers, re-applied at every change as the root does.
class SettingsWindow : public QWidget {
 public:
  explicit SettingsWindow(ui::ProviderContainer& container, QSize size = {900, 900})
      : m_container(container), m_theme(container, [this] { applyAppearance(); }) {
    resize(size);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    navigator = new ui::Navigator(this);
    layout->addWidget(navigator);
    ui::navigatorKey.attach(navigator);
    if (!container.read(ui::localeProvider)) {
      runTask(container.notifier(ui::localeProvider)->setLocale(ui::Locale{"en", {}}));
    }
    m_locale = std::make_unique<ui::LocaleBinding>(container, this);
    home = new QWidget;
    home->setObjectName("homeStandIn");
    navigator->setFirstRoute(home);
    applyAppearance();
    show();
    QApplication::processEvents();
  }
  ~SettingsWindow() override {
    // Pages the navigator retired wait for their deferred deletion; they must go while the
    // container they listen to still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_theme.close();
    m_locale.reset();
    ui::navigatorKey.detach(navigator);
  }

  void applyAppearance() {
    setStyleSheet(QString());
    ui::applyTheme(*this, ui::currentTheme(m_container));
  }

  // Pushes the settings screen (for a section) over the first route.
  ui::SettingsScreen* open(std::optional<ui::SettingsSection> section = std::nullopt) {
    auto* screen = static_cast<ui::SettingsScreen*>(ui::createSettingsScreen(m_container, section));
    navigator->push(screen);
    QApplication::processEvents();
    return screen;
  }
  QWidget* top() const { return navigator->top(); }
  QWidget* topDialog() const { return navigator->dialogs().topContent(); }
  // Clicks a button of the open dialog by its object name.
  bool clickInDialog(const char* name) {
    QWidget* dialog = topDialog();
    if (!dialog) return false;
    auto* button = dialog->findChild<QAbstractButton*>(name);
    if (!button) return false;
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::processEvents();
    return true;
  }
  // Taps the scrim outside the open dialog.
  void tapOutsideDialog() {
    QWidget* layer = &navigator->dialogs();
    QTest::mouseClick(layer, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    QApplication::processEvents();
  }
  QStringList snackBars() const { return navigator->snackBars().history(); }

  ui::Navigator* navigator = nullptr;
  QWidget* home = nullptr;

 private:
  ui::ProviderContainer& m_container;
  ui::ThemeWatch m_theme;
  std::unique_ptr<ui::LocaleBinding> m_locale;
};

// One installation over real boxes in a folder of its own: the settings box, the switchable
// secure store and the vault (unlocked with the keystore key), a REST client, and the container
// with the overrides start-up gives.
class SettingsInstallation {
 public:
  SettingsInstallation(std::shared_ptr<ApiService> api, SecurityPolicy policy,
                       std::vector<ui::Override> extra = {}) {
    if (!m_dir.init()) throw std::runtime_error("no folder for the box engine");
    auto sodium = std::make_shared<SodiumProvider>();
    sodium->init();
    const Bytes key(32, 0x5a);
    // The engine keeps a box it opened for the process: every installation gets its own.
    static int installations = 0;
    m_settings =
        std::make_shared<KestStorage>("settings_prefs_" + std::to_string(++installations), key);
    m_secure = std::make_shared<SwitchableStorageBackend>();
    vault = std::make_shared<LocalVaultService>(m_settings, sodium, m_secure, key);
    runTask(vault->unlockWithKeystoreKey());
    std::vector<ui::Override> o = {ui::storageBackendProvider.overrideWithValue(m_settings),
                                   ui::secureStorageBackendProvider.overrideWithValue(m_secure),
                                   ui::sodiumProvider.overrideWithValue(sodium),
                                   ui::localVaultServiceProvider.overrideWithValue(vault),
                                   ui::apiServiceProvider.overrideWithValue(std::move(api)),
                                   ui::securityPolicyProvider.overrideWithInitial(policy),
                                   ui::vaultLockedProvider.overrideWithInitial(false)};
    for (auto& e : extra) o.push_back(std::move(e));
    container = std::make_shared<ui::ProviderContainer>(std::move(o));
  }
  ~SettingsInstallation() {
    container.reset();
    try {
      runTask(vault->lock());
      runTask(m_settings->close());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "closing the installation: " << e.what();
    }
    drainEvents();
  }

  std::shared_ptr<StorageService> storage() { return container->read(ui::storageServiceProvider); }

  std::shared_ptr<ui::ProviderContainer> container;
  std::shared_ptr<LocalVaultService> vault;

 private:
  TempKestDir m_dir;
  std::shared_ptr<KestStorage> m_settings;
  std::shared_ptr<SwitchableStorageBackend> m_secure;
};

// The label's text while it is shown, else empty.
inline QString shownText(const QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(name);
  if (!label || label->isHidden()) return {};
  return label->text();
}

}  // namespace varnel::test
