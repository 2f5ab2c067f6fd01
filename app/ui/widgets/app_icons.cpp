/*
 * Draws the app's icons as vector shapes on a 24-unit grid, and shows them as images and as a flat
 * button. paintAppIcon maps the grid onto the target rectangle and picks the shapes by icon, with
 * helpers for the figures, bubble and gear that work purely in grid units. appIconImage runs it
 * once into a pixmap, which fixes the colour, while IconButton runs it again at each paint and
 * asks for its colour anew.
 */
#include "ui/widgets/app_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>
#include <cmath>
#include <numbers>

namespace varnel::ui {

namespace {

// Every icon is designed on a 24 by 24 grid.
constexpr double kGrid = 24.0;

// The width is in grid units and scales with the icon: 2.0 comes out 4 pixels wide in a 48-pixel
// icon. Round caps reach half the width past a line's end.
QPen strokePen(const QColor& color, double width = 2.0) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Head and shoulders of one person: the head centred at (cx, headY), the shoulders' arc
// ending at bottom.
QPainterPath personPath(double cx, double headY, double headR, double bodyHalf, double bottom) {
  QPainterPath p;
  p.addEllipse(QPointF(cx, headY), headR, headR);
  QPainterPath body;
  // The height of the curve's two control points, not of the shoulders' peak, which gets three
  // quarters of the way there. With headY 7.5, headR 3.8 and bottom 20.5, top is 12.9, the curve
  // starts at 19.5 and peaks at 14.55, clear of the head's lower edge at 11.3.
  const double top = headY + headR + 1.6;
  body.moveTo(cx - bodyHalf, bottom);
  body.lineTo(cx - bodyHalf, bottom - 1.0);
  body.cubicTo(cx - bodyHalf, top, cx + bodyHalf, top, cx + bodyHalf, bottom - 1.0);
  body.lineTo(cx + bodyHalf, bottom);
  body.closeSubpath();
  p.addPath(body);
  return p;
}

void drawPerson(QPainter& p, const QColor& c, bool filled, double cx, double headY, double headR,
                double bodyHalf, double bottom) {
  const QPainterPath path = personPath(cx, headY, headR, bodyHalf, bottom);
  if (filled) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
  } else {
    p.setPen(strokePen(c, 1.8));
    p.setBrush(Qt::NoBrush);
  }
  p.drawPath(path);
}

// Draws what lies behind front: clipped so that a gap separates it from the front figure.
template <typename Draw>
void drawBehind(QPainter& p, const QPainterPath& front, Draw draw) {
  QPainterPathStroker stroker;
  // Half the width lies outside the outline, so the figure behind stops 2.5 units short of the
  // front path. An outlined front covers 0.9 of that with its own 1.8 pen, leaving a gap of 1.6.
  stroker.setWidth(5.0);
  QPainterPath keepOut = front.united(stroker.createStroke(front));
  QPainterPath all;
  all.addRect(QRectF(-2, -2, kGrid + 4, kGrid + 4));
  p.save();
  // Intersecting keeps a clip the painter already has. The restore below lifts this one again, so
  // the front figure can be drawn whole afterwards.
  p.setClipPath(all.subtracted(keepOut), Qt::IntersectClip);
  draw();
  p.restore();
}

QPainterPath bubblePath() {
  QPainterPath p;
  p.addRoundedRect(QRectF(3, 3.5, 18, 13.5), 3, 3);
  QPainterPath tail;
  // The tail starts at 16.5, inside the body that ends at 17, so the union gives one outline with
  // no line across the joint.
  tail.moveTo(6.5, 16.5);
  tail.lineTo(5, 21);
  tail.lineTo(11, 16.5);
  tail.closeSubpath();
  return p.united(tail);
}

void drawGear(QPainter& p, const QColor& c) {
  constexpr int kTeeth = 8;
  QPainterPath gear;
  const QPointF centre(12, 12);
  QPolygonF outline;
  // Four points make a tooth, 11.25 degrees apart: phases 1 and 2 lie on the outer radius, 3 and
  // the next 0 in the valley, and the steps between them form the flanks.
  for (int i = 0; i < kTeeth * 4; ++i) {
    const double a = (i / (kTeeth * 4.0)) * 2 * std::numbers::pi;
    const int phase = i % 4;
    const double r = (phase == 1 || phase == 2) ? 9.5 : 7.2;
    outline << centre + QPointF(std::cos(a) * r, std::sin(a) * r);
  }
  gear.addPolygon(outline);
  // The polygon is added open; this draws the last side, from point 31 back to point 0.
  gear.closeSubpath();
  p.setPen(strokePen(c, 1.7));
  p.setBrush(Qt::NoBrush);
  p.drawPath(gear);
  p.drawEllipse(centre, 3.0, 3.0);
}

}  // namespace

