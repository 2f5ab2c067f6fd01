#pragma once
// The four languages of the user interface. Every text a screen shows comes from the
// AppLocalizations object of the place where it is shown; the texts themselves are data
// (app/l10n/<code>.json, compiled in as Qt resources under ":/l10n/"), keyed by the TextId
// constants of ui/l10n/text_ids.h. German is the default and the text of last resort.
//
// Scopes. Qt Widgets has no inherited context, so the language travels as a dynamic property:
// a widget (usually the root window) whose property kScopeProperty holds a language code is a
// localization scope for itself and every widget below it (dialogs opened with a parent
// included). AppLocalizations::of(widget) walks up parentWidget() to the nearest scope; when
// no widget on the way is one, the application object's property of the same name is the
// scope of last resort, and without that the German texts apply. LocalizationScope::apply
// (ui/l10n/localization_scope.h) sets a scope and tells the subtree to re-read its texts.
#include <QDate>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/l10n/text_ids.h"

class QWidget;

namespace varnel::ui {

// The supported languages, in this order; the first is the fallback of the system-language
// resolution.
inline constexpr std::array<std::string_view, 4> kSupportedLanguageCodes{"de", "en", "es", "fr"};

// The dynamic property that makes a widget (or the application object) a localization scope.
inline constexpr const char* kScopeProperty = "varnelAppLocale";

// One placeholder value: {name} in a text is replaced by value.
using TextArg = std::pair<std::string_view, QString>;

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  AppLocalizations(const AppLocalizations&) = delete;
  AppLocalizations& operator=(const AppLocalizations&) = delete;

  // The canonical name of the language: "de", "en", "es" or "fr".
  const QString& localeName() const { return m_localeName; }
  // The Qt locale of localeName (language only), for locale-aware formatting.
  QLocale locale() const { return QLocale(m_localeName); }

  // The text in this language; a text missing here falls back to German, and a text missing
  // there too shows its identifier (which the completeness test rules out).
  QString text(TextId id) const;
  // The same with its placeholders filled in; a placeholder without a value stays as it is.
  QString text(TextId id, std::initializer_list<TextArg> args) const;
  // The text by its raw key ("screen.text"), with the same fallback.
  QString text(std::string_view key) const;
  // Whether this language itself defines the key (no fallback).
  bool defines(std::string_view key) const;
  // Every key this language defines, in key order.
  std::vector<std::string> keys() const;
  // The raw text of this language without fallback, or none.
  std::optional<QString> ownText(std::string_view key) const;

  // A long date as the day separator shows it: year, full month name and day, in the order and
  // form of this language (the "yMMMMd" skeleton: "March 7, 2025", "7. März 2025",
  // "7 de marzo de 2025", "7 mars 2025").
  QString formatLongDate(const QDate& date) const;

  // The language of the nearest localization scope above (or at) widget; German when there is
  // none. Screens call this at build time and again on QEvent::LanguageChange.
  static const AppLocalizations& of(const QWidget* widget);
  // The same, but none when neither a widget scope nor the application scope exists.
  static const AppLocalizations* maybeOf(const QWidget* widget);

 protected:
  explicit AppLocalizations(QString localeName);

 private:
  using Table = std::map<std::string, QString, std::less<>>;
  const Table& table() const;
  static QString fill(const QString& text, std::initializer_list<TextArg> args);

  QString m_localeName;
  mutable std::optional<Table> m_table;
};

class AppLocalizationsDe final : public AppLocalizations {
 public:
  AppLocalizationsDe() : AppLocalizations(QStringLiteral("de")) {}
};
class AppLocalizationsEn final : public AppLocalizations {
 public:
  AppLocalizationsEn() : AppLocalizations(QStringLiteral("en")) {}
};
class AppLocalizationsEs final : public AppLocalizations {
 public:
  AppLocalizationsEs() : AppLocalizations(QStringLiteral("es")) {}
};
class AppLocalizationsFr final : public AppLocalizations {
 public:
  AppLocalizationsFr() : AppLocalizations(QStringLiteral("fr")) {}
};

// The language object for a locale, by its language code ("de", "en", "es", "fr"; country and
// script are ignored). Any other code throws std::invalid_argument: callers ask the delegate
// first, which accepts only these four.
const AppLocalizations& lookupAppLocalizations(const QLocale& locale);
const AppLocalizations& lookupAppLocalizations(std::string_view languageCode);

// The loading hook of the localizations: which locales exist and how they load.
struct AppLocalizationsDelegate {
  // Exactly when the locale's language code is one of the four.
  static bool isSupported(const QLocale& locale);
  static bool isSupported(std::string_view languageCode);
  // Synchronous: the object is available at once.
  static const AppLocalizations& load(const QLocale& locale) {
    return lookupAppLocalizations(locale);
  }
  static constexpr bool shouldReload() { return false; }
};

// The two-letter language code of a locale name such as "fr-CA", "fr_CA", "de" or "pt-BR"
// (lower case; empty for an empty or unreadable name).
QString languageCodeOf(const QString& localeName);

// The language the interface speaks: the chosen language code when there is one (the user
// picked a language in the settings; a code none of the four languages has gives German), else the first of the system's preferred languages
// (QLocale::uiLanguages() order, e.g. {"it-IT", "fr-CA"}) whose language code is supported,
// else German.
QString resolveAppLanguage(const std::optional<QString>& chosenLanguageCode,
                           const QStringList& preferredLanguages);
// The same against the running system's preferred languages.
QString resolveAppLanguage(const std::optional<QString>& chosenLanguageCode);

}  // namespace varnel::ui
