// The engine's headers come before any Qt header (Qt defines a macro named emit).
#include "ui/messenger_app.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <cmath>
#include <utility>

#include "core/encoding.h"
#include "core/log_service.h"
#include "storage/local_vault_service.h"
#include "e2ee/message_cache_service.h"
#include "storage/secure_key_store.h"
#include "storage/storage_service.h"
#include "storage/switchable_storage_backend.h"
#include "server/transport_policy.h"
#include "ui/l10n/app_localizations.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/state/vault_lock.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/theme_transition.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/mission_briefing_text.h"

namespace varnel::ui {

namespace {

LogService& logger() { return LogService::instance(); }

std::string describe(std::exception_ptr error) { return describeError(std::move(error)); }

// Two themes that put the same palette and style sheet on the window (modern and tactical do
// in either mode) need no transition between them.
bool looksAlike(const ThemeData& a, const ThemeData& b) {
  return a.palette() == b.palette() && a.styleSheet() == b.styleSheet();
}

// Runs a prompt that is handed the container by reference and keeps the container alive until
// the prompt has ended: a prompt reads it again after its waits (an update check, a dialog's
// submit), also when the root, the container's owner, went meanwhile.
Task<void> keepContainerFor(std::shared_ptr<ProviderContainer> container,
                            std::function<Task<void>(ProviderContainer&)> open) {
  Task<void> prompt = open(*container);
  // What the prompt needs it holds itself; a record it was opened with (a password) goes now.
  open = nullptr;
  co_await std::move(prompt);
}

bool isPointerDown(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
    case QEvent::Wheel:
      return true;
    default:
      return false;
  }
}

}  // namespace

MessengerApp::MessengerApp(std::shared_ptr<ProviderContainer> container, QWidget* parent)
    : MessengerApp(std::move(container), Options{}, parent) {}

MessengerApp::MessengerApp(std::shared_ptr<ProviderContainer> container, Options options,
                           QWidget* parent)
    : QWidget(parent), m_container(std::move(container)), m_options(std::move(options)) {
  setObjectName("messengerApp");
  setWindowTitle(QString::fromUtf8(kProductName));
  // Under a style sheet Qt stops handing a parent's font down to its children, so the scaled
  // font set here would reach no page; with this the pages inherit it (and fonts they set
  // themselves stay theirs).
  QCoreApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles);
  m_baseFont = QApplication::font();
  m_timers = m_container->read(timersProvider);
  m_clock = m_container->read(clockProvider);
  listenToAppearance();
  buildView();
  registerListeners();
  setUp();
}

MessengerApp::~MessengerApp() {
  // Tear-down: timers, keyboard and lifecycle observation, then the subscriptions, all before
  // the container they point into.
  cancelIdleTimer();
  stopUpdateTimer();
  m_themeTransition.reset();
  if (m_filterInstalled) qApp->removeEventFilter(this);
  if (m_observedWindow) m_observedWindow->removeEventFilter(this);
  m_callPhaseSub.close();
  m_lockedSub.close();
  m_authSub.close();
  m_policySub.close();
  m_suggestionSub.close();
  m_textScaleSub.close();
  m_themeModeSub.close();
  m_themeSchemeSub.close();
  m_locale.reset();
  // The pages and the banner may still read the container while they go.
  delete m_banner;
  m_banner = nullptr;
  delete m_navigator;
  m_navigator = nullptr;
  // The scale went to the application's font; the next root of this process starts unscaled.
  if (!QCoreApplication::closingDown()) {
    setApplicationTextScale(1.0);
    if (QApplication::font() != m_baseFont) QApplication::setFont(m_baseFont);
  }
}

// ---- Building --------------------------------------------------------------------------------

void MessengerApp::buildView() {
  setAutoFillBackground(true);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  m_navigator = new Navigator(this);
  grid->addWidget(m_navigator, 0, 0);
  navigatorKey.attach(m_navigator);
  // The banner lies in the same cell above the navigator, so it stays over every route and
  // every dialog.
  if (m_options.createActiveCallSafetyNet) {
    m_banner = m_options.createActiveCallSafetyNet(*m_container);
  }
  if (m_banner) {
    m_banner->setParent(this);
    grid->addWidget(m_banner, 0, 0, Qt::AlignTop);
    m_banner->raise();
  }
  m_locale = std::make_unique<LocaleBinding>(*m_container, this, m_options.preferredLanguages);
  applyAppearance();
  updateRoute();
}

