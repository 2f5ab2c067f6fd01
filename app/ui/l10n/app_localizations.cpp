/*
 * Resolves which language a widget speaks and looks up its texts. A locale name is first reduced
 * to a bare language code, which selects one of four language objects that live as long as the
 * program. Each object reads its JSON resource on first use and keeps the table from then on. A
 * lookup tries the object's own table, then the German one, then shows the key itself, and
 * placeholders are filled in last.
 */
#include "ui/l10n/app_localizations.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>
#include <QWidget>
#include <stdexcept>

namespace varnel::ui {

namespace {

// The language files are compiled into the library; Q_INIT_RESOURCE is not needed because the
// resource object is linked into every consumer of the UI library.
QString resourcePath(const QString& code) { return QStringLiteral(":/l10n/%1.json").arg(code); }

// The single shared German object: text() compares addresses with it to avoid searching the German
// table twice.
const AppLocalizationsDe& german() {
  static const AppLocalizationsDe instance;
  return instance;
}

// Null means no scope here, so the caller keeps searching. A property that is set but names an
// unsupported language is still a scope and yields German: "it" on a dialog hides the "fr" of its
// parent window.
const AppLocalizations* scopeLanguage(const QObject* object) {
  if (!object) return nullptr;
  const QVariant v = object->property(kScopeProperty);
  if (!v.isValid()) return nullptr;
  const QString code = languageCodeOf(v.toString());
  if (!AppLocalizationsDelegate::isSupported(code.toStdString())) return &german();
  return &lookupAppLocalizations(code.toStdString());
}

}  // namespace

AppLocalizations::AppLocalizations(QString localeName) : m_localeName(std::move(localeName)) {}

// Loads once and caches whatever came out. A missing or unparsable resource gives an empty table
// that is not retried, so every text of that language then takes the fallback path. Callers may
// hold iterators into the result, because the table is not changed once stored.
const AppLocalizations::Table& AppLocalizations::table() const {
  if (m_table) return *m_table;
  Table t;
  QFile file(resourcePath(m_localeName));
  if (file.open(QIODevice::ReadOnly)) {
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      // Entries that aren't strings count as undefined and therefore fall back like missing keys.
      if (it.value().isString()) t.emplace(it.key().toStdString(), it.value().toString());
    }
  }
  m_table = std::move(t);
  return *m_table;
}

bool AppLocalizations::defines(std::string_view key) const {
  return table().find(key) != table().end();
}

std::optional<QString> AppLocalizations::ownText(std::string_view key) const {
  const auto it = table().find(key);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> AppLocalizations::keys() const {
  std::vector<std::string> out;
  out.reserve(table().size());
  for (const auto& [key, value] : table()) out.push_back(key);
  return out;
}

QString AppLocalizations::text(std::string_view key) const {
  if (auto own = ownText(key)) return *own;
  if (this != &german()) {
    if (auto de = german().ownText(key)) return *de;
  }
  // A string_view need not end in a null character, so its size is passed along.
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

QString AppLocalizations::text(TextId id) const { return text(id.key); }

QString AppLocalizations::text(TextId id, std::initializer_list<TextArg> args) const {
  // The fallback comes before the filling, so a German substitute text gets its placeholders
  // replaced as well.
  return fill(text(id.key), args);
}

QString AppLocalizations::fill(const QString& text, std::initializer_list<TextArg> args) {
  // One pass over the template, so a value that itself contains "{…}" is never expanded.
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    const QChar c = text.at(i);
    if (c == u'{') {
      const qsizetype close = text.indexOf(u'}', i + 1);
      // Rules out both a missing closing brace (-1) and an empty "{}"; either way the brace is
      // copied as plain text.
      if (close > i + 1) {
        const QString name = text.mid(i + 1, close - i - 1);
        const TextArg* hit = nullptr;
        for (const TextArg& a : args) {
          if (name == QLatin1String(a.first.data(), static_cast<qsizetype>(a.first.size()))) {
            // The first match wins if a name is passed twice.
            hit = &a;
            break;
          }
        }
        if (hit) {
          out += hit->second;
          i = close + 1;
          continue;
        }
      }
    }
    // Without a match only this one character is copied and the scan resumes right behind it. With
    // n = 3, "{a{n}}" first tries the name "a{n", copies "{a", then finds {n} and ends as "{a3}".
    out += c;
    ++i;
  }
  return out;
}

QString AppLocalizations::formatLongDate(const QDate& date) const {
  // Qt has no date skeletons; these are the patterns that "yMMMMd" resolves to in each of the
  // four languages, with the month names from the locale data.
  QString pattern;
  if (m_localeName == u"en") {
    pattern = QStringLiteral("MMMM d, yyyy");
  } else if (m_localeName == u"es") {
    // The quotes keep "de" literal; unquoted, its d would be read as the day number.
    pattern = QStringLiteral("d 'de' MMMM 'de' yyyy");
  } else if (m_localeName == u"fr") {
    pattern = QStringLiteral("d MMMM yyyy");
  } else {
    pattern = QStringLiteral("d. MMMM yyyy");
  }
  return locale().toString(date, pattern);
}

// The walk starts at the widget itself, so its own scope beats those of its ancestors. A null
// widget goes straight to the application object, and scopeLanguage() also accepts a null there.
const AppLocalizations* AppLocalizations::maybeOf(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (const AppLocalizations* l = scopeLanguage(w)) return l;
  }
  return scopeLanguage(QCoreApplication::instance());
}

