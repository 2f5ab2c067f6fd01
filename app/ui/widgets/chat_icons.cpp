#include "ui/widgets/chat_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace varnel::ui {

QPixmap chatIconPixmap(ChatIcon icon, int size, const QColor& colour) {
  const qreal dpr = 2.0;
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 24-unit grid.
  p.scale(size / 24.0, size / 24.0);
  QPen pen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case ChatIcon::phone: {
      QPainterPath path;
      path.moveTo(6.5, 3);
      path.lineTo(9.5, 3.5);
      path.lineTo(10.5, 8);
      path.lineTo(8.5, 9.8);
      path.cubicTo(9.8, 12.6, 11.4, 14.2, 14.2, 15.5);
      path.lineTo(16, 13.5);
      path.lineTo(20.5, 14.5);
      path.lineTo(21, 17.5);
      path.cubicTo(21, 19.5, 19.5, 21, 17.5, 21);
      path.cubicTo(9, 20.5, 3.5, 15, 3, 6.5);
      path.cubicTo(3, 4.5, 4.5, 3, 6.5, 3);
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      p.drawPath(path);
      break;
    }
    case ChatIcon::videocam: {
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      p.drawRoundedRect(QRectF(2.5, 6, 13, 12), 2, 2);
      QPolygonF lens({QPointF(16.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(16.5, 13.5)});
      p.drawPolygon(lens);
      break;
    }
    case ChatIcon::send: {
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      QPolygonF arrow({QPointF(3, 20.5), QPointF(21.5, 12), QPointF(3, 3.5), QPointF(3, 10),
                       QPointF(15, 12), QPointF(3, 14)});
      p.drawPolygon(arrow);
      break;
    }
    case ChatIcon::emoji: {
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRectF(8, 8.5, 2.4, 2.4));
      p.drawEllipse(QRectF(13.6, 8.5, 2.4, 2.4));
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawArc(QRectF(7.5, 9, 9, 8), 200 * 16, 140 * 16);
      break;
    }
    case ChatIcon::keyboard: {
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2, 2);
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) p.drawRect(QRectF(5 + col * 3, 8.6 + row * 3, 1.6, 1.6));
      }
      p.drawRect(QRectF(7.5, 14.6, 9, 1.6));
      break;
    }
    case ChatIcon::edit: {
      QPainterPath path;
      path.moveTo(4, 20);
      path.lineTo(4.5, 16);
      path.lineTo(15.5, 5);
      path.lineTo(19, 8.5);
      path.lineTo(8, 19.5);
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(QPointF(13.5, 7), QPointF(17, 10.5));
      break;
    }
    case ChatIcon::more: {
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(12, 5.5 + i * 6.5), 2, 2);
      break;
    }
    case ChatIcon::error: {
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
      QPen white(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap);
      p.setPen(white);
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      p.drawPoint(QPointF(12, 17));
      break;
    }
    case ChatIcon::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case ChatIcon::refresh: {
      p.drawArc(QRectF(4.5, 4.5, 15, 15), 60 * 16, 300 * 16);
      p.setBrush(colour);
      p.setPen(Qt::NoPen);
      p.drawPolygon(QPolygonF({QPointF(14, 2.5), QPointF(19.5, 5.5), QPointF(14, 9)}));
      break;
    }
  }
  return pm;
}

QIcon chatIcon(ChatIcon icon, const QColor& colour, int size) {
  return QIcon(chatIconPixmap(icon, size, colour));
}

}  // namespace varnel::ui