void MessengerApp::listenToAppearance() {
  ProviderContainer& c = *m_container;
  // Before any page exists: a theme change reaches the root first, which keeps the picture of
  // the old look before a page repaints its own parts in the new colours.
  m_textScaleSub = c.listen(textScaleProvider, [this](double, double) { applyAppearance(); });
  m_themeModeSub = c.listen(themeModeProvider,
                            [this](const ThemeMode&, const ThemeMode&) { applyAppearance(); });
  m_themeSchemeSub =
      c.listen(themeSchemeProvider,
               [this](const AppThemeScheme&, const AppThemeScheme&) { applyAppearance(); });
}

void MessengerApp::registerListeners() {
  ProviderContainer& c = *m_container;

  m_lockedSub = c.listen(vaultLockedProvider, [this](bool wasLocked, bool locked) {
    if (!wasLocked && locked && m_shownSuggestion) {
      m_suggestionAfterUnlock = std::exchange(m_shownSuggestion, std::nullopt);
    }
    if (wasLocked && !locked && m_suggestionAfterUnlock) {
      m_container->set(pendingDeviceLinkSuggestionProvider,
                       std::exchange(m_suggestionAfterUnlock, std::nullopt));
    }
    if (wasLocked && !locked) {
      (void)afterUnlock();
      resetIdleTimer();
      promptPassphraseSetupIfNeeded();
    }
    updateRoute();
  });

  m_policySub = c.listen(
      securityPolicyProvider, [this](const SecurityPolicy& previous, const SecurityPolicy& next) {
        if (previous.app_lock_timeout_minutes != next.app_lock_timeout_minutes) resetIdleTimer();
        if (previous.hasUnlockStep() && !next.hasUnlockStep()) {
          // Without an unlock step a remembered password would open the account to anyone at the
          // machine.
          std::shared_ptr<StorageService> storage = m_container->read(storageServiceProvider);
          auto clear = [storage]() -> Task<void> {
            try {
              co_await storage->clearRememberedLogin();
            } catch (...) {
              logger().w("[Sperre] Gemerkte Anmeldung konnte nicht gelöscht werden: " +
                         describe(std::current_exception()));
            }
          };
          (void)async::detail::invokeOwned(std::move(clear));
        }
        if (next.local_passphrase_mode != PassphraseMode::off &&
            !m_container->read(pendingPassphraseSetupProvider)) {
          (void)checkPassphraseStillRequired();
        }
      });

  m_authSub = c.listen(authProvider, [this](const AuthState& previous, const AuthState& next) {
    if (previous.userId && previous.userId != next.userId) clearAccountViews();
    if (next.status == AuthStatus::authenticated && previous.status != AuthStatus::authenticated) {
      (void)checkPassphraseStillRequired();
      (void)runUpdateCheck();
      if (std::optional<PendingPinSetup> pin = m_container->read(pendingPinSetupProvider)) {
        m_container->set(pendingPinSetupProvider, std::nullopt);
        // The password waits for the dialog in one copy, wiped when the prompt has run or was
        // dropped.
        std::shared_ptr<PendingPinSetup> record(new PendingPinSetup(*pin), [](PendingPinSetup* p) {
          secureWipe(p->password);
          delete p;
        });
        secureWipe(pin->password);
        openPromptAfterNextFrame([this, record](ProviderContainer& c, QWidget* context) {
          return m_options.showPinSetup(c, context, record->email, record->password,
                                        record->pinLength);
        });
      }
    }
    const bool failedSignIn =
        next.status == AuthStatus::unauthenticated && next.error.has_value() &&
        !(previous.status == AuthStatus::unauthenticated && previous.error == next.error);
    if (failedSignIn) m_container->set(pendingPinSetupProvider, std::nullopt);
    if (previous.status == AuthStatus::authenticated && next.status != AuthStatus::authenticated) {
      returnToRootRoute();
    }
    updateRoute();
  });

  m_suggestionSub =
      c.listen(pendingDeviceLinkSuggestionProvider,
               [this](const std::optional<std::string>&, const std::optional<std::string>& next) {
                 if (!next) return;
                 const std::string userId = *next;
                 m_container->set(pendingDeviceLinkSuggestionProvider, std::nullopt);
                 if (m_container->read(vaultLockedProvider)) {
                   m_suggestionAfterUnlock = userId;
                   return;
                 }
                 m_shownSuggestion = userId;
                 openPromptAfterNextFrame([this, userId](ProviderContainer& c, QWidget* context) {
                   return showSuggestion(c, context, userId);
                 });
               });

  // Reading the hooks creates the call state holder now, at the first build, so its wake-up
  // hook is in place before the post-unlock work starts signalling.
  m_callHooks = c.read(rootCallHooksProvider);
  m_callPhaseSub = m_callHooks->listenPhase([this](const RootCallHooks::PhaseChange& change) {
    if (!change.isIncomingRinging || change.wasIncomingRinging) return;
    Navigator* nav = navigatorKey.currentNavigator();
    if (!nav || !m_options.createIncomingCallScreen) return;
    if (QWidget* screen = m_options.createIncomingCallScreen(*m_container)) nav->push(screen);
  });
}

