#pragma once
// Asked after a sign-in on an installation without an identity for an account that already has
// another device: a fresh identity here, or the device link from the other device. It cannot be
// dismissed; the stopped bootstrap resumes only through one of the two choices.
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "ui/provider_container.h"
#include "ui/screens/signin/auth_screen_support.h"

namespace varnel::ui {

class DeviceLinkSuggestionDialog : public AuthDialog {
 public:
  DeviceLinkSuggestionDialog(ProviderContainer& container, std::string userId,
                             QWidget* parent = nullptr);

  Task<void> setupFresh();
  void openDeviceLink();

  BusyButton* freshButton() const { return m_fresh; }
  QPushButton* transferButton() const { return m_transfer; }

 private:
  void refresh() override;

  std::string m_userId;
  QLabel* m_title;
  QLabel* m_question;
  QLabel* m_note;
  QLabel* m_errorLabel;
  BusyButton* m_fresh;
  QPushButton* m_transfer;
  // The row of the two choices.
  QBoxLayout* m_actions = nullptr;
};

}  // namespace varnel::ui
