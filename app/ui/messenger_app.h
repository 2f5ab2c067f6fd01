#pragma once
// The root of the messenger's user interface inside the provider container. It owns the root
// navigator, picks the first route from the vault-locked flag and the account state (vault
// unlock, home or login), applies theme, language and text scale, lays the active-call banner
// over every route, and opens the prompts that follow a sign-in or an unlock. It also locks the
// vault by itself: after the policy's lock timeout without user input, and when the app returns
// from the background after at least that long; a lock that falls due during a call waits.
#include <QFont>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/async/timers.h"
#include "core/clock.h"
#include "ui/l10n/locale_binding.h"
#include "ui/provider_container.h"
#include "ui/root_call_hooks.h"
#include "ui/screens/screens.h"
#include "ui/theme/app_theme.h"

class QKeyEvent;

namespace varnel::ui {

class Navigator;
class ThemeTransition;

class MessengerApp : public QWidget {
 public:
  enum class Route { vaultUnlock, login, home };
  // The app lifecycle as the platform reports it, in the platform's order.
  enum class Lifecycle { detached, resumed, inactive, hidden, paused };

  static constexpr const char* kProductName = "Varnel";
  // Lock reasons, as the log names them.
  static constexpr const char* kReasonIdle = "Inaktivität";
  static constexpr const char* kReasonBackground = "Hintergrund";
  // A lock that fell due during a call is tried again this much later.
  static constexpr int64_t kLockRetryMs = 30'000;
  static constexpr int64_t kUpdateIntervalMs = 15'000;
  static constexpr int64_t kRetentionDayMicros = 86'400'000'000;

  // What the root opens or pushes, and where it gets the platform's view of itself; tests put in
  // recorders and drive the lifecycle by hand.
  struct Options {
    bool observePlatformLifecycle = true;
    std::function<Task<void>(ProviderContainer&, QWidget*)> showPassphraseSetup =
        &showPassphraseSetupDialog;
    std::function<Task<void>(ProviderContainer&, QWidget*, std::string, std::string, int64_t)>
        showPinSetup = &showPinSetupDialog;
    std::function<Task<void>(ProviderContainer&, QWidget*, std::string)> showDeviceLinkSuggestion =
        &showDeviceLinkSuggestionDialog;
    std::function<Task<void>(ProviderContainer&, QWidget*)> checkForUpdateAndPrompt =
        &ui::checkForUpdateAndPrompt;
    std::function<QWidget*(ProviderContainer&)> createIncomingCallScreen =
        &ui::createIncomingCallScreen;
    std::function<QWidget*(ProviderContainer&)> createActiveCallSafetyNet =
        &ui::createActiveCallSafetyNet;
    // The system's preferred languages (QLocale::uiLanguages() when unset).
    LocaleBinding::PreferredLanguages preferredLanguages;
  };

  // Owns the container from now on: the root scope lives as long as this widget.
  explicit MessengerApp(std::shared_ptr<ProviderContainer> container, QWidget* parent = nullptr);
  MessengerApp(std::shared_ptr<ProviderContainer> container, Options options,
               QWidget* parent = nullptr);
  ~MessengerApp() override;

  ProviderContainer& container() const { return *m_container; }
  const std::shared_ptr<ProviderContainer>& containerPtr() const { return m_container; }
  Route route() const { return m_route; }
  Navigator* navigator() const { return m_navigator; }
  // The active-call banner over the navigator, when this build has one.
  QWidget* banner() const { return m_banner; }
  // A change of theme scheme or mode fades from the old look to the new over
  // ThemeTransition::kDurationMs (at once while the platform asks for no animations).
  const ThemeTransition& themeTransition() const { return *m_themeTransition; }
  // The start-up settings loading (ends when it has ended, also when it failed).
  const Task<void>& settingsLoading() const { return *m_settingsLoading; }

  // ---- Locking, lifecycle and timers

