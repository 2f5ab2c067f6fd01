#include "ui/widgets/call_controls.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

namespace varnel::ui {

namespace {

// A telephone handset in a 24-unit box, lying from bottom left to top right.
QPainterPath handset() {
  QPainterPath p;
  p.moveTo(6.6, 10.8);
  p.cubicTo(8.0, 13.6, 10.4, 16.0, 13.2, 17.4);
  p.lineTo(15.4, 15.2);
  p.cubicTo(15.7, 14.9, 16.1, 14.8, 16.4, 14.9);
  p.cubicTo(17.5, 15.3, 18.7, 15.5, 20.0, 15.5);
  p.cubicTo(20.6, 15.5, 21.0, 15.9, 21.0, 16.5);
  p.lineTo(21.0, 20.0);
  p.cubicTo(21.0, 20.6, 20.6, 21.0, 20.0, 21.0);
  p.cubicTo(10.6, 21.0, 3.0, 13.4, 3.0, 4.0);
  p.cubicTo(3.0, 3.4, 3.4, 3.0, 4.0, 3.0);
  p.lineTo(7.5, 3.0);
  p.cubicTo(8.1, 3.0, 8.5, 3.4, 8.5, 4.0);
  p.cubicTo(8.5, 5.3, 8.7, 6.5, 9.1, 7.6);
  p.cubicTo(9.2, 7.9, 9.1, 8.3, 8.8, 8.6);
  p.closeSubpath();
  return p;
}

// The handset laid down horizontally, as on a hang-up key.
QPainterPath handsetDown() {
  QPainterPath p;
  p.moveTo(12.0, 9.0);
  p.cubicTo(8.4, 9.0, 5.4, 9.9, 3.3, 11.6);
  p.cubicTo(2.9, 11.9, 2.8, 12.4, 2.9, 12.8);
  p.lineTo(3.9, 15.6);
  p.cubicTo(4.1, 16.1, 4.6, 16.3, 5.1, 16.2);
  p.lineTo(8.2, 15.3);
  p.cubicTo(8.6, 15.2, 8.9, 14.8, 8.9, 14.4);
  p.lineTo(8.9, 12.4);
  p.cubicTo(10.9, 11.8, 13.1, 11.8, 15.1, 12.4);
  p.lineTo(15.1, 14.4);
  p.cubicTo(15.1, 14.8, 15.4, 15.2, 15.8, 15.3);
  p.lineTo(18.9, 16.2);
  p.cubicTo(19.4, 16.3, 19.9, 16.1, 20.1, 15.6);
  p.lineTo(21.1, 12.8);
  p.cubicTo(21.2, 12.4, 21.1, 11.9, 20.7, 11.6);
  p.cubicTo(18.6, 9.9, 15.6, 9.0, 12.0, 9.0);
  p.closeSubpath();
  return p;
}

void strike(QPainter& painter, const QColor& color) {
  // A gap in the background's place would need the background; a wide stroke reads clearly.
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  painter.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
}

}  // namespace

void paintCallIcon(QPainter& painter, CallIcon icon, const QRectF& rect, const QColor& color) {
  const double side = std::min(rect.width(), rect.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
  painter.scale(side / 24.0, side / 24.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  switch (icon) {
    case CallIcon::call:
      painter.drawPath(handset());
      break;
    case CallIcon::callEnd: {
      // The lying handset is flat; drawn larger it fills its box like the other icons.
      QTransform grow;
      grow.translate(12.0, 12.6);
      grow.scale(1.2, 1.2);
      grow.translate(-12.0, -12.6);
      painter.drawPath(grow.map(handsetDown()));
      break;
    }
    case CallIcon::mic:
    case CallIcon::micOff: {
      painter.drawRoundedRect(QRectF(9.0, 2.5, 6.0, 11.0), 3.0, 3.0);
      QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      painter.drawArc(QRectF(5.5, 5.0, 13.0, 12.0), 180 * 16, 180 * 16);
      painter.drawLine(QPointF(12.0, 17.0), QPointF(12.0, 21.0));
      painter.drawLine(QPointF(9.0, 21.0), QPointF(15.0, 21.0));
      if (icon == CallIcon::micOff) strike(painter, color);
      break;
    }
    case CallIcon::videocam:
    case CallIcon::videocamOff: {
      painter.drawRoundedRect(QRectF(2.5, 6.5, 13.0, 11.0), 1.5, 1.5);
      QPolygonF lens;
      lens << QPointF(16.5, 10.5) << QPointF(21.5, 7.0) << QPointF(21.5, 17.0)
           << QPointF(16.5, 13.5);
      painter.drawPolygon(lens);
      if (icon == CallIcon::videocamOff) strike(painter, color);
      break;
    }
    case CallIcon::person:
      painter.drawEllipse(QRectF(8.0, 4.0, 8.0, 8.0));
      painter.drawRoundedRect(QRectF(4.0, 14.0, 16.0, 6.0), 3.0, 3.0);
      break;
  }
  painter.restore();
}

RoundCallButton::RoundCallButton(CallIcon icon, QColor background, QColor foreground, int diameter,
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

void RoundCallButton::setCallIcon(CallIcon icon) {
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

void RoundCallButton::focusInEvent(QFocusEvent* event) {
  m_keyboardFocus =
      event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(event);
}

void RoundCallButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(0.38);
  QColor disc = m_background;
  if (disc.alpha() == 0 && (m_hovered || isDown()))
    disc = QColor(255, 255, 255, 36);
  else if (m_hovered || isDown())
    disc = disc.lighter(isDown() ? 125 : 112);
  painter.setPen(Qt::NoPen);
  painter.setBrush(disc);
  painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  if (hasFocus() && m_keyboardFocus) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 140), 2));
    painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
  }
  const QRectF iconRect((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, m_iconSize,
                        m_iconSize);
  paintCallIcon(painter, m_icon, iconRect, m_foreground);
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
  paintCallIcon(painter, CallIcon::person, iconRect, m_foreground);
}

}  // namespace varnel::ui