Task<void> MessengerApp::showSuggestion(ProviderContainer& c, QWidget* context,
                                        std::string userId) {
  const QPointer<MessengerApp> self(this);
  co_await m_options.showDeviceLinkSuggestion(c, context, userId);
  // Answered, unless a lock closed it first (then it waits for the unlock).
  if (self && m_shownSuggestion == userId) m_shownSuggestion.reset();
}

void MessengerApp::clearAccountViews() {
  // Before the next screen shows: the next account must not see a name or a preview of the last.
  if (m_container->exists(chatListProvider)) {
    m_container->notifier(chatListProvider)->clearForAccountChange();
  }
  m_container->set(pendingDeviceLinkSuggestionProvider, std::nullopt);
  m_shownSuggestion.reset();
  m_suggestionAfterUnlock.reset();
  m_container->set(pendingPinSetupProvider, std::nullopt);
}

void MessengerApp::setUp() {
  // Lifecycle and input observation, then the settings, then the update timer.
  if (m_options.observePlatformLifecycle) {
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                     [this](Qt::ApplicationState) { platformLifecycleChanged(); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
      m_platformLifecycle = Lifecycle::detached;
      handleLifecycle(Lifecycle::detached);
    });
    observeWindow();
  }
  qApp->installEventFilter(this);
  m_filterInstalled = true;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { leaveCallBeforeQuit(); });

  QPointer<MessengerApp> self(this);
  auto load = [self]() -> Task<void> {
    try {
      co_await self->loadSettings();
    } catch (...) {
      // The loading stops at its failing step; what it did not reach stays at its default.
      logger().w("[Sperre] Laden der Einstellungen abgebrochen: " +
                 describe(std::current_exception()));
    }
  };
  m_settingsLoading.emplace(async::detail::invokeOwned(std::move(load)));

  startUpdateTimer();
}

void MessengerApp::updateRoute() {
  Route next = Route::login;
  if (m_container->read(vaultLockedProvider)) {
    next = Route::vaultUnlock;
  } else if (m_container->read(authProvider).status == AuthStatus::authenticated) {
    next = Route::home;
  }
  if (m_hasRoute && next == m_route) return;
  m_route = next;
  m_hasRoute = true;
  QWidget* page = nullptr;
  switch (next) {
    case Route::vaultUnlock:
      page = createVaultUnlockScreen(*m_container);
      break;
    case Route::home:
      page = createHomeScreen(*m_container);
      break;
    case Route::login:
      page = createLoginScreen(*m_container);
      break;
  }
  if (!page) page = new QWidget;
  // The screen under the pushed routes changes; the pushed routes stay.
  if (m_navigator->depth() == 0) {
    m_navigator->setFirstRoute(page);
  } else {
    m_navigator->replaceFirstRoute(page);
  }
}

