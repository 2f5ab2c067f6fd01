#pragma once
// The round buttons of the call screens and the person avatar of a caller.
#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include "ui/widgets/icons.h"

namespace varnel::ui {

// A circular button that shows one icon on a filled disc (a transparent disc draws only the
// icon), dimmed while disabled.
class RoundCallButton : public QAbstractButton {
 public:
  RoundCallButton(Icon icon, QColor background, QColor foreground, int diameter, int iconSize,
                  QWidget* parent = nullptr);

  Icon shownIcon() const { return m_icon; }
  void setShownIcon(Icon icon);
  void setColors(QColor background, QColor foreground);
  QColor background() const { return m_background; }
  QSize sizeHint() const override { return {m_diameter, m_diameter}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Only the disc takes clicks.
  bool hitButton(const QPoint& pos) const override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  Icon m_icon;
  QColor m_background;
  QColor m_foreground;
  int m_diameter;
  int m_iconSize;
  bool m_hovered = false;
};

// A circular avatar holding a person icon.
class CallAvatar : public QWidget {
 public:
  CallAvatar(int radius, int iconSize, QColor background, QColor foreground,
             QWidget* parent = nullptr);
  void setColors(QColor background, QColor foreground);
  QSize sizeHint() const override { return {2 * m_radius, 2 * m_radius}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_radius;
  int m_iconSize;
  QColor m_background;
  QColor m_foreground;
};

}  // namespace varnel::ui
