#pragma once
// Support for the chat and device-link screens' tests: one installation of the app per provider
// container (its own boxes in the process's box folder, its own REST client on the test server,
// and, if asked for, fake timers and a fake clock), the fixture that runs the test server and
// signs new accounts in, a window with a navigator, waiting on the event loop, and screenshots
// kept under the build tree's test-artifacts/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/async/timers.h"
#include "core/clock.h"
#include "crypto/sodium_provider.h"
#include "integration/support/server_fixture.h"
#include "server/api_service.h"
#include "e2ee/e2ee_service.h"
#include "e2ee/identity_trust_service.h"
#include "storage/kest_storage.h"
#include "storage/temp_kest_dir.h"
#include "server/token_store.h"
#include "support/async_test.h"
#include "support/forwarding_box.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/navigator.h"
#include "ui/provider_container.h"
#include "ui/providers.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/appearance_notifiers.h"

namespace varnel::test {

// Spins the event loop until pred holds; false when it did not within ms.
inline bool waitUntil(const std::function<bool()>& pred, int ms = 30000) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// In a namespace of its own: the home screen's fixture has a saveShot of the same parameters,
// and two inline functions of one name in one namespace are one symbol to the linker, which
// then sends every picture of the binary to the same folder.
namespace chat_screens {
inline void saveShot(QWidget& widget, const QString& name) {
  QApplication::processEvents();
  const QPixmap shot = widget.grab();
  QDir().mkpath(VARNEL_TEST_ARTIFACTS_DIR);
  EXPECT_TRUE(shot.save(QString(VARNEL_TEST_ARTIFACTS_DIR) + "/" + name));
}
}  // namespace chat_screens
using chat_screens::saveShot;

// A window holding a navigator, in English: the ocean scheme in light, modern in dark.
class TestWindow {
 public:
  explicit TestWindow(bool dark = false, QSize size = {900, 700}) : m_dark(dark) {
    m_nav = std::make_unique<ui::Navigator>();
    m_nav->resize(size);
    m_nav->setProperty(ui::kScopeProperty, "en");
    applyOwnTheme();
  }
  // The theme also sets the application's palette, so a second window's theme must be put
  // back before a picture of this one.
  void applyOwnTheme() {
    ui::applyTheme(*m_nav, m_dark ? ui::darkTheme(ui::AppThemeScheme::modern)
                                  : ui::lightTheme(ui::AppThemeScheme::ocean));
  }
  void shoot(const QString& name) {
    applyOwnTheme();
    // Pages rebuild their content on a palette change; the new children show, and wrapped texts
    // get their height, only on the next turns of the loop, as they would before a real paint.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    saveShot(*m_nav, name);
  }
  ~TestWindow() {
    // Popped pages are deleted later; let them go before the containers they read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_nav.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  ui::Navigator& nav() { return *m_nav; }
  void show(QWidget* first) {
    m_nav->setFirstRoute(first);
    m_nav->show();
    QApplication::processEvents();
  }

 private:
  bool m_dark;
  std::unique_ptr<ui::Navigator> m_nav;
};

// Shoots the window once the widgets added to a shown page have appeared, which they do only at
// the next turn of the loop.
inline void shootSettled(TestWindow& window, const QString& name) {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  window.shoot(name);
}

// The secure box as the app sees it. A test can have one read answered with an older value, as
// a reader sees it that read the key before a change and resumes only after it.
class GatedBox final : public ForwardingBox {
 public:
  explicit GatedBox(std::shared_ptr<KestStorage> inner) : ForwardingBox(std::move(inner)) {}

  // The next read of `key` is answered with what the key holds now, whatever it holds then.
  void answerNextReadAsNow(const std::string& key) { m_old[key] = runTask(inner().read(key)); }
  // How many reads were answered with an older value.
  int oldAnswers() const { return m_oldAnswers; }
  // The next read of a key that contains `part` waits until the returned signal completes. All
  // secure storage work queues behind it, as behind a slow disk.
  std::shared_ptr<async::Completer<void>> holdNextRead(std::string part) {
    m_holdPart = std::move(part);
    m_hold = std::make_shared<async::Completer<void>>();
    return m_hold;
  }
  // How many reads have waited for a hold.
  int heldReads() const { return m_heldReads; }
  // Likewise for the next write or removal of a key that contains `part`.
  std::shared_ptr<async::Completer<void>> holdNextWrite(std::string part) {
    m_writeHoldPart = std::move(part);
    m_writeHold = std::make_shared<async::Completer<void>>();
    return m_writeHold;
  }
  int heldWrites() const { return m_heldWrites; }

  Task<void> write(std::string key, std::string value) override {
    co_await waitForWriteHold(key);
    co_await inner().write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    co_await waitForWriteHold(key);
    co_await inner().remove(std::move(key));
  }

  Task<std::optional<std::string>> read(std::string key) override {
    if (m_hold && key.find(m_holdPart) != std::string::npos) {
      std::shared_ptr<async::Completer<void>> hold = std::move(m_hold);
      m_hold.reset();
      ++m_heldReads;
      co_await hold->task();
    }
    if (auto it = m_old.find(key); it != m_old.end()) {
      std::optional<std::string> old = std::move(it->second);
      m_old.erase(it);
      ++m_oldAnswers;
      co_return old;
    }
    co_return co_await inner().read(std::move(key));
  }

 private:
  std::map<std::string, std::optional<std::string>> m_old;
  int m_oldAnswers = 0;
  Task<void> waitForWriteHold(const std::string& key) {
    if (!m_writeHold || key.find(m_writeHoldPart) == std::string::npos) co_return;
    std::shared_ptr<async::Completer<void>> hold = std::move(m_writeHold);
    m_writeHold.reset();
    ++m_heldWrites;
    co_await hold->task();
  }