void MessengerApp::applyAppearance() {
  ProviderContainer& c = *m_container;
  const double scale = c.read(textScaleProvider);
  const AppThemeScheme scheme = c.read(themeSchemeProvider);
  const ThemeMode mode = c.read(themeModeProvider);
  ThemeData theme = themeFor(scheme, resolveBrightness(mode, platformBrightness()));

  if (!m_themeTransition) {
    m_themeTransition = std::make_unique<ThemeTransition>(*this, m_timers, m_clock);
  } else if (m_appliedTheme && looksAlike(theme, *m_appliedTheme)) {
    if (scale == m_appliedScale) return;
    // A new text scale moves the text: the old picture would show it in two places at once.
    m_themeTransition->finish();
  } else if (platformDisablesAnimations() || !isVisible()) {
    // Nothing to fade from while nothing is on screen (the stored mode loading at start).
    m_themeTransition->finish();
  } else {
    // Before anything changes: the picture of the old look, taken now, is what fades out.
    m_themeTransition->begin();
  }

  QFont f = m_baseFont;
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * scale);
  } else if (f.pixelSize() > 0) {
    f.setPixelSize(std::max(1, static_cast<int>(f.pixelSize() * scale + 0.5)));
  }
  // Under a style sheet Qt hands a parent's font to its children only when that font changes,
  // never to a widget made or reparented later: such a widget starts from the application's
  // font. So the scaled font is the application's too, and every page, bubble or dialog built
  // after the change (or after a stored scale was loaded) has it from the start.
  setApplicationTextScale(scale);
  if (QApplication::font() != f) QApplication::setFont(f);
  setFont(f);
  // The style sheet keeps the palette it found when it was set; take it off first so the new
  // palette is the one the new sheet starts from.
  setStyleSheet(QString());
  applyTheme(*this, scaledTheme(theme, scale));
  m_appliedTheme = std::move(theme);
  m_appliedScale = scale;
}

void MessengerApp::openPromptAfterNextFrame(
    std::function<Task<void>(ProviderContainer&, QWidget* context)> open) {
  afterNextFrame(this, [container = m_container, open = std::move(open)]() mutable {
    // The navigator as it is when the prompt falls due; without one the prompt is dropped.
    QWidget* context = navigatorKey.currentContext();
    if (!context) return;
    (void)keepContainerFor(std::move(container),
                           [&open, context](ProviderContainer& c) { return open(c, context); });
  });
}

void MessengerApp::returnToRootRoute() {
  if (Navigator* nav = navigatorKey.currentNavigator()) nav->popToFirst();
}

// ---- Settings and prompts --------------------------------------------------------------------

Task<void> MessengerApp::loadSettings() {
  const QPointer<MessengerApp> self(this);
  const std::shared_ptr<ProviderContainer> container = m_container;
  std::shared_ptr<StorageService> storage = container->read(storageServiceProvider);

  // A damaged or unreadable setting costs that setting alone: the idle lock, call signalling
  // and the passphrase prompt below must not depend on a text scale that does not parse.
  const auto settingFailed = [] {
    logger().w("[Sperre] Einstellung konnte nicht geladen werden: " +
               describe(std::current_exception()));
  };
  try {
    if (std::optional<double> scale = co_await storage->loadTextScale()) {
      container->set(textScaleProvider, *scale);
    }
  } catch (...) {
    settingFailed();
  }
  try {
    if (std::optional<std::string> mode = co_await storage->loadThemeMode()) {
      co_await container->notifier(themeModeProvider)->setThemeMode(themeModeFromName(*mode));
    }
  } catch (...) {
    settingFailed();
  }
  try {
    if (std::optional<std::string> side = co_await storage->loadSidebarPosition()) {
      container->set(sidebarPositionProvider, sidebarPositionFromText(*side));
    }
  } catch (...) {
    settingFailed();
  }
  try {
    if (std::optional<std::string> url = co_await storage->loadServerUrl()) {
      // A stored URL the transport policy refuses is ignored: the built-in default stays.
      if (!url->empty() && TransportPolicy::allows(*url)) {
        co_await container->notifier(serverUrlProvider)->setServerUrl(*url);
      }
    }
  } catch (...) {
    settingFailed();
  }
  if (!self) co_return;
  self->openPromptAfterNextFrame([self](ProviderContainer& c, QWidget* context) {
    return self->m_options.checkForUpdateAndPrompt(c, context);
  });
  if (!container->read(vaultLockedProvider)) co_await self->afterUnlock();
  if (!self) co_return;
  self->resetIdleTimer();
  self->promptPassphraseSetupIfNeeded();
}

Task<void> MessengerApp::checkPassphraseStillRequired() {
  const QPointer<MessengerApp> self(this);
  const std::shared_ptr<ProviderContainer> container = m_container;
  const SecurityPolicy policy = container->read(securityPolicyProvider);
  if (policy.local_passphrase_mode == PassphraseMode::off) co_return;
  std::shared_ptr<LocalVaultService> vault = container->read(localVaultServiceProvider);
  const bool hasPassphrase = co_await vault->hasPassphrase();
  if (hasPassphrase || !self) co_return;
  container->set(pendingPassphraseSetupProvider, true);
  self->promptPassphraseSetupIfNeeded();
}