void paintAppIcon(QPainter& painter, AppIcon icon, const QRectF& rect, const QColor& color) {
  // The icon stays square and centred: in a 40 by 24 rectangle, side is 24 and the grid starts 8
  // in from the left.
  const double side = std::min(rect.width(), rect.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
  painter.scale(side / kGrid, side / kGrid);
  QPainter& p = painter;
  switch (icon) {
    case AppIcon::settingsOutline:
      drawGear(p, color);
      break;
    case AppIcon::personOutline:
      drawPerson(p, color, false, 12, 7.5, 3.8, 7, 20.5);
      break;
    case AppIcon::person:
      drawPerson(p, color, true, 12, 7.5, 4.2, 7.5, 21);
      break;
    case AppIcon::groupOutline:
    case AppIcon::group: {
      const bool filled = icon == AppIcon::group;
      // Must keep the same numbers as the front drawPerson call below, or the gap no longer
      // follows the figure.
      const QPainterPath front = personPath(9, 7.5, 3.4, 6.2, 20);
      drawBehind(p, front, [&] { drawPerson(p, color, filled, 16.5, 8, 2.8, 4.8, 18.5); });
      drawPerson(p, color, filled, 9, 7.5, 3.4, 6.2, 20);
      break;
    }
    case AppIcon::groupsOutline: {
      const QPainterPath front = personPath(12, 7.5, 3.0, 5.2, 20);
      drawBehind(p, front, [&] {
        drawPerson(p, color, false, 4.8, 9.5, 2.2, 3.4, 18.5);
        drawPerson(p, color, false, 19.2, 9.5, 2.2, 3.4, 18.5);
      });
      drawPerson(p, color, false, 12, 7.5, 3.0, 5.2, 20);
      break;
    }
    case AppIcon::logout: {
      p.setPen(strokePen(color));
      p.setBrush(Qt::NoBrush);
      QPainterPath door;
      door.moveTo(10, 4);
      door.lineTo(5, 4);
      door.lineTo(5, 20);
      door.lineTo(10, 20);
      p.drawPath(door);
      p.drawLine(QPointF(10, 12), QPointF(20, 12));
      QPainterPath head;
      head.moveTo(16.5, 8.5);
      head.lineTo(20, 12);
      head.lineTo(16.5, 15.5);
      p.drawPath(head);
      break;
    }
    case AppIcon::chat: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      QPainterPath bubble = bubblePath();
      QPainterPath lines;
      lines.addRoundedRect(QRectF(7, 7.5, 10, 1.8), 0.9, 0.9);
      lines.addRoundedRect(QRectF(7, 11.2, 7, 1.8), 0.9, 0.9);
      // The text lines are holes in the bubble, so the background shows through and one colour is
      // enough.
      p.drawPath(bubble.subtracted(lines));
      break;
    }
    case AppIcon::chatBubbleOutline:
      p.setPen(strokePen(color, 1.8));
      p.setBrush(Qt::NoBrush);
      p.drawPath(bubblePath());
      break;
    case AppIcon::troubleshoot: {
      p.setPen(strokePen(color, 1.8));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
      p.drawLine(QPointF(14.8, 14.8), QPointF(20.5, 20.5));
      QPainterPath pulse;
      pulse.moveTo(5.5, 10.5);
      pulse.lineTo(8, 10.5);
      pulse.lineTo(9.3, 7.5);
      pulse.lineTo(11, 13);
      pulse.lineTo(12.2, 10.5);
      pulse.lineTo(14.5, 10.5);
      p.drawPath(pulse);
      break;
    }
    case AppIcon::systemUpdate: {
      p.setPen(strokePen(color, 1.8));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(6, 2.5, 12, 19), 2, 2);
      p.drawLine(QPointF(12, 7), QPointF(12, 15));
      QPainterPath head;
      head.moveTo(9, 12);
      head.lineTo(12, 15);
      head.lineTo(15, 12);
      p.drawPath(head);
      break;
    }
  }
  painter.restore();
}

QIcon appIconImage(AppIcon icon, const QColor& color, int size) {
  QPixmap pm(size, size);
  // A new pixmap's content is undefined until it is filled.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintAppIcon(p, icon, QRectF(0, 0, size, size), color);
  p.end();
  return QIcon(pm);
}

IconButton::IconButton(AppIcon icon, ColorSource color, QWidget* parent, int iconSize,
                       int targetSize)
    : QAbstractButton(parent),
      m_icon(icon),
      m_color(std::move(color)),
      m_iconSize(iconSize),
      m_target(targetSize) {
  setCursor(Qt::PointingHandCursor);
  // Tab reaches the button, but a click leaves the focus where it was, such as in a text field.
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(m_target, m_target);
}

void IconButton::setAppIcon(AppIcon icon) {
  if (m_icon == icon) return;
  m_icon = icon;
  update();
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = iconColor();
  // Holds for the icon too, since paintAppIcon leaves the painter's opacity as it finds it.
  if (!isEnabled()) p.setOpacity(0.38);
  // Focus shows only when it came from the keyboard, not for the first button of a new page.
  const bool keyboardFocus = hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange);
  // The enabled check matters because m_hovered stays set when the button is disabled under the
  // pointer.
  if (isEnabled() && (m_hovered || isDown() || keyboardFocus)) {
    QColor wash = c;
    // Pressed wins over hover and focus, which look alike. The value replaces any alpha the icon
    // colour had.
    wash.setAlphaF(isDown() ? 0.16 : 0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(wash);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
  const QRectF iconRect((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, m_iconSize,
                        m_iconSize);
  paintAppIcon(p, m_icon, iconRect, c);
}

void IconButton::enterEvent(QEnterEvent* event) {
  m_hovered = true;
  update();
  QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event) {
  m_hovered = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace varnel::ui
