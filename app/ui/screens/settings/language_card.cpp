/*
 * Shows one radio row per language choice and keeps the marked row in step with the locale
 * provider. A click starts a task that hands the choice to the locale notifier, and sync() then
 * marks the row that selectedIndex() works out from the provider's value. The provider's change
 * listener runs the same sync(), so a locale set elsewhere shows here too.
 */
#include "ui/screens/settings/language_card.h"

#include <QVBoxLayout>

#include "core/log_service.h"
#include "ui/l10n/app_localizations.h"
#include "ui/providers.h"

namespace varnel::ui {

LanguageCard::LanguageCard(ProviderContainer& container, QWidget* parent)
    : SettingsCard(container, parent) {
  setObjectName("languageCard");
  addHeading(Icon::language, &m_title);
  for (size_t i = 0; i < kChoices.size(); ++i) {
    auto* row = new RadioRow(&theme(), std::nullopt, this);
    row->setObjectName(QStringLiteral("languageCard.") + (kChoices[i] ? kChoices[i] : "system"));
    row->setScale(container.read(textScaleProvider));
    const char* code = kChoices[i];
    connect(row, &QAbstractButton::clicked, this, [this, code] {
      std::optional<Locale> choice;
      if (code) choice = Locale{code, {}};
      ProviderContainer* c = &this->container();
      startTask([c, choice]() -> Task<void> {
        try {
          co_await c->notifier(localeProvider)->setLocale(choice);
        } catch (const std::exception& e) {
          LogService::instance().w(std::string("[Settings] ") + e.what());
        }
      });
      // Whatever the click did to the row's own mark, the marks are set again from the value the
      // provider holds now; the listener repeats this when the value changes.
      sync();
    });
    m_rows[i] = row;
    body()->addWidget(row);
  }
  // Subscribed only after the loop, since sync() goes through the whole of m_rows and needs each
  // pointer filled.
  m_sub = container.listen(localeProvider, [this](const std::optional<Locale>&,
                                                  const std::optional<Locale>&) { sync(); });
  sync();
  finishSetup();
}

int LanguageCard::selectedIndex() const {
  const std::optional<Locale> current = container().read(localeProvider);
  if (!current) return 0;
  // Starts at 1 because entry 0 is a null pointer; it stands for the absent locale answered above.
  for (size_t i = 1; i < kChoices.size(); ++i) {
    if (current->languageCode == kChoices[i]) return static_cast<int>(i);
  }
  // A language none of the rows names: the interface speaks German, so that row is the one.
  return 1;
}

void LanguageCard::sync() {
  const int selected = selectedIndex();
  for (size_t i = 0; i < m_rows.size(); ++i) {
    m_rows[i]->setChecked(static_cast<int>(i) == selected);
  }
}

void LanguageCard::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  m_title->setText(l.text(tid::appearance::languageCardTitle));
  m_rows[0]->setText(l.text(tid::appearance::languageSystem));
  m_rows[1]->setText(l.text(tid::appearance::languageGerman));
  m_rows[2]->setText(l.text(tid::appearance::languageEnglish));
  m_rows[3]->setText(l.text(tid::appearance::languageSpanish));
  m_rows[4]->setText(l.text(tid::appearance::languageFrench));
}

void LanguageCard::restyle() {
  for (RadioRow* r : m_rows) r->update();
}

}  // namespace varnel::ui