void MessengerApp::promptPassphraseSetupIfNeeded() {
  if (!m_container->read(pendingPassphraseSetupProvider)) return;
  // Over the login form the dialog would take the keyboard from the password being typed: it
  // waits for the sign-in, whose listener runs this again.
  if (m_container->read(authProvider).status != AuthStatus::authenticated) return;
  // The flag stays set: only a successful set-up clears it, so the dialog returns at the next
  // of these moments while no passphrase exists.
  openPromptAfterNextFrame([this](ProviderContainer& c, QWidget* context) {
    return m_options.showPassphraseSetup(c, context);
  });
}

// ---- Locking ---------------------------------------------------------------------------------

std::optional<int64_t> MessengerApp::lockAfterMs() const {
  const int64_t minutes = m_container->read(securityPolicyProvider).app_lock_timeout_minutes;
  if (minutes < 1) return std::nullopt;
  return minutes * 60'000;
}

void MessengerApp::cancelIdleTimer() {
  m_idleTimer.reset();
  m_idleTimerDelayMs = -1;
  m_idleDeadlineMicros.reset();
}

bool MessengerApp::idleTimerArmed() const { return m_idleTimer && m_idleTimer->active(); }

void MessengerApp::armIdleTimer(int64_t delayMs) {
  m_idleTimerDelayMs = delayMs;
  m_idleTimer = m_timers->oneShot(delayMs, [this] { (void)lockVault(kReasonIdle); });
  m_idleDeadlineMicros = m_clock->nowMicros() + delayMs * 1000;
}

void MessengerApp::resetIdleTimer() {
  if (m_idleDeadlineMicros && idleTimerArmed() && m_clock->nowMicros() >= *m_idleDeadlineMicros) {
    (void)lockVault(kReasonIdle);
    return;
  }
  cancelIdleTimer();
  const std::optional<int64_t> timeout = lockAfterMs();
  if (!timeout) return;
  if (m_container->read(vaultLockedProvider)) return;
  armIdleTimer(*timeout);
}

Task<void> MessengerApp::lockVault(std::string reason) {
  const QPointer<MessengerApp> self(this);
  const std::shared_ptr<ProviderContainer> container = m_container;
  if (container->read(vaultLockedProvider)) co_return;
  // With nothing but the keychain key behind the vault, the unlock screen could offer only the
  // discard of all data: such a vault is not locked by itself.
  bool unlockStep = false;
  try {
    unlockStep = co_await container->read(localVaultServiceProvider)->hasUnlockStep();
  } catch (...) {
    logger().w("[Sperre] Entsperrschritt nicht lesbar: " + describe(std::current_exception()));
  }
  if (!self || container->read(vaultLockedProvider)) co_return;
  if (!unlockStep) {
    cancelIdleTimer();
    logger().i("[Sperre] Sperre nicht angewendet (" + reason +
               ") \u2013 weder Passphrase noch biometrische Entsperrung eingerichtet");
    co_return;
  }
  if (!m_callHooks->callIsIdle()) {
    logger().i("[Sperre] Sperre verschoben (" + reason + ") \u2013 Anruf läuft (" +
               m_callHooks->phaseName() + ")");
    cancelIdleTimer();
    m_idleTimerDelayMs = kLockRetryMs;
    m_idleTimer = m_timers->oneShot(kLockRetryMs, [this, reason] { (void)lockVault(reason); });
    co_return;
  }
  cancelIdleTimer();
  logger().i("[Sperre] Tresor wird gesperrt (" + reason + ")");
  m_callHooks->stopSignaling();
  const std::shared_ptr<RootCallHooks> hooks = m_callHooks;
  const VaultLockOutcome outcome = co_await lockVaultForScreens(*container);
  if (!outcome.locked) {
    // Still open and usable: signalling comes back, the next idle period tries again.
    hooks->startSignaling();
    if (!self) co_return;
    self->resetIdleTimer();
    if (QWidget* context = navigatorKey.currentContext()) {
      showSnackBar(context, AppLocalizations::of(context).text(tid::localSecurity::lockFailed) +
                                QString::fromStdString(outcome.error.value_or("")));
    }
    co_return;
  }
  if (!self) co_return;
  self->returnToRootRoute();
}

