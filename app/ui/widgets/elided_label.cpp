#include "ui/widgets/elided_label.h"

#include <QPainter>
#include <QTextDocument>

namespace varnel::ui {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // Names are whatever their owners typed: painted as plain text below, and measured the same
  // way for the size hint.
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : ElidedLabel(parent) {
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  setText(text);
  // A tooltip reads a text that looks like markup as markup.
  setToolTip(Qt::convertFromPlainText(text));
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {40 + m.left() + m.right(), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.setFont(font());
  const QRect area = contentsRect();
  // The label's own alignment (left by default; a centred title stays centred).
  p.drawText(area, static_cast<int>(alignment()),
             fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

}  // namespace varnel::ui
