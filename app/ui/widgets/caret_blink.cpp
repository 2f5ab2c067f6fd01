/*
 * Stops the caret from blinking across the application by setting the style hints' cursor flash
 * time to 0 once an idle timer runs out. An event filter on the application restarts that timer at
 * each key, input method, mouse press, wheel or focus-in event and first restores the saved flash
 * time.
 */
#include "ui/widgets/caret_blink.h"

#include <QEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QStyleHints>
#include <QTimer>

namespace varnel::ui {

namespace {

class CaretBlinkTimeout : public QObject {
 public:
  CaretBlinkTimeout(int idleMs, QObject* parent) : QObject(parent) {
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleMs);
    QObject::connect(&m_idle, &QTimer::timeout, this, [this] { stopBlinking(); });
    m_idle.start();
  }

  void setIdleTime(int idleMs) {
    m_idle.setInterval(idleMs);
    // start() also restarts a running timer, so the new time counts from now.
    m_idle.start();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::InputMethod:
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
      case QEvent::FocusIn:
        resumeBlinking();
        break;
      default:
        break;
    }
    // The base filter returns false, so the event still reaches its receiver.
    return QObject::eventFilter(watched, event);
  }

 private:
  void stopBlinking() {
    QStyleHints* hints = QGuiApplication::styleHints();
    const int flash = hints->cursorFlashTime();
    // Blinking is already off, so there is nothing to save or restore.
    if (flash <= 0) return;
    m_flashTime = flash;
    hints->setCursorFlashTime(0);
  }

  void resumeBlinking() {
    // Each event of one key press passes here: a running timer is only moved on.
    if (m_flashTime > 0) {
      QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
      m_flashTime = 0;
    }
    m_idle.start();
  }

  QTimer m_idle;
  // The desktop's flash time while blinking is stopped; 0 while it blinks.
  int m_flashTime = 0;
};

}  // namespace

void stopCaretBlinkWhenIdle(std::optional<int> idleMs) {
  // The object belongs to the application; the QPointer becomes null when it is deleted.
  static QPointer<CaretBlinkTimeout> installed;
  QCoreApplication* app = QCoreApplication::instance();
  if (installed) {
    if (idleMs) installed->setIdleTime(*idleMs);
    return;
  }
  if (!app) return;
  auto* timeout = new CaretBlinkTimeout(idleMs.value_or(kCaretBlinkIdleMs), app);
  app->installEventFilter(timeout);
  installed = timeout;
}

}  // namespace varnel::ui