Task<void> MessengerApp::afterUnlock() {
  const std::shared_ptr<ProviderContainer> container = m_container;
  const std::shared_ptr<RootCallHooks> hooks = m_callHooks;
  const SecurityPolicy policy = container->read(securityPolicyProvider);

  // Each step stands on its own: a legacy box that cannot be read or a cache that cannot be
  // pruned must not keep call signalling (and, for the caller, the idle lock) from starting.
  try {
    std::shared_ptr<LocalVaultService> vault = container->read(localVaultServiceProvider);
    // The vault's own switchable store, kept alive through the vault.
    std::shared_ptr<SwitchableStorageBackend> secure(vault, &vault->secureStore());
    co_await vault->migrateLegacyBoxIfPresent(std::move(secure));
  } catch (...) {
    logger().w("[Sperre] Übernahme der Alt-Box nach dem Entsperren fehlgeschlagen: " +
               describe(std::current_exception()));
  }

  if (policy.local_retention_days > 0) {
    try {
      std::shared_ptr<MessageCacheService> cache = container->read(messageCacheServiceProvider);
      co_await cache->pruneOlderThan(policy.local_retention_days * kRetentionDayMicros);
    } catch (...) {
      logger().w("[Sperre] Bereinigung des Nachrichten-Caches fehlgeschlagen: " +
                 describe(std::current_exception()));
    }
  }

  try {
    hooks->startSignaling();
  } catch (...) {
    logger().w("[Sperre] Start der Anrufsignalisierung fehlgeschlagen: " +
               describe(std::current_exception()));
  }
}

// ---- Lifecycle and update timer --------------------------------------------------------------

MessengerApp::Lifecycle MessengerApp::lifecycleFor(bool windowVisible, bool windowMinimised,
                                                   Qt::ApplicationState appState) {
  if (!windowVisible || windowMinimised) return Lifecycle::hidden;
  switch (appState) {
    case Qt::ApplicationActive:
      return Lifecycle::resumed;
    case Qt::ApplicationInactive:
      return Lifecycle::inactive;
    case Qt::ApplicationHidden:
      return Lifecycle::hidden;
    case Qt::ApplicationSuspended:
      return Lifecycle::paused;
  }
  return Lifecycle::resumed;
}

const char* MessengerApp::lifecycleName(Lifecycle state) {
  switch (state) {
    case Lifecycle::detached:
      return "detached";
    case Lifecycle::resumed:
      return "resumed";
    case Lifecycle::inactive:
      return "inactive";
    case Lifecycle::hidden:
      return "hidden";
    case Lifecycle::paused:
      return "paused";
  }
  return "resumed";
}

void MessengerApp::handleLifecycle(Lifecycle state) {
  switch (state) {
    case Lifecycle::resumed:
      (void)runUpdateCheck();
      startUpdateTimer();
      break;
    case Lifecycle::inactive:
      break;
    case Lifecycle::detached:
    case Lifecycle::hidden:
    case Lifecycle::paused:
      stopUpdateTimer();
      break;
  }

  // Every resume ends the stay in the background, also one without a timeout: a time kept from
  // before the timeout was dropped would count at a later resume as if the app had been away
  // ever since.
  std::optional<int64_t> since;
  if (state == Lifecycle::resumed) since = std::exchange(m_backgroundSince, std::nullopt);

  const std::optional<int64_t> timeout = lockAfterMs();
  if (!timeout) return;

  if (state == Lifecycle::hidden || state == Lifecycle::paused) {
    // The first of several notifications counts.
    if (!m_backgroundSince) m_backgroundSince = m_clock->nowMicros();
    cancelIdleTimer();
    return;
  }
  if (state == Lifecycle::resumed) {
    if (since) {
      const int64_t awayMicros = m_clock->nowMicros() - *since;
      // A clock that went back cannot tell how long the app was away: lock.
      if (awayMicros < 0 || awayMicros >= *timeout * 1000) {
        (void)lockVault(kReasonBackground);
        return;
      }
    }
    resetIdleTimer();
  }
}

void MessengerApp::startUpdateTimer() {
  if (m_updateTimer) return;
  if (m_container->read(updateInfoProvider)) return;
  m_updateTimer = m_timers->periodic(kUpdateIntervalMs, [this] { (void)runUpdateCheck(); });
}

void MessengerApp::stopUpdateTimer() { m_updateTimer.reset(); }

bool MessengerApp::updateTimerRunning() const { return m_updateTimer && m_updateTimer->active(); }

