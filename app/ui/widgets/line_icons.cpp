#include "ui/widgets/line_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace varnel::ui {

namespace {

constexpr double kGrid = 24.0;

QPen pen(const QColor& c, double w = 1.8) {
  QPen p(c, w);
  p.setCapStyle(Qt::RoundCap);
  p.setJoinStyle(Qt::RoundJoin);
  return p;
}

void chainLink(QPainter& p, bool broken) {
  // Two rounded links at 45 degrees; the broken one leaves a gap between them.
  p.save();
  p.translate(12, 12);
  p.rotate(-45);
  if (broken) {
    p.drawRoundedRect(QRectF(-10, -3.5, 8, 7), 3.5, 3.5);
    p.drawRoundedRect(QRectF(2, -3.5, 8, 7), 3.5, 3.5);
  } else {
    p.drawRoundedRect(QRectF(-10, -3.5, 11, 7), 3.5, 3.5);
    p.drawRoundedRect(QRectF(-1, -3.5, 11, 7), 3.5, 3.5);
  }
  p.restore();
  if (broken) {
    p.drawLine(QPointF(4, 4), QPointF(6.5, 6.5));
    p.drawLine(QPointF(17.5, 17.5), QPointF(20, 20));
  }
}

}  // namespace

void paintLineIcon(QPainter& painter, LineIcon icon, const QRectF& rect, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(rect.width(), rect.height());
  painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
  painter.scale(side / kGrid, side / kGrid);
  QPainter& p = painter;
  p.setPen(pen(color));
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case LineIcon::back:
      p.drawLine(QPointF(20, 12), QPointF(4.5, 12));
      p.drawPolyline(QPolygonF{QPointF(11, 5.5), QPointF(4.5, 12), QPointF(11, 18.5)});
      break;
    case LineIcon::edit: {
      QPainterPath pencil;
      pencil.moveTo(4, 20);
      pencil.lineTo(5, 15.5);
      pencil.lineTo(15.5, 5);
      pencil.lineTo(19, 8.5);
      pencil.lineTo(8.5, 19);
      pencil.closeSubpath();
      p.drawPath(pencil);
      p.drawLine(QPointF(13.5, 7), QPointF(17, 10.5));
      break;
    }
    case LineIcon::camera: {
      QPainterPath body;
      body.addRoundedRect(QRectF(3, 7, 18, 13), 2.5, 2.5);
      p.drawPath(body);
      p.drawLine(QPointF(8.5, 7), QPointF(10, 4.5));
      p.drawLine(QPointF(10, 4.5), QPointF(14, 4.5));
      p.drawLine(QPointF(14, 4.5), QPointF(15.5, 7));
      p.drawEllipse(QPointF(12, 13.5), 3.6, 3.6);
      break;
    }
    case LineIcon::photoLibrary: {
      p.drawRoundedRect(QRectF(7, 3, 14, 14), 2, 2);
      QPainterPath back;
      back.moveTo(3, 7);
      back.lineTo(3, 19);
      back.quadTo(3, 21, 5, 21);
      back.lineTo(17, 21);
      p.drawPath(back);
      QPainterPath hills;
      hills.moveTo(9, 15);
      hills.lineTo(12.5, 10.5);
      hills.lineTo(15, 13.5);
      hills.lineTo(16.5, 12);
      hills.lineTo(19, 15);
      p.drawPath(hills);
      p.drawEllipse(QPointF(16.5, 7), 1.2, 1.2);
      break;
    }
    case LineIcon::email:
      p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
      p.drawPolyline(QPolygonF{QPointF(3.5, 7), QPointF(12, 13), QPointF(20.5, 7)});
      break;
    case LineIcon::person:
      p.drawEllipse(QPointF(12, 8), 3.8, 3.8);
      p.drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
      break;
    case LineIcon::username:
      p.drawEllipse(QPointF(12, 12), 3.5, 3.5);
      {
        QPainterPath at;
        at.moveTo(15.5, 9);
        at.lineTo(15.5, 13.5);
        at.cubicTo(15.5, 16.5, 20.5, 16.5, 20.5, 12);
        at.cubicTo(20.5, 7, 16.5, 3.5, 12, 3.5);
        at.cubicTo(7, 3.5, 3.5, 7.5, 3.5, 12);
        at.cubicTo(3.5, 17, 7.5, 20.5, 12, 20.5);
        at.lineTo(16, 20.5);
        p.drawPath(at);
      }
      break;
    case LineIcon::phone:
      p.drawRoundedRect(QRectF(7, 2.5, 10, 19), 2, 2);
      p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
      break;
    case LineIcon::work:
      p.drawRoundedRect(QRectF(3, 7.5, 18, 12.5), 2, 2);
      p.drawPolyline(
          QPolygonF{QPointF(9, 7.5), QPointF(9, 4.5), QPointF(15, 4.5), QPointF(15, 7.5)});
      p.drawLine(QPointF(3, 12.5), QPointF(21, 12.5));
      break;
    case LineIcon::link:
      chainLink(p, false);
      break;
    case LineIcon::linkOff:
      chainLink(p, true);
      break;
    case LineIcon::sweep: {
      p.drawLine(QPointF(20, 3), QPointF(12.5, 10.5));
      QPainterPath broom;
      broom.moveTo(10, 9.5);
      broom.lineTo(14.5, 14);
      broom.lineTo(10.5, 21);
      broom.lineTo(3, 13.5);
      broom.closeSubpath();
      p.drawPath(broom);
      p.drawLine(QPointF(6, 16.5), QPointF(9, 13.5));
      p.drawLine(QPointF(8.5, 19), QPointF(11.5, 16));
      break;
    }
    case LineIcon::document: {
      QPainterPath page;
      page.moveTo(6, 2.5);
      page.lineTo(14, 2.5);
      page.lineTo(19, 7.5);
      page.lineTo(19, 21.5);
      page.lineTo(6, 21.5);
      page.closeSubpath();
      p.drawPath(page);
      p.drawPolyline(QPolygonF{QPointF(14, 2.5), QPointF(14, 7.5), QPointF(19, 7.5)});
      p.drawLine(QPointF(9, 12), QPointF(16, 12));
      p.drawLine(QPointF(9, 15.5), QPointF(16, 15.5));
      p.drawLine(QPointF(9, 19), QPointF(13, 19));
      break;
    }
  }
  painter.restore();
}

LineIconButton::LineIconButton(LineIcon icon, ColorSource color, QWidget* parent, int iconSize,
                               int targetSize)
    : QAbstractButton(parent),
      m_icon(icon),
      m_color(std::move(color)),
      m_iconSize(iconSize),
      m_target(targetSize) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(m_target, m_target);
}

void LineIconButton::setLineIcon(LineIcon icon) {
  m_icon = icon;
  update();
}

void LineIconButton::setColorSource(ColorSource color) {
  m_color = std::move(color);
  update();
}

QColor LineIconButton::iconColor() const {
  return m_color ? m_color() : palette().color(QPalette::WindowText);
}

void LineIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = iconColor();
  if (!isEnabled()) p.setOpacity(0.38);
  if (isEnabled() && (m_hovered || isDown())) {
    QColor wash = c;
    wash.setAlphaF(isDown() ? 0.16 : 0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(wash);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
  const QRectF iconRect((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, m_iconSize,
                        m_iconSize);
  paintLineIcon(p, m_icon, iconRect, c);
}

void LineIconButton::enterEvent(QEnterEvent* event) {
  m_hovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void LineIconButton::leaveEvent(QEvent* event) {
  m_hovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace varnel::ui
