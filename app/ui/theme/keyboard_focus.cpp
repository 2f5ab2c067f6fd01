#include "ui/theme/keyboard_focus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QStyle>
#include <QWidget>

namespace varnel::ui {

namespace {

// Set on the focused button while its focus shows, for the style sheet rules of the controls
// the style draws no focus frame for.
constexpr const char* kProperty = "keyboardFocus";

void mark(QWidget* widget, bool shown) {
  if (!qobject_cast<QAbstractButton*>(widget)) return;
  if (widget->property(kProperty).toBool() == shown) return;
  widget->setProperty(kProperty, shown);
  // Rules that name a property apply anew only when the widget is polished again.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

class KeyboardFocusGuard final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::TabletPress:
      case QEvent::TouchBegin:
        forget(widget->window());
        break;
      case QEvent::FocusIn:
        // The window is marked before the focus events go out.
        mark(widget, widget->window()->testAttribute(Qt::WA_KeyboardFocusChange));
        break;
      case QEvent::FocusOut:
        mark(widget, false);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static void forget(QWidget* window) {
    if (!window || !window->testAttribute(Qt::WA_KeyboardFocusChange)) return;
    window->setAttribute(Qt::WA_KeyboardFocusChange, false);
    // The frame is drawn by the focused control, or by the control it is the focus proxy of,
    // and either repaints only when told to.
    if (QWidget* focused = window->focusWidget()) {
      mark(focused, false);
      focused->update();
      if (QWidget* parent = focused->parentWidget()) parent->update();
    }
  }
};

}  // namespace

void installKeyboardFocusGuard(QApplication& app) {
  static QPointer<KeyboardFocusGuard> installed;
  if (installed && installed->parent() == &app) return;
  installed = new KeyboardFocusGuard(&app);
  app.installEventFilter(installed);
}

bool showsKeyboardFocus(const QWidget* widget) {
  return widget && widget->hasFocus() &&
         widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

}  // namespace varnel::ui