Task<void> MessengerApp::runUpdateCheck() {
  const QPointer<MessengerApp> self(this);
  const std::shared_ptr<ProviderContainer> container = m_container;
  std::optional<UpdateInfo> found;
  try {
    found = co_await checkForUpdateSilently(*container);
  } catch (...) {
    logger().w("[Update] Automatische Update-Prüfung fehlgeschlagen: " +
               describe(std::current_exception()));
    co_return;
  }
  if (found && self) self->stopUpdateTimer();
}

// ---- Input and platform observation ----------------------------------------------------------

bool MessengerApp::onKeyEvent(const QKeyEvent& event) {
  if (event.type() == QEvent::KeyPress && !event.isAutoRepeat()) resetIdleTimer();
  return false;
}

bool MessengerApp::isOurInput(QObject* watched) const {
  // The window sees each event before any widget does, so input that an open dialog swallows
  // on its way to a widget is counted all the same.
  if (auto* handle = qobject_cast<QWindow*>(watched)) {
    return handle == window()->windowHandle() || handle->type() == Qt::Popup;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget) return false;
  QWidget* top = widget->window();
  return top == window() || top->windowType() == Qt::Popup;
}

bool MessengerApp::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == m_observedWindow &&
      (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange)) {
    // The window's own state settles first; look once it has.
    QPointer<MessengerApp> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->platformLifecycleChanged();
        },
        Qt::QueuedConnection);
  }
  if (type == QEvent::Close && watched == window() && watched != this && !m_closeAfterCall &&
      m_callHooks && !m_callHooks->callIsIdle()) {
    // Closing the window quits the app: the peer must hear of the end first.
    event->ignore();
    if (!m_closeWaitsForCall) {
      m_closeWaitsForCall = true;
      (void)closeAfterLeavingCall(QPointer<QWidget>(window()));
    }
    return true;
  }
  if (isPointerDown(type)) {
    // Each widget on the way up sees a propagated press; re-arming again is harmless.
    if (isOurInput(watched)) resetIdleTimer();
  } else if (type == QEvent::KeyPress) {
    if (isOurInput(watched)) onKeyEvent(static_cast<const QKeyEvent&>(*event));
  }
  return false;
}

Task<void> MessengerApp::closeAfterLeavingCall(QPointer<QWidget> window) {
  const QPointer<MessengerApp> self(this);
  const std::shared_ptr<RootCallHooks> hooks = m_callHooks;
  logger().i("[Anruf] Fenster wird geschlossen – Anruf wird zuerst beendet");
  co_await hooks->leaveCall();
  if (!self) co_return;
  m_closeAfterCall = true;
  if (window) window->close();
}

void MessengerApp::leaveCallBeforeQuit() {
  if (!m_callHooks || m_callHooks->callIsIdle()) return;
  logger().i("[Anruf] App wird beendet – Anruf wird zuerst beendet");
  // The main loop has ended: a loop of its own carries the hang-up, which the hooks bound.
  QEventLoop loop;
  bool done = false;
  auto leave = [](std::shared_ptr<RootCallHooks> hooks, bool* done,
                  QEventLoop* loop) -> Task<void> {
    try {
      co_await hooks->leaveCall();
    } catch (...) {
    }
    *done = true;
    loop->quit();
  };
  Task<void> running = leave(m_callHooks, &done, &loop);
  if (!done) loop.exec();
}

void MessengerApp::observeWindow() {
  QWidget* top = window();
  if (top == m_observedWindow) return;
  if (m_observedWindow) m_observedWindow->removeEventFilter(this);
  m_observedWindow = top;
  if (top != this) top->installEventFilter(this);
  // The state the window is in now is the starting point, not a change.
  m_platformLifecycle =
      lifecycleFor(top->isVisible(), top->isMinimized(), QGuiApplication::applicationState());
}

void MessengerApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (window() != this) window()->setWindowTitle(QString::fromUtf8(kProductName));
  if (!m_options.observePlatformLifecycle) return;
  observeWindow();
  platformLifecycleChanged();
}

void MessengerApp::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (!m_options.observePlatformLifecycle) return;
  if (event->type() == QEvent::WindowStateChange) platformLifecycleChanged();
}

void MessengerApp::platformLifecycleChanged() {
  QWidget* top = window();
  const Lifecycle now =
      lifecycleFor(top->isVisible(), top->isMinimized(), QGuiApplication::applicationState());
  if (m_platformLifecycle == now) return;
  m_platformLifecycle = now;
  handleLifecycle(now);
}

}  // namespace varnel::ui
