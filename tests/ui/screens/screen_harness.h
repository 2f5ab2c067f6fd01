#pragma once
// What the sign-in and vault screen tests share: one installation of the app over real boxes on
// disk (settings box, switchable secure store, vault service, REST client trusting the test CA),
// a small root that routes between vault unlock, login and home by state and opens the prompts
// the way the root application does, and screenshots kept as artifacts.
//
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <QWidget>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "crypto/sodium_provider.h"
#include "integration/support/server_fixture.h"
#include "kest/kest.h"
#include "e2ee/e2ee_service.h"
#include "storage/kest_storage.h"
#include "storage/local_vault_service.h"
#include "server/security_policy_service.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "support/async_test.h"
#include "support/forwarding_box.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/provider_container.h"
#include "ui/providers.h"
#include "ui/screens/screens.h"
#include "ui/screens/signin/vault_unlock_screen.h"
#include "ui/screens/widget_test_helpers.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/appearance_notifiers.h"

namespace varnel::test {

inline QString shotPath(const QString& name) {
  // Kept in the build tree's artifacts and, for looking at them, in the shared shots folder.
  QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
  return QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name;
}

inline void saveShot(QWidget* widget, const QString& name) {
  QApplication::processEvents();
  const QPixmap shot = widget->grab();
  EXPECT_TRUE(shot.save(shotPath(name))) << name.toStdString();
}

// The settings box with failures a test switches on: an operation on an entry that refuse() named
// throws before it reaches the box, the way a full disk or a damaged file fails it.
class FaultySettingsBox final : public ForwardingBox {
 public:
  enum class Op { read, write, remove };
  static constexpr const char* kText = "settings box refused the operation";

  explicit FaultySettingsBox(std::shared_ptr<BoxStorage> inner) : ForwardingBox(std::move(inner)) {}

  // From now on, op fails on the settings entry named name ("last_login_email").
  void refuse(Op op, std::string name) {
    m_refused.emplace_back(op, StorageService::settingsKey(name));
  }
  void clearFaults() { m_refused.clear(); }

  Task<std::optional<std::string>> read(std::string key) override {
    check(Op::read, key);
    co_return co_await inner().read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override {
    check(Op::write, key);
    co_await inner().write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    check(Op::remove, key);
    co_await inner().remove(std::move(key));
  }

 private:
  void check(Op op, const std::string& key) const {
    for (const auto& [refusedOp, refusedKey] : m_refused) {
      if (refusedOp == op && refusedKey == key) throw std::runtime_error(kText);
    }
  }

  std::vector<std::pair<Op, std::string>> m_refused;
};

struct InstallOptions {
  // Box names; by default the running test's name, so tests never share a box.
  std::string name;
  std::optional<SecurityPolicy> policy;  // the cached policy start-up hands over
  bool biometrics = false;               // the platform has a biometric check
  std::shared_ptr<Clock> clock = Clock::system();
  // The services and the vault reach the settings box through a FaultySettingsBox
  // (Installation::settingsFaults).
  bool faultySettings = false;
};

// One installation: its own boxes under the engine's folder, opened as start-up opens them.
class Installation {
 public:
  Installation(const std::string& baseUrl, ApiServiceOptions apiOptions, InstallOptions o = {}) {
    auto sodium = std::make_shared<SodiumProvider>();
    sodium->init();
    const Bytes key(32, 0x42);
    if (o.name.empty()) o.name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_settings = std::make_shared<KestStorage>(o.name + "_messenger_prefs", key);
    m_secure = std::make_shared<SwitchableStorageBackend>();
    std::shared_ptr<BoxStorage> settings = m_settings;
    if (o.faultySettings) settings = settingsFaults = std::make_shared<FaultySettingsBox>(m_settings);
    vault = std::make_shared<LocalVaultService>(settings, sodium, m_secure, key, o.clock);
    const bool locked = runTask(vault->hasPassphrase());
    if (!locked) runTask(vault->unlockWithKeystoreKey());
    SecurityPolicy policy =
        o.policy.value_or(runTask(SecurityPolicyService(nullptr, m_settings).cached()));
    const bool pendingPassphrase = policy.local_passphrase_mode != PassphraseMode::off && !locked;
    api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), apiOptions);
    api->updateBaseUrl(baseUrl);
    container = std::make_shared<ui::ProviderContainer>(std::vector<ui::Override>{
        ui::storageBackendProvider.overrideWithValue(settings),
        ui::secureStorageBackendProvider.overrideWithValue(m_secure),
        ui::sodiumProvider.overrideWithValue(sodium),
        ui::localVaultServiceProvider.overrideWithValue(vault),
        ui::apiServiceProvider.overrideWithValue(api),
        ui::securityPolicyProvider.overrideWithInitial(policy),
        ui::vaultLockedProvider.overrideWithInitial(locked),
        ui::pendingPassphraseSetupProvider.overrideWithInitial(pendingPassphrase),
        ui::biometricsAvailableProvider.overrideWithValue(o.biometrics)});
  }
  ~Installation() {
    // Each step on its own: a failing one must not leave a box open for the next test.
    auto step = [](auto&& body) {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "closing the installation: " << e.what();
      }
    };
    step([&] { runTask(container->notifier(ui::authProvider)->whenSettled(), 120000); });
    step([&] {
      if (container->exists(ui::e2eeServiceProvider)) {
        runTask(container->read(ui::e2eeServiceProvider)->clearAll());
      }
    });
    container.reset();
    step([&] { runTask(vault->lock()); });
    vault.reset();
    step([&] { runTask(m_settings->close()); });
    drainEvents();
  }

  std::shared_ptr<ui::ProviderContainer> container;
  std::shared_ptr<LocalVaultService> vault;
  std::shared_ptr<ApiService> api;
  // Set with InstallOptions::faultySettings.
  std::shared_ptr<FaultySettingsBox> settingsFaults;

 private:
  std::shared_ptr<KestStorage> m_settings;
  std::shared_ptr<SwitchableStorageBackend> m_secure;
};

