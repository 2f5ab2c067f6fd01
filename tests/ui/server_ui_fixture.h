#pragma once
// A provider container on the in-process test server: the shared REST client trusts the test
// CA, the account state holds a signed-in profile read from the server, the settings live in
// memory. Screens under test sit as the first route of a themed, localized navigator; pictures
// go to the build tree's test-artifacts folder and the shared shots folder.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/support/server_fixture.h"
#include "storage/storage_backend_fakes.h"
#include "support/async_test.h"
#include "ui/state/auth_notifier.h"
#include "ui/l10n/localization_scope.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/current_theme.h"

namespace varnel::test {

// Spins the event loop until pred holds; false when it still does not after a generous bound
// (a failure, not a timing: every wait here ends on an event of the test itself).
inline bool waitUntil(const std::function<bool()>& pred, int boundMs = 15000) {
  QDeadlineTimer deadline(boundMs);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Saves a picture under test-artifacts/<area>/ and, when the folder exists, the shared shots.
inline bool saveShot(QWidget& w, const QString& area, const QString& name) {
  const QPixmap shot = w.grab();
  const QString dir = QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + area;
  QDir().mkpath(dir);
  bool ok = shot.save(dir + "/" + name);
  return ok;
}

class ServerUiTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::vector<ui::Override> o = {
        ui::storageBackendProvider.overrideWithValue(std::make_shared<MemoryBox>()),
        ui::secureStorageBackendProvider.overrideWithValue(std::make_shared<MemoryBox>()),
        ui::tokenStoreProvider.overrideWithValue(m_tokens),
        ui::apiServiceProvider.overrideWithValue(m_api),
        // Only the profile calls reach the backend here; the device services stay unused.
        ui::authBackendProvider.overrideWithValue(ui::makeServiceAuthBackend(
            m_auth, nullptr, nullptr, [] { return std::shared_ptr<DeviceIdentityService>(); })),
    };
    container = std::make_unique<ui::ProviderContainer>(std::move(o));
    runTask(container->notifier(ui::serverUrlProvider)->setServerUrl(m_server->baseUrl()));
  }
  void TearDown() override {
    nav.reset();
    container.reset();
    drainEvents();
    ServerTest::TearDown();
  }

  // Registers, signs in through the REST client and publishes the server's profile.
  std::string signIn(const std::string& email, bool admin = false,
                     std::function<void(testserver::User&)> edit = {}) {
    const std::string id = createAccountAndLogin(email, "password-123");
    testserver::User* user = m_server->state().findUser(id);
    user->admin = admin;
    if (edit) edit(*user);
    publishProfile();
    return id;
  }
  void publishProfile() {
    const auto profile = runTask(m_auth->getMyProfile());
    ASSERT_TRUE(profile.isOk());
    const UserProfile& p = profile.ok()->data;
    container->notifier(ui::authProvider)
        ->setStateForTest(AuthState{AuthStatus::authenticated, p.id, p.email, {}, p});
  }

  // A navigator in the given language and mode with page as its first route.
  // The pictures use a seeded scheme, which has a light and a dark form (modern is always dark).
  void show(QWidget* page, const char* language = "de", bool dark = false, QSize size = {720, 820},
            ui::AppThemeScheme scheme = ui::AppThemeScheme::ocean) {
    runTask(container->notifier(ui::themeSchemeProvider)->setScheme(scheme));
    runTask(container->notifier(ui::themeModeProvider)
                ->setThemeMode(dark ? ui::ThemeMode::dark : ui::ThemeMode::light));
    nav = std::make_unique<ui::Navigator>();
    ui::LocalizationScope::apply(nav.get(), language);
    ui::applyTheme(*nav, ui::currentTheme(*container));
    nav->resize(size);
    nav->setFirstRoute(page);
    nav->show();
    drainEvents();
  }
  void retheme(bool dark) {
    runTask(container->notifier(ui::themeModeProvider)
                ->setThemeMode(dark ? ui::ThemeMode::dark : ui::ThemeMode::light));
    ui::applyTheme(*nav, ui::currentTheme(*container));
    drainEvents();
  }

  std::unique_ptr<ui::ProviderContainer> container;
  std::unique_ptr<ui::Navigator> nav;
};

}  // namespace varnel::test
