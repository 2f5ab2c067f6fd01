/*
 * Paints the round call button and the caller's avatar, each a filled circle with a centred icon
 * in colours the caller gives. For the button, the hover flag kept by the enter and leave events
 * and the pressed, focused and disabled states change the look at paint time.
 */
#include "ui/widgets/call_controls.h"

#include <QPainter>

#include "ui/theme/keyboard_focus.h"

namespace varnel::ui {

RoundCallButton::RoundCallButton(Icon icon, QColor background, QColor foreground, int diameter,
                                 int iconSize, QWidget* parent)
    : QAbstractButton(parent),
      m_icon(icon),
      m_background(background),
      m_foreground(foreground),
      m_diameter(diameter),
      m_iconSize(iconSize) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(diameter, diameter);
}

void RoundCallButton::setShownIcon(Icon icon) {
  if (icon == m_icon) return;
  m_icon = icon;
  update();
}

void RoundCallButton::setColors(QColor background, QColor foreground) {
  m_background = background;
  m_foreground = foreground;
  update();
}

bool RoundCallButton::hitButton(const QPoint& pos) const {
  // Compares squared distances from the exact centre. On a 56-pixel button the point (5, 5) is 23
  // away on both axes: 1058 is more than 28 * 28 = 784, so the corner does not count as a hit.
  const QPointF d = QPointF(pos) - QRectF(rect()).center();
  return d.x() * d.x() + d.y() * d.y() <= (m_diameter / 2.0) * (m_diameter / 2.0);
}

void RoundCallButton::enterEvent(QEnterEvent* event) {
  m_hovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void RoundCallButton::leaveEvent(QEvent* event) {
  m_hovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void RoundCallButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Applies to everything drawn after it, so disc, focus ring and icon fade together.
  if (!isEnabled()) painter.setOpacity(0.38);
  QColor disc = m_background;
  // lighter() keeps the alpha, so a fully transparent disc would stay invisible; it gets a faint
  // white one instead. Other discs are brightened, more when pressed (125) than when hovered
  // (112).
  if (disc.alpha() == 0 && (m_hovered || isDown()))
    disc = QColor(255, 255, 255, 36);
  else if (m_hovered || isDown())
    disc = disc.lighter(isDown() ? 125 : 112);
  painter.setPen(Qt::NoPen);
  painter.setBrush(disc);
  // The half-pixel inset keeps the smoothed edge inside the widget.
  painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  if (showsKeyboardFocus(this)) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 140), 2));
    // The 2-pixel pen is centred 1.5 pixels inside the edge, so the ring covers 0.5 to 2.5 and is
    // not clipped.
    painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
  }
  const QRectF iconRect((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, m_iconSize,
                        m_iconSize);
  paintIcon(painter, m_icon, iconRect, m_foreground);
}

CallAvatar::CallAvatar(int radius, int iconSize, QColor background, QColor foreground,
                       QWidget* parent)
    : QWidget(parent),
      m_radius(radius),
      m_iconSize(iconSize),
      m_background(background),
      m_foreground(foreground) {
  setFixedSize(2 * radius, 2 * radius);
}

void CallAvatar::setColors(QColor background, QColor foreground) {
  m_background = background;
  m_foreground = foreground;
  update();
}

void CallAvatar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(m_background);
  painter.drawEllipse(QRectF(rect()));
  const QRectF iconRect((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, m_iconSize,
                        m_iconSize);
  paintIcon(painter, Icon::avatarPerson, iconRect, m_foreground);
}

}  // namespace varnel::ui
