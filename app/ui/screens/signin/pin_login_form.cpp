// The PIN login form of the login screen: sign-in with the stored e-mail and password behind a
// short PIN. The PIN login service counts the wrong PINs and wipes the data at the fifth.
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/encoding.h"
#include "server/auth_service.h"
#include "storage/error_text.h"
#include "storage/pin_login_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/l10n/text_ids.h"
#include "ui/navigation/dialogs.h"
#include "ui/navigation/navigator.h"
#include "ui/providers.h"
#include "ui/screens/signin/auth_screen_support.h"
#include "ui/screens/signin/login_screen.h"
#include "ui/widgets/current_theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/pin_code_field.h"

namespace varnel::ui {

void LoginScreen::buildPinUnlockForm(QWidget* form) {
  auto* v = new QVBoxLayout(form);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);
  v->addWidget(new LockIcon(64, form), 0, Qt::AlignHCenter);
  v->addWidget(buildAppNameHeading(form));
  m_pinEmailLabel = new QLabel(form);
  m_pinEmailLabel->setObjectName("pinLoginForm.email");
  // The e-mail is as it was typed at the sign-in that stored the PIN login.
  m_pinEmailLabel->setTextFormat(Qt::PlainText);
  m_pinEmailLabel->setAlignment(Qt::AlignCenter);
  QFont f = m_pinEmailLabel->font();
  f.setPixelSize(scaledTextPixels(m_pinEmailLabel, 16));
  m_pinEmailLabel->setFont(f);
  v->addWidget(m_pinEmailLabel);
  v->addSpacing(8);
  // The code field is made for the PIN length in force when the form is shown.
  m_pinFieldHost = new QWidget(form);
  auto* host = new QVBoxLayout(m_pinFieldHost);
  host->setContentsMargins(0, 0, 0, 0);
  v->addWidget(m_pinFieldHost);
  m_pinErrorLabel = makeErrorLabel(form, "pinLoginForm.error");
  m_pinErrorLabel->setAlignment(Qt::AlignCenter);
  v->addWidget(m_pinErrorLabel);
  m_pinUnlock = new BusyButton(form);
  m_pinUnlock->setObjectName("pinLoginForm.unlock");
  m_pinUnlock->setProperty("buttonStyle", "filled");
  m_pinUnlock->setMinimumHeight(44);
  QObject::connect(m_pinUnlock, &QPushButton::clicked, this,
                   [this] { startTask(unlockWithPin()); });
  v->addWidget(m_pinUnlock);
  m_otherAccount = new WrapTextButton(form);
  m_otherAccount->setObjectName("pinLoginForm.otherAccount");
  m_otherAccount->setProperty("buttonStyle", "text");
  QObject::connect(m_otherAccount, &QPushButton::clicked, this, [this] { useDifferentAccount(); });
  v->addWidget(m_otherAccount, 0, Qt::AlignHCenter);
  m_removePin = new WrapTextButton(form);
  m_removePin->setObjectName("pinLoginForm.remove");
  m_removePin->setProperty("buttonStyle", "text");
  m_removePin->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; }").arg(errorColorCss(themeOf(m_container))));
  QObject::connect(m_removePin, &QPushButton::clicked, this,
                   [this] { startTask(forgetPinLogin()); });
  v->addWidget(m_removePin, 0, Qt::AlignHCenter);
  v->addSpacing(16);
  v->addWidget(makeBrandByline(form));
}

void LoginScreen::refreshPinForm() {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  if (!m_pinField || m_pinField->length() != m_state.pinLength) {
    const QString kept = m_pinField ? m_pinField->text() : QString();
    delete m_pinField;
    m_pinField = new PinCodeField(
        static_cast<int>(m_state.pinLength), true,
        [this](const QString&) { startTask(unlockWithPin()); }, m_pinFieldHost);
    m_pinField->setObjectName("pinLoginForm.pin");
    m_pinFieldHost->layout()->addWidget(m_pinField);
    m_pinField->setText(kept);
  }
  m_pinEmailLabel->setText(QString::fromStdString(m_state.pinEmail.value_or("")));
  m_pinField->setEnabled(!m_state.pinBusy);
  setErrorText(m_pinErrorLabel, m_state.pinError);
  m_pinUnlock->setLabel(l10n.text(tid::pinLogin::unlock));
  m_pinUnlock->setBusy(m_state.pinBusy);
  m_otherAccount->setFullText(l10n.text(tid::pinLogin::otherAccount));
  m_otherAccount->setEnabled(!m_state.pinBusy);
  m_removePin->setFullText(l10n.text(tid::pinLogin::remove));
  m_removePin->setEnabled(!m_state.pinBusy);
}

