#pragma once
// Setting the language of a part of the widget tree (see the scope rules in
// ui/l10n/app_localizations.h). A widget that shows texts reads them through
// AppLocalizations::of(this) when it is built and again in changeEvent() on
// QEvent::LanguageChange, which apply() delivers to every widget of the scope.
#include <QString>

#include "ui/l10n/app_localizations.h"

class QObject;
class QWidget;

namespace varnel::ui {

class LocalizationScope {
 public:
  // Makes root a scope speaking the given language ("de", "en", "es" or "fr"; another code
  // gives German). When the scope's language changes, root and every widget below it receive
  // QEvent::LanguageChange at once, so every visible text switches without a rebuild.
  static void apply(QWidget* root, const QString& languageCode);
  static void apply(QWidget* root, const AppLocalizations& localizations) {
    apply(root, localizations.localeName());
  }
  // The application-wide scope of last resort (for windows without a parent); its change
  // notifies every top-level widget and its subtree.
  static void applyToApplication(const QString& languageCode);
  // The language code a scope holds, or an empty text when object is no scope.
  static QString languageOf(const QObject* object);
  // Sends QEvent::LanguageChange to root and every widget below it.
  static void notifySubtree(QWidget* root);
};

}  // namespace varnel::ui