// The root as far as these screens need it: a window with the root navigator, the theme and the
// language; the first route follows the vault-locked flag and the account; after the next frame
// it opens the PIN set-up, passphrase set-up and device-link prompts from their values.
class Host : public QWidget {
 public:
  enum class Route { none, vaultUnlock, login, home };

  Host(ui::ProviderContainer& container, const QString& language, QSize size = {1000, 760})
      : m_container(container) {
    resize(size);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    navigator = new ui::Navigator(this);
    layout->addWidget(navigator);
    ui::navigatorKey.attach(navigator);
    ui::applyTheme(*this,
                   ui::themeFor(container.read(ui::themeSchemeProvider), ui::Brightness::light));
    ui::LocalizationScope::apply(this, language);
    m_subs.push_back(container.listen(ui::vaultLockedProvider, [this](bool, bool) { route(); }));
    m_subs.push_back(container.listen(ui::authProvider, [this](const AuthState& before,
                                                               const AuthState& now) {
      route();
      if (before.status != AuthStatus::authenticated && now.status == AuthStatus::authenticated) {
        offerPinSetup();
      }
      if (now.status == AuthStatus::unauthenticated && now.error) {
        m_container.set(ui::pendingPinSetupProvider, std::optional<PendingPinSetup>());
      }
    }));
    m_subs.push_back(container.listen(
        ui::pendingDeviceLinkSuggestionProvider,
        [this](const std::optional<std::string>&, const std::optional<std::string>& id) {
          if (!id) return;
          m_container.set(ui::pendingDeviceLinkSuggestionProvider, std::optional<std::string>());
          const std::string userId = *id;
          ui::afterNextFrame(navigator, [this, userId] {
            (void)ui::showDeviceLinkSuggestionDialog(m_container, navigator, userId);
          });
        }));
    route();
    show();
    // Focus moves (and so focus-out) only in the active window under a real display.
    activateWindow();
    (void)QTest::qWaitForWindowActive(this, 2000);
    // On a display shared with other test processes another window may win the activation:
    // the process then takes it itself, so focus stays where a test puts it.
    if (!isActiveWindow()) QApplication::setActiveWindow(this);
    // Such a window may also win it later, in the middle of a test: take it back each time
    // (queued, so after the application has handled the loss).
    connect(
        qGuiApp, &QGuiApplication::focusWindowChanged, this,
        [this](QWindow* now) {
          if (!now && isVisible()) QApplication::setActiveWindow(this);
        },
        Qt::QueuedConnection);
    QApplication::processEvents();
  }
  ~Host() override {
    m_subs.clear();
    ui::navigatorKey.detach(navigator);
  }

  void route() {
    Route next = Route::login;
    if (m_container.read(ui::vaultLockedProvider)) {
      next = Route::vaultUnlock;
    } else if (m_container.read(ui::authProvider).status == AuthStatus::authenticated) {
      next = Route::home;
    }
    if (next == m_route) return;
    m_route = next;
    QWidget* page = next == Route::vaultUnlock ? ui::createVaultUnlockScreen(m_container)
                    : next == Route::home      ? ui::createHomeScreen(m_container)
                                               : ui::createLoginScreen(m_container);
    navigator->setFirstRoute(page);
  }

  void offerPinSetup() {
    auto pending = m_container.read(ui::pendingPinSetupProvider);
    if (!pending) return;
    m_container.set(ui::pendingPinSetupProvider, std::optional<PendingPinSetup>());
    ui::afterNextFrame(navigator, [this, p = *pending] {
      (void)ui::showPinSetupDialog(m_container, navigator, p.email, p.password, p.pinLength);
    });
  }

  // Opens the passphrase set-up the way the root does while it is pending.
  void offerPassphraseSetup() {
    if (!m_container.read(ui::pendingPassphraseSetupProvider)) return;
    ui::afterNextFrame(navigator,
                       [this] { (void)ui::showPassphraseSetupDialog(m_container, navigator); });
  }

  Route currentRoute() const { return m_route; }
  QWidget* page() const { return navigator->firstRoute(); }
  template <typename W>
  W* pageAs() const {
    return dynamic_cast<W*>(navigator->firstRoute());
  }
  QWidget* topDialog() const { return navigator->dialogs().topContent(); }
  template <typename W>
  W* dialogAs() const {
    QWidget* top = topDialog();
    if (!top) return nullptr;
    if (auto* w = dynamic_cast<W*>(top)) return w;
    // Our widgets have no meta-object of their own, so findChild cannot tell them apart.
    for (QWidget* child : top->findChildren<QWidget*>()) {
      if (auto* w = dynamic_cast<W*>(child)) return w;
    }
    return nullptr;
  }

  ui::Navigator* navigator;

 private:
  ui::ProviderContainer& m_container;
  Route m_route = Route::none;
  std::vector<ui::ProviderSubscription> m_subs;
};

// Types text into a field as keys (non-ASCII through key events with text).
inline void typeInto(QWidget* field, const QString& text) {
  field->setFocus();
  for (QChar c : text) {
    if (c.unicode() < 128) {
      QTest::keyClick(field, c.toLatin1());
    } else {
      QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
}

}  // namespace varnel::test
