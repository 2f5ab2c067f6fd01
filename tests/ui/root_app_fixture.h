#pragma once
// The root application over a real vault on disk (a temporary box folder), an in-memory settings
// box, manual timers with a manual clock, scripted call hooks and an update service that counts
// its checks. The prompts and the incoming-call screen are recorded instead of opened.
// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/timers.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/log_service.h"
#include "crypto/sodium_provider.h"
#include "engine/channels.h"
#include "kest/kest.h"
#include "storage/fake_keychain.h"
#include "storage/local_vault_service.h"
#include "storage/secure_key_store.h"
#include "server/security_policy_service.h"
#include "storage/storage_backend_fakes.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "storage/temp_kest_dir.h"
#include "server/update_service.h"
#include "support/async_test.h"
#include "ui/auth_fake_backend.h"
#include "ui/messenger_app.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/provider_container.h"
#include "ui/providers.h"
#include "ui/root_call_hooks.h"
#include "ui/screens/signin/vault_unlock_screen.h"

namespace varnel::test {

inline constexpr const char* kIdle = "CallPhase.idle";
inline constexpr const char* kActive = "CallPhase.active";
inline constexpr const char* kRinging = "CallPhase.incomingRinging";

// The call phase as the test sets it, and what the root did with signalling.
class FakeCallHooks final : public ui::RootCallHooks {
 public:
  std::string phase = kIdle;
  int starts = 0;
  int stops = 0;
  bool failStart = false;

  void setPhase(std::string next) {
    PhaseChange change{phase, next, phase == kRinging, next == kRinging};
    phase = std::move(next);
    if (m_handler && change.previous != change.next) m_handler(change);
  }

  std::string phaseName() const override { return phase; }
  bool callIsIdle() const override { return phase == kIdle; }
  Listening listenPhase(PhaseHandler handler) override {
    m_handler = std::move(handler);
    return Listening([this] { m_handler = nullptr; });
  }
  void startSignaling() override {
    ++starts;
    if (failStart) throw std::runtime_error("signalling refused");
  }
  void stopSignaling() override { ++stops; }
  // Holds until leaveDone() while holdLeave is set: a hang-up still on its way.
  Task<void> leaveCall() override {
    ++leaves;
    if (holdLeave) co_await m_leaveGate.task();
  }
  void leaveDone() { m_leaveGate.complete(); }
  int leaves = 0;
  bool holdLeave = false;

 private:
  PhaseHandler m_handler;
  async::Completer<void> m_leaveGate;
};

// The automatic check answers what the test says and counts how often it was asked.
class CountingUpdateService final : public UpdateService {
 public:
  CountingUpdateService()
      : UpdateService([] { return std::string("https://updates.example"); },
                      [] { return Task<varnel::PackageInfo>::fromValue(varnel::PackageInfo{}); }) {}
  Task<std::optional<UpdateInfo>> checkForUpdate() override {
    ++checks;
    return Task<std::optional<UpdateInfo>>::fromValue(answer);
  }
  int checks = 0;
  std::optional<UpdateInfo> answer;
};

// What the root opened, in order.
struct PromptLog {
  std::vector<std::string> calls;
  // The first route's name when each prompt fell due.
  std::vector<std::string> over;
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

class RootAppTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMinute = 60'000;

  void SetUp() override {
    ASSERT_TRUE(m_kestDir.init());
    SecureKeyStore::resetForTesting();
    keychain.install();
    LogService::instance().clear();
    vault = std::make_shared<LocalVaultService>(settings, sodium, secure, keystoreKey, clock);
    policy.app_lock_timeout_minutes = 5;
  }

  void TearDown() override {
    app.reset();
    drainEvents();
    runTask(vault->lock());
    engine::ChannelRegistry::instance().reset();
  }

  // A vault that a lock can leave (without one the root does not lock): its box key waits behind
  // the biometric gate, which this platform is made to have. The automatic attempt at the unlock
  // screen is refused, so that a test sees the screen.
  void armBiometricGate() {
    runTask(settings->write("messenger/settings/vault_biometric_armed", "true"));
    keychain.dataProtection[SecureKeyStore::kVaultBoxKeyAccount] = base64Encode(keystoreKey);
    keychain.presenceRefused = true;
    extraOverrides.push_back(ui::biometricsAvailableProvider.overrideWithValue(true));
  }

