/*
 * Resolves the interface language and pushes it to the root widget, the application and Qt's own
 * translator. The constructor and later changes of localeProvider both end in apply(), which keeps
 * m_language and those targets in step. Closing the subscription in the destructor ends the calls
 * into this object.
 */
#include "ui/l10n/locale_binding.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>
#include <QWidget>

#include "ui/l10n/app_localizations.h"
#include "ui/l10n/localization_scope.h"
#include "ui/providers.h"

namespace varnel::ui {

LocaleBinding::LocaleBinding(ProviderContainer& container, QWidget* root,
                             PreferredLanguages preferred)
    : m_root(root), m_preferred(std::move(preferred)) {
  // apply() calls this unconditionally, and an empty std::function would throw
  // std::bad_function_call.
  if (!m_preferred) m_preferred = [] { return QLocale::system().uiLanguages(); };
  m_subscription = container.listen(
      localeProvider,
      [this](const std::optional<Locale>&, const std::optional<Locale>& next) { apply(next); });
  apply(container.read(localeProvider));
}

LocaleBinding::~LocaleBinding() { m_subscription.close(); }

QString LocaleBinding::languageFor(const std::optional<Locale>& choice,
                                   const QStringList& preferredLanguages) {
  std::optional<QString> chosen;
  if (choice) chosen = QString::fromStdString(choice->languageCode);
  return resolveAppLanguage(chosen, preferredLanguages);
}

namespace {

// The toolkit's own texts (context menus of text fields, standard buttons) follow the app's
// language; without Qt's translation files installed they stay English.
void applyToolkitLanguage(const QString& language) {
  // installTranslator() takes no ownership, so the translator must live on here. Being static, it
  // is shared by every binding: the last apply() wins.
  static std::unique_ptr<QTranslator> installed;
  if (installed) {
    QCoreApplication::removeTranslator(installed.get());
    installed.reset();
  }
  auto translator = std::make_unique<QTranslator>();
  if (translator->load(QLocale(language), "qtbase", "_",
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      QCoreApplication::installTranslator(translator.get())) {
    installed = std::move(translator);
  }
}

}  // namespace

void LocaleBinding::apply(const std::optional<Locale>& choice) {
  // The preferred list is fetched anew each time, so a changed system list counts at the next
  // apply().
  m_language = languageFor(choice, m_preferred());
  if (m_root) LocalizationScope::apply(m_root.data(), m_language);
  // Windows without a parent (and widgets outside the root) speak it too.
  LocalizationScope::applyToApplication(m_language);
  applyToolkitLanguage(m_language);
}

}  // namespace varnel::ui
