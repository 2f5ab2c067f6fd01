/*
 * Shows the theme mode as radio rows, with a note below them for schemes whose colours do not come
 * from a seed. The constructor fills m_rows in the order of kChoices, and the lookup, the texts
 * and the check marks all rely on that shared index. A click hands the row's mode to the notifier
 * of themeModeProvider, and restyle() reads the provider back, so the marks follow the provider
 * and not the click.
 */
#include "ui/screens/settings/theme_mode_card.h"

#include <QVBoxLayout>

#include "core/log_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"
#include "ui/theme/app_theme_scheme.h"

namespace varnel::ui {

namespace {
Icon iconOf(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light:
      return Icon::lightMode;
    case ThemeMode::dark:
      return Icon::darkMode;
    case ThemeMode::system:
      break;
  }
  return Icon::settingsSuggestion;
}
}  // namespace

ThemeModeCard::ThemeModeCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("themeModeCard");
  addHeading(Icon::palette, &m_title);
  for (size_t i = 0; i < kChoices.size(); ++i) {
    const ThemeMode mode = kChoices[i];
    auto* row = new RadioRow(&theme(), iconOf(mode), this);
    row->setObjectName(QStringLiteral("themeModeCard.") + themeModeName(mode));
    row->setScale(container.read(textScaleProvider));
    connect(row, &QAbstractButton::clicked, this, [this, mode] {
      ProviderContainer* c = &this->container();
      // The task holds the container pointer and the mode but not the card, so nothing in it
      // touches the card after the wait.
      startTask([c, mode]() -> Task<void> {
        try {
          co_await c->notifier(themeModeProvider)->setThemeMode(mode);
        } catch (const std::exception& e) {
          LogService::instance().w(std::string("[Settings] ") + e.what());
        }
      });
      restyle();
    });
    m_rows[i] = row;
    body()->addWidget(row);
  }
  m_ignored = new QLabel(this);
  m_ignored->setObjectName("themeModeCard.ignored");
  m_ignored->setWordWrap(true);
  scaleFont(m_ignored, settings_text::kBody);
  body()->addWidget(m_ignored);
  // The title, the rows and the note must all exist by now: retranslate() and restyle() use them
  // without a null check.
  finishSetup();
}

RadioRow* ThemeModeCard::row(ThemeMode mode) const {
  for (size_t i = 0; i < kChoices.size(); ++i) {
    if (kChoices[i] == mode) return m_rows[i];
  }
  return nullptr;
}

// The indices are written out here, while icons and modes follow kChoices: reordering that array
// without changing these lines would put the light texts on another mode's row.
void ThemeModeCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::appearance::themeModeCardTitle));
  m_rows[0]->setText(l.text(tid::appearance::themeLight));
  m_rows[0]->setSubtitle(l.text(tid::appearance::themeLightSubtitle));
  m_rows[1]->setText(l.text(tid::appearance::themeDark));
  m_rows[1]->setSubtitle(l.text(tid::appearance::themeDarkSubtitle));
  m_rows[2]->setText(l.text(tid::appearance::themeSystem));
  m_rows[2]->setSubtitle(l.text(tid::appearance::themeSystemSubtitle));
  m_ignored->setText(l.text(tid::appearance::modeIgnored));
}

void ThemeModeCard::restyle() {
  const ThemeMode current = container().read(themeModeProvider);
  for (size_t i = 0; i < kChoices.size(); ++i) {
    m_rows[i]->setChecked(kChoices[i] == current);
    m_rows[i]->update();
  }
  // The brand and tactical schemes bring their own colours and are dark whatever the mode says.
  const AppThemeScheme scheme = container().read(themeSchemeProvider);
  m_ignored->setVisible(schemeSpec(scheme).colorSource != ColorSchemeSource::fromSeed);
  m_ignored->setStyleSheet(
      QStringLiteral("color: %1;").arg(toQColor(colors().onSurfaceVariant).name()));
}

}  // namespace varnel::ui
