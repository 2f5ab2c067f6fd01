#include "ui/widgets/dialog_button_row.h"

#include <QEvent>
#include <algorithm>

namespace varnel::ui {

DialogButtonRow::DialogButtonRow(QPushButton* lead, std::vector<QPushButton*> trail,
                                 QWidget* parent)
    : QWidget(parent), m_lead(lead), m_trail(std::move(trail)) {
  for (QPushButton* b : all()) b->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

std::vector<QPushButton*> DialogButtonRow::all() const {
  std::vector<QPushButton*> out;
  if (m_lead) out.push_back(m_lead);
  out.insert(out.end(), m_trail.begin(), m_trail.end());
  return out;
}

QSize DialogButtonRow::sizeHint() const { return {oneLineWidth(), lineHeight()}; }

QSize DialogButtonRow::minimumSizeHint() const {
  int widest = 0;
  for (const QPushButton* b : all()) widest = std::max(widest, b->sizeHint().width());
  return {widest, lineHeight()};
}

int DialogButtonRow::heightForWidth(int width) const {
  const int lines = linesAt(width);
  return lines * lineHeight() + (lines - 1) * kSpacing;
}

void DialogButtonRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool DialogButtonRow::event(QEvent* event) {
  // A new font or style gives the buttons new sizes.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
    updateGeometry();
    place();
  }
  return QWidget::event(event);
}

int DialogButtonRow::lineHeight() const {
  int h = 0;
  for (const QPushButton* b : all()) h = std::max(h, b->sizeHint().height());
  return h;
}

int DialogButtonRow::trailWidth() const {
  int w = 0;
  for (const QPushButton* b : m_trail) w += b->sizeHint().width();
  return w + kSpacing * std::max(0, static_cast<int>(m_trail.size()) - 1);
}

int DialogButtonRow::oneLineWidth() const {
  return (m_lead ? m_lead->sizeHint().width() + kSpacing : 0) + trailWidth();
}

int DialogButtonRow::linesAt(int width) const {
  if (width >= oneLineWidth()) return 1;
  if (m_lead && width >= trailWidth()) return 2;
  return (m_lead ? 1 : 0) + static_cast<int>(m_trail.size());
}

void DialogButtonRow::place() {
  const int lines = linesAt(width());
  // A dialog measured a little short squeezes its lines, never cuts a button off.
  const int line = std::min(lineHeight(), std::max(0, (height() - (lines - 1) * kSpacing) / lines));
  auto put = [this, line](QPushButton* b, int right, int top) {
    const QSize s = b->sizeHint();
    const int w = std::min(s.width(), width());
    const int h = std::min(s.height(), line);
    b->setGeometry(right - w, top + (line - h) / 2, w, h);
    return right - w;
  };
  if (m_lead) put(m_lead, std::min(m_lead->sizeHint().width(), width()), 0);
  if (lines == 1 || (m_lead && lines == 2)) {
    int right = width();
    const int top = lines == 1 ? 0 : height() - line;
    for (auto it = m_trail.rbegin(); it != m_trail.rend(); ++it) {
      right = put(*it, right, top) - kSpacing;
    }
    return;
  }
  int top = m_lead ? line + kSpacing : 0;
  for (QPushButton* b : m_trail) {
    put(b, width(), top);
    top += line + kSpacing;
  }
}

}  // namespace varnel::ui
