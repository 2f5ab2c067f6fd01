#pragma once
// After a sign-in with the PIN option ticked: the user picks a PIN of the policy's length and
// confirms it; the PIN login service then keeps the password sealed under a key from the PIN.
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "ui/provider_container.h"
#include "ui/screens/signin/auth_screen_support.h"

namespace varnel::ui {

class PinCodeField;

class PinSetupDialog : public AuthDialog {
 public:
  PinSetupDialog(ProviderContainer& container, std::string email, std::string password,
                 int64_t pinLength, QWidget* parent = nullptr);
  ~PinSetupDialog() override;

  Task<void> save();

  PinCodeField* pinField() const { return m_pin; }
  PinCodeField* confirmationField() const { return m_confirmation; }
  QPushButton* skipButton() const { return m_skip; }
  BusyButton* saveButton() const { return m_save; }

 private:
  void refresh() override;

  std::string m_email;
  std::string m_password;
  int64_t m_length;
  QLabel* m_title;
  QLabel* m_explanation;
  QLabel* m_note;
  QLabel* m_pinLabel;
  PinCodeField* m_pin;
  QLabel* m_confirmLabel;
  PinCodeField* m_confirmation = nullptr;
  QLabel* m_errorLabel;
  QPushButton* m_skip;
  BusyButton* m_save;
};

}  // namespace varnel::ui