  std::string m_holdPart;
  std::shared_ptr<async::Completer<void>> m_hold;
  int m_heldReads = 0;
  std::string m_writeHoldPart;
  std::shared_ptr<async::Completer<void>> m_writeHold;
  int m_heldWrites = 0;
};

// One installation of the app, signed in through the authentication state holder.
class ChatInstallation {
 public:
  // With fake time the installation's timers and clock are fakes the test drives by hand.
  enum class Time { real, fake };

  // secureBox names the secure box; another one than before stands for a reinstall that kept
  // the settings (and so the device id).
  // extra replaces further providers (a fake WebRTC service for calls, say).
  ChatInstallation(const std::string& name, const std::string& baseUrl, ApiServiceOptions options,
                   const std::string& secureBox = "secure", Time time = Time::real,
                   std::vector<ui::Override> extra = {}) {
    auto sodium = std::make_shared<SodiumProvider>();
    sodium->init();
    m_settings = std::make_shared<KestStorage>(name + "_messenger_prefs", std::nullopt);
    m_secure = std::make_shared<KestStorage>(name + "_" + secureBox, Bytes(32, 0x5a));
    secure = std::make_shared<GatedBox>(m_secure);
    auto api = std::make_shared<ApiService>(std::make_shared<InMemoryTokenStore>(), options);
    api->updateBaseUrl(baseUrl);
    std::vector<ui::Override> overrides{
        ui::storageBackendProvider.overrideWithValue(m_settings),
        ui::secureStorageBackendProvider.overrideWithValue(
            std::static_pointer_cast<StorageBackend>(secure)),
        ui::sodiumProvider.overrideWithValue(sodium),
        ui::apiServiceProvider.overrideWithValue(api)};
    if (time == Time::fake) {
      clock = std::make_shared<FakeClock>();
      timers = std::make_shared<async::FakeTimers>(clock);
      overrides.push_back(
          ui::clockProvider.overrideWithValue(std::static_pointer_cast<Clock>(clock)));
      overrides.push_back(
          ui::timersProvider.overrideWithValue(std::static_pointer_cast<async::Timers>(timers)));
    }
    for (ui::Override& o : extra) overrides.push_back(std::move(o));
    container = std::make_unique<ui::ProviderContainer>(std::move(overrides));
    // The chat list reads drafts under the server URL the holder publishes.
    runTask(container->notifier(ui::serverUrlProvider)->setServerUrl(baseUrl));
    auth = container->notifier(ui::authProvider);
  }
  ChatInstallation(const std::string& name, const std::string& baseUrl, ApiServiceOptions options,
                   Time time)
      : ChatInstallation(name, baseUrl, std::move(options), "secure", time) {}
  ~ChatInstallation() {
    try {
      runTask(auth->whenSettled(), 120000);
      if (container) m_e2ee = container->read(ui::e2eeServiceProvider);
      if (m_e2ee) runTask(m_e2ee->clearAll());
      container.reset();
      runTask(m_secure->close());
      runTask(m_settings->close());
    } catch (...) {
    }
  }

  bool login(const std::string& email, const std::string& password) {
    const bool ok = runTask(auth->login(email, password), 120000);
    runTask(auth->whenSettled(), 120000);
    return ok;
  }
  std::string userId() const { return container->read(ui::authProvider).userId.value_or(""); }

  // Destroys the provider container while its boxes stay open, as when the app goes while work
  // of a closed chat view is still under way.
  void destroyContainer() {
    m_e2ee = container->read(ui::e2eeServiceProvider);
    container.reset();
  }

  std::unique_ptr<ui::ProviderContainer> container;
  std::shared_ptr<ui::AuthNotifier> auth;
  // The secure box the app reads and writes.
  std::shared_ptr<GatedBox> secure;
  // Set with fake time only.
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<async::FakeTimers> timers;

 private:
  std::shared_ptr<KestStorage> m_settings;
  std::shared_ptr<KestStorage> m_secure;
  // Kept by destroyContainer, so that the installation still wipes it at its end.
  std::shared_ptr<E2eeService> m_e2ee;
};

// What the safety-number screen does when the user marks every device of the peer verified.
inline void verifyAllDevices(ChatInstallation& me, const std::string& peer) {
  auto trust = me.container->read(ui::identityTrustServiceProvider);
  const auto devices = runTask(trust->devicesFor(me.userId(), peer), 60000);
  ASSERT_FALSE(devices.empty());
  for (const DeviceTrust& d : devices) {
    ASSERT_TRUE(d.trust);
    runTask(
        trust->markVerified(peer, d.deviceId, d.trust->identityKey, d.trust->pqPublicKey, true));
  }
}

// The in-process test server, with the installations' boxes in a folder of the test's own.
class ChatServerTest : public ServerTest {
 protected:
  // Of every account the tests make.
  static constexpr const char* kPassword = "correct horse battery";

  void SetUp() override {
    ASSERT_TRUE(m_dir.init());
    ServerTest::SetUp();
  }

  // A new account on the server, and an installation signed in to it.
  std::unique_ptr<ChatInstallation> signIn(const std::string& name, const std::string& email,
                                           std::vector<ui::Override> extra = {}) {
    server().state().createUser(email, kPassword);
    auto device = std::make_unique<ChatInstallation>(name, server().baseUrl(), trustingOptions(),
                                                     "secure", ChatInstallation::Time::real,
                                                     std::move(extra));
    EXPECT_TRUE(device->login(email, kPassword));
    return device;
  }

  TempKestDir m_dir;
};

}  // namespace varnel::test