const AppLocalizations& AppLocalizations::of(const QWidget* widget) {
  const AppLocalizations* l = maybeOf(widget);
  return l ? *l : german();
}

// Matches exact lower-case codes: "fr" works, while "FR" or "fr-CA" throws, so names have to pass
// through languageCodeOf() first. A new language needs a branch here as well as an entry in
// kSupportedLanguageCodes, or isSupported() would accept a code that throws here.
const AppLocalizations& lookupAppLocalizations(std::string_view languageCode) {
  static const AppLocalizationsEn en;
  static const AppLocalizationsEs es;
  static const AppLocalizationsFr fr;
  if (languageCode == "de") return german();
  if (languageCode == "en") return en;
  if (languageCode == "es") return es;
  if (languageCode == "fr") return fr;
  throw std::invalid_argument("AppLocalizations: keine Sprache für \"" + std::string(languageCode) +
                              "\"");
}

const AppLocalizations& lookupAppLocalizations(const QLocale& locale) {
  return lookupAppLocalizations(languageCodeOf(locale.name()).toStdString());
}

bool AppLocalizationsDelegate::isSupported(std::string_view languageCode) {
  for (std::string_view c : kSupportedLanguageCodes) {
    if (c == languageCode) return true;
  }
  return false;
}

bool AppLocalizationsDelegate::isSupported(const QLocale& locale) {
  return isSupported(languageCodeOf(locale.name()).toStdString());
}

// Takes the leading run of ASCII letters and requires the name to end there or go on with a
// separator: "fr_CA.UTF-8" gives "fr", "de1" gives an empty string. The length isn't checked, so
// "German" gives "german", which isSupported() then rejects.
QString languageCodeOf(const QString& localeName) {
  const QString trimmed = localeName.trimmed();
  qsizetype end = 0;
  while (end < trimmed.size() && trimmed.at(end).isLetter() && trimmed.at(end).unicode() < 128) {
    ++end;
  }
  // A name that does not start with a language subtag ("-FR", "123") has no language.
  if (end == 0 || (end < trimmed.size() && trimmed.at(end) != u'-' && trimmed.at(end) != u'_' &&
                   trimmed.at(end) != u'.' && trimmed.at(end) != u'@')) {
    return {};
  }
  return trimmed.left(end).toLower();
}

QString resolveAppLanguage(const std::optional<QString>& chosenLanguageCode,
                           const QStringList& preferredLanguages) {
  // Taken from the front of the list, whereas the text fallback is fixed to german(); reordering
  // the list would change only this one.
  const QString fallback = QString::fromLatin1(kSupportedLanguageCodes.front().data(),
                                               kSupportedLanguageCodes.front().size());
  // A choice that is present settles the matter even when it is empty or unsupported; the system's
  // languages are consulted only when there is none.
  if (chosenLanguageCode) {
    const QString code = languageCodeOf(*chosenLanguageCode);
    return AppLocalizationsDelegate::isSupported(code.toStdString()) ? code : fallback;
  }
  // For {"it-IT", "fr-CA"} the first entry reduces to "it" and is skipped, and the second returns
  // "fr".
  for (const QString& preferred : preferredLanguages) {
    const QString code = languageCodeOf(preferred);
    if (AppLocalizationsDelegate::isSupported(code.toStdString())) return code;
  }
  return fallback;
}

// Asks the system on each call, so a changed system preference can show up in the next result.
QString resolveAppLanguage(const std::optional<QString>& chosenLanguageCode) {
  return resolveAppLanguage(chosenLanguageCode, QLocale::system().uiLanguages());
}

}  // namespace varnel::ui