  // The policy's lock timeout, none when it is below one minute (never lock).
  std::optional<int64_t> lockAfterMs() const;
  // Cancels the idle timer and, while a timeout exists and the vault is unlocked, arms it anew
  // with the full timeout (this also replaces a pending lock retry).
  void resetIdleTimer();
  bool idleTimerArmed() const;
  // The delay the pending idle timer (or lock retry) was armed with, -1 without one.
  int64_t idleTimerDelayMs() const { return idleTimerArmed() ? m_idleTimerDelayMs : -1; }
  // The automatic lock: nothing when locked, a 30 s retry while a call is not idle, else stop
  // signalling, lock the vault service, set the flag and return to the first route.
  Task<void> lockVault(std::string reason);
  void handleLifecycle(Lifecycle state);
  // A key-down re-arms the idle timer (repeats and releases do not); the event is never
  // consumed.
  bool onKeyEvent(const QKeyEvent& event);
  void startUpdateTimer();
  void stopUpdateTimer();
  bool updateTimerRunning() const;
  Task<void> runUpdateCheck();
  // Migration of a legacy box, pruning of the message cache by the policy's retention, start of
  // call signalling. Each step's failure is logged on its own and does not skip the later ones.
  Task<void> afterUnlock();
  // Drops what the holders keep of an account that ended.
  void clearAccountViews();
  Task<void> showSuggestion(ProviderContainer& c, QWidget* context, std::string userId);
  // When the background time was recorded (microseconds), none while not recorded.
  std::optional<int64_t> backgroundSinceMicros() const { return m_backgroundSince; }

  // ---- Set-up, prompts, routing

  // A setting that cannot be loaded is logged and skipped; the rest of the loading goes on.
  Task<void> loadSettings();
  Task<void> checkPassphraseStillRequired();
  void promptPassphraseSetupIfNeeded();
  // Pops every route above the first one off the root navigator (dialogs included).
  void returnToRootRoute();

  // The lifecycle state a window shows: hidden while the window is hidden or minimised, else
  // the application's state.
  static Lifecycle lifecycleFor(bool windowVisible, bool windowMinimised,
                                Qt::ApplicationState appState);
  static const char* lifecycleName(Lifecycle state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void setUp();
  void buildView();
  void listenToAppearance();
  void registerListeners();
  void updateRoute();
  void applyAppearance();
  void armIdleTimer(int64_t delayMs);
  void cancelIdleTimer();
  // Input anywhere in this window, or in a popup of the application.
  bool isOurInput(QObject* watched) const;
  void observeWindow();
  void platformLifecycleChanged();
  // A close of the window while a call goes on waits for its hang-up, then closes again.
  Task<void> closeAfterLeavingCall(QPointer<QWidget> window);
  // At quit: the hang-up of a call still going on, on a loop of its own for at most a bound.
  void leaveCallBeforeQuit();
  // Opens a prompt after the next frame on the root navigator's context, when there is one
  // then; the prompt may outlive the root and keeps the container until it ends.
  void openPromptAfterNextFrame(
      std::function<Task<void>(ProviderContainer&, QWidget* context)> open);

  std::shared_ptr<ProviderContainer> m_container;
  Options m_options;
  std::shared_ptr<async::Timers> m_timers;
  std::shared_ptr<Clock> m_clock;
  std::shared_ptr<RootCallHooks> m_callHooks;

  Navigator* m_navigator = nullptr;
  QPointer<QWidget> m_banner;
  Route m_route = Route::login;
  bool m_hasRoute = false;
  QFont m_baseFont;
  std::unique_ptr<LocaleBinding> m_locale;
  std::unique_ptr<ThemeTransition> m_themeTransition;
  // The theme on the window (before the text scale) and the text scale it was applied at.
  std::optional<ThemeData> m_appliedTheme;
  double m_appliedScale = 1.0;

  std::unique_ptr<async::TimerHandle> m_idleTimer;
  int64_t m_idleTimerDelayMs = -1;
  // When the idle lock falls due by the wall clock: the timer counts awake time only, so after
  // a suspend the first input locks instead of re-arming.
  std::optional<int64_t> m_idleDeadlineMicros;
  std::unique_ptr<async::TimerHandle> m_updateTimer;
  std::optional<int64_t> m_backgroundSince;
  // The device-link suggestion whose dialog is open, and one that a lock took away or that came
  // while locked: the stopped bootstrap waits for it, so it opens again after the unlock.
  std::optional<std::string> m_shownSuggestion;
  std::optional<std::string> m_suggestionAfterUnlock;

  QPointer<QWidget> m_observedWindow;
  std::optional<Lifecycle> m_platformLifecycle;
  bool m_filterInstalled = false;
  // The window's close waits for a call's hang-up, or has waited and may now close.
  bool m_closeWaitsForCall = false;
  bool m_closeAfterCall = false;

  ProviderSubscription m_lockedSub;
  ProviderSubscription m_authSub;
  ProviderSubscription m_policySub;
  ProviderSubscription m_suggestionSub;
  ProviderSubscription m_textScaleSub;
  ProviderSubscription m_themeModeSub;
  ProviderSubscription m_themeSchemeSub;
  RootCallHooks::Listening m_callPhaseSub;

  std::optional<Task<void>> m_settingsLoading;
};

}  // namespace varnel::ui
