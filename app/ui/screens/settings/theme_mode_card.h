#pragma once
// Light, dark, or the system's brightness.
#include <array>

#include "ui/screens/settings/settings_widgets.h"
#include "ui/theme/appearance_notifiers.h"

namespace varnel::ui {

class ThemeModeCard : public SettingsCard {
 public:
  static constexpr std::array<ThemeMode, 3> kChoices = {ThemeMode::light, ThemeMode::dark,
                                                        ThemeMode::system};

  explicit ThemeModeCard(ProviderContainer& container, QWidget* parent = nullptr);
  RadioRow* row(ThemeMode mode) const;
  QLabel* ignoredNote() const { return m_ignored; }

 protected:
  void retranslate() override;
  void restyle() override;

 private:
  QLabel* m_title = nullptr;
  // Says that the current scheme ignores the choice.
  QLabel* m_ignored = nullptr;
  std::array<RadioRow*, kChoices.size()> m_rows{};
};

}  // namespace varnel::ui
