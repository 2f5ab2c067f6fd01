/*
 * Stores a language code as a property on a widget or the application and sends LanguageChange to
 * the widgets concerned. The property is written before the events go out, so a handler reading
 * the scope finds the new code. Both functions normalize first and return early when the code is
 * unchanged, so a repeated call sends nothing.
 */
#include "ui/l10n/localization_scope.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <vector>

namespace varnel::ui {

namespace {

QString normalized(const QString& languageCode) {
  const QString code = languageCodeOf(languageCode);
  // Normalizing before the comparison matters: an unsupported code becomes the first supported
  // one, and applying it twice still notifies only once.
  if (AppLocalizationsDelegate::isSupported(code.toStdString())) return code;
  return QString::fromLatin1(kSupportedLanguageCodes.front().data(),
                             kSupportedLanguageCodes.front().size());
}

}  // namespace

QString LocalizationScope::languageOf(const QObject* object) {
  if (!object) return {};
  const QVariant v = object->property(kScopeProperty);
  return v.isValid() ? v.toString() : QString();
}

void LocalizationScope::notifySubtree(QWidget* root) {
  if (!root) return;
  // A widget may rebuild its children while it handles the event: collect guarded pointers first
  // and skip the ones that are gone by their turn.
  std::vector<QPointer<QWidget>> widgets;
  widgets.emplace_back(root);
  for (QWidget* w : root->findChildren<QWidget*>()) widgets.emplace_back(w);
  for (const QPointer<QWidget>& w : widgets) {
    if (!w) continue;
    QEvent event(QEvent::LanguageChange);
    // sendEvent() delivers before it returns and takes no ownership, so a stack event suffices.
    QCoreApplication::sendEvent(w.data(), &event);
  }
}

void LocalizationScope::apply(QWidget* root, const QString& languageCode) {
  if (!root) return;
  const QString code = normalized(languageCode);
  if (languageOf(root) == code) return;
  root->setProperty(kScopeProperty, code);
  notifySubtree(root);
}

void LocalizationScope::applyToApplication(const QString& languageCode) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  const QString code = normalized(languageCode);
  if (languageOf(app) == code) return;
  app->setProperty(kScopeProperty, code);
  if (qobject_cast<QApplication*>(app)) {
    for (QWidget* top : QApplication::topLevelWidgets()) notifySubtree(top);
  }
}

}  // namespace varnel::ui
