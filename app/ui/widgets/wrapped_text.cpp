#include "ui/widgets/wrapped_text.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace varnel::ui {

namespace {

// A line feed is a paragraph end in the label's text; for one layout it is a line separator,
// which keeps every character at its own position.
QString layoutText(const QString& text) {
  QString shown = text;
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return shown;
}

}  // namespace

WrappedText::WrappedText(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Drawn and selected here, never by the label's own text handling: that one breaks lines only
  // between words and would read the text as markup if told to.
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setFocusPolicy(Qt::ClickFocus);
  setCursor(Qt::IBeamCursor);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

WrappedText::~WrappedText() = default;

const QTextLayout& WrappedText::layoutAt(int width) const {
  width = std::max(1, width);
  const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
  if (m_layout && m_layoutWidth == width && m_layoutSource == text() &&
      m_layoutAlignment == horizontal && m_layout->font() == font()) {
    return *m_layout;
  }
  m_layoutSource = text();
  m_layoutAlignment = horizontal;
  m_layout = std::make_unique<QTextLayout>(layoutText(m_layoutSource), font());
  QTextOption option(horizontal);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  m_layout->setTextOption(option);
  m_layout->setCacheEnabled(true);
  m_layout->beginLayout();
  double y = 0;
  for (QTextLine line = m_layout->createLine(); line.isValid(); line = m_layout->createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  m_layout->endLayout();
  m_layoutWidth = width;
  m_layoutHeight = y;
  return *m_layout;
}

std::vector<WrappedText::Line> WrappedText::lines() const {
  const QTextLayout& layout = layoutAt(contentsRect().width());
  std::vector<Line> out;
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    out.push_back(Line{line.textStart(), line.textLength(), line.naturalTextWidth(),
                       line.y() + line.height()});
  }
  return out;
}

int WrappedText::naturalWidth() const {
  // Asked at every layout pass of the timeline: measured once per text (a new font drops it).
  if (m_natural && m_naturalSource == text()) return *m_natural;
  QTextLayout layout(layoutText(text()), font());
  QTextOption option;
  option.setWrapMode(QTextOption::ManualWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  double widest = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Wide enough for any message: only the sender's own line breaks end a line here.
    line.setLineWidth(1e7);
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  m_naturalSource = text();
  m_natural = static_cast<int>(std::ceil(widest));
  return *m_natural;
}

int WrappedText::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  layoutAt(width - m.left() - m.right());
  return static_cast<int>(std::ceil(m_layoutHeight)) + m.top() + m.bottom();
}

QSize WrappedText::sizeHint() const {
  const QMargins m = contentsMargins();
  int natural = naturalWidth();
  if (m_preferredWidthLimit > 0) natural = std::min(natural, m_preferredWidthLimit);
  const int width = natural + m.left() + m.right();
  return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
  // Any width will do: what does not fit goes onto further lines.
  const QMargins m = contentsMargins();
  return {fontMetrics().averageCharWidth() + m.left() + m.right(),
          fontMetrics().height() + m.top() + m.bottom()};
}

QString WrappedText::selection() const {
  const int from = std::min(m_anchor, m_cursor);
  return text().mid(from, std::abs(m_cursor - m_anchor));
}

void WrappedText::selectAll() {
  m_anchor = 0;
  m_cursor = static_cast<int>(text().size());
  update();
}

void WrappedText::setPreferredWidthLimit(int width) {
  m_preferredWidthLimit = std::max(0, width);
  updateGeometry();
}

void WrappedText::setInk(const QColor& ink) {
  m_ink = ink;
  update();
}

int WrappedText::positionAt(const QPoint& point) const {
  const QRect area = contentsRect();
  const QTextLayout& layout = layoutAt(area.width());
  const QPointF p = point - area.topLeft();
  if (layout.lineCount() == 0 || p.y() < 0) return 0;
  for (int i = 0; i < layout.lineCount(); ++i) {
    const QTextLine line = layout.lineAt(i);
    if (p.y() < line.y() + line.height()) return line.xToCursor(p.x());
  }
  return static_cast<int>(text().size());
}

void WrappedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect area = contentsRect();
  const QTextLayout& layout = layoutAt(area.width());
  QList<QTextLayout::FormatRange> selections;
  // A new text may be shorter than the old selection.
  const int length = static_cast<int>(text().size());
  m_anchor = std::min(m_anchor, length);
  m_cursor = std::min(m_cursor, length);
  if (m_anchor != m_cursor) {
    QTextLayout::FormatRange range;
    range.start = std::min(m_anchor, m_cursor);
    range.length = std::abs(m_cursor - m_anchor);
    range.format.setBackground(palette().brush(QPalette::Highlight));
    range.format.setForeground(palette().brush(QPalette::HighlightedText));
    selections << range;
  }
  p.setPen(m_ink.isValid() ? m_ink : palette().color(foregroundRole()));
  layout.draw(&p, area.topLeft(), selections);
}

void WrappedText::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  m_anchor = m_cursor = positionAt(event->position().toPoint());
  m_selecting = true;
  update();
  event->accept();
}

void WrappedText::mouseMoveEvent(QMouseEvent* event) {
  if (!m_selecting || !(event->buttons() & Qt::LeftButton)) {
    event->ignore();
    return;
  }
  m_cursor = positionAt(event->position().toPoint());
  update();
  event->accept();
}

void WrappedText::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  m_selecting = false;
  QClipboard* clipboard = QApplication::clipboard();
  if (m_anchor != m_cursor && clipboard->supportsSelection()) {
    clipboard->setText(selection(), QClipboard::Selection);
  }
  event->accept();
}

void WrappedText::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // The run of characters between white space around the point.
  const QString& t = text();
  int start = positionAt(event->position().toPoint());
  int end = start;
  while (start > 0 && !t.at(start - 1).isSpace()) --start;
  while (end < t.size() && !t.at(end).isSpace()) ++end;
  m_anchor = start;
  m_cursor = end;
  m_selecting = false;
  update();
  event->accept();
}

void WrappedText::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    if (m_anchor != m_cursor) QApplication::clipboard()->setText(selection());
    event->accept();
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    selectAll();
    event->accept();
    return;
  }
  QLabel::keyPressEvent(event);
}

void WrappedText::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    m_layout.reset();
    m_natural.reset();
    updateGeometry();
  }
  QLabel::changeEvent(event);
}

}  // namespace varnel::ui
