#pragma once
// Keeps the language of the user interface in step with the user's choice: the root widget's
// localization scope and the application scope follow localeProvider. A chosen language is
// spoken as it is; with none ("System") the system's preferred languages decide (the first of
// the four languages among them, else German). Every change re-translates the whole tree at
// once through QEvent::LanguageChange (ui/l10n/localization_scope.h).
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "ui/provider_container.h"
#include "ui/theme/locale.h"

class QWidget;

namespace varnel::ui {

class LocaleBinding {
 public:
  // The system's preferred languages, most preferred first (QLocale::uiLanguages() by default).
  using PreferredLanguages = std::function<QStringList()>;

  // Applies the current choice at once and every later one; the binding must not outlive the
  // container. root may go away first: the application scope still follows.
  LocaleBinding(ProviderContainer& container, QWidget* root, PreferredLanguages preferred = {});
  ~LocaleBinding();
  LocaleBinding(const LocaleBinding&) = delete;
  LocaleBinding& operator=(const LocaleBinding&) = delete;

  // The language code in effect ("de", "en", "es" or "fr").
  const QString& language() const { return m_language; }

  // The language a choice gives against the given preferred languages.
  static QString languageFor(const std::optional<Locale>& choice,
                             const QStringList& preferredLanguages);

 private:
  void apply(const std::optional<Locale>& choice);

  QPointer<QWidget> m_root;
  PreferredLanguages m_preferred;
  QString m_language;
  ProviderSubscription m_subscription;
};

}  // namespace varnel::ui
