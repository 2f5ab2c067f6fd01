#include "ui/widgets/icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace varnel::ui {

namespace {

const char* nameOf(IconKind kind) {
  switch (kind) {
    case IconKind::shield:
      return "shield";
    case IconKind::verifiedUser:
      return "verifiedUser";
    case IconKind::person:
      return "person";
    case IconKind::group:
      return "group";
    case IconKind::devices:
      return "devices";
    case IconKind::copy:
      return "copy";
    case IconKind::chatBubble:
      return "chatBubble";
    case IconKind::cloudOff:
      return "cloudOff";
    case IconKind::mailRead:
      return "mailRead";
    case IconKind::warning:
      return "warning";
  }
  return "icon";
}

QPainterPath shieldPath(double s) {
  QPainterPath p;
  p.moveTo(0.5 * s, 0.08 * s);
  p.lineTo(0.86 * s, 0.22 * s);
  p.cubicTo(0.86 * s, 0.55 * s, 0.72 * s, 0.78 * s, 0.5 * s, 0.92 * s);
  p.cubicTo(0.28 * s, 0.78 * s, 0.14 * s, 0.55 * s, 0.14 * s, 0.22 * s);
  p.closeSubpath();
  return p;
}

void person(QPainter& p, double cx, double top, double s) {
  p.drawEllipse(QPointF(cx, top + 0.16 * s), 0.14 * s, 0.14 * s);
  QPainterPath body;
  body.moveTo(cx - 0.28 * s, top + 0.72 * s);
  body.cubicTo(cx - 0.28 * s, top + 0.38 * s, cx + 0.28 * s, top + 0.38 * s, cx + 0.28 * s,
               top + 0.72 * s);
  p.drawPath(body);
}

}  // namespace

QPixmap iconPixmap(IconKind kind, int size, const QColor& color) {
  const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  QPen pen(color, std::max(1.5, s / 14.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case IconKind::shield:
      p.drawPath(shieldPath(s));
      break;
    case IconKind::verifiedUser: {
      p.drawPath(shieldPath(s));
      QPainterPath check;
      check.moveTo(0.33 * s, 0.5 * s);
      check.lineTo(0.46 * s, 0.63 * s);
      check.lineTo(0.68 * s, 0.38 * s);
      p.drawPath(check);
      break;
    }
    case IconKind::person:
      person(p, 0.5 * s, 0.14 * s, s);
      break;
    case IconKind::group:
      person(p, 0.36 * s, 0.2 * s, 0.8 * s);
      person(p, 0.66 * s, 0.12 * s, 0.8 * s);
      break;
    case IconKind::devices:
      p.drawRoundedRect(QRectF(0.1 * s, 0.2 * s, 0.55 * s, 0.45 * s), 0.04 * s, 0.04 * s);
      p.drawLine(QPointF(0.05 * s, 0.75 * s), QPointF(0.7 * s, 0.75 * s));
      p.drawRoundedRect(QRectF(0.72 * s, 0.35 * s, 0.2 * s, 0.45 * s), 0.04 * s, 0.04 * s);
      break;
    case IconKind::copy:
      p.drawRoundedRect(QRectF(0.32 * s, 0.3 * s, 0.5 * s, 0.58 * s), 0.06 * s, 0.06 * s);
      p.drawPolyline(QPolygonF(
          {QPointF(0.18 * s, 0.7 * s), QPointF(0.18 * s, 0.14 * s), QPointF(0.62 * s, 0.14 * s)}));
      break;
    case IconKind::chatBubble: {
      QPainterPath b;
      b.addRoundedRect(QRectF(0.12 * s, 0.16 * s, 0.76 * s, 0.54 * s), 0.12 * s, 0.12 * s);
      b.moveTo(0.3 * s, 0.7 * s);
      b.lineTo(0.22 * s, 0.88 * s);
      b.lineTo(0.46 * s, 0.7 * s);
      p.drawPath(b);
      break;
    }
    case IconKind::cloudOff: {
      QPainterPath c;
      c.moveTo(0.25 * s, 0.72 * s);
      c.cubicTo(0.05 * s, 0.72 * s, 0.05 * s, 0.45 * s, 0.25 * s, 0.45 * s);
      c.cubicTo(0.28 * s, 0.22 * s, 0.62 * s, 0.18 * s, 0.7 * s, 0.4 * s);
      c.cubicTo(0.95 * s, 0.4 * s, 0.95 * s, 0.72 * s, 0.75 * s, 0.72 * s);
      c.closeSubpath();
      p.drawPath(c);
      p.drawLine(QPointF(0.15 * s, 0.15 * s), QPointF(0.85 * s, 0.88 * s));
      break;
    }
    case IconKind::mailRead:
      p.drawPolygon(QPolygonF({QPointF(0.12 * s, 0.42 * s), QPointF(0.5 * s, 0.15 * s),
                               QPointF(0.88 * s, 0.42 * s), QPointF(0.88 * s, 0.85 * s),
                               QPointF(0.12 * s, 0.85 * s)}));
      p.drawPolyline(QPolygonF(
          {QPointF(0.12 * s, 0.42 * s), QPointF(0.5 * s, 0.65 * s), QPointF(0.88 * s, 0.42 * s)}));
      break;
    case IconKind::warning:
      p.drawPolygon(QPolygonF(
          {QPointF(0.5 * s, 0.1 * s), QPointF(0.92 * s, 0.86 * s), QPointF(0.08 * s, 0.86 * s)}));
      p.drawLine(QPointF(0.5 * s, 0.38 * s), QPointF(0.5 * s, 0.6 * s));
      p.drawPoint(QPointF(0.5 * s, 0.73 * s));
      break;
  }
  return pm;
}

QLabel* iconLabel(IconKind kind, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString("icon.") + nameOf(kind));
  label->setPixmap(iconPixmap(kind, size, color));
  label->setFixedSize(size, size);
  return label;
}

}  // namespace varnel::ui
