#pragma once
// What the server's security policy demands of this installation, in plain sentences, with the
// immediate lock, the passphrase change and the removal of a remembered login.
#include <QPushButton>

#include "server/security_policy_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/screens/settings/settings_widgets.h"

namespace varnel::ui {

class LocalSecurityCard : public SettingsCard {
 public:
  explicit LocalSecurityCard(ProviderContainer& container, QWidget* parent = nullptr);

  // The three policy sentences for a policy and a passphrase answer.
  static QString retentionText(const AppLocalizations& l, const SecurityPolicy& policy);
  // applied: false when the vault has nothing to be opened with but the keychain key, so the
  // root does not lock it by itself.
  static QString lockText(const AppLocalizations& l, const SecurityPolicy& policy,
                          bool applied = true);
  static QString passphraseText(const AppLocalizations& l, const SecurityPolicy& policy,
                                bool hasPassphrase);

  // Asks the vault and the storage again and shows the content for the answers.
  void rebuild();
  // Shows the content for a known passphrase answer.
  void buildCard(bool hasPassphrase);
  Task<void> lockNow();
  Task<void> forgetRememberedLogin();

  QLabel* retentionLine() const { return m_retention; }
  QLabel* lockLine() const { return m_lock; }
  QLabel* passphraseLine() const { return m_passphrase; }
  IconBusyButton* lockButton() const { return m_lockButton; }
  QPushButton* changeButton() const { return m_changeButton; }
  IconBusyButton* forgetButton() const { return m_forgetButton; }
  // Whether the answers of the latest build have arrived.
  bool settled() const { return m_pending == 0; }

 protected:
  void retranslate() override;
  void restyle() override;

 private:
  void setBusy(bool busy);

  QLabel* m_title = nullptr;
  QLabel* m_retention = nullptr;
  QLabel* m_lock = nullptr;
  QLabel* m_passphrase = nullptr;
  QLabel* m_note = nullptr;
  QWidget* m_actions = nullptr;
  IconBusyButton* m_lockButton = nullptr;
  QPushButton* m_changeButton = nullptr;
  IconBusyButton* m_forgetButton = nullptr;
  bool m_hasPassphrase = false;
  // Until the vault has answered, the lock is taken to apply.
  bool m_unlockStep = true;
  bool m_busy = false;
  int m_pending = 0;
  uint64_t m_generation = 0;
  ProviderSubscription m_policySub;
};

}  // namespace varnel::ui