  // Starts the root with the container as the test configured it; unlocked unless told.
  void start(bool locked = false, bool pendingPassphrase = false) {
    if (!locked) runTask(vault->unlockWithKeystoreKey());
    // Start-up hands over the cached policy; the login screen reads that cache again when no
    // server answers, so the cache holds the test's policy too.
    cachePolicy(policy);
    std::vector<ui::Override> overrides{
        ui::storageBackendProvider.overrideWithValue(settings),
        ui::secureStorageBackendProvider.overrideWithValue(secure),
        ui::sodiumProvider.overrideWithValue(sodium),
        ui::localVaultServiceProvider.overrideWithValue(vault),
        ui::securityPolicyProvider.overrideWithInitial(policy),
        ui::vaultLockedProvider.overrideWithInitial(locked),
        ui::pendingPassphraseSetupProvider.overrideWithInitial(pendingPassphrase),
        ui::timersProvider.overrideWithValue(timers),
        ui::clockProvider.overrideWithValue(clock),
        ui::rootCallHooksProvider.overrideWithValue(calls),
        ui::authBackendProvider.overrideWithValue(auth),
        ui::updateServiceProvider.overrideWithValue(updates),
    };
    for (auto& o : extraOverrides) overrides.push_back(std::move(o));
    container = std::make_shared<ui::ProviderContainer>(std::move(overrides));
    if (signedInAtStart) {
      container->notifier(ui::authProvider)->setStateForTest(authState(AuthStatus::authenticated));
    }

    ui::MessengerApp::Options options;
    options.observePlatformLifecycle = false;
    options.preferredLanguages = [] { return QStringList{"en"}; };
    options.showPassphraseSetup = [this](ui::ProviderContainer&, QWidget* ctx) {
      record("passphrase", ctx);
      return Task<void>::done();
    };
    options.showPinSetup = [this](ui::ProviderContainer&, QWidget* ctx, std::string email,
                                  std::string password, int64_t length) {
      record("pin " + email + " " + password + " " + std::to_string(length), ctx);
      return Task<void>::done();
    };
    options.showDeviceLinkSuggestion = [this](ui::ProviderContainer&, QWidget* ctx,
                                              std::string userId) {
      record("link " + userId, ctx);
      return Task<void>::done();
    };
    options.checkForUpdateAndPrompt = [this](ui::ProviderContainer&, QWidget* ctx) {
      record("update", ctx);
      return Task<void>::done();
    };
    // ---- Call screens: the real ones only when a test asks for them ----
    if (!realCallScreens) {
      options.createIncomingCallScreen = [](ui::ProviderContainer&) -> QWidget* {
        auto* w = new QWidget;
        w->setObjectName("incomingCallScreen");
        return w;
      };
      options.createActiveCallSafetyNet = nullptr;
    }
    // ---- end call screens ----
    if (bannerHeight > 0) {
      options.createActiveCallSafetyNet = [this](ui::ProviderContainer&) -> QWidget* {
        auto* banner = new QLabel("Anruf läuft");
        banner->setObjectName("activeCallBanner");
        banner->setFixedHeight(bannerHeight);
        banner->setAutoFillBackground(true);
        return banner;
      };
    }
    if (adjustOptions) adjustOptions(options);
    app = std::make_unique<ui::MessengerApp>(container, std::move(options));
    app->resize(900, 640);
    app->show();
    runTask(app->settingsLoading());
    drainEvents();
  }

  void record(const std::string& what, QWidget* ctx) {
    prompts.calls.push_back(what);
    ui::Navigator* nav = dynamic_cast<ui::Navigator*>(ctx);
    prompts.over.push_back(nav && nav->firstRoute() ? nav->firstRoute()->objectName().toStdString()
                                                    : "<none>");
  }

  static AuthState authState(AuthStatus status, std::optional<std::string> error = std::nullopt) {
    AuthState s;
    s.status = status;
    if (status == AuthStatus::authenticated) {
      s.userId = "u1";
      s.email = "a@x";
    }
    s.error = std::move(error);
    return s;
  }
  void setAuth(AuthStatus status, std::optional<std::string> error = std::nullopt) {
    container->notifier(ui::authProvider)->setStateForTest(authState(status, std::move(error)));
  }

  void setPolicy(const SecurityPolicy& p) {
    cachePolicy(p);
    container->set(ui::securityPolicyProvider, p);
  }
  void cachePolicy(const SecurityPolicy& p) {
    runTask(SecurityPolicyService(nullptr, settings).save(p));
  }

  // Moves time on (timers and clock) and lets what the timers started finish.
  void advance(int64_t ms) {
    timers->advance(ms);
    drainEvents();
  }

  bool locked() const { return container->read(ui::vaultLockedProvider); }
  ui::Navigator& nav() const { return *app->navigator(); }
  std::string firstRoute() const { return nav().firstRoute()->objectName().toStdString(); }

  static int logged(const std::string& message) {
    int n = 0;
    for (const auto& e : LogService::instance().logs()) n += e.message == message;
    return n;
  }
  static int loggedPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& e : LogService::instance().logs()) n += e.message.rfind(prefix, 0) == 0;
    return n;
  }

  test::TempKestDir m_kestDir;
  FakeKeychain keychain;
  Bytes keystoreKey = Bytes(32, 0x2a);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<async::FakeTimers> timers = std::make_shared<async::FakeTimers>(clock);
  std::shared_ptr<SodiumProvider> sodium = std::make_shared<SodiumProvider>();
  std::shared_ptr<MemoryBox> settings = std::make_shared<MemoryBox>();
  std::shared_ptr<SwitchableStorageBackend> secure = std::make_shared<SwitchableStorageBackend>();
  std::shared_ptr<LocalVaultService> vault;
  std::shared_ptr<FakeCallHooks> calls = std::make_shared<FakeCallHooks>();
  std::shared_ptr<FakeAuthBackend> auth = std::make_shared<FakeAuthBackend>();
  std::shared_ptr<CountingUpdateService> updates = std::make_shared<CountingUpdateService>();
  std::vector<ui::Override> extraOverrides;
  SecurityPolicy policy;
  // A stand-in active-call banner of this height over the navigator (none when 0).
  int bannerHeight = 0;
  // The app's own incoming-call screen and banner instead of the stand-ins.
  bool realCallScreens = false;
  // The account is signed in already when the root starts (as after a restored session).
  bool signedInAtStart = false;
  // Last changes to the root's options before it is built (a prompt of the test's own).
  std::function<void(ui::MessengerApp::Options&)> adjustOptions;

  std::shared_ptr<ui::ProviderContainer> container;
  std::unique_ptr<ui::MessengerApp> app;
  PromptLog prompts;
};

}  // namespace varnel::test
