/*
 * Shows the locked vault's page and opens the vault by passphrase, biometrics or keychain key, or
 * after discarding the local data. The constructor builds the widgets once and then starts
 * loadState, which learns how this vault is guarded and may try biometrics unasked. The four
 * actions that open or discard share m_state.busy: each returns at once while it is set, sets it
 * before its vault work and frees it on failure. Success runs through finishUnlock, which clears
 * vaultLockedProvider so that the root takes the screen away. State changes reach the widgets
 * through refresh, so code that alters m_state calls it afterwards.
 */
#include "ui/screens/signin/vault_unlock_screen.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/encoding.h"
#include "core/log_service.h"
#include "storage/error_text.h"
#include "storage/local_vault_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/screens.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_scroll.h"

namespace varnel::ui {

// Fixed at compile time by the platform: true says that biometrics may be offered, not that they
// are set up. Whether this vault has them armed is asked separately in loadState.
const Provider<bool> biometricsAvailableProvider("biometricsAvailableProvider", [](Ref&) {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
});

namespace {

constexpr int kColumnWidth = 420;
constexpr int kMargin = 32;

LogService& logger() { return LogService::instance(); }

// Drawn at 40 pixels, twice the icon size of 20 that refresh sets, which leaves enough pixels for
// a display with scale factor 2.
QIcon fingerprintIcon(const QColor& color) {
  return QIcon(iconPixmapAt(Icon::fingerprint, 40, color, 1.0));
}

}  // namespace

// The widgets are made before the first refresh and before loadState, since both write to them.
// Which blocks and buttons are visible is decided in refresh alone.
VaultUnlockScreen::VaultUnlockScreen(ProviderContainer& container, QWidget* parent)
    : QWidget(parent), m_container(container) {
  setObjectName("vaultUnlockScreen");
  setProperty("themeRole", "page");
  setAttribute(Qt::WA_StyledBackground);
  m_background = makeSchemeBackground(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  showPageThrough(scroll);
  auto* inner = new QWidget;
  auto* centre = new QHBoxLayout(inner);
  centre->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  auto* column = new QWidget(inner);
  column->setObjectName("vaultUnlockScreen.column");
  column->setMaximumWidth(kColumnWidth);
  centre->addStretch(1);
  // The stretch of 100 against 1 and 1 gives the column nearly all the width until it reaches
  // kColumnWidth; the side stretches then share the rest. With 1000 pixels, 936 remain inside the
  // margins, the column takes 420 and each side gets 258.
  centre->addWidget(column, 100);
  centre->addStretch(1);
  scroll->setWidget(inner);
  // setWidget turns the content's background on; the page (and its reticle) shows through.
  inner->setAutoFillBackground(false);
  outer->addWidget(scroll);

  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);
  v->addStretch(1);
  v->addWidget(new LockIcon(56, column), 0, Qt::AlignHCenter);
  m_title = new QLabel(column);
  m_title->setObjectName("vaultUnlockScreen.title");
  m_title->setProperty("textStyle", "headlineSmall");
  m_title->setAlignment(Qt::AlignCenter);
  m_title->setWordWrap(true);
  v->addWidget(m_title);
  m_explanation = new QLabel(column);
  m_explanation->setObjectName("vaultUnlockScreen.explanation");
  m_explanation->setProperty("textStyle", "caption");
  m_explanation->setAlignment(Qt::AlignCenter);
  m_explanation->setWordWrap(true);
  v->addWidget(m_explanation);
  v->addSpacing(8);

  m_passphraseBlock = new QWidget(column);
  auto* pv = new QVBoxLayout(m_passphraseBlock);
  pv->setContentsMargins(0, 0, 0, 0);
  pv->setSpacing(6);
  m_passphraseLabel = new QLabel(m_passphraseBlock);
  m_passphrase = makeSecretField(m_passphraseBlock, "vaultUnlockScreen.passphrase", true, [this] {
    m_state.passphraseHidden = !m_state.passphraseHidden;
    refresh();
  });
  m_fieldError = makeErrorLabel(m_passphraseBlock, "vaultUnlockScreen.fieldError");
  m_unlock = new BusyButton(m_passphraseBlock);
  m_unlock->setObjectName("vaultUnlockScreen.unlock");
  m_unlock->setProperty("buttonStyle", "filled");
  m_unlock->setMinimumHeight(44);
  pv->addWidget(m_passphraseLabel);
  pv->addWidget(m_passphrase);
  pv->addWidget(m_fieldError);
  pv->addSpacing(8);
  pv->addWidget(m_unlock);
  v->addWidget(m_passphraseBlock);
  // Return and the button lead to the same submit, whose busy check drops the second of two quick
  // triggers.
  QObject::connect(m_passphrase, &QLineEdit::returnPressed, this, [this] { startTask(submit()); });
  QObject::connect(m_unlock, &QPushButton::clicked, this, [this] { startTask(submit()); });

  m_lineError = makeErrorLabel(column, "vaultUnlockScreen.lineError");
  m_lineError->setAlignment(Qt::AlignCenter);
  v->addWidget(m_lineError);

  m_biometric = new QPushButton(column);
  m_biometric->setObjectName("vaultUnlockScreen.biometric");
  m_biometric->setProperty("buttonStyle", "text");
  QObject::connect(m_biometric, &QPushButton::clicked, this,
                   [this] { startTask(tryBiometric(false)); });
  v->addWidget(m_biometric, 0, Qt::AlignHCenter);
  m_forgot = new QPushButton(column);
  m_forgot->setObjectName("vaultUnlockScreen.forgot");
  m_forgot->setProperty("buttonStyle", "text");
  m_forgot->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; }").arg(errorColorCss(themeOf(container))));
  m_keychainUnlock = new BusyButton(column);
  m_keychainUnlock->setObjectName("vaultUnlockScreen.keychainUnlock");
  m_keychainUnlock->setProperty("buttonStyle", "filled");
  m_keychainUnlock->setMinimumHeight(44);
  QObject::connect(m_keychainUnlock, &QPushButton::clicked, this,
                   [this] { startTask(openWithKeychainKey()); });
  v->addWidget(m_keychainUnlock);
  QObject::connect(m_forgot, &QPushButton::clicked, this, [this] { startTask(confirmDiscard()); });
  v->addWidget(m_forgot, 0, Qt::AlignHCenter);
  v->addStretch(1);

