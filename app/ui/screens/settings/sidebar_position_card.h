#pragma once
// The side of the home screen's sidebar; shown only while the window is wide enough to have one.
#include <array>

#include "ui/models/shell_values.h"
#include "ui/screens/settings/settings_widgets.h"

namespace varnel::ui {

class SidebarPositionCard : public SettingsCard {
 public:
  static constexpr std::array<SidebarPosition, 2> kChoices = {SidebarPosition::left,
                                                              SidebarPosition::right};

  explicit SidebarPositionCard(ProviderContainer& container, QWidget* parent = nullptr);
  RadioRow* row(SidebarPosition side) const;

  // Stores "left" or "right"; a failed write is logged and the side stays in effect.
  static Task<void> saveSidebarPosition(ProviderContainer& container, SidebarPosition side);

 protected:
  void retranslate() override;
  void restyle() override;

 private:
  QLabel* m_title = nullptr;
  std::array<RadioRow*, kChoices.size()> m_rows{};
  ProviderSubscription m_sub;
};

}  // namespace varnel::ui
