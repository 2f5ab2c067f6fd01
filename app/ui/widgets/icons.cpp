/*
 * Draws the app's icons as vector shapes and wraps them as pixmaps, labels and buttons.
 * paintIcon() is the way in for all but the padlock widget: it centres a square in the given
 * rectangle and then either lets paintThinOutline() work in fractions of its side, or scales the
 * painter to the icon's design grid and calls paintOnGrid(), whose default case passes on to
 * paintSettingsShape(). The painters share one QPainter and leave their pen and brush behind, so
 * each shape sets what it needs first. A new icon needs a case in one painter and in iconName(),
 * and an entry in isThinOutline() or designGrid() if it does not use the 24 grid.
 */
#include "ui/widgets/icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <cmath>
#include <numbers>

#include "ui/theme/hct.h"
#include "ui/theme/keyboard_focus.h"

namespace varnel::ui {

namespace {

// Every icon but the thin outlines and a few drawn on grids of their own is designed on a 24
// by 24 grid.
constexpr double kGrid = 24.0;

// The width is in grid units and scales with the painter: 1.8 on the 24 grid is 3.6 pixels in a
// 48-pixel icon.
QPen strokePen(const QColor& color, double width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Sets pen and brush together, because a filled shape drawn before would otherwise leave its brush
// on and fill the outline.
void stroked(QPainter& p, const QColor& color, double width) {
  p.setPen(strokePen(color, width));
  p.setBrush(Qt::NoBrush);
}

// The colour of the mark inside a filled disc (the "!" of the error icon, a check): white, or
// black where the disc is so light that white would not stand out from it, as the error
// colour of a dark scheme is.
QColor markOn(const QColor& disc) {
  using color_math::contrastRatio;
  // The higher of the two contrast ratios wins, and a tie goes to white. rgb() drops the alpha, so
  // a translucent disc is judged as if it were opaque.
  constexpr Argb kWhite = 0xFFFFFFFF, kBlack = 0xFF000000;
  return contrastRatio(disc.rgb(), kWhite) >= contrastRatio(disc.rgb(), kBlack) ? QColor(Qt::white)
                                                                                : QColor(Qt::black);
}

// Without a pen the shape ends exactly at its path; a stroke would add half its width all round.
void filled(QPainter& p, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
}

// --- Navigation figures -----------------------------------------------------------------------

// Head and shoulders of one person: the head centred at (cx, headY), the shoulders' arc
// ending at bottom.
QPainterPath personPath(double cx, double headY, double headR, double bodyHalf, double bottom) {
  QPainterPath p;
  p.addEllipse(QPointF(cx, headY), headR, headR);
  QPainterPath body;
  // This is the height of the curve's control points, not of the shoulders: the arc rises only
  // three quarters of the way to it. With headY 7.5, headR 3.8 and bottom 20.5, top is 12.9, the
  // arc starts at 19.5 and peaks at 0.25 x 19.5 + 0.75 x 12.9 = 14.55, well below the head's lower
  // edge at 11.3.
  const double top = headY + headR + 1.6;
  body.moveTo(cx - bodyHalf, bottom);
  body.lineTo(cx - bodyHalf, bottom - 1.0);
  body.cubicTo(cx - bodyHalf, top, cx + bodyHalf, top, cx + bodyHalf, bottom - 1.0);
  body.lineTo(cx + bodyHalf, bottom);
  body.closeSubpath();
  p.addPath(body);
  return p;
}

// The same path serves both styles. The outlined one reaches 0.9 units further out on every side,
// half of its 1.8 pen.
void drawPerson(QPainter& p, const QColor& c, bool solid, double cx, double headY, double headR,
                double bodyHalf, double bottom) {
  if (solid)
    filled(p, c);
  else
    stroked(p, c, 1.8);
  p.drawPath(personPath(cx, headY, headR, bodyHalf, bottom));
}

// Draws what lies behind front: clipped so that a gap separates it from the front figure.
template <typename Draw>
void drawBehind(QPainter& p, const QPainterPath& front, Draw draw) {
  QPainterPathStroker stroker;
  // A stroke 5 wide reaches 2.5 units beyond the front path. A solid front figure thus gets a gap
  // of 2.5, an outlined one 1.6, since its own pen takes up 0.9.
  stroker.setWidth(5.0);
  QPainterPath keepOut = front.united(stroker.createStroke(front));
  QPainterPath all;
  // The allowed area is a little larger than the grid, so strokes that overshoot the edge are not
  // cut off by this clip.
  all.addRect(QRectF(-2, -2, kGrid + 4, kGrid + 4));
  p.save();
  // Intersecting keeps a clip the caller may have set; save() and restore() then limit this one to
  // the draw call, so the front figure can be drawn unclipped afterwards.
  p.setClipPath(all.subtracted(keepOut), Qt::IntersectClip);
  draw();
  p.restore();
}

// The tail starts at 16.5, half a unit inside the body that ends at 17. The two overlap, so the
// union is one outline without a line between bubble and tail.
QPainterPath bubblePath() {
  QPainterPath p;
  p.addRoundedRect(QRectF(3, 3.5, 18, 13.5), 3, 3);
  QPainterPath tail;
  tail.moveTo(6.5, 16.5);
  tail.lineTo(5, 21);
  tail.lineTo(11, 16.5);
  tail.closeSubpath();
  return p.united(tail);
}

// Each tooth takes four points of the outline: the first and last on the inner radius 7.2, the
// middle two on the outer 9.5. With 8 teeth that makes 32 points, 11.25 degrees apart; point 0 is
// at (19.2, 12) and point 1 at about (21.3, 13.9).
void drawGear(QPainter& p, const QColor& c) {
  constexpr int kTeeth = 8;
  QPainterPath gear;
  const QPointF centre(12, 12);
  QPolygonF outline;
  for (int i = 0; i < kTeeth * 4; ++i) {
    const double a = (i / (kTeeth * 4.0)) * 2 * std::numbers::pi;
    const int phase = i % 4;
    const double r = (phase == 1 || phase == 2) ? 9.5 : 7.2;
    outline << centre + QPointF(std::cos(a) * r, std::sin(a) * r);
  }
  gear.addPolygon(outline);
  // addPolygon() leaves the path open, so without this the side from the last point back to the
  // first would be missing.
  gear.closeSubpath();
  stroked(p, c, 1.7);
  p.drawPath(gear);
  p.drawEllipse(centre, 3.0, 3.0);
}

void chainLink(QPainter& p, bool broken) {
  // Two rounded links at 45 degrees; the broken one leaves a gap between them.
  p.save();
  // With the origin at the centre, the links can be written symmetrically around zero before the
  // turn. The y axis points down, so -45 degrees makes the chain rise to the right.
  p.translate(12, 12);
  p.rotate(-45);
  if (broken) {
    // The halves end at -2 and 2, which leaves 4 units, or 2.2 once the 1.8 pen is taken off. The
    // whole links below run to 1 and from -1, so they overlap by 2.
    p.drawRoundedRect(QRectF(-10, -3.5, 8, 7), 3.5, 3.5);
    p.drawRoundedRect(QRectF(2, -3.5, 8, 7), 3.5, 3.5);
  } else {
    p.drawRoundedRect(QRectF(-10, -3.5, 11, 7), 3.5, 3.5);
    p.drawRoundedRect(QRectF(-1, -3.5, 11, 7), 3.5, 3.5);
  }
  p.restore();
  if (broken) {
    // Drawn after restore(), so these two ticks are in plain grid coordinates. They lie on the
    // other diagonal, across the chain's direction.
    p.drawLine(QPointF(4, 4), QPointF(6.5, 6.5));
    p.drawLine(QPointF(17.5, 17.5), QPointF(20, 20));
  }
}

// A pencil pointing to the bottom left; the two corners beside its tip give the tip's width.
void drawPencil(QPainter& p, QPointF tipTop, QPointF tipBottom) {
  // The pencil is symmetrical about the diagonal x + y = 24: a corner (x, y) has its twin at (24 -
  // y, 24 - x), as (15.5, 5) and (19, 8.5). Both callers pass tip corners that keep to this.
  QPainterPath pencil;
  pencil.moveTo(4, 20);
  pencil.lineTo(tipTop);
  pencil.lineTo(15.5, 5);
  pencil.lineTo(19, 8.5);
  pencil.lineTo(tipBottom);
  pencil.closeSubpath();
  p.drawPath(pencil);
  // A line across the barrel sets off the blunt end.
  p.drawLine(QPointF(13.5, 7), QPointF(17, 10.5));
}

// --- Call screens -----------------------------------------------------------------------------

// A telephone handset, lying from bottom left to top right.
QPainterPath handset() {
  // One closed outline for filling, symmetrical about the diagonal x + y = 24: (8.5, 4.0) at one
  // end matches (20.0, 15.5) at the other. A point moved on one half needs its twin (24 - y, 24 -
  // x) moved too.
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
  // Symmetrical about x = 12 and flat: it spans about 9.0 to 16.2 in height, so its middle is at
  // 12.6. paintOnGrid() enlarges it around that point for callEnd.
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

// Crosses the finished icon from top left to bottom right in the icon's own colour, so it has to
// be called after the rest is drawn.
void strike(QPainter& painter, const QColor& color) {
  // A gap in the background's place would need the background; a wide stroke reads clearly.
  painter.setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
}

// --- Thin outlines ----------------------------------------------------------------------------

bool isThinOutline(Icon icon) {
  // Decides which painter paintIcon() uses, so this list and the cases of paintThinOutline() must
  // agree. An icon listed only here would draw nothing; one with a case only there would go to
  // paintOnGrid() instead.
  switch (icon) {
    case Icon::shield:
    case Icon::verifiedUser:
    case Icon::personLine:
    case Icon::groupLine:
    case Icon::devices:
    case Icon::copy:
    case Icon::chatBubbleLine:
    case Icon::cloudOff:
    case Icon::mailRead:
    case Icon::warning:
      return true;
    default:
      return false;
  }
}

// Symmetrical about 0.5 s. For a side of 24 the tip at the top is at y = 1.92 and the point at the
// bottom at 22.08.
QPainterPath shieldPath(double s) {
  QPainterPath p;
  p.moveTo(0.5 * s, 0.08 * s);
  p.lineTo(0.86 * s, 0.22 * s);
  p.cubicTo(0.86 * s, 0.55 * s, 0.72 * s, 0.78 * s, 0.5 * s, 0.92 * s);
  p.cubicTo(0.28 * s, 0.78 * s, 0.14 * s, 0.55 * s, 0.14 * s, 0.22 * s);
  p.closeSubpath();
  return p;
}

// Sizes are fractions of s, while cx and top are positions, so a caller can shrink the figure
// without moving it. For personLine at a side of 24 the head is centred at 3.36 + 3.84 = 7.2 with
// radius 3.36. The shoulders stay open at the bottom.
void linePerson(QPainter& p, double cx, double top, double s) {
  p.drawEllipse(QPointF(cx, top + 0.16 * s), 0.14 * s, 0.14 * s);
  QPainterPath body;
  body.moveTo(cx - 0.28 * s, top + 0.72 * s);
  body.cubicTo(cx - 0.28 * s, top + 0.38 * s, cx + 0.28 * s, top + 0.38 * s, cx + 0.28 * s,
               top + 0.72 * s);
  p.drawPath(body);
}

// Laid out in fractions of the side s, in pixels rather than on the grid: the stroke keeps at
// least 1.5 pixels and grows with the icon, so a large empty-state figure does not look frail.
void paintThinOutline(QPainter& p, Icon icon, double s, const QColor& color) {
  // The lower limit holds up to a side of 21: a 16-pixel icon gets 1.5, a 24-pixel one about 1.7
  // and a 56-pixel one 4.
  p.setPen(QPen(color, std::max(1.5, s / 14.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case Icon::shield:
      p.drawPath(shieldPath(s));
      break;
    case Icon::verifiedUser: {
      p.drawPath(shieldPath(s));
      QPainterPath check;
      check.moveTo(0.33 * s, 0.5 * s);
      check.lineTo(0.46 * s, 0.63 * s);
      check.lineTo(0.68 * s, 0.38 * s);
      p.drawPath(check);
      break;
    }
    case Icon::personLine:
      linePerson(p, 0.5 * s, 0.14 * s, s);
      break;
    case Icon::groupLine:
      // Two figures at 0.8 of the size, the right one a little higher. Their shoulders overlap
      // between about 0.44 and 0.58 of the side, and no gap is cut between them as drawBehind()
      // does on the grid.
      linePerson(p, 0.36 * s, 0.2 * s, 0.8 * s);
      linePerson(p, 0.66 * s, 0.12 * s, 0.8 * s);
      break;
    case Icon::devices:
      p.drawRoundedRect(QRectF(0.1 * s, 0.2 * s, 0.55 * s, 0.45 * s), 0.04 * s, 0.04 * s);
      p.drawLine(QPointF(0.05 * s, 0.75 * s), QPointF(0.7 * s, 0.75 * s));
      p.drawRoundedRect(QRectF(0.72 * s, 0.35 * s, 0.2 * s, 0.45 * s), 0.04 * s, 0.04 * s);
      break;
    case Icon::copy:
      p.drawRoundedRect(QRectF(0.32 * s, 0.3 * s, 0.5 * s, 0.58 * s), 0.06 * s, 0.06 * s);
      // Only the left and top edges of the rear sheet are drawn, open at both ends, which makes it
      // look covered by the front one.
      p.drawPolyline(QPolygonF(
          {QPointF(0.18 * s, 0.7 * s), QPointF(0.18 * s, 0.14 * s), QPointF(0.62 * s, 0.14 * s)}));
      break;
    case Icon::chatBubbleLine: {
      QPainterPath b;
      b.addRoundedRect(QRectF(0.12 * s, 0.16 * s, 0.76 * s, 0.54 * s), 0.12 * s, 0.12 * s);
      // The tail begins and ends on the bubble's lower edge, 0.16 + 0.54 = 0.7 of the side. It is
      // a separate open piece, so that edge stays visible above it.
      b.moveTo(0.3 * s, 0.7 * s);
      b.lineTo(0.22 * s, 0.88 * s);
      b.lineTo(0.46 * s, 0.7 * s);
      p.drawPath(b);
      break;
    }
    case Icon::cloudOff: {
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
    case Icon::mailRead:
      p.drawPolygon(QPolygonF({QPointF(0.12 * s, 0.42 * s), QPointF(0.5 * s, 0.15 * s),
                               QPointF(0.88 * s, 0.42 * s), QPointF(0.88 * s, 0.85 * s),
                               QPointF(0.12 * s, 0.85 * s)}));
      // The flap's fold starts and ends at the envelope's side corners, while the polygon's peak
      // above it forms the opened flap.
      p.drawPolyline(QPolygonF(
          {QPointF(0.12 * s, 0.42 * s), QPointF(0.5 * s, 0.65 * s), QPointF(0.88 * s, 0.42 * s)}));
      break;
    case Icon::warning:
      p.drawPolygon(QPolygonF(
          {QPointF(0.5 * s, 0.1 * s), QPointF(0.92 * s, 0.86 * s), QPointF(0.08 * s, 0.86 * s)}));
      p.drawLine(QPointF(0.5 * s, 0.38 * s), QPointF(0.5 * s, 0.6 * s));
      // A point drawn with a round cap is a disc as wide as the pen, which gives the dot of the
      // exclamation mark.
      p.drawPoint(QPointF(0.5 * s, 0.73 * s));
      break;
    default:
      break;
  }
}

// --- Settings pages ---------------------------------------------------------------------------

void drawLetterT(QPainter& p, const QColor& c, double x, double top, double size) {
  // x is the middle of the bar and the stem is 1.4 times as long as the bar is wide.
  // drawLetterT(p, c, 9, 5, 10) gives a bar from 4 to 14 and a stem down to 19. The pen stays set,
  // and the plus and minus signs of the text size icons are drawn with it.
  p.setPen(strokePen(c, 2.0));
  p.drawLine(QPointF(x - size / 2, top), QPointF(x + size / 2, top));
  p.drawLine(QPointF(x, top), QPointF(x, top + size * 1.4));
}

// The counterpart of shieldPath() in grid units, for icons that paintIcon() has already scaled.
void drawBoldShield(QPainter& p, const QColor& c) {
  QPainterPath s;
  s.moveTo(12, 2.5);
  s.lineTo(20, 5.5);
  s.lineTo(20, 11);
  s.cubicTo(20, 16, 16.5, 19.8, 12, 21.5);
  s.cubicTo(7.5, 19.8, 4, 16, 4, 11);
  s.lineTo(4, 5.5);
  s.closeSubpath();
  p.setPen(strokePen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawPath(s);
}

// Only the outline, with no keyhole. The shackle's legs end on the body's upper edge at y = 10.
void drawLockBody(QPainter& p, const QColor& c) {
  p.setPen(strokePen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(5, 10, 14, 11), 2, 2);
  QPainterPath shackle;
  shackle.moveTo(8, 10);
  shackle.lineTo(8, 7);
  // The sweep is negative because Qt counts angles anticlockwise: from 180 degrees on the left it
  // runs over the top to the right. It starts at (8, 7), where the left leg ends, so no extra line
  // appears.
  shackle.arcTo(QRectF(8, 3, 8, 8), 180, -180);
  shackle.lineTo(16, 10);
  p.drawPath(shackle);
}

// The form padlock: unlike the settings' outline lock, a solid body whose keyhole is painted
// in hole.
void drawPadlock(QPainter& p, const QColor& c, const QColor& hole) {
  // The hole is painted over the body, not cut out of it, so the caller has to pass the colour of
  // the background behind the icon.
  p.setPen(QPen(c, 2.0, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Qt takes arc angles in sixteenths of a degree, so this is the upper half. The box is centred
  // at y = 9, where the arc meets the two legs. They run on to 11, just under the body that starts
  // at 10.5 and is drawn over their ends.
  p.drawArc(QRectF(7, 3, 10, 12), 0, 180 * 16);
  p.drawLine(QPointF(7, 9), QPointF(7, 11));
  p.drawLine(QPointF(17, 9), QPointF(17, 11));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(4.5, 10.5, 15, 11), 2, 2);
  p.setBrush(hole);
  p.drawEllipse(QPointF(12, 16), 1.6, 1.6);
}

void drawMonitor(QPainter& p, const QColor& c, const QRectF& screen) {
  p.setPen(strokePen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(screen, 1.5, 1.5);
}

// Drawn with a 2-unit round pen unless the shape sets another.
void paintSettingsShape(QPainter& p, Icon icon, const QColor& c) {
  // Sets the default for shapes such as the chevrons, the check and the arrows that bring no pen
  // of their own.
  p.setPen(strokePen(c, 2.0));
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case Icon::personBust: {
      p.setPen(strokePen(c, 1.8));
      p.drawEllipse(QPointF(12, 8), 3.6, 3.6);
      QPainterPath b;
      b.moveTo(5, 20);
      b.cubicTo(5, 14, 19, 14, 19, 20);
      b.closeSubpath();
      p.drawPath(b);
      break;
    }
    case Icon::palette: {
      p.setPen(strokePen(c, 1.8));
      QPainterPath s;
      s.moveTo(12, 3);
      s.cubicTo(17.5, 3, 21, 6.8, 21, 11);
      s.cubicTo(21, 14, 18.5, 15, 16.5, 15);
      s.lineTo(15, 15);
      s.cubicTo(13.5, 15, 13, 16.5, 14, 17.5);
      s.cubicTo(15, 18.8, 14, 21, 12, 21);
      s.cubicTo(7, 21, 3, 17, 3, 12);
      s.cubicTo(3, 7, 7, 3, 12, 3);
      p.drawPath(s);
      // The outline ends where it began, at (12, 3). The pen goes off and the brush on, so the
      // four paint wells become solid dots.
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (QPointF d :
           {QPointF(7.5, 11.5), QPointF(9.5, 7.5), QPointF(14.5, 7.5), QPointF(17, 11)}) {
        p.drawEllipse(d, 1.4, 1.4);
      }
      break;
    }
    case Icon::shieldBold:
      drawBoldShield(p, c);
      break;
    case Icon::helpOutline: {
      p.setPen(strokePen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      QPainterPath q;
      q.moveTo(9.4, 9.6);
      q.cubicTo(9.4, 6.4, 14.8, 6.4, 14.8, 9.6);
      q.cubicTo(14.8, 11.6, 12, 11.8, 12, 14);
      p.drawPath(q);
      // The dot is a filled circle of radius 1.2 because a point drawn with the 1.8 pen would only
      // have radius 0.9.
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QPointF(12, 17), 1.2, 1.2);
      break;
    }
    case Icon::chevronRight:
      p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
      break;
    case Icon::chevronLeft:
      // The mirror image of chevronRight about x = 12: 9.5 becomes 14.5 and 15.5 becomes 8.5.
      p.drawPolyline(QPolygonF({QPointF(14.5, 6), QPointF(8.5, 12), QPointF(14.5, 18)}));
      break;
    case Icon::arrowBack:
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
    case Icon::logoutThin:
      p.setPen(strokePen(c, 1.8));
      p.drawPolyline(QPolygonF({QPointF(11, 4), QPointF(5, 4), QPointF(5, 20), QPointF(11, 20)}));
      p.drawLine(QPointF(10, 12), QPointF(20, 12));
      p.drawPolyline(QPolygonF({QPointF(16, 8), QPointF(20, 12), QPointF(16, 16)}));
      break;
    case Icon::textDecrease:
      drawLetterT(p, c, 9, 6, 8);
      p.drawLine(QPointF(15, 12), QPointF(21, 12));
      break;
    case Icon::textFields:
      drawLetterT(p, c, 9, 5, 10);
      drawLetterT(p, c, 17, 11, 6);
      break;
    case Icon::formatSize:
      drawLetterT(p, c, 14, 4, 12);
      drawLetterT(p, c, 6, 11, 5);
      break;
    case Icon::textIncrease:
      // The same letter and bar as in textDecrease. The extra upright crosses the bar at its
      // middle, (18, 12), and turns the minus into a plus.
      drawLetterT(p, c, 9, 6, 8);
      p.drawLine(QPointF(15, 12), QPointF(21, 12));
      p.drawLine(QPointF(18, 9), QPointF(18, 15));
      break;
    case Icon::info:
      p.setPen(strokePen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QPointF(12, 7.8), 1.2, 1.2);
      break;
    case Icon::qrCode: {
      p.setPen(strokePen(c, 1.6));
      // Three corner frames, 7 units wide. The solid cores below are 3 wide and start 2 units
      // further in, which centres them: 3.5 + 2 = 5.5.
      for (QPointF o : {QPointF(3.5, 3.5), QPointF(13.5, 3.5), QPointF(3.5, 13.5)}) {
        p.drawRect(QRectF(o, QSizeF(7, 7)));
      }
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (QPointF o : {QPointF(5.5, 5.5), QPointF(15.5, 5.5), QPointF(5.5, 15.5)}) {
        p.drawRect(QRectF(o, QSizeF(3, 3)));
      }
      // The fourth corner gets loose squares instead of a frame, which makes the figure
      // recognisable as a code. It is a fixed pattern and holds no data.
      for (QPointF o : {QPointF(13.5, 13.5), QPointF(17.5, 13.5), QPointF(15.5, 16.5),
                        QPointF(13.5, 18.5), QPointF(18.5, 18.5)}) {
        p.drawRect(QRectF(o, QSizeF(2.2, 2.2)));
      }
      break;
    }
    case Icon::importIdentity:
      p.setPen(strokePen(c, 1.8));
      drawMonitor(p, c, QRectF(3, 4, 12, 9));
      p.drawRoundedRect(QRectF(16, 9, 5.5, 11), 1.2, 1.2);
      p.drawLine(QPointF(9, 13), QPointF(9, 17));
      p.drawLine(QPointF(6, 17), QPointF(12, 17));
      break;
    case Icon::deleteForever:
      p.setPen(strokePen(c, 1.8));
      p.drawLine(QPointF(4, 6), QPointF(20, 6));
      p.drawLine(QPointF(9.5, 6), QPointF(10, 3.5));
      p.drawLine(QPointF(10, 3.5), QPointF(14, 3.5));
      p.drawLine(QPointF(14, 3.5), QPointF(14.5, 6));
      p.drawPolyline(
          QPolygonF({QPointF(6, 6), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6)}));
      p.drawLine(QPointF(10, 11), QPointF(14, 16));
      p.drawLine(QPointF(14, 11), QPointF(10, 16));
      break;
    case Icon::article:
      p.setPen(strokePen(c, 1.8));
      p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
      // The last line is shorter, like the end of a paragraph. Comparing doubles with == works
      // here because 16.0 is represented exactly and comes straight from the list.
      for (double y : {8.0, 12.0, 16.0}) p.drawLine(QPointF(8, y), QPointF(y == 16 ? 13 : 16, y));
      break;
    case Icon::language:
      p.setPen(strokePen(c, 1.6));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawEllipse(QRectF(8, 3, 8, 18));
      p.drawLine(QPointF(3, 12), QPointF(21, 12));
      // Both side lines stop just inside the globe: 4.5 units off the centre, the circle of radius
      // 9 spans about 4.2 to 19.8. The round caps cover the rest of the way.
      p.drawLine(QPointF(4.5, 7.5), QPointF(19.5, 7.5));
      p.drawLine(QPointF(4.5, 16.5), QPointF(19.5, 16.5));
      break;
    case Icon::lightMode:
      p.setPen(strokePen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 4, 4);
      // Eight rays, 45 degrees apart, from radius 6.8 to 9. The first runs from (18.8, 12) to (21,
      // 12); the disc's radius of 4 leaves a clear gap inside them.
      for (int i = 0; i < 8; ++i) {
        const double a = i * std::numbers::pi / 4;
        p.drawLine(QPointF(12 + 6.8 * std::cos(a), 12 + 6.8 * std::sin(a)),
                   QPointF(12 + 9 * std::cos(a), 12 + 9 * std::sin(a)));
      }
      break;
    case Icon::darkMode: {
      p.setPen(strokePen(c, 1.8));
      QPainterPath moon;
      moon.addEllipse(QPointF(12, 12), 8.5, 8.5);
      QPainterPath cut;
      cut.addEllipse(QPointF(16.5, 8), 7, 7);
      // The crescent is computed as one path. Painting a second disc over the first would need the
      // background's colour and would leave the hidden part of the outline visible elsewhere.
      p.drawPath(moon.subtracted(cut));
      break;
    }
    case Icon::settingsSuggestion: {
      p.setPen(strokePen(c, 1.6));
      p.drawEllipse(QPointF(11, 13), 3, 3);
      // Rays as in lightMode, but around (11, 13), which frees the upper right corner for the plus
      // sign centred at (19, 5).
      for (int i = 0; i < 8; ++i) {
        const double a = i * std::numbers::pi / 4;
        p.drawLine(QPointF(11 + 5 * std::cos(a), 13 + 5 * std::sin(a)),
                   QPointF(11 + 7.5 * std::cos(a), 13 + 7.5 * std::sin(a)));
      }
      p.drawLine(QPointF(19, 2.5), QPointF(19, 7.5));
      p.drawLine(QPointF(16.5, 5), QPointF(21.5, 5));
      break;
    }
    case Icon::verticalSplit:
      p.setPen(strokePen(c, 1.8));
      p.drawRect(QRectF(3.5, 4.5, 17, 15));
      p.drawLine(QPointF(9.5, 4.5), QPointF(9.5, 19.5));
      break;
    case Icon::lock:
      drawLockBody(p, c);
      break;
    case Icon::password:
      // The dots are filled without a pen, so the pen has to be set again for the line below them.
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      for (double x : {6.0, 12.0, 18.0}) p.drawEllipse(QPointF(x, 11), 2, 2);
      p.setPen(strokePen(c, 1.8));
      p.drawLine(QPointF(3, 17.5), QPointF(21, 17.5));
      break;
    case Icon::keyOff:
      p.setPen(strokePen(c, 1.8));
      p.drawEllipse(QPointF(7.5, 12), 3.8, 3.8);
      p.drawPolyline(QPolygonF({QPointF(11.3, 12), QPointF(20, 12), QPointF(20, 15)}));
      p.drawLine(QPointF(16.5, 12), QPointF(16.5, 14.5));
      p.drawLine(QPointF(3, 3), QPointF(21, 21));
      break;
    case Icon::devicesMonitor:
      drawMonitor(p, c, QRectF(2.5, 4, 14, 10));
      p.drawLine(QPointF(6, 18), QPointF(13, 18));
      p.setPen(strokePen(c, 1.8));
      p.drawRoundedRect(QRectF(15.5, 9, 6, 11), 1.2, 1.2);
      break;
    case Icon::verifiedUserBold: {
      drawBoldShield(p, c);
      p.setPen(strokePen(c, 1.8));
      p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
      break;
    }
    case Icon::refreshThin: {
      p.setPen(strokePen(c, 1.9));
      // Angles run anticlockwise from three o'clock: the arc starts at 60 degrees and ends at 340,
      // which leaves a gap of 80 degrees on the right. Its start, about (15.5, 5.9), lies inside
      // the arrowhead drawn next, so the head looks attached.
      p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      QPolygonF head({QPointF(15, 3.5), QPointF(20, 5.8), QPointF(16, 9.5)});
      p.drawPolygon(head);
      break;
    }
    case Icon::clock:
      p.setPen(strokePen(c, 1.8));
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
      break;
    case Icon::smartphoneWide:
      p.setPen(strokePen(c, 1.8));
      p.drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2, 2);
      p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
      break;
    case Icon::laptop:
      drawMonitor(p, c, QRectF(4.5, 5, 15, 10.5));
      p.drawLine(QPointF(2, 19), QPointF(22, 19));
      break;
    case Icon::unknownDevice:
      drawMonitor(p, c, QRectF(3, 4, 18, 13));
      p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
      p.setPen(strokePen(c, 1.6));
      {
        // A smaller version of helpOutline's question mark, to fit inside the screen. The block
        // ends the path's scope, because the case labels after it may not jump over its
        // initialisation.
        QPainterPath q;
        q.moveTo(10, 8.8);
        q.cubicTo(10, 6.6, 14, 6.6, 14, 8.8);
        q.cubicTo(14, 10.2, 12, 10.4, 12, 12);
        p.drawPath(q);
      }
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawEllipse(QPointF(12, 14.2), 0.9, 0.9);
      break;
    case Icon::systemUpdateNarrow:
      p.setPen(strokePen(c, 1.8));
      // 11 units wide, one less than the body of systemUpdate; the height is the same.
      p.drawRoundedRect(QRectF(6.5, 2.5, 11, 19), 2, 2);
      p.drawLine(QPointF(12, 7), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(9, 12), QPointF(12, 15), QPointF(15, 12)}));
      break;
    case Icon::check:
      p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
      break;
    case Icon::download:
      p.drawLine(QPointF(12, 4), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(12, 15), QPointF(16.5, 10.5)}));
      p.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
      break;
    case Icon::install:
      drawMonitor(p, c, QRectF(3, 4, 18, 12));
      p.drawLine(QPointF(8, 20), QPointF(16, 20));
      p.drawLine(QPointF(12, 6.5), QPointF(12, 13));
      p.drawPolyline(QPolygonF({QPointF(9.5, 10.5), QPointF(12, 13), QPointF(14.5, 10.5)}));
      break;
    // An icon without a shape in any painter ends here and leaves its area as it was.
    default:
      break;
  }
}

// --- Drawn on their own grids ------------------------------------------------------------------

// These keep the grid and pens they were first drawn with, so they look as before at the
// sizes their screens show them.
double designGrid(Icon icon) {
  // Each number must match the coordinates of the icon's painter, since paintIcon() scales by side
  // / grid. Pen widths scale along: in a 24-pixel icon the 3.5 pen on the 48 grid becomes 1.75
  // pixels, and the 2-unit pen on the 20 grid becomes 2.4.
  switch (icon) {
    case Icon::personAdd:
    case Icon::trash:
      return 48.0;
    case Icon::linkDone:
    case Icon::linkFailed:
    case Icon::linkExpired:
      return 64.0;
    case Icon::fingerprint:
      return 40.0;
    case Icon::search:
      return 20.0;
    default:
      return kGrid;
  }
}

// The add-member and delete-group actions of the group settings, on a 48 grid.
void paintGroupAction(QPainter& p, Icon icon, const QColor& colour) {
  QPen pen(colour, 3.5);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Anything but trash draws the add-member figure, so only these two icons may be sent here.
  if (icon == Icon::trash) {
    p.drawLine(QPointF(10, 13), QPointF(38, 13));
    p.drawLine(QPointF(19, 13), QPointF(20, 8));
    p.drawLine(QPointF(20, 8), QPointF(28, 8));
    p.drawLine(QPointF(28, 8), QPointF(29, 13));
    p.drawRoundedRect(QRectF(14, 13, 20, 27), 3, 3);
    p.drawLine(QPointF(21, 19), QPointF(21, 34));
    p.drawLine(QPointF(27, 19), QPointF(27, 34));
  } else {
    p.drawEllipse(QRectF(10, 7, 14, 14));
    // The upper half of an ellipse 26 wide and 24 high makes the shoulders; it ends at y = 37,
    // with nothing drawn below.
    p.drawArc(QRectF(4, 25, 26, 24), 0, 180 * 16);
    p.drawLine(QPointF(37, 14), QPointF(37, 30));
    p.drawLine(QPointF(29, 22), QPointF(45, 22));
  }
}

// The phases of linking a new device, on a 64 grid.
void paintLinkMark(QPainter& p, Icon icon, const QColor& colour) {
  // The same 64 that designGrid() returns for these icons. The ring keeps 6 units from each edge,
  // room for half of the 5-unit pen.
  constexpr int kSize = 64;
  QPen pen(colour, 5);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  const QRectF ring(6, 6, kSize - 12, kSize - 12);
  p.setBrush(Qt::NoBrush);
  if (icon == Icon::linkDone) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(ring);
    // The check lies on the disc, so it takes whichever of black and white contrasts more with it.
    // Only the pen's colour changes; its width and round ends stay.
    pen.setColor(markOn(colour));
    p.setPen(pen);
    p.drawPolyline(QPolygonF({QPointF(20, 33), QPointF(28, 41), QPointF(44, 24)}));
  } else if (icon == Icon::linkFailed) {
    p.setPen(pen);
    p.drawEllipse(ring);
    p.drawLine(QPointF(32, 18), QPointF(32, 36));
    // The round cap turns the point into a dot 5 units wide.
    p.drawPoint(QPointF(32, 45));
  } else {
    p.setPen(pen);
    // The dial shrinks to 44 by 44 and moves down, so that its top is at 12 and the stopwatch's
    // button at y = 6 stays clear of it. The last line strikes the whole figure through.
    p.drawEllipse(ring.adjusted(4, 6, -4, -2));
    p.drawLine(QPointF(32, 24), QPointF(32, 36));
    p.drawLine(QPointF(27, 6), QPointF(37, 6));
    p.drawLine(QPointF(12, 12), QPointF(52, 58));
  }
}

// Nested open arcs around a short centre line, on a 40 grid.
void paintFingerprint(QPainter& p, const QColor& color) {
  p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const QPointF c(20, 22);
  // The radii are 4, 8.5, 13 and 17.5. Each arc starts 8 degrees later and is 10 degrees shorter
  // than the one inside it, so they end at 240, 238, 236 and 234 degrees and all stay open at the
  // lower right.
  for (int i = 0; i < 4; ++i) {
    const double r = 4 + i * 4.5;
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), (20 + i * 8) * 16, (220 - i * 10) * 16);
  }
  p.drawLine(QPointF(20, 21), QPointF(20, 30));
}

