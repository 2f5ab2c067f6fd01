#include "ui/widgets/wrapping_label.h"

#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace varnel::ui {

namespace {
// Wide enough for a sentence or two on one line; a longer text prefers to wrap.
constexpr int kPreferredWidth = 400;
}  // namespace

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {
  // Drawn here, never by the label's own text handling, which breaks lines only between words.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappingLabel::layOut(int width, QPainter* painter, QPointF origin) const {
  QTextLayout layout(text(), font());
  QTextOption option(alignment());
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  if (painter) layout.draw(painter, origin);
  return static_cast<int>(std::ceil(y));
}

int WrappingLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  if (text().isEmpty()) return m.top() + m.bottom();
  return layOut(width - m.left() - m.right()) + m.top() + m.bottom();
}

QSize WrappingLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  const int natural = fontMetrics().horizontalAdvance(text()) + 1;
  const int width = std::min(natural, kPreferredWidth) + m.left() + m.right();
  return {width, heightForWidth(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {4 * fontMetrics().averageCharWidth() + m.left() + m.right(),
          fontMetrics().height() + m.top() + m.bottom()};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  const QRect area = contentsRect();
  // Vertically the text keeps to the top of a taller box, as a word-wrapped label does.
  layOut(area.width(), &p, area.topLeft());
}

}  // namespace varnel::ui
