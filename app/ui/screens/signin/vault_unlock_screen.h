#pragma once
// The screen shown while the vault is locked: opens it with the passphrase or through the
// biometric gate, tries the gate once by itself when allowed, and offers to discard all local
// data when the passphrase is forgotten. It never navigates: it clears the vault-locked flag and
// the root shows the next screen.
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "server/security_policy_service.h"
#include "ui/provider_container.h"

namespace varnel {
class LocalVaultService;
}

namespace varnel::ui {

class BusyButton;

// Whether this platform has a biometric check at all (none on Linux); tests override it.
extern const Provider<bool> biometricsAvailableProvider;

class VaultUnlockScreen : public QWidget {
 public:
  // The info line of an unlock with a passphrase shorter than the policy's minimum.
  static constexpr const char* kShortPassphraseLog =
      "[Vault] Passphrase k\u00fcrzer als die verlangten {N} Zeichen \u2013 Wechsel wird verlangt";

  explicit VaultUnlockScreen(ProviderContainer& container, QWidget* parent = nullptr);

  struct State {
    bool busy = false;
    bool passphraseHidden = true;
    std::optional<QString> error;
    bool hasPassphrase = true;
    // Neither a passphrase nor a usable biometric gate: only the keychain key opens the box.
    bool keychainOnly = false;
  };
  const State& state() const { return m_state; }

  SecurityPolicy policy() const;
  std::shared_ptr<LocalVaultService> vault() const;
  bool biometricPossible() const;

  Task<void> loadState();
  Task<void> maybeAutoBiometric();
  // Opens a vault that has neither a passphrase nor a usable biometric gate (its button).
  Task<void> openWithKeychainKey();
  Task<void> tryBiometric(bool silentOnFailure = false);
  Task<void> submit();
  void finishUnlock(std::optional<std::string> enteredPassphrase = std::nullopt);
  Task<void> confirmDiscard();
  // Completes when the start load (and the automatic attempt) has ended (tests).
  const Task<void>& startLoad() const { return *m_startLoad; }

  QLineEdit* passphraseField() const { return m_passphrase; }
  BusyButton* unlockButton() const { return m_unlock; }
  QPushButton* biometricButton() const { return m_biometric; }
  QPushButton* forgotButton() const { return m_forgot; }
  BusyButton* keychainUnlockButton() const { return m_keychainUnlock; }
  QLabel* explanation() const { return m_explanation; }

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void startTask(Task<void> task);

  ProviderContainer& m_container;
  QWidget* m_background = nullptr;
  State m_state;
  QLabel* m_title = nullptr;
  QLabel* m_explanation = nullptr;
  QWidget* m_passphraseBlock = nullptr;
  QLabel* m_passphraseLabel = nullptr;
  QLineEdit* m_passphrase = nullptr;
  QLabel* m_fieldError = nullptr;
  BusyButton* m_unlock = nullptr;
  QLabel* m_lineError = nullptr;
  QPushButton* m_biometric = nullptr;
  QPushButton* m_forgot = nullptr;
  BusyButton* m_keychainUnlock = nullptr;
  std::optional<Task<void>> m_startLoad;
};

}  // namespace varnel::ui
