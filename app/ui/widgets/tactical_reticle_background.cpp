/*
 * Draws a thin-lined reticle on a layer that covers its parent widget.
 * TacticalReticlePainter::lines() derives the geometry from a size alone, and paint() strokes it
 * during each paint event. The constructor, setLineColor() and palette changes all pass the
 * resolved colour through setPainter(), which requests a repaint only if it differs. The size
 * follows separately, through an event filter on the parent.
 */
#include "ui/widgets/tactical_reticle_background.h"

#include <QEvent>
#include <QPainter>
#include <QPen>

namespace varnel::ui {

std::vector<QLineF> TacticalReticlePainter::lines(const QSizeF& size) {
  const double w = size.width();
  const double h = size.height();
  const double cx = w / 2;
  const double cy = h / 2;
  const double in = kCornerInset;
  const double reach = kCornerInset + kBracketLength;
  // In a 400 by 300 area the centre is (200, 150): the left arm of the cross runs from x 136 to
  // 182, and the top left bracket from 28 to 54.
  std::vector<QLineF> out = {
      // Corner brackets, two arms each along the edges.
      {in, in, reach, in},
      {in, in, in, reach},
      {w - in, in, w - reach, in},
      {w - in, in, w - in, reach},
      {in, h - in, reach, h - in},
      {in, h - in, in, h - reach},
      {w - in, h - in, w - reach, h - in},
      {w - in, h - in, w - in, h - reach},
      // The crosshair, open at the centre.
      {cx - kCrossOuter, cy, cx - kCrossInner, cy},
      {cx + kCrossInner, cy, cx + kCrossOuter, cy},
      {cx, cy - kCrossOuter, cx, cy - kCrossInner},
      {cx, cy + kCrossInner, cx, cy + kCrossOuter},
  };
  // Upright ticks 6 pixels long across the horizontal arm: 32 falls between its ends at 18 and 64,
  // and 64 marks the outer end.
  for (const double offset : {-64.0, -32.0, 32.0, 64.0}) {
    out.emplace_back(cx + offset, cy - kTickHalf, cx + offset, cy + kTickHalf);
  }
  for (const double offset : {-64.0, -32.0, 32.0, 64.0}) {
    out.emplace_back(cx - kTickHalf, cy + offset, cx + kTickHalf, cy + offset);
  }
  return out;
}

void TacticalReticlePainter::paint(QPainter& painter, const QSizeF& size) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(m_lineColor, 1);
  // Flat caps end each line at its given points; Qt's default square cap would lengthen it by half
  // the pen width.
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  const std::vector<QLineF> all = lines(size);
  painter.drawLines(all.data(), static_cast<int>(all.size()));
  painter.restore();
}

TacticalReticleBackground::TacticalReticleBackground(QWidget* parent) : QWidget(parent) {
  setObjectName("tacticalReticleBackground");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  if (parent) {
    // A background layer: it covers its parent and stays below the content.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    lower();
  }
  setPainter(TacticalReticlePainter(lineColor()));
}

QColor TacticalReticleBackground::lineColor() const {
  QColor c = m_explicitColor ? *m_explicitColor : palette().color(QPalette::Highlight);
  // Scales the colour's own alpha rather than replacing it: opaque becomes 0.16, half transparent
  // 0.08.
  c.setAlphaF(c.alphaF() * TacticalReticlePainter::kLineOpacity);
  return c;
}

void TacticalReticleBackground::setLineColor(std::optional<QColor> color) {
  m_explicitColor = color;
  setPainter(TacticalReticlePainter(lineColor()));
}

void TacticalReticleBackground::setPainter(TacticalReticlePainter painter) {
  // Must be compared before m_painter is overwritten.
  const bool repaint = painter.shouldRepaint(m_painter);
  m_painter = painter;
  if (repaint) {
    ++m_repaintRequests;
    update();
  }
}

void TacticalReticleBackground::paintEvent(QPaintEvent*) {
  QPainter p(this);
  m_painter.paint(p, QSizeF(size()));
}

void TacticalReticleBackground::changeEvent(QEvent* event) {
  // With an explicit colour set, the resolved colour stays the same and no repaint is requested.
  if (event->type() == QEvent::PaletteChange) setPainter(TacticalReticlePainter(lineColor()));
  QWidget::changeEvent(event);
}

bool TacticalReticleBackground::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
  }
  // False lets the parent go on to handle its own resize.
  return false;
}

}  // namespace varnel::ui
