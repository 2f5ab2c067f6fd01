#pragma once
// The settings: without a section an overview of the four sections, each of which opens this
// screen again for that section as a new route. The section pages hold the appearance cards and
// the text size, the local security and devices cards with the device-link entries and the
// deletion of the local history, the profile and the sign-out, the log viewer, the update check
// and the version line.
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "ui/provider_container.h"
#include "ui/screens/screens.h"
#include "ui/screens/settings/settings_widgets.h"
#include "ui/widgets/current_theme.h"

class QLabel;
class QVBoxLayout;

namespace varnel::ui {

// "v" and the version, then "+" and the build number unless that is empty.
QString formatAppVersion(const std::string& version, const std::string& buildNumber);

class SettingsScreen : public QWidget {
 public:
  SettingsScreen(ProviderContainer& container, std::optional<SettingsSection> section,
                 QWidget* parent = nullptr);
  ~SettingsScreen() override;

  Task<void> confirmAndStartDeviceLinkImport();
  Task<void> confirmClearLocalHistory();

  const std::optional<SettingsSection>& section() const { return m_section; }
  QLabel* titleLabel() const { return m_title; }
  QAbstractButton* backButton() const { return m_back; }
  // An entry of the overview, or of the section page ("profile", "logout", "linkDevice",
  // "importIdentity", "deleteHistory", "logViewer"); null when the page has none.
  EntryCard* entry(const QString& name) const;
  // The version line, or null while the package information is not known.
  QLabel* versionLine() const;

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildOverview(QVBoxLayout* list);
  void buildAccount(QVBoxLayout* list);
  void buildAppearance(QVBoxLayout* list);
  void buildSecurity(QVBoxLayout* list);
  void buildHelp(QVBoxLayout* list);
  EntryCard* addEntry(QVBoxLayout* list, const QString& name, Icon icon, std::function<void()> fn);
  void push(QWidget* page);
  void retranslate();
  void restyle();
  void updateVersionLine();

  ProviderContainer& m_container;
  std::optional<SettingsSection> m_section;
  ThemeData m_theme;
  QLabel* m_title = nullptr;
  QAbstractButton* m_back = nullptr;
  QLabel* m_sectionHeading = nullptr;
  QLabel* m_version = nullptr;
  QWidget* m_sidebarCard = nullptr;
  bool m_deletingHistory = false;
  ThemeWatch m_themeWatch;
  ProviderSubscription m_packageSub;
  ProviderSubscription m_scaleSub;
};

}  // namespace varnel::ui