  refresh();
  // Delayed to the event loop, when the page can be visible. The field is the timer's context, so
  // nothing runs if it is gone, and the check skips a field that a running attempt has disabled or
  // that is hidden because there is no passphrase.
  QTimer::singleShot(0, m_passphrase, [field = m_passphrase] {
    if (field->isEnabled() && field->isVisible()) field->setFocus(Qt::OtherFocusReason);
  });
  m_startLoad.emplace(runLogged("[Vault] ", loadState()));
}

SecurityPolicy VaultUnlockScreen::policy() const {
  return m_container.read(securityPolicyProvider);
}

std::shared_ptr<LocalVaultService> VaultUnlockScreen::vault() const {
  return m_container.read(localVaultServiceProvider);
}

// Strict with a passphrase set gives false; strict without one, or another mode with one, gives
// true where biometrics are available. The answer changes with m_state.hasPassphrase, so it counts
// only after loadState has filled that in.
bool VaultUnlockScreen::biometricPossible() const {
  // Strict asks for the passphrase, but a vault that has none yet opens through its gate only.
  return m_container.read(biometricsAvailableProvider) &&
         (policy().local_passphrase_mode != PassphraseMode::strict || !m_state.hasPassphrase);
}

void VaultUnlockScreen::startTask(Task<void> task) { (void)runLogged("[Vault] ", std::move(task)); }

Task<void> VaultUnlockScreen::loadState() {
  // Taken before the first co_await: the screen can be deleted while the coroutine waits, and the
  // pointer then turns null. Members are touched again only after isShown(self) has passed.
  QPointer<VaultUnlockScreen> self(this);
  auto vaultService = vault();
  const bool has = co_await vaultService->hasPassphrase();
  if (!isShown(self)) co_return;
  m_state.hasPassphrase = has;
  refresh();
  if (!has) {
    // Stays false where biometrics are unavailable, so a vault without a passphrase gets the
    // keychain button there.
    bool gate = false;
    if (m_container.read(biometricsAvailableProvider)) {
      gate = co_await vaultService->isBiometricArmed();
    }
    if (!isShown(self)) co_return;
    // Nothing to ask for: the keychain key alone guards this box, which the screen then offers
    // to open with it, so that the discard is not the only way on.
    m_state.keychainOnly = !gate;
    refresh();
  }
  // Comes last because the automatic attempt depends on hasPassphrase. It is reached with and
  // without a passphrase.
  co_await maybeAutoBiometric();
}