// The eye of a secret field, struck through while the secret is hidden.
void paintVisibility(QPainter& p, Icon icon, const QColor& color) {
  p.setPen(QPen(color, 1.8));
  p.setBrush(Qt::NoBrush);
  QPainterPath eye;
  eye.moveTo(3, 12);
  // A quadratic curve rises only half way to its control point: from y = 12 towards 3 it reaches
  // 7.5, and the lower lid reaches 16.5. The eye is thus 9 units high, enough for the pupil of
  // radius 3.
  eye.quadTo(12, 3, 21, 12);
  eye.quadTo(12, 21, 3, 12);
  p.drawPath(eye);
  p.setBrush(color);
  p.drawEllipse(QPointF(12, 12), 3, 3);
  // Runs from bottom left to top right, the other way from strike(), and comes last so that it
  // crosses the pupil.
  if (icon == Icon::visibilityOff) p.drawLine(QPointF(4, 20), QPointF(20, 4));
}

// The selection mark of a picker row: filled with a check, or an empty ring.
void paintSelectionMark(QPainter& p, Icon icon, const QColor& colour) {
  const QRectF r(2, 2, 20, 20);
  if (icon == Icon::checkCircle) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(r);
    // The mark's colour is chosen against the disc, so the check stays readable in light and dark
    // schemes.
    QPen pen(markOn(colour), 2.2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // The points are fractions of the disc's box and come out at (7.6, 12.4), (10.8, 15.6) and
    // (16.8, 9.2). The two lines meet at the middle one, where their round caps form the corner.
    const QPointF a(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
    const QPointF b(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68);
    const QPointF c(r.left() + r.width() * 0.74, r.top() + r.height() * 0.36);
    p.drawLine(a, b);
    p.drawLine(b, c);
  } else {
    p.setPen(QPen(colour, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r);
  }
}

// A magnifier, on a 20 grid.
void paintSearch(QPainter& p, const QColor& color) {
  p.setPen(QPen(color, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(3, 3, 10, 10));
  // The lens has its centre at (8, 8) and radius 5. The handle starts about 5.7 from that centre,
  // inside the ring's stroke that reaches 6, so no gap shows between them.
  p.drawLine(QPointF(12, 12), QPointF(17, 17));
}

// --- Everything on the grid -------------------------------------------------------------------

void paintOnGrid(QPainter& p, Icon icon, const QColor& color) {
  // The painter is already scaled to the icon's own grid, which is not 24 for those handed to
  // paintGroupAction(), paintLinkMark(), paintFingerprint() and paintSearch().
  switch (icon) {
    case Icon::settingsOutline:
      drawGear(p, color);
      break;
    case Icon::personOutline:
      drawPerson(p, color, false, 12, 7.5, 3.8, 7, 20.5);
      break;
    case Icon::person:
      drawPerson(p, color, true, 12, 7.5, 4.2, 7.5, 21);
      break;
    case Icon::groupOutline:
    case Icon::group: {
      const bool solid = icon == Icon::group;
      // The front figure is needed as a path first, to keep the rear one away from it. These
      // numbers and those of the drawPerson() call below must be the same, or the gap no longer
      // follows the figure.
      const QPainterPath front = personPath(9, 7.5, 3.4, 6.2, 20);
      drawBehind(p, front, [&] { drawPerson(p, color, solid, 16.5, 8, 2.8, 4.8, 18.5); });
      drawPerson(p, color, solid, 9, 7.5, 3.4, 6.2, 20);
      break;
    }
    case Icon::groupsOutline: {
      const QPainterPath front = personPath(12, 7.5, 3.0, 5.2, 20);
      // The two rear figures mirror each other about x = 12, at 4.8 and 19.2. One clip serves
      // both, and the middle figure is drawn after it is lifted.
      drawBehind(p, front, [&] {
        drawPerson(p, color, false, 4.8, 9.5, 2.2, 3.4, 18.5);
        drawPerson(p, color, false, 19.2, 9.5, 2.2, 3.4, 18.5);
      });
      drawPerson(p, color, false, 12, 7.5, 3.0, 5.2, 20);
      break;
    }
    case Icon::logout: {
      stroked(p, color, 2.0);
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
    case Icon::chat: {
      filled(p, color);
      QPainterPath bubble = bubblePath();
      // The text lines are cut out of the bubble, so whatever lies behind the icon shows through
      // and no background colour is needed.
      QPainterPath lines;
      lines.addRoundedRect(QRectF(7, 7.5, 10, 1.8), 0.9, 0.9);
      lines.addRoundedRect(QRectF(7, 11.2, 7, 1.8), 0.9, 0.9);
      p.drawPath(bubble.subtracted(lines));
      break;
    }
    case Icon::chatBubbleOutline:
      stroked(p, color, 1.8);
      p.drawPath(bubblePath());
      break;
    case Icon::troubleshoot: {
      stroked(p, color, 1.8);
      p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
      // The handle starts about 6.8 from the lens centre, within the stroke of the ring of radius
      // 6.5, so the two join.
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
    case Icon::systemUpdate: {
      stroked(p, color, 1.8);
      p.drawRoundedRect(QRectF(6, 2.5, 12, 19), 2, 2);
      p.drawLine(QPointF(12, 7), QPointF(12, 15));
      QPainterPath head;
      head.moveTo(9, 12);
      head.lineTo(12, 15);
      head.lineTo(15, 12);
      p.drawPath(head);
      break;
    }
    case Icon::back:
      stroked(p, color, 1.8);
      p.drawLine(QPointF(20, 12), QPointF(4.5, 12));
      p.drawPolyline(QPolygonF{QPointF(11, 5.5), QPointF(4.5, 12), QPointF(11, 18.5)});
      break;
    case Icon::more:
      filled(p, color);
      // Three dots at y = 5.5, 12 and 18.5, evenly spaced about the middle of the grid.
      for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(12, 5.5 + i * 6.5), 2, 2);
      break;
    case Icon::close:
      stroked(p, color, 2.0);
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case Icon::refresh:
      stroked(p, color, 2.0);
      // From 60 degrees anticlockwise through 300, so the gap is the 60 degrees between three
      // o'clock and the start. The arrowhead covers the start at about (15.8, 5.5).
      p.drawArc(QRectF(4.5, 4.5, 15, 15), 60 * 16, 300 * 16);
      filled(p, color);
      p.drawPolygon(QPolygonF({QPointF(14, 2.5), QPointF(19.5, 5.5), QPointF(14, 9)}));
      break;
    case Icon::edit:
      stroked(p, color, 1.8);
      drawPencil(p, QPointF(5, 15.5), QPointF(8.5, 19));
      break;
    case Icon::editSmall:
      // Heavier, with a slimmer tip, for the small sizes of the composer's editing line.
      stroked(p, color, 2.0);
      drawPencil(p, QPointF(4.5, 16), QPointF(8, 19.5));
      break;
    case Icon::photoCamera: {
      stroked(p, color, 1.8);
      QPainterPath body;
      body.addRoundedRect(QRectF(3, 7, 18, 13), 2.5, 2.5);
      p.drawPath(body);
      p.drawLine(QPointF(8.5, 7), QPointF(10, 4.5));
      p.drawLine(QPointF(10, 4.5), QPointF(14, 4.5));
      p.drawLine(QPointF(14, 4.5), QPointF(15.5, 7));
      p.drawEllipse(QPointF(12, 13.5), 3.6, 3.6);
      break;
    }
    case Icon::photoLibrary: {
      stroked(p, color, 1.8);
      p.drawRoundedRect(QRectF(7, 3, 14, 14), 2, 2);
      // Only the left and lower edges of the rear picture are drawn, with a rounded corner between
      // them, so it seems to lie behind the front one.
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
    case Icon::email:
      stroked(p, color, 1.8);
      p.drawRoundedRect(QRectF(3, 5.5, 18, 13), 2, 2);
      p.drawPolyline(QPolygonF{QPointF(3.5, 7), QPointF(12, 13), QPointF(20.5, 7)});
      break;
    case Icon::personField:
      stroked(p, color, 1.8);
      p.drawEllipse(QPointF(12, 8), 3.8, 3.8);
      // The upper half of an ellipse centred at y = 20, so the shoulders peak at 14 and end open
      // at the sides.
      p.drawArc(QRectF(4.5, 14, 15, 12), 0, 180 * 16);
      break;
    case Icon::username: {
      stroked(p, color, 1.8);
      p.drawEllipse(QPointF(12, 12), 3.5, 3.5);
      QPainterPath at;
      // Starts at the right of the inner ring, goes down into the hook and then once round
      // anticlockwise; it stops at the bottom, which leaves the opening of the @ sign.
      at.moveTo(15.5, 9);
      at.lineTo(15.5, 13.5);
      at.cubicTo(15.5, 16.5, 20.5, 16.5, 20.5, 12);
      at.cubicTo(20.5, 7, 16.5, 3.5, 12, 3.5);
      at.cubicTo(7, 3.5, 3.5, 7.5, 3.5, 12);
      at.cubicTo(3.5, 17, 7.5, 20.5, 12, 20.5);
      at.lineTo(16, 20.5);
      p.drawPath(at);
      break;
    }
    case Icon::smartphone:
      stroked(p, color, 1.8);
      p.drawRoundedRect(QRectF(7, 2.5, 10, 19), 2, 2);
      p.drawLine(QPointF(10.5, 18.5), QPointF(13.5, 18.5));
      break;
    case Icon::work:
      stroked(p, color, 1.8);
      p.drawRoundedRect(QRectF(3, 7.5, 18, 12.5), 2, 2);
      p.drawPolyline(
          QPolygonF{QPointF(9, 7.5), QPointF(9, 4.5), QPointF(15, 4.5), QPointF(15, 7.5)});
      p.drawLine(QPointF(3, 12.5), QPointF(21, 12.5));
      break;
    case Icon::link:
    case Icon::linkOff:
      stroked(p, color, 1.8);
      chainLink(p, icon == Icon::linkOff);
      break;
    case Icon::sweep: {
      stroked(p, color, 1.8);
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
    case Icon::document: {
      stroked(p, color, 1.8);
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
    case Icon::phone: {
      filled(p, color);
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
      p.drawPath(path);
      break;
    }
    case Icon::videocam:
      filled(p, color);
      p.drawRoundedRect(QRectF(2.5, 6, 13, 12), 2, 2);
      p.drawPolygon(QPolygonF(
          {QPointF(16.5, 10.5), QPointF(21.5, 7), QPointF(21.5, 17), QPointF(16.5, 13.5)}));
      break;
    case Icon::send:
      filled(p, color);
      // The last three points lead in to (15, 12) and back, which leaves an unfilled wedge between
      // the two wings of the paper plane.
      p.drawPolygon(QPolygonF({QPointF(3, 20.5), QPointF(21.5, 12), QPointF(3, 3.5), QPointF(3, 10),
                               QPointF(15, 12), QPointF(3, 14)}));
      break;
    case Icon::emoji:
      stroked(p, color, 2.0);
      p.drawEllipse(QRectF(3, 3, 18, 18));
      filled(p, color);
      p.drawEllipse(QRectF(8, 8.5, 2.4, 2.4));
      p.drawEllipse(QRectF(13.6, 8.5, 2.4, 2.4));
      // filled() has switched the pen off for the eyes, so the outline style is set again before
      // the mouth. The arc from 200 to 340 degrees is the lower part of its ellipse, a smile.
      stroked(p, color, 2.0);
      p.drawArc(QRectF(7.5, 9, 9, 8), 200 * 16, 140 * 16);
      break;
    case Icon::keyboard:
      stroked(p, color, 2.0);
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2, 2);
      filled(p, color);
      // Two rows of five keys, 3 units apart each way: x from 5 to 18.6, y at 8.6 and 11.6. The
      // space bar at 14.6 continues the same spacing.
      for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) p.drawRect(QRectF(5 + col * 3, 8.6 + row * 3, 1.6, 1.6));
      }
      p.drawRect(QRectF(7.5, 14.6, 9, 1.6));
      break;
    case Icon::error:
      filled(p, color);
      p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
      // The disc already has the icon's colour, so the "!" needs one that stands out from it. The
      // point below becomes a dot through the round cap.
      p.setPen(QPen(markOn(color), 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      p.drawPoint(QPointF(12, 17));
      break;
    case Icon::call:
      filled(p, color);
      p.drawPath(handset());
      break;
    case Icon::callEnd: {
      // The lying handset is flat; drawn larger it fills its box like the other icons.
      filled(p, color);
      // The steps apply to a point in reverse order: it is moved to the origin, enlarged and moved
      // back, so the middle (12, 12.6) stays in place. The height grows from 9.0-16.2 to about
      // 8.3-16.9. Mapping the path leaves the painter's own scale alone.
      QTransform grow;
      grow.translate(12.0, 12.6);
      grow.scale(1.2, 1.2);
      grow.translate(-12.0, -12.6);
      p.drawPath(grow.map(handsetDown()));
      break;
    }
    case Icon::mic:
    case Icon::micOff:
      filled(p, color);
      p.drawRoundedRect(QRectF(9.0, 2.5, 6.0, 11.0), 3.0, 3.0);
      p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // The lower half of an ellipse that reaches y = 17 at its lowest, exactly where the stand
      // begins.
      p.drawArc(QRectF(5.5, 5.0, 13.0, 12.0), 180 * 16, 180 * 16);
      p.drawLine(QPointF(12.0, 17.0), QPointF(12.0, 21.0));
      p.drawLine(QPointF(9.0, 21.0), QPointF(15.0, 21.0));
      if (icon == Icon::micOff) strike(p, color);
      break;
    case Icon::callVideo:
    case Icon::callVideoOff: {
      filled(p, color);
      p.drawRoundedRect(QRectF(2.5, 6.5, 13.0, 11.0), 1.5, 1.5);
      QPolygonF lens;
      lens << QPointF(16.5, 10.5) << QPointF(21.5, 7.0) << QPointF(21.5, 17.0)
           << QPointF(16.5, 13.5);
      p.drawPolygon(lens);
      // On and off share one drawing, so the camera does not shift when the state changes; the off
      // state only adds the stroke on top.
      if (icon == Icon::callVideoOff) strike(p, color);
      break;
    }
    case Icon::avatarPerson:
      filled(p, color);
      p.drawEllipse(QRectF(8.0, 4.0, 8.0, 8.0));
      p.drawRoundedRect(QRectF(4.0, 14.0, 16.0, 6.0), 3.0, 3.0);
      break;
    case Icon::personAdd:
    case Icon::trash:
      paintGroupAction(p, icon, color);
      break;
    case Icon::linkDone:
    case Icon::linkFailed:
    case Icon::linkExpired:
      paintLinkMark(p, icon, color);
      break;
    case Icon::fingerprint:
      paintFingerprint(p, color);
      break;
    case Icon::visibility:
    case Icon::visibilityOff:
      paintVisibility(p, icon, color);
      break;
    case Icon::search:
      paintSearch(p, color);
      break;
    case Icon::checkCircle:
    case Icon::circle:
      paintSelectionMark(p, icon, color);
      break;
    default:
      // Reached by the settings icons, which have no case here. The thin outlines never come this
      // way from paintIcon().
      paintSettingsShape(p, icon, color);
      break;
  }
}

}  // namespace

// The text becomes part of the object name that iconLabel() gives its label, so renaming one
// changes what such labels are found by. The switch has no default, which lets a compiler warn
// about an icon without a case; the last line covers values outside the enum.
const char* iconName(Icon icon) {
  switch (icon) {
    case Icon::settingsOutline:
      return "settingsOutline";
    case Icon::personOutline:
      return "personOutline";
    case Icon::person:
      return "person";
    case Icon::groupOutline:
      return "groupOutline";
    case Icon::group:
      return "group";
    case Icon::groupsOutline:
      return "groupsOutline";
    case Icon::logout:
      return "logout";
    case Icon::chat:
      return "chat";
    case Icon::chatBubbleOutline:
      return "chatBubbleOutline";
    case Icon::troubleshoot:
      return "troubleshoot";
    case Icon::systemUpdate:
      return "systemUpdate";
    case Icon::back:
      return "back";
    case Icon::more:
      return "more";
    case Icon::close:
      return "close";
    case Icon::refresh:
      return "refresh";
    case Icon::edit:
      return "edit";
    case Icon::photoCamera:
      return "photoCamera";
    case Icon::photoLibrary:
      return "photoLibrary";
    case Icon::email:
      return "email";
    case Icon::personField:
      return "personField";
    case Icon::username:
      return "username";
    case Icon::smartphone:
      return "smartphone";
    case Icon::work:
      return "work";
    case Icon::link:
      return "link";
    case Icon::linkOff:
      return "linkOff";
    case Icon::sweep:
      return "sweep";
    case Icon::document:
      return "document";
    case Icon::shield:
      return "shield";
    case Icon::verifiedUser:
      return "verifiedUser";
    case Icon::personLine:
      return "personLine";
    case Icon::groupLine:
      return "groupLine";
    case Icon::devices:
      return "devices";
    case Icon::copy:
      return "copy";
    case Icon::chatBubbleLine:
      return "chatBubbleLine";
    case Icon::cloudOff:
      return "cloudOff";
    case Icon::mailRead:
      return "mailRead";
    case Icon::warning:
      return "warning";
    case Icon::phone:
      return "phone";
    case Icon::videocam:
      return "videocam";
    case Icon::send:
      return "send";
    case Icon::emoji:
      return "emoji";
    case Icon::keyboard:
      return "keyboard";
    case Icon::editSmall:
      return "editSmall";
    case Icon::error:
      return "error";
    case Icon::call:
      return "call";
    case Icon::callEnd:
      return "callEnd";
    case Icon::mic:
      return "mic";
    case Icon::micOff:
      return "micOff";
    case Icon::callVideo:
      return "callVideo";
    case Icon::callVideoOff:
      return "callVideoOff";
    case Icon::avatarPerson:
      return "avatarPerson";
    case Icon::personBust:
      return "personBust";
    case Icon::palette:
      return "palette";
    case Icon::shieldBold:
      return "shieldBold";
    case Icon::helpOutline:
      return "helpOutline";
    case Icon::chevronRight:
      return "chevronRight";
    case Icon::chevronLeft:
      return "chevronLeft";
    case Icon::arrowBack:
      return "arrowBack";
    case Icon::logoutThin:
      return "logoutThin";
    case Icon::textDecrease:
      return "textDecrease";
    case Icon::textFields:
      return "textFields";
    case Icon::formatSize:
      return "formatSize";
    case Icon::textIncrease:
      return "textIncrease";
    case Icon::info:
      return "info";
    case Icon::qrCode:
      return "qrCode";
    case Icon::importIdentity:
      return "importIdentity";
    case Icon::deleteForever:
      return "deleteForever";
    case Icon::article:
      return "article";
    case Icon::language:
      return "language";
    case Icon::lightMode:
      return "lightMode";
    case Icon::darkMode:
      return "darkMode";
    case Icon::settingsSuggestion:
      return "settingsSuggestion";
    case Icon::verticalSplit:
      return "verticalSplit";
    case Icon::lock:
      return "lock";
    case Icon::password:
      return "password";
    case Icon::keyOff:
      return "keyOff";
    case Icon::devicesMonitor:
      return "devicesMonitor";
    case Icon::verifiedUserBold:
      return "verifiedUserBold";
    case Icon::refreshThin:
      return "refreshThin";
    case Icon::clock:
      return "clock";
    case Icon::smartphoneWide:
      return "smartphoneWide";
    case Icon::laptop:
      return "laptop";
    case Icon::unknownDevice:
      return "unknownDevice";
    case Icon::systemUpdateNarrow:
      return "systemUpdateNarrow";
    case Icon::check:
      return "check";
    case Icon::download:
      return "download";
    case Icon::install:
      return "install";
    case Icon::personAdd:
      return "personAdd";
    case Icon::trash:
      return "trash";
    case Icon::linkDone:
      return "linkDone";
    case Icon::linkFailed:
      return "linkFailed";
    case Icon::linkExpired:
      return "linkExpired";
    case Icon::fingerprint:
      return "fingerprint";
    case Icon::visibility:
      return "visibility";
    case Icon::visibilityOff:
      return "visibilityOff";
    case Icon::search:
      return "search";
    case Icon::checkCircle:
      return "checkCircle";
    case Icon::circle:
      return "circle";
  }
  return "icon";
}

// Leaves the painter as it was: the transform, pen, brush and render hint changed on the way are
// undone by restore().
void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& color) {
  const double side = std::min(rect.width(), rect.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Centres the square in the rectangle: one of 40 by 24 gives a side of 24 and moves it 8 to the
  // right. From here on the painters start at (0, 0).
  painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
  if (isThinOutline(icon)) {
    paintThinOutline(painter, icon, side, color);
  } else {
    const double grid = designGrid(icon);
    // After this the painter's units are grid units; a 48-pixel icon on the 24 grid is drawn at
    // twice its coordinates. The thin outlines skip the scaling because they limit their stroke in
    // units of the target.
    painter.scale(side / grid, side / grid);
    paintOnGrid(painter, icon, color);
  }
  painter.restore();
}

// Paints at the application's pixel ratio: size 24 on a ratio of 2 gives 48 by 48 device pixels
// that still measure 24 in a layout. Without an application object the ratio is 1.
QPixmap iconPixmap(Icon icon, int size, const QColor& color) {
  const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QPixmap pm(QSize(size, size) * dpr);
  // Set before the painter is opened, so that it draws in logical units and the rectangle below
  // can use size directly.
  pm.setDevicePixelRatio(dpr);
  // A new pixmap's contents are undefined until it is filled.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintIcon(p, icon, QRectF(0, 0, size, size), color);
  return pm;
}

QIcon iconImage(Icon icon, const QColor& color, int size) {
  return QIcon(iconPixmap(icon, size, color));
}

// Unlike iconPixmap(), this draws in device pixels and sets the ratio only at the end. For the
// thin outlines that moves the lower limit of the stroke: size 16 at ratio 2 is painted with a
// side of 32 and a pen of about 2.3 device pixels, where iconPixmap() would use 1.5 logical ones,
// which are 3.
QPixmap iconPixmapAt(Icon icon, int size, const QColor& color, qreal dpr) {
  // Rounded to whole pixels: 18 at a ratio of 1.25 is 22.5 and becomes 23.
  const int device = qRound(size * dpr);
  QPixmap pm(device, device);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  paintIcon(p, icon, QRectF(0, 0, device, device), color);
  // The painter is closed before the ratio changes, so the drawing stays in device pixels from
  // start to end.
  p.end();
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QIcon iconImage2x(Icon icon, const QColor& color, int size) {
  // Renders at twice the size whatever the screen's ratio is, so the result does not depend on
  // where the app runs.
  return QIcon(iconPixmapAt(icon, size, color, 2.0));
}

// The colour is painted into the pixmap once, so a label does not follow a later change of theme;
// its owner has to set a new pixmap. With a parent, Qt deletes the label along with it.
QLabel* iconLabel(Icon icon, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString("icon.") + iconName(icon));
  label->setPixmap(iconPixmap(icon, size, color));
  label->setFixedSize(size, size);
  return label;
}

LockIcon::LockIcon(int size, QWidget* parent) : QWidget(parent), m_size(size) {
  setObjectName("lockIcon");
  setFixedSize(size, size);
}

void LockIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Scales to the 24 grid by itself because the padlock is no Icon value and does not pass through
  // paintIcon(). The widget's fixed square size makes centring unnecessary.
  p.scale(m_size / kGrid, m_size / kGrid);
  // The colours are read from the palette at each paint, so the padlock follows a theme change.
  // The keyhole takes the window colour and looks like an opening on a plain window background.
  drawPadlock(p, palette().color(QPalette::Highlight), palette().color(QPalette::Window));
}

// The button's size is the target, usually more than the icon it shows, so the clickable area can
// be generous while the drawing stays small.
IconButton::IconButton(Icon icon, ColorSource color, QWidget* parent, int iconSize, int targetSize)
    : QAbstractButton(parent),
      m_icon(icon),
      m_color(std::move(color)),
      m_iconSize(iconSize),
      m_target(targetSize) {
  setCursor(Qt::PointingHandCursor);
  // Tab reaches the button, but a mouse click does not take the focus away from, say, a text
  // field.
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(m_target, m_target);
}

void IconButton::setShownIcon(Icon icon) {
  // Setting the icon that is already shown costs no repaint, so callers may set it on each update.
  if (m_icon == icon) return;
  m_icon = icon;
  update();
}

// Repaints every time, as the new source is not compared with the old one.
void IconButton::setColorSource(ColorSource color) {
  m_color = std::move(color);
  update();
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = iconColor();
  // Applies to everything drawn after it, so the icon itself fades; the wash below is skipped for
  // a disabled button.
  if (!isEnabled()) p.setOpacity(0.38);
  // Focus shows only when it came from the keyboard, not for the first button of a new page.
  const bool keyboardFocus = showsKeyboardFocus(this);
  if (isEnabled() && (m_hovered || isDown() || keyboardFocus)) {
    // The wash is the icon's own colour, thinned to 8 percent for hover and keyboard focus and to
    // 16 while pressed. It is drawn before the icon and so lies beneath it.
    QColor wash = c;
    wash.setAlphaF(isDown() ? 0.16 : 0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(wash);
    // Half a pixel is left on each side, so the smoothed edge of the circle is not cut off by the
    // widget's border.
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
  // Dividing by 2.0 keeps half pixels: an icon of 24 in a button of 40 starts at 8, in one of 41
  // at 8.5.
  const QRectF iconRect((width() - m_iconSize) / 2.0, (height() - m_iconSize) / 2.0, m_iconSize,
                        m_iconSize);
  paintIcon(p, m_icon, iconRect, c);
}

void IconButton::enterEvent(QEnterEvent* event) {
  // paintEvent() reads this flag, so it must be set before the repaint is requested, and
  // leaveEvent() must clear it again.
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
