#pragma once
// The visual scheme: one chip per scheme and a small chat drawn in the chosen scheme's own
// colours, in the brightness the app shows now.
#include <QPushButton>
#include <array>

#include "ui/screens/settings/settings_widgets.h"
#include "ui/theme/app_theme_scheme.h"

namespace varnel::ui {

class ThemeSchemeCard : public SettingsCard {
 public:
  explicit ThemeSchemeCard(ProviderContainer& container, QWidget* parent = nullptr);
  ~ThemeSchemeCard() override;

  QPushButton* chip(AppThemeScheme scheme) const;
  // The theme the preview is drawn with.
  const ThemeData& previewTheme() const { return m_previewTheme; }
  QWidget* preview() const { return m_preview; }

 protected:
  void retranslate() override;
  void restyle() override;

 private:
  QLabel* m_title = nullptr;
  std::array<QPushButton*, kAllThemeSchemes.size()> m_chips{};
  QWidget* m_preview = nullptr;
  ThemeData m_previewTheme;
  ProviderSubscription m_scaleSub;
};

}  // namespace varnel::ui
