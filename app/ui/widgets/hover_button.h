#pragma once
#include <QAbstractButton>
#include <QEnterEvent>
#include <QEvent>

namespace varnel::ui {

// A self-painted button that repaints as the mouse enters and leaves it, so its paintEvent can
// draw a hover state from underMouse(). It takes the pointing-hand cursor and tab focus.
class HoverButton : public QAbstractButton {
 public:
  explicit HoverButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void enterEvent(QEnterEvent* e) override {
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }
};

}  // namespace varnel::ui
