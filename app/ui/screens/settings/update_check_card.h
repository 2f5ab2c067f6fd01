#pragma once
// The manual update check of the help page: asks the server whether a newer client exists,
// says what it found and offers the installation or the download link.
#include <QPushButton>
#include <optional>

#include "server/update_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/screens/settings/settings_widgets.h"

namespace varnel::ui {

class UpdateCheckCard : public SettingsCard {
 public:
  explicit UpdateCheckCard(ProviderContainer& container, QWidget* parent = nullptr);

  Task<void> check();
  // Opens url with the system's default handler; the outcome is ignored.
  static Task<void> download(std::string url);
  // The sentence for a result.
  static QString resultText(const AppLocalizations& l, const UpdateCheckResult& result);

  bool checking() const { return m_checking; }
  const std::optional<UpdateCheckResult>& result() const { return m_result; }
  IconBusyButton* checkButton() const { return m_check; }
  QPushButton* installButton() const { return m_install; }
  QPushButton* downloadButton() const { return m_download; }
  QLabel* resultLabel() const { return m_resultLabel; }

 protected:
  void retranslate() override;
  void restyle() override;

 private:
  void refresh();

  QLabel* m_title = nullptr;
  QLabel* m_resultLabel = nullptr;
  IconBusyButton* m_check = nullptr;
  QPushButton* m_install = nullptr;
  QPushButton* m_download = nullptr;
  bool m_checking = false;
  std::optional<UpdateCheckResult> m_result;
};

}  // namespace varnel::ui
