#pragma once
// The sign-in and registration screen on a server the user names, and in its place the PIN
// login form while a PIN login is stored and the policy still allows it. The server's security
// policy decides what is offered. The screen never navigates: a sign-in turns the account state
// to authenticated and the root shows the next screen.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "server/security_policy_service.h"
#include "ui/models/auth_state.h"
#include "ui/provider_container.h"
#include "ui/screens/settings/settings_widgets.h"

namespace varnel::ui {

class AppLocalizations;
class BusyButton;
class PinCodeField;

class LoginScreen : public QWidget {
 public:
  explicit LoginScreen(ProviderContainer& container, QWidget* parent = nullptr);
  ~LoginScreen() override;

  // The state of one shown screen (the text fields hold the typed texts themselves).
  struct State {
    int policyRequests = 0;
    bool signInMode = true;
    bool registrationEnabled = false;
    bool passwordHidden = true;
    bool serverFieldFilled = false;
    bool pinOptionTicked = false;
    bool pinFormShown = false;
    std::optional<std::string> pinEmail;
    bool rememberTicked = false;
    bool pinOptionAllowed = true;
    int64_t pinLength = 4;
    bool unlockStepPresent = false;
    bool pinBusy = false;
    std::optional<QString> pinError;
    // Field rule texts, shown under their fields after a submit.
    std::optional<QString> serverError, emailError, passwordError;
  };
  const State& state() const { return m_state; }

  // The operations of the screen; each touches the view after a wait only while it is shown.
  Task<void> loadPinLoginState();
  Task<void> refreshServerPolicy();
  std::optional<QString> validateServerUrl(const QString& text) const;
  Task<void> submit();
  Task<void> unlockWithPin();
  Task<void> forgetPinLogin();
  // "Use a different account".
  void useDifferentAccount();
  // Completes when the start load has ended (tests).
  const Task<void>& startLoad() const { return *m_startLoad; }

  // The controls, for tests.
  QLineEdit* serverField() const { return m_server; }
  QLineEdit* emailField() const { return m_email; }
  QLineEdit* passwordField() const { return m_password; }
  QCheckBox* pinOptionBox() const { return m_pinOption; }
  QCheckBox* rememberBox() const { return m_remember; }
  BusyButton* submitButton() const { return m_submit; }
  QPushButton* modeToggle() const { return m_toggle; }
  QWidget* credentialsForm() const { return m_credentialsForm; }
  QWidget* pinForm() const { return m_pinForm; }
  PinCodeField* pinField() const { return m_pinField; }
  BusyButton* pinUnlockButton() const { return m_pinUnlock; }

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildCredentialsForm(QWidget* form);
  void buildPinUnlockForm(QWidget* form);
  QWidget* buildAppNameHeading(QWidget* parent);
  void applyPolicy(const SecurityPolicy& policy);
  // Brings every control in line with the state, the account state and the language.
  void refresh();
  static QString shownError(const AppLocalizations& l10n, const std::string& error);
  // The PIN form's text for a sign-in that ended without the account (none: no error given).
  static QString pinSignInError(const AppLocalizations& l10n,
                                const std::optional<std::string>& error);
  void refreshPinForm();
  // A PIN sign-in whose login answered true ends here when the account does not turn
  // authenticated after all.
  void onAuthChanged(const AuthState& next);
  void startTask(Task<void> task);
  bool shown() const;

  ProviderContainer& m_container;
  QWidget* m_background = nullptr;
  State m_state;
  QPointer<LoginScreen> m_self;
  // The PIN form is busy behind a login that answered true, until the account settles.
  bool m_pinAwaitingAccount = false;
  // A submit runs from the field rules to its end: a second one (a double click, Enter while the
  // first waits for the server switch and the policy) would switch the server, and with it drop
  // the tokens, under the first and sign in a second time.
  bool m_submitting = false;
  // Watches the server field's focus; it goes first when the screen does, since the field
  // loses its focus only while the screen's children are destroyed.
  QObject* m_focusWatch = nullptr;

  QWidget* m_credentialsForm = nullptr;
  QWidget* m_pinForm = nullptr;
  QLabel* m_subtitle = nullptr;
  QLabel* m_serverLabel = nullptr;
  QLineEdit* m_server = nullptr;
  QLabel* m_serverError = nullptr;
  QLabel* m_emailLabel = nullptr;
  QLineEdit* m_email = nullptr;
  QLabel* m_emailError = nullptr;
  QLabel* m_passwordLabel = nullptr;
  QLineEdit* m_password = nullptr;
  QLabel* m_passwordError = nullptr;
  QWidget* m_errorBox = nullptr;
  QLabel* m_errorText = nullptr;
  QWidget* m_pinOptionRow = nullptr;
  QCheckBox* m_pinOption = nullptr;
  QLabel* m_pinOptionTitle = nullptr;
  QLabel* m_pinOptionSubtitle = nullptr;
  QWidget* m_rememberRow = nullptr;
  QCheckBox* m_remember = nullptr;
  QLabel* m_rememberTitle = nullptr;
  QLabel* m_rememberSubtitle = nullptr;
  BusyButton* m_submit = nullptr;
  WrapTextButton* m_toggle = nullptr;

  QLabel* m_pinEmailLabel = nullptr;
  PinCodeField* m_pinField = nullptr;
  QWidget* m_pinFieldHost = nullptr;
  QLabel* m_pinErrorLabel = nullptr;
  BusyButton* m_pinUnlock = nullptr;
  WrapTextButton* m_otherAccount = nullptr;
  WrapTextButton* m_removePin = nullptr;

  ProviderSubscription m_authSub;
  ProviderSubscription m_serverUrlSub;
  ProviderSubscription m_schemeSub;
  std::optional<Task<void>> m_startLoad;
  std::vector<Task<void>> m_running;
};

}  // namespace varnel::ui
