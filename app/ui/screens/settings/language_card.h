#pragma once
// The UI language: follow the system, or one of the four languages, named in their own tongue.
#include <array>
#include <optional>
#include <string>

#include "ui/screens/settings/settings_widgets.h"

namespace varnel::ui {

class LanguageCard : public SettingsCard {
 public:
  // The choices in their order: the system (none), then "de", "en", "es", "fr".
  static constexpr std::array<const char*, 5> kChoices = {nullptr, "de", "en", "es", "fr"};

  explicit LanguageCard(ProviderContainer& container, QWidget* parent = nullptr);
  RadioRow* row(size_t index) const { return m_rows[index]; }
  // The index of the selected row.
  int selectedIndex() const;

 protected:
  void retranslate() override;
  void restyle() override;

 private:
  void sync();

  QLabel* m_title = nullptr;
  std::array<RadioRow*, kChoices.size()> m_rows{};
  ProviderSubscription m_sub;
};

}  // namespace varnel::ui
