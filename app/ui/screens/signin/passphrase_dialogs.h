#pragma once
// The two dialogs that bind the vault box to a passphrase the user chooses: the set-up, which
// cannot be dismissed and ends only with a passphrase in place, and the change, which checks the
// current passphrase first. Both re-encrypt the secure box through the vault service.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <optional>

#include "core/async/task.h"
#include "server/security_policy_service.h"
#include "ui/provider_container.h"
#include "ui/screens/signin/auth_screen_support.h"

namespace varnel::ui {

// What the two dialogs share beyond the frame of the sign-in set-up dialogs: a submit starts by
// checking the new passphrase and its repetition against the policy of that moment.
class PassphraseDialog : public AuthDialog {
 protected:
  using AuthDialog::AuthDialog;

  // The policy to set the new passphrase under, with the dialog turned busy and its error text
  // cleared; none while a submit runs, or when the new passphrase is too short or its repetition
  // differs, which the error text then says.
  std::optional<SecurityPolicy> beginSubmit(const QString& passphrase, const QString& repetition);
};

class PassphraseSetupDialog : public PassphraseDialog {
 public:
  explicit PassphraseSetupDialog(ProviderContainer& container, QWidget* parent = nullptr);

  Task<void> submit();

  QLineEdit* passphraseField() const { return m_passphrase; }
  QLineEdit* repetitionField() const { return m_repetition; }
  QPushButton* setButton() const { return m_set; }

 private:
  void refresh() override;

  bool m_hidden = true;
  QLabel* m_title;
  QLabel* m_body;
  QLabel* m_warning;
  QLabel* m_passphraseLabel;
  QLineEdit* m_passphrase;
  QLabel* m_repetitionLabel;
  QLineEdit* m_repetition;
  QLabel* m_errorLabel;
  QWidget* m_busyRow;
  QLabel* m_busyText;
  QPushButton* m_set;
};

class PassphraseChangeDialog : public PassphraseDialog {
 public:
  explicit PassphraseChangeDialog(ProviderContainer& container, QWidget* parent = nullptr);

  Task<void> submit();

  QLineEdit* currentField() const { return m_current; }
  QLineEdit* newField() const { return m_new; }
  QLineEdit* repetitionField() const { return m_repetition; }
  QPushButton* cancelButton() const { return m_cancel; }
  QPushButton* saveButton() const { return m_save; }

 private:
  void refresh() override;

  QLabel* m_title;
  QLabel* m_currentLabel;
  QLineEdit* m_current;
  QLabel* m_newLabel;
  QLineEdit* m_new;
  QLabel* m_repetitionLabel;
  QLineEdit* m_repetition;
  QLabel* m_errorLabel;
  QWidget* m_busyRow;
  QLabel* m_busyText;
  QPushButton* m_cancel;
  QPushButton* m_save;
};

}  // namespace varnel::ui