// For a vault with neither passphrase nor armed gate. The exception is kept rather than handled in
// the catch, so that the check for a vanished screen comes before any use of its state.
Task<void> VaultUnlockScreen::openWithKeychainKey() {
  if (m_state.busy) co_return;
  QPointer<VaultUnlockScreen> self(this);
  m_state.busy = true;
  m_state.error.reset();
  refresh();
  std::exception_ptr failure;
  try {
    co_await vault()->unlockWithKeystoreKey();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  if (!failure) {
    logger().i("[Vault] Ohne Passphrase und biometrische Entsperrung – mit dem Schlüsselbund "
               "geöffnet");
    finishUnlock();
    co_return;
  }
  m_state.busy = false;
  m_state.error = QString::fromStdString(errorTextForm(failure));
  refresh();
}

// Starts the biometric attempt without a tap. When the passphrase is due for revalidation it ends
// here without an error, leaving the passphrase field for the user.
Task<void> VaultUnlockScreen::maybeAutoBiometric() {
  if (!biometricPossible()) co_return;
  QPointer<VaultUnlockScreen> self(this);
  if (m_state.hasPassphrase) {
    const bool due = co_await vault()->needsPassphraseRevalidation();
    if (!isShown(self) || due) co_return;
  }
  co_await tryBiometric(true);
}

// Opens the vault through biometrics; silentOnFailure is true for the automatic attempt and false
// for a tap on the button.
Task<void> VaultUnlockScreen::tryBiometric(bool silentOnFailure) {
  if (m_state.busy) co_return;
  QPointer<VaultUnlockScreen> self(this);
  const AppLocalizations& l10n = AppLocalizations::of(this);
  // The shared pointer held here keeps the service alive across both awaits, even if the screen
  // goes in between.
  auto vaultService = vault();
  m_state.busy = true;
  m_state.error.reset();
  refresh();
  std::exception_ptr failure;
  bool opened = false;
  try {
    // The gate opens only while the passphrase check is recent, whoever asks for it.
    bool due = false;
    // Without a passphrase there is nothing to revalidate, so the gate is asked directly.
    if (m_state.hasPassphrase) due = co_await vaultService->needsPassphraseRevalidation();
    if (!due) opened = co_await vaultService->unlockWithBiometrics();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  if (opened) {
    finishUnlock();
    co_return;
  }
  if (failure) logger().w("[Vault] " + errorTextForm(failure));
  m_state.busy = false;
  // Three outcomes arrive here: an exception, a refusal and a due passphrase check. Only the
  // exception has been logged. A tap shows the same general text for all three, while the
  // automatic attempt shows nothing.
  if (silentOnFailure) {
    m_state.error.reset();
  } else {
    m_state.error = l10n.text(tid::vaultUnlock::biometricFailure);
  }
  refresh();
}

// An empty field is ignored without an error. After a refusal the field keeps its text;
// finishUnlock is what clears it.
Task<void> VaultUnlockScreen::submit() {
  if (m_state.busy || m_passphrase->text().isEmpty()) co_return;
  QPointer<VaultUnlockScreen> self(this);
  const AppLocalizations& l10n = AppLocalizations::of(this);
  m_state.busy = true;
  m_state.error.reset();
  refresh();
  // This copy has to last through the await, so each of the three ways out below wipes it. A new
  // exit needs the same.
  std::string passphrase = m_passphrase->text().toStdString();
  // True only in biometric mode; under strict or off the vault is told not to cache.
  const bool cache = policy().local_passphrase_mode == PassphraseMode::biometric;
  std::exception_ptr failure;
  bool opened = false;
  try {
    opened = co_await vault()->unlock(passphrase, cache);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) {
    secureWipe(passphrase);
    co_return;
  }
  if (opened) {
    // The argument is copied into the optional, which finishUnlock wipes itself; the local string
    // still needs its own wipe afterwards.
    finishUnlock(passphrase);
    secureWipe(passphrase);
    co_return;
  }
  secureWipe(passphrase);
  m_state.busy = false;
  // A vault that cannot be opened at all is told apart from a wrong passphrase.
  m_state.error = failure ? QString::fromStdString(errorTextForm(failure))
                          : l10n.text(tid::vaultUnlock::wrongPassphrase);
  refresh();
}

// The common end of every successful opening. The passphrase is given only when the user typed
// one, and is then measured against the current policy: with a minimum of 12, one of 9 code points
// still opens the vault, but the change dialog follows. Busy stays set, so no other action starts
// before the screen goes.
void VaultUnlockScreen::finishUnlock(std::optional<std::string> enteredPassphrase) {
  const int64_t minimum = policy().min_passphrase_length;
  const bool tooShort = enteredPassphrase && codePointCount(*enteredPassphrase) < minimum;
  if (enteredPassphrase) secureWipe(*enteredPassphrase);
  m_passphrase->clear();
  // Taken before the lock is cleared, because the screen may go with it; from there on only locals
  // are used.
  ProviderContainer& c = m_container;
  // The root removes this screen now.
  c.set(vaultLockedProvider, false);
  if (!tooShort) return;
  logger().i(QString::fromUtf8(kShortPassphraseLog)
                 .replace("{N}", QString::number(minimum))
                 .toStdString());
  // The callback hangs on the navigator, or on the application if there is none, since this screen
  // may be gone by the next frame. It captures the container itself, not the screen.
  QObject* ctx = navigatorKey.currentNavigator();
  if (!ctx) ctx = qApp;
  afterNextFrame(ctx, [&c] {
    // Looked up only when the frame comes, as the root may have changed pages by then; with no
    // context the dialog is left out.
    QWidget* context = navigatorKey.currentContext();
    if (!context) return;
    (void)showPassphraseChangeDialog(c, context);
  });
}

// Asks first and turns busy only after a yes, so other actions can start while the question is
// open; hence the second look at busy.
Task<void> VaultUnlockScreen::confirmDiscard() {
  // A discard must not pull the box away under an unlock or attempt that is still running.
  if (m_state.busy) co_return;
  QPointer<VaultUnlockScreen> self(this);
  ProviderContainer& c = m_container;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  ConfirmSpec confirm;
  confirm.title = l10n.text(tid::vaultUnlock::discardTitle);
  confirm.message = l10n.text(tid::vaultUnlock::discardBody);
  confirm.confirmText = l10n.text(tid::vaultUnlock::discardConfirm);
  confirm.cancelText = l10n.text(tid::vaultUnlock::discardCancel);
  confirm.destructive = true;
  confirm.barrierDismissible = true;
  const bool yes = co_await showConfirmDialog(this, confirm);
  // The automatic attempt may have started while the question was open.
  if (!yes || !isShown(self) || m_state.busy) co_return;
  m_state.busy = true;
  m_state.error.reset();
  refresh();
  auto vaultService = vault();
  std::exception_ptr failure;
  try {
    // The order matters: the keychain key opens the box only once the old data is discarded. If
    // the discard throws, the unlock is not tried and the error is shown.
    co_await vaultService->discardLocalData();
    co_await vaultService->unlockWithKeystoreKey();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  if (failure) {
    m_state.busy = false;
    m_state.error = QString::fromStdString(errorTextForm(failure));
    refresh();
    co_return;
  }
  // Set before finishUnlock clears the lock, so that whatever reacts to the unlocking already
  // finds it. It is false under mode off and true under the others.
  c.set(pendingPassphraseSetupProvider, policy().local_passphrase_mode != PassphraseMode::off);
  finishUnlock();
}

// Carries m_state, policy, theme and language over to the widgets. It can be called at any time
// and repeated freely, as it changes no state.
void VaultUnlockScreen::refresh() {
  // A retired page or closed dialog waits for its deletion and may outlive the container.
  if (!isShown(this)) return;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  updateSchemeBackground(m_container, m_background);
  m_title->setText(l10n.text(tid::vaultUnlock::title));
  m_explanation->setText(l10n.text(m_state.hasPassphrase
                                       ? tid::vaultUnlock::explanationPassphraseSet
                                       : tid::vaultUnlock::explanationNoPassphrase));
  m_passphraseBlock->setVisible(m_state.hasPassphrase);
  m_passphraseLabel->setText(l10n.text(tid::vaultUnlock::passphraseLabel));
  setSecretHidden(m_passphrase, m_state.passphraseHidden);
  m_passphrase->setEnabled(!m_state.busy);
  // The error appears in one place only: under the passphrase field if there is a passphrase,
  // otherwise in the separate line below, because the field's block is then hidden.
  setErrorText(m_fieldError, m_state.hasPassphrase ? m_state.error : std::nullopt);
  m_unlock->setLabel(l10n.text(tid::vaultUnlock::unlock));
  m_unlock->setBusy(m_state.busy);
  setErrorText(m_lineError, m_state.hasPassphrase ? std::nullopt : m_state.error);
  m_biometric->setVisible(biometricPossible());
  m_biometric->setText(l10n.text(tid::vaultUnlock::biometricButton));
  m_biometric->setIcon(fingerprintIcon(toQColor(themeOf(m_container).colorScheme.primary)));
  m_biometric->setIconSize(QSize(20, 20));
  m_biometric->setEnabled(!m_state.busy);
  m_keychainUnlock->setVisible(m_state.keychainOnly);
  m_keychainUnlock->setLabel(l10n.text(tid::vaultUnlock::keychainButton));
  m_keychainUnlock->setBusy(m_state.busy);
  m_forgot->setText(l10n.text(tid::vaultUnlock::forgotButton));
  m_forgot->setEnabled(!m_state.busy);
}

// Refreshes again because calls made while the screen was not shown returned early and left the
// widgets as they were.
void VaultUnlockScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void VaultUnlockScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Before m_forgot exists there are no finished widgets to translate; the constructor's own
  // refresh sets the first texts.
  if (event->type() == QEvent::LanguageChange && m_forgot) refresh();
}

// Created without a parent, so the caller has to take ownership.
QWidget* createVaultUnlockScreen(ProviderContainer& container) {
  return new VaultUnlockScreen(container);
}

}  // namespace varnel::ui