void LoginScreen::useDifferentAccount() {
  m_state.pinFormShown = false;
  m_pinField->clear();
  m_state.pinError.reset();
  refresh();
}

Task<void> LoginScreen::unlockWithPin() {
  if (m_pinField->text().size() != m_state.pinLength || m_state.pinBusy) co_return;
  QPointer<LoginScreen> self(this);
  ProviderContainer& c = m_container;
  const AppLocalizations& l10n = AppLocalizations::of(this);
  auto pin = c.read(pinLoginServiceProvider);
  auto auth = c.notifier(authProvider);
  m_state.pinBusy = true;
  m_state.pinError.reset();
  refresh();

  std::string digits = m_pinField->text().toStdString();
  WipeOnExit wipeDigits{&digits};
  std::exception_ptr failure;
  bool ok = false;
  try {
    auto [email, password] = co_await pin->unlock(digits);
    WipeOnExit wipePassword{&password};
    ok = co_await auth->login(email, password);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!isShown(self)) co_return;
  // Signed in: the form stays busy until the root replaces the screen, which it does once the
  // account turns authenticated. The holder may still end the sign-in unauthenticated (no own
  // profile to name the account by); the form is freed then, like after a refused login.
  const AuthStatus status = c.read(authProvider).status;
  if (!failure && ok && status != AuthStatus::unauthenticated) {
    m_pinAwaitingAccount = status == AuthStatus::loading;
    co_return;
  }
  m_state.pinBusy = false;
  if (!failure) {
    m_state.pinError = pinSignInError(l10n, c.read(authProvider).error);
    m_pinField->clear();
    refresh();
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const PinLoginWrongPinException& e) {
    m_state.pinError =
        l10n.text(tid::pinLogin::wrongPin, {{"N", QString::number(e.remainingAttempts())}});
    m_pinField->clear();
  } catch (const PinLoginLockedOutException&) {
    m_state.pinFormShown = false;
    m_state.pinEmail.reset();
    m_pinField->clear();
    showSnackBar(this, l10n.text(tid::pinLogin::lockedOut));
  } catch (...) {
    m_state.pinError =
        l10n.text(tid::pinLogin::unlockFailed,
                  {{"error", QString::fromStdString(errorTextForm(std::current_exception()))}});
  }
  refresh();
}

void LoginScreen::onAuthChanged(const AuthState& next) {
  if (!m_pinAwaitingAccount || next.status == AuthStatus::loading) return;
  m_pinAwaitingAccount = false;
  if (next.status != AuthStatus::unauthenticated || !isShown(this)) return;
  m_state.pinBusy = false;
  m_state.pinError = pinSignInError(AppLocalizations::of(this), next.error);
  m_pinField->clear();
}

// The PIN was right, so the stored e-mail and password are exactly those of the sign-in that set
// the PIN up: a refusal of them is no typing error but an account the server does not accept any
// more, and the user needs the way out, not a hint to type again.
QString LoginScreen::pinSignInError(const AppLocalizations& l10n,
                                    const std::optional<std::string>& error) {
  if (!error) return l10n.text(tid::pinLogin::signInFailed);
  if (*error == AuthService::kInvalidLogin) return l10n.text(tid::pinLogin::accountUnknown);
  return shownError(l10n, *error);
}

Task<void> LoginScreen::forgetPinLogin() {
  QPointer<LoginScreen> self(this);
  auto pin = m_container.read(pinLoginServiceProvider);
  co_await pin->clear();
  if (!isShown(self)) co_return;
  m_state.pinFormShown = false;
  m_state.pinEmail.reset();
  m_pinField->clear();
  m_state.pinError.reset();
  refresh();
}

}  // namespace varnel::ui
